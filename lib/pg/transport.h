#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/pg/config.h"

namespace veltrane::pg {

// Bounds one blocking step: the context's cancellation and deadline. `timeout` describes
// the deadline for the "timeout: %s" cause.
struct IoLimit {
  const Context& ctx;
  std::string_view timeout;

  // The error that ends a bounded step once the context is cancelled or past its deadline.
  Status Check() const;
};

// A connected stream socket, plain or under TLS, used with non-blocking I/O so that every
// step honours its limit. Nothing here can raise SIGPIPE: plain writes use MSG_NOSIGNAL and
// TLS runs over a BIO that does the same.
class Transport {
 public:
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();

  // Connects a TCP (with keep-alive) or Unix-domain stream socket. `display` names the
  // address in error messages.
  static Result<std::unique_ptr<Transport>> Dial(const sockaddr* addr, socklen_t addr_len,
                                                 std::string_view display, const IoLimit& limit);

  // Runs the TLS handshake on the connected socket.
  Status StartTls(const TlsConfig& tls, const IoLimit& limit);

  // Both check `limit` before every call, not only before a wait: a peer that keeps data
  // coming would otherwise never let a wait come.
  Status WriteAll(std::string_view data, const IoLimit& limit);
  // Reads at least one byte; the end of the stream is an error.
  Result<std::size_t> ReadSome(char* buf, std::size_t cap, const IoLimit& limit);
  // True when the socket shows no pending end of stream or error without blocking.
  bool LooksAlive() const;

  // Sends the TLS close alert when it can go out at once, then closes the socket.
  void Close();

 private:
  explicit Transport(int fd) : fd_(fd) {}
  Status Wait(short events, const IoLimit& limit) const;
  // True when the TLS call must be retried once the socket is ready, false when `ssl_error`
  // is a real failure.
  Result<bool> WaitForTls(int ssl_error, const IoLimit& limit) const;
  Error TlsError(int ssl_result, std::string_view what) const;

  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

}  // namespace veltrane::pg
