#include "lib/pg/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrane::pg {

Result<std::string> ReadFile(const InputText& input) {
  const std::string& path = input.Text();
  const std::string shown = input.Shown();
  // Non-blocking, so that opening a FIFO without a writer returns at once and gets refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(fmt::format("open {}: {}", shown, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(fmt::format("stat {}: {}", shown, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: not a regular file", shown));
  if (static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
    return Fail(fmt::format("open {}: {}", shown, std::strerror(EFBIG)));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  std::string contents;
  contents.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("read {}: {}", shown, std::strerror(errno)));
    if (n == 0) return contents;
    // The size can change after fstat, and some files (under /proc) report none at all.
    if (contents.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
      return Fail(fmt::format("read {}: {}", shown, std::strerror(EFBIG)));
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace veltrane::pg
