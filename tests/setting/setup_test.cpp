/*
 * Tests how conf/app.ini is found, loaded into Settings and reported on. LoadSettings takes a base
 * directory and a function that supplies the executable's directory, which it calls when the
 * argument is blank. LoadSettingsTest writes the file into a fresh temporary directory and passes
 * NoExeDir, so the argument alone decides the path. The cases cover open and parse errors under
 * one prefix, post-processing of sizes, spans and paths, and CheckConfigFile reading the same
 * file. They also cover the CurrentPath helpers that derive a directory from a program path and
 * $PATH, and Setup, which prints one stamped line on failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "setting/ini_file.h"
#include "setting/settings_map.h"
#include "setting/setup.h"
#include "support/temp_dir.h"
#include "util/console.h"

namespace hav {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// A lookup that always fails. With a blank argument, LoadSettings then leaves ExeDir empty and
// opens conf/app.ini relative to the working directory.
Result<std::string> NoExeDir() { return Result<std::string>::Fail("not found"); }

class LoadSettingsTest : public ::testing::Test {
 protected:
  // Dir() ends in a slash, since the expected messages append conf/app.ini to it directly.
  Result<Settings> Load(const std::string& ini) {
    dir_.Write("conf/app.ini", ini);
    return LoadSettings(dir_.Dir(), NoExeDir);
  }
  TempDir dir_;
};

// The message is the setting.Setup prefix plus the open error, with the full path and the system's
// error text.
TEST_F(LoadSettingsTest, MissingFileNamesTheOpenError) {
  Result<Settings> r = LoadSettings(dir_.Dir(), NoExeDir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.message(), "setting.Setup, fail to parse 'conf/app.ini': open " + dir_.Dir() +
                                    "conf/app.ini: No such file or directory");
}

TEST_F(LoadSettingsTest, UnreadableFileIsAnError) {
  // A directory in the file's place makes the read fail. Only the prefix is checked, because the
  // rest of the message comes from the system.
  fs::create_directories(dir_.Dir() + "conf/app.ini");  // a directory in its place
  Result<Settings> r = LoadSettings(dir_.Dir(), NoExeDir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.message().rfind("setting.Setup, fail to parse 'conf/app.ini': ", 0), 0u);
}

TEST_F(LoadSettingsTest, SyntaxErrorCarriesTheReadersText) {
  Result<Settings> r = Load("[server]\nUseAPI = 1\n[comm\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.message(), "setting.Setup, fail to parse 'conf/app.ini': unclosed section: [comm");
}

TEST_F(LoadSettingsTest, NoCommSectionLeavesThePortNameEmpty) {
  Result<Settings> r = Load("[server]\nUseAPI = 1\n[Controlcomm]\nPortName = /dev/ttyUSB1\n");
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value().CommSetting.PortName, "");
  EXPECT_EQ(r.value().ControlCommSetting.PortName, "/dev/ttyUSB1");
}

// None of these fail the load. UseAPI = 2 leaves API framing off, and SendRoute keeps -1. Showline
// = enabled is no bool and stays false. The unquoted Password is cut at # as an inline comment.
// Lowercase portname is an unknown key, so PortName stays empty.
TEST_F(LoadSettingsTest, EdgeValuesOfTheServiceKeys) {
  Result<Settings> r = Load(
      "[server]\nUseAPI = 2\nSendRoute = -1\n"
      "[database]\nShowlog = yes\nShowline = enabled\nPassword = se#cret\n"
      "[comm]\nportname = /dev/ttyUSB0\nBaudRate = 9600\n");
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_FALSE(r.value().UseApiFraming());
  EXPECT_EQ(r.value().ServerSetting.SendRoute, -1);
  EXPECT_TRUE(r.value().DatabaseSetting.Showlog);
  EXPECT_FALSE(r.value().DatabaseSetting.Showline);
  EXPECT_EQ(r.value().DatabaseSetting.Password, "se");
  EXPECT_EQ(r.value().CommSetting.PortName, "");
  EXPECT_EQ(r.value().CommSetting.BaudRate, 9600u);
}

// Backquotes are how a value keeps # and ;.
TEST_F(LoadSettingsTest, BackquotedPasswordKeepsNumberSignAndSemicolon) {
  Result<Settings> r = Load("[database]\nPassword = `se#cr;et`\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().DatabaseSetting.Password, "se#cr;et");
}

// After mapping, loading sets ExeDir to the base directory and multiplies ImageMaxSize by 1048576
// (5 becomes 5 MiB). It reads a bare ReadTimeout as seconds and prefixes CrtPath and KeyPath with
// the base directory, so an unset KeyPath becomes the directory itself.
TEST_F(LoadSettingsTest, PostProcessingOfSizesSpansAndPaths) {
  Result<Settings> r = Load(
      "[app]\nImageMaxSize = 5\n"
      "[server]\nReadTimeout = 60\nWriteTimeout = 60\nCrtPath = conf/https.crt\n");
  ASSERT_TRUE(r.ok());
  const Settings& s = r.value();
  EXPECT_EQ(s.ExeDir, dir_.Dir());
  EXPECT_EQ(s.AppSetting.ImageMaxSize, 5 * 1048576);
  EXPECT_EQ(s.ServerSetting.ReadTimeout, std::chrono::seconds(60));
  EXPECT_EQ(s.ServerSetting.WriteTimeout, std::chrono::nanoseconds(60));  // only ReadTimeout is in seconds
  EXPECT_EQ(s.ServerSetting.CrtPath, dir_.Dir() + "conf/https.crt");
  EXPECT_EQ(s.ServerSetting.KeyPath, dir_.Dir());
}

TEST_F(LoadSettingsTest, ReadTimeoutWithUnitsStaysThatSpan) {
  // A ReadTimeout with units is not rescaled: 1m30s stays 90 s. 4096 times 1048576 is exactly
  // 2^32.
  Result<Settings> r = Load("[server]\nReadTimeout = 1m30s\n[app]\nImageMaxSize = 4096\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().ServerSetting.ReadTimeout, std::chrono::seconds(90));
  EXPECT_EQ(r.value().AppSetting.ImageMaxSize, 0);  // 4 GiB in a 32-bit field keeps its low bits
}

// Unset debug flags stay false, and MaxIdleConns is 5 unless the file sets it.
TEST_F(LoadSettingsTest, DebugFlagsTakeTheFilesValues) {
  Result<Settings> r = Load("[database]\nShowXormlog = true\nCacheApiSql = 1\n");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().DatabaseSetting.ShowXormlog);
  EXPECT_FALSE(r.value().DatabaseSetting.ShowGetSqllog);
  EXPECT_TRUE(r.value().DatabaseSetting.CacheApiSql);
  EXPECT_EQ(r.value().DatabaseSetting.MaxIdleConns, 5);
  Result<Settings> idle = Load("[database]\nMaxIdleConns = 30\n");
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(idle.value().DatabaseSetting.MaxIdleConns, 30);
}

// UseTLS is false when absent. The three TLS paths are kept as written, without the base-directory
// prefix that CrtPath gets.
TEST_F(LoadSettingsTest, DatabaseTlsKeysAreOffUnlessSet) {
  Result<Settings> off = Load("[database]\nHost = db1\n");
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off.value().DatabaseSetting.UseTLS);
  Result<Settings> on =
      Load("[database]\nUseTLS = yes\nCaFile = /etc/ca.pem\nCertFile = /etc/c.pem\nKeyFile = /etc/c.key\n");
  ASSERT_TRUE(on.ok());
  const Database& d = on.value().DatabaseSetting;
  EXPECT_TRUE(d.UseTLS);
  EXPECT_EQ(d.CaFile, "/etc/ca.pem");
  EXPECT_EQ(d.CertFile, "/etc/c.pem");
  EXPECT_EQ(d.KeyFile, "/etc/c.key");
}

TEST_F(LoadSettingsTest, BlankArgumentAsksForTheExecutablesDirectory) {
  dir_.Write("conf/app.ini", "[comm]\nPortName = /dev/ttyS3\n");
  const std::string dir = dir_.Dir();
  // An argument of only spaces counts as blank, so the lookup supplies the directory, which also
  // becomes ExeDir.
  Result<Settings> r = LoadSettings("  ", [&] { return Result<std::string>{dir, {}}; });
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value().ExeDir, dir);
  EXPECT_EQ(r.value().CommSetting.PortName, "/dev/ttyS3");
}

// Changes the working directory for one test and restores it.
class ScopedWorkingDirectory {
 public:
  // The old path is recorded before the change, and the destructor restores it even when an
  // assertion ends the test early.
  explicit ScopedWorkingDirectory(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedWorkingDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(LoadSettingsTest, CheckReadsTheSameFileAsSetup) {
  // Without the file, CheckConfigFile fails with the same prefix as LoadSettings. With an empty
  // argument it also asks the lookup for the directory.
  Result<std::vector<std::string>> missing = CheckConfigFile(dir_.Dir(), NoExeDir);
  EXPECT_EQ(missing.status.message().rfind("setting.Setup, fail to parse 'conf/app.ini': open ", 0), 0u);
  dir_.Write("conf/app.ini", "[database]\nShowlog = enabled\n");
  const std::string dir = dir_.Dir();
  Result<std::vector<std::string>> r = CheckConfigFile("", [&] { return Result<std::string>{dir, {}}; });
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value(), std::vector<std::string>{"[database] Showlog = enabled: not a bool; ignored"});
}

// With no argument and a failing lookup, the open error shows the bare relative path conf/app.ini,
// and ExeDir stays empty.
TEST(LoadSettings, UnknownExecutableDirectoryMeansRelativeToWorkingDirectory) {
  TempDir dir;
  ScopedWorkingDirectory cwd(dir.Dir());
  Result<Settings> missing = LoadSettings("", NoExeDir);
  EXPECT_EQ(missing.status.message(),
            "setting.Setup, fail to parse 'conf/app.ini': open conf/app.ini: No such file or directory");
  dir.Write("conf/app.ini", "[server]\nUseAPI = 1\n");
  Result<Settings> r = LoadSettings("", NoExeDir);
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value().ExeDir, "");
  EXPECT_TRUE(r.value().UseApiFraming());
}

// The conf/app.ini under HAV_SOURCE_DIR must check with no report lines, and every mapped section
// must exist and contain every known key. A key added to a KnownKeys table must therefore also be
// added to that file.
TEST(ExampleConfiguration, LoadsCleanlyWithTheIntendedValues) {
  const std::string dir = std::string(HAV_SOURCE_DIR) + "/";
  Result<Settings> r = LoadSettings(dir, NoExeDir);
  ASSERT_TRUE(r.ok()) << r.status.message();
  const Settings& s = r.value();
  EXPECT_EQ(s.CommSetting.PortName, "/dev/ttyUSB0");
  EXPECT_EQ(s.CommSetting.BaudRate, 9600u);
  EXPECT_EQ(s.CommSetting.DataBits, 8u);
  EXPECT_EQ(s.CommSetting.StopBits, 1u);
  EXPECT_EQ(s.CommSetting.ParityMode, 0);
  EXPECT_EQ(s.CommSetting.InterCharacterTimeout, 100u);
  EXPECT_EQ(s.ControlCommSetting.PortName, "/dev/ttyUSB1");
  EXPECT_EQ(s.DatabaseSetting.Host, "127.0.0.1:3306");
  EXPECT_EQ(s.DatabaseSetting.Name, "havrolin");
  EXPECT_FALSE(s.DatabaseSetting.Showlog);
  EXPECT_EQ(s.ServerSetting.UseAPI, 0);
  EXPECT_EQ(s.ServerSetting.Broadcast, 0);
  EXPECT_EQ(s.ServerSetting.ControlComm, 0);
  EXPECT_FALSE(s.MqttSetting.Enable);

  Result<IniFile> file = LoadIniFile(dir + "conf/app.ini");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(CheckSettings(file.value()), std::vector<std::string>{});
  for (std::string_view section : MappedSections()) {
    const IniSection* sec = file.value().FindSection(section);
    ASSERT_NE(sec, nullptr) << section;
    for (const KnownKey& key : KnownKeys(section)) {
      EXPECT_NE(sec->Find(key.name), nullptr) << "[" << section << "] " << key.name;
    }
  }
}

// An argument containing a slash is resolved against the given working directory, normalized (.
// and .. removed, doubled slashes merged) and cut after its last slash. A failing working
// directory matters only for relative arguments.
TEST(CurrentPath, ArgumentWithSlashIsMadeAbsoluteAndCut) {
  const Result<std::string> cwd{"/home/op", {}};
  EXPECT_EQ(CurrentPathFrom("/opt/hav/bin/havrolincom", "", cwd).value(), "/opt/hav/bin/");
  EXPECT_EQ(CurrentPathFrom("./bin/../havrolincom", "", cwd).value(), "/home/op/");
  EXPECT_EQ(CurrentPathFrom("bin//havrolincom", "", cwd).value(), "/home/op/bin/");
  EXPECT_EQ(CurrentPathFrom("/havrolincom", "", cwd).value(), "/");
  Result<std::string> no_cwd = CurrentPathFrom("bin/havrolincom", "", Result<std::string>::Fail("gone"));
  EXPECT_EQ(no_cwd.status.message(), "gone");
  EXPECT_TRUE(CurrentPathFrom("/opt/x", "", Result<std::string>::Fail("gone")).ok());
}

// A bare name is looked up in each PATH entry in order. Here a's sub entry holds a directory and
// a's own file is not made executable, so b is returned. Searching only a gives the not-found
// error, and an empty name fails.
TEST(CurrentPath, BareNameIsSearchedInPath) {
  TempDir a, b;
  b.Write("havrolincom", "#!/bin/sh\n");
  a.Write("havrolincom", "not executable\n");
  fs::create_directories(a.Dir() + "sub/havrolincom");  // a directory is no executable
  ASSERT_EQ(::chmod((b.Dir() + "havrolincom").c_str(), 0755), 0);
  const Result<std::string> cwd{"/", {}};
  const std::string path_env = a.Dir() + "sub:" + a.Dir() + ":" + b.Dir();
  EXPECT_EQ(CurrentPathFrom("havrolincom", path_env, cwd).value(), b.Dir());
  Result<std::string> missing = CurrentPathFrom("havrolincom", a.Dir(), cwd);
  EXPECT_EQ(missing.status.message(), "exec: \"havrolincom\": executable file not found in $PATH");
  EXPECT_FALSE(CurrentPathFrom("", path_env, cwd).ok());
}

// An empty PATH entry, here between and after the colons, stands for the working directory, which
// ScopedWorkingDirectory points at d.
TEST(CurrentPath, EmptyPathEntryIsTheWorkingDirectory) {
  TempDir d;
  d.Write("tool", "x");
  ASSERT_EQ(::chmod((d.Dir() + "tool").c_str(), 0700), 0);
  ScopedWorkingDirectory cwd(d.Dir());
  Result<std::string> r = CurrentPathFrom("tool", "/nonexistent::", Result<std::string>{d.Dir(), {}});
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value(), d.Dir());
}

// Without a slash, DirectoryOf returns a fixed message. The size of 22 pins that the literal holds
// a single backslash.
TEST(CurrentPath, NoSlashIsTheFixedError) {
  EXPECT_EQ(DirectoryOf("havrolincom").status.message(), "Can't find \"/\" or \"\\\".");
  EXPECT_EQ(DirectoryOf("havrolincom").status.message().size(), 22u);
  EXPECT_EQ(DirectoryOf("/a/b").value(), "/a/");
}

// The result must equal the directory of /proc/self/exe after resolving links, with a trailing
// slash. CurrentPathOf drops a . segment.
TEST(CurrentPath, OfThisProcessIsTheTestBinarysDirectory) {
  Result<std::string> r = GetCurrentPath();
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value(), fs::canonical("/proc/self/exe").parent_path().string() + "/");
  EXPECT_EQ(CurrentPathOf("/opt/hav/./havrolincom").value(), "/opt/hav/");
}

// The stamp is 19 characters with slashes at positions 4 and 7, as year/month/day time. A space,
// the message and a line break follow, so "boom" gives 25 characters.
TEST(Setup, FatalLineIsStampMessageAndLineBreak) {
  const std::string line = FatalLine("boom", std::chrono::system_clock::now());
  ASSERT_EQ(line.size(), 19u + 1 + 4 + 1);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line.substr(19), " boom\n");
}

// Setup returns the failure and writes exactly one line: the stamp, then the same message
// LoadSettings gives.
TEST(Setup, BadFileIsReturnedAfterOneFatalLine) {
  TempDir dir;
  dir.Write("conf/app.ini", "[comm\n");
  Console err;
  EXPECT_FALSE(hav::Setup(dir.Dir(), err).ok());
  EXPECT_THAT(err.Captured(), ::testing::ContainsRegex(
                                  "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                  "setting\\.Setup, fail to parse 'conf/app\\.ini': unclosed section: \\[comm\n$"));
}

// A good file returns the settings and writes nothing to the console.
TEST(Setup, GoodFileReturnsTheSettings) {
  TempDir dir;
  dir.Write("conf/app.ini", "[server]\nUseAPI = 1\n");
  Console err;
  EXPECT_TRUE(hav::Setup(dir.Dir(), err).value().UseApiFraming());
  EXPECT_EQ(err.Captured(), "");
}

}  // namespace
}  // namespace hav
