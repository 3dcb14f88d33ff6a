#include "service/entry.h"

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

}  // namespace
}  // namespace hav
