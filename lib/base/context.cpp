/*
 * Builds contexts as a chain of shared State nodes, each pointing to its parent, and answers every
 * query by walking from a node up to the root. A Background context has no node, so each walk on
 * it ends at once.
 */
#include "lib/base/context.h"

namespace veltrane {

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto state = std::make_shared<State>();
  state->parent = state_;
  state->deadline = deadline;
  return Context(std::move(state));
}

Context Context::WithCancel() const {
  auto state = std::make_shared<State>();
  state->parent = state_;
  return Context(std::move(state));
}

void Context::Cancel() const {
  if (state_) state_->cancelled.store(true);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  // The earliest deadline wins, so a child can shorten but never extend the time its ancestors
  // allow.
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

bool Context::Cancelled() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load()) return true;
  }
  return false;
}

bool Context::Done() const {
  if (Cancelled()) return true;
  auto deadline = Deadline();
  return deadline && Clock::now() >= *deadline;
}

Error Context::Err() const {
  if (Cancelled()) return Error("context canceled");
  return Error("context deadline exceeded");
}

}  // namespace veltrane
