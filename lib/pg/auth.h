#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/pg/config.h"
#include "lib/pg/transport.h"
#include "lib/pg/wire.h"

namespace veltrane::pg {

// A failed step of opening a connection: the step's name for the message, and its cause.
struct StepFailure {
  std::string step;
  std::optional<Error> cause;
};

inline std::unexpected<StepFailure> FailStep(std::string step, std::optional<Error> cause = {}) {
  return std::unexpected(StepFailure{std::move(step), std::move(cause)});
}

// The connection as a login sees it: the server's next message, and a way to answer.
class LoginChannel {
 public:
  // The next message that matters to the session; notices and parameter reports are taken in.
  virtual Result<wire::Message> Receive(const IoLimit& limit) = 0;
  virtual Status Write(std::string_view messages, const IoLimit& limit) = 0;

 protected:
  ~LoginChannel() = default;
};

// Answers the server's authentication requests (cleartext password, MD5 or SCRAM-SHA-256)
// after the startup message, until the server is ready for queries; returns the transaction
// status it then reports.
std::expected<char, StepFailure> Authenticate(LoginChannel& channel, const ConnConfig& config,
                                              const IoLimit& limit);

}  // namespace veltrane::pg
