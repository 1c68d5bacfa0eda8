// The file-fault harness itself: write calls counted across a fork, a child killed at a chosen write
// call, a full disk from a chosen call on, and a sweep of kills across a fail-safe transaction,
// whose journal leaves the table as before or after at every one of them.
#include <gtest/gtest.h>

#include "foundation/zfllErrors.h"
#include "server/zfsrServerTransaction.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

class FileFaults : public ::testing::Test {
 protected:
  void SetUp() override { SkipWhereForkingIsUnsafe(); }
  TempDir Dir, Work;
};

TEST_F(FileFaults, CountsFailsAndKillsAtChosenWriteCalls) {
  // Counted in the child, read in the parent.
  TChildRun run = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    TFileFaults faults;
    EXPECT_EQ(BuildSampleTable(*engine.Db, u"T", 30), 0u);
    return std::to_string(TFileFaults::Writes());
  });
  ASSERT_TRUE(run.Succeeded()) << run.Describe();
  const int64_t writes = std::stoll(run.Output);
  EXPECT_GT(writes, 10);
  EXPECT_EQ(TFileFaults::Writes(), writes);

  // Killed just before the third write call.
  run = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    TFileFaults faults;
    TFileFaults::KillAtWrite(3);
    BuildSampleTable(*engine.Db, u"U", 30);
    return std::string("not killed");
  });
  EXPECT_TRUE(run.Killed()) << run.Describe();
  EXPECT_EQ(run.Output, "");
  EXPECT_EQ(TFileFaults::Writes(), 3);

  // A full disk from the first write call on: the commit of an insert fails.
  run = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    TFileFaults faults;
    TFileFaults::FailWritesFrom(1);
    return std::to_string(BuildSampleTable(*engine.Db, u"V", 3));
  });
  EXPECT_TRUE(run.Succeeded()) << run.Describe();
  EXPECT_NE(run.Output, "0");
}

// Inserts and deletes in one fail-safe transaction: every kill and every full disk leaves the table
// whole, as before or as after.
TEST_F(FileFaults, SlowSweepOfAFailSafeTransactionFindsItWholeOrAbsent) {
  ASSERT_TRUE(RunInChild([&] {
                TChildEngine engine(Dir.Path);
                EXPECT_EQ(BuildSampleTable(*engine.Db, u"T", 40), 0u);
                return std::string();
              }).Succeeded());
  TKillSweep sweep(
      Dir.Path, Work.Path,
      [](TChildEngine& aEngine) -> uint32_t {
        TzfServerDatabase& db = *aEngine.Db;
        if (const uint32_t r = db.TransactionStart(true, false)) return r;
        TzfAbstractCursor* c = nullptr;
        uint32_t r = db.CursorOpen(c, u"T", u"", omReadWrite, smShared, 5000, false);
        if (r == 0) {
          uint8_t* rec = c->RecordBufferAlloc();
          for (int32_t id = 100; id < 110 && r == 0; ++id) {
            c->acGetTableDescriptor()->tdFieldsDescriptor->InitRecord(rec);
            c->SetFieldFromVariant(rec, 0, rtl::Variant(id));
            c->SetFieldFromVariant(rec, 1, rtl::Variant(u"new"));
            r = c->RecordInsert(zfltNoLock, rec);
          }
          if (r == 0) r = c->SetToBegin();
          for (int i = 0; i < 5 && r == 0; ++i)
            if ((r = c->RecordGetNext(zfltNoLock, rec)) == 0) r = c->RecordDelete(nullptr);
          c->RecordBufferFree(rec);
          c->Free();
        }
        if (r == 0) r = db.TransactionCommit();
        if (r != 0) db.TransactionRollback();
        return r;
      },
      [](TChildEngine& aEngine) { return TableSnapshot(*aEngine.Db, u"T"); });
  ASSERT_TRUE(sweep.Measure());
  ASSERT_GT(sweep.OperationWrites, 2);
  for (int64_t call = 1; call <= sweep.OperationWrites; ++call) {
    bool killed = false;
    EXPECT_EQ(sweep.KillAt(call, &killed), "");
    EXPECT_TRUE(killed) << call;
    uint32_t code = 0;
    EXPECT_EQ(sweep.FullFrom(call, &code), "");
    EXPECT_NE(code, 0u) << call;
  }
}

// A fail-safe commit whose journal name cannot be made durable (the folder's sync fails) fails before
// any table file is written, and the table stays as it was, in the process and in a fresh one; a
// plain commit does not sync the folder and goes on.
TEST_F(FileFaults, AFailSafeCommitWhoseFolderSyncFailsFailsAndChangesNothing) {
  if (IsSkipped()) return;
  ASSERT_TRUE(RunInChild([&] {
                TChildEngine engine(Dir.Path);
                EXPECT_EQ(BuildSampleTable(*engine.Db, u"T", 30), 0u);
                return std::string();
              }).Succeeded());
  const TChildRun first = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    return TableSnapshot(*engine.Db, u"T");
  });
  ASSERT_TRUE(first.Succeeded()) << first.Describe();
  const std::string before = first.Output;
  TChildRun run = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    TFileFaults faults;
    TFileFaults::FailFolderSyncs(true);
    TzfServerDatabase& db = *engine.Db;
    std::string out;
    uint32_t r = db.TransactionStart(true, false);
    TzfAbstractCursor* c = nullptr;
    if (r == 0) r = db.CursorOpen(c, u"T", u"", omReadWrite, smShared, 5000, false);
    if (r == 0) {
      uint8_t* rec = c->RecordBufferAlloc();
      c->acGetTableDescriptor()->tdFieldsDescriptor->InitRecord(rec);
      c->SetFieldFromVariant(rec, 0, rtl::Variant(int32_t(500)));
      c->SetFieldFromVariant(rec, 1, rtl::Variant(u"new"));
      r = c->RecordInsert(zfltNoLock, rec);
      c->RecordBufferFree(rec);
      c->Free();
    }
    const uint32_t committed = r == 0 ? db.TransactionCommit() : r;
    if (committed != 0) db.TransactionRollback();
    out += committed == 0 ? "fail-safe committed;" : "fail-safe failed;";
    out += TableSnapshot(db, u"T") == before ? "same;" : "changed;";
    // A plain commit needs no folder sync.
    out += InsertSampleRecord(db, u"T", 501) == 0 ? "plain committed" : "plain failed";
    return out;
  });
  ASSERT_TRUE(run.Succeeded()) << run.Describe();
  EXPECT_EQ(run.Output, "fail-safe failed;same;plain committed");
  TChildRun after = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    return TableSnapshot(*engine.Db, u"T");
  });
  ASSERT_TRUE(after.Succeeded()) << after.Describe();
  EXPECT_NE(after.Output.find("== storage order\n"), std::string::npos);
  EXPECT_NE(after.Output.find("-- 31 records, end 8706\n"), std::string::npos) << after.Output.substr(0, 400);
}

}  // namespace
}  // namespace zf::test
