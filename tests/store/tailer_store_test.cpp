#include "store/tailer_store.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "log/service_log.h"
#include "store/store_format.h"
#include "support/log_records.h"
#include "support/temp_dir.h"

namespace hav {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

const Bytes kSendTailer = {'S', 'e', 'n', 'd', 'T', 'a', 'i', 'l', 'e', 'r'};
const Bytes kKey05 = {0x05};
const Bytes kKey1D = {0x1D};

std::string Fixture(const std::string& name) {
  return std::string(HAV_SOURCE_DIR) + "/tests/fixtures/tailer_store/" + name;
}

class TailerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(0x65F3B06E)));
    store_.SetPath(path_);
  }
  Bytes Get(const Bytes& key) {
    auto r = store_.Get(key);
    EXPECT_TRUE(r.ok()) << r.status.message();
    return r.value();
  }
  void Set(const Bytes& key, const Bytes& value) {
    Status s = store_.Set(key, value);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  void CopyGolden() {
    std::filesystem::copy_file(Fixture("rectailer"), path_);
    std::filesystem::copy_file(Fixture("rectailer.idx"), path_ + ".idx");
  }

  // Service log records without their "[time] " stamps.
  std::vector<std::string> LogRecords() const { return testing::LogRecords(log_path_); }

  TempDir dir_;
  std::string path_ = dir_.File("rectailer");
  std::string log_path_ = dir_.File("Plog.log");
  FakeClock clock_;
  ServiceLog log_{log_path_, false};
  TailerStore store_{clock_, &log_};
};

// The files after a scripted sequence of sets are the hand-written golden
// files: values overwritten in place when they fit, appended otherwise, and
// key records rewritten in place.
TEST_F(TailerStoreTest, ScriptedSetsLeaveGoldenFiles) {
  Set(kKey05, {0x3A, 0xF0});
  Set(kSendTailer, {0x01});
  clock_.Advance(std::chrono::seconds(1));
  Set(kKey05, {0x3B, 0xF1});
  Set(kSendTailer, {0x02});
  clock_.Advance(std::chrono::seconds(1));
  Set(kKey1D, {0x0F, 0xF8});
  clock_.Advance(std::chrono::seconds(1));
  Set(kSendTailer, {0x03, 0x04});
  ASSERT_TRUE(store_.CloseAll().ok());

  EXPECT_EQ(ReadFileBytes(path_), ReadFileBytes(Fixture("rectailer")));
  EXPECT_EQ(ReadFileBytes(path_ + ".idx"), ReadFileBytes(Fixture("rectailer.idx")));
}

// Values are served from memory and an index record is not rewritten with
// the bytes it already has: many sets within one second still end in exactly
// the golden files, every get sees the latest value, and a size change within
// the second does reach the index.
TEST_F(TailerStoreTest, RepeatedSetsWithinASecondLeaveTheSameFiles) {
  auto churn = [&](const Bytes& key, const Bytes& last) {
    for (uint8_t i = 0; i < 3; ++i) {
      Bytes v = last;
      v[0] = static_cast<uint8_t>(v[0] + 0x40 + i);
      Set(key, v);
      EXPECT_EQ(Get(key), v);
    }
    Set(key, last);
    EXPECT_EQ(Get(key), last);
  };
  churn(kKey05, {0x3A, 0xF0});
  churn(kSendTailer, {0x01});
  clock_.Advance(std::chrono::seconds(1));
  churn(kKey05, {0x3B, 0xF1});
  churn(kSendTailer, {0x02});
  clock_.Advance(std::chrono::seconds(1));
  churn(kKey1D, {0x0F, 0xF8});
  clock_.Advance(std::chrono::seconds(1));
  churn(kSendTailer, {0x03, 0x04});
  ASSERT_TRUE(store_.CloseAll().ok());
  EXPECT_EQ(ReadFileBytes(path_), ReadFileBytes(Fixture("rectailer")));
  EXPECT_EQ(ReadFileBytes(path_ + ".idx"), ReadFileBytes(Fixture("rectailer.idx")));

  Set(kKey1D, {0x10});  // shorter, in place, same second
  ASSERT_TRUE(store_.CloseAll().ok());
  EXPECT_EQ(Get(kKey1D), Bytes{0x10});
}

TEST_F(TailerStoreTest, ReopenedGoldenFilesGiveTheirValues) {
  CopyGolden();
  EXPECT_EQ(Get(kKey05), (Bytes{0x3B, 0xF1}));
  EXPECT_EQ(Get(kKey1D), (Bytes{0x0F, 0xF8}));
  EXPECT_EQ(Get(kSendTailer), (Bytes{0x03, 0x04}));
  // A shorter value goes over the old one; the files keep their sizes.
  Set(kSendTailer, {0x05});
  ASSERT_TRUE(store_.CloseAll().ok());
  EXPECT_EQ(std::filesystem::file_size(path_), 7u);
  EXPECT_EQ(std::filesystem::file_size(path_ + ".idx"), 3 * 16 + 1 + 10 + 1u);
  EXPECT_EQ(Get(kSendTailer), (Bytes{0x05}));
  EXPECT_EQ(Get(kKey05), (Bytes{0x3B, 0xF1}));
}

TEST_F(TailerStoreTest, MissingKeyIsReportedWithItsText) {
  auto r = store_.Get(kKey05);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status.message(), "Error: key not found");
  // Opening created both files, and a missing directory.
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_TRUE(std::filesystem::exists(path_ + ".idx"));
  TailerStore nested(clock_);
  nested.SetPath(dir_.File("a/b/rectailer"));
  EXPECT_TRUE(nested.Set(kKey05, Bytes{0x01, 0xF0}).ok());
  EXPECT_TRUE(std::filesystem::exists(dir_.File("a/b/rectailer.idx")));
}

TEST_F(TailerStoreTest, NoPathIsAnErrorNotACrash) {
  TailerStore unset(clock_);
  EXPECT_FALSE(unset.Get(kKey05).ok());
  EXPECT_FALSE(unset.Set(kKey05, Bytes{0x01}).ok());
  EXPECT_TRUE(unset.CloseAll().ok());
}

TEST_F(TailerStoreTest, CloseAllThenNextUseReopens) {
  Set(kKey05, {0x21, 0xF1});
  EXPECT_TRUE(store_.is_open());
  ASSERT_TRUE(store_.CloseAll().ok());
  EXPECT_FALSE(store_.is_open());
  EXPECT_EQ(Get(kKey05), (Bytes{0x21, 0xF1}));
  EXPECT_TRUE(store_.is_open());
  EXPECT_TRUE(store_.CloseAll().ok());
  EXPECT_TRUE(store_.CloseAll().ok());
}

TEST_F(TailerStoreTest, NewPathClosesTheOldStore) {
  Set(kKey05, {0x21, 0xF1});
  store_.SetPath(dir_.File("other"));
  EXPECT_FALSE(store_.Get(kKey05).ok());
  store_.SetPath(path_);
  EXPECT_EQ(Get(kKey05), (Bytes{0x21, 0xF1}));
}

TEST_F(TailerStoreTest, LaterRecordWinsAndDeletionRemovesKey) {
  using namespace store_format;
  WriteFileBytes(path_, Bytes{0xAA, 0xBB, 0xCC});
  Bytes idx;
  for (const IndexRecord& r : {IndexRecord{kOpSet, 0, 1, 0, kKey05}, IndexRecord{kOpSet, 1, 2, 0, kKey05},
                               IndexRecord{kOpSet, 0, 1, 0, kKey1D}, IndexRecord{kOpDelete, 0, 0, 0, kKey1D}}) {
    Bytes b = EncodeIndexRecord(r);
    idx.insert(idx.end(), b.begin(), b.end());
  }
  WriteFileBytes(path_ + ".idx", idx);
  EXPECT_EQ(Get(kKey05), (Bytes{0xBB, 0xCC}));
  EXPECT_EQ(store_.Get(kKey1D).status.message(), "Error: key not found");
}

TEST_F(TailerStoreTest, ValueBeyondEndOfFileIsAnError) {
  WriteFileBytes(path_, Bytes{0xAA});
  WriteFileBytes(path_ + ".idx", store_format::EncodeIndexRecord({store_format::kOpSet, 0, 2, 0, kKey05}));
  EXPECT_FALSE(store_.Get(kKey05).ok());
}

// A power cut can leave the index ending inside a record. Every whole record
// before the cut loads, and the next new key starts on a record boundary.
TEST_F(TailerStoreTest, IndexCutAtAnyLengthLoadsWholeRecords) {
  const Bytes idx = ReadFileBytes(Fixture("rectailer.idx"));
  const Bytes values = ReadFileBytes(Fixture("rectailer"));
  const size_t ends[] = {17, 17 + 26, 17 + 26 + 17};
  for (size_t cut = 0; cut <= idx.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    WriteFileBytes(path_, values);
    WriteFileBytes(path_ + ".idx", ByteSpan(idx).first(cut));
    EXPECT_EQ(store_.Get(kKey05).ok(), cut >= ends[0]);
    EXPECT_EQ(store_.Get(kSendTailer).ok(), cut >= ends[1]);
    EXPECT_EQ(store_.Get(kKey1D).ok(), cut >= ends[2]);
    Set({0x07}, {0x11, 0xF0});
    ASSERT_TRUE(store_.CloseAll().ok());
    EXPECT_EQ(Get({0x07}), (Bytes{0x11, 0xF0}));
    EXPECT_EQ(store_.Get(kKey05).ok(), cut >= ends[0]);
    ASSERT_TRUE(store_.CloseAll().ok());
  }
}

// A damaged index record (power cut, bad sector) of the golden files. Its key
// reads as absent, the other keys as before, one error record tells how many
// were ignored, and setting the key again appends its value at the end of the
// value file and writes its record where the damaged one was, so the index
// is whole again at the next load.
TEST_F(TailerStoreTest, DamagedIndexRecordIsIgnoredUntilItsKeyIsSetAgain) {
  using store_format::IndexRecord;
  struct Damage {
    const char* what;
    size_t record;  // 0: key 05 at 0, 1: "SendTailer" at 17, 2: key 1D at 43
    void (*apply)(IndexRecord&);
  } damages[] = {
      {"value starts at the end", 0, [](IndexRecord& r) { r.offset = 7; }},
      {"value runs past the end", 0, [](IndexRecord& r) { r.offset = 6; }},
      {"value far past the end", 0, [](IndexRecord& r) { r.offset = 100; }},
      {"offset + size wraps 32 bits", 0, [](IndexRecord& r) { r.offset = 0xFFFFFFFE; }},
      {"size of 4 GiB", 0, [](IndexRecord& r) { r.size = 0xFFFFFFFF; }},
      {"unknown operation", 0, [](IndexRecord& r) { r.op = 0x7E; }},
      {"byte 0 not zero", 0, [](IndexRecord& r) { r.marker = 0x20; }},
      {"send tailer size of 4 GiB", 1, [](IndexRecord& r) { r.size = 0xFFFFFFFF; }},
      {"last record past the end", 2, [](IndexRecord& r) { r.offset = 0x01000000; }},
  };
  const Bytes golden_idx = ReadFileBytes(Fixture("rectailer.idx"));
  const Bytes golden_values = ReadFileBytes(Fixture("rectailer"));
  const store_format::DecodedIndex golden = store_format::DecodeIndex(golden_idx);
  const Bytes keys[] = {kKey05, kSendTailer, kKey1D};
  const Bytes values[] = {{0x3B, 0xF1}, {0x03, 0x04}, {0x0F, 0xF8}};
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    ASSERT_TRUE(store_.CloseAll().ok());
    WriteFileBytes(log_path_, {});
    IndexRecord bad = golden.records[d.record].record;
    d.apply(bad);
    Bytes idx = golden_idx;
    const Bytes bad_bytes = store_format::EncodeIndexRecord(bad);
    std::copy(bad_bytes.begin(), bad_bytes.end(), idx.begin() + static_cast<long>(golden.records[d.record].position));
    WriteFileBytes(path_, golden_values);
    WriteFileBytes(path_ + ".idx", idx);

    for (size_t k = 0; k < 3; ++k) {
      auto got = store_.Get(keys[k]);
      if (k == d.record) {
        EXPECT_EQ(got.status.message(), "Error: key not found");
      } else {
        EXPECT_EQ(got.value(), values[k]);
      }
    }
    EXPECT_EQ(LogRecords(), std::vector<std::string>{path_ + " damaged index: 1 record(s) ignored\r\n"});

    Set(keys[d.record], {0x3C, 0xF2});
    ASSERT_TRUE(store_.CloseAll().ok());
    Bytes want_values = golden_values;
    want_values.insert(want_values.end(), {0x3C, 0xF2});
    EXPECT_EQ(ReadFileBytes(path_), want_values);
    EXPECT_EQ(ReadFileBytes(path_ + ".idx").size(), golden_idx.size());
    EXPECT_EQ(Get(keys[d.record]), (Bytes{0x3C, 0xF2}));
    EXPECT_EQ(LogRecords().size(), 1u);  // the reloaded index is whole
  }
}

// Several damaged records give one error record with their number; a record
// cut short at the end counts among them.
TEST_F(TailerStoreTest, DamagedRecordsAreCountedInOneErrorRecord) {
  using namespace store_format;
  WriteFileBytes(path_, Bytes{0xAA, 0xBB});
  Bytes idx;
  for (const IndexRecord& r : {IndexRecord{kOpSet, 0, 1, 0, {0x01}}, IndexRecord{kOpSet, 9, 1, 0, {0x02}},
                               IndexRecord{5, 1, 1, 0, {0x03}}, IndexRecord{kOpSet, 1, 1, 0, {0x04}}}) {
    Bytes b = EncodeIndexRecord(r);
    idx.insert(idx.end(), b.begin(), b.end());
  }
  idx.insert(idx.end(), {0x00, 0x00, 0x00});
  WriteFileBytes(path_ + ".idx", idx);
  EXPECT_EQ(Get({0x01}), Bytes{0xAA});
  EXPECT_EQ(Get({0x04}), Bytes{0xBB});
  EXPECT_FALSE(store_.Get(Bytes{0x02}).ok());
  EXPECT_FALSE(store_.Get(Bytes{0x03}).ok());
  EXPECT_EQ(LogRecords(), std::vector<std::string>{path_ + " damaged index: 3 record(s) ignored\r\n"});
}

// A damaged record after a good one of the same key is ignored (the good one
// stands), and the next set writes over the damaged record so that it cannot
// win a later load.
TEST_F(TailerStoreTest, DamagedLaterRecordOfAKeyIsReplacedByTheNextSet) {
  using namespace store_format;
  WriteFileBytes(path_, Bytes{0xAA, 0xBB});
  Bytes idx = EncodeIndexRecord({kOpSet, 0, 1, 0, kKey05});
  const Bytes damaged = EncodeIndexRecord({kOpSet, 3, 1, 0, kKey05});
  idx.insert(idx.end(), damaged.begin(), damaged.end());
  WriteFileBytes(path_ + ".idx", idx);
  EXPECT_EQ(Get(kKey05), Bytes{0xAA});
  Set(kKey05, {0xCC});  // fits in place at offset 0
  ASSERT_TRUE(store_.CloseAll().ok());
  EXPECT_EQ(ReadFileBytes(path_), (Bytes{0xCC, 0xBB}));
  // Grow the value file past offset 3: the old damaged record would now look
  // whole and win, had it not been rewritten.
  Set({0x06}, {0x01, 0x02, 0x03});
  ASSERT_TRUE(store_.CloseAll().ok());
  EXPECT_EQ(Get(kKey05), Bytes{0xCC});
  EXPECT_EQ(LogRecords().size(), 1u);
}

TEST_F(TailerStoreTest, CreatesFilesReadableAndWritableByAllLessUmask) {
  mode_t old = ::umask(022);
  Set(kKey05, {0x01, 0xF0});
  ::umask(old);
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

// Closing from the reader's task while dispatch tasks use the store never
// makes one of their operations fail or lose its value.
TEST_F(TailerStoreTest, CloseAllDuringOperationsLosesNothing) {
  constexpr int kThreads = 4, kRounds = 300;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread closer([&] {
    while (!done) EXPECT_TRUE(store_.CloseAll().ok());
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const Bytes key = {static_cast<uint8_t>(t)};
      for (int i = 0; i < kRounds; ++i) {
        const Bytes value(1 + i % 3, static_cast<uint8_t>(i));
        if (!store_.Set(key, value).ok()) ++failures;
        auto got = store_.Get(key);
        if (!got.ok() || got.value() != value) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  closer.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(store_.CloseAll().ok());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(Get({static_cast<uint8_t>(t)}), Bytes(1 + (kRounds - 1) % 3, static_cast<uint8_t>(kRounds - 1)));
  }
}

}  // namespace
}  // namespace hav
