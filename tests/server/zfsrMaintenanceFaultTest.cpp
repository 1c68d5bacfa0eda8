// The table sort and the index rebuild across faults: killed at a write call, the disk full from a
// write call on, a record chain cut by a damaged block, and a writer in another session. After each
// the table (checked in a fresh process where the process died) holds every record, field, BLOB and
// index key of before or of the finished operation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>
#include <thread>

#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdKeyDescriptor.h"
#include "foundation/zfllErrors.h"
#include "server/zfsrServerTransaction.h"
#include "storage/zfseJournalEngine.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

constexpr int32_t kRecords = 120;

// The sort order: Name descending (the records' storage order changes, their IDs do not follow it).
std::unique_ptr<TzfIndexDescriptor> ByNameDescending() {
  auto d = TzfIndexDescriptor::CreateStandalone(0, u"Sort", 0, nullptr);
  d->SetDups(TzfIndexDups::idAll);
  dynamic_cast<TzfCompKeyDescriptor&>(*d->idKeyDescriptor).Add(1)->SetAscend(false);
  return d;
}

// Sorts table "T" by name through a cursor of the child's database.
uint32_t SortTable(TChildEngine& aEngine) {
  TzfAbstractCursor* c = nullptr;
  if (const uint32_t r = aEngine.Db->CursorOpen(c, u"T", u"", omReadWrite, smShared, 5000, false)) return r;
  auto* cursor = static_cast<TzfServerTableCursor*>(c);
  uint32_t r = cursor->SwitchToIndex(u"", -1, false);
  auto order = ByNameDescending();
  zfSetTimeout(0, true);
  if (r == 0) r = cursor->stcSortRecords(order.get());
  cursor->Free();
  return r;
}

// Rebuilds index "ByName" of "T" as a task and waits for its end.
uint32_t RebuildByName(TChildEngine& aEngine) {
  TzfAbstractTaskInfo* task = nullptr;
  if (const uint32_t r = aEngine.Db->TableRebuildIndex(u"T", u"", u"ByName", -1, task)) return r;
  TzfTaskStatus status;
  bool done = false;
  while (task->GetStatus(done, status) == 0 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  task->Free();
  return status.tsErrorCode;
}

std::string SnapshotT(TChildEngine& aEngine) { return TableSnapshot(*aEngine.Db, u"T"); }

struct TOperationCase {
  const char* Name;
  TFolderOperation Operation;
};
const TOperationCase kOperations[] = {{"sort", &SortTable}, {"rebuild", &RebuildByName}};

struct TJournalledRun;

class MaintenanceFaults : public ::testing::Test {
 protected:
  void SetUp() override { SkipWhereForkingIsUnsafe(); }
  // The pristine folder: table "T" of the sample layout with aCount records.
  void MakeTable(int32_t aCount = kRecords) { BuildSampleFolder(Dir.Path, aCount); }
  // The pristine folder with a second table "U" of 5 records (built by another process), and the
  // write calls of a journalled sort of "T" on it.
  void MakeTablesTAndU(TJournalledRun& aMeasured);
  // Kills and full disks at the write calls aCalls picks from the operation's count.
  void Sweep(const TOperationCase& aCase, const std::function<std::vector<int64_t>(int64_t)>& aCalls) {
    SCOPED_TRACE(aCase.Name);
    TKillSweep sweep(Dir.Path, Work.Path, aCase.Operation, &SnapshotT);
    SweepCalls(sweep, aCalls, TFullDiskCheck::TableAndRefusal);
  }
  // Sorts a fresh copy of the pristine folder in a child with every write call from the aCall-th
  // on failing for a full disk; the child answers what aAfter makes of its engine and the sort's code.
  TChildRun SortOnAFullDisk(int64_t aCall, const std::function<std::string(TChildEngine&, uint32_t)>& aAfter) {
    std::filesystem::remove_all(Work.Path);
    std::filesystem::copy(Dir.Path, Work.Path, std::filesystem::copy_options::recursive);
    return RunInChild([&] {
      TFileFaults faults;
      TChildEngine engine(Work.Path);
      TFileFaults::Reset();
      TFileFaults::FailWritesFrom(aCall);
      const uint32_t code = SortTable(engine);
      return aAfter(engine, code);
    });
  }
  TempDir Dir, Work;
};

// A few write calls of each operation: the first, a quarter, the half, three quarters, the last.
TEST_F(MaintenanceFaults, AKillOrAFullDiskLeavesTheTableAsBeforeOrAfter) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  for (const TOperationCase& c : kOperations)
    Sweep(c, [](int64_t aWrites) {
      return std::vector<int64_t>{1, std::max<int64_t>(1, aWrites / 4), std::max<int64_t>(1, aWrites / 2),
                                  std::max<int64_t>(1, aWrites * 3 / 4), aWrites};
    });
}

// Every write call of each operation.
TEST_F(MaintenanceFaults, SlowSweepOfEveryWriteCallOfSortAndRebuild) {
  ASSERT_NO_FATAL_FAILURE(MakeTable(60));
  for (const TOperationCase& c : kOperations)
    Sweep(c, [](int64_t aWrites) {
      std::vector<int64_t> calls;
      for (int64_t i = 1; i <= aWrites; ++i) calls.push_back(i);
      return calls;
    });
}

// The disk full from each write call of the sort on, and the table read again by the same process
// at once: it reads the table as before or as after whole, or is refused before any record; it
// never reads old and new blocks side by side (a commit whose write-out failed part-way).
TEST_F(MaintenanceFaults, AFailedSortIsNeverReadHalfWrittenByItsProcess) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  TKillSweep sweep(Dir.Path, Work.Path, &SortTable, &SnapshotT);
  ASSERT_TRUE(sweep.Measure());
  for (int64_t call = 1; call <= sweep.OperationWrites; ++call) {
    SCOPED_TRACE("write call " + std::to_string(call) + " of " + std::to_string(sweep.OperationWrites));
    const TChildRun run = SortOnAFullDisk(call, [](TChildEngine& aEngine, uint32_t aCode) {
      return std::to_string(aCode) + "\n" + SnapshotT(aEngine);
    });
    ASSERT_TRUE(run.Succeeded()) << run.Describe();
    const size_t eol = run.Output.find('\n');
    ASSERT_NE(eol, std::string::npos);
    const std::string now = run.Output.substr(eol + 1);
    if (now == sweep.Before || now == sweep.After) continue;
    // Refused: the table does not open, or every walk ends with an error before its first record.
    bool refused = now.rfind("open failed ", 0) == 0;
    if (!refused) {
      refused = true;
      std::istringstream lines(now);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("== ", 0) != 0 && (line.rfind("-- 0 records, end ", 0) != 0 || line.ends_with(" end 8706")))
          refused = false;
    }
    EXPECT_TRUE(refused) << "the sort answered " << run.Output.substr(0, eol)
                         << "; the table is neither as before nor as after\n against before:\n"
                         << SnapshotDifference(sweep.Before, now) << " against after:\n"
                         << SnapshotDifference(sweep.After, now);
  }
}

// A sort on a full disk answers the write error with a message that names the cause, wherever the
// disk fills: in its scratch runs, its journal or the write-out of its commit.
TEST_F(MaintenanceFaults, ASortOnAFullDiskSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  TKillSweep sweep(Dir.Path, Work.Path, &SortTable, &SnapshotT);
  ASSERT_TRUE(sweep.Measure());
  const int64_t n = sweep.OperationWrites;
  for (const int64_t call : {int64_t(1), std::max<int64_t>(1, n / 3), std::max<int64_t>(1, n * 2 / 3), n}) {
    SCOPED_TRACE("disk full from write call " + std::to_string(call) + " of " + std::to_string(n));
    const TChildRun run = SortOnAFullDisk(call, [](TChildEngine&, uint32_t aCode) {
      uint32_t code = 0;
      UnicodeString message;
      EzfBaseException::GetLastConvertedException(code, message);
      return std::to_string(aCode) + " " + std::to_string(code) + "\n" + rtl::u8(message);
    });
    ASSERT_TRUE(run.Succeeded()) << run.Describe();
    const std::string answer = std::to_string(zfErrWriteErr);
    EXPECT_EQ(run.Output.substr(0, run.Output.find('\n')), answer + " " + answer);
    EXPECT_NE(run.Output.find(std::strerror(ENOSPC)), std::string::npos) << run.Output;
  }
}

// The record chain of "T" cut on disk: a data block in the middle says it is the last one, so the
// blocks after it are no longer reached by a walk in storage order, but their records still have
// their index keys and count in the table. Neither operation may go on with the records it still
// reaches: each refuses with 8962 and leaves the table as it was.
TEST_F(MaintenanceFaults, ACutRecordChainIsRefusedAndTheTableKept) {
  ASSERT_NO_FATAL_FAILURE(MakeTable(600));
  const std::filesystem::path file = Dir.Path / "T.zf1";
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Data blocks ("ZFDH", 4096 bytes) hold at offset 16 the number of the next one (0: the last).
  constexpr size_t kBlock = 4096;
  int dataBlocks = 0;
  size_t cut = 0;
  for (size_t at = kBlock; at + kBlock <= bytes.size() && cut == 0; at += kBlock)
    if (bytes.compare(at, 4, "ZFDH") == 0 && ++dataBlocks == 3) cut = at;
  ASSERT_NE(cut, 0u);
  ASSERT_NE(bytes.compare(cut + 16, 4, std::string(4, '\0')), 0) << "the block has a next one";
  {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(std::streamoff(cut + 16));
    io.write("\0\0\0\0", 4);
  }
  for (const TOperationCase& c : kOperations) {
    SCOPED_TRACE(c.Name);
    TKillSweep sweep(Dir.Path, Work.Path, c.Operation, &SnapshotT);
    const std::string before = sweep.SnapshotOf(Dir.Path);
    std::filesystem::remove_all(Work.Path);
    std::filesystem::copy(Dir.Path, Work.Path, std::filesystem::copy_options::recursive);
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(Work.Path);
      return std::to_string(c.Operation(engine));
    });
    ASSERT_TRUE(run.Succeeded()) << run.Describe();
    EXPECT_EQ(run.Output, std::to_string(zfErrFileCorrupt));
    const std::string after = sweep.SnapshotOf(Work.Path);
    EXPECT_EQ(after, before) << SnapshotDifference(before, after);
  }
}

// Runs a piece of work once, on a thread of its own, when the transaction context it watches has
// committed for the first time.
class TAfterFirstCommit : public TzfBaseEngineExtender {
 public:
  TAfterFirstCommit(TzfExtendableServerObject* aContext, std::function<void()> aWork)
      : TzfBaseEngineExtender(nullptr, aContext, {}), Work(std::move(aWork)) {}
  uint32_t Notify(TzfEngineAction aAction, bool aBefore, const TzfActionArgs&) override {
    if (aAction != eaTransactionCommit || aBefore || !Work) return 0;
    std::thread(std::exchange(Work, nullptr)).join();
    return 0;
  }
  std::function<void()> Work;
};

// Another session renames record 1 and inserts a record, each committed on its own, as soon as the
// sort's transaction context has committed once (in the middle of the sort when it commits its
// read before it writes). Whatever the other session saw committed is in the table afterwards
// (none written back with its old values), and the sort does not run out of records.
TEST_F(MaintenanceFaults, AWriterOfAnotherSessionIsNeitherLostNorInTheWay) {
  ASSERT_NO_FATAL_FAILURE(MakeTable(300));
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    TzfServerDatabase* other = engine.OpenDatabase(engine.OpenSession());
    TzfAbstractCursor* w = nullptr;
    EXPECT_EQ(other->CursorOpen(w, u"T", u"", omReadWrite, smShared, 50, false), 0u);
    TzfAbstractCursor* c = nullptr;
    EXPECT_EQ(engine.Db->CursorOpen(c, u"T", u"", omReadWrite, smShared, 5000, false), 0u);
    if (!w || !c) return std::string();
    auto* cursor = static_cast<TzfServerTableCursor*>(c);
    EXPECT_EQ(cursor->SwitchToIndex(u"", -1, false), 0u);
    uint32_t modified = 1, inserted = 1;
    auto* hook = new TAfterFirstCommit(cursor->stcTransContext(), [&] {
      uint8_t* rec = w->RecordBufferAlloc();
      uint32_t r = w->SwitchToIndex(u"ByID", -1, false);
      if (r == 0) r = w->SetToBegin();
      if (r == 0) r = w->RecordGetNext(zfltNoLock, rec);
      if (r == 0) {
        w->SetFieldFromVariant(rec, 1, rtl::Variant(u"changed"));
        r = w->RecordModify(rec, true);
      }
      modified = r;
      w->acGetTableDescriptor()->tdFieldsDescriptor->InitRecord(rec);
      w->SetFieldFromVariant(rec, 0, rtl::Variant(int32_t(1000)));
      w->SetFieldFromVariant(rec, 1, rtl::Variant(u"added"));
      inserted = w->RecordInsert(zfltNoLock, rec);
      w->RecordBufferFree(rec);
    });
    auto order = ByNameDescending();
    zfSetTimeout(0, true);
    EXPECT_EQ(cursor->stcSortRecords(order.get()), 0u);
    TzfBaseEngineExtender::UnlinkAndFree(hook, nullptr);
    EXPECT_EQ(modified, 0u);
    EXPECT_EQ(inserted, 0u);
    const std::string table = TableSnapshot(*engine.Db, u"T");
    EXPECT_NE(table.find("\n1|changed|"), std::string::npos) << "a committed change was written back with its old value";
    EXPECT_NE(table.find("\n1000|added|"), std::string::npos) << "a committed insert was lost";
    cursor->Free();
    w->Free();
    return std::string();
  });
  EXPECT_TRUE(run.Succeeded()) << run.Describe();
}

// ---- beside a commit whose write-out failed ----------------------------------------------------

// The journals ("*.z$2") in aDir.
int JournalFiles(const std::filesystem::path& aDir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(aDir))
    if (e.path().extension() == ".z$2") ++n;
  return n;
}

// Table aTable as TableSnapshot renders it, or "refused <code>: <message>" when it does not open.
std::string ReadOrRefusal(TzfServerDatabase& aDb, const UnicodeString& aTable) {
  TzfAbstractCursor* c = nullptr;
  const uint32_t r = aDb.CursorOpen(c, aTable, u"", omReadOnly, smShared, 5000, false);
  if (r != 0) return "refused " + std::to_string(r) + ": " + MessageOf(r);
  c->Free();
  return TableSnapshot(aDb, aTable);
}

// A table read as aExpected says, or where it parts from it.
void ExpectWhole(const std::string& aRead, const std::string& aExpected, const char* aWhere) {
  EXPECT_TRUE(aRead == aExpected) << aWhere << ":\n" << SnapshotDifference(aExpected, aRead);
}

// An untouched run of aOperation on a copy of the pristine folder: the write call count when its
// commit's journal was complete, the count at its end, and "T" afterwards. Between the two counts
// the commit writes the table files, and a failure there keeps the journal for replay.
struct TJournalledRun {
  int64_t Finalized = 0, Total = 0;
  std::string After;
};
TJournalledRun JournalledWriteOut(const std::filesystem::path& aPristine, const std::filesystem::path& aWork,
                                  const TFolderOperation& aOperation) {
  std::filesystem::remove_all(aWork);
  std::filesystem::copy(aPristine, aWork, std::filesystem::copy_options::recursive);
  const TChildRun run = RunInChild([&] {
    TChildEngine engine(aWork);
    TFileFaults faults;
    int64_t finalized = 0;
    zfJournalCrashHook = [&](TzfJournalCrashPoint aPoint, int32_t) {
      if (aPoint == TzfJournalCrashPoint::jcpFinalized) finalized = TFileFaults::Writes();
      return false;
    };
    EXPECT_EQ(aOperation(engine), 0u);
    zfJournalCrashHook = nullptr;
    return std::to_string(finalized) + " " + std::to_string(TFileFaults::Writes()) + "\n" + SnapshotT(engine);
  });
  EXPECT_TRUE(run.Succeeded()) << run.Describe();
  TJournalledRun r;
  std::istringstream in(run.Output);
  in >> r.Finalized >> r.Total;
  const size_t eol = run.Output.find('\n');
  if (eol != std::string::npos) r.After = run.Output.substr(eol + 1);
  return r;
}

void MaintenanceFaults::MakeTablesTAndU(TJournalledRun& aMeasured) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  const TChildRun built = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    EXPECT_EQ(BuildSampleTable(*engine.Db, u"U", 5), 0u);
    return std::string();
  });
  ASSERT_TRUE(built.Succeeded()) << built.Describe();
  aMeasured = JournalledWriteOut(Dir.Path, Work.Path, &SortTable);
  ASSERT_GT(aMeasured.Total, aMeasured.Finalized + 1);
}

// Replaces the folder aTo with a copy of aFrom.
void CopyFolder(const std::filesystem::path& aFrom, const std::filesystem::path& aTo) {
  std::filesystem::remove_all(aTo);
  std::filesystem::copy(aFrom, aTo, std::filesystem::copy_options::recursive);
}

// "T" read as before or as after the sort, or where it parts from both.
void ExpectBeforeOrAfter(const std::string& aRead, const std::string& aBefore, const std::string& aAfter) {
  EXPECT_TRUE(aRead == aBefore || aRead == aAfter) << "against before:\n"
                                                  << SnapshotDifference(aBefore, aRead) << "against after:\n"
                                                  << SnapshotDifference(aAfter, aRead);
}

// "T" of the pristine folder as it reads (aBefore), and an untouched sort's journalled write-out
// measured on a copy.
TJournalledRun MeasureSort(const std::filesystem::path& aPristine, const std::filesystem::path& aWork,
                           std::string& aBefore) {
  TKillSweep sweep(aPristine, aWork, &SortTable, &SnapshotT);
  aBefore = sweep.SnapshotOf(aPristine);
  return JournalledWriteOut(aPristine, aWork, &SortTable);
}

// A sort or a rebuild of "T" whose write-out fails with the disk full, first at its first table write
// and then half-way, in a process W that keeps its database open (its unused tables closed, so its
// file locks keep nobody out). Meanwhile a reader R in another
// process (its folder read-only: W holds it) is refused "T" with a message that names the journal,
// or reads it whole; "U", which the commit never touched, it reads as ever. Once the disk has room,
// W reads "U" in the same database, another session's, a new one and one opened after all of its
// databases were freed; then "T" opens again, whole, without an engine restart: the journal is
// replayed, and a fresh process reads "T" as W does.
TEST_F(MaintenanceFaults, AFailedWriteOutIsNeverReadHalfWrittenAndOnlyItsTableWaits) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  const TChildRun built = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    EXPECT_EQ(BuildSampleTable(*engine.Db, u"U", 10), 0u);
    return std::string();
  });
  ASSERT_TRUE(built.Succeeded()) << built.Describe();
  std::string tBefore, u;
  const TChildRun pristine = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    return SnapshotT(engine) + TableSnapshot(*engine.Db, u"U");
  });
  ASSERT_TRUE(pristine.Succeeded()) << pristine.Describe();
  u = pristine.Output.substr(pristine.Output.find("== storage order", 1));
  tBefore = pristine.Output.substr(0, pristine.Output.size() - u.size());
  for (const TOperationCase& op : kOperations) {
    SCOPED_TRACE(op.Name);
    const TJournalledRun measured = JournalledWriteOut(Dir.Path, Work.Path, op.Operation);
    const int64_t finalized = measured.Finalized, total = measured.Total;
    const std::string& tAfter = measured.After;
    ASSERT_GT(finalized, 0);
    ASSERT_GT(total, finalized + 1);
    for (const int64_t call : {finalized + 1, finalized + (total - finalized) / 2}) {
      SCOPED_TRACE("disk full from write call " + std::to_string(call) + " (journal complete at " +
                   std::to_string(finalized) + ", " + std::to_string(total) + " in all)");
      std::filesystem::remove_all(Work.Path);
      std::filesystem::copy(Dir.Path, Work.Path, std::filesystem::copy_options::recursive);
      TLiveChild writer([&](TLiveChild& aParent) {
        TFileFaults faults;
        TChildEngine engine(Work.Path);
        TFileFaults::Reset();
        TFileFaults::FailWritesFrom(call);
        const uint32_t code = op.Operation(engine);
        EXPECT_NE(code, 0u);
        EXPECT_EQ(JournalFiles(Work.Path), 1) << "the complete journal stays for replay";
        ExpectWhole(ReadOrRefusal(*engine.Db, u"U"), u, "a table the commit never touched");
        // Nothing of W keeps a table open: R's opens meet the journal, not W's file locks.
        EXPECT_EQ(engine.Session->CloseInactiveTables(), 0u);
        aParent.Say("failed");
        aParent.Hear();  // the disk has room again
        ExpectWhole(ReadOrRefusal(*engine.Db, u"U"), u, "the same database");
        ExpectWhole(ReadOrRefusal(*engine.OpenDatabase(engine.OpenSession()), u"U"), u, "another session");
        ExpectWhole(ReadOrRefusal(*engine.OpenDatabase(engine.Session), u"U"), u, "a new database");
        engine.FreeDatabases();
        TzfServerDatabase* db = engine.OpenDatabase(engine.Session);
        ExpectWhole(ReadOrRefusal(*db, u"U"), u, "after every database was freed");
        const std::string t = ReadOrRefusal(*db, u"T");
        EXPECT_TRUE(t == tBefore || t == tAfter) << "against before:\n"
                                                 << SnapshotDifference(tBefore, t) << "against after:\n"
                                                 << SnapshotDifference(tAfter, t);
        EXPECT_EQ(JournalFiles(Work.Path), 0) << "the journal was replayed";
        return t;
      });
      ASSERT_EQ(writer.Hear(), "failed");
      const TChildRun reader = RunInChild([&] {
        TChildEngine engine(Work.Path);
        const std::string t = ReadOrRefusal(*engine.Db, u"T");
        if (t.rfind("refused ", 0) == 0) {
          EXPECT_NE(t.find("\"T\""), std::string::npos) << t;
          EXPECT_NE(t.find(".z$2"), std::string::npos) << "the message names the journal: " << t;
        } else {
          EXPECT_TRUE(t == tBefore || t == tAfter) << "read half-written; against before:\n"
                                                   << SnapshotDifference(tBefore, t) << "against after:\n"
                                                   << SnapshotDifference(tAfter, t);
        }
        ExpectWhole(ReadOrRefusal(*engine.Db, u"U"), u, "a table the commit never touched");
        return std::string();
      });
      EXPECT_TRUE(reader.Succeeded()) << reader.Describe();
      TFileFaults::FailWritesFrom(0);
      writer.Say("room");
      const TChildRun wrote = writer.Wait();
      ASSERT_TRUE(wrote.Succeeded()) << wrote.Describe() << "\n" << wrote.Output.substr(0, 2000);
      const TChildRun fresh = RunInChild([&] {
        TChildEngine engine(Work.Path);
        return SnapshotT(engine);
      });
      EXPECT_EQ(fresh.Output, wrote.Output) << "a fresh process reads \"T\" as the writer does";
    }
  }
}

// The writer's own process, after its sort's write-out failed on a full disk, nothing closed: while
// the disk is still full an open, a build over and an empty of "T" are refused with 9218 and a
// message that names the journal. Once the disk has room, the next open replays the journal and
// reads "T" whole, in the same database and in another session's; while a cursor that was open
// before still has "T", every open is refused with that message and the cursor's reads answer 9218
// with a text, until it is freed.
TEST_F(MaintenanceFaults, TheWriterReadsTheTableOnceTheDiskHasRoom) {
  ASSERT_NO_FATAL_FAILURE(MakeTable(60));
  std::string before;
  const TJournalledRun measured = MeasureSort(Dir.Path, Work.Path, before);
  ASSERT_GT(measured.Total, measured.Finalized + 1);
  const auto refusedWithJournal = [](const std::string& aRead) {
    EXPECT_EQ(aRead.rfind("refused " + std::to_string(zfErrWriteErr) + ": ", 0), 0u) << aRead.substr(0, 2000);
    EXPECT_NE(aRead.find(".z$2"), std::string::npos) << "the refusal names the journal: " << aRead.substr(0, 2000);
  };
  const int64_t half = measured.Finalized + (measured.Total - measured.Finalized) / 2;
  const std::pair<bool, int64_t> cases[] = {{false, measured.Finalized + 1}, {false, half}, {true, half}};
  for (const auto& [cursorLeft, call] : cases) {
    {
      SCOPED_TRACE(std::string(cursorLeft ? "a reader's cursor left open, " : "") + "disk full from write call " +
                   std::to_string(call));
      CopyFolder(Dir.Path, Work.Path);
      const TChildRun run = RunInChild([&] {
        TFileFaults faults;
        TChildEngine engine(Work.Path);
        TzfServerDatabase* other = engine.OpenDatabase(engine.OpenSession());
        TzfAbstractCursor* reader = nullptr;
        if (cursorLeft) {
          EXPECT_EQ(other->CursorOpen(reader, u"T", u"", omReadOnly, smShared, 5000, false), 0u);
        }
        TFileFaults::Reset();
        TFileFaults::FailWritesFrom(call);
        EXPECT_NE(SortTable(engine), 0u);
        EXPECT_EQ(JournalFiles(Work.Path), 1);
        refusedWithJournal(ReadOrRefusal(*engine.Db, u"T"));
        if (!reader) {
          // Replacing "T" waits for the journal too, and says so with the code of that text.
          auto dict = SampleDictionary();
          for (const uint32_t r : {engine.Db->TableBuild(true, u"T", u"", dict.get(), tsPersistent, false),
                                   engine.Db->TableEmpty(u"T", u"")})
            refusedWithJournal("refused " + std::to_string(r) + ": " + MessageOf(r));
        }
        TFileFaults::FailWritesFrom(0);
        if (reader) {
          refusedWithJournal(ReadOrRefusal(*engine.Db, u"T"));
          uint8_t* rec = reader->RecordBufferAlloc();
          uint32_t r = reader->SetToBegin();
          if (r == 0) r = reader->RecordGetNext(zfltNoLock, rec);
          EXPECT_EQ(r, zfErrWriteErr);
          EXPECT_NE(MessageOf(r), MessageOf(0)) << "the read says why";
          EXPECT_NE(MessageOf(r).find("write-out"), std::string::npos) << MessageOf(r);
          reader->RecordBufferFree(rec);
          reader->Free();
        }
        for (TzfServerDatabase* db : {engine.Db, other})
          ExpectBeforeOrAfter(ReadOrRefusal(*db, u"T"), before, measured.After);
        EXPECT_EQ(JournalFiles(Work.Path), 0) << "the journal was replayed";
        return std::string();
      });
      EXPECT_TRUE(run.Succeeded()) << run.Describe();
    }
  }
}

// The journal ("*.z$2") of aDir; empty when there is none.
std::filesystem::path JournalOf(const std::filesystem::path& aDir) {
  for (const auto& e : std::filesystem::directory_iterator(aDir))
    if (e.path().extension() == ".z$2") return e.path();
  return {};
}

std::string FileText(const std::filesystem::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A sort's write-out fails half-way on a full disk and its process dies, leaving a complete journal
// and "T" half written; then the journal is damaged on disk: its first record's signature
// overwritten, or the journal cut to its 32-byte header (its records counted). A fresh process can
// read neither which tables the commit wrote nor what they held before: it refuses "T" and "U"
// (every table of the folder, as no whole record names a file) with a message that names the journal and its damage and the recover
// as the remedy, and keeps the journal as it is. The tables stay refused once the journal is moved
// out of the folder (every table file was marked half-written when the journal was found), also in
// the next fresh process; the engine's table recover that the text names gives "T" back.
TEST_F(MaintenanceFaults, ADamagedOrCutJournalRefusesTheTablesInAFreshProcess) {
  TJournalledRun measured;
  ASSERT_NO_FATAL_FAILURE(MakeTablesTAndU(measured));
  struct TCase {
    const char* Name;
    std::function<void(std::string&)> Damage;
    const char* Says;
  } cases[] = {
      {"first record's signature", [](std::string& aJournal) { aJournal.replace(32, 4, "XXXX"); },
       "a damaged record at offset 32 (no record signature)"},
      {"cut to its header", [](std::string& aJournal) { aJournal.resize(32); }, "a record cut short at offset 32"},
  };
  const TChildRun died = SortOnAFullDisk(measured.Finalized + (measured.Total - measured.Finalized) / 2,
                                         [](TChildEngine&, uint32_t aCode) {
                                           EXPECT_NE(aCode, 0u);
                                           ::kill(::getpid(), SIGKILL);
                                           return std::string();
                                         });
  TFileFaults::Reset();
  ASSERT_TRUE(died.Killed()) << died.Describe();
  const std::filesystem::path journal = JournalOf(Work.Path);
  ASSERT_FALSE(journal.empty());
  const std::string complete = FileText(journal);
  ASSERT_GT(complete.size(), 32u);
  ASSERT_NE(complete.substr(4, 4), std::string(4, '\0')) << "the journal is complete";
  TempDir killed;
  CopyFolder(Work.Path, killed.Path);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CopyFolder(killed.Path, Work.Path);
    std::string bytes = complete;
    c.Damage(bytes);
    {
      std::ofstream out(journal, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    const TChildRun fresh = RunInChild([&] {
      TChildEngine engine(Work.Path);
      for (const char16_t* table : {u"T", u"U"}) {
        const std::string read = ReadOrRefusal(*engine.Db, table);
        EXPECT_EQ(read.rfind("refused " + std::to_string(zfErrWriteErr) + ": ", 0), 0u) << read.substr(0, 2000);
        EXPECT_NE(read.find(journal.filename().string()), std::string::npos) << read;
        EXPECT_NE(read.find(c.Says), std::string::npos) << read;
        EXPECT_NE(read.find("then recover each table of the folder. Recover the table with the engine's table "
                            "recover"),
                  std::string::npos)
            << read;
        EXPECT_NE(read.find("marked half-written"), std::string::npos) << read;
      }
      return std::string();
    });
    EXPECT_TRUE(fresh.Succeeded()) << fresh.Describe();
    EXPECT_EQ(FileText(journal), bytes) << "the journal stays as it is";
    // The user moves the journal away: the tables are refused as half-written, naming the remedy.
    std::filesystem::rename(journal, killed.Path / "moved.journal");
    const TChildRun moved = RunInChild([&] {
      TChildEngine engine(Work.Path);
      for (const char16_t* table : {u"T", u"U"}) {
        const std::string read = ReadOrRefusal(*engine.Db, table);
        EXPECT_EQ(read.rfind("refused " + std::to_string(zfErrFileCorrupt) + ": ", 0), 0u) << read.substr(0, 2000);
        EXPECT_NE(read.find("half-written"), std::string::npos) << read;
        EXPECT_NE(read.find("engine's table recover (TableRecover"), std::string::npos) << read;
      }
      // The remedy works: the recover salvages what "T" holds (its files may hold part of the sort).
      TzfAbstractTaskInfo* task = nullptr;
      EXPECT_EQ(engine.Db->TableRecover(u"T", u"", task), 0u);
      if (task) {
        TzfTaskStatus status;
        bool done = false;
        while (task->GetStatus(done, status) == 0 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(status.tsErrorCode, 0u);
        task->Free();
      }
      return ReadOrRefusal(*engine.Db, u"T_Recovered");
    });
    EXPECT_TRUE(moved.Succeeded()) << moved.Describe();
    EXPECT_EQ(moved.Output.rfind("== storage order", 0), 0u) << moved.Output.substr(0, 2000);
    std::filesystem::remove(killed.Path / "moved.journal");
  }
}

// A damaged journal found while another process (one opened for reading only) holds "U" open: the
// half-written mark cannot be set on "U" then. The refusal does not claim that every table file is
// marked; once the holder has gone, the next refusal marks "U" too, so that "U" stays refused after
// the journal is moved out of the folder.
TEST_F(MaintenanceFaults, ADamagedJournalMarksATableHeldByAReaderOnceItLetsGo) {
  TJournalledRun measured;
  ASSERT_NO_FATAL_FAILURE(MakeTablesTAndU(measured));
  const TChildRun died = SortOnAFullDisk(measured.Finalized + (measured.Total - measured.Finalized) / 2,
                                         [](TChildEngine&, uint32_t aCode) {
                                           EXPECT_NE(aCode, 0u);
                                           ::kill(::getpid(), SIGKILL);
                                           return std::string();
                                         });
  TFileFaults::Reset();
  ASSERT_TRUE(died.Killed()) << died.Describe();
  const std::filesystem::path journal = JournalOf(Work.Path);
  ASSERT_FALSE(journal.empty());
  std::string bytes = FileText(journal);
  ASSERT_GT(bytes.size(), 16u);
  bytes.replace(12, 4, "XXXX");
  TempDir aside;
  std::filesystem::rename(journal, aside.Path / "journal");
  // The reader opens "U" before the journal is back, so its open is not refused.
  TLiveChild holder([&](TLiveChild& aParent) {
    TChildEngine engine(Work.Path, 1u << seoReadOnly);
    TzfAbstractCursor* cursor = nullptr;
    EXPECT_EQ(engine.Db->CursorOpen(cursor, u"U", u"", omReadOnly, smShared, 5000, false), 0u);
    aParent.Say("holding");
    aParent.Hear();
    if (cursor) cursor->Free();
    return std::string();
  });
  ASSERT_EQ(holder.Hear(), "holding");
  {
    std::ofstream out(journal, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  TLiveChild fresh([&](TLiveChild& aParent) {
    TChildEngine engine(Work.Path);
    const std::string held = ReadOrRefusal(*engine.Db, u"U");
    EXPECT_EQ(held.rfind("refused " + std::to_string(zfErrWriteErr) + ": ", 0), 0u) << held.substr(0, 2000);
    EXPECT_EQ(held.find("Every table file of the folder is marked"), std::string::npos)
        << "\"U\" could not be marked while another process held it: " << held;
    aParent.Say("read");
    aParent.Hear();
    const std::string free = ReadOrRefusal(*engine.Db, u"U");
    EXPECT_NE(free.find("Every table file of the folder is marked"), std::string::npos) << free;
    return std::string();
  });
  ASSERT_EQ(fresh.Hear(), "read");
  holder.Say("go");
  const TChildRun heldRun = holder.Wait();
  EXPECT_TRUE(heldRun.Succeeded()) << heldRun.Describe();
  fresh.Say("again");
  const TChildRun freshRun = fresh.Wait();
  EXPECT_TRUE(freshRun.Succeeded()) << freshRun.Describe();
  std::filesystem::rename(journal, aside.Path / "moved");
  const TChildRun moved = RunInChild([&] {
    TChildEngine engine(Work.Path);
    return ReadOrRefusal(*engine.Db, u"U");
  });
  EXPECT_TRUE(moved.Succeeded()) << moved.Describe();
  EXPECT_EQ(moved.Output.rfind("refused " + std::to_string(zfErrFileCorrupt) + ": ", 0), 0u)
      << "\"U\" stays refused once the journal is gone: " << moved.Output.substr(0, 2000);
}

// W's sort fails part-way through its write-out on a full disk and W dies. R, which opened the
// folder while W held it (so for reading only), replays the journal at its next open of "T",
// holding the folder's "zfTrans.cfg" for just that; X opens the folder in the middle of that replay,
// so for reading only too, and its build is refused naming R. Once R's replay has ended and R has
// gone, X writes without opening anything anew: it builds a table and inserts into "T", which holds
// the table as the replay left it and X's record.
TEST_F(MaintenanceFaults, AProcessOpenedDuringAnotherOnesReplayWritesOnceItEnds) {
  ASSERT_NO_FATAL_FAILURE(MakeTable());
  std::string before;
  const TJournalledRun measured = MeasureSort(Dir.Path, Work.Path, before);
  ASSERT_GT(measured.Total, measured.Finalized + 1);
  const int64_t call = measured.Finalized + (measured.Total - measured.Finalized) / 2;
  CopyFolder(Dir.Path, Work.Path);
  TLiveChild writer([&](TLiveChild& aParent) {
    TFileFaults faults;
    TChildEngine engine(Work.Path);
    TFileFaults::Reset();
    TFileFaults::FailWritesFrom(call);
    EXPECT_NE(SortTable(engine), 0u);
    aParent.Say("failed");
    aParent.Hear();
    ::kill(::getpid(), SIGKILL);
    return std::string();
  });
  ASSERT_EQ(writer.Hear(), "failed");
  TFileFaults::FailWritesFrom(0);
  TLiveChild replayer([&](TLiveChild& aParent) {
    TFileFaults faults;
    TChildEngine engine(Work.Path);
    aParent.Say("open");
    aParent.Hear();
    TFileFaults::PauseBeforeNextWrite(int32_t(::getpid()));
    ExpectBeforeOrAfter(ReadOrRefusal(*engine.Db, u"T"), before, measured.After);
    return std::string();
  });
  ASSERT_EQ(replayer.Hear(), "open");
  writer.Say("die");
  EXPECT_TRUE(writer.Wait().Killed());
  replayer.Say("replay");
  ASSERT_TRUE(TFileFaults::WaitUntilPaused(replayer.Pid)) << "the replay did not begin";
  const pid_t replayerPid = replayer.Pid;
  TLiveChild late([&](TLiveChild& aParent) {
    TChildEngine engine(Work.Path);
    auto dict = SampleDictionary();
    const uint32_t held = engine.Db->TableBuild(false, u"N", u"", dict.get(), tsPersistent, false);
    EXPECT_EQ(held, zfErrReadOnlyDb);
    EXPECT_NE(MessageOf(held).find("process " + std::to_string(replayerPid)), std::string::npos) << MessageOf(held);
    aParent.Say("opened");
    aParent.Hear();
    EXPECT_EQ(engine.Db->TableBuild(false, u"N", u"", dict.get(), tsPersistent, false), 0u)
        << MessageOf(zfErrReadOnlyDb);
    EXPECT_EQ(InsertSampleRecord(*engine.Db, u"T", 1000), 0u);
    return SnapshotT(engine);
  });
  ASSERT_EQ(late.Hear(), "opened");
  TFileFaults::Resume();
  const TChildRun replayed = replayer.Wait();
  EXPECT_TRUE(replayed.Succeeded()) << replayed.Describe();
  EXPECT_EQ(JournalFiles(Work.Path), 0) << "the journal was replayed";
  late.Say("go");
  const TChildRun wrote = late.Wait();
  EXPECT_TRUE(wrote.Succeeded()) << wrote.Describe();
  EXPECT_NE(wrote.Output.find("\n1000|added|"), std::string::npos) << wrote.Output.substr(0, 2000);
}

}  // namespace
}  // namespace zf::test
