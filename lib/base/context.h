#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace veltrane {

// Carries a deadline and a cancellation flag to every blocking call. Copies share the
// same cancellation state; a derived context also sees its parent's.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline, never cancelled.
  static Context Background() { return Context(); }

  // A child that is done at `deadline` or when the parent is done.
  Context WithDeadline(Clock::time_point deadline) const;
  // A timeout beyond what the clock can represent sets no deadline of its own.
  template <typename Rep, typename Period>
  Context WithTimeout(std::chrono::duration<Rep, Period> timeout) const {
    auto deadline = DeadlineAfter(timeout);
    return deadline ? WithDeadline(*deadline) : WithCancel();
  }
  // `timeout` from now, or nothing when that lies beyond what the clock can represent.
  template <typename Rep, typename Period>
  static std::optional<Clock::time_point> DeadlineAfter(
      std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = SaturatingAdd(Clock::now(), timeout);
    if (deadline == Clock::time_point::max()) return std::nullopt;
    return deadline;
  }
  // A child that can be cancelled with Cancel().
  Context WithCancel() const;

  void Cancel() const;
  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;
  bool Cancelled() const;
  // True when cancelled or past the deadline.
  bool Done() const;
  // Why the context is done: "context canceled" or "context deadline exceeded".
  Error Err() const;

 private:
  struct State {
    std::shared_ptr<const State> parent;
    std::optional<Clock::time_point> deadline;
    std::atomic<bool> cancelled{false};
  };
  Context() = default;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace veltrane
