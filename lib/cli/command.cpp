/*
 * Implements the command tree's own bookkeeping: adding and removing children, walking up to the
 * root for its streams and its show_word hook, and building names and paths. It also supplies the
 * stock argument validators, returned as Actions that fail with a formatted message.
 */
#include "lib/cli/command.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/cli/internal.h"
#include "lib/text/text.h"

namespace veltrane::cli {

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  commands_.push_back(std::move(child));
  return *commands_.back();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

// Recurses up to the root, so a child whose use is "cleanup [X]" under a root named "tool" has the
// path "tool cleanup".
std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

Writer& Command::Out() {
  // io_ is set only on the root during a run, so outside a run, or on a subtree detached from that
  // root, the process's standard output is used.
  if (const IoStreams* io = Root().io_; io != nullptr) return io->out;
  static FdWriter out(1, "standard output");
  return out;
}

Writer& Command::Err() {
  if (const IoStreams* io = Root().io_; io != nullptr) return io->err;
  static FdWriter err(2, "standard error");
  return err;
}

std::string ShowWord(Command& cmd, std::string_view word, std::string_view piece) {
  const auto& show = cmd.Root().show_word;
  if (!show) return std::string(piece);
  // The piece must point into word, since its offset is taken from the difference of their data
  // pointers; for example, the piece "dsn" inside "-dsn" gives pos 1 and count 3.
  return show(word, static_cast<std::size_t>(piece.data() - word.data()), piece.size());
}

void Runner::RemoveCommand(Command& parent, const Command& child) {
  std::erase_if(parent.commands_, [&child](const auto& c) { return c.get() == &child; });
}

Action NoArgs() {
  return [](Command& cmd, const std::vector<std::string>& args) -> Status {
    if (!args.empty()) {
      return Fail(fmt::format("unknown command {} for {}", text::Quote(ShowWord(cmd, args[0])),
                              text::Quote(cmd.CommandPath())));
    }
    return {};
  };
}

Action ExactArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Status {
    if (std::ssize(args) != n) {
      return Fail(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

Action MinimumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Status {
    if (std::ssize(args) < n) {
      return Fail(fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    }
    return {};
  };
}

}  // namespace veltrane::cli
