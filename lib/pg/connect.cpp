/*
 * Opens a PostgreSQL connection by trying candidates one at a time until one logs in. Candidates
 * turns every configured host into addresses (a Unix socket path or getaddrinfo results) and pairs
 * each address with each of that host's TLS attempts. For each candidate, Conn::Open dials under
 * its own deadline, may negotiate TLS, sends the startup message and authenticates, then checks
 * the session with TestSession. A failure is kept as a step and a cause, and ConnectError turns
 * the last one into the returned error. Some server error codes stop the search early, and
 * prefer-standby falls back to a server that was rejected only for not being a standby.
 */
#include <fmt/format.h>
#include <netdb.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <expected>
#include <system_error>

#include "lib/pg/auth.h"
#include "lib/pg/conn.h"

namespace veltrane::pg {
namespace {

// Used when connect_timeout is zero or negative.
constexpr std::chrono::seconds kDefaultAttemptTimeout{120};
// Open compares a cause's message with this exact text to choose the prefer-standby fallback, so
// TestSession must reuse it.
constexpr std::string_view kNotStandby = "server is not in hot standby mode";

// Server errors after which another candidate would only fail the same way.
constexpr std::array<std::string_view, 4> kFinalCodes = {"28P01", "28000", "3D000", "42501"};

// Points into config.hosts and into the host's attempts (or kPlainOnly), so config must outlive
// every candidate; tls is set only when addresses are paired with attempts.
struct Candidate {
  const HostConfig* host = nullptr;
  const std::optional<TlsConfig>* tls = nullptr;
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  // Readable form of the address, passed to Transport::Dial and used in error text.
  std::string display;
};

// The error with every message shown as the configuration shows a server's; codes stay.
Error ShownQuoted(const ConnConfig& config, const Error& error) {
  // Rewrites each link of the cause chain; the recursion ends at the link that has no cause.
  if (error.Cause() == nullptr) {
    return Error::WithCode(config.ShowQuoted(error.Message()), error.Code());
  }
  return Error(config.ShowQuoted(error.Message()), ShownQuoted(config, *error.Cause()));
}

// The socket path of a Unix-domain host, its directory shown as the configuration shows it.
std::string ShownSocketPath(const ConnConfig& config, const HostConfig& host) {
  // Assumes socket_path starts with the host directory: host "/tmp", path "/tmp/.s.PGSQL.5432"
  // gives Show("/tmp") + "/.s.PGSQL.5432".
  return config.Show(host.host) + host.socket_path.substr(host.host.size());
}

// A server's message may repeat a name or a run-time parameter it was sent.
Error ConnectError(const ConnConfig& config, std::string_view step,
                   const std::optional<Error>& cause) {
  // Only the first host is named, even when a later host produced the failure; with no hosts,
  // host= is empty.
  std::string message =
      fmt::format("failed to connect to `host={} user={} database={}`: {}",
                  config.hosts.empty() ? "" : config.Show(config.hosts.front().host),
                  config.Show(config.user), config.Show(config.database), step);
  if (!cause) return Error(std::move(message));
  const Error shown = ShownQuoted(config, *cause);
  message += fmt::format(" ({})", shown.Message());
  return Error(std::move(message), shown);
}

// Resolves every host into candidates, in host order, then attempt order, then address
// order.
Result<std::vector<Candidate>> Candidates(const ConnConfig& config) {
  // A host with no TLS attempts gets one attempt, where nullopt means plain text.
  static const std::vector<std::optional<TlsConfig>> kPlainOnly = {std::nullopt};
  std::vector<Candidate> out;
  for (const auto& host : config.hosts) {
    const auto& attempts = host.attempts.empty() ? kPlainOnly : host.attempts;
    std::vector<Candidate> addrs;
    if (host.unix_socket) {
      Candidate c;
      c.host = &host;
      auto* un = reinterpret_cast<sockaddr_un*>(&c.addr);
      un->sun_family = AF_UNIX;
      // The check uses >= because sun_path must also hold the terminating NUL, which the memcpy
      // copies as the extra byte.
      if (host.socket_path.size() >= sizeof(un->sun_path)) {
        return Fail(ConnectError(
            config, "dial error",
            Error(fmt::format("socket path too long: {}", ShownSocketPath(config, host)))));
      }
      std::memcpy(un->sun_path, host.socket_path.c_str(), host.socket_path.size() + 1);
      c.addr_len = sizeof(sockaddr_un);
      c.display = ShownSocketPath(config, host);
      addrs.push_back(std::move(c));
    } else {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      std::string port = std::to_string(host.port);
      int rc = ::getaddrinfo(host.host.c_str(), port.c_str(), &hints, &res);
      if (rc != 0) {
        // With EAI_SYSTEM, the reason is in errno rather than in the return code.
        std::string reason = rc == EAI_SYSTEM
                                 ? std::error_code(errno, std::system_category()).message()
                                 : ::gai_strerror(rc);
        return Fail(
            ConnectError(config, "hostname resolving error",
                         Error(fmt::format("lookup {}: {}", config.Show(host.host), reason))));
      }
      for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        Candidate c;
        c.host = &host;
        std::memcpy(&c.addr, ai->ai_addr, ai->ai_addrlen);
        c.addr_len = ai->ai_addrlen;
        // The result of getnameinfo is not checked; if it fails, ip stays the empty string it
        // starts as.
        char ip[NI_MAXHOST] = "";
        ::getnameinfo(ai->ai_addr, ai->ai_addrlen, ip, sizeof(ip), nullptr, 0, NI_NUMERICHOST);
        c.display = ai->ai_family == AF_INET6 ? fmt::format("[{}]:{}", ip, host.port)
                                              : fmt::format("{}:{}", ip, host.port);
        addrs.push_back(std::move(c));
      }
      ::freeaddrinfo(res);
      if (addrs.empty()) {
        return Fail(
            ConnectError(config, "hostname resolving error", Error("ip addr wasn't found")));
      }
    }
    // The TLS attempt is the outer loop: attempts [tls, plain] with addresses A and B give A-tls,
    // B-tls, A-plain, B-plain.
    for (const auto& tls : attempts) {
      for (const auto& a : addrs) {
        Candidate c = a;
        c.tls = &tls;
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

// Asks for TLS and, when the server agrees, runs the handshake.
Status StartTls(Transport& t, const TlsConfig& tls, const IoLimit& limit) {
  wire::Writer w;
  w.SslRequest();
  if (auto s = t.WriteAll(w.Data(), limit); !s) return s;
  char answer = 0;
  if (auto r = t.ReadSome(&answer, 1, limit); !r) return Fail(r.error());
  // Any byte other than 'S' counts as a refusal.
  if (answer != 'S') return Fail("server refused TLS connection");
  return t.StartTls(tls, limit);
}

}  // namespace

std::expected<void, StepFailure> Conn::TestSession(const Context& ctx, const ConnConfig& config,
                                                   std::string_view timeout) {
  std::string_view sql;
  // kAny returns before any query is sent. The read-write and read-only checks read
  // transaction_read_only ("on"/"off"); the rest read pg_is_in_recovery ("t"/"f").
  switch (config.target_session_attrs) {
    case TargetSessionAttrs::kAny:
      return {};
    case TargetSessionAttrs::kReadWrite:
    case TargetSessionAttrs::kReadOnly:
      sql = "show transaction_read_only";
      break;
    default:
      sql = "select pg_is_in_recovery()";
      break;
  }
  auto answer = QueryFirstText(ctx, sql, timeout);
  if (!answer) {
    // An empty code means the failure carried no server error code, so it is reported as a receive
    // failure instead.
    if (answer.error().Code().empty()) return FailStep("failed to receive message", answer.error());
    return FailStep("server error", answer.error());
  }
  // A NULL value becomes "", which fails the read-only and standby checks and passes the
  // read-write and primary ones.
  std::string value = answer->value_or("");
  std::string_view reason;
  switch (config.target_session_attrs) {
    case TargetSessionAttrs::kReadWrite:
      if (value == "on") reason = "read only connection";
      break;
    case TargetSessionAttrs::kReadOnly:
      if (value != "on") reason = "connection is not read only";
      break;
    case TargetSessionAttrs::kPrimary:
      if (value == "t") reason = "server is in standby mode";
      break;
    case TargetSessionAttrs::kStandby:
    case TargetSessionAttrs::kPreferStandby:
      // Prefer-standby is rejected here too; Open may later retry such a candidate with
      // test_session false.
      if (value != "t") reason = kNotStandby;
      break;
    case TargetSessionAttrs::kAny:
      break;
  }
  if (!reason.empty()) {
    return FailStep("target_session_attrs check failed", Error(std::string(reason)));
  }
  return {};
}

Result<std::unique_ptr<Conn>> Conn::Open(const Context& ctx, const ConnConfig& config) {
  auto candidates = Candidates(config);
  if (!candidates) return Fail(candidates.error());
  if (candidates->empty())
    return Fail(ConnectError(config, "dial error", Error("no host to connect to")));

  // Logs in over one candidate within the attempt's time limit.
  auto attempt = [&](const Candidate& c,
                     bool test_session) -> std::expected<std::unique_ptr<Conn>, StepFailure> {
    auto limit = config.connect_timeout > std::chrono::seconds::zero() ? config.connect_timeout
                                                                       : kDefaultAttemptTimeout;
    // A limit beyond the clock's range bounds nothing: the attempt waits as if unbounded.
    auto deadline = Context::DeadlineAfter(limit);
    auto parent = ctx.Deadline();
    // The message names whichever deadline comes first. With connect_timeout 10s and a parent
    // deadline 5s away, it is "context deadline exceeded"; with the parent 30s away, it is
    // "connection attempt took longer than 10s".
    std::string timeout =
        parent && (!deadline || *parent <= *deadline)
            ? std::string("context deadline exceeded")
            : fmt::format("connection attempt took longer than {}s", limit.count());
    Context attempt_ctx = deadline ? ctx.WithDeadline(*deadline) : ctx;
    IoLimit io{attempt_ctx, timeout};

    auto transport =
        Transport::Dial(reinterpret_cast<const sockaddr*>(&c.addr), c.addr_len, c.display, io);
    if (!transport) return FailStep("dial error", transport.error());
    // After Candidates, tls is always set, so a nullopt inside it is what selects plain text.
    if (c.tls != nullptr && c.tls->has_value()) {
      if (auto s = StartTls(**transport, **c.tls, io); !s) return FailStep("tls error", s.error());
    }
    std::unique_ptr<Conn> conn(new Conn(std::move(*transport), config));
    std::vector<std::pair<std::string, std::string>> params;
    params.emplace_back("user", config.user);
    // An empty database is left out of the startup message rather than sent empty.
    if (!config.database.empty()) params.emplace_back("database", config.database);
    // Run-time parameters follow user and database, in configuration order.
    for (const auto& p : config.runtime_params) params.push_back(p);
    conn->writer_.Startup(params);
    if (auto w = conn->Write(io); !w) return FailStep("failed to write startup message", w.error());
    auto ready = Authenticate(*conn, config, io);
    // Authenticate already reports its own step, so its failure is passed on unchanged.
    if (!ready) return std::unexpected(std::move(ready.error()));
    conn->tx_status_ = *ready;
    if (test_session) {
      if (auto t = conn->TestSession(attempt_ctx, config, timeout); !t) {
        return std::unexpected(std::move(t.error()));
      }
    }
    conn->ResetRound(Context::Background(), "");
    conn->logging_in_ = false;
    conn->created_at_ = Clock::now();
    return conn;
  };

  // Placeholder only: candidates is non-empty here, so the loop always replaces it.
  StepFailure last{"dial error", Error("no host to connect to")};
  const Candidate* fallback = nullptr;
  bool final_error = false;
  for (const auto& c : *candidates) {
    auto conn = attempt(c, true);
    if (conn) return std::move(*conn);
    last = std::move(conn.error());
    if (config.target_session_attrs == TargetSessionAttrs::kPreferStandby && last.cause &&
        last.cause->Message() == kNotStandby) {
      // A later rejection of the same kind replaces this, so the last non-standby candidate
      // becomes the fallback.
      fallback = &c;
    }
    // These codes come from authentication or permission errors, which every other candidate would
    // repeat, so the loop stops.
    final_error = last.cause && std::find(kFinalCodes.begin(), kFinalCodes.end(),
                                          last.cause->Code()) != kFinalCodes.end();
    if (final_error || ctx.Done()) break;
  }
  // The fallback skips TestSession, accepting a non-standby server; a final error or a finished
  // context rules it out.
  if (fallback != nullptr && !final_error && !ctx.Done()) {
    auto conn = attempt(*fallback, false);
    if (conn) return std::move(*conn);
    last = std::move(conn.error());
  }
  // Only the last failure is reported, whether it came from the loop or from the fallback.
  return Fail(ConnectError(config, last.step, last.cause));
}

}  // namespace veltrane::pg
