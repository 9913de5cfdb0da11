#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::pg {

// How the server certificate of a TLS attempt is checked.
enum class TlsVerify {
  kNone,   // not examined
  kChain,  // must chain to the configured roots; host name not compared
  kFull,   // chain and host name
};

// The SSL_CTX of a configuration's TLS attempts (lib/pg/tls_config.h).
class TlsContext;

// One TLS attempt. The context's SSL_CTX holds the trust roots and the client certificate
// and key, loaded and checked while parsing, and the verify mode: SSL_VERIFY_NONE for
// kNone, SSL_VERIFY_PEER for kChain and kFull. One context serves every host and attempt
// of a configuration. For kFull the connector sets the name check on each SSL:
// X509_VERIFY_PARAM_set1_host, or X509_VERIFY_PARAM_set1_ip_asc when verify_host is an IP
// address literal.
struct TlsConfig {
  std::shared_ptr<TlsContext> ctx;
  TlsVerify verify = TlsVerify::kNone;
  std::string server_name;  // sent as SNI; empty when SNI is not sent
  std::string verify_host;  // compared with the certificate for kFull
};

struct HostConfig {
  std::string host;  // as configured: name, address or socket directory
  std::uint16_t port = 5432;
  bool unix_socket = false;
  std::string socket_path;  // for a Unix socket: "<dir>/.s.PGSQL.<port>"
  // Attempts in order; nullopt is a plain (non-TLS) attempt. Unix sockets have one plain attempt.
  std::vector<std::optional<TlsConfig>> attempts;
};

enum class TargetSessionAttrs { kAny, kReadWrite, kReadOnly, kPrimary, kStandby, kPreferStandby };

enum class QueryExecMode { kCacheStatement, kCacheDescribe, kDescribeExec, kExec, kSimpleProtocol };

struct ConnConfig {
  std::vector<HostConfig> hosts;  // never empty after a successful parse
  std::string user;
  std::optional<std::string> password;
  std::string database;  // empty: not sent, the server takes the user name
  // Bound for one connection attempt as a whole; zero means "not set" (the pool then
  // bounds each attempt by two minutes).
  std::chrono::seconds connect_timeout{0};
  // Sent in the startup message, name and value as written, in a stable order.
  std::vector<std::pair<std::string, std::string>> runtime_params;
  TargetSessionAttrs target_session_attrs = TargetSessionAttrs::kAny;
  std::int32_t statement_cache_capacity = 512;
  std::int32_t description_cache_capacity = 512;
  QueryExecMode default_query_exec_mode = QueryExecMode::kCacheStatement;
  // Values above that hold a piece of a password (one misread into another setting), each
  // with the form a message shows of it, longest first once the reader has sorted them.
  std::vector<std::pair<std::string, std::string>> shown_forms;

  // A value of this configuration (a host, the user, the database, a run-time parameter's
  // name or value) as a message may show it.
  std::string Show(std::string_view value) const {
    for (const auto& [text, shown] : shown_forms) {
      if (text == value) return shown;
    }
    return std::string(value);
  }

  // A server's message as a message of ours may show it: it repeats the names and values it
  // was sent in double quotes, and only such a quoted value is replaced, never its own words.
  std::string ShowQuoted(std::string_view message) const {
    std::string out(message);
    for (const auto& [text, shown] : shown_forms) {
      const std::string quoted = "\"" + text + "\"";
      const std::string replacement = "\"" + shown + "\"";
      for (std::size_t at = out.find(quoted); at != std::string::npos;
           at = out.find(quoted, at + replacement.size())) {
        out.replace(at, quoted.size(), replacement);
      }
    }
    return out;
  }
};

struct PoolConfig {
  ConnConfig conn;
  std::int32_t max_conns = 4;
  std::int32_t min_conns = 0;
  std::chrono::nanoseconds max_conn_lifetime = std::chrono::hours(1);
  std::chrono::nanoseconds max_conn_idle_time = std::chrono::minutes(30);
  std::chrono::nanoseconds health_check_period = std::chrono::minutes(1);
  std::chrono::nanoseconds max_conn_lifetime_jitter{0};
};

}  // namespace veltrane::pg
