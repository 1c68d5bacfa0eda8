// The zfRecover program on a log table that a commit without a fail-safe journal left half-written:
// the before-images could not be written (every write to the folder's journal fails), so the commit
// went on under the half-written mark alone, and its process was killed half-way through the
// write-out (static record engine) or the disk was full from the same write call on (variable
// record engine). A fresh process refuses the table with the text that
// names the recovery tool; the program still salvages it and puts the recovered table in place,
// which opens again and carries no mark, while the backup keeps its own.
//
// The commits run in forked children with engines of their own, so the test itself starts no
// engine and stays single-threaded until they are done.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "foundation/zfllErrors.h"
#include "tests/server/zfsrFileFaultTestUtil.h"
#include "tests/tool/zfRecoverRunSupport.h"
#include "tools/zftableLog.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

// One commit without a journal: a new text for every third record of the log.
uint32_t ChangeTexts(TChildEngine& aEngine) {
  return InOnePlainCommit(*aEngine.Db, u"BuildLog",
                          [](TzfAbstractCursor& aCursor) { return ChangeEveryThirdRecord(aCursor, 3); });
}

// The answer of a fresh process's open of aTable: "0 <records>" or "<code> <message>".
std::string OpenInFreshProcess(const fs::path& aDir, const UnicodeString& aTable) {
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(aDir, 0, u"dvl7");
    TzfAbstractCursor* c = nullptr;
    const uint32_t r = engine.Db->CursorOpen(c, aTable, u"", omReadOnly, smShared, 5000, false);
    if (r != 0) return std::to_string(r) + " " + MessageOf(r);
    uint32_t count = 0;
    c->GetRecordCountEx(rcoTotalRecordCount, count, false);
    c->Free();
    return "0 " + std::to_string(count);
  });
  EXPECT_TRUE(run.Succeeded()) << run.Describe();
  return run.Output;
}

// The memo a record gets in the memo commit: long enough to take blocks of its own.
std::string NewMemo(int64_t aID) {
  std::string memo;
  while (memo.size() < 2500) memo += "new memo of " + std::to_string(aID) + "; ";
  return memo;
}

// One commit without a journal: every record with an even ID gets a new text and a new memo
// (NewMemo), and aAdded records with memos are added.
uint32_t ChangeMemos(TChildEngine& aEngine, int32_t aAdded) {
  return InOnePlainCommit(*aEngine.Db, u"BuildLog", [&](TzfAbstractCursor& aCursor) -> uint32_t {
    TzfFieldsDescriptor& fields = *aCursor.acGetTableDescriptor()->tdFieldsDescriptor;
    uint8_t* rec = aCursor.RecordBufferAlloc();
    auto withMemo = [&](int64_t aID) -> uint32_t {
      const std::string memo = NewMemo(aID);
      int64_t blob = 0;
      uint32_t r = aCursor.BlobCreate(4, blob);
      if (r == 0) r = aCursor.BlobWrite(4, blob, 0, uint32_t(memo.size()), memo.data());
      if (r == 0) fields.SetRecordField(4, rec, &blob);
      return r;
    };
    uint32_t r = aCursor.SwitchToIndex(u"ByID", -1, false);
    if (r == 0) r = aCursor.SetToBegin();
    int64_t last = 0;
    while (r == 0 && (r = aCursor.RecordGetNext(zfltNoLock, rec)) == 0) {
      const int64_t id = aCursor.GetFieldAsVariant(rec, 0).AsInteger();
      last = std::max(last, id);
      if (id % 2 != 0) continue;
      aCursor.SetFieldFromVariant(rec, 3, rtl::Variant(u"changed " + rtl::IntToStr(id)));
      bool isNull = true;
      int64_t oldBlob = 0;
      fields.GetRecordField(4, rec, isNull, &oldBlob);
      if (!isNull) r = aCursor.BlobDelete(4, oldBlob);
      if (r == 0) r = withMemo(id);
      if (r == 0) r = aCursor.RecordModify(rec, true);
    }
    if (r == zfErrEOF) r = 0;
    for (int32_t k = 1; r == 0 && k <= aAdded; ++k) {
      aCursor.RecordBufferClear(rec);
      aCursor.SetFieldFromVariant(rec, 0, rtl::Variant(int32_t(last + k)));
      aCursor.SetFieldFromVariant(rec, 1, rtl::Variant::FromDate(46500.0));
      aCursor.SetFieldFromVariant(rec, 2, rtl::Variant(int32_t(1)));
      aCursor.SetFieldFromVariant(rec, 3, rtl::Variant(u"added"));
      r = withMemo(last + k);
      if (r == 0) r = aCursor.RecordInsert(zfltNoLock, rec);
    }
    aCursor.RecordBufferFree(rec);
    return r;
  });
}


int MarkOf(const fs::path& aFile) {
  std::ifstream f(aFile, std::ios::binary);
  char header[32] = {};
  f.read(header, sizeof header);
  return header[19];
}

class RecoverHalfWritten : public ::testing::Test {
 protected:
  void SetUp() override {
    SkipWhereForkingIsUnsafe();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Dir = fs::path(ZF_TOOL_WORK_DIR) / (std::string("half_") + info->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir / "tables");
    Exe = LinkProgram(ZFRECOVER_EXE, Dir, "zfRecover");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(Dir);
  }

  fs::path Dir, Exe;
};

TEST_F(RecoverHalfWritten, TheToolRecoversATableLeftByAKillOrAFullDisk) {
  struct TCase {
    const char* Name;
    bool Variable;
    bool Kill;  // else the disk is full from the chosen write call on
  };
  for (const TCase& tc : {TCase{"static engine, killed", false, true}, TCase{"variable engine, disk full", true, false}}) {
    SCOPED_TRACE(tc.Name);
    const fs::path tables = Dir / "tables";
    fs::remove_all(tables);
    fs::create_directories(tables);
    const fs::path table = tables / "BuildLog.dvl7";
    // The log, and the commit's write calls when nothing disturbs it (on a copy).
    const TChildRun made = RunInChild([&] {
      zfStartServer();
      kit::TLogOptions o;
      o.Records = 300;
      o.Variable = tc.Variable;
      kit::MakeLogTable(table.string(), o);
      fs::copy_file(table, Dir / "pristine.dvl7", fs::copy_options::overwrite_existing);
      TChildEngine engine(tables, 0, u"dvl7");
      TFileFaults faults;
      TFileFaults::FailWritesTo(".z$2");
      const uint32_t code = ChangeTexts(engine);
      return std::to_string(code) + " " + std::to_string(TFileFaults::Writes());
    });
    ASSERT_TRUE(made.Succeeded()) << made.Describe();
    uint32_t code = 1;
    int64_t writes = 0;
    std::istringstream(made.Output) >> code >> writes;
    ASSERT_EQ(code, 0u);
    ASSERT_GE(writes, 4);
    EXPECT_EQ(MarkOf(table), 0);
    fs::copy_file(Dir / "pristine.dvl7", table, fs::copy_options::overwrite_existing);

    const int64_t half = (writes + 1) / 2;
    const TChildRun failed = RunInChild([&] {
      TChildEngine engine(tables, 0, u"dvl7");
      TFileFaults faults;
      TFileFaults::FailWritesTo(".z$2");
      if (tc.Kill)
        TFileFaults::KillAtWrite(half);
      else
        TFileFaults::FailWritesFrom(half);
      const uint32_t answer = ChangeTexts(engine);
      TFileFaults::KillAtWrite(0);
      TFileFaults::FailWritesFrom(0);
      return std::to_string(answer);
    });
    if (tc.Kill) {
      ASSERT_TRUE(failed.Killed()) << failed.Describe();
    } else {
      ASSERT_TRUE(failed.Succeeded()) << failed.Describe();
      EXPECT_EQ(failed.Output, std::to_string(zfErrWriteErr));
    }
    EXPECT_EQ(MarkOf(table), 1);
    const std::string refused = OpenInFreshProcess(tables, u"BuildLog");
    EXPECT_EQ(refused.rfind("8962 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("Recover the table with the recovery tool (zfRecover \"" + table.string() + "\")."),
              std::string::npos)
        << refused;

    TChild run(Exe, {"--headless", table.string()}, Dir);
    EXPECT_EQ(run.Wait(std::chrono::seconds(120)), 0) << run.StdErr();
    const std::vector<std::string> out = SplitLines(run.StdOut());
    ASSERT_GE(out.size(), 4u) << run.StdOut();
    EXPECT_EQ(out[0], "INFO  Trying to recover table " + table.string());
    EXPECT_EQ(out[1], "INFO  Recover operation completed.");
    // The stored count of a half-written table is no count.
    EXPECT_EQ(out[2].rfind("WARN  Source table BuildLog could not be counted: ", 0), 0u) << out[2];
    EXPECT_NE(out[2].find("BuildLog.dvl7\" was left half-written"), std::string::npos) << out[2];
    // The engine's remedy is this very run: its log says so rather than send the user to it.
    EXPECT_NE(out[2].find(" This run of the recovery tool recovers it. "), std::string::npos) << out[2];
    EXPECT_EQ(run.StdOut().find("Recover the table with the recovery tool"), std::string::npos) << run.StdOut();
    unsigned long long recovered = 0, lost = 0;
    ASSERT_EQ(std::sscanf(out[3].c_str(), "WARN  Out of an unknown number of records %llu have been recovered and %llu have failed.",
                          &recovered, &lost),
              2)
        << out[3];
    EXPECT_GT(recovered, 0u);
    // The engine renames the source itself: its dictionary is read although the table is marked.
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const std::string& l) { return l.rfind("INFO  Source table has been renamed to BuildLog_Backup_", 0) == 0; }),
              1)
        << run.StdOut();
    EXPECT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...");

    // The recovered table has the name and opens; its commits left no mark. The backup keeps the
    // source as it was, mark and all.
    std::vector<std::string> backups;
    for (const auto& e : fs::directory_iterator(tables))
      if (e.path().filename().string().rfind("BuildLog_Backup_", 0) == 0) backups.push_back(e.path().filename().string());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(MarkOf(table), 0);
    EXPECT_EQ(MarkOf(tables / backups[0]), 1);
    const std::string reopened = OpenInFreshProcess(tables, u"BuildLog");
    unsigned long long rows = 0;
    ASSERT_EQ(std::sscanf(reopened.c_str(), "0 %llu", &rows), 1) << reopened;
    EXPECT_GE(rows, recovered);
    EXPECT_LE(rows, recovered + lost);
  }
}

}  // namespace
}  // namespace zf::test

namespace zf::test {
namespace {

// A plain commit that changes the memos of half the records and adds records with memos, killed in
// its write-out: the memos it wrote lie past the used-block count of the block 0 it never wrote. Its
// journal's writes fail (as on a full disk), so the commit goes on under the half-written mark with
// no before-images the next open could put back.
// The tool reads them where they are: killed before its last write (only block 0 unwritten) every
// record comes back with a memo it had before or after the commit, and no line speaks of a lost
// one; killed half-way, a record whose memo cannot be read whole (or shares a segment with another
// record's memo) comes back without it, and the closing lines say how many, exactly as many records
// as lack their memo under the name (every record had one), while the failed table keeps them.
TEST_F(RecoverHalfWritten, TheToolGivesBackEveryMemoInTheFileAndCountsThoseLost) {
  for (const bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable engine" : "static engine");
    const fs::path tables = Dir / "tables";
    const fs::path before = Dir / "before";
    fs::remove_all(before);
    fs::create_directories(before);
    const fs::path table = tables / "BuildLog.dvl7";
    constexpr int32_t kRecords = 300, kAdded = 60;
    const TChildRun made = RunInChild([&] {
      zfStartServer();
      kit::TLogOptions o;
      o.Records = kRecords;
      o.MemoEvery = 1;
      o.Variable = variable;
      kit::MakeLogTable((before / "BuildLog.dvl7").string(), o);
      fs::remove_all(tables);
      fs::create_directories(tables);
      fs::copy_file(before / "BuildLog.dvl7", table);
      TChildEngine engine(tables, 0, u"dvl7");
      TFileFaults faults;
      TFileFaults::FailWritesTo(".z$2");
      const uint32_t code = ChangeMemos(engine, kAdded);
      return std::to_string(code) + " " + std::to_string(TFileFaults::Writes());
    });
    ASSERT_TRUE(made.Succeeded()) << made.Describe();
    uint32_t code = 1;
    int64_t writes = 0;
    std::istringstream(made.Output) >> code >> writes;
    ASSERT_EQ(code, 0u);
    ASSERT_GE(writes, 4);
    const std::multimap<int64_t, std::string> old = MemosInFreshProcess(before, u"BuildLog");
    ASSERT_EQ(old.size(), size_t(kRecords));

    for (const int64_t call : {writes, (writes + 1) / 2}) {
      SCOPED_TRACE("killed at write " + std::to_string(call) + " of " + std::to_string(writes));
      fs::remove_all(tables);
      fs::create_directories(tables);
      fs::copy_file(before / "BuildLog.dvl7", table);
      const TChildRun killed = RunInChild([&] {
        TChildEngine engine(tables, 0, u"dvl7");
        TFileFaults faults;
        TFileFaults::FailWritesTo(".z$2");
        TFileFaults::KillAtWrite(call);
        const uint32_t answer = ChangeMemos(engine, kAdded);
        TFileFaults::KillAtWrite(0);
        return std::to_string(answer);
      });
      ASSERT_TRUE(killed.Killed()) << killed.Describe();
      ASSERT_EQ(MarkOf(table), 1);

      TChild run(Exe, {"--headless", table.string()}, Dir);
      EXPECT_EQ(run.Wait(std::chrono::seconds(120)), 0) << run.StdErr();
      const std::vector<std::string> out = SplitLines(run.StdOut());
      ASSERT_GE(out.size(), 4u) << run.StdOut();
      EXPECT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...");
      unsigned long long lost = 0;  // the line of its own after the counts line
      for (const std::string& l : out)
        if (l.rfind("WARN  ", 0) == 0 && l.find(" of the failed records lost a memo or BLOB") != std::string::npos)
          lost = std::stoull(l.substr(6));
      unsigned long long doubted = 0;  // memos that may be another record's (two trees sharing a segment)
      for (const std::string& l : out)
        if (l.rfind("WARN  ", 0) == 0 && l.find(" memos or BLOBs of failed records may be another record's") != std::string::npos)
          doubted = std::stoull(l.substr(6));
      unsigned long long without = 0;  // the put-back's line of its own
      for (const std::string& l : out)
        if (l.rfind("WARN  ", 0) == 0 && l.find(" of the records added back came back without") != std::string::npos)
          without = std::stoull(l.substr(6));

      const std::multimap<int64_t, std::string> now = MemosInFreshProcess(tables, u"BuildLog");
      size_t none = 0, asBefore = 0, asAfter = 0;
      for (const auto& [id, memo] : now) {
        EXPECT_EQ(now.count(id), 1u) << "record " << id;
        const auto was = old.find(id);
        if (memo == "null") ++none;
        else if (was != old.end() && memo == was->second) ++asBefore;
        else if (memo == BlobText(NewMemo(id))) ++asAfter;
      }
      EXPECT_EQ(none, without) << run.StdOut();
      EXPECT_LE(without, lost + doubted) << run.StdOut();
      if (call == writes) {
        // Every memo the commit wrote is in the file.
        EXPECT_EQ(now.size(), size_t(kRecords + kAdded));
        EXPECT_EQ(lost, 0u) << run.StdOut();
        EXPECT_EQ(none, 0u);
        EXPECT_EQ(asBefore + asAfter, now.size()) << "every memo is one the record had before or after";
      }
      // The failed table keeps the records that came back without their memo.
      if (lost > 0) {
        std::string failedName;
        for (const auto& e : fs::directory_iterator(tables))
          if (e.path().filename().string().rfind("BuildLog_Failed_", 0) == 0) failedName = e.path().stem().string();
        ASSERT_FALSE(failedName.empty()) << run.StdOut();
        const std::multimap<int64_t, std::string> failed = MemosInFreshProcess(tables, rtl::u16(failedName));
        EXPECT_GE(size_t(std::count_if(failed.begin(), failed.end(), [](const auto& e) { return e.second == "null"; })),
                  size_t(lost));
      }
    }
  }
}

}  // namespace
}  // namespace zf::test
