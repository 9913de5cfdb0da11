#include <fmt/format.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <expected>
#include <system_error>

#include "lib/pg/conn.h"
#include "lib/pg/scram.h"
#include "lib/pg/server_error.h"

namespace veltrane::pg {
namespace {

constexpr std::chrono::seconds kDefaultAttemptTimeout{120};
constexpr std::string_view kScramMechanism = "SCRAM-SHA-256";
constexpr std::string_view kNotStandby = "server is not in hot standby mode";

// Server errors after which another candidate would only fail the same way.
constexpr std::array<std::string_view, 4> kFinalCodes = {"28P01", "28000", "3D000", "42501"};

struct Candidate {
  const HostConfig* host = nullptr;
  const std::optional<TlsConfig>* tls = nullptr;
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  std::string display;
};

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Error ConnectError(const ConnConfig& config, std::string_view step,
                   const std::optional<Error>& cause) {
  std::string message = fmt::format("failed to connect to `host={} user={} database={}`: {}",
                                    config.hosts.empty() ? "" : config.hosts.front().host,
                                    config.user, config.database, step);
  if (!cause) return Error(std::move(message));
  message += fmt::format(" ({})", cause->Message());
  return Error(std::move(message), *cause);
}

// Resolves every host into candidates, in host order, then attempt order, then address
// order.
Result<std::vector<Candidate>> Candidates(const ConnConfig& config) {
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
      if (host.socket_path.size() >= sizeof(un->sun_path)) {
        return Fail(ConnectError(config, "dial error",
                                 Error(fmt::format("socket path too long: {}", host.socket_path))));
      }
      std::memcpy(un->sun_path, host.socket_path.c_str(), host.socket_path.size() + 1);
      c.addr_len = sizeof(sockaddr_un);
      c.display = host.socket_path;
      addrs.push_back(std::move(c));
    } else {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      std::string port = std::to_string(host.port);
      int rc = ::getaddrinfo(host.host.c_str(), port.c_str(), &hints, &res);
      if (rc != 0) {
        std::string reason = rc == EAI_SYSTEM
                                 ? std::error_code(errno, std::system_category()).message()
                                 : ::gai_strerror(rc);
        return Fail(ConnectError(config, "hostname resolving error",
                                 Error(fmt::format("lookup {}: {}", host.host, reason))));
      }
      for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        Candidate c;
        c.host = &host;
        std::memcpy(&c.addr, ai->ai_addr, ai->ai_addrlen);
        c.addr_len = ai->ai_addrlen;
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

}  // namespace

struct Conn::Failure {
  std::string step;
  std::optional<Error> cause;
};

// Logs in over one candidate within the attempt's time limit.
class Conn::Login {
 public:
  Login(const Context& ctx, const ConnConfig& config, std::string timeout)
      : ctx_(ctx), config_(config), timeout_(std::move(timeout)) {}

  std::expected<std::unique_ptr<Conn>, Failure> Run(const Candidate& c, bool test_session) {
    IoLimit limit{ctx_, timeout_};
    auto transport =
        Transport::Dial(reinterpret_cast<const sockaddr*>(&c.addr), c.addr_len, c.display, limit);
    if (!transport) return Fails("dial error", transport.error());
    if (c.tls != nullptr && c.tls->has_value()) {
      if (auto s = StartTls(**transport, **c.tls, limit); !s) return Fails("tls error", s.error());
    }
    std::unique_ptr<Conn> conn(new Conn(std::move(*transport), config_));
    std::vector<std::pair<std::string, std::string>> params;
    params.emplace_back("user", config_.user);
    if (!config_.database.empty()) params.emplace_back("database", config_.database);
    for (const auto& p : config_.runtime_params) params.push_back(p);
    conn->writer_.Startup(params);
    if (auto w = conn->Write(limit); !w) return Fails("failed to write startup message", w.error());
    if (auto a = Authenticate(*conn, limit); !a) return std::unexpected(a.error());
    if (test_session) {
      if (auto t = TestSession(*conn); !t) return std::unexpected(t.error());
    }
    conn->ResetRound(Context::Background(), "");
    conn->created_at_ = Clock::now();
    return conn;
  }

 private:
  static std::unexpected<Failure> Fails(std::string step, std::optional<Error> cause = {}) {
    return std::unexpected(Failure{std::move(step), std::move(cause)});
  }

  static Status StartTls(Transport& t, const TlsConfig& tls, const IoLimit& limit) {
    wire::Writer w;
    w.SslRequest();
    if (auto s = t.WriteAll(w.Data(), limit); !s) return s;
    char answer = 0;
    if (auto r = t.ReadSome(&answer, 1, limit); !r) return Fail(r.error());
    if (answer != 'S') return Fail("server refused TLS connection");
    return t.StartTls(tls, limit);
  }

  std::expected<void, Failure> Authenticate(Conn& conn, const IoLimit& limit) {
    std::optional<ScramClient> scram;
    bool scram_done = false;
    const std::string password = config_.password.value_or("");
    for (;;) {
      auto m = conn.Receive(limit);
      if (!m) return Fails("failed to receive message", m.error());
      switch (m->type) {
        case 'E': {
          bool fatal = false;
          return Fails("server error", ServerError(m->body, fatal));
        }
        case 'Z':
          if (scram && !scram_done) {
            return Fails("failed SASL auth", Error("server skipped the SCRAM exchange"));
          }
          conn.tx_status_ = m->body.empty() ? '?' : m->body[0];
          return {};
        case 'R':
          break;
        default:
          return Fails("received unexpected message");
      }
      wire::BodyReader r(m->body);
      std::int32_t code = r.Int32();
      if (!r.Ok()) return Fails("received unexpected message");
      switch (code) {
        case 0:
          if (scram && !scram_done) {
            return Fails("failed SASL auth", Error("server skipped the SCRAM exchange"));
          }
          continue;
        case 3:
          conn.writer_.Password(password);
          break;
        case 5: {
          auto salt = r.Bytes(4);
          if (!r.Ok()) return Fails("received unexpected message");
          std::string inner = Md5Hex(password + config_.user);
          conn.writer_.Password("md5" + Md5Hex(inner + std::string(salt)));
          break;
        }
        case 2:
        case 7:
        case 8:
        case 9:
          return Fails("failed GSS auth", Error("GSS authentication is not supported"));
        case 10: {
          bool offered = false;
          for (auto mech = r.CString(); r.Ok() && !mech.empty(); mech = r.CString()) {
            if (mech == kScramMechanism) offered = true;
          }
          if (!offered) {
            return Fails("failed SASL auth", Error("server offers no supported SASL mechanism"));
          }
          auto started = ScramClient::Start("", password);
          if (!started) return Fails("failed SASL auth", started.error());
          scram.emplace(std::move(*started));
          conn.writer_.SaslInitialResponse(kScramMechanism, scram->ClientFirst());
          break;
        }
        case 11: {
          if (!scram) return Fails("received unexpected message");
          auto final_message = scram->ClientFinal(r.Rest());
          if (!final_message) return Fails("failed SASL auth", final_message.error());
          conn.writer_.SaslResponse(*final_message);
          break;
        }
        case 12: {
          if (!scram) return Fails("received unexpected message");
          if (auto v = scram->VerifyServerFinal(r.Rest()); !v) {
            return Fails("failed SASL auth", v.error());
          }
          scram_done = true;
          continue;
        }
        default:
          return Fails("received unexpected message");
      }
      if (auto w = conn.Write(limit); !w)
        return Fails("failed to write password message", w.error());
    }
  }

  std::expected<void, Failure> TestSession(Conn& conn) {
    std::string_view sql;
    switch (config_.target_session_attrs) {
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
    auto answer = conn.QueryFirstText(ctx_, sql, timeout_);
    if (!answer) {
      if (answer.error().Code().empty()) return Fails("failed to receive message", answer.error());
      return Fails("server error", answer.error());
    }
    std::string value = answer->value_or("");
    std::string_view reason;
    switch (config_.target_session_attrs) {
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
        if (value != "t") reason = kNotStandby;
        break;
      case TargetSessionAttrs::kAny:
        break;
    }
    if (!reason.empty()) {
      return Fails("target_session_attrs check failed", Error(std::string(reason)));
    }
    return {};
  }

  const Context& ctx_;
  const ConnConfig& config_;
  std::string timeout_;
};

Result<std::unique_ptr<Conn>> Conn::Open(const Context& ctx, const ConnConfig& config) {
  auto candidates = Candidates(config);
  if (!candidates) return Fail(candidates.error());
  if (candidates->empty())
    return Fail(ConnectError(config, "dial error", Error("no host to connect to")));

  auto attempt = [&](const Candidate& c, bool test_session) {
    auto limit = config.connect_timeout > std::chrono::seconds::zero() ? config.connect_timeout
                                                                       : kDefaultAttemptTimeout;
    // A limit beyond the clock's range bounds nothing: the attempt waits as if unbounded.
    auto deadline = Context::DeadlineAfter(limit);
    auto parent = ctx.Deadline();
    std::string timeout =
        parent && (!deadline || *parent <= *deadline)
            ? std::string("context deadline exceeded")
            : fmt::format("connection attempt took longer than {}s", limit.count());
    Context attempt_ctx = deadline ? ctx.WithDeadline(*deadline) : ctx;
    return Login(attempt_ctx, config, std::move(timeout)).Run(c, test_session);
  };

  Failure last{"dial error", Error("no host to connect to")};
  const Candidate* fallback = nullptr;
  bool final_error = false;
  for (const auto& c : *candidates) {
    auto conn = attempt(c, true);
    if (conn) return std::move(*conn);
    last = std::move(conn.error());
    if (config.target_session_attrs == TargetSessionAttrs::kPreferStandby && last.cause &&
        last.cause->Message() == kNotStandby) {
      fallback = &c;
    }
    final_error = last.cause && std::find(kFinalCodes.begin(), kFinalCodes.end(),
                                          last.cause->Code()) != kFinalCodes.end();
    if (final_error || ctx.Done()) break;
  }
  if (fallback != nullptr && !final_error && !ctx.Done()) {
    auto conn = attempt(*fallback, false);
    if (conn) return std::move(*conn);
    last = std::move(conn.error());
  }
  return Fail(ConnectError(config, last.step, last.cause));
}

}  // namespace veltrane::pg
