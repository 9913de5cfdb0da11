#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace veltrane::pg {

// The client side of SCRAM-SHA-256 (RFC 5802, RFC 7677) without channel binding. The
// password is used as given: an ASCII password needs no SASLprep, and other passwords
// pass unchanged.
class ScramClient {
 public:
  // `user` is empty for PostgreSQL, which takes the user from the startup message. The
  // client nonce comes from the system's CSPRNG; without one there is no exchange.
  static Result<ScramClient> Start(std::string user, std::string password);
  // With a nonce of the caller's: for known-answer tests.
  ScramClient(std::string user, std::string password, std::string nonce);

  const std::string& ClientFirst() const { return client_first_; }
  Result<std::string> ClientFinal(std::string_view server_first);
  Status VerifyServerFinal(std::string_view server_final) const;

 private:
  std::string password_;
  std::string nonce_;
  std::string client_first_bare_;
  std::string client_first_;
  std::string expected_server_signature_;
};

}  // namespace veltrane::pg
