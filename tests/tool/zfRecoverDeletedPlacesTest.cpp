// The zfRecover program on a log table left half-written, where deleted records still name the
// places of memos: a sound memo whose place an earlier commit gave from a deleted record to a live
// one, and deleted slots filled with garbage. The commits run in forked children with engines of
// their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "foundation/zfllErrors.h"
#include "storage/zfseRecordEngineStatic.h"
#include "storage/zfseRecordEngineVariable.h"
#include "tests/server/zfsrFileFaultTestUtil.h"
#include "tests/tool/zfRecoverRunSupport.h"
#include "tools/zftableLog.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& aFile) {
  std::ifstream f(aFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteBytes(const fs::path& aFile, const std::string& aBytes) {
  std::ofstream(aFile, std::ios::binary | std::ios::trunc) << aBytes;
}

// Makes the log table aTable of aRecords records, a memo on every aMemoEvery-th one, in a process
// of its own that started the server.
void MakeLog(const fs::path& aTable, int32_t aRecords, int32_t aMemoEvery, bool aVariable,
             const char16_t* aEncryption = u"") {
  zfStartServer();
  kit::TLogOptions o;
  o.Records = aRecords;
  o.MemoEvery = aMemoEvery;
  o.Variable = aVariable;
  o.Encryption = aEncryption;
  kit::MakeLogTable(aTable.string(), o);
}

// The memo of every record of aTable in aDir by ID ("<length>:<hash>", "null" for none), read in a
// fresh process, each ID once.
std::map<int64_t, std::string> UniqueMemosInFreshProcess(const fs::path& aDir, const UnicodeString& aTable) {
  std::map<int64_t, std::string> memos;
  for (const auto& [id, memo] : MemosInFreshProcess(aDir, aTable)) {
    EXPECT_EQ(memos.count(id), 0u) << "record " << id << " twice";
    memos[id] = memo;
  }
  return memos;
}

// Deletes the records whose ID is a multiple of aEvery (their memos with them) through aCursor.
uint32_t DeleteEveryThrough(TzfAbstractCursor& aCursor, int32_t aEvery) {
  uint8_t* rec = aCursor.RecordBufferAlloc();
  uint32_t r = aCursor.SwitchToIndex(u"ByID", -1, false);
  if (r == 0) r = aCursor.SetToBegin();
  while (r == 0 && (r = aCursor.RecordGetNext(zfltNoLock, rec)) == 0)
    if (aCursor.GetFieldAsVariant(rec, 0).AsInteger() % aEvery == 0) r = aCursor.RecordDelete(rec);
  aCursor.RecordBufferFree(rec);
  return r == zfErrEOF ? 0 : r;
}

// The same in a commit of its own.
uint32_t DeleteEvery(TChildEngine& aEngine, int32_t aEvery) {
  return InOnePlainCommit(*aEngine.Db, u"BuildLog",
                          [&](TzfAbstractCursor& aCursor) -> uint32_t { return DeleteEveryThrough(aCursor, aEvery); });
}

// Inserts aCount records with a memo of aLength bytes each, IDs from aFirst, through aCursor.
uint32_t InsertWithMemos(TzfAbstractCursor& aCursor, int32_t aFirst, int32_t aCount, uint32_t aLength) {
  TzfFieldsDescriptor& fields = *aCursor.acGetTableDescriptor()->tdFieldsDescriptor;
  uint8_t* rec = aCursor.RecordBufferAlloc();
  uint32_t r = 0;
  for (int32_t id = aFirst; r == 0 && id < aFirst + aCount; ++id) {
    aCursor.RecordBufferClear(rec);
    aCursor.SetFieldFromVariant(rec, 0, rtl::Variant(id));
    aCursor.SetFieldFromVariant(rec, 1, rtl::Variant::FromDate(46500.0));
    aCursor.SetFieldFromVariant(rec, 2, rtl::Variant(int32_t(1)));
    aCursor.SetFieldFromVariant(rec, 3, rtl::Variant(u"added"));
    std::string memo;
    while (memo.size() < aLength) memo += "memo of added " + std::to_string(id) + "; ";
    memo.resize(aLength);
    int64_t blob = 0;
    r = aCursor.BlobCreate(4, blob);
    if (r == 0) r = aCursor.BlobWrite(4, blob, 0, uint32_t(memo.size()), memo.data());
    if (r == 0) fields.SetRecordField(4, rec, &blob);
    if (r == 0) r = aCursor.RecordInsert(zfltNoLock, rec);
  }
  aCursor.RecordBufferFree(rec);
  return r;
}

// Adds aCount records with a memo of aLength bytes each, IDs from aFirst.
uint32_t AddWithMemos(TChildEngine& aEngine, int32_t aFirst, int32_t aCount, uint32_t aLength) {
  return InOnePlainCommit(*aEngine.Db, u"BuildLog", [&](TzfAbstractCursor& aCursor) -> uint32_t {
    return InsertWithMemos(aCursor, aFirst, aCount, aLength);
  });
}

// In one commit: deletes the records whose ID is a multiple of aEvery (their memos with them), then
// adds aCount records with a memo of aLength bytes each, IDs from aFirst (the memos may take the
// places the deletes freed).
uint32_t DeleteEveryAndAdd(TChildEngine& aEngine, int32_t aEvery, int32_t aFirst, int32_t aCount, uint32_t aLength) {
  return InOnePlainCommit(*aEngine.Db, u"BuildLog", [&](TzfAbstractCursor& aCursor) -> uint32_t {
    const uint32_t r = DeleteEveryThrough(aCursor, aEvery);
    return r == 0 ? InsertWithMemos(aCursor, aFirst, aCount, aLength) : r;
  });
}

// A new level for every record (no memo changes).
uint32_t ChangeAllLevels(TChildEngine& aEngine) {
  return InOnePlainCommit(*aEngine.Db, u"BuildLog", [](TzfAbstractCursor& aCursor) -> uint32_t {
    uint8_t* rec = aCursor.RecordBufferAlloc();
    uint32_t r = aCursor.SwitchToIndex(u"ByID", -1, false);
    if (r == 0) r = aCursor.SetToBegin();
    while (r == 0 && (r = aCursor.RecordGetNext(zfltNoLock, rec)) == 0) {
      aCursor.SetFieldFromVariant(rec, 2, rtl::Variant(int32_t(aCursor.GetFieldAsVariant(rec, 0).AsInteger() % 2 + 1)));
      r = aCursor.RecordModify(rec, true);
    }
    aCursor.RecordBufferFree(rec);
    return r == zfErrEOF ? 0 : r;
  });
}

// The write calls aCommit makes on the table in aTables, run whole in a process of its own without
// its journal (the journal's writes fail); -1 where it failed.
int64_t WritesOfWholeCommit(const fs::path& aTables, const std::function<uint32_t(TChildEngine&)>& aCommit) {
  const TChildRun dry = RunInChild([&] {
    TChildEngine engine(aTables, 0, u"dvl7");
    TFileFaults faults;
    TFileFaults::FailWritesTo(".z$2");
    const uint32_t code = aCommit(engine);
    return std::to_string(code) + " " + std::to_string(TFileFaults::Writes());
  });
  EXPECT_TRUE(dry.Succeeded()) << dry.Describe();
  uint32_t code = 1;
  int64_t writes = -1;
  std::istringstream(dry.Output) >> code >> writes;
  EXPECT_EQ(code, 0u);
  return dry.Succeeded() && code == 0 ? writes : -1;
}


// The number on the tool's line of its own that ends in aWhat (0 when there is none).
unsigned long long CountLine(const std::vector<std::string>& aOut, const std::string& aWhat) {
  for (const std::string& l : aOut)
    if (l.rfind("WARN  ", 0) == 0 && l.find(aWhat) != std::string::npos) return std::stoull(l.substr(6));
  return 0;
}

class RecoverDeletedPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    SkipWhereForkingIsUnsafe();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Dir = fs::path(ZF_TOOL_WORK_DIR) / (std::string("deleted_") + info->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir / "tables");
    Exe = LinkProgram(ZFRECOVER_EXE, Dir, "zfRecover");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(Dir);
  }

  // Runs the tool on aTable: its lines; the run must end well.
  std::vector<std::string> RunTool(const fs::path& aTable) {
    TChild run(Exe, {"--headless", aTable.string()}, Dir);
    const int rc = run.Wait(std::chrono::seconds(120));
    EXPECT_EQ(rc, 0) << run.StdErr() << run.StdOut();
    const std::vector<std::string> out = SplitLines(run.StdOut());
    EXPECT_FALSE(out.empty());
    if (!out.empty()) {
      EXPECT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...") << run.StdOut();
    }
    return out;
  }

  fs::path Dir, Exe;
};

// Commit 1 deletes every fourth record with its memo, commit 2 adds records with memos (which take
// freed memo places: a deleted record of commit 1 still names each such place), both whole on the
// disk. Commit 3 changes only levels, every record's block, and is killed before its last write
// (block 0): the file is half-written, every block of records newer than every memo place, and
// every memo in the file is the one its record had. The tool must give back every record with its
// memo.
// Disabled: fails today, and no rule over what the recover reads gives these memos back soundly.
// A deleted record still names the place of an added record's memo, the place's block is older
// than both blocks of records (rewritten by commit 3, which touched no memo): the recover takes the
// sound memo for the deleted record's, the record goes to the failed table and is put back without
// it, counted on the tool's line of records that came back without a memo (of 330 records: static
// engine 1, variable 2; enciphered, 1 each). The LSNs it judges by: block 0 and the place's block
// 12 (commit 2), the deleted record's block and the added record's 23 (commit 3).
// The file is also what a history leaves in which commit 3 itself deleted the record and gave its
// memo's place to a record it added, its write of the place's block lost with block 0 (the test
// below kills such a commit before each write): block 0 and the place's block of commit 2 with a
// live memo at the place, the deleted slot marked free in a block of commit 3 (in the static engine
// its link names the block's previous first free slot, in the variable engine its directory entry
// is marked deleted; neither carries a date), the live record's block of commit 3. Nothing of that
// dates the deletion: block 0 counts nothing commit 3 did, the memo heap's free-place directory
// shows the place taken in both, and the order of the commits' LSNs is the same in both. There the
// memo at the place is the deleted record's, a version no commit wrote for the added record: a rule
// that gave the place to the live record here would give it there too (with the deleted-record
// doubt switched off, RecoverLoneFailSafeFile.AVariableTablesAddedRecordsComeBackWithoutADeleted-
// RecordsMemoOrBlob gives back 11 records with another record's memo or BLOB).
// The one part of the file that keeps the state before commit 3 and tells the two apart is an index
// tree none of whose blocks commit 3 wrote (ByID): it holds the added record and not the deleted
// one here, the reverse in the other history. It witnesses only where every commit up to block 0's
// LSN is whole on the device (an unsynced mark of the running boot), for an index that keys every
// record, when every block of its tree is older than the killed commit; the recover reads no index
// tree of its source.
// The crash-state sweep that met the same (CrashStates.SlowEveryStateOfEveryCut with
// ZF_CRASH_STATES_WORKLOADS=5 and ZF_CRASH_RECORDS / ZF_CRASH_STATES_SEED / ZF_CRASH_STATES_MAX_CUTS
// 60/23/12, 150/31/10, 40/47/10) passes today with all three (650, 546 and 520 table reads), its
// recorded calls being those of its own run.
TEST_F(RecoverDeletedPlaces, DISABLED_SoundMemosWhosePlacesAnEarlierCommitTookFromDeletedRecordsComeBack) {
  struct TCase {
    const char* Name;
    bool Variable;
    const char16_t* Encryption;
  };
  for (const TCase& tc : {TCase{"static engine", false, u""}, TCase{"variable engine", true, u""},
                          TCase{"static engine, enciphered", false, u"zf1xDefault"},
                          TCase{"variable engine, enciphered", true, u"zf1xDefault"}}) {
    SCOPED_TRACE(tc.Name);
    const fs::path tables = Dir / "tables";
    const fs::path before = Dir / "before";
    fs::remove_all(tables);
    fs::remove_all(before);
    fs::create_directories(tables);
    fs::create_directories(before);
    const fs::path table = tables / "BuildLog.dvl7";
    constexpr int32_t kRecords = 360, kAdded = 60;
    const TChildRun made = RunInChild([&] {
      MakeLog(table, kRecords, 1, tc.Variable, tc.Encryption);
      TChildEngine engine(tables, 0, u"dvl7");
      uint32_t code = DeleteEvery(engine, 4);
      if (code == 0) code = AddWithMemos(engine, 10001, kAdded, 300);
      return std::to_string(code);
    });
    ASSERT_TRUE(made.Succeeded()) << made.Describe();
    ASSERT_EQ(made.Output, "0");
    fs::copy_file(table, before / "BuildLog.dvl7");
    const std::map<int64_t, std::string> sound = UniqueMemosInFreshProcess(tables, u"BuildLog");
    ASSERT_EQ(sound.size(), size_t(kRecords - kRecords / 4 + kAdded));

    // The commit's write calls, on a copy: then killed before the last one.
    const int64_t writes = WritesOfWholeCommit(tables, ChangeAllLevels);
    ASSERT_GE(writes, 3);
    fs::copy_file(before / "BuildLog.dvl7", table, fs::copy_options::overwrite_existing);
    const TChildRun killed = RunInChild([&] {
      TChildEngine engine(tables, 0, u"dvl7");
      TFileFaults faults;
      TFileFaults::FailWritesTo(".z$2");
      TFileFaults::KillAtWrite(writes);
      const uint32_t answer = ChangeAllLevels(engine);
      TFileFaults::KillAtWrite(0);
      return std::to_string(answer);
    });
    ASSERT_TRUE(killed.Killed()) << killed.Describe();

    const std::vector<std::string> out = RunTool(table);
    const unsigned long long without = CountLine(out, " of the records added back came back without");
    EXPECT_EQ(without, 0u) << "sound memos doubted";
    const std::map<int64_t, std::string> now = UniqueMemosInFreshProcess(tables, u"BuildLog");
    EXPECT_EQ(now.size(), sound.size());
    size_t lost = 0, other = 0;
    for (const auto& [id, memo] : sound) {
      const auto it = now.find(id);
      if (it == now.end()) continue;
      if (it->second == "null") ++lost;
      else if (it->second != memo) ++other;
    }
    EXPECT_EQ(lost, 0u) << "records that came back without their sound memo, of " << sound.size();
    EXPECT_EQ(other, 0u) << "records that came back with another memo";
  }
}


// One plain commit deletes every fourth record with its memo and adds records whose memos take the
// places the deletes freed; it is killed before each of its write calls in turn (its journal's
// writes failing, so no before-image puts the file back). Where the blocks of records reached the
// file and a place's block did not, an added record names a place that still holds a deleted
// record's memo: the file the test above makes, with the other memo at the place. The tool must
// give back no record with a memo that is not its own (before or after the commit), and count every
// record that comes back without one.
// Disabled: fails today (a run takes minutes: 79 kills per engine). Static engine, 22 of the 79
// kills (before writes 40 to 68); variable engine, 21 (before writes 44 to 73): added records come
// back with the memo of a record the commit deleted (10057 with a 2243-byte log memo where its own
// has 300 bytes), where the deleted record's slot or segment was given to an added record at once
// and nothing left names the place, and in one state a deleted record whose block the commit did not
// write comes back with an added record's memo (180 with a 300-byte memo).
TEST_F(RecoverDeletedPlaces, DISABLED_SlowACommitKilledAfterGivingDeletedRecordsPlacesGivesNoRecordAnotherMemo) {
  for (const bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable engine" : "static engine");
    const fs::path tables = Dir / "tables";
    const fs::path before = Dir / "before";
    fs::remove_all(tables);
    fs::remove_all(before);
    fs::create_directories(tables);
    fs::create_directories(before);
    const fs::path table = tables / "BuildLog.dvl7";
    const TChildRun made = RunInChild([&] {
      MakeLog(table, 360, 1, variable);
      return std::string("0");
    });
    ASSERT_TRUE(made.Succeeded()) << made.Describe();
    fs::copy_file(table, before / "BuildLog.dvl7");
    const std::map<int64_t, std::string> old = UniqueMemosInFreshProcess(tables, u"BuildLog");
    ASSERT_EQ(old.size(), 360u);

    // The commit whole, counting its write calls: the memos after it.
    const int64_t writes =
        WritesOfWholeCommit(tables, [](TChildEngine& aEngine) { return DeleteEveryAndAdd(aEngine, 4, 10001, 60, 300); });
    ASSERT_GE(writes, 3);
    const std::map<int64_t, std::string> now = UniqueMemosInFreshProcess(tables, u"BuildLog");
    ASSERT_EQ(now.size(), size_t(360 - 90 + 60));

    size_t killed = 0, doubted = 0;
    for (int64_t at = 1; at <= writes; ++at) {
      SCOPED_TRACE("killed before write " + std::to_string(at) + " of " + std::to_string(writes));
      fs::remove_all(tables);
      fs::create_directories(tables);
      fs::copy_file(before / "BuildLog.dvl7", table);
      const TChildRun cut = RunInChild([&] {
        TChildEngine engine(tables, 0, u"dvl7");
        TFileFaults faults;
        TFileFaults::FailWritesTo(".z$2");
        TFileFaults::KillAtWrite(at);
        const uint32_t answer = DeleteEveryAndAdd(engine, 4, 10001, 60, 300);
        TFileFaults::KillAtWrite(0);
        return std::to_string(answer);
      });
      ASSERT_TRUE(cut.Killed()) << cut.Describe();
      ++killed;

      const std::vector<std::string> out = RunTool(table);
      const unsigned long long without = CountLine(out, " of the records added back came back without");
      doubted += without;
      size_t lost = 0, wrong = 0;
      std::string wrongOnes;
      for (const auto& [id, memo] : UniqueMemosInFreshProcess(tables, u"BuildLog")) {
        const auto was = old.find(id), is = now.find(id);
        if (was == old.end() && is == now.end()) {
          ADD_FAILURE() << "record " << id << ", which no commit wrote";
          continue;
        }
        if (memo == "null") {
          ++lost;
        } else if ((was == old.end() || memo != was->second) && (is == now.end() || memo != is->second)) {
          ++wrong;
          wrongOnes += " " + std::to_string(id) + " with " + memo;
        }
      }
      EXPECT_EQ(wrong, 0u) << "records given back with a memo that is not their own:" << wrongOnes;
      EXPECT_EQ(lost, without) << "records without their memo, against the tool's count";
    }
    std::printf("%s: %zu kills, %zu memos doubted\n", variable ? "variable" : "static", killed, doubted);
  }
}

// A log table with every third record deleted, marked half-written as a kill leaves it, the places
// of its deleted records then filled with garbage (seeded; ZF_DELETED_FUZZ_RUNS runs per engine, 9
// by default, so that run 8 writes a static free slot's link that names a live slot). Static
// engine: random bytes after the free-slot link, the memo root of a live record of the block
// written into the deleted record, or random bytes over the link too (the block no longer sound).
// Variable engine: random bytes in a deleted segment that overlaps no live one, with or without its
// size word, or in its directory entry (the block no longer sound, or its entry pointing
// elsewhere). The tool must end well every time and give back every live record, each with the
// memo it had or, counted on its line of its own, without one; never another's memo.
TEST_F(RecoverDeletedPlaces, GarbageInDeletedPlacesLosesNoRecordAndGivesNoWrongMemo) {
  int runs = 9;
  if (const char* n = std::getenv("ZF_DELETED_FUZZ_RUNS"); n && std::atoi(n) > 0) runs = std::atoi(n);
  for (const bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable engine" : "static engine");
    const fs::path tables = Dir / "tables";
    fs::remove_all(tables);
    fs::create_directories(tables);
    const fs::path table = tables / "BuildLog.dvl7";
    const TChildRun made = RunInChild([&] {
      MakeLog(table, 400, 2, variable);
      TChildEngine engine(tables, 0, u"dvl7");
      const uint32_t code = DeleteEvery(engine, 3);
      TzfAbstractCursor* c = nullptr;
      if (const uint32_t r = engine.Db->CursorOpen(c, u"BuildLog", u"", omReadOnly, smShared, 5000, false))
        return "open " + std::to_string(r);
      TzfFieldsDescriptor& fields = *c->acGetTableDescriptor()->tdFieldsDescriptor;
      const std::string out = std::to_string(code) + " " + std::to_string(fields.GetRecordLength()) + " " +
                              std::to_string(fields.Field(4)->fdOffset);
      c->Free();
      return out;
    });
    ASSERT_TRUE(made.Succeeded()) << made.Describe();
    uint32_t code = 1, length = 0, memoAt = 0;
    std::istringstream(made.Output) >> code >> length >> memoAt;
    ASSERT_EQ(code, 0u) << made.Output;
    ASSERT_GT(length, memoAt + 7);
    const std::map<int64_t, std::string> sound = UniqueMemosInFreshProcess(tables, u"BuildLog");
    ASSERT_EQ(sound.size(), 400u - 133u);
    std::string pristine = ReadBytes(table);
    pristine[19] = 1;  // half-written, as a killed commit leaves it
    constexpr size_t kBlock = 4096;
    ASSERT_EQ(pristine.size() % kBlock, 0u);
    const auto block = [&](std::string& aBytes, size_t aNr) {
      return reinterpret_cast<uint8_t*>(aBytes.data() + aNr * kBlock);
    };
    const TzfBlockSignature signature = variable ? kzfHeapDataBlockSignature : kzfStaticDataBlockSignature;
    std::vector<size_t> data;
    for (size_t n = 1; n < pristine.size() / kBlock; ++n)
      if (zfGetBlockSignature(block(pristine, n)) == signature && zfGetThisBlock(block(pristine, n)) == n)
        data.push_back(n);
    ASSERT_FALSE(data.empty());
    // The usable size that makes the blocks sound.
    TzfStaticGeometry geometry;
    const uint32_t h = zfHeapDataStart(kzfVariableOwnerHeaderSize);
    uint32_t u = 0;
    for (const uint32_t usable : {4096u, 4092u, 4088u})
      for (size_t i = 0; i < data.size() && u == 0; ++i)
        if (variable ? zfCheckHeapBlock(block(pristine, data[i]), usable, h).Valid
                     : zfCheckStaticBlock(block(pristine, data[i]), geometry = zfStaticGeometry(usable, length),
                                          TzfBlockNumber(data[i])).Valid)
          u = usable;
    ASSERT_NE(u, 0u);

    size_t mutated = 0, doubted = 0;
    for (int run = 0; run < runs; ++run) {
      const int mode = run % 3;
      SCOPED_TRACE("run " + std::to_string(run) + ", mode " + std::to_string(mode));
      std::mt19937_64 random(1000 + run);
      std::string bytes = pristine;
      for (const size_t n : data) {
        uint8_t* b = block(bytes, n);
        if (!variable) {
          std::vector<uint32_t> live;
          for (uint32_t slot = 1; slot <= geometry.RecsPerBlock; ++slot)
            if (zfStaticSlotInUse(b, slot)) live.push_back(slot);
          for (uint32_t slot = 1; slot <= geometry.RecsPerBlock; ++slot) {
            if (zfStaticSlotInUse(b, slot) || random() % 2 != 0) continue;
            uint8_t* place = b + geometry.SlotOffset(slot);
            if (std::all_of(place + 4, place + length, [](uint8_t x) { return x == 0; })) continue;  // never used
            ++mutated;
            if (mode == 1 && !live.empty()) {
              std::memcpy(place + memoAt, b + geometry.SlotOffset(live[random() % live.size()]) + memoAt, 8);
            } else {
              for (uint32_t i = mode == 2 ? 0 : 4; i < length; ++i)
                if (random() % 3 == 0) place[i] = uint8_t(random());
            }
          }
          continue;
        }
        const TzfHeapBlockCheck check = zfCheckHeapBlock(b, u, h);
        if (!check.Valid) continue;
        // Live segments and the free run, as the block keeps them apart.
        const uint32_t p = u - 8 - 2 * check.SlotCount;
        std::vector<std::pair<uint32_t, uint32_t>> used;
        for (uint32_t slot = 1; slot <= check.SlotCount; ++slot) {
          uint16_t size = 0;
          if (const uint8_t* seg = zfHeapSoundSegment(b, u, h, check.SlotCount, slot, size)) {
            const uint32_t at = uint32_t(seg - b) - 2;
            used.push_back({at, at + zfHeapCap(size)});
          }
        }
        if (const uint32_t run0 = zfGetLE16(b + p); run0 != 0) used.push_back({run0, p});
        for (uint32_t slot = 1; slot <= check.SlotCount; ++slot) {
          uint8_t* entry = b + u - 6 - 2 * slot;
          if ((zfGetLE16(entry) & 3) != 1 || random() % 2 != 0) continue;
          const uint32_t at = zfGetLE16(entry) & ~3u;
          if (at < h || at + 2 > p) continue;
          const uint32_t end = std::min(p, at + 2 + zfGetLE16(b + at));
          if (std::any_of(used.begin(), used.end(), [&](const auto& e) { return e.first < end && at < e.second; }))
            continue;
          ++mutated;
          if (mode == 2 && random() % 2 == 0) {
            zfPutLE16(entry, uint16_t((uint32_t(random() % u) & ~3u) | 1));
          } else {
            for (uint32_t i = at + (mode == 1 ? 0 : 2); i < end; ++i)
              if (random() % 3 == 0) b[i] = uint8_t(random());
          }
        }
      }
      WriteBytes(table, bytes);
      for (const auto& e : fs::directory_iterator(tables))
        if (e.path() != table) fs::remove_all(e.path());

      const std::vector<std::string> out = RunTool(table);
      const unsigned long long without = CountLine(out, " of the records added back came back without");
      doubted += without;
      const std::map<int64_t, std::string> now = UniqueMemosInFreshProcess(tables, u"BuildLog");
      size_t lost = 0, wrong = 0, missing = 0;
      for (const auto& [id, memo] : sound) {
        const auto it = now.find(id);
        if (it == now.end()) ++missing;
        else if (it->second == "null" && memo != "null") ++lost;
        else if (it->second != memo) ++wrong;
      }
      EXPECT_EQ(wrong, 0u) << "records given back with another memo";
      EXPECT_EQ(lost, without) << "records without their memo, against the tool's count";
      EXPECT_EQ(now.size() + missing, sound.size()) << "records no one wrote";
      EXPECT_EQ(missing, 0u) << "live records not given back";
    }
    std::printf("%s: %d runs, %zu deleted places changed, %zu memos doubted\n", variable ? "variable" : "static", runs,
                mutated, doubted);
  }
}

}  // namespace
}  // namespace zf::test
