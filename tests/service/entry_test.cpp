#include "service/entry.h"

#include "setting/setup.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hav
