#include "log/service_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/temp_dir.h"

namespace hav {
namespace {
namespace fs = std::filesystem;

class ServiceLogTest : public ::testing::Test {
 protected:
  std::string Read(const fs::path& p) { return testing::ReadFileText(p.string()); }
  void WriteSized(const fs::path& p, size_t n, char fill) {
    std::ofstream(p, std::ios::binary) << std::string(n, fill);
  }
  testing::TempDir tmp_;
  // Not made yet: the log makes the folders it needs.
  fs::path dir_ = tmp_.path() / "logs";
};

TEST_F(ServiceLogTest, LineIsTimeThenMessageAndCreatesMissingDirectories) {
  auto path = dir_ / "sub" / "Plog.log";
  {
    ServiceLog log(path.string(), /*showline=*/false);
    log.Info("{} {}", "COM3", "打开成功");
    log.Error("{}", "服务被停止");
    log.InfoList(At(), "10.0.0.9", "查找本机");
    log.InfoList(At(), "already ends");
    log.InfoList(At(), "no newline");
    // A message given whole gets a line break only when it has none.
    EXPECT_TRUE(log.FormatLine(At().loc, "already ends\n").ends_with("] already ends\n"));
    EXPECT_TRUE(log.FormatLine(At().loc, "no newline").ends_with("] no newline\n"));
  }
  std::string text = Read(path);
  std::regex expected(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] COM3 打开成功\r\n)"
                      R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] 服务被停止\r\n)"
                      R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] 10\.0\.0\.9 查找本机\n)"
                      R"(\[[^\]]+\] already ends\n)"
                      R"(\[[^\]]+\] no newline\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(ServiceLogTest, ShowlineAddsBaseNameAndLineOfTheCall) {
  auto path = dir_ / "Plog.log";
  int line = 0;
  {
    ServiceLog log(path.string(), /*showline=*/true);
    line = __LINE__ + 1;
    log.Info("{}", "x");
    log.ErrorList(At(), "a", "b");
  }
  std::string text = Read(path);
  std::string first = text.substr(0, text.find('\n') + 1);
  EXPECT_EQ(first.substr(22), "service_log_test.cpp:" + std::to_string(line) + " x\r\n");
  EXPECT_NE(text.find("service_log_test.cpp:" + std::to_string(line + 1) + " a b\n"), std::string::npos);
}

TEST_F(ServiceLogTest, FullFileRotatesBeforeTheWriteAndShiftsBackups) {
  fs::create_directories(dir_);
  auto path = dir_ / "Plog.log";
  WriteSized(path, 100, 'c');
  for (int n = 1; n <= 10; ++n) WriteSized(path.string() + "." + std::to_string(n), n, 'a' + n);
  ServiceLog log(path.string(), false, /*rotate_size=*/100);
  log.Info("fresh");
  EXPECT_EQ(Read(path).substr(21), " fresh\r\n");
  EXPECT_EQ(Read(path.string() + ".1"), std::string(100, 'c'));
  for (int n = 2; n <= 10; ++n) {
    EXPECT_EQ(Read(path.string() + "." + std::to_string(n)), std::string(n - 1, 'a' + n - 1)) << n;
  }
  EXPECT_FALSE(fs::exists(path.string() + ".11"));
}

TEST_F(ServiceLogTest, TruncatedMeanwhileTakesRealSizeInsteadOfRotating) {
  fs::create_directories(dir_);
  auto path = dir_ / "Plog.log";
  WriteSized(path, 150, 'c');
  ServiceLog log(path.string(), false, 100);
  fs::resize_file(path, 0);
  log.Info("after truncate");
  EXPECT_FALSE(fs::exists(path.string() + ".1"));
  EXPECT_NE(Read(path).find("after truncate"), std::string::npos);
}

TEST_F(ServiceLogTest, UnopenableFileFallsBackToStandardError) {
  fs::create_directories(dir_ / "Plog.log");  // a directory where the file should be
  ServiceLog log((dir_ / "Plog.log").string(), false);
  EXPECT_TRUE(log.to_stderr());
  ::testing::internal::CaptureStderr();
  log.Error("{}", "lost?");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("] lost?\r\n"), std::string::npos);
}

// A directory that cannot be made at start (a file stands in its way) is
// fixed later: records go to standard error meanwhile, the file is tried again
// only once the reopen interval has passed, and then records reach it again.
TEST_F(ServiceLogTest, LogComesBackAfterTheProblemIsFixed) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "sub") << "in the way";
  const auto path = dir_ / "sub" / "Plog.log";
  FakeClock clock;
  ServiceLog log(path.string(), false, ServiceLog::kRotateSize, &clock);
  EXPECT_TRUE(log.to_stderr());
  fs::remove(dir_ / "sub");

  ::testing::internal::CaptureStderr();
  clock.Advance(ServiceLog::kReopenInterval - std::chrono::milliseconds(1));
  log.Error("{}", "early");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("] early\r\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(path));

  clock.Advance(std::chrono::milliseconds(1));
  ::testing::internal::CaptureStderr();
  log.Error("{}", "back");
  log.Info("{}", "again");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(log.to_stderr());
  EXPECT_TRUE(std::regex_match(Read(path), std::regex(R"(\[[^\]]+\] back\r\n\[[^\]]+\] again\r\n)"))) << Read(path);
}

// The new file after a rotation cannot be opened (a directory stands where it
// goes, and the backups cannot make room). Records go to standard error until
// the way is clear again.
TEST_F(ServiceLogTest, LogComesBackAfterAFailedRotation) {
  fs::create_directories(dir_);
  const auto path = dir_ / "Plog.log";
  WriteSized(path, 100, 'c');
  FakeClock clock;
  ServiceLog log(path.string(), false, /*rotate_size=*/100, &clock);
  ASSERT_FALSE(log.to_stderr());
  // Every name of the rotation is a directory that is not empty, so no
  // rename succeeds and the new "Plog.log" cannot be opened.
  fs::rename(path, dir_ / "old");
  for (int n = 0; n <= ServiceLog::kBackups; ++n) {
    const fs::path name = n ? fs::path(path.string() + "." + std::to_string(n)) : path;
    fs::create_directories(name / "x");
  }
  ::testing::internal::CaptureStderr();
  log.Info("{}", "during");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("] during\r\n"), std::string::npos);
  EXPECT_TRUE(log.to_stderr());

  fs::remove_all(path);
  clock.Advance(ServiceLog::kReopenInterval);
  log.Info("{}", "after");
  EXPECT_NE(Read(path).find("] after\r\n"), std::string::npos);
}

// Only error records are kept for the status page: the latest few, each cut
// at a character boundary, and the ring keeps turning once full.
TEST_F(ServiceLogTest, RecentErrorsKeepsTheLatestErrorRecordsCut) {
  ServiceLog log((dir_ / "Plog.log").string(), /*showline=*/false);
  EXPECT_TRUE(log.RecentErrors().empty());
  log.Info("{}", "not an error");
  for (size_t i = 0; i < ServiceLog::kRecentErrors + 2; ++i) log.Error("error {}", i);
  log.ErrorList(At(), "list", "error");
  auto errors = log.RecentErrors();
  ASSERT_EQ(errors.size(), ServiceLog::kRecentErrors);
  EXPECT_TRUE(std::regex_match(errors.front(), std::regex(R"(\[[^\]]+\] error 3)"))) << errors.front();
  EXPECT_TRUE(errors.back().ends_with("] list error")) << errors.back();

  // 22 bytes of time stamp, then three-byte characters: 278 bytes leave 92
  // whole characters, not 92 and a third.
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "错";
  log.Error("{}", chinese);
  const std::string cut = log.RecentErrors().back();
  EXPECT_EQ(cut.size(), 22u + 92 * 3);
  EXPECT_TRUE(cut.ends_with("错"));
}

}  // namespace
}  // namespace hav
