#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace veltrane::cli {

// Where the parser writes. A write either puts every byte out or says why it could not,
// so that a full device or a closed pipe is never mistaken for success.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Unbuffered writes to a file descriptor; `name` appears in the reason of a failed write.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

// Collects everything written, for callers that want the text rather than a stream.
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    text_.append(data);
    return {};
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The two streams of a run. Both must outlive the run.
struct IoStreams {
  Writer& out;
  Writer& err;
};

}  // namespace veltrane::cli
