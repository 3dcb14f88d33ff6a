/*
 * Checks that locking a store path admits one holder at a time and names the holder when it
 * refuses, and checks the parsing of a kernel lock listing used to find that holder.
 */
#include "store/store_lock.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/file_lock.h"

namespace hav {
namespace {

using testing::TempDir;

// A second holder of a store (another copy of the service beside the first)
// is refused with the holder named, and leaves the store's files alone.
TEST(StoreLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const std::string store = dir.File("rectailer");
  auto first = LockStore(store);
  ASSERT_TRUE(first.ok()) << first.status.message();
  auto second = LockStore(store);
  ASSERT_FALSE(second.ok());
  // Both locks are taken in this process, so the holder named is its own pid.
  EXPECT_EQ(second.status.message(), "store " + store + " is in use by process " + std::to_string(::getpid()));
  EXPECT_FALSE(std::filesystem::exists(store));
  EXPECT_TRUE(LockStore(dir.File("elsewhere/rectailer")).status.message().find("No such file") != std::string::npos);

  first.value().reset();
  EXPECT_TRUE(LockStore(store).ok());
}

TEST(FlockHolder, FindsTheHolderOfOneFileInProcLocks) {
  const char* locks =
      "1: POSIX  ADVISORY  WRITE 700 08:01:42 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 812 00:1a:42 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 999 08:01:42 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 1234 08:01:42 0 EOF\n"
      "4: OFDLCK ADVISORY  WRITE -1 08:01:42 0 EOF\n";
  EXPECT_EQ(FlockHolderIn(locks, 8, 1, 42), 1234);
  EXPECT_EQ(FlockHolderIn(locks, 0, 0x1a, 42), 812);
  EXPECT_EQ(FlockHolderIn(locks, 8, 1, 43), std::nullopt);
  EXPECT_EQ(FlockHolderIn("", 8, 1, 42), std::nullopt);
  // Without a known holder the text falls back to "another process".
  EXPECT_EQ(InUseText("store", "/x/rectailer", std::nullopt), "store /x/rectailer is in use by another process");
}

}  // namespace
}  // namespace hav
