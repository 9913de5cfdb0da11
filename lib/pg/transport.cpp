/*
 * Implements Transport, a non-blocking stream socket that can carry TLS through OpenSSL, with
 * every blocking step bounded by an IoLimit. Dial creates and connects the socket. StartTls, if
 * called, creates the SSL object over a custom BIO that reads and writes the same descriptor.
 * WriteAll and ReadSome then go through SSL when ssl_ is set and straight to the socket otherwise.
 * Whenever the socket or OpenSSL would block, Wait polls in short slices so that cancellation and
 * the deadline are rechecked. Close, which the destructor also runs, frees the SSL object before
 * closing the descriptor.
 */
#include "lib/pg/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <vector>

#include "lib/pg/tls_config.h"

namespace veltrane::pg {
namespace {

// Used for both the idle time and the probe interval: 300 seconds of silence before the first
// probe, then 300 seconds between probes.
constexpr int kKeepAliveSeconds = 300;
// Waits are cut into slices so that a cancelled context is noticed while blocked.
constexpr std::chrono::milliseconds kPollSlice{100};

std::string ErrnoText(int err) { return std::error_code(err, std::system_category()).message(); }

// EINTR is grouped with the would-block codes so that an interrupted call is retried rather than
// reported.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// StartTls stores the descriptor in the BIO's data pointer, cast through intptr_t; this undoes
// that cast.
int BioFd(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int BioWrite(BIO* bio, const char* data, int len) {
  // A would-block errno sets the retry flag, so SSL_get_error reports WANT_WRITE and the caller
  // waits. Any other error leaves the flags clear and errno intact, so it surfaces as a syscall
  // failure.
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(BioFd(bio), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    if (WouldBlock(errno)) BIO_set_retry_write(bio);
    return -1;
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int len) {
  // A zero from recv passes through unchanged, and OpenSSL takes it as the end of the stream.
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(BioFd(bio), data, static_cast<std::size_t>(len), 0);
  if (n < 0) {
    if (WouldBlock(errno)) BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(n);
}

// OpenSSL flushes after writing records. Since BioWrite sends directly and buffers nothing, flush
// reports success; every other control reports 0.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // The BIO is marked usable at creation; StartTls attaches the descriptor afterwards with
  // BIO_set_data.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  // The method is built once, through thread-safe static initialisation, and kept for the life of
  // the process. A fresh type index is combined with the source/sink flag.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "veltrane socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

bool IsIpAddress(const std::string& host) {
  // The buffer is sized for an IPv6 address, which also fits IPv4; only the return values are
  // used.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string ReasonText(unsigned long e) {
  // The bare reason text is preferred. Codes without one fall back to OpenSSL's full formatted
  // string, cut to fit the buffer.
  const char* reason = ERR_reason_error_string(e);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

}  // namespace

Transport::~Transport() { Close(); }

void Transport::Close() {
  // The close alert is sent only while the descriptor is still open. The error queue is cleared on
  // both sides, so a failed or would-block shutdown leaves nothing for a later OpenSSL call on
  // this thread.
  if (ssl_ != nullptr) {
    if (fd_ >= 0) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    // Resetting fd_ to -1 makes Close idempotent, so the destructor does nothing after an explicit
    // Close.
    fd_ = -1;
  }
}

Status IoLimit::Check() const {
  // Cancellation is reported before the deadline. Past the deadline, a timeout text of "5s" yields
  // "timeout: 5s".
  if (ctx.Cancelled()) return Fail(ctx.Err());
  if (auto deadline = ctx.Deadline(); deadline && Context::Clock::now() >= *deadline) {
    return Fail(fmt::format("timeout: {}", timeout));
  }
  return {};
}

Status Transport::Wait(short events, const IoLimit& limit) const {
  for (;;) {
    if (auto open = limit.Check(); !open) return open;
    auto slice = kPollSlice;
    if (auto deadline = limit.ctx.Deadline()) {
      // The slice is the remaining time rounded up and capped at 100 ms. With 250 ms left, polls
      // run for 100, 100 and 50 ms, and then Check reports the timeout. A negative remainder
      // clamps to zero, so the next pass fails in Check instead of polling.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      slice = std::clamp(left, std::chrono::milliseconds::zero(), slice);
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(slice.count()));
    // Any revents, errors and hangups included, counts as ready; the I/O call that follows reports
    // the real cause.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return Fail(fmt::format("poll: {}", ErrnoText(errno)));
  }
}

Result<bool> Transport::WaitForTls(int ssl_error, const IoLimit& limit) const {
  // Only WANT_READ and WANT_WRITE lead to a wait. The direction follows what OpenSSL asked for,
  // not the caller's operation, so a read may wait for writability.
  if (ssl_error != SSL_ERROR_WANT_READ && ssl_error != SSL_ERROR_WANT_WRITE) return false;
  if (auto waited = Wait(ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, limit); !waited) {
    return Fail(waited.error());
  }
  return true;
}

Result<std::unique_ptr<Transport>> Transport::Dial(const sockaddr* addr, socklen_t addr_len,
                                                   std::string_view display, const IoLimit& limit) {
  // The socket is created non-blocking and close-on-exec in one call, and the Transport owns it at
  // once, so every failure return below closes it.
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("socket: {}", ErrnoText(errno)));
  std::unique_ptr<Transport> t(new Transport(fd));
  if (addr->sa_family != AF_UNIX) {
    // Keep-alive and TCP_NODELAY apply only to non-Unix sockets, and the results of setsockopt are
    // ignored.
    int on = 1;
    int period = kKeepAliveSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof(period));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof(period));
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  if (::connect(fd, addr, addr_len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
      return Fail(fmt::format("connect {}: {}", display, ErrnoText(errno)));
    }
    // A connect in progress ends when the socket becomes writable. SO_ERROR then holds the
    // outcome, such as ECONNREFUSED. If getsockopt itself fails, its errno is reported as the
    // connect error.
    if (auto waited = t->Wait(POLLOUT, limit); !waited) return Fail(waited.error());
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Fail(fmt::format("connect {}: {}", display, ErrnoText(err)));
  }
  return t;
}

Error Transport::TlsError(int ssl_result, std::string_view what) const {
  // SSL_get_error runs before the queue is drained because it reads that queue. The whole queue is
  // then taken, so nothing stale reaches the next call.
  int code = SSL_get_error(ssl_, ssl_result);
  std::vector<unsigned long> queue;
  for (unsigned long e; (e = ERR_get_error()) != 0;) queue.push_back(e);
  // With verification on, a failed verify result takes priority over everything else. After that,
  // an ASN.1-library error, or any error whose reason is ERR_R_ASN1_LIB, is reported as a
  // certificate parse failure.
  if (SSL_get_verify_mode(ssl_) != SSL_VERIFY_NONE) {
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      return Error(
          fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
    }
    // A certificate that does not decode fails in the ASN.1 layer; report it with the
    // decoder's own reason.
    auto asn1 = std::find_if(queue.begin(), queue.end(),
                             [](unsigned long e) { return ERR_GET_LIB(e) == ERR_LIB_ASN1; });
    bool parse_failure =
        asn1 != queue.end() || std::any_of(queue.begin(), queue.end(), [](unsigned long e) {
          return ERR_GET_REASON(e) == ERR_R_ASN1_LIB;
        });
    if (parse_failure) {
      return Error(fmt::format("failed to parse certificate from server: {}",
                               asn1 != queue.end() ? ReasonText(*asn1) : "malformed certificate"));
    }
  }
  std::string detail;
  // Callers zero errno before each SSL call, so a syscall error with errno 0 means the peer
  // closed. A handshake cut off with an empty queue reads "handshake failed: unexpected EOF".
  if (!queue.empty()) {
    detail = ReasonText(queue.front());
  } else if (code == SSL_ERROR_SYSCALL) {
    detail = errno != 0 ? ErrnoText(errno) : "unexpected EOF";
  } else if (code == SSL_ERROR_ZERO_RETURN) {
    detail = "unexpected EOF";
  } else {
    detail = fmt::format("TLS error {}", code);
  }
  return Error(fmt::format("{}: {}", what, detail));
}

Status Transport::StartTls(const TlsConfig& tls, const IoLimit& limit) {
  // Get may build the shared context here, on the first TLS attempt.
  Result<SSL_CTX*> ctx = tls.ctx->Get();
  if (!ctx) return Fail(ctx.error());
  // ssl_ is set before the later steps that can fail, so a failed StartTls leaves the SSL object
  // for Close to free.
  ssl_ = SSL_new(*ctx);
  if (ssl_ == nullptr) return Fail("cannot create TLS session");
  // Allows a retried write to pass its buffer at a different address from the call that
  // would-blocked; OpenSSL otherwise rejects that.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* bio = BIO_new(SocketBioMethod());
  if (bio == nullptr) return Fail("cannot create TLS socket layer");
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)));
  // When one BIO is given for both directions, the SSL object takes its single reference, so
  // SSL_free releases it.
  SSL_set_bio(ssl_, bio, bio);
  // The plan leaves server_name empty for literal addresses and when sslsni turns it off, and then
  // no SNI is sent.
  if (!tls.server_name.empty() && SSL_set_tlsext_host_name(ssl_, tls.server_name.c_str()) != 1) {
    return Fail("cannot set TLS server name");
  }
  switch (tls.verify) {
    case TlsVerify::kNone:
      SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
      break;
    case TlsVerify::kChain:
      SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
      break;
    // Partial wildcards such as "db*" are refused. An address literal is matched against the
    // certificate's IP entries and a name against its DNS names; length 0 means the string is
    // NUL-terminated.
    case TlsVerify::kFull: {
      SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      int ok = IsIpAddress(tls.verify_host)
                   ? X509_VERIFY_PARAM_set1_ip_asc(param, tls.verify_host.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, tls.verify_host.c_str(), 0);
      if (ok != 1) return Fail("cannot set the host name to verify");
      break;
    }
  }
  for (;;) {
    // The error queue and errno are reset before each attempt, so TlsError sees only the causes of
    // this call.
    ERR_clear_error();
    errno = 0;
    int r = SSL_connect(ssl_);
    if (r == 1) break;
    int code = SSL_get_error(ssl_, r);
    auto retry = WaitForTls(code, limit);
    if (!retry) return Fail(retry.error());
    if (*retry) continue;
    return Fail(TlsError(r, "handshake failed"));
  }
  // The handshake verifies the certificate the server sent; make sure it sent one.
  if (tls.verify != TlsVerify::kNone) {
    if (SSL_get0_peer_certificate(ssl_) == nullptr) {
      return Fail("certificate verify failed: no certificate from server");
    }
    if (long verify = SSL_get_verify_result(ssl_); verify != X509_V_OK) {
      return Fail(
          fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
    }
  }
  return {};
}

Status Transport::WriteAll(std::string_view data, const IoLimit& limit) {
  // Written bytes are trimmed from the front until nothing remains. After a would-block, the retry
  // passes the same remaining bytes, as OpenSSL requires.
  while (!data.empty()) {
    if (auto open = limit.Check(); !open) return open;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      errno = 0;
      std::size_t written = 0;
      int r = SSL_write_ex(ssl_, data.data(), data.size(), &written);
      if (r == 1) {
        data.remove_prefix(written);
        continue;
      }
      int code = SSL_get_error(ssl_, r);
      auto retry = WaitForTls(code, limit);
      if (!retry) return Fail(retry.error());
      if (*retry) continue;
      return Fail(TlsError(r, "write"));
    }
    // A short plain send just trims what went out and loops.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (!WouldBlock(errno)) return Fail(fmt::format("write: {}", ErrnoText(errno)));
    if (auto waited = Wait(POLLOUT, limit); !waited) return waited;
  }
  return {};
}

Result<std::size_t> Transport::ReadSome(char* buf, std::size_t cap, const IoLimit& limit) {
  // cap must be positive: on the plain path, recv of zero length returns 0, which reads here as
  // the end of the stream.
  for (;;) {
    if (auto open = limit.Check(); !open) return Fail(open.error());
    if (ssl_ != nullptr) {
      ERR_clear_error();
      errno = 0;
      std::size_t got = 0;
      int r = SSL_read_ex(ssl_, buf, cap, &got);
      if (r == 1) return got;
      int code = SSL_get_error(ssl_, r);
      auto retry = WaitForTls(code, limit);
      if (!retry) return Fail(retry.error());
      if (*retry) continue;
      // A clean close alert, and a bare close with an empty queue and errno still 0, both read as
      // "unexpected EOF".
      if (code == SSL_ERROR_ZERO_RETURN ||
          (code == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0)) {
        return Fail("unexpected EOF");
      }
      return Fail(TlsError(r, "read"));
    }
    ssize_t n = ::recv(fd_, buf, cap, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Fail("unexpected EOF");
    if (!WouldBlock(errno)) return Fail(fmt::format("read: {}", ErrnoText(errno)));
    if (auto waited = Wait(POLLIN, limit); !waited) return Fail(waited.error());
  }
}

bool Transport::LooksAlive() const {
  if (fd_ < 0) return false;
  // The poll has a zero timeout. Nothing readable, or a failing poll, counts as alive.
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  char c;
  // The byte is peeked, not consumed, so the next read still sees it. A positive count means data
  // is waiting, and zero means the peer closed. Under TLS this looks at raw record bytes.
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && WouldBlock(errno));
}

}  // namespace veltrane::pg
