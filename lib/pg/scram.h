#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace veltrane::pg {

// Asked between slices of long work; an error ends the work with that error.
using Interrupt = std::function<Status()>;

using ScramKey = std::array<unsigned char, 32>;

// Hi() of RFC 5802 with HMAC-SHA-256 (PBKDF2 for one block). Worked in slices with
// `interrupt` asked between them, since the server chooses the iteration count.
Result<ScramKey> SaltedPassword(std::string_view password, std::string_view salt, int iterations,
                                const Interrupt& interrupt);

// The client side of SCRAM-SHA-256 (RFC 5802, RFC 7677) without channel binding. The
// password comes already prepared (lib/pg/saslprep.h).
class ScramClient {
 public:
  // `user` is empty for PostgreSQL, which takes the user from the startup message. The
  // client nonce comes from the system's CSPRNG; without one there is no exchange.
  static Result<ScramClient> Start(std::string user, std::string password);
  // With a nonce of the caller's: for known-answer tests.
  ScramClient(std::string user, std::string password, std::string nonce);
  ScramClient(ScramClient&&) = default;
  ScramClient& operator=(ScramClient&&) = default;
  ~ScramClient();

  const std::string& ClientFirst() const { return client_first_; }
  // `interrupt`, when given, can end the key derivation.
  Result<std::string> ClientFinal(std::string_view server_first, const Interrupt& interrupt = {});
  Status VerifyServerFinal(std::string_view server_final) const;

 private:
  std::string password_;
  std::string nonce_;
  std::string client_first_bare_;
  std::string client_first_;
  std::string expected_server_signature_;
};

}  // namespace veltrane::pg
