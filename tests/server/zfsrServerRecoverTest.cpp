// The table recover end to end: sample log tables made through the engine, damaged on disk block
// by block, recovered by the background task while the test polls its status; then the block
// counts, the records of "_Recovered" and "_Failed", auto-increment counters, start failures,
// cancels, and a recover beside polling, cancelling and another session's reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "dictionary/zfsdStorageDescriptor.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllStreams.h"
#include "platform/os/osSystem.h"
#include "index/zfseIndexEngineStaticKeyBstarTreeBulk.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerFolder.h"
#include "server/zfsrServerRecover.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTableCursor.h"
#include "server/zfsrServerTransaction.h"
#include "storage/zfseRecordEngineStatic.h"
#include "storage/zfseRecordEngineVariable.h"
#include "storage/zfsrFileImpl.h"
#include "storage/zfsrRecordEngineBase.h"
#include "storage/zfsrStreamEngineBase.h"
#include "tests/foundation/zfCaptureLog.h"
#include "tests/server/zfsrServerCursorTestUtil.h"
#include "tests/storage/zfseFailingTempStorage.h"
#include "tools/zftableKit.h"
#include "tools/zftableLog.h"

namespace zf::test {
namespace {

bool Logged(CaptureLog& aLog, const UnicodeString& aText) {
  for (const auto& e : aLog.Entries)
    if (e.Msg.find(aText) != UnicodeString::npos) return true;
  return false;
}

struct TOutcome {
  uint32_t Code = 0;
  TzfTaskStatus Status;
  std::set<int32_t> Recovered, Failed;
};

class TableRecover : public CursorTest {
 public:
  using CursorTest::OpenDb;
  using CursorTest::OpenSession;
  void SetUp() override {
    CursorTest::SetUp();
    Session = OpenSession();
    Db = OpenDb(Session, omReadWrite);
  }
  // The log table "Log" with aRecords records; every aInvalidEvery-th breaks the level's range.
  void MakeLog(uint32_t aRecords, uint32_t aInvalidEvery = 0) {
    kit::TLogOptions o;
    o.Records = aRecords;
    o.InvalidEvery = aInvalidEvery;
    kit::FillLogTable(*Db, u"Log", o);
    // The files on disk are what the recover reads: nothing of the table stays open.
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
  std::string Path(const char* aTable = "Log") const { return (Dir.Path / (std::string(aTable) + ".zf1")).string(); }
  // The blocks of the log table file with their signature and owner.
  std::vector<std::pair<uint32_t, std::string>> Blocks() const {
    std::vector<std::pair<uint32_t, std::string>> list;
    kit::WalkTable(Path(), [&](uint32_t aBlock, const std::string& aSig, int32_t, bool) { list.emplace_back(aBlock, aSig); });
    return list;
  }
  uint32_t FirstBlock(const std::string& aSignature, uint32_t aFrom = 1) const {
    for (auto& [n, sig] : Blocks())
      if (sig == aSignature && n >= aFrom) return n;
    ADD_FAILURE() << "no block " << aSignature;
    return 0;
  }
  void Damage(std::vector<uint32_t> aBlocks, kit::TDamageMode aMode) {
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
    const std::string tmp = Path() + ".tmp";
    kit::DamageTable(Path(), tmp, std::move(aBlocks), aMode, 7);
    std::filesystem::rename(tmp, Path());
  }
  // The IDs of every record of aTable (a missing table: none).
  std::set<int32_t> Ids(const UnicodeString& aTable) {
    std::set<int32_t> ids;
    TzfServerTableCursor* c = nullptr;
    if (zfOpenTableCursor(Db, aTable, u"", omReadOnly, smShared, 2000, c) != 0) return ids;
    uint8_t* rec = c->RecordBufferAlloc();
    EXPECT_EQ(c->SetToBegin(), 0u);
    while (c->RecordGetNext(zfltNoLock, rec) == 0) ids.insert(c->GetFieldAsVariant(rec, 0).AsInteger());
    c->RecordBufferFree(rec);
    c->Free();
    return ids;
  }
  static void WaitFor(TzfAbstractTaskInfo* aTask, TzfTaskStatus& aStatus) {
    bool done = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done && std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(aTask->GetStatus(done, aStatus), 0u);
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(done);
  }
  // aEnded, when given, sees the finished recover's container before the task is freed.
  TOutcome Recover(const std::function<void(TzfServerRecoverContainer&)>& aEnded = nullptr) {
    TOutcome o;
    TzfAbstractTaskInfo* task = nullptr;
    o.Code = Db->TableRecover(u"Log", u"", task);
    if (o.Code != 0) {
      EXPECT_EQ(task, nullptr);
      return o;
    }
    EXPECT_NE(task, nullptr);
    WaitFor(task, o.Status);
    if (aEnded) aEnded(*dynamic_cast<TzfServerRecoverTaskInfo&>(*task).Container());
    task->Free();
    o.Recovered = Ids(u"Log_Recovered");
    o.Failed = Ids(u"Log_Failed");
    return o;
  }
  // Recover of a table whose records a writer made, each as it stored it: the task ends without an
  // error and trusts every record. aOut: its outcome.
  void RecoverTrustingAll(TOutcome& aOut) {
    std::vector<int64_t> untrusted;
    aOut = Recover([&](TzfServerRecoverContainer& c) { untrusted = c.srcUntrustedRecords; });
    ASSERT_EQ(aOut.Code, 0u);
    EXPECT_EQ(aOut.Status.tsErrorCode, 0u);
    EXPECT_TRUE(untrusted.empty());
  }
  // The IDs of the source's records by the block that holds them (a record's bookmark is its
  // reference: block number in the high 32 bits).
  std::map<uint32_t, std::set<int32_t>> IdsByBlock() {
    std::map<uint32_t, std::set<int32_t>> byBlock;
    TzfAbstractCursor* c = nullptr;
    EXPECT_EQ(Db->CursorOpen(c, u"Log", u"", omReadOnly, smShared, 2000, false), 0u);
    uint8_t* rec = c->RecordBufferAlloc();
    EXPECT_EQ(c->SetToBegin(), 0u);
    uint8_t bookmark[8];
    while (c->RecordGetNext(zfltNoLock, rec) == 0) {
      EXPECT_EQ(c->GetBookmark(bookmark, 8), 0u);
      byBlock[zfRefBlock(int64_t(zfGetLE64(bookmark)))].insert(c->GetFieldAsVariant(rec, 0).AsInteger());
    }
    c->RecordBufferFree(rec);
    c->Free();
    EXPECT_EQ(Session->CloseInactiveTables(), 0u);
    return byBlock;
  }
  // Starts the recover of "Log" with the event log in aLog, lets aBeforeStart attach to the
  // first node's cursors, waits for the end and calls aBeforeFree (the node's cursors still stand).
  TzfTaskStatus RunRecover(CaptureLog& aLog, const std::function<void(TzfServerRecoverNode&)>& aBeforeStart,
                           const std::function<void()>& aBeforeFree = nullptr) {
    Engine->SetEventLog(&aLog);
    Engine->SetEventLogEnabled(true);
    TzfTaskStatus status;
    TzfAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(Db->sdTableRecover(u"Log", u"", task), 0u);
    if (task) {
      auto* recover = static_cast<TzfServerRecoverTaskInfo*>(task);
      aBeforeStart(*recover->Container()->srcNodes[0]);
      recover->StartThread(2000);
      WaitFor(task, status);
      if (aBeforeFree) aBeforeFree();
      task->Free();
    }
    Engine->SetEventLog(nullptr);
    return status;
  }
  std::string FileBytes() const {
    std::ifstream in(Path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void WriteFileBytes(const std::string& aBytes) const {
    std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
    out.write(aBytes.data(), std::streamsize(aBytes.size()));
  }
  // The heap blocks of the table file by owner ID, read through the table's own file (deciphered).
  std::map<int32_t, std::vector<uint32_t>> HeapBlocksByOwner() {
    std::map<int32_t, std::vector<uint32_t>> byOwner;
    TzfServerTableCursor* c = nullptr;
    EXPECT_EQ(zfOpenTableCursor(Db, u"Log", u"", omReadOnly, smShared, 2000, c), 0u);
    if (!c) return byOwner;
    TzfBaseFile& file = *c->Table()->sbtRoot->srtFiles[0];
    file.IterateBlocks(nullptr, [&](void*, TzfBlockNumber aBlock, PzfBlock aData, const TzfBlockReadFailure*) {
      if (aData && zfGetBlockSignature(aData) == kzfHeapDataBlockSignature)
        byOwner[file.fiHeaderAccessFactory->GetID(aData)].push_back(aBlock);
      return birContinue;
    });
    c->Free();
    EXPECT_EQ(Session->CloseInactiveTables(), 0u);
    return byOwner;
  }
  // The offsets in the file of the record counts the table stores: the words that a delete of one
  // record takes from aCount to aCount - 1. The file is put back byte for byte afterwards.
  std::vector<size_t> StoredCountOffsets(uint32_t aCount) {
    const std::string before = FileBytes();
    TzfAbstractCursor* c = nullptr;
    EXPECT_EQ(Db->CursorOpen(c, u"Log", u"", omReadWrite, smExclusive, 2000, false), 0u);
    if (c) {
      EXPECT_EQ(c->SetToBegin(), 0u);
      uint8_t* rec = c->RecordBufferAlloc();
      EXPECT_EQ(c->RecordGetNext(zfltNoLock, rec), 0u);
      EXPECT_EQ(c->RecordDelete(nullptr), 0u);
      c->RecordBufferFree(rec);
      c->Free();
    }
    EXPECT_EQ(Session->CloseInactiveTables(), 0u);
    const std::string after = FileBytes();
    WriteFileBytes(before);
    std::vector<size_t> places;
    for (size_t at = 0; at + 4 <= std::min(before.size(), after.size()); ++at)
      if (zfGetLE32(reinterpret_cast<const uint8_t*>(before.data()) + at) == aCount &&
          zfGetLE32(reinterpret_cast<const uint8_t*>(after.data()) + at) == aCount - 1)
        places.push_back(at);
    EXPECT_FALSE(places.empty());
    return places;
  }
  uint32_t FileBlocks(const char* aTable = "Log") const {
    return uint32_t(std::filesystem::file_size(Path(aTable)) / 4096);
  }
  static std::set<int32_t> Range(int32_t aFrom, int32_t aTo) {
    std::set<int32_t> s;
    for (int32_t i = aFrom; i <= aTo; ++i) s.insert(i);
    return s;
  }

  TzfServerSession* Session = nullptr;
  TzfServerDatabase* Db = nullptr;
};

TEST_F(TableRecover, UndamagedTableSplitsByValidationAndCountsEveryBlock) {
  MakeLog(600, 10);
  const uint32_t total = FileBlocks();
  const TOutcome o = Recover();
  ASSERT_EQ(o.Code, 0u);
  EXPECT_EQ(o.Status.tsErrorCode, 0u);
  EXPECT_EQ(o.Status.tsTotalRecs, total) << "one file holds the records: all its blocks are walked";
  EXPECT_EQ(o.Status.tsRecsRead, total);
  EXPECT_EQ(o.Status.tsRecsWritten, total);
  EXPECT_EQ(o.Status.tsPercentDone, 100);
  std::set<int32_t> invalid, valid;
  for (int32_t id = 1; id <= 600; ++id) (id % 10 == 0 ? invalid : valid).insert(id);
  EXPECT_EQ(o.Recovered, valid);
  EXPECT_EQ(o.Failed, invalid) << "records the validation refuses land in the failed table";
}

TEST_F(TableRecover, DamagedBlocksLoseOnlyTheirOwnRecords) {
  MakeLog(1500);
  const uint32_t record = FirstBlock("ZFDH", 5);
  const uint32_t index = FirstBlock("ZFIH");
  const std::set<int32_t> inBlock = IdsByBlock()[record];
  ASSERT_FALSE(inBlock.empty());
  Damage({record, index}, kit::TDamageMode::Zero);
  const uint32_t total = FileBlocks();
  CaptureLog log;
  Engine->SetEventLog(&log);
  Engine->SetEventLogEnabled(true);
  const TOutcome o = Recover();
  Engine->SetEventLog(nullptr);
  EXPECT_TRUE(Logged(log, u"indexes of \"Log\" could not be opened")) << "the index failure is logged";
  ASSERT_EQ(o.Code, 0u) << "a damaged index never stops the recover from starting";
  EXPECT_EQ(o.Status.tsErrorCode, 0u);
  EXPECT_EQ(o.Status.tsRecsRead, total);
  EXPECT_EQ(o.Status.tsRecsWritten, total) << "a zeroed block is still a readable block";
  std::set<int32_t> expected = Range(1, 1500);
  for (int32_t id : inBlock) expected.erase(id);
  EXPECT_EQ(o.Recovered, expected);
  EXPECT_TRUE(o.Failed.empty());
}

// A record block of a half-written file with a later LSN than block 0's was written by a write-out
// that never reached block 0 (it is written last). Where a power loss may have come since (the mark
// beside another boot's identity), the device may have kept some of that block's 512-byte sectors
// and lost the others: a record that crosses a sector edge there may be cut from two versions and
// goes to the failed table, kept and untrusted; every other record comes back. Nothing goes there
// from a file whose blocks are all as old as block 0, whose mark was set in the running boot (a
// killed write-out leaves whole pages in the system's cache), that carries no mark, or a fail-safe
// commit's (which writes no boot beside it: a kill looks the same).
TEST_F(TableRecover, RecordsCrossingASectorEdgeOfAWriteOutAPowerLossMayHaveTornGoToTheFailedTable) {
  std::array<uint8_t, 16> thisBoot{};
  if (!os::BootId(thisBoot)) GTEST_SKIP() << "the system tells no boot identity";
  const struct {
    const char* What;
    uint8_t Mark;
    bool ThisBoot, LaterBlock, Torn;
  } cases[] = {
      {"half-written beside another boot, a block of a later LSN", 1, false, true, true},
      {"unsynced beside another boot, a block of a later LSN", 2, false, true, true},
      {"half-written beside another boot, no block later than block 0", 1, false, false, false},
      {"half-written beside the running boot, a block of a later LSN", 1, true, true, false},
      {"no mark, a block of a later LSN", 0, false, true, false},
      {"a fail-safe commit's mark beside another boot, a block of a later LSN", 3, false, true, false},
  };
  for (const bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable" : "static");
    kit::TLogOptions options;
    options.Records = 1500;
    options.MemoEvery = 0;
    options.Variable = variable;
    kit::FillLogTable(*Db, u"Log", options);
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
    const uint32_t block = FirstBlock(variable ? "ZFHD" : "ZFDH", 5);
    const std::set<int32_t> inBlock = IdsByBlock()[block];
    ASSERT_FALSE(inBlock.empty());
    const std::string original = FileBytes();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.What);
      std::string bytes = original;
      auto* b = reinterpret_cast<uint8_t*>(bytes.data());
      b[19] = c.Mark;
      for (size_t i = 0; i < 16; ++i) b[184 + i] = c.Mark == 0 ? 0 : c.ThisBoot ? thisBoot[i] : uint8_t(thisBoot[i] ^ 0x5A);
      if (c.LaterBlock) zfPutLE64(b + size_t(block) * 4096 + 8, zfGetLE64(b + 8) + 1);
      WriteFileBytes(bytes);
      CaptureLog log;
      Engine->SetEventLog(&log);
      Engine->SetEventLogEnabled(true);
      std::vector<int64_t> untrusted;
      const TOutcome o = Recover([&](TzfServerRecoverContainer& aContainer) { untrusted = aContainer.srcUntrustedRecords; });
      Engine->SetEventLog(nullptr);
      ASSERT_EQ(o.Code, 0u);
      EXPECT_EQ(o.Status.tsErrorCode, 0u);
      std::set<int32_t> all = o.Recovered;
      all.insert(o.Failed.begin(), o.Failed.end());
      EXPECT_EQ(all, Range(1, 1500));
      EXPECT_EQ(o.Recovered.size() + o.Failed.size(), 1500u);
      EXPECT_EQ(untrusted.size(), o.Failed.size());
      EXPECT_EQ(Logged(log, u"crossed the edge of a sector"), c.Torn);
      if (!c.Torn) {
        EXPECT_TRUE(o.Failed.empty());
        continue;
      }
      // Some but not all of that block's records, and no other.
      EXPECT_FALSE(o.Failed.empty());
      EXPECT_LT(o.Failed.size(), inBlock.size());
      EXPECT_TRUE(std::includes(inBlock.begin(), inBlock.end(), o.Failed.begin(), o.Failed.end()));
    }
    WriteFileBytes(original);
    for (const UnicodeString table : {u"Log", u"Log_Recovered", u"Log_Failed"}) ASSERT_EQ(Db->TableDelete(table, u""), 0u);
  }
}

// Whatever a record block holds after damage, the walk ends clean, counts every block, and the
// records of every other block are all recovered. An owner ID beyond anything the table names
// (checked against the owner map) makes the block one of no known owner.
TEST_F(TableRecover, AnyDamageOfOneRecordBlockSparesTheOthers) {
  struct TCase {
    const char* Name;
    std::function<void(TableRecover&, uint32_t)> Spoil;
  };
  auto damage = [](kit::TDamageMode aMode) {
    return [aMode](TableRecover& t, uint32_t aBlock) { t.Damage({aBlock}, aMode); };
  };
  const TCase cases[] = {
      {"zero", damage(kit::TDamageMode::Zero)},
      {"random", damage(kit::TDamageMode::Random)},
      {"bitflip", damage(kit::TDamageMode::BitFlip)},
      {"owner far beyond the map",
       [](TableRecover& t, uint32_t aBlock) {
         std::fstream f(t.Path(), std::ios::in | std::ios::out | std::ios::binary);
         uint8_t owner[4];
         zfPutLE32(owner, 0x7FFFFFF0u);
         f.seekp(std::streamoff(aBlock) * 4096 + 4092);  // the owner ID in the block's trailer
         f.write(reinterpret_cast<const char*>(owner), 4);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeLog(800);
    const uint32_t record = FirstBlock("ZFDH", 5);
    auto byBlock = IdsByBlock();
    ASSERT_FALSE(byBlock[record].empty());
    std::set<int32_t> others;
    for (auto& [block, ids] : byBlock)
      if (block != record) others.insert(ids.begin(), ids.end());
    c.Spoil(*this, record);
    const uint32_t total = FileBlocks();
    const TOutcome o = Recover();
    ASSERT_EQ(o.Code, 0u);
    EXPECT_EQ(o.Status.tsErrorCode, 0u);
    EXPECT_EQ(o.Status.tsRecsRead, total);
    EXPECT_EQ(o.Status.tsRecsWritten, total);
    for (int32_t id : others) EXPECT_TRUE(o.Recovered.count(id)) << id;
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
}

TEST_F(TableRecover, TruncatedTailCountsTheUnreadableBlockAsReadOnly) {
  MakeLog(1500);
  const uint32_t before = FileBlocks();
  const uint32_t cut = FirstBlock("ZFDH", before / 2);
  std::set<int32_t> kept;
  for (auto& [block, ids] : IdsByBlock())
    if (block < cut) kept.insert(ids.begin(), ids.end());
  ASSERT_LT(kept.size(), 1500u);
  // Cut in the middle of block `cut`: a partial tail block the walk cannot read.
  std::filesystem::resize_file(Path(), uint64_t(cut) * 4096 + 1000);
  CaptureLog log;
  Engine->SetEventLog(&log);
  Engine->SetEventLogEnabled(true);
  const TOutcome o = Recover();
  Engine->SetEventLog(nullptr);
  EXPECT_TRUE(Logged(log, u"Log.zf1\", block " + rtl::IntToStr(int64_t(cut)) + u" could not be read"))
      << "the unreadable block is logged with its file and number";
  ASSERT_EQ(o.Code, 0u);
  EXPECT_EQ(o.Status.tsTotalRecs, cut);
  EXPECT_EQ(o.Status.tsRecsRead, cut + 1);
  EXPECT_EQ(o.Status.tsRecsWritten, cut);
  EXPECT_EQ(o.Recovered, kept);
}

TEST_F(TableRecover, DeletedRecordsStayDeletedAndOldTargetsAreOverwritten) {
  MakeLog(300);
  {
    TzfAbstractCursor* c = nullptr;
    ASSERT_EQ(Db->CursorOpen(c, u"Log", u"", omReadWrite, smShared, 2000, false), 0u);
    uint8_t* rec = c->RecordBufferAlloc();
    ASSERT_EQ(c->SetToBegin(), 0u);
    for (int32_t i = 0; i < 300 && c->RecordGetNext(zfltNoLock, rec) == 0; ++i)
      if (c->GetFieldAsVariant(rec, 0).AsInteger() % 3 == 0) {
        ASSERT_EQ(c->RecordDelete(rec), 0u);
      }
    c->RecordBufferFree(rec);
    c->Free();
  }
  // Earlier results under both names.
  kit::TLogOptions old;
  old.Records = 5;
  kit::FillLogTable(*Db, u"Log_Recovered", old);
  kit::FillLogTable(*Db, u"Log_Failed", old);
  ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  const TOutcome o = Recover();
  ASSERT_EQ(o.Code, 0u);
  std::set<int32_t> expected;
  for (int32_t id = 1; id <= 300; ++id)
    if (id % 3 != 0) expected.insert(id);
  EXPECT_EQ(o.Recovered, expected);
  EXPECT_TRUE(o.Failed.empty());
}

TEST_F(TableRecover, AutoIncCounterEndsAtLeastAtTheLargestSalvagedValue) {
  MakeLog(200);
  {
    // The source's counter is behind its records (as a damaged header may leave it).
    TzfAbstractCursor* c = nullptr;
    ASSERT_EQ(Db->CursorOpen(c, u"Log", u"", omReadWrite, smExclusive, 2000, false), 0u);
    ASSERT_EQ(c->AutoIncSet(20), 0u);
    c->Free();
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
  const TOutcome o = Recover();
  ASSERT_EQ(o.Code, 0u);
  ASSERT_EQ(o.Recovered.size(), 200u);
  TzfAbstractCursor* c = nullptr;
  ASSERT_EQ(Db->CursorOpen(c, u"Log_Recovered", u"", omReadWrite, smShared, 2000, false), 0u);
  uint32_t value = 0;
  ASSERT_EQ(c->AutoIncGet(value), 0u);
  EXPECT_GE(value, 200u);
  // A new record gets an ID no salvaged record has.
  uint8_t* rec = c->RecordBufferAlloc();
  c->SetFieldFromVariant(rec, 2, rtl::Variant(int32_t(1)));
  ASSERT_EQ(c->RecordInsert(zfltNoLock, rec), 0u);
  EXPECT_GT(c->GetFieldAsVariant(rec, 0).AsInteger(), 200);
  c->RecordBufferFree(rec);
  c->Free();
}

TEST_F(TableRecover, NamedStreamsAreCopiedButNotTheDictionaryOrTheName) {
  MakeLog(10);
  {
    TzfServerRootTable* root = nullptr;
    bool readOnly = false;
    ASSERT_EQ(Db->sdGetTable(root, u"Log", u"", false, readOnly), 0u);
    TzfServerTransaction trans(Engine->seBufferManager.get(), nullptr, nullptr, false, false);
    for (const char16_t* name : {u"Notes", u"$TableName", TzfCopyMarker::kIdStream}) {
      TzfMemoryStream ms;
      const std::string text = "content of the stream";
      ms.Write(text.data(), int32_t(text.size()));
      ms.SetPosition(0);
      ASSERT_EQ(root->srtStreamEngine->WriteNamedStream(&trans, name, ms), 0u);
    }
    trans.Commit();
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
  ASSERT_EQ(Recover().Code, 0u);
  TzfServerRootTable* root = nullptr;
  bool readOnly = false;
  ASSERT_EQ(Db->sdGetTable(root, u"Log_Recovered", u"", false, readOnly), 0u);
  rtl::TStringList names;
  ASSERT_EQ(root->srtStreamEngine->GetNamedStreamList(nullptr, names), 0u);
  std::set<std::u16string> got;
  for (int32_t i = 0; i < names.Count(); ++i) got.insert(names[i]);
  EXPECT_TRUE(got.count(u"Notes"));
  EXPECT_FALSE(got.count(TzfCopyMarker::kIdStream)) << "the recovered table is no working table of a copy";
  TzfMemoryStream ms;
  ASSERT_EQ(root->srtStreamEngine->ReadNamedStream(nullptr, u"Notes", ms), 0u);
  EXPECT_EQ(ms.Size(), 21);
  // The recovered table keeps its own name stream.
  TzfMemoryStream name;
  if (root->srtStreamEngine->ReadNamedStream(nullptr, u"$TableName", name) == 0) {
    EXPECT_NE(name.Size(), 21);
  }
}

// The memo of every record of aTable by ID ("" for NULL).
std::map<int32_t, std::string> Memos(TzfServerDatabase* aDb, const UnicodeString& aTable) {
  std::map<int32_t, std::string> memos;
  TzfAbstractCursor* c = nullptr;
  if (aDb->CursorOpen(c, aTable, u"", omReadOnly, smShared, 2000, false) != 0) return memos;
  uint8_t* rec = c->RecordBufferAlloc();
  EXPECT_EQ(c->SetToBegin(), 0u);
  while (c->RecordGetNext(zfltNoLock, rec) == 0) {
    const int32_t id = c->GetFieldAsVariant(rec, 0).AsInteger();
    bool isNull = true;
    int64_t blob = 0;
    c->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordField(4, rec, isNull, &blob);
    std::string memo;
    if (!isNull) {
      uint32_t len = 0;
      EXPECT_EQ(c->BlobGetLength(4, blob, len, false), 0u);
      TzfMemoryStream ms;
      EXPECT_EQ(c->BlobRead(4, blob, 0, len, ms, false), 0u);
      memo.assign(static_cast<const char*>(ms.Memory()), size_t(ms.Size()));
      EXPECT_FALSE(memo.empty());
    }
    memos[id] = memo;
  }
  c->RecordBufferFree(rec);
  c->Free();
  return memos;
}

TEST_F(TableRecover, BlobsTravelWithTheirRecordsAndABrokenOneSendsItsRecordToFailed) {
  kit::TLogOptions o;
  o.Records = 400;
  o.InvalidEvery = 10;
  o.MemoEvery = 3;
  kit::FillLogTable(*Db, u"Log", o);
  const std::map<int32_t, std::string> source = Memos(Db, u"Log");
  ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  // A BLOB block in the middle of the file.
  std::vector<uint32_t> blobBlocks;
  for (auto& [n, sig] : Blocks())
    if (sig == "ZFHD") blobBlocks.push_back(n);
  ASSERT_GT(blobBlocks.size(), 4u);
  Damage({blobBlocks[blobBlocks.size() / 2]}, kit::TDamageMode::Zero);
  ASSERT_EQ(Recover().Code, 0u);
  const std::map<int32_t, std::string> recovered = Memos(Db, u"Log_Recovered");
  const std::map<int32_t, std::string> failed = Memos(Db, u"Log_Failed");
  EXPECT_EQ(recovered.size() + failed.size(), 400u);
  for (auto& [id, memo] : recovered) {
    EXPECT_NE(id % 10, 0) << id;
    EXPECT_EQ(memo, source.at(id)) << id;
  }
  int broken = 0, invalidWithMemo = 0;
  for (auto& [id, memo] : failed) {
    ASSERT_FALSE(recovered.count(id)) << id;
    if (id % 10 != 0) {
      // A valid record fails only for its BLOB: that BLOB is NULL here.
      EXPECT_FALSE(source.at(id).empty()) << id;
      EXPECT_TRUE(memo.empty()) << id;
      ++broken;
    } else if (!memo.empty()) {
      EXPECT_EQ(memo, source.at(id)) << "a refused record keeps the BLOBs that copy: " << id;
      ++invalidWithMemo;
    }
  }
  EXPECT_GT(broken, 0) << "the zeroed block held some record's BLOB";
  EXPECT_GT(invalidWithMemo, 0);
}

// Both targets are ordinary tables afterwards: every record of each can be deleted again. The failed
// table has no index, so its delete-all walks the variable-length records in file order, stepping
// on from each record it has just deleted.
// Slots of one record block that hold no record the walk can vouch for, each spoilt another way:
// every one goes to the failed table only, is listed as such (never to be put back), and so does
// every record that shares a 512-byte sector with one (the device's damage replaces sectors
// whole); the block's other records are recovered. The records of such sectors keep their memos
// in the failed table.
TEST_F(TableRecover, SlotsThatHoldNoRecordGoToTheFailedTableOnly) {
  MakeLog(200);
  const std::map<int32_t, std::string> memos = Memos(Db, u"Log");
  ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  const uint32_t block = FirstBlock("ZFDH", 5);
  auto byBlock = IdsByBlock();
  ASSERT_GE(byBlock[block].size(), 10u);
  uint32_t usable = 0, length = 0, bitmap = 0;
  std::vector<std::pair<uint32_t, uint32_t>> fields;  // offset and length of ID, Stamp, Level, Text, Memo
  {
    TzfServerTableCursor* c = nullptr;
    ASSERT_EQ(zfOpenTableCursor(Db, u"Log", u"", omReadOnly, smShared, 2000, c), 0u);
    TzfFieldsDescriptor& f = *c->Table()->sbtFieldsDescriptor;
    usable = c->Table()->sbtRoot->srtFiles[0]->fiBlockSizeBytes;
    length = c->Table()->sbtRecordEngine->breRecordLength;
    bitmap = uint32_t(f.GetLogRecLenAlign());
    for (int32_t i = 0; i < 5; ++i) fields.emplace_back(uint32_t(f.Field(i)->fdOffset), uint32_t(f.Field(i)->fdLength));
    c->Free();
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
  const TzfStaticGeometry geo = zfStaticGeometry(usable, length);
  std::string bytes = FileBytes();
  uint8_t* b = reinterpret_cast<uint8_t*>(bytes.data()) + size_t(block) * 4096;
  // The slots in use, in slot order, and the ID each holds.
  std::vector<uint32_t> slots;
  for (uint32_t n = 1; n <= geo.RecsPerBlock; ++n)
    if (zfStaticSlotInUse(b, n)) slots.push_back(n);
  struct TCase {
    const char* Name;
    std::function<void(uint8_t*)> Spoil;
  };
  auto set = [&](uint8_t* aRec, int aField, uint8_t aByte) {
    std::memset(aRec + fields[size_t(aField)].first, aByte, fields[size_t(aField)].second);
  };
  auto nullBit = [&](uint8_t* aRec, int aField, bool aNull) {
    uint8_t& bits = aRec[bitmap + uint32_t(aField) / 8];
    bits = aNull ? uint8_t(bits | (1u << (aField % 8))) : uint8_t(bits & ~(1u << (aField % 8)));
  };
  const TCase cases[] = {
      {"all zeros", [&](uint8_t* r) { std::memset(r, 0, length); }},
      {"zero time stamp", [&](uint8_t* r) { set(r, 1, 0); }},
      {"text without its end", [&](uint8_t* r) { set(r, 3, 'x'); }},
      {"NULL level with bytes", [&](uint8_t* r) {
         set(r, 2, 1);
         nullBit(r, 2, true);
       }},
      {"memo naming BLOB 0", [&](uint8_t* r) {
         set(r, 4, 0);
         nullBit(r, 4, false);
       }},
      {"auto-increment value 0", [&](uint8_t* r) { set(r, 0, 0); }},
      {"random bytes but its ID", [&](uint8_t* r) {
         std::mt19937 random(3);
         for (uint32_t i = fields[0].second; i < length; ++i) r[i] = uint8_t(random());
       }},
  };
  std::set<int32_t> spoilt;
  const std::vector<int32_t> ids(byBlock[block].begin(), byBlock[block].end());
  ASSERT_EQ(ids.size(), slots.size());
  // The sectors of the spoilt slots, and every record that lies in one of them.
  std::set<uint32_t> sectors;
  for (size_t k = 0; k < std::size(cases); ++k)
    for (uint32_t at = geo.SlotOffset(slots[k]); at < geo.SlotOffset(slots[k]) + length; at += 1)
      sectors.insert(at / 512);
  std::set<int32_t> doubtful;
  for (const uint32_t n : slots) {
    const uint8_t* rec = b + geo.SlotOffset(n);
    if (sectors.count(geo.SlotOffset(n) / 512) || sectors.count((geo.SlotOffset(n) + length - 1) / 512))
      doubtful.insert(int32_t(zfGetLE32(rec + fields[0].first)));
  }
  for (size_t k = 0; k < std::size(cases); ++k) {
    uint8_t* rec = b + geo.SlotOffset(slots[k]);
    spoilt.insert(int32_t(zfGetLE32(rec + fields[0].first)));
    cases[k].Spoil(rec);
  }
  ASSERT_GT(doubtful.size(), spoilt.size());
  WriteFileBytes(bytes);
  std::vector<int64_t> untrusted;
  const TOutcome o = Recover([&](TzfServerRecoverContainer& c) { untrusted = c.srcUntrustedRecords; });
  ASSERT_EQ(o.Code, 0u);
  EXPECT_EQ(o.Status.tsErrorCode, 0u);
  EXPECT_EQ(untrusted.size(), doubtful.size());
  std::set<int32_t> others = Range(1, 200);
  for (const int32_t id : doubtful) others.erase(id);
  EXPECT_EQ(o.Recovered, others);
  for (const int32_t id : o.Failed) EXPECT_FALSE(o.Recovered.count(id)) << id;
  // The records of those sectors that were not spoilt keep their memos there.
  const std::map<int32_t, std::string> failedMemos = Memos(Db, u"Log_Failed");
  for (const int32_t id : doubtful)
    if (!spoilt.count(id)) {
      ASSERT_TRUE(failedMemos.count(id)) << id;
      EXPECT_EQ(failedMemos.at(id), memos.at(id)) << id;
    }
}

// A static block whose free-slot chain damage sends into a live slot keeps that slot's record; a
// freed slot whose bit is set where the count cannot settle it either goes to the failed table
// only, counted, and costs no live record of its block.
TEST_F(TableRecover, ADamagedFreeSlotChainCostsNoLiveRecord) {
  MakeLog(200);
  {
    TzfAbstractCursor* c = nullptr;
    ASSERT_EQ(Db->CursorOpen(c, u"Log", u"", omReadWrite, smShared, 2000, false), 0u);
    uint8_t* rec = c->RecordBufferAlloc();
    ASSERT_EQ(c->SetToBegin(), 0u);
    while (c->RecordGetNext(zfltNoLock, rec) == 0)
      if (c->GetFieldAsVariant(rec, 0).AsInteger() % 3 == 0) {
        ASSERT_EQ(c->RecordDelete(rec), 0u);
      }
    c->RecordBufferFree(rec);
    c->Free();
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
  std::set<int32_t> live;
  for (int32_t id = 1; id <= 200; ++id)
    if (id % 3 != 0) live.insert(id);
  const uint32_t block = FirstBlock("ZFDH", 5);
  uint32_t usable = 0, length = 0;
  {
    TzfServerTableCursor* c = nullptr;
    ASSERT_EQ(zfOpenTableCursor(Db, u"Log", u"", omReadOnly, smShared, 2000, c), 0u);
    usable = c->Table()->sbtRoot->srtFiles[0]->fiBlockSizeBytes;
    length = c->Table()->sbtRecordEngine->breRecordLength;
    c->Free();
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
  const TzfStaticGeometry geo = zfStaticGeometry(usable, length);
  const std::string sound = FileBytes();
  const uint8_t* b = reinterpret_cast<const uint8_t*>(sound.data()) + size_t(block) * 4096;
  ASSERT_TRUE(zfCheckStaticBlock(b, geo, block).Valid);
  const uint32_t head = zfGetLE16(b + 28);
  ASSERT_GE(head, 1u);
  uint32_t used = 0;
  for (uint32_t n = geo.RecsPerBlock; n >= 1 && used == 0; --n)
    if (zfStaticSlotInUse(b, n)) used = n;
  ASSERT_NE(used, 0u);
  struct TCase {
    const char* Name;
    std::function<void(uint8_t*)> Spoil;
    size_t Untrusted;
  };
  const TCase cases[] = {
      {"the first free slot's link names a live slot", [&](uint8_t* p) { zfPutLE32(p + geo.SlotOffset(head), used); }, 0},
      {"the first free slot names a live slot", [&](uint8_t* p) { zfPutLE16(p + 28, uint16_t(used)); }, 0},
      {"a freed slot's bit set and the count zeroed",
       [&](uint8_t* p) {
         p[32 + (head - 1) / 8] |= uint8_t(1u << ((head - 1) % 8));
         zfPutLE16(p + 30, 0);
       },
       1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string bytes = sound;
    c.Spoil(reinterpret_cast<uint8_t*>(bytes.data()) + size_t(block) * 4096);
    WriteFileBytes(bytes);
    std::vector<int64_t> untrusted;
    const TOutcome o = Recover([&](TzfServerRecoverContainer& r) { untrusted = r.srcUntrustedRecords; });
    ASSERT_EQ(o.Code, 0u);
    EXPECT_EQ(o.Status.tsErrorCode, 0u);
    EXPECT_EQ(o.Recovered, live);
    EXPECT_EQ(o.Failed.size(), c.Untrusted);
    EXPECT_EQ(untrusted.size(), c.Untrusted);
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
}

// The records of aTable (a missing table: -1).
int64_t RecordsOf(TzfServerDatabase* aDb, const UnicodeString& aTable) {
  TzfAbstractCursor* c = nullptr;
  if (aDb->CursorOpen(c, aTable, u"", omReadOnly, smShared, 2000, false) != 0) return -1;
  uint32_t n = 0;
  EXPECT_EQ(c->GetRecordCountEx(rcoTotalRecordCount, n, false), 0u);
  c->Free();
  return n;
}

// Sound records are never judged by being zero: in a table of eight fields none NULL, a record of
// zero values (0, False, 0, 0, midnight, "", 0, 0) is all zero bytes, as a writer stores it; with
// Booleans stored as 1 and as $FF (the client's true), every record of an undamaged table comes
// back under the name and none is taken for a slot that held no record. Both record engines.
TEST_F(TableRecover, RecordsOfZeroValuesAreRecoveredAsRecords) {
  for (const bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable" : "static");
    auto d = std::make_unique<TzfServerDataDict>();
    if (variable) kit::UseVariableRecordEngine(*d);
    TzfFieldsDescriptor& f = *d->tdFieldsDescriptor;
    const TzfFieldType types[] = {zftInt32, zftBoolean, zftInt16, zftDouble, zftTime, zftNullString, zftInt64, zftWord16};
    for (size_t i = 0; i < std::size(types); ++i)
      f.AddField(rtl::u16(std::string(1, char('A' + i))), u"", types[i], types[i] == zftNullString ? 20 : 0, 0, false,
                 nullptr);
    Build(Db, u"Log", d.get());
    TzfServerTableCursor* t = Open(Db, u"Log");
    TzfFieldsDescriptor& fields = *t->Table()->sbtFieldsDescriptor;
    const uint32_t records = 400;
    for (uint32_t i = 0; i < records; ++i) {
      Buffer b(t);
      const bool zero = i % 3 == 0;
      t->SetFieldFromVariant(b.P, 0, rtl::Variant(int32_t(zero ? 0 : i)));
      t->SetFieldFromVariant(b.P, 1, rtl::Variant(bool(!zero && i % 2)));
      t->SetFieldFromVariant(b.P, 2, rtl::Variant(int16_t(zero ? 0 : i % 300)));
      t->SetFieldFromVariant(b.P, 3, rtl::Variant(zero ? 0.0 : i / 7.0));
      t->SetFieldFromVariant(b.P, 4, rtl::Variant::FromDate(zero ? 0.0 : (i % 86400) / 86400.0));
      t->SetFieldFromVariant(b.P, 5, rtl::Variant(UnicodeString(zero ? u"" : u"abc")));
      t->SetFieldFromVariant(b.P, 6, rtl::Variant(int64_t(zero ? 0 : i * 1000)));
      t->SetFieldFromVariant(b.P, 7, rtl::Variant(uint16_t(zero ? 0 : i)));
      if (!zero && i % 4 == 1) b.P[fields.Field(1)->fdOffset] = 0xFF;  // true as the client stores it
      if (zero) {
        EXPECT_TRUE(std::all_of(b.P, b.P + fields.GetRecordLength(), [](uint8_t c) { return c == 0; }));
      }
      ASSERT_EQ(t->RecordInsert(zfltNoLock, b.P), 0u);
    }
    Close(t);
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
    TOutcome o;
    ASSERT_NO_FATAL_FAILURE(RecoverTrustingAll(o));
    EXPECT_EQ(RecordsOf(Db, u"Log_Recovered"), int64_t(records));
    EXPECT_EQ(RecordsOf(Db, u"Log_Failed"), 0);
    for (const UnicodeString table : {u"Log", u"Log_Recovered", u"Log_Failed"}) ASSERT_EQ(Db->TableDelete(table, u""), 0u);
  }
}

// A record one of whose values does not read (a time stamp with its sign bit flipped) goes to the
// failed table with that value NULL and keeps its memo there, copied whole.
TEST_F(TableRecover, ARecordWithAnUnreadableValueKeepsItsMemo) {
  kit::TLogOptions options;
  options.Records = 200;
  options.MemoEvery = 2;
  kit::FillLogTable(*Db, u"Log", options);
  const std::map<int32_t, std::string> memos = Memos(Db, u"Log");
  ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  const uint32_t block = FirstBlock("ZFDH", 5);
  uint32_t stampAt = 0, length = 0, usable = 0;
  {
    TzfServerTableCursor* c = nullptr;
    ASSERT_EQ(zfOpenTableCursor(Db, u"Log", u"", omReadOnly, smShared, 2000, c), 0u);
    stampAt = uint32_t(c->Table()->sbtFieldsDescriptor->Field(1)->fdOffset);
    length = c->Table()->sbtRecordEngine->breRecordLength;
    usable = c->Table()->sbtRoot->srtFiles[0]->fiBlockSizeBytes;
    c->Free();
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
  const TzfStaticGeometry geo = zfStaticGeometry(usable, length);
  std::string bytes = FileBytes();
  uint8_t* b = reinterpret_cast<uint8_t*>(bytes.data()) + size_t(block) * 4096;
  int32_t id = 0;
  for (uint32_t n = 1; n <= geo.RecsPerBlock && id == 0; ++n) {
    uint8_t* rec = b + geo.SlotOffset(n);
    const int32_t here = int32_t(zfGetLE32(rec));
    if (zfStaticSlotInUse(b, n) && !memos.at(here).empty()) {
      id = here;
      rec[stampAt + 7] ^= 0x80;
    }
  }
  ASSERT_NE(id, 0);
  WriteFileBytes(bytes);
  std::vector<int64_t> lost;
  const TOutcome o = Recover([&](TzfServerRecoverContainer& c) { lost = c.srcLostBlobRecords; });
  ASSERT_EQ(o.Code, 0u);
  EXPECT_TRUE(o.Failed.count(id));
  EXPECT_FALSE(o.Recovered.count(id));
  EXPECT_TRUE(lost.empty());
  const std::map<int32_t, std::string> failed = Memos(Db, u"Log_Failed");
  ASSERT_TRUE(failed.count(id));
  EXPECT_EQ(failed.at(id), memos.at(id));
  EXPECT_EQ(o.Recovered.size() + o.Failed.size(), 200u);
}

// A counter that starts at 0 hands 0 to the first record: a record a writer made, not an empty slot.
TEST_F(TableRecover, TheFirstRecordOfACounterStartingAtZeroIsRecovered) {
  {
    auto d = std::make_unique<TzfServerDataDict>();
    d->tdFieldsDescriptor->AddField(u"ID", u"", zftAutoInc, 0, 0, false, nullptr);
    d->tdFieldsDescriptor->AddField(u"Name", u"", zftWideString, 20, 0, false, nullptr);
    auto* counter = static_cast<TzfAdvAutoIncDescriptor*>(d->AddAutoIncDescriptor(&TzfAdvAutoIncDescriptor::ClassInfo()));
    counter->SetInitialValue(0);
    Build(Db, u"Log", d.get());
    TzfServerTableCursor* t = Open(Db, u"Log");
    for (const char16_t* name : {u"a", u"b", u"c"}) {
      Buffer b(t);
      t->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(name)));
      ASSERT_EQ(t->RecordInsert(zfltNoLock, b.P), 0u);
    }
    Cursors.erase(std::find(Cursors.begin(), Cursors.end(), t));  // freed here, not at the end
    t->Free();
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
  ASSERT_EQ(Ids(u"Log"), (std::set<int32_t>{0, 1, 2}));
  TOutcome o;
  ASSERT_NO_FATAL_FAILURE(RecoverTrustingAll(o));
  EXPECT_EQ(o.Recovered, (std::set<int32_t>{0, 1, 2}));
  EXPECT_TRUE(o.Failed.empty());
}

// A date before year 1 was stored by earlier writers as a day number of 0 or below (writers now
// refuse it) and is read back as the same date: a record holding one is a record a writer made,
// recovered under the name.
TEST_F(TableRecover, DatesBeforeTheFirstYearAreRecoveredAsWritten) {
  // The day before 0001-01-01, a date some years before it, and an ordinary one.
  const double dates[] = {-693594.0, -700000.0, 45000.0};
  const int32_t days[] = {0, -6406, 45000 + rtl::DateDelta};
  {
    auto d = std::make_unique<TzfServerDataDict>();
    d->tdFieldsDescriptor->AddField(u"ID", u"", zftInt32, 0, 0, false, nullptr);
    d->tdFieldsDescriptor->AddField(u"Day", u"", zftDate, 0, 0, false, nullptr);
    Build(Db, u"Log", d.get());
    TzfServerTableCursor* t = Open(Db, u"Log");
    TzfFieldsDescriptor& fields = *t->Table()->sbtFieldsDescriptor;
    for (size_t i = 0; i < std::size(dates); ++i) {
      Buffer b(t);
      t->SetFieldFromVariant(b.P, 0, rtl::Variant(int32_t(i + 1)));
      // Written as such a writer wrote it: the day number in the field's bytes.
      t->SetFieldFromVariant(b.P, 1, rtl::Variant::FromDate(dates[2]));
      zfPutLE32(b.P + fields.Field(1)->fdOffset, uint32_t(days[i]));
      ASSERT_EQ(t->RecordInsert(zfltNoLock, b.P), 0u);
    }
    Close(t);
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
  TOutcome o;
  ASSERT_NO_FATAL_FAILURE(RecoverTrustingAll(o));
  EXPECT_EQ(o.Recovered, (std::set<int32_t>{1, 2, 3}));
  EXPECT_TRUE(o.Failed.empty());
  // The recovered table reads every date back as it was written.
  TzfServerTableCursor* c = Open(Db, u"Log_Recovered", omReadOnly);
  Buffer rec(c);
  ASSERT_EQ(c->SetToBegin(), 0u);
  while (c->RecordGetNext(zfltNoLock, rec.P) == 0) {
    const int32_t id = c->GetFieldAsVariant(rec.P, 0).AsInteger();
    ASSERT_TRUE(id >= 1 && id <= 3) << id;
    EXPECT_EQ(c->GetFieldAsVariant(rec.P, 1).AsDate(), dates[id - 1]) << id;
  }
}

TEST_F(TableRecover, BothTargetsCanBeEmptiedAfterwards) {
  kit::TLogOptions o;
  o.Records = 24;
  o.InvalidEvery = 6;
  o.MemoEvery = 8;
  kit::FillLogTable(*Db, u"Log", o);
  ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  const TOutcome out = Recover();
  ASSERT_EQ(out.Code, 0u);
  ASSERT_EQ(out.Status.tsErrorCode, 0u);
  ASSERT_EQ(out.Failed, (std::set<int32_t>{6, 12, 18, 24}));
  for (const char16_t* name : {u"Log_Recovered", u"Log_Failed"}) {
    SCOPED_TRACE(rtl::u8(name));
    TzfAbstractCursor* c = nullptr;
    ASSERT_EQ(Db->CursorOpen(c, name, u"", omReadWrite, smShared, 2000, false), 0u);
    EXPECT_EQ(c->DeleteRecords(), 0u);
    uint32_t n = 1;
    EXPECT_EQ(c->GetRecordCount(n, false), 0u);
    EXPECT_EQ(n, 0u);
    c->Free();
  }
}

// A record block edited so that two records carry the same ID: the unique index of the recovered
// table refuses the second, which lands in the failed table.
TEST_F(TableRecover, KeyViolationsLandInTheFailedTable) {
  MakeLog(200);
  // The record of ID 50 as stored: its bytes are found in its block and its ID set to 10.
  std::vector<uint8_t> record;
  {
    TzfAbstractCursor* c = nullptr;
    ASSERT_EQ(Db->CursorOpen(c, u"Log", u"", omReadOnly, smShared, 2000, false), 0u);
    uint8_t* rec = c->RecordBufferAlloc();
    ASSERT_EQ(c->SetToBegin(), 0u);
    while (c->RecordGetNext(zfltNoLock, rec) == 0)
      if (c->GetFieldAsVariant(rec, 0).AsInteger() == 50) {
        record.assign(rec, rec + c->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength());
        break;
      }
    c->RecordBufferFree(rec);
    c->Free();
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
  ASSERT_FALSE(record.empty());
  std::vector<uint8_t> file;
  {
    std::ifstream in(Path(), std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto at = std::search(file.begin(), file.end(), record.begin(), record.end());
  ASSERT_NE(at, file.end()) << "records are stored as their buffers";
  zfPutLE32(&*at, 10);
  {
    std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  }
  const TOutcome o = Recover();
  ASSERT_EQ(o.Code, 0u);
  std::set<int32_t> expected = Range(1, 200);
  expected.erase(50);
  EXPECT_EQ(o.Recovered, expected);
  EXPECT_EQ(o.Failed, std::set<int32_t>{10}) << "the second record with ID 10";
}

// What a recover left in aTable: its records (every field's value as text, a BLOB as whether it is
// set) in storage order and in the order of each of its indexes (by name), and its record count.
struct TTableContents {
  int64_t Count = -1;
  std::map<UnicodeString, std::vector<std::vector<UnicodeString>>> ByIndex;
  bool operator==(const TTableContents&) const = default;
};

TTableContents Contents(TzfServerDatabase* aDb, const UnicodeString& aTable) {
  TTableContents t;
  TzfDataDictionary dict;
  if (aDb->TableGetDictionary(aTable, u"", &dict) != 0) return t;
  std::vector<UnicodeString> indexes{u""};
  if (dict.tdIndicesDescriptor)
    for (auto& d : dict.tdIndicesDescriptor->IndexDescriptor) indexes.push_back(d->idName);
  TzfAbstractCursor* c = nullptr;
  EXPECT_EQ(aDb->CursorOpen(c, aTable, u"", omReadOnly, smShared, 2000, false), 0u);
  if (!c) return t;
  TzfFieldsDescriptor& fields = *c->acGetTableDescriptor()->tdFieldsDescriptor;
  uint32_t count = 0;
  EXPECT_EQ(c->GetRecordCount(count, false), 0u);
  t.Count = count;
  uint8_t* rec = c->RecordBufferAlloc();
  for (const UnicodeString& index : indexes) {
    EXPECT_EQ(c->SwitchToIndex(index, -1, false), 0u) << rtl::u8(index);
    EXPECT_EQ(c->SetToBegin(), 0u);
    auto& records = t.ByIndex[index];
    while (c->RecordGetNext(zfltNoLock, rec) == 0) {
      std::vector<UnicodeString> values;
      for (int32_t k = 0; k < fields.GetFieldCount(); ++k)
        values.push_back(fields.Field(k)->fdType == zftBlobMemo ? UnicodeString(fields.IsRecordFieldNullFast(k, rec) ? u"-" : u"memo")
                                                                : rtl::VarToStr(c->GetFieldAsVariant(rec, k)));
      records.push_back(std::move(values));
    }
  }
  c->RecordBufferFree(rec);
  c->Free();
  return t;
}

// A log table like kit::FillLogTable's with two more unique indexes: "ByText" over Text, letter
// case ignored, and "ByStamp". Record i has ID i + 1, the text "entry <ID>" and a stamp of its own;
// every aInvalidEvery-th breaks the level's range, every aMemoEvery-th has a memo. aVariable: the
// records are stored by the variable record engine, compressed ("Smart"), and an index that allows
// duplicates ("ByLevel") is added.
void MakeIndexedLog(TzfServerDatabase* aDb, int32_t aRecords, int32_t aInvalidEvery, int32_t aMemoEvery,
                    bool aVariable = false) {
  auto dict = kit::LogDictionary();
  if (aVariable) {
    auto* record = dynamic_cast<TzfHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()));
    record->SetRecordEngine(u"Variable");
    record->AddRecordCompressionDescriptor(nullptr)->SetRecordCompressionEngine(u"Smart");
    TzfIndexDescriptor* level = dict->tdIndicesDescriptor->AddIndex(u"ByLevel", 0, idAll, u"");
    dynamic_cast<TzfCompKeyDescriptor&>(*level->idKeyDescriptor).Add(2);
  }
  TzfIndexDescriptor* text = dict->tdIndicesDescriptor->AddIndex(u"ByText", 0, idNone, u"");
  static_cast<TzfTextKeyFieldDescriptor*>(dynamic_cast<TzfCompKeyDescriptor&>(*text->idKeyDescriptor)
                                              .Add(3, &TzfTextKeyFieldDescriptor::ClassInfo()))
      ->SetIgnoreCase(true);
  TzfIndexDescriptor* stamp = dict->tdIndicesDescriptor->AddIndex(u"ByStamp", 0, idNone, u"");
  dynamic_cast<TzfCompKeyDescriptor&>(*stamp->idKeyDescriptor).Add(1);
  ASSERT_EQ(aDb->TableBuild(true, u"Log", u"", dict.get(), tsPersistent, false), 0u);
  TzfAbstractCursor* c = nullptr;
  ASSERT_EQ(aDb->CursorOpen(c, u"Log", u"", omReadWrite, smExclusive, 2000, false), 0u);
  ASSERT_EQ(aDb->TransContext()->TransactionStart(false, false), 0u);
  for (int32_t i = 0; i < aRecords; ++i) {
    uint8_t* rec = c->RecordBufferAlloc();
    const bool invalid = i % aInvalidEvery == aInvalidEvery - 1;
    c->SetFieldFromVariant(rec, 1, rtl::Variant::FromDate(46000.0 + double(i) / 1440.0));
    c->SetFieldFromVariant(rec, 2, rtl::Variant(int32_t(invalid ? kit::kLogLevelMax + 1 : i % kit::kLogLevelMax)));
    c->SetFieldFromVariant(rec, 3, rtl::Variant(u"entry " + rtl::IntToStr(int64_t(i) + 1)));
    if (i % aMemoEvery == 0) {
      const std::string memo = "memo of record " + std::to_string(i);
      int64_t blob = 0;
      ASSERT_EQ(c->BlobCreate(4, blob), 0u);
      ASSERT_EQ(c->BlobWrite(4, blob, 0, uint32_t(memo.size()), memo.data()), 0u);
      c->acGetTableDescriptor()->tdFieldsDescriptor->SetRecordField(4, rec, &blob);
    }
    // The invalid ones are inserted without validation.
    ASSERT_EQ(c->OptionSet(u"INSERT_OPTIONS_VALIDATE", invalid ? u"False" : u"True"), 0u);
    ASSERT_EQ(c->RecordInsert(zfltNoLock, rec), 0u);
    c->RecordBufferFree(rec);
  }
  ASSERT_EQ(aDb->TransContext()->TransactionCommit(), 0u);
  c->Free();
}

// One change of a stored record: field aField of the record with ID aOnto takes aValue.
struct TEdit {
  int32_t Onto;
  int32_t Field;
  rtl::Variant Value;
};

// The bulk builders' keys for one scope: in containers of 16 keys, every one written to the
// builder's temporary store, when aSpill.
class TSpilledKeys {
 public:
  explicit TSpilledKeys(bool aSpill)
      : FHeld(TzfStaticKeyBstarTreeIndexBulkBuilder::HeldBytes.load()),
        FPerContainer(TzfStaticKeyBstarTreeIndexBulkBuilder::KeysPerContainer.load()) {
    if (!aSpill) return;
    TzfStaticKeyBstarTreeIndexBulkBuilder::HeldBytes = 0;
    TzfStaticKeyBstarTreeIndexBulkBuilder::KeysPerContainer = 16;
  }
  ~TSpilledKeys() {
    TzfStaticKeyBstarTreeIndexBulkBuilder::HeldBytes = FHeld;
    TzfStaticKeyBstarTreeIndexBulkBuilder::KeysPerContainer = FPerContainer;
  }

 private:
  int64_t FHeld;
  uint32_t FPerContainer;
};

// The recovered table's keys built in bulk after the walk (the unique indexes deciding refusals
// from the keys placed so far) against every key kept record by record, on damaged tables with
// duplicate keys: the first record of a key in walk order stays and the later ones go to the
// failed table either way, and both tables come out alike, index by index. A third run writes the
// recovered table through to its file at every group (the walk holding at most a block of it) and
// comes out alike too; a fourth writes every deferred key to sorted runs on disk.
TEST_F(TableRecover, BulkBuiltKeysMatchARecordByRecordRun) {
  struct TCase {
    const char* Name;
    bool Indexed;  // MakeIndexedLog's table, else kit::FillLogTable's
    std::vector<TEdit> Edits;
    std::vector<int32_t> MustFail, MustStay;
    bool Variable = false;  // MakeIndexedLog's table in the variable record engine (edits of ID and stamp only)
  };
  const auto id = [](int32_t aID) { return rtl::Variant(aID); };
  const auto text = [](const char16_t* aText) { return rtl::Variant(UnicodeString(aText)); };
  const std::vector<TCase> cases{
      // IDs copied onto later records (those fail unless the original is lost), onto earlier ones
      // (the earlier copy stays, the original fails), onto the record after one the validation
      // refuses, and from a record the validation refuses.
      {"ids",
       false,
       {{700, 0, id(10)}, {2900, 0, id(20)}, {30, 0, id(2500)}, {1201, 0, id(1200)}, {1517, 0, id(1500)},
        {83, 0, id(82)}, {123, 0, id(2999)}},
       {1200, 1500},
       {82}},
      // Texts equal to another's but for letter case, onto later, earlier and refused records; a
      // stamp repeated, so the last unique index refuses a record the others had already taken
      // (its ID and text are then free for a later record that repeats them); an ID copy too.
      {"case-insensitive text and a second unique index",
       true,
       {{700, 3, text(u"ENTRY 100")},
        {300, 3, text(u"Entry 1800")},
        {83, 3, text(u"entry 82")},
        {124, 3, text(u"eNtRy 123")},
        {900, 1, rtl::Variant::FromDate(46000.0 + 499.0 / 1440.0)},
        {1300, 0, id(900)},
        {1301, 3, text(u"ENTRY 900")},
        {1700, 0, id(1650)}},
       {700, 1800, 900, 1650},
       {300, 83, 124, 900, 1301, 1650}},
      // The variable record engine's compressed records: IDs and stamps repeated onto later and
      // earlier records, the texts' keys out of storage order, many records of each level.
      {"variable records",
       true,
       {{1200, 0, id(20)},
        {40, 0, id(1600)},
        {101, 0, id(1901)},
        {900, 1, rtl::Variant::FromDate(46000.0 + 499.0 / 1440.0)},
        {1700, 1, rtl::Variant::FromDate(46000.0 + 1649.0 / 1440.0)}},
       {20, 1600, 1901, 900, 1700},
       {20, 1600, 1901, 500, 1650},
       true},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    if (tc.Indexed) {
      MakeIndexedLog(Db, 2000, 41, 9, tc.Variable);
      ASSERT_EQ(Session->CloseInactiveTables(), 0u);
    } else {
      MakeLog(3000, 41);
    }
    // The stored bytes of every record by ID (records are stored as their buffers), and the same
    // with the case's changes.
    std::map<int32_t, std::vector<uint8_t>> stored, edited;
    {
      TzfAbstractCursor* c = nullptr;
      ASSERT_EQ(Db->CursorOpen(c, u"Log", u"", omReadOnly, smShared, 2000, false), 0u);
      const size_t length = size_t(c->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength());
      uint8_t* rec = c->RecordBufferAlloc();
      ASSERT_EQ(c->SetToBegin(), 0u);
      while (c->RecordGetNext(zfltNoLock, rec) == 0)
        stored[c->GetFieldAsVariant(rec, 0).AsInteger()].assign(rec, rec + length);
      for (const TEdit& e : tc.Edits) {
        if (!edited.count(e.Onto)) edited[e.Onto] = stored.at(e.Onto);
        c->SetFieldFromVariant(edited[e.Onto].data(), e.Field, e.Value);
      }
      c->RecordBufferFree(rec);
      c->Free();
      ASSERT_EQ(Session->CloseInactiveTables(), 0u);
    }
    const std::vector<size_t> countsAt = StoredCountOffsets(tc.Indexed ? 2000 : 3000);
    // The first record block is lost, and one further on.
    const char* data = tc.Variable ? "ZFHD" : "ZFDH";
    Damage({FirstBlock(data, 3), FirstBlock(data, 40), FirstBlock("ZFIH")}, kit::TDamageMode::Zero);
    std::vector<uint8_t> file;
    {
      std::ifstream in(Path(), std::ios::binary);
      file.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A static record is its buffer; a compressed one holds ID and stamp as in the buffer, one
    // after the other, and they are unique to the record.
    size_t from = 0, to = 0;
    if (tc.Variable) {
      const auto dict = kit::LogDictionary();
      TzfFieldsDescriptor& fields = *dict->tdFieldsDescriptor;
      from = size_t(fields.FieldDescriptor[0]->fdOffset);
      to = size_t(fields.FieldDescriptor[1]->fdOffset + fields.FieldDescriptor[1]->fdLength);
      ASSERT_EQ(size_t(fields.FieldDescriptor[0]->fdOffset + fields.FieldDescriptor[0]->fdLength),
                size_t(fields.FieldDescriptor[1]->fdOffset));
    }
    for (const auto& [onto, bytes] : edited) {
      const std::vector<uint8_t>& record = stored.at(onto);
      const size_t end = tc.Variable ? to : record.size();
      auto at = std::search(file.begin(), file.end(), record.begin() + from, record.begin() + end);
      if (at != file.end()) std::copy(bytes.begin() + from, bytes.begin() + end, at);  // none: its block was damaged
    }
    {
      std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    const std::string damaged = Path() + ".damaged";
    std::filesystem::copy_file(Path(), damaged, std::filesystem::copy_options::overwrite_existing);

    struct TRun {
      TOutcome Outcome;
      TTableContents Recovered, Failed;
      int64_t Commits = 0;  // outermost commits of the cache, write-throughs among them
      int32_t EarlyBuilds = 0;  // builds of the unique indexes' trees during the walk
    };
    auto run = [&](bool aBulk, int64_t aHeldBytes, bool aSpill = false, int64_t aPlacedKeyBytes = -1) {
      const int64_t held = TzfServerRecoverContainer::HeldBytes;
      TzfServerRecoverContainer::BulkKeys = aBulk;
      TzfServerRecoverContainer::HeldBytes = aHeldBytes;
      TzfServerRecoverContainer::PlacedKeyBytes = aPlacedKeyBytes;
      TSpilledKeys spill(aSpill);
      TRun r;
      const int64_t commits = Db->sdFolder->sfServerEngine->seBufferManager->bmTransCommitCount;
      r.Outcome = Recover([&](TzfServerRecoverContainer& aContainer) { r.EarlyBuilds = aContainer.srcPlacedKeyBuilds; });
      r.Commits = Db->sdFolder->sfServerEngine->seBufferManager->bmTransCommitCount - commits;
      TzfServerRecoverContainer::BulkKeys = true;
      TzfServerRecoverContainer::HeldBytes = held;
      TzfServerRecoverContainer::PlacedKeyBytes = -1;
      r.Recovered = Contents(Db, u"Log_Recovered");
      r.Failed = Contents(Db, u"Log_Failed");
      EXPECT_EQ(Session->CloseInactiveTables(), 0u);
      return r;
    };
    const int64_t held = TzfServerRecoverContainer::HeldBytes;
    const TRun single = run(false, held);
    std::filesystem::copy_file(damaged, Path(), std::filesystem::copy_options::overwrite_existing);
    const TRun bulk = run(true, held);
    std::filesystem::copy_file(damaged, Path(), std::filesystem::copy_options::overwrite_existing);
    const TRun written = run(true, 1);
    std::filesystem::copy_file(damaged, Path(), std::filesystem::copy_options::overwrite_existing);
    const TRun spilled = run(true, held, true);
    // Headers that count 10 records: the unique indexes are deferred for that many, with room for
    // the keys of a few hundred records; once they placed more, their trees are built from the
    // records placed so far and take the later keys one by one.
    std::filesystem::copy_file(damaged, Path(), std::filesystem::copy_options::overwrite_existing);
    {
      std::string bytes = FileBytes();
      for (const size_t at : countsAt) zfPutLE32(reinterpret_cast<uint8_t*>(bytes.data()) + at, 10);
      WriteFileBytes(bytes);
    }
    const TRun past = run(true, held, false, 20000);
    std::filesystem::remove(damaged);
    EXPECT_GT(written.Commits, bulk.Commits) << "the walk's level was written through at its groups";
    EXPECT_EQ(bulk.EarlyBuilds, 0);
    EXPECT_EQ(past.EarlyBuilds, 1) << "the placed keys outgrew their bound once";
    for (const TRun* other : {&written, &spilled, &past}) {
      SCOPED_TRACE(other == &written ? "written through" : other == &spilled ? "keys spilled" : "placed keys past their bound");
      EXPECT_EQ(other->Outcome.Code, 0u);
      EXPECT_EQ(other->Outcome.Status.tsErrorCode, 0u);
      EXPECT_EQ(other->Outcome.Recovered, single.Outcome.Recovered);
      EXPECT_EQ(other->Outcome.Failed, single.Outcome.Failed);
      EXPECT_TRUE(other->Recovered == single.Recovered);
      EXPECT_TRUE(other->Failed == single.Failed);
    }
    ASSERT_EQ(bulk.Outcome.Code, 0u);
    ASSERT_EQ(single.Outcome.Code, 0u);
    EXPECT_EQ(bulk.Outcome.Status.tsErrorCode, 0u);
    EXPECT_EQ(single.Outcome.Status.tsErrorCode, 0u);
    EXPECT_EQ(bulk.Outcome.Status.tsRecsRead, single.Outcome.Status.tsRecsRead);
    EXPECT_EQ(bulk.Outcome.Status.tsRecsWritten, single.Outcome.Status.tsRecsWritten);
    // The case's own expectations hold for the record-by-record run (so the fixture shows what it
    // means to), and the bulk run agrees with it record for record.
    for (const int32_t f : tc.MustFail) EXPECT_TRUE(single.Outcome.Failed.count(f)) << "fails: " << f;
    for (const int32_t k : tc.MustStay) EXPECT_TRUE(single.Outcome.Recovered.count(k)) << "stays: " << k;
    EXPECT_EQ(bulk.Outcome.Recovered, single.Outcome.Recovered);
    EXPECT_EQ(bulk.Outcome.Failed, single.Outcome.Failed);
    EXPECT_GT(bulk.Recovered.Count, 1500);
    EXPECT_EQ(bulk.Recovered.ByIndex.size(), single.Recovered.ByIndex.size());
    for (const auto& [index, records] : single.Recovered.ByIndex) {
      SCOPED_TRACE(rtl::u8(index));
      EXPECT_EQ(records.size(), size_t(single.Recovered.Count));
      EXPECT_TRUE(bulk.Recovered.ByIndex.count(index) && bulk.Recovered.ByIndex.at(index) == records);
    }
    EXPECT_TRUE(bulk.Recovered == single.Recovered);
    EXPECT_TRUE(bulk.Failed == single.Failed);
  }
}

// A table of the variable record engine with Smart compression whose indexes were declared but never
// built (only each index's header block in the file, all-zero blocks after its last one), damaged in
// two record blocks and its index header, recovers exactly as the same table written with its
// index trees, damaged in the same record blocks: both index trees are built from the walk, with
// the keys in bulk, record by record, and with the recovered table written through at every group.
TEST_F(TableRecover, TableWithoutIndexTreesComesOutAsTheSameTableWithThem) {
  struct TRun {
    TOutcome Outcome;
    TTableContents Recovered, Failed;
  };
  std::map<std::pair<bool, int>, TRun> runs;  // (trees in the file, mode) -> run
  for (const bool trees : {true, false}) {
    SCOPED_TRACE(trees ? "with trees" : "without trees");
    kit::TLogOptions o;
    o.Records = 1500;
    o.InvalidEvery = 41;
    o.MemoEvery = 7;
    o.Variable = true;
    o.NoIndexTrees = !trees;
    kit::FillLogTable(*Db, u"Log", o);
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
    const uint32_t nodes = kit::CountIndexNodeBlocks(Path());
    EXPECT_EQ(nodes > 0, trees) << nodes;
    if (!trees) kit::AppendZeroTail(Path(), 9);
    std::vector<uint32_t> records;
    for (auto& [n, sig] : Blocks())
      if (sig == "ZFHD") records.push_back(n);
    ASSERT_GT(records.size(), 15u);
    Damage({records[2], records[12], FirstBlock("ZFIH")}, kit::TDamageMode::Zero);
    const std::string damaged = Path() + ".damaged";
    std::filesystem::copy_file(Path(), damaged, std::filesystem::copy_options::overwrite_existing);
    for (int mode = 0; mode < 3; ++mode) {  // bulk, record by record, written through
      const int64_t held = TzfServerRecoverContainer::HeldBytes;
      TzfServerRecoverContainer::BulkKeys = mode != 1;
      if (mode == 2) TzfServerRecoverContainer::HeldBytes = 1;
      std::filesystem::copy_file(damaged, Path(), std::filesystem::copy_options::overwrite_existing);
      TRun r;
      r.Outcome = Recover();
      TzfServerRecoverContainer::BulkKeys = true;
      TzfServerRecoverContainer::HeldBytes = held;
      r.Recovered = Contents(Db, u"Log_Recovered");
      r.Failed = Contents(Db, u"Log_Failed");
      EXPECT_EQ(Session->CloseInactiveTables(), 0u);
      EXPECT_EQ(r.Outcome.Code, 0u);
      EXPECT_EQ(r.Outcome.Status.tsErrorCode, 0u);
      runs[{trees, mode}] = std::move(r);
    }
    std::filesystem::remove(damaged);
  }
  const TRun& first = runs.begin()->second;
  EXPECT_GT(first.Recovered.Count, 1200);
  EXPECT_LT(first.Recovered.Count, 1450) << "the two damaged record blocks lose their records";
  for (int32_t id = 41; id <= 1500; id += 41)
    EXPECT_FALSE(first.Outcome.Recovered.count(id)) << "refused by the validation: " << id;
  ASSERT_EQ(first.Recovered.ByIndex.size(), 3u) << "storage order, the sequential index and ByID";
  for (const auto& [index, records] : first.Recovered.ByIndex) EXPECT_EQ(records.size(), size_t(first.Recovered.Count));
  for (const auto& [key, run] : runs) {
    SCOPED_TRACE(std::string(key.first ? "with trees" : "without trees") + ", mode " + std::to_string(key.second));
    EXPECT_EQ(run.Outcome.Recovered, first.Outcome.Recovered);
    EXPECT_EQ(run.Outcome.Failed, first.Outcome.Failed);
    // The progress counts the blocks of the file walked: the same for the runs of one file.
    EXPECT_EQ(run.Outcome.Status.tsRecsRead, runs.at({key.first, 0}).Outcome.Status.tsRecsRead);
    EXPECT_TRUE(run.Recovered == first.Recovered);
    EXPECT_TRUE(run.Failed == first.Failed);
  }
}

// The deferred keys of every index spilled to temporary stores (containers of 16 keys) while the
// folders for them fail: the store beside the recovered table is full at its first or a later
// write (the failing store class), the temporary folder is missing, a file, or full too. A store
// given up keeps its runs, which are read back; with none left the keys so far go into the trees
// and the rest one by one. Every run recovers what a run without spilling does, with every index
// whole, and leaves no file in the table's folder or the temporary folder. Tables of both record
// engines.
TEST_F(TableRecover, SpilledKeysThatNoFolderTakesCostNoRecord) {
  struct TCase {
    const char* Name;
    bool Variable;
    const char* Temp;  // the temporary folder: "temp" (a folder), "missing" or "file"
    int32_t TableFailFrom, TempFailFrom;
  };
  const TCase cases[] = {
      {"the temporary folder is missing", false, "missing", 0, 0},
      {"the table's store is full at once, the temporary folder a file", true, "file", 1, 0},
      {"the table's store is full at its 20th write, the temporary folder missing", false, "missing", 20, 0},
      {"the table's store is full at once, the temporary folder takes the runs", true, "temp", 1, 0},
      {"both stores are full part-way", false, "temp", 3, 2},
  };
  const std::filesystem::path scratch = Dir.Path.parent_path() / (Dir.Path.filename().string() + "_spill");
  std::filesystem::create_directories(scratch / "temp");
  std::ofstream(scratch / "file") << "x";
  UnicodeString& tempFolder = Db->sdFolder->sfServerEngine->seBufferManager->bmTempDir;
  const UnicodeString savedTemp = tempFolder;
  for (const bool variable : {false, true}) {
    MakeIndexedLog(Db, 400, 41, 9, variable);
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
    Damage({FirstBlock(variable ? "ZFHD" : "ZFDH", 2)}, kit::TDamageMode::Zero);
    const std::string damaged = Path() + ".damaged";
    std::filesystem::copy_file(Path(), damaged, std::filesystem::copy_options::overwrite_existing);
    const TOutcome reference = Recover();
    ASSERT_EQ(reference.Status.tsErrorCode, 0u);
    const TTableContents referenceRecovered = Contents(Db, u"Log_Recovered");
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
    const std::set<std::string> files = [&] {
      std::set<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(Dir.Path)) names.insert(e.path().filename().string());
      return names;
    }();
    for (const TCase& c : cases) {
      if (c.Variable != variable) continue;
      SCOPED_TRACE(c.Name);
      std::filesystem::copy_file(damaged, Path(), std::filesystem::copy_options::overwrite_existing);
      tempFolder = rtl::u16((scratch / c.Temp).string());
      TOutcome o;
      {
        TSpilledKeys spill(true);
        TFailingTempStorage::Arm(c.TableFailFrom, c.TempFailFrom, false);
        TzfStaticKeyBstarTreeIndexBulkBuilder::SpillStoreClass = &TFailingTempStorage::Class();
        o = Recover();
        TzfStaticKeyBstarTreeIndexBulkBuilder::SpillStoreClass = nullptr;
      }
      tempFolder = savedTemp;
      EXPECT_EQ(o.Status.tsErrorCode, 0u) << rtl::u8(o.Status.tsErrorMessage);
      EXPECT_EQ(o.Recovered, reference.Recovered);
      EXPECT_EQ(o.Failed, reference.Failed);
      const TTableContents recovered = Contents(Db, u"Log_Recovered");
      EXPECT_TRUE(recovered == referenceRecovered);
      EXPECT_EQ(recovered.ByIndex.size(), variable ? 6u : 5u);  // storage order and every index
      for (const auto& [index, records] : recovered.ByIndex) EXPECT_EQ(records.size(), size_t(recovered.Count)) << rtl::u8(index);
      ASSERT_EQ(Session->CloseInactiveTables(), 0u);
      // Stores were asked for beside the table (nameless) and, where it failed, in the temporary folder.
      std::set<TFailingTempStorage::TMade> made(TFailingTempStorage::Made.begin(), TFailingTempStorage::Made.end());
      EXPECT_TRUE(made.count({rtl::u8(rtl::ExtractFilePath(rtl::u16(Path()))), true}));
      EXPECT_EQ(made.count({(scratch / c.Temp).string(), false}), c.TableFailFrom > 0 ? 1u : 0u);
      std::set<std::string> now;
      for (const auto& e : std::filesystem::directory_iterator(Dir.Path)) now.insert(e.path().filename().string());
      EXPECT_EQ(now, files);
      EXPECT_TRUE(std::filesystem::is_empty(scratch / "temp"));
    }
    std::filesystem::remove(damaged);
  }
  TFailingTempStorage::Arm(0, 0, false);
  std::filesystem::remove_all(scratch);
}

// A run of spilled keys that cannot be read back (the store beside the recovered table) fails the
// recover: the task's code with the store's text, which names its folder and the system's error;
// nothing of the walk committed, the source byte for byte as it was; once the store can be read
// the same recover succeeds.
TEST_F(TableRecover, SpilledKeysThatCannotBeReadBackFailTheRecover) {
  MakeIndexedLog(Db, 600, 41, 9, false);
  ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  Damage({FirstBlock("ZFDH", 2)}, kit::TDamageMode::Zero);
  std::vector<uint8_t> before;
  {
    std::ifstream in(Path(), std::ios::binary);
    before.assign(std::istreambuf_iterator<char>(in), {});
  }
  TOutcome failed;
  {
    TSpilledKeys spill(true);
    TFailingTempStorage::Arm(0, 0, true);
    TzfStaticKeyBstarTreeIndexBulkBuilder::SpillStoreClass = &TFailingTempStorage::Class();
    failed = Recover();
    TzfStaticKeyBstarTreeIndexBulkBuilder::SpillStoreClass = nullptr;
    TFailingTempStorage::Arm(0, 0, false);
  }
  EXPECT_EQ(failed.Code, 0u);
  EXPECT_EQ(failed.Status.tsErrorCode, zfErrOSUnknown);
  const UnicodeString& message = failed.Status.tsErrorMessage;
  EXPECT_NE(message.find(u"Temporary Storage Manager, folder \"" + rtl::ExtractFilePath(rtl::u16(Path())) + u"\": " +
                         rtl::u16(std::strerror(EBADF))),
            UnicodeString::npos)
      << rtl::u8(message);
  EXPECT_TRUE(failed.Recovered.empty());
  EXPECT_TRUE(failed.Failed.empty());
  ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  std::vector<uint8_t> after;
  {
    std::ifstream in(Path(), std::ios::binary);
    after.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_TRUE(after == before) << "the source was changed";
  TOutcome again;
  {
    TSpilledKeys spill(true);
    again = Recover();
  }
  EXPECT_EQ(again.Status.tsErrorCode, 0u);
  EXPECT_GT(again.Recovered.size(), 500u);
}

// Memos of every size travel whole, one after another through the targets' copy buffers: small ones
// after large ones (a buffer kept from an earlier copy holds nothing of it), ones above the size
// a kept buffer may have, ones of more than one copy chunk; into the recovered table and, for the
// records the validation refuses, into the failed one. Storage order is not the order of the text
// index's keys, and a damaged BLOB block sends the records of its BLOBs to the failed table with
// NULL there.
TEST_F(TableRecover, MemosOfEverySizeTravelWholeThroughReusedBuffers) {
  const std::vector<uint32_t> sizes{5, 70000, 40, 1500000, 7, 33000, 6000, 65536, 100, 1};
  constexpr int32_t kRecords = 60;
  ASSERT_EQ(Db->TableBuild(true, u"Log", u"", kit::LogDictionary().get(), tsPersistent, false), 0u);
  {
    TzfAbstractCursor* c = nullptr;
    ASSERT_EQ(Db->CursorOpen(c, u"Log", u"", omReadWrite, smExclusive, 2000, false), 0u);
    ASSERT_EQ(Db->TransContext()->TransactionStart(false, false), 0u);
    uint8_t* rec = c->RecordBufferAlloc();
    for (int32_t i = 0; i < kRecords; ++i) {
      c->acGetTableDescriptor()->tdFieldsDescriptor->InitRecord(rec);
      const bool invalid = i % 7 == 3;
      c->SetFieldFromVariant(rec, 1, rtl::Variant::FromDate(46000.0 + double(kRecords - i) / 1440.0));
      c->SetFieldFromVariant(rec, 2, rtl::Variant(int32_t(invalid ? kit::kLogLevelMax + 1 : 1)));
      c->SetFieldFromVariant(rec, 3, rtl::Variant(u"entry " + rtl::IntToStr(int64_t(kRecords - i) * 37 % 101)));
      std::string memo(sizes[size_t(i) % sizes.size()], char('a' + i % 26));
      for (size_t k = 0; k < memo.size(); k += 997) memo[k] = char('0' + (i + int32_t(k)) % 10);
      int64_t blob = 0;
      ASSERT_EQ(c->BlobCreate(4, blob), 0u);
      ASSERT_EQ(c->BlobWrite(4, blob, 0, uint32_t(memo.size()), memo.data()), 0u);
      c->acGetTableDescriptor()->tdFieldsDescriptor->SetRecordField(4, rec, &blob);
      ASSERT_EQ(c->OptionSet(u"INSERT_OPTIONS_VALIDATE", invalid ? u"False" : u"True"), 0u);
      ASSERT_EQ(c->RecordInsert(zfltNoLock, rec), 0u);
    }
    c->RecordBufferFree(rec);
    ASSERT_EQ(Db->TransContext()->TransactionCommit(), 0u);
    c->Free();
  }
  const std::map<int32_t, std::string> source = Memos(Db, u"Log");
  ASSERT_EQ(source.size(), size_t(kRecords));
  ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  std::vector<uint32_t> blobBlocks;
  for (auto& [n, sig] : Blocks())
    if (sig == "ZFHD") blobBlocks.push_back(n);
  ASSERT_GT(blobBlocks.size(), 400u);
  Damage({blobBlocks[blobBlocks.size() / 3]}, kit::TDamageMode::Zero);

  const std::string damaged = Path() + ".damaged";
  std::filesystem::copy_file(Path(), damaged, std::filesystem::copy_options::overwrite_existing);
  // Once as the walk runs by default, once writing the recovered table through at every group.
  const int64_t held = TzfServerRecoverContainer::HeldBytes;
  for (const int64_t heldBytes : {held, int64_t(1)}) {
    SCOPED_TRACE(heldBytes);
    std::filesystem::copy_file(damaged, Path(), std::filesystem::copy_options::overwrite_existing);
    TzfServerRecoverContainer::HeldBytes = heldBytes;
    const TOutcome outcome = Recover();
    TzfServerRecoverContainer::HeldBytes = held;
    ASSERT_EQ(outcome.Code, 0u);
    const std::map<int32_t, std::string> recovered = Memos(Db, u"Log_Recovered");
    const std::map<int32_t, std::string> failed = Memos(Db, u"Log_Failed");
    EXPECT_EQ(recovered.size() + failed.size(), size_t(kRecords));
    std::map<uint32_t, int> recoveredBySize;
    for (auto& [id, memo] : recovered) {
      EXPECT_NE((id - 1) % 7, 3) << id;
      EXPECT_TRUE(memo == source.at(id)) << id << ": " << memo.size() << " bytes of " << source.at(id).size();
      ++recoveredBySize[uint32_t(memo.size())];
    }
    int broken = 0;
    for (auto& [id, memo] : failed) {
      ASSERT_FALSE(recovered.count(id)) << id;
      if ((id - 1) % 7 == 3 && !memo.empty()) {
        EXPECT_TRUE(memo == source.at(id)) << id << ": " << memo.size() << " bytes of " << source.at(id).size();
      } else {
        EXPECT_TRUE(memo.empty()) << id;
        ++broken;
      }
    }
    EXPECT_GT(broken, 0) << "the zeroed block held part of some record's BLOB";
    for (const uint32_t size : sizes) EXPECT_GT(recoveredBySize[size], 0) << size;
    // The recovered table's indexes hold its records, each in its own order.
    const TTableContents contents = Contents(Db, u"Log_Recovered");
    EXPECT_EQ(contents.Count, int64_t(recovered.size()));
    for (const auto& [index, records] : contents.ByIndex) EXPECT_EQ(records.size(), recovered.size()) << rtl::u8(index);
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
  std::filesystem::remove(damaged);
}

// The preads of every file, counted while an instance lives.
class TCountedReads {
 public:
  TCountedReads() {
    FCalls = zfSystemFileCalls();
    FCalls.PRead = [](int aFd, void* aBuffer, size_t aCount, off_t aOffset) {
      ++Reads;
      return zfSystemFileCalls().PRead(aFd, aBuffer, aCount, aOffset);
    };
    Reads = 0;
    zfSetFileSystemCalls(&FCalls);
  }
  ~TCountedReads() { zfSetFileSystemCalls(nullptr); }
  static inline std::atomic<int64_t> Reads{0};

 private:
  TzfFileSystemCalls FCalls{};
};

// During the walk a cache miss of the source reads the blocks after the missed one in the same
// call (the BLOB blocks of a group's records lie about where the walk is). Memo chains damaged
// every way a block can be (zeroed, random bytes, flipped bits; enciphered blocks that no longer
// decode; the file cut short of its blocks in use) come out exactly as with every miss read on its
// own: the same recovered and failed tables, memos and progress, in tables of both record engines;
// with read-ahead the source is read in fewer calls.
TEST_F(TableRecover, ReadAheadOfTheSourceChangesNothingOnDamagedMemoChains) {
  struct TCase {
    const char* Name;
    bool Variable;
    const char16_t* Encryption;
    kit::TDamageMode Mode;
    bool Cut;  // the file cut in the middle of a block two thirds in
  };
  const TCase cases[] = {
      {"zeroed BLOB blocks", false, u"", kit::TDamageMode::Zero, false},
      {"random bytes, variable records", true, u"", kit::TDamageMode::Random, false},
      {"flipped bits, enciphered", false, u"zf1xDefault", kit::TDamageMode::BitFlip, false},
      {"enciphered variable records, zeroed, cut short", true, u"zf1xDefault", kit::TDamageMode::Zero, true},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    kit::TLogOptions o;
    o.Records = 1200;
    o.InvalidEvery = 41;
    o.MemoEvery = 3;
    o.Variable = tc.Variable;
    o.Encryption = tc.Encryption;
    kit::FillLogTable(*Db, u"Log", o);
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
    // The BLOB heap is the owner of most heap blocks (the variable engine's records take few).
    const std::map<int32_t, std::vector<uint32_t>> heapBlocks = HeapBlocksByOwner();
    ASSERT_FALSE(heapBlocks.empty());
    const std::vector<uint32_t>* blobs = &heapBlocks.begin()->second;
    for (auto& [owner, blocks] : heapBlocks)
      if (blocks.size() > blobs->size()) blobs = &blocks;
    ASSERT_GT(blobs->size(), 60u);
    std::vector<uint32_t> spoiled;
    for (size_t i = 5; i < blobs->size(); i += blobs->size() / 6) spoiled.push_back((*blobs)[i]);
    Damage(spoiled, tc.Mode);
    if (tc.Cut) std::filesystem::resize_file(Path(), uint64_t(FileBlocks() * 2 / 3) * 4096 + 1000);
    const std::string damaged = Path() + ".damaged";
    std::filesystem::copy_file(Path(), damaged, std::filesystem::copy_options::overwrite_existing);

    struct TRun {
      TOutcome Outcome;
      TTableContents Recovered, Failed;
      std::map<int32_t, std::string> RecoveredMemos, FailedMemos;
      int64_t Reads = 0;
    };
    auto run = [&](uint32_t aReadAheadBytes) {
      std::filesystem::copy_file(damaged, Path(), std::filesystem::copy_options::overwrite_existing);
      const uint32_t readAhead = TzfServerRecoverContainer::ReadAheadBytes;
      TzfServerRecoverContainer::ReadAheadBytes = aReadAheadBytes;
      TRun r;
      {
        TCountedReads counted;
        r.Outcome = Recover();
        r.Reads = TCountedReads::Reads;
      }
      TzfServerRecoverContainer::ReadAheadBytes = readAhead;
      r.Recovered = Contents(Db, u"Log_Recovered");
      r.Failed = Contents(Db, u"Log_Failed");
      r.RecoveredMemos = Memos(Db, u"Log_Recovered");
      r.FailedMemos = Memos(Db, u"Log_Failed");
      EXPECT_EQ(Session->CloseInactiveTables(), 0u);
      return r;
    };
    const TRun single = run(0);
    const TRun ahead = run(TzfServerRecoverContainer::ReadAheadBytes);
    std::filesystem::remove(damaged);
    ASSERT_EQ(single.Outcome.Code, 0u);
    EXPECT_EQ(single.Outcome.Status.tsErrorCode, 0u);
    // The fixture shows what it means to: damaged memos send their records to the failed table.
    int32_t broken = 0;
    for (auto& [id, memo] : single.FailedMemos) broken += memo.empty() && id % 41 != 0;
    EXPECT_GT(broken, 0);
    EXPECT_GT(single.RecoveredMemos.size(), 300u);
    EXPECT_EQ(ahead.Outcome.Code, single.Outcome.Code);
    EXPECT_EQ(ahead.Outcome.Status.tsErrorCode, single.Outcome.Status.tsErrorCode);
    EXPECT_EQ(ahead.Outcome.Status.tsRecsRead, single.Outcome.Status.tsRecsRead);
    EXPECT_EQ(ahead.Outcome.Status.tsRecsWritten, single.Outcome.Status.tsRecsWritten);
    EXPECT_EQ(ahead.Outcome.Recovered, single.Outcome.Recovered);
    EXPECT_EQ(ahead.Outcome.Failed, single.Outcome.Failed);
    EXPECT_TRUE(ahead.Recovered == single.Recovered);
    EXPECT_TRUE(ahead.Failed == single.Failed);
    EXPECT_TRUE(ahead.RecoveredMemos == single.RecoveredMemos);
    EXPECT_TRUE(ahead.FailedMemos == single.FailedMemos);
    EXPECT_LT(ahead.Reads * 2, single.Reads) << "the source's misses were read in runs";
  }
}

// Nested tables have nodes of their own: their records go to the same nested tables of the new
// tables, found through the owner IDs of their blocks.
TEST_F(TableRecover, NestedTablesAreSalvagedIntoTheirOwnNestedTables) {
  auto dict = SmallDictionary(0, 1);  // "Sub1" with "Deep" inside
  ASSERT_EQ(Db->TableBuild(true, u"Log", u"", dict.get(), tsPersistent, false), 0u);
  struct TFill {
    const char16_t* Table;
    int32_t Count;
  };
  for (const TFill& f : {TFill{u"Log", 120}, TFill{u"Log:Sub1", 70}, TFill{u"Log:Sub1:Deep", 30}}) {
    TzfServerTableCursor* c = nullptr;
    ASSERT_EQ(zfOpenTableCursor(Db, f.Table, u"", omReadWrite, smShared, 2000, c), 0u);
    uint8_t* rec = c->RecordBufferAlloc();
    for (int32_t i = 1; i <= f.Count; ++i) {
      c->SetFieldFromVariant(rec, 0, rtl::Variant(i));
      ASSERT_EQ(c->RecordInsert(zfltNoLock, rec), 0u);
    }
    c->RecordBufferFree(rec);
    c->Free();
  }
  ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  const TOutcome o = Recover();
  ASSERT_EQ(o.Code, 0u);
  EXPECT_EQ(o.Recovered, Range(1, 120));
  EXPECT_EQ(Ids(u"Log_Recovered:Sub1"), Range(1, 70));
  EXPECT_EQ(Ids(u"Log_Recovered:Sub1:Deep"), Range(1, 30));
  EXPECT_TRUE(Ids(u"Log_Failed:Sub1").empty());
}

// Refuses the inserts of chosen IDs on the cursor it is attached to (the cursor frees it): with a
// code, by throwing, or as a write error that leaves the cursor's transaction broken, as the
// storage layer does when the target's files cannot be written.
class TInsertRefusal : public TzfBaseEngineExtender {
 public:
  enum TKind { rkCode, rkThrow, rkBrokenTransaction };
  TInsertRefusal(TzfServerTableCursor* aCursor, std::set<int32_t> aIds, TKind aKind, uint32_t aCode = 0)
      : TzfBaseEngineExtender(nullptr, aCursor), FCursor(aCursor), FIds(std::move(aIds)), FKind(aKind), FCode(aCode) {}
  uint32_t Notify(TzfEngineAction aAction, bool aBefore, const TzfActionArgs& aArgs) override {
    if (aAction != eaRecordInsert || !aBefore || aArgs.size() < 2) return 0;
    const auto* data = std::any_cast<const uint8_t*>(&aArgs[1]);
    if (!data || !FIds.count(FCursor->GetFieldAsVariant(*data, 0).AsInteger())) return 0;
    ++Refused;
    switch (FKind) {
      case rkThrow:
        throw rtl::Exception(u"refused by a test");
      case rkBrokenTransaction:
        if (TzfServerTransaction* t = FCursor->stcTransContext()->Transaction()) t->Failed();
        return zfErrWriteErr;
      default:
        return FCode;
    }
  }
  std::atomic<int> Refused{0};

 private:
  TzfServerTableCursor* FCursor;
  std::set<int32_t> FIds;
  TKind FKind;
  uint32_t FCode;
};

// The placement of salvaged records when an insert fails, table-driven: a refusal that may have
// left writes (any code but a validation or key refusal, or an exception) sends the block through
// the record-by-record road again, where only the refused record goes to the failed table and
// the block's other records are recovered; a record that neither table takes is logged and
// skipped while the walk goes on; a write error that breaks the target's transaction stops the
// walk with its code, so the run never reads as a success.
TEST_F(TableRecover, RecordsAnInsertRefusesAreRedoneFailedOrSkipped) {
  MakeLog(600);
  const std::set<int32_t> all = Range(1, 600);
  const std::set<int32_t> refused{77, 78, 301};
  struct TCase {
    const char* Name;
    TInsertRefusal::TKind TargetKind;
    uint32_t TargetCode;
    bool FailedRefuses;          // the failed table refuses the same records (with the same kind)
    bool Redo;                   // the blocks of the refused records are walked a second time
    std::set<int32_t> Failed;    // expected in "_Failed"
    bool Skipped;                // "neither table takes" logged
    bool Stops;                  // the walk stops with the code
  } cases[] = {
      {"a validation refusal: no redo", TInsertRefusal::rkCode, zfErrMinValErr, false, false, refused, false, false},
      {"a refusal that may have left writes: the block is redone", TInsertRefusal::rkCode, 7777, false, true, refused,
       false, false},
      {"an exception during the insert: the block is redone", TInsertRefusal::rkThrow, 0, false, true, refused, false,
       false},
      {"neither table takes the record", TInsertRefusal::rkCode, 7777, true, true, {}, true, false},
      {"neither table, by exceptions", TInsertRefusal::rkThrow, 0, true, true, {}, true, false},
      {"a write error breaks the target's transaction", TInsertRefusal::rkBrokenTransaction, 0, false, false, {},
       false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CaptureLog log;
    TInsertRefusal* target = nullptr;
    int targetRefusals = 0;
    const TzfTaskStatus status = RunRecover(
        log,
        [&](TzfServerRecoverNode& aNode) {
          target = new TInsertRefusal(aNode.srnTargetCursor, refused, c.TargetKind, c.TargetCode);
          if (c.FailedRefuses) new TInsertRefusal(aNode.srnFailedCursor, refused, c.TargetKind, c.TargetCode);
        },
        [&] { targetRefusals = target->Refused.load(); });
    const std::set<int32_t> recovered = Ids(u"Log_Recovered"), failed = Ids(u"Log_Failed");
    if (c.Stops) {
      EXPECT_NE(status.tsErrorCode, 0u) << "a broken transaction never ends as a success";
      EXPECT_LT(status.tsRecsRead, status.tsTotalRecs) << "the walk stopped at the block";
      EXPECT_EQ(targetRefusals, 1);
      EXPECT_FALSE(recovered.count(77));
    } else {
      EXPECT_EQ(status.tsErrorCode, 0u);
      EXPECT_EQ(status.tsRecsRead, status.tsTotalRecs);
      std::set<int32_t> expected = all;
      for (int32_t id : refused) expected.erase(id);
      EXPECT_EQ(recovered, expected) << "the other records of the refused records' blocks are recovered";
      EXPECT_EQ(failed, c.Failed);
      // Every refused record is tried once more when its block is redone (a first pass over a block
      // stops at its first refused record, the second tries them all).
      if (c.Redo) {
        EXPECT_GT(targetRefusals, int(refused.size()));
      } else {
        EXPECT_EQ(targetRefusals, int(refused.size()));
      }
      EXPECT_EQ(Logged(log, u"holds a record neither table takes; skipped"), c.Skipped);
    }
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
}

// A write error that breaks the target's transaction while a group is redone record by record
// (the redo asked for by an earlier refusal in the same block): the walk stops there with an error
// code, never as a success, and the broken record is not logged as one merely skipped.
TEST_F(TableRecover, AWriteErrorDuringTheRedoStopsTheWalk) {
  MakeLog(600);
  CaptureLog log;
  TInsertRefusal* broken = nullptr;
  int breaks = 0;
  const TzfTaskStatus status = RunRecover(
      log,
      [&](TzfServerRecoverNode& aNode) {
        new TInsertRefusal(aNode.srnTargetCursor, {77}, TInsertRefusal::rkCode, 7777);
        broken = new TInsertRefusal(aNode.srnTargetCursor, {78}, TInsertRefusal::rkBrokenTransaction);
      },
      [&] { breaks = broken->Refused.load(); });
  EXPECT_NE(status.tsErrorCode, 0u) << "a broken transaction never ends as a success";
  EXPECT_LT(status.tsRecsRead, status.tsTotalRecs) << "the walk stopped in the redone group";
  EXPECT_EQ(breaks, 1) << "78 is reached only in the redo, and the walk goes no further";
  EXPECT_FALSE(Ids(u"Log_Recovered").count(78));
  EXPECT_FALSE(Logged(log, u"holds a record neither table takes; skipped"));
}

// A record engine that salvages as the default one does but raises during the salvage of one
// chosen block, on the chosen passes over it (1: the group's pass, 2: the pass record by record),
// after handing on a chosen number of its records. Registered under a name of its own for the
// tables the tests below build with it.
struct TSalvageFault {
  uint32_t Block = 0;
  std::set<int> Passes;
  int After = 0;  // records handed on before the raise
  int Seen = 0;   // passes over the block so far
};
TSalvageFault* gSalvageFault = nullptr;  // set before the walk starts, read after it ended
constexpr const char16_t* kSalvageFaultEngine = u"SalvageFaults";

class TSalvageFaultEngine : public TzfStaticRecordEngine {
 public:
  using TzfStaticRecordEngine::TzfStaticRecordEngine;
  static const TzfRecordEngineClass& ClassInfo() {
    static const TzfRecordEngineClass info(
        u"TSalvageFaultEngine", &TzfStaticRecordEngine::ClassInfo(), nullptr, nullptr,
        [](TzfBaseRecordDescriptor* d, TzfFieldsDescriptor* f, TzfBaseTransaction* t,
           const TzfBlockAccessList& l) -> std::unique_ptr<TzfBaseRecordEngine> {
          return std::make_unique<TSalvageFaultEngine>(d, f, t, l);
        },
        &TzfStaticRecordEngine::CheckValidEngineDescriptor);
    return info;
  }
  const TzfRecordEngineClass& ClassType() const override { return ClassInfo(); }
  TzfRecordIteratorResult RecoverIterate(const uint8_t* aBlock, TzfBlockNumber aBlockNumber, const uint8_t** aData,
                                         const TzfRecordIterator& aIterator, void* aCookie,
                                         TzfRecoverStats* aStats) override {
    TSalvageFault* f = gSalvageFault;
    // The judgement of the block's sectors before each pass hands its records to no walk's cookie.
    if (!f || aBlockNumber != f->Block || aCookie == nullptr || !f->Passes.count(++f->Seen))
      return TzfStaticRecordEngine::RecoverIterate(aBlock, aBlockNumber, aData, aIterator, aCookie, aStats);
    int handed = 0;
    TzfStaticRecordEngine::RecoverIterate(
        aBlock, aBlockNumber, aData,
        [&](void* aC, int64_t aRefNr, const uint8_t* aRecord) {
          if (handed == f->After) throw EzfBaseRecordEngineException(zfErrReadErr);
          ++handed;
          return aIterator(aC, aRefNr, aRecord);
        },
        aCookie, aStats);
    throw EzfBaseRecordEngineException(zfErrReadErr);
  }
};

struct TSalvageFaultRegistration {
  TSalvageFaultRegistration() { TzfBaseSubEngine::RegisterEngine(TSalvageFaultEngine::ClassInfo(), kSalvageFaultEngine); }
  ~TSalvageFaultRegistration() {
    gSalvageFault = nullptr;
    TzfBaseSubEngine::UnregisterEngine(TSalvageFaultEngine::ClassInfo());
  }
};

// A salvage that raises while a group is walked, or while it is redone record by record: the group
// is redone from its copies; in the redo, the records the block handed on before the raise are
// recovered, the block is logged as one that could not be salvaged with the raise's code, and the
// walk goes on with the group's other blocks and ends clean with every block counted.
TEST_F(TableRecover, SalvageRaisingInAGroupOrItsRedo) {
  TSalvageFaultRegistration registration;
  {
    auto dict = kit::LogDictionary();
    dict->AddRecordDescriptor()->brdRecordEngine = kSalvageFaultEngine;
    ASSERT_EQ(Db->TableBuild(true, u"Log", u"", dict.get(), tsPersistent, false), 0u);
    TzfServerTableCursor* c = nullptr;
    ASSERT_EQ(zfOpenTableCursor(Db, u"Log", u"", omReadWrite, smExclusive, 2000, c), 0u);
    uint8_t* rec = c->RecordBufferAlloc();
    for (int32_t i = 1; i <= 600; ++i) {
      c->SetFieldFromVariant(rec, 0, rtl::Variant(i));
      c->SetFieldFromVariant(rec, 2, rtl::Variant(int32_t(i % (kit::kLogLevelMax + 1))));
      c->SetFieldFromVariant(rec, 3, rtl::Variant(UnicodeString(u"line")));
      ASSERT_EQ(c->RecordInsert(zfltNoLock, rec), 0u);
    }
    c->RecordBufferFree(rec);
    c->Free();
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
  const std::map<uint32_t, std::set<int32_t>> byBlock = IdsByBlock();
  ASSERT_GE(byBlock.size(), 4u);
  // The raise comes in the second record block; a refused insert in the fourth sends the group,
  // the faulty block within it, through the redo.
  const uint32_t faulty = std::next(byBlock.begin())->first;
  const std::set<int32_t>& faultyIds = std::next(byBlock.begin())->second;
  const int32_t later = *std::next(byBlock.begin(), 3)->second.begin();
  const uint32_t total = FileBlocks();
  struct TCase {
    const char* Name;
    std::set<int> Passes;
    int After;
    std::set<int32_t> Refused;  // by the recovered table, with a code that asks for the redo
    bool Logged;                // the block is logged as one that could not be salvaged
  } cases[] = {
      {"a raise in the group's pass only: the redo saves the whole block", {1}, 3, {}, false},
      {"a raise in both passes: what came before it is saved", {1, 2}, 3, {}, true},
      {"a raise in the redo only, a refused insert asked for it", {2}, 3, {later}, true},
      {"a raise at the block's first record in both passes", {1, 2}, 0, {}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSalvageFault fault;
    fault.Block = faulty;
    fault.Passes = c.Passes;
    fault.After = c.After;
    CaptureLog log;
    const TzfTaskStatus status = RunRecover(log, [&](TzfServerRecoverNode& aNode) {
      if (!c.Refused.empty()) new TInsertRefusal(aNode.srnTargetCursor, c.Refused, TInsertRefusal::rkCode, 7777);
      gSalvageFault = &fault;
    });
    gSalvageFault = nullptr;
    EXPECT_EQ(status.tsErrorCode, 0u);
    EXPECT_EQ(status.tsTotalRecs, total);
    EXPECT_EQ(status.tsRecsRead, total) << "every block is counted once, redone or not";
    EXPECT_EQ(status.tsRecsWritten, total);
    EXPECT_EQ(fault.Seen, 2) << "the faulty block is walked in the group and once more in the redo";
    std::set<int32_t> expected = Range(1, 600);
    if (c.Passes.count(2)) {
      int kept = 0;
      for (int32_t id : faultyIds)
        if (kept++ >= c.After) expected.erase(id);
    }
    for (int32_t id : c.Refused) expected.erase(id);
    EXPECT_EQ(Ids(u"Log_Recovered"), expected);
    EXPECT_EQ(Ids(u"Log_Failed"), c.Refused);
    const UnicodeString line = u"block " + rtl::IntToStr(int64_t(faulty)) + u" could not be salvaged (" +
                               rtl::IntToStr(int64_t(zfErrReadErr)) + u")";
    EXPECT_EQ(Logged(log, line), c.Logged);
    ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  }
}

TEST_F(TableRecover, StartFailuresLeaveNoNewTableBehind) {
  MakeLog(20);
  struct TCase {
    const char* Name;
    std::function<uint32_t(TableRecover&, TzfAbstractTaskInfo*&)> Start;
    uint32_t Code;
  };
  const TCase cases[] = {
      {"nested name (the name check)",
       [](TableRecover& t, TzfAbstractTaskInfo*& k) { return t.Db->TableRecover(u"Log:Sub", u"", k); },
       zfCheckTableName(u"Log:Sub", true, false)},
      {"nested name (the worker)",
       [](TableRecover& t, TzfAbstractTaskInfo*& k) { return t.Db->sdTableRecover(u"Log:Sub", u"", k); },
       zfErrInvalidParam},
      {"read-only database",
       [](TableRecover& t, TzfAbstractTaskInfo*& k) {
         return t.OpenDb(t.OpenSession(), omReadOnly)->TableRecover(u"Log", u"", k);
       },
       zfErrReadOnlyDb},
      {"missing table", [](TableRecover& t, TzfAbstractTaskInfo*& k) { return t.Db->TableRecover(u"Nope", u"", k); },
       zfErrNoSuchTable},
      {"snapshot blocks held",
       [](TableRecover& t, TzfAbstractTaskInfo*& k) {
         TzfServerRootTable* root = nullptr;
         bool ro = false;
         EXPECT_EQ(t.Db->sdGetTable(root, u"Log", u"", false, ro), 0u);
         root->srtSnapshotBlockCount = 1;
         const uint32_t r = t.Db->TableRecover(u"Log", u"", k);
         root->srtSnapshotBlockCount = 0;
         return r;
       },
       zfErrTableOpen},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzfAbstractTaskInfo* task = reinterpret_cast<TzfAbstractTaskInfo*>(1);
    EXPECT_EQ(c.Start(*this, task), c.Code);
    EXPECT_EQ(task, nullptr);
    EXPECT_FALSE(Exists("Log_Recovered.zf1"));
    EXPECT_FALSE(Exists("Log_Failed.zf1"));
  }
}

TEST_F(TableRecover, CancelMidWalkKeepsWhatWasCommitted) {
  MakeLog(12000);
  TzfAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(Db->TableRecover(u"Log", u"", task), 0u);
  TzfTaskStatus status;
  bool done = false;
  // Let the walk get through a quarter of the blocks, then cancel.
  do {
    ASSERT_EQ(task->GetStatus(done, status), 0u);
  } while (!done && status.tsRecsRead < status.tsTotalRecs / 4);
  ASSERT_FALSE(done) << "the walk ended before the cancel";
  ASSERT_EQ(task->Cancel(), 0u);
  ASSERT_EQ(task->GetStatus(done, status), 0u);
  EXPECT_TRUE(done);
  EXPECT_EQ(status.tsErrorCode, zfErrUpdateAborted);
  task->Free();  // joins the task thread
  const std::set<int32_t> recovered = Ids(u"Log_Recovered");
  EXPECT_LT(recovered.size(), 12000u) << "the walk stopped early";
  EXPECT_GT(recovered.size(), 0u) << "what was salvaged before the cancel is committed";
  // What was committed is whole: IDs of whole blocks, none twice, all from the source.
  for (int32_t id : recovered) EXPECT_TRUE(id >= 1 && id <= 12000);
}

// A session freed while its recover runs: the task is cancelled and joined first, then the
// databases go; the new tables stay with what was committed and can be opened again.
TEST_F(TableRecover, FreeingTheSessionStopsARunningRecover) {
  MakeLog(6000);
  TzfAbstractSession* s = nullptr;
  ASSERT_EQ(Engine->SessionOpen(s, u"bob", u"", u"test", 10000), 0u);
  TzfAbstractDatabase* d = nullptr;
  ASSERT_EQ(s->DatabaseOpen(d, u"Path", rtl::u16(Dir.Path.string()), nullptr, omReadWrite, smShared, 10000), 0u);
  TzfAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(d->TableRecover(u"Log", u"", task), 0u);
  s->Free();  // frees the task, its private database and d
  ASSERT_EQ(Session->CloseInactiveTables(), 0u);
  EXPECT_LE(Ids(u"Log_Recovered").size(), 6000u);
  const TOutcome o = Recover();
  ASSERT_EQ(o.Code, 0u) << "nothing of the first run holds the tables";
  EXPECT_EQ(o.Recovered.size(), 6000u);
}

// A recover while this thread polls the status and the engine's statistics every few
// milliseconds and cancels at a random moment, and a second session reads another table.
TEST_F(TableRecover, ConcurrentPollingCancelAndAnotherSession) {
  MakeLog(8000);
  kit::TLogOptions other;
  other.Records = 300;
  kit::FillLogTable(*Db, u"Other", other);
  TzfServerSession* second = OpenSession();
  TzfServerDatabase* secondDb = OpenDb(second, omReadWrite);
  std::mt19937 random(11);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
      while (!stop.load()) {
        TzfAbstractCursor* c = nullptr;
        if (secondDb->CursorOpen(c, u"Other", u"", omReadOnly, smShared, 2000, false) != 0) continue;
        uint8_t* rec = c->RecordBufferAlloc();
        int n = 0;
        c->SetToBegin();
        while (c->RecordGetNext(zfltNoLock, rec) == 0) ++n;
        EXPECT_EQ(n, 300);
        c->RecordBufferFree(rec);
        c->Free();
        ++reads;
      }
    });
    TzfAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(Db->TableRecover(u"Log", u"", task), 0u);
    const int cancelAfter = round == 2 ? -1 : int(random() % 20);
    bool done = false;
    TzfTaskStatus status;
    for (int polls = 0; !done; ++polls) {
      ASSERT_EQ(task->GetStatus(done, status), 0u);
      std::vector<UnicodeString> values;
      Engine->GetStatsValues(values);
      EXPECT_FALSE(values.empty());
      if (polls == cancelAfter) {
        ASSERT_EQ(task->Cancel(), 0u);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(status.tsErrorCode == 0 || status.tsErrorCode == zfErrUpdateAborted) << status.tsErrorCode;
    if (cancelAfter < 0) {
      EXPECT_EQ(status.tsErrorCode, 0u);
    }
    task->Free();
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    const size_t recovered = Ids(u"Log_Recovered").size();
    if (status.tsErrorCode == 0) {
      EXPECT_EQ(recovered, 8000u);
    }
  }
}

}  // namespace
}  // namespace zf::test
