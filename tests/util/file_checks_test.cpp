// The installer's and the log's file checks on paths stamped after January
// 2038, which the 32-bit target's std::filesystem cannot look at (it throws
// EOVERFLOW); on that target this test runs under qemu-arm.
#include "util/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace hav {
namespace {

// 2040-02-29 00:00:00 UTC, past a 32-bit time_t.
constexpr time_t kIn2040 = 2214086400;

void StampIn2040(const std::string& path) {
  const timespec times[2] = {{kIn2040, 0}, {kIn2040, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(FileChecks, SeeFilesAndDirectoriesStampedAfter2038) {
  testing::TempDir dir;
  dir.Write("unit", "x");
  ASSERT_TRUE(MakeDirectories(dir.File("run/systemd/system")).ok());
  StampIn2040(dir.File("unit"));
  StampIn2040(dir.File("run/systemd/system"));

  EXPECT_TRUE(PathExists(dir.File("unit")));
  EXPECT_FALSE(IsDirectory(dir.File("unit")));
  EXPECT_TRUE(IsDirectory(dir.File("run/systemd/system")));
  EXPECT_FALSE(PathExists(dir.File("absent")));
  EXPECT_FALSE(PathExists(dir.File("unit/below")));                   // not a directory: absent
  EXPECT_TRUE(MakeDirectories(dir.File("run/systemd/system")).ok());  // already there

  EXPECT_TRUE(RemoveFile(dir.File("unit")).ok());
  EXPECT_FALSE(PathExists(dir.File("unit")));
  const Status again = RemoveFile(dir.File("unit"));
  EXPECT_EQ(again.message(), dir.File("unit") + ": No such file or directory");
}

TEST(FileChecks, ParentDirectory) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/etc/systemd/system/a.service", "/etc/systemd/system"},
      {"/a", "/"},
      {"/", "/"},
      {"a", ""},
      {"", ""},
      {"dir/file", "dir"},
      {"dir//file", "dir"},
      {"dir/sub/", "dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParentDirectory(c.path), c.parent) << c.path;
}

}  // namespace
}  // namespace hav
