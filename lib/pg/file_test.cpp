/*
 * Tests ReadFile against real paths in a temporary directory. Sparse files made with truncate
 * probe the size bound exactly at kMaxFileSize and one byte past it without using disk space,
 * while a device, a FIFO, a directory and a missing path check each refusal message.
 */
#include "lib/pg/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/pg/config_test_util.h"

namespace veltrane::pg {
namespace {

// A file of `size` bytes that takes no room on the disk.
std::string SparseFile(const testing::TempDir& dir, std::string_view name, std::size_t size) {
  const std::string path = dir.Write(name, "");
  // Extending an empty file with truncate gives it size bytes that read back as zeros.
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  return path;
}

TEST(ReadFileTest, ReadsRegularFilesUpToTheBound) {
  testing::TempDir dir;
  EXPECT_EQ(ReadFile(dir.Write("small", "a:b\n")), "a:b\n");
  EXPECT_EQ(ReadFile(dir.Write("empty", "")), "");
  // The bound is inclusive: a file of exactly kMaxFileSize bytes is read whole.
  Result<std::string> largest = ReadFile(SparseFile(dir, "largest", kMaxFileSize));
  ASSERT_TRUE(largest.has_value()) << largest.error().Message();
  EXPECT_EQ(largest->size(), kMaxFileSize);
}

// What may never end, or holds no text, is refused at once, before any read.
TEST(ReadFileTest, RefusesWhatIsNotARegularFileOfBoundedSize) {
  testing::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  // The FIFO never gets a writer, so this case also shows that the open returns instead of
  // waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the bound is refused from the fstat size, before any read.
  const std::string huge = SparseFile(dir, "huge", kMaxFileSize + 1);
  const std::string missing = dir.path() + "/missing";
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {fifo, "open " + fifo + ": not a regular file"},
      {dir.path(), "open " + dir.path() + ": not a regular file"},
      {huge, "open " + huge + ": File too large"},
      {missing, "open " + missing + ": No such file or directory"},
  };
  for (const auto& [path, message] : cases) {
    Result<std::string> contents = ReadFile(path);
    ASSERT_FALSE(contents.has_value()) << path;
    EXPECT_EQ(contents.error().Message(), message);
  }
}

}  // namespace
}  // namespace veltrane::pg
