#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace veltrane {

// An error is a value: a message built once where the failure arises, an optional
// cause (kept so callers can inspect the chain) and an optional machine-readable code
// (for a PostgreSQL server error, its SQLSTATE).
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  static Error WithCode(std::string message, std::string code) {
    Error e(std::move(message));
    e.code_ = std::move(code);
    return e;
  }

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  const std::string& Code() const { return code_; }

  // The first non-empty code along the cause chain, starting with this error.
  const std::string& FindCode() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (!e->code_.empty()) return e->code_;
    }
    return code_;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::string code_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace veltrane
