/*
 * Writes a whole buffer to the descriptor, looping over short writes and retrying writes that a
 * signal interrupted.
 */
#include "lib/cli/writer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrane::cli {

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write {}: {}", name_, std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace veltrane::cli
