#include "service/entry.h"

#include "service/service_manager.h"
#include "setting/setup.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace hav {
namespace {

TEST(ParseEntryWord, ExactCaseSensitiveWordsOnly) {
  struct Row {
    std::vector<const char*> argv;
    EntryWord want;
  } rows[] = {
      {{"hc"}, EntryWord::kRun},
      {{"hc", "install"}, EntryWord::kInstall},
      {{"hc", "-install"}, EntryWord::kInstall},
      {{"hc", "-i"}, EntryWord::kInstall},
      {{"hc", "/install"}, EntryWord::kInstall},
      {{"hc", "install", "extra", "args"}, EntryWord::kInstall},
      {{"hc", "remove"}, EntryWord::kRemove},
      {{"hc", "-uninstall"}, EntryWord::kRemove},
      {{"hc", "-remove"}, EntryWord::kRemove},
      {{"hc", "/uninstall"}, EntryWord::kRemove},
      {{"hc", "-u"}, EntryWord::kRemove},
      {{"hc", "check"}, EntryWord::kCheck},
      {{"hc", "Install"}, EntryWord::kRun},
      {{"hc", "--install"}, EntryWord::kRun},
      {{"hc", "REMOVE"}, EntryWord::kRun},
      {{"hc", "uninstall"}, EntryWord::kRun},
      {{"hc", ""}, EntryWord::kRun},
      {{"hc", "anything"}, EntryWord::kRun},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ParseEntryWord(static_cast<int>(r.argv.size()), r.argv.data()), r.want)
        << (r.argv.size() > 1 ? r.argv[1] : "(none)");
  }
}

// A process started with an empty argument list (argc == 0, argv[0] null)
// runs the service with an empty program name; finding the executable's
// directory from it then fails cleanly, so the log goes to the working
// directory.
TEST(ProgramName, MissingArgvZeroIsTheEmptyName) {
  const char* none[] = {nullptr};
  EXPECT_STREQ(ProgramName(0, none), "");
  EXPECT_EQ(ParseEntryWord(0, none), EntryWord::kRun);
  EXPECT_FALSE(CurrentPathOf(ProgramName(0, none)).ok());
  const char* named[] = {"/opt/hav/havrolincom", nullptr};
  EXPECT_STREQ(ProgramName(1, named), "/opt/hav/havrolincom");
}

// What a script sees of the install and remove words: the message, and a
// non-zero status only where install refuses beside the package's unit.
TEST(RunServiceWord, InstallRefusedBesideThePackageEndsWithStatusOne) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "run/systemd/system");
  ServiceManager manager(ServiceDescription{}, "/opt/hav/havrolincom", root.string(),
                         [](const std::vector<std::string>&) { return Status{}; });
  auto run = [&](EntryWord word, std::string* printed) {
    std::FILE* out = std::tmpfile();
    const int status = RunServiceWord(manager, word, out);
    std::rewind(out);
    char buf[512] = {};
    printed->assign(buf, std::fread(buf, 1, sizeof buf - 1, out));
    std::fclose(out);
    return status;
  };
  std::string printed;
  EXPECT_EQ(run(EntryWord::kInstall, &printed), 0);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(run(EntryWord::kInstall, &printed), 0);  // already there: reported, status 0
  EXPECT_NE(printed.find("Init already exists: "), std::string::npos) << printed;
  EXPECT_EQ(run(EntryWord::kRemove, &printed), 0);
  EXPECT_EQ(printed, "");

  fs::create_directories(root / "lib/systemd/system");
  std::ofstream(root / "lib/systemd/system/havrolincom.service") << "[Service]\n";
  EXPECT_EQ(run(EntryWord::kInstall, &printed), 1);
  EXPECT_EQ(printed.rfind("the havrolincom package already runs this service (", 0), 0u) << printed;
  EXPECT_EQ(printed.back(), '\n');
  EXPECT_EQ(run(EntryWord::kRemove, &printed), 0);  // nothing hand-installed: reported, status 0
  EXPECT_NE(printed.find("Failed to find service file: "), std::string::npos) << printed;
}

}  // namespace
}  // namespace hav
