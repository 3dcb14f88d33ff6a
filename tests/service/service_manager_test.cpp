/*
 * Drives ServiceManager against a temporary directory that stands in for the file system root. Its
 * command runner records each command line instead of running it. The directories created under
 * that root choose the service system: run/systemd/system for systemd, etc/init.d for SysV, and
 * neither for an error. Tests check the unit or script written and the commands issued and their
 * order. They also check refusal to install twice or beside the package's unit, and that paths
 * with blanks and shell characters still start the executable.
 */
#include "service/service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace hav {
namespace {
namespace fs = std::filesystem;

class ServiceManagerTest : public ::testing::Test {
 protected:
  // Joins each argv with single spaces into one line, appends it to commands_ and reports success
  // for every command.
  ServiceManager Make() {
    return ServiceManager(ServiceDescription{}, "/opt/hav/havrolincom", root_.string(),
                          [this](const std::vector<std::string>& argv) {
                            std::string line;
                            for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
                            commands_.push_back(line);
                            return Status{};
                          });
  }
  static std::string Read(const fs::path& p) { return testing::ReadFileText(p.string()); }
  testing::TempDir dir_;
  // root_ is initialised from dir_, so dir_ must stay declared before it.
  fs::path root_ = dir_.path();
  std::vector<std::string> commands_;
};

TEST_F(ServiceManagerTest, SystemdInstallWritesNotifyUnitStartingExecutableWithoutArguments) {
  fs::create_directories(root_ / "run/systemd/system");
  auto m = Make();
  ASSERT_TRUE(m.Install().ok());
  std::string unit = Read(root_ / "etc/systemd/system/HavrolinCOM.service");
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"/opt/hav/havrolincom\"\n"), std::string::npos);
  EXPECT_NE(unit.find("Description=Havrolin后台通讯服务\n"), std::string::npos);
  // Install reloads systemd before enabling the unit; Remove, below, disables before reloading.
  EXPECT_EQ(commands_, (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable HavrolinCOM.service"}));

  // A second install over an existing unit fails with "already exists" instead of overwriting it.
  Status again = m.Install();
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.message().find("already exists"), std::string::npos);

  commands_.clear();
  ASSERT_TRUE(m.Remove().ok());
  EXPECT_FALSE(fs::exists(root_ / "etc/systemd/system/HavrolinCOM.service"));
  EXPECT_EQ(commands_, (std::vector<std::string>{"systemctl disable HavrolinCOM.service", "systemctl daemon-reload"}));
  // Removing again fails because the unit file is already gone.
  EXPECT_FALSE(m.Remove().ok());
}

TEST_F(ServiceManagerTest, SysVInstallWritesExecutableInitScript) {
  fs::create_directories(root_ / "etc/init.d");
  auto m = Make();
  ASSERT_TRUE(m.Install().ok());
  fs::path script = root_ / "etc/init.d/HavrolinCOM";
  EXPECT_NE(Read(script).find("cmd=\"/opt/hav/havrolincom\"\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  // The init script must be mode 0755 so the init system can execute it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(commands_, (std::vector<std::string>{"update-rc.d HavrolinCOM defaults"}));
  ASSERT_TRUE(m.Remove().ok());
  EXPECT_FALSE(fs::exists(script));
}

// An install directory with blanks, a percent sign, a dollar and a backquote:
// systemd's own parser finds the executable named in the unit, and the SysV
// script's start line runs it, quotes and backslashes included.
TEST_F(ServiceManagerTest, ExecutablePathWithBlanksStartsUnderBothSystems) {
  auto make_exe = [](const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "hav com") << "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n";
    fs::permissions(dir / "hav com", fs::perms::owner_all);
    return dir / "hav com";
  };
  fs::create_directories(root_ / "run/systemd/system");
  const fs::path plain = make_exe(root_ / "opt" / "my hav 100%" / "$HOME `y`");
  ServiceManager m(ServiceDescription{}, plain.string(), root_.string(), [](const auto&) { return Status{}; });
  ASSERT_TRUE(m.Install().ok());
  // The systemd-analyze check runs only where that tool is installed.
  if (fs::exists("/usr/bin/systemd-analyze")) {
    Status verified = RunCommand({"systemd-analyze", "verify", "--man=no", m.UnitPath()});
    EXPECT_TRUE(verified.ok()) << verified.message() << "\n" << m.SystemdUnit();
  }

  // systemd takes no quote in the path at all: refused before any file is written.
  const fs::path quoted = make_exe(root_ / "opt" / "it's \"x\" \\ $HOME `y`");
  ServiceManager q(ServiceDescription{}, quoted.string(), (root_ / "q").string(), [](const auto&) { return Status{}; });
  fs::create_directories(root_ / "q/run/systemd/system");
  EXPECT_FALSE(q.Install().ok());
  EXPECT_FALSE(fs::exists(q.UnitPath()));

  for (const fs::path& exe : {plain, quoted}) {
    ServiceManager sysv(ServiceDescription{}, exe.string());
    const std::string script = sysv.SysVScript();
    // Cuts out the script's cmd= line alone, from just after its newline to the next one. The
    // shell can then run that assignment followed by "$cmd", as the script's start line does.
    const size_t cmd = script.find("\ncmd=") + 1;
    const std::string assignment = script.substr(cmd, script.find('\n', cmd) - cmd);
    EXPECT_NE(script.find("\n    \"$cmd\" >>\"$stdout_log\" 2>>\"$stderr_log\" &\n"), std::string::npos);
    EXPECT_TRUE(RunCommand({"sh", "-c", assignment + "\n\"$cmd\""}).ok()) << assignment;
    // The test executable touches "ran" beside itself, so that file's presence proves the quoted
    // path reached the right program.
    EXPECT_TRUE(fs::exists(exe.parent_path() / "ran")) << assignment;
  }
}

// The package's unit under either system directory: install refuses under
// systemd and SysV alike and writes nothing; remove leaves the unit alone.
TEST_F(ServiceManagerTest, InstallRefusesWhileThePackagedUnitExists) {
  fs::create_directories(root_ / "run/systemd/system");
  fs::create_directories(root_ / "etc/init.d");
  for (const char* dir : {"lib/systemd/system", "usr/lib/systemd/system"}) {
    const fs::path unit = root_ / dir / "havrolincom.service";
    fs::create_directories(unit.parent_path());
    std::ofstream(unit) << "[Service]\n";
    auto m = Make();
    Status s = m.Install();
    EXPECT_FALSE(s.ok()) << dir;
    // The message must name the exact package unit that was found, whether under lib or under
    // usr/lib.
    EXPECT_NE(s.message().find("havrolincom package already runs this service (" + unit.string() + ")"),
              std::string::npos)
        << s.message();
    EXPECT_FALSE(fs::exists(m.UnitPath()));
    EXPECT_FALSE(m.Remove().ok());  // nothing hand-installed to remove
    EXPECT_TRUE(fs::exists(unit));
    // A refused install sends no command to the runner.
    EXPECT_TRUE(commands_.empty());
    // Removing this unit before the next pass leaves only the other directory to trigger the
    // refusal.
    fs::remove(unit);
  }
  EXPECT_TRUE(Make().Install().ok());  // without the package, install works again
}

TEST_F(ServiceManagerTest, HostWithoutServiceSystemReportsAnError) {
  auto m = Make();
  // With no service-system directory under root_, both calls fail before running any command.
  EXPECT_FALSE(m.Install().ok());
  EXPECT_FALSE(m.Remove().ok());
  EXPECT_TRUE(commands_.empty());
}

TEST_F(ServiceManagerTest, FailingCommandIsReported) {
  fs::create_directories(root_ / "run/systemd/system");
  ServiceManager m(ServiceDescription{}, "/x", root_.string(),
                   [](const std::vector<std::string>&) { return Status::Error("systemctl: boom"); });
  // The runner's error message comes back unchanged as Install's status.
  EXPECT_EQ(m.Install().message(), "systemctl: boom");
}

TEST(RunCommand, ReportsExitStatusAndMissingProgram) {
  // RunCommand really executes: a zero exit is ok, while a non-zero exit or a program that cannot
  // start is an error.
  EXPECT_TRUE(RunCommand({"true"}).ok());
  EXPECT_FALSE(RunCommand({"false"}).ok());
  EXPECT_FALSE(RunCommand({"/nonexistent/program"}).ok());
}

}  // namespace
}  // namespace hav
