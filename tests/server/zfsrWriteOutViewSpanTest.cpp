// Reads that span the end of a commit's write-out, and whole walks that hold the commit's view while
// other commits, snapshots, nested levels and a failing write-out run beside them. Table T holds the
// sample records 1..kRecords on either record engine in a small cache; another session's commit of
// T deletes some records and adds others, and its write-out ends well or fails (ENOSPC, EIO). A read
// in one operation (a count, a batch, a walk) begun inside the write-out stays inside past the
// commit's wait for the readers (a second). Every read is judged against the two states the table
// may be in: before the commit and after it (the same when the write-out failed).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/zfllErrors.h"
#include "foundation/zfllStreams.h"
#include "mapping/zfsdTableMapperDescriptor.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTableCursor.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrTimeoutHandling.h"
#include "tests/server/zfsrFileFaultTestUtil.h"
#include "tests/server/zfsrServerCursorTestUtil.h"

namespace zf::test {
namespace {

struct TSpanCase {
  const char* Name;
  bool Variable;
  int64_t FailAt;  // the commit's write call from which its write-out fails; 0: it ends well
  int Errno;
};
void PrintTo(const TSpanCase& aCase, std::ostream* aOut) { *aOut << aCase.Name; }

// Each engine with a write-out that ends well, fails before it overwrote anything (ENOSPC) or fails
// part-way (EIO, the table refused until closed); aSlow: the cases CI leaves to the slow run.
std::vector<TSpanCase> SpanCases(bool aSlow) {
  const std::vector<TSpanCase> all = {
      {"StaticEndsWell", false, 0, 0},     {"StaticFailsNoSpace", false, 2, ENOSPC},
      {"StaticFailsIO", false, 5, EIO},    {"VariableEndsWell", true, 0, 0},
      {"VariableFailsNoSpace", true, 2, ENOSPC}, {"VariableFailsIO", true, 5, EIO}};
  std::vector<TSpanCase> v;
  for (const TSpanCase& c : all) {
    const std::string n = c.Name;
    const bool ci = n == "StaticEndsWell" || n == "VariableEndsWell" || n == "VariableFailsIO";
    if (ci != aSlow) v.push_back(c);
  }
  return v;
}

std::string SampleName(int32_t aID) { return "n" + std::to_string((aID * 7919) % 101); }

class WriteOutSpan : public CursorTest, public ::testing::WithParamInterface<TSpanCase> {
 protected:
  static constexpr int32_t kRecords = 600;

  void SetUp() override {
    StartEngine(0, 1);  // a 1 MB cache
    Db = OpenDb(OpenSession());
    BuildT(kRecords);
  }
  void BuildT(int32_t aRecords) { ASSERT_EQ(BuildSampleTable(*Db, u"T", aRecords, false, Dictionary().get()), 0u); }
  // The sample dictionary on the case's record engine.
  std::unique_ptr<TzfServerDataDict> Dictionary() const {
    return LayoutDictionary({GetParam().Name, GetParam().Variable, false, false});
  }
  // A cursor of T on a session and database of its own, with a deadline far past any walk here.
  TzfServerTableCursor* OpenT(TzfServerDatabase** aDb = nullptr, TzfOpenMode aMode = omReadWrite) {
    TzfServerDatabase* db = OpenDb(OpenSession());
    if (aDb) *aDb = db;
    TzfAbstractCursor* c = nullptr;
    EXPECT_EQ(db->CursorOpen(c, u"T", u"", aMode, smShared, 60000, false), 0u);
    auto* tc = dynamic_cast<TzfServerTableCursor*>(c);
    if (tc) Cursors.push_back(tc);
    return tc;
  }
  static int32_t IdOf(TzfAbstractCursor* aC, const uint8_t* aRec) { return aC->GetFieldAsVariant(aRec, 0).AsInteger(); }

  // Commits aDb's transaction; its first write call first runs aHook on the committing thread. When
  // the case fails, the committing thread's write calls fail from FailAt on; a failed commit is
  // rolled back. The commit's answer.
  uint32_t CommitWithHook(TzfServerDatabase* aDb, const std::function<void()>& aHook) {
    const TSpanCase& p = GetParam();
    uint32_t commit = 1;
    {
      TFileFaults faults;
      WriteHook() = aHook;
      WriteHookAt() = 1;
      FaultyThread() = std::this_thread::get_id();
      if (p.FailAt) {
        TFileFaults::FailWritesWith(p.Errno);
        TFileFaults::FailWritesFrom(p.FailAt);
      }
      commit = aDb->TransactionCommit();
      TFileFaults::FailWritesFrom(0);
      FaultyThread() = std::thread::id();
      WriteHookAt() = 0;
    }
    WriteHook() = nullptr;
    if (p.FailAt) {
      EXPECT_NE(commit, 0u);
      EXPECT_EQ(aDb->TransactionRollback(), 0u);
    } else {
      EXPECT_EQ(commit, 0u);
    }
    return commit;
  }

  // Session 2's transaction on T up to its commit: records 1..5 deleted (before the place a read
  // below stops at, the 10th record) and 20..29 (after it), 1001..1003 added (in freed slots of
  // either engine): the counts of the two sides of the place change both, so that a read that
  // meets the state before on one side and the state after on the other meets neither.
  void BeginTheCommit(TzfServerDatabase*& aDb) {
    TzfServerTableCursor* w = OpenT(&aDb);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->SwitchToIndex(u"ByID", -1, false), 0u);
    ASSERT_EQ(aDb->TransactionStart(false, false), 0u);
    {
      Buffer b(w);
      uint32_t r = w->SetToBegin();
      while (r == 0 && (r = w->RecordGetNext(zfltNoLock, b.P)) == 0)
        if (const int32_t id = IdOf(w, b.P); id <= 5 || (id >= 20 && id <= 29)) {
          ASSERT_EQ(w->RecordDelete(nullptr), 0u);
        }
      ASSERT_EQ(r, zfErrEOF);
    }
    ASSERT_EQ(InsertSampleRecords(*w, 1001, 1003), 0u);
    std::erase(Cursors, w);
    w->Free();
  }
  static std::set<int32_t> Before() {
    std::set<int32_t> s;
    for (int32_t id = 1; id <= kRecords; ++id) s.insert(id);
    return s;
  }
  std::set<int32_t> After() const {
    if (GetParam().FailAt) return Before();
    std::set<int32_t> s;
    for (int32_t id = 6; id <= kRecords; ++id)
      if (id < 20 || id > 29) s.insert(id);
    for (int32_t id = 1001; id <= 1003; ++id) s.insert(id);
    return s;
  }

  TzfServerDatabase* Db = nullptr;
};

// ---- one operation across the end of a write-out --------------------------------------------

// The ways of reading T in one operation that go on past the commit's wait for the readers: each
// stops at its 10th record for 2.5 s (a filter or the walk's own visit), begun from the commit's
// first write call.
enum class TOneOp { CountStorage, CountByID, BatchStorage, BatchByID, IterateStorage, IterateByID, RecNoByID };
struct TOneOpCase {
  const char* Name;
  TOneOp Op;
  bool OneState;  // the operation promises one state of T (a count, a whole walk)
  // A walk of the cursor's own steps (a count that walks, a walk or record number in index order),
  // held to its view by the cursor; else by the record engine's walk, or no state promised.
  bool CursorWalk;
};

class OneOperationAcrossTheEnd : public WriteOutSpan {
 protected:
  // Every case of kOneOpCases that is (aCursorWalks) or is not a walk of the cursor's steps, each on
  // a fresh table.
  void RunCases(bool aCursorWalks);
  // Runs aCase's read on a reader of its own begun inside the commit's write-out; IDs met (a count
  // fills aCount) and the read's code.
  uint32_t ReadAcross(const TOneOpCase& aCase, std::vector<int32_t>& aMet, uint32_t& aCount, bool& aInside) {
    TzfServerDatabase* db2 = nullptr;
    BeginTheCommit(db2);
    TzfServerTableCursor* reader = OpenT(nullptr, omReadOnly);
    if (!reader || !db2) return 1;
    const bool byID = aCase.Op == TOneOp::CountByID || aCase.Op == TOneOp::BatchByID ||
                      aCase.Op == TOneOp::IterateByID || aCase.Op == TOneOp::RecNoByID;
    EXPECT_EQ(reader->SwitchToIndex(byID ? u"ByID" : u"", -1, false), 0u);
    std::atomic<int> visits{0};
    std::atomic<bool> started{false}, ended{false};
    // The 10th record keeps the operation 2.5 s: past the write-out's end and the commit's wait.
    const auto visit = [&](int32_t aID) {
      aMet.push_back(aID);
      if (++visits == 10) {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      }
    };
    const bool filtered = aCase.Op == TOneOp::CountStorage || aCase.Op == TOneOp::CountByID ||
                          aCase.Op == TOneOp::BatchStorage || aCase.Op == TOneOp::BatchByID ||
                          aCase.Op == TOneOp::RecNoByID;
    if (filtered) {
      TzfFilterID f = 0;
      EXPECT_EQ(reader->FilterAddCallback(0, [&](int32_t, const uint8_t* aRec) {
        if (aCase.Op == TOneOp::CountStorage || aCase.Op == TOneOp::CountByID || aCase.Op == TOneOp::RecNoByID)
          visit(IdOf(reader, aRec));
        else if (++visits == 10) {
          started = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        }
        return true;
      }, f), 0u);
      EXPECT_EQ(reader->FilterActivate(f), 0u);
    }
    uint32_t code = 1;
    std::thread worker;
    CommitWithHook(db2, [&] {
      worker = std::thread([&] {
        zfSetTimeout(60000, true);
        switch (aCase.Op) {
          case TOneOp::CountStorage:
          case TOneOp::CountByID:
            code = reader->GetRecordCountEx(rcoServerFilteredKeyCount, aCount, false);
            break;
          case TOneOp::RecNoByID:
            // A number past the last record: a whole walk through the filter, which meets each record.
            code = reader->RecNoSet(1000000, false);
            if (code == zfErrEOF) code = 0;
            break;
          case TOneOp::BatchStorage:
          case TOneOp::BatchByID: {
            TzfMemoryStream ms;
            code = reader->SetToBegin();
            if (code == 0) code = reader->RecordGetBatch(0x7FFFFFFF, 0, ms, 0, true);
            const uint8_t* m = static_cast<const uint8_t*>(ms.Memory());
            uint32_t n = 0, at = 8, last = 0;
            if (code == 0 && ms.Size() >= 8) {
              std::memcpy(&last, m, 4);
              std::memcpy(&n, m + 4, 4);
              // The batch ends at the end of T, or with the code of the step that failed.
              code = last == zfErrEOF ? 0 : last == 0 ? 1 : last;
            }
            for (uint32_t i = 0; i < n; ++i) {
              uint32_t l = 0;
              std::memcpy(&l, m + at, 4);
              aMet.push_back(IdOf(reader, m + at + 4));
              at += 4 + l;
            }
            break;
          }
          case TOneOp::IterateStorage:
          case TOneOp::IterateByID: {
            std::vector<uint8_t> buf(reader->Table()->sbtFieldsDescriptor->GetRecordLength());
            uint8_t* p = buf.data();
            try {
              reader->sbcIterate(&p, [&](void*, int64_t, const uint8_t* aRec) {
                visit(IdOf(reader, aRec));
                return TzfRecordIteratorResult::rirContinue;
              }, false, nullptr);
              code = 0;
            } catch (const EzfBaseException& e) {
              code = e.ErrorCode();
            }
            break;
          }
        }
        ended = true;
        started = true;
      });
      for (int i = 0; i < 20000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    aInside = !ended.load();
    if (worker.joinable()) worker.join();
    return code;
  }
};

const TOneOpCase kOneOpCases[] = {
    {"filtered count in storage order", TOneOp::CountStorage, true, true},
    {"filtered count by ByID", TOneOp::CountByID, true, true},
    {"filtered batch in storage order", TOneOp::BatchStorage, false, false},
    {"filtered batch by ByID", TOneOp::BatchByID, false, false},
    {"whole walk in storage order", TOneOp::IterateStorage, true, false},
    {"whole walk by ByID", TOneOp::IterateByID, true, true},
    {"record number past the end by ByID", TOneOp::RecNoByID, true, true},
};

// Judges one read of aCase: no record twice, every record the commit did not touch met; a count or
// a whole walk meets T as before the commit or as after it, never a mix of the two.
void JudgeOneOperation(const TOneOpCase& aCase, const std::vector<int32_t>& aMet, uint32_t aCount,
                       const std::set<int32_t>& aBefore, const std::set<int32_t>& aAfter, std::string& aSeen) {
  const bool count = aCase.Op == TOneOp::CountStorage || aCase.Op == TOneOp::CountByID;
  std::map<int32_t, int> times;
  for (const int32_t id : aMet) ++times[id];
  int repeated = 0, missed = 0;
  for (const auto& [id, n] : times) repeated += n > 1;
  for (const int32_t id : aBefore) missed += aAfter.count(id) && !times.count(id);
  EXPECT_EQ(repeated, 0) << "records met twice";
  EXPECT_EQ(missed, 0) << "records the commit did not touch missed";
  std::set<int32_t> met;
  for (const auto& [id, n] : times) met.insert(id);
  const bool before = count ? aCount == aBefore.size() : met == aBefore;
  const bool after = count ? aCount == aAfter.size() : met == aAfter;
  aSeen = before ? "the state before" : after ? "the state after" : "a mix";
  if (count) aSeen += " (count " + std::to_string(aCount) + ")";
  else aSeen += " (" + std::to_string(met.size()) + " records)";
  if (aCase.OneState) {
    EXPECT_TRUE(before || after) << "met " << aSeen << ": " << aBefore.size() << " before, " << aAfter.size()
                                 << " after";
  }
}

void OneOperationAcrossTheEnd::RunCases(bool aCursorWalks) {
  for (const TOneOpCase& c : kOneOpCases) {
    if (c.CursorWalk != aCursorWalks) continue;
    SCOPED_TRACE(c.Name);
    std::vector<int32_t> met;
    uint32_t count = 0;
    bool inside = false;
    const uint32_t code = ReadAcross(c, met, count, inside);
    std::string seen;
    if (code == zfErrWriteErr && GetParam().FailAt) {
      // Refused once the write-out failed part-way (its journal kept until the table closes): what
      // was met before is of the state before, each record once.
      std::set<int32_t> once;
      for (const int32_t id : met) {
        EXPECT_TRUE(once.insert(id).second) << "met twice: " << id;
        EXPECT_TRUE(Before().count(id)) << "met a record of the failed commit: " << id;
      }
      seen = "refused after " + std::to_string(met.size()) + " records";
    } else {
      EXPECT_EQ(code, 0u);
      EXPECT_TRUE(inside) << "the read left before the commit answered: nothing judged across the end";
      JudgeOneOperation(c, met, count, Before(), After(), seen);
    }
    std::printf("%s, %s: %s\n", GetParam().Name, c.Name, seen.c_str());
    // The next case on a table as the files hold it.
    FreeAll();
    StartEngine(0, 1);
    Db = OpenDb(OpenSession());
    ASSERT_EQ(Db->TableDelete(u"T", u""), 0u);
    BuildT(kRecords);
  }
}

TEST_P(OneOperationAcrossTheEnd, MeetsUntouchedRecordsOnceAndAWholeWalkInStorageOrderOneState) { RunCases(false); }

// A count that walks (a filter is active) and a whole walk by an index (also the one a record
// number makes) are held in the view they began in past the commit's wait for them (a second): were
// they to go on in the state the commit left, they would meet T as before the commit up to their
// place and as after it from there (a count of no state T was ever in, the records the commit
// deleted beside those it added) once the write-out ended well.
TEST_P(OneOperationAcrossTheEnd, ACountThatWalksOrAWholeWalkByAnIndexMeetsOneState) { RunCases(true); }

INSTANTIATE_TEST_SUITE_P(BothEngines, OneOperationAcrossTheEnd, ::testing::ValuesIn(SpanCases(false)),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });
INSTANTIATE_TEST_SUITE_P(SlowBothEngines, OneOperationAcrossTheEnd, ::testing::ValuesIn(SpanCases(true)),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// ---- a pinned view beside many commits ------------------------------------------------------

// The blocks the cache holds (kbytes, both tiers) and its budget.
void CacheKB(TzfServerEngine& aEngine, int64_t& aUsed, int64_t& aBudget) {
  aUsed = aBudget = 0;
  for (const TzfStatsRow& r : aEngine.seBufferManager->GetStatsRows()) {
    const std::string caption = rtl::u8(r.Caption), value = rtl::u8(r.Value);
    if (caption.rfind("Block Cache", 0) != 0) continue;
    const bool used = caption.size() > 4 && caption.compare(caption.size() - 4, 4, "Used") == 0;
    const bool budget = caption.size() > 9 && caption.compare(caption.size() - 9, 9, "Available") == 0;
    if (!used && !budget) continue;
    int64_t kb = 0;
    for (const char ch : value) {
      if (ch >= '0' && ch <= '9') kb = kb * 10 + (ch - '0');
      else if (ch != ',' && ch != '.') break;
    }
    (used ? aUsed : aBudget) += kb;
  }
}

// The IDs and names a new cursor of aTable on aDb meets in aIndex's order ("" storage order), each
// once; a record met twice or a walk that fails names itself under ID 0.
std::map<int32_t, std::string> ReadTable(TzfServerDatabase* aDb, const UnicodeString& aTable, const UnicodeString& aIndex) {
  std::map<int32_t, std::string> got;
  TzfAbstractCursor* c = nullptr;
  uint32_t r = aDb->CursorOpen(c, aTable, u"", omReadOnly, smShared, 20000, false);
  if (r != 0) return {{0, "open " + std::to_string(r)}};
  uint8_t* rec = c->RecordBufferAlloc();
  r = c->SwitchToIndex(aIndex, -1, false);
  if (r == 0) r = c->SetToBegin();
  while (r == 0 && (r = c->RecordGetNext(zfltNoLock, rec)) == 0) {
    const int32_t id = c->GetFieldAsVariant(rec, 0).AsInteger();
    if (!got.emplace(id, rtl::u8(c->GetFieldAsVariant(rec, 1).AsString())).second) got[0] += " twice " + std::to_string(id);
  }
  if (r != zfErrEOF) got[0] += " ended " + std::to_string(r);
  c->RecordBufferFree(rec);
  c->Free();
  return got;
}

// Session 2 commits to T and U at once (records 1..5 of each renamed); a whole walk of T in storage
// order (a record number set through a filter: one public operation, no transaction) begins inside
// that commit's write-out, pins its view (of
// both tables' files) and stays at its first record until let go. The model of the committed
// versions of T and U follows every commit that answered 0.
class PinnedViewOfTwoTables : public WriteOutSpan {
 protected:
  static constexpr int32_t kURecords = 1500;

  void SetUp() override {
    WriteOutSpan::SetUp();
    ASSERT_EQ(BuildSampleTable(*Db, u"U", kURecords, false, Dictionary().get()), 0u);
    U = ReadTable(Db, u"U", u"ByID");
    ASSERT_EQ(U.size(), size_t(kURecords));
    TBefore = ReadTable(Db, u"T", u"ByID");
    ASSERT_EQ(TBefore.size(), size_t(kRecords));
    for (const auto& [id, name] : U) UIDs.push_back(id);
  }
  void TearDown() override {
    LetGo();
    WriteOutSpan::TearDown();
  }

  // Session 2's commit with the walk pinned inside its write-out (aOnRecord: run at each record the
  // walk meets after its first, on the walk's thread).
  void PinByACommitOfBoth(const std::function<void(int32_t)>& aOnRecord = nullptr) {
    TzfServerDatabase* db2 = OpenDb(OpenSession());
    std::map<int32_t, std::string> t = TBefore, u = U;
    ASSERT_EQ(db2->TransactionStart(false, false), 0u);
    for (const char16_t* name : {u"T", u"U"}) {
      TzfAbstractCursor* c = nullptr;
      ASSERT_EQ(db2->CursorOpen(c, name, u"", omReadWrite, smShared, 20000, false), 0u);
      uint8_t* rec = c->RecordBufferAlloc();
      ASSERT_EQ(c->SwitchToIndex(u"ByID", -1, false), 0u);
      uint32_t r = c->SetToBegin();
      while (r == 0 && (r = c->RecordGetNext(zfltNoLock, rec)) == 0) {
        const int32_t id = c->GetFieldAsVariant(rec, 0).AsInteger();
        if (id > 5) break;
        c->SetFieldFromVariant(rec, 1, rtl::Variant(UnicodeString(u"first-") + rtl::IntToStr(id)));
        r = c->RecordModify(rec, true);
        (name[0] == u'T' ? t : u)[id] = "first-" + std::to_string(id);
      }
      EXPECT_EQ(r, 0u);
      c->RecordBufferFree(rec);
      c->Free();
    }
    if (!GetParam().FailAt) {
      T = t;
      U = u;
    } else {
      T = TBefore;
    }
    Reader = OpenT(&ReaderDb, omReadOnly);
    ASSERT_NE(Reader, nullptr);
    ASSERT_EQ(Reader->SwitchToIndex(u"", -1, false), 0u);
    // The walk: a record number past the end in storage order, through a filter that meets every
    // record (one public operation, a whole walk that pins the view).
    TzfFilterID f = 0;
    ASSERT_EQ(Reader->FilterAddCallback(0, [this, aOnRecord](int32_t, const uint8_t* aRec) {
      const int32_t id = IdOf(Reader, aRec);
      if (Met.empty()) {
        std::unique_lock<std::mutex> l(M);
        Pinned = true;
        Cv.notify_all();
        Cv.wait_for(l, std::chrono::seconds(300), [&] { return Go; });
      } else if (aOnRecord) {
        aOnRecord(id);
      }
      Repeated += !Met.emplace(id, rtl::u8(Reader->GetFieldAsVariant(aRec, 1).AsString())).second;
      return true;
    }, f), 0u);
    ASSERT_EQ(Reader->FilterActivate(f), 0u);
    CommitWithHook(db2, [&] {
      Walker = std::thread([this] {
        zfSetTimeout(600000, true);
        const uint32_t r = Reader->RecNoSet(1000000, false);
        WalkCode = r == zfErrEOF ? 0 : r;
        std::lock_guard<std::mutex> l(M);
        Pinned = true;
        Cv.notify_all();
      });
      std::unique_lock<std::mutex> l(M);
      Cv.wait_for(l, std::chrono::seconds(60), [&] { return Pinned; });
    });
  }
  // Lets the walk go on and waits for its end.
  void LetGo() {
    {
      std::lock_guard<std::mutex> l(M);
      Go = true;
      Cv.notify_all();
    }
    if (Walker.joinable()) Walker.join();
  }

  // One commit of U by aDb: a fifth of its records deleted (the oldest), as many added with their
  // BLOBs; aShape 1: the adds in a nested level committed, 2: a nested level of further deletes
  // rolled back, 3: its write-out fails (ENOSPC). Its answer; the model follows it.
  uint32_t CommitU(TzfServerDatabase* aDb, int aShape) {
    std::map<int32_t, std::string> next = U;
    const auto started = std::chrono::steady_clock::now();
    uint32_t r = aDb->TransactionStart(false, false);
    TzfAbstractCursor* c = nullptr;
    if (r == 0) r = aDb->CursorOpen(c, u"U", u"", omReadWrite, smShared, 20000, false);
    uint8_t* rec = c ? c->RecordBufferAlloc() : nullptr;
    std::vector<uint8_t> key(c ? c->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength() : 0);
    const auto deleteSome = [&](size_t aFrom, size_t aCount, bool aModel) {
      for (size_t i = aFrom; i < aFrom + aCount && i < UIDs.size() && r == 0; ++i) {
        c->SetFieldFromVariant(key.data(), 0, rtl::Variant(UIDs[i]));
        r = c->SwitchToIndex(u"ByID", -1, false);
        if (r == 0) r = c->RecordGetForKey(1, 0, false, key.data(), rec, true, true);
        if (r == 0) r = c->RecordDelete(nullptr);
        if (r == 0 && aModel) next.erase(UIDs[i]);
      }
    };
    const size_t fifth = UIDs.size() / 5;
    if (r == 0) deleteSome(0, fifth, true);
    if (r == 0 && aShape == 1) r = aDb->TransactionStart(false, false);
    const int32_t first = NextID, last = NextID + int32_t(fifth) - 1;
    if (r == 0) r = InsertSampleRecords(*c, first, last);
    if (r == 0 && aShape == 1) r = aDb->TransactionCommit();
    if (r == 0 && aShape == 2) {
      r = aDb->TransactionStart(false, false);
      if (r == 0) deleteSome(fifth, fifth, false);
      if (r == 0) r = aDb->TransactionRollback();
    }
    if (c) {
      c->RecordBufferFree(rec);
      c->Free();
    }
    for (int32_t id = first; id <= last; ++id) next[id] = SampleName(id);
    NextID = last + 1;
    if (r == 0) {
      if (aShape == 3) {
        TFileFaults faults;
        FaultyThread() = std::this_thread::get_id();
        TFileFaults::FailWritesWith(ENOSPC);
        TFileFaults::FailWritesFrom(2);
        r = aDb->TransactionCommit();
        TFileFaults::FailWritesFrom(0);
        FaultyThread() = std::thread::id();
        EXPECT_NE(r, 0u) << "the commit armed to fail";
      } else {
        r = aDb->TransactionCommit();
        EXPECT_EQ(r, 0u) << "commit " << Commits << " of U";
      }
    }
    if (r != 0) {
      aDb->TransactionRollback();
      ++Failed;
    } else {
      U = next;
      UIDs.erase(UIDs.begin(), UIDs.begin() + std::ptrdiff_t(fifth));
      for (int32_t id = first; id <= last; ++id) UIDs.push_back(id);
    }
    ++Commits;
    Slowest = std::max<int64_t>(
        Slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    int64_t used = 0;
    CacheKB(*Engine, used, Budget);
    PeakKB = std::max(PeakKB, used);
    return r;
  }
  int64_t UsedKB() {
    int64_t used = 0;
    CacheKB(*Engine, used, Budget);
    return used;
  }
  // The walk met T exactly as before session 2's commit; T and U are as the model holds them, also
  // for a fresh engine.
  void ExpectWalkAndTables() {
    EXPECT_EQ(WalkCode, 0u);
    EXPECT_EQ(Repeated, 0);
    EXPECT_TRUE(Met == TBefore) << "the pinned walk met " << Met.size() << " records, not T as before the commit";
    EXPECT_TRUE(ReadTable(Db, u"U", u"") == U);
    EXPECT_TRUE(ReadTable(Db, u"T", u"") == T);
    FreeAll();
    StartEngine(0, 1);
    TzfServerDatabase* fresh = OpenDb(OpenSession());
    EXPECT_TRUE(ReadTable(fresh, u"U", u"ByID") == U) << "U in the files";
    EXPECT_TRUE(ReadTable(fresh, u"T", u"") == T) << "T in the files";
  }

  std::map<int32_t, std::string> TBefore, T, U;
  std::vector<int32_t> UIDs;
  int32_t NextID = 100001;
  TzfServerDatabase* ReaderDb = nullptr;
  TzfServerTableCursor* Reader = nullptr;
  std::thread Walker;
  std::mutex M;
  std::condition_variable Cv;
  bool Pinned = false, Go = false;
  std::map<int32_t, std::string> Met;
  int Repeated = 0;
  uint32_t WalkCode = 1;
  int Commits = 0, Failed = 0;
  int64_t PeakKB = 0, Budget = 0, Slowest = 0;
};

// With the pin held: session 3 commits to U again and again (U's every block replaced over the
// run, in a cache a third of U's size), in nested levels committed and rolled back, one commit
// whose write-out fails; a snapshot of session 4 begun then reads U twice, a commit of U between
// its reads; readers outside transactions read U and T. None of them waits for the walk; every
// answer fits the model; the cache's copies kept for the pinned view are given back once the walk
// ended.
class APinnedViewBesideManyCommits : public PinnedViewOfTwoTables {};

TEST_P(APinnedViewBesideManyCommits, OfAnotherTableOfItsCommitKeepsEveryAnswerAndGivesTheCopiesBack) {
  ASSERT_NO_FATAL_FAILURE(PinByACommitOfBoth());
  TzfServerDatabase* db3 = OpenDb(OpenSession());
  TzfServerDatabase* db4 = OpenDb(OpenSession());
  for (int i = 0; i < 4; ++i) CommitU(db3, i % 3);
  ASSERT_EQ(db4->TransactionStart(false, true), 0u);
  const std::map<int32_t, std::string> inSnapshot = U;
  EXPECT_TRUE(ReadTable(db4, u"U", u"") == inSnapshot) << "the snapshot's first read of U";
  CommitU(db3, 3);
  CommitU(db3, 0);
  EXPECT_TRUE(ReadTable(db4, u"U", u"ByID") == inSnapshot) << "the snapshot's read of U after a commit";
  EXPECT_EQ(db4->TransactionRollback(), 0u);
  for (int i = 0; i < 4; ++i) CommitU(db3, i % 3);
  EXPECT_TRUE(ReadTable(db4, u"U", u"") == U) << "U outside a transaction while the pin is held";
  EXPECT_TRUE(ReadTable(db4, u"T", u"") == T) << "T outside a transaction while the pin is held";
  // The walk, filtered in storage order, leaves T's indices engine to other readers.
  EXPECT_TRUE(ReadTable(db4, u"T", u"ByID") == T) << "T by ByID outside a transaction while the pin is held";
  const int64_t pinnedKB = UsedKB();
  LetGo();
  // The view's copies go at the next eviction pass (or the next commit's end).
  CommitU(db3, 0);
  const int64_t afterKB = UsedKB();
  std::printf("%s: %d commits of U beside the pinned view (%d failed), slowest %lld ms; cache %lld KB of %lld KB at the "
              "peak, %lld KB with the pin held, %lld KB after the walk\n",
              GetParam().Name, Commits, Failed, (long long)Slowest, (long long)PeakKB, (long long)Budget,
              (long long)pinnedKB, (long long)afterKB);
  EXPECT_LE(afterKB, Budget + 256) << "the pinned view's copies kept after the walk ended";
  EXPECT_LT(Slowest, 10000) << "a commit of U waited";
  ExpectWalkAndTables();
}

// With the pin held, U (the other table of the pinned commit, whose blocks the view keeps copies
// of) is packed and restructured, with commits of U before, between and after; each answers 0 or
// that U is open (the view's link to U's files keeps it open), and T itself (its walk running) is
// refused a pack. Once the walk ended, both are packed and U restructured. The walk meets T as
// before; every table is as the model holds it throughout.
class APinnedViewBesideAPack : public PinnedViewOfTwoTables {
 protected:
  uint32_t Wait(uint32_t aCode, TzfAbstractTaskInfo* aTask) { return aCode == 0 ? WaitForTask(aTask).tsErrorCode : aCode; }
  uint32_t Pack(TzfServerDatabase* aDb, const UnicodeString& aTable) {
    TzfAbstractTaskInfo* task = nullptr;
    const uint32_t r = aDb->TablePack(aTable, u"", task);
    return Wait(r, task);
  }
  // U gets a field more (or one less, aExtra false).
  uint32_t Restructure(TzfServerDatabase* aDb, bool aExtra) {
    TzfServerDataDict old;
    if (const uint32_t r = aDb->TableGetDictionary(u"U", u"", &old)) return r;
    auto next = SampleDictionary();
    if (aExtra) next->tdFieldsDescriptor->AddField(u"Extra", u"", zftInt32, 0, 0, false, nullptr);
    if (GetParam().Variable)
      dynamic_cast<TzfHeapRecordDescriptor*>(next->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
          ->SetRecordEngine(u"Variable");
    TzfTableMapperDescriptor mapper;
    mapper.MapAllTablesAndFieldsByName(old, *next, TzfDataLossAction::dlaFail);
    TzfAbstractTaskInfo* task = nullptr;
    const uint32_t r = aDb->TableRestructure(u"U", u"", next.get(), &mapper, false, task);
    return Wait(r, task);
  }
  void ExpectTable(TzfServerDatabase* aDb, const char16_t* aTable, const std::map<int32_t, std::string>& aModel,
                   const std::string& aWhen) {
    const std::map<int32_t, std::string> now = ReadTable(aDb, aTable, u"ByID");
    EXPECT_TRUE(now == aModel) << rtl::u8(UnicodeString(aTable)) << " " << aWhen << ": " << now.size() << " records of "
                               << aModel.size() << (now.count(0) ? ", " + now.at(0) : std::string());
  }
};

TEST_P(APinnedViewBesideAPack, OfAnotherTableOfItsCommitAndOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(PinByACommitOfBoth());
  TzfServerDatabase* db3 = OpenDb(OpenSession());
  TzfServerDatabase* db4 = OpenDb(OpenSession());
  CommitU(db3, 0);
  CommitU(db3, 2);
  const uint32_t packU = Pack(db4, u"U");
  EXPECT_TRUE(packU == 0 || packU == zfErrTableOpen) << packU;
  ExpectTable(db4, u"U", U, "after its pack");
  CommitU(db3, 1);
  const uint32_t restructureU = Restructure(db4, true);
  EXPECT_TRUE(restructureU == 0 || restructureU == zfErrTableOpen) << restructureU;
  ExpectTable(db4, u"U", U, "after its restructure");
  CommitU(db3, 3);
  CommitU(db3, 0);
  const uint32_t packT = Pack(db4, u"T");
  EXPECT_NE(packT, 0u) << "T packed under its running walk";
  EXPECT_TRUE(ReadTable(db4, u"T", u"") == T) << "T after its pack was refused";
  EXPECT_TRUE(ReadTable(db4, u"T", u"ByID") == T) << "T by ByID after its pack was refused";
  std::printf("%s: beside the pinned walk the pack of U answered %u, its restructure %u, the pack of T %u\n",
              GetParam().Name, packU, restructureU, packT);
  LetGo();
  std::erase(Cursors, Reader);
  Reader->Free();
  EXPECT_EQ(Pack(db4, u"U"), 0u) << "the pack of U after the walk";
  EXPECT_EQ(Restructure(db4, restructureU != 0), 0u) << "the restructure of U after the walk";
  EXPECT_EQ(Pack(db4, u"T"), 0u) << "the pack of T after the walk";
  CommitU(db3, 0);
  ExpectTable(db4, u"U", U, "after the walk's packs");
  ExpectTable(db4, u"T", T, "after the walk's packs");
  ExpectWalkAndTables();
}

// The pin goes with the walk however the walk ends: its filter raises, its session is cancelled or
// killed, or freed from another thread (which waits for the
// walk) while the walk waits at its first record. Then commits of U replace its every block: the
// cache keeps no copies for the view (its use stays within its budget), and nothing is read after
// it was freed (AddressSanitizer).
class APinnedWalkThatEnds : public PinnedViewOfTwoTables {};

TEST_P(APinnedWalkThatEnds, ByARaiseACancelOrAFreedSessionGivesThePinBack) {
  for (const char* how : {"raise", "cancel", "kill", "session freed"}) {
    SCOPED_TRACE(how);
    const std::string h = how;
    ASSERT_NO_FATAL_FAILURE(PinByACommitOfBoth([h](int32_t aID) {
      if (h == "raise" && aID == 3) throw EzfServerEngineException(zfErrInvalidParam);
    }));
    TzfServerSession* session = ReaderDb->sdSession;
    std::thread other;
    std::atomic<bool> done{false};
    if (h == "cancel" || h == "kill" || h == "session freed") {
      // The session's objects go with it (the kill's clean-up frees its database and cursor).
      std::erase(Cursors, Reader);
      std::erase(Dbs, ReaderDb);
      if (h == "session freed") std::erase(Sessions, session);
      other = std::thread([&] {
        if (h == "session freed") {
          session->Free();
        } else {
          session->Failed(h == "kill");
        }
        done = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    LetGo();
    if (other.joinable()) other.join();
    std::printf("%s, walk ended by %s: code %u after %zu records\n", GetParam().Name, how, WalkCode, Met.size());
    EXPECT_NE(WalkCode, 0u);
    TzfServerDatabase* db3 = OpenDb(OpenSession());
    const int64_t before = UsedKB();
    for (int i = 0; i < 6; ++i) CommitU(db3, 0);
    const int64_t after = UsedKB();
    EXPECT_LE(after, Budget + 256) << "copies kept for a view after its walk ended (" << before << " KB before)";
    EXPECT_TRUE(ReadTable(db3, u"U", u"ByID") == U);
    EXPECT_TRUE(ReadTable(db3, u"T", u"") == T);
    if (h == "raise") {
      std::erase(Cursors, Reader);
      Reader->Free();
    }
    // The next way on a fresh walk.
    Walker = std::thread();
    Pinned = Go = false;
    Met.clear();
    WalkCode = 1;
    TBefore = T;
  }
}

// ---- readers of one state beside each other across the end ----------------------------------

// Session 2's commit of T deletes records 1..5 and 20..29, renames 6..9 and 300..319 (a new
// version of each) and adds 1001..1003; its write-out ends well or fails. Readers outside
// transactions, each in one operation that answers for one state of T (whole walks in storage and
// index order, counts that walk in both, a record number set by walking an index), begin inside the
// write-out and stay at their 10th record
// for 2.5 s, past the commit's wait for the readers (a second). The oracle is the model of T's
// committed versions (ID -> name) before the commit and after it (the same when it failed): each
// reader meets one of them whole, each record once, a count is that state's count; a reader
// refused once the write-out failed part-way met only records of the state before. Then T reads
// as the model after, also for a fresh engine.
class ReadersOfOneStateAcrossTheEnd : public WriteOutSpan {
 protected:
  enum class TWay { WalkStorage, WalkByID, CountStorage, CountByID, RecNoByID };
  struct TRead {
    TRead(const char* aName, TWay aWay) : Name(aName), Way(aWay) {}
    const char* Name;
    TWay Way;
    std::vector<std::pair<int32_t, std::string>> Met;
    uint32_t Count = 0;
    uint32_t Code = 1;
    std::atomic<bool> Inside{false}, Ended{false};
  };

  // The model of T as the commit leaves it, from aBefore.
  static std::map<int32_t, std::string> Renamed(const std::map<int32_t, std::string>& aBefore) {
    std::map<int32_t, std::string> after = aBefore;
    for (int32_t id = 1; id <= 5; ++id) after.erase(id);
    for (int32_t id = 20; id <= 29; ++id) after.erase(id);
    for (int32_t id : {6, 7, 8, 9})
      after[id] = "v2-" + std::to_string(id);
    for (int32_t id = 300; id <= 319; ++id) after[id] = "v2-" + std::to_string(id);
    for (int32_t id = 1001; id <= 1003; ++id) after[id] = SampleName(id);
    return after;
  }

  // Session 2's transaction up to its commit.
  void PrepareTheCommit(TzfServerDatabase*& aDb) {
    TzfServerTableCursor* w = OpenT(&aDb);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->SwitchToIndex(u"ByID", -1, false), 0u);
    ASSERT_EQ(aDb->TransactionStart(false, false), 0u);
    {
      Buffer b(w);
      uint32_t r = w->SetToBegin();
      while (r == 0 && (r = w->RecordGetNext(zfltNoLock, b.P)) == 0) {
        const int32_t id = IdOf(w, b.P);
        if (id <= 5 || (id >= 20 && id <= 29)) {
          ASSERT_EQ(w->RecordDelete(nullptr), 0u);
        } else if ((id >= 6 && id <= 9) || (id >= 300 && id <= 319)) {
          w->SetFieldFromVariant(b.P, 1, rtl::Variant(u"v2-" + rtl::IntToStr(id)));
          ASSERT_EQ(w->RecordModify(b.P, true), 0u);
        }
      }
      ASSERT_EQ(r, zfErrEOF);
    }
    ASSERT_EQ(InsertSampleRecords(*w, 1001, 1003), 0u);
    std::erase(Cursors, w);
    w->Free();
  }

  // One commit with aWays's readers inside its write-out, each judged; then T is built anew.
  void Round(const std::vector<TWay>& aWays);
  // aRead on a cursor of its own (and a session of its own): the work its thread runs from inside
  // the write-out; its 10th record keeps it 2.5 s.
  std::function<void()> Prepare(TRead& aRead) {
    TzfServerTableCursor* c = OpenT(nullptr, omReadOnly);
    if (!c) {
      aRead.Inside = aRead.Ended = true;
      return [] {};
    }
    const TWay way = aRead.Way;
    const bool byID = way != TWay::WalkStorage && way != TWay::CountStorage;
    EXPECT_EQ(c->SwitchToIndex(byID ? u"ByID" : u"", -1, false), 0u);
    const auto visit = [&aRead, c](const uint8_t* aRec) {
      aRead.Met.emplace_back(IdOf(c, aRec), rtl::u8(c->GetFieldAsVariant(aRec, 1).AsString()));
      if (aRead.Met.size() == 10) {
        aRead.Inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      }
    };
    if (way == TWay::CountStorage || way == TWay::CountByID || way == TWay::RecNoByID) {
      TzfFilterID f = 0;
      EXPECT_EQ(c->FilterAddCallback(0, [visit](int32_t, const uint8_t* aRec) {
        visit(aRec);
        return true;
      }, f), 0u);
      EXPECT_EQ(c->FilterActivate(f), 0u);
    }
    return [&aRead, c, way, visit] {
      zfSetTimeout(60000, true);
      switch (way) {
        case TWay::CountStorage:
        case TWay::CountByID:
          aRead.Code = c->GetRecordCountEx(rcoServerFilteredKeyCount, aRead.Count, false);
          break;
        case TWay::RecNoByID:
          aRead.Code = c->RecNoSet(1000000, false);
          if (aRead.Code == zfErrEOF) aRead.Code = 0;
          break;
        case TWay::WalkStorage:
        case TWay::WalkByID: {
          std::vector<uint8_t> buf(c->Table()->sbtFieldsDescriptor->GetRecordLength());
          uint8_t* p = buf.data();
          try {
            c->sbcIterate(&p, [&](void*, int64_t, const uint8_t* aRec) {
              visit(aRec);
              return TzfRecordIteratorResult::rirContinue;
            }, false, nullptr);
            aRead.Code = 0;
          } catch (const EzfBaseException& e) {
            aRead.Code = e.ErrorCode();
          }
          break;
        }
      }
      aRead.Inside = true;
      aRead.Ended = true;
    };
  }
};

void ReadersOfOneStateAcrossTheEnd::Round(const std::vector<TWay>& aWays) {
  static const char* const kNames[] = {"whole walk in storage order", "whole walk by ByID",
                                       "filtered count in storage order", "filtered count by ByID",
                                       "record number set by walking ByID"};
  const std::map<int32_t, std::string> before = ReadTable(Db, u"T", u"ByID");
  ASSERT_EQ(before.size(), size_t(kRecords));
  const std::map<int32_t, std::string> after = GetParam().FailAt ? before : Renamed(before);
  TzfServerDatabase* db2 = nullptr;
  ASSERT_NO_FATAL_FAILURE(PrepareTheCommit(db2));
  std::vector<std::unique_ptr<TRead>> reads;
  std::vector<std::function<void()>> works;
  for (const TWay w : aWays) {
    reads.push_back(std::make_unique<TRead>(kNames[int(w)], w));
    works.push_back(Prepare(*reads.back()));
  }
  std::vector<std::thread> threads;
  std::vector<char> inside(reads.size(), 0);
  CommitWithHook(db2, [&] {
    for (const auto& w : works) threads.emplace_back(w);
    for (int i = 0; i < 20000; ++i) {
      bool all = true;
      for (const auto& r : reads) all &= r->Inside.load();
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (size_t i = 0; i < reads.size(); ++i) inside[i] = !reads[i]->Ended.load();
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
  for (size_t i = 0; i < reads.size(); ++i) {
    const TRead& r = *reads[i];
    SCOPED_TRACE(r.Name);
    std::map<int32_t, std::string> met;
    int repeated = 0;
    for (const auto& [id, name] : r.Met) repeated += !met.emplace(id, name).second;
    EXPECT_EQ(repeated, 0) << "records met twice";
    std::string seen;
    if (r.Code == zfErrWriteErr && GetParam().FailAt) {
      // Refused once the write-out failed part-way: what it met is of the state before.
      for (const auto& [id, name] : met) {
        const auto b = before.find(id);
        EXPECT_TRUE(b != before.end() && b->second == name) << "met " << id << " \"" << name << "\", not as before";
      }
      seen = "refused after " + std::to_string(met.size()) + " records";
    } else {
      EXPECT_EQ(r.Code, 0u);
      EXPECT_TRUE(inside[i]) << "the read left before the commit answered: nothing judged across the end";
      const bool isBefore = met == before, isAfter = met == after;
      EXPECT_TRUE(isBefore || isAfter) << "met " << met.size() << " records of neither state (" << before.size()
                                       << " before, " << after.size() << " after)";
      if (r.Way == TWay::CountStorage || r.Way == TWay::CountByID) {
        EXPECT_EQ(r.Count, met.size()) << "a count not of the state its walk met";
      }
      seen = isBefore ? "the state before" : isAfter ? "the state after" : "a mix";
    }
    std::printf("%s, %s: %s\n", GetParam().Name, r.Name, seen.c_str());
  }
  // (A write-out that failed part-way refuses T until its cursors close: the files tell.)
  if (GetParam().Errno != EIO) {
    EXPECT_TRUE(ReadTable(Db, u"T", u"ByID") == after) << "T against the model";
    EXPECT_TRUE(ReadTable(Db, u"T", u"") == after) << "T in storage order against the model";
  }
  // The next round on a table as the files hold it, which must be the model's.
  FreeAll();
  StartEngine(0, 1);
  Db = OpenDb(OpenSession());
  EXPECT_TRUE(ReadTable(Db, u"T", u"ByID") == after) << "the files against the model";
  ASSERT_EQ(Db->TableDelete(u"T", u""), 0u);
  BuildT(kRecords);
}

// The readers that use the table's indexes take its index access for their whole operation, one at
// a time: a round holds at most one of them.
TEST_P(ReadersOfOneStateAcrossTheEnd, EachMeetsOneCommittedStateOfTheModel) { Round({TWay::WalkStorage, TWay::WalkByID}); }

TEST_P(ReadersOfOneStateAcrossTheEnd, CountsAndRecordNumbersByWalkingMeetOneCommittedStateSlow) {
  for (const TWay w : {TWay::CountStorage, TWay::CountByID, TWay::RecNoByID}) Round({w});
}

INSTANTIATE_TEST_SUITE_P(BothEngines, ReadersOfOneStateAcrossTheEnd, ::testing::ValuesIn(SpanCases(false)),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });
INSTANTIATE_TEST_SUITE_P(SlowBothEngines, ReadersOfOneStateAcrossTheEnd, ::testing::ValuesIn(SpanCases(true)),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// ---- a place found in the view, stepped on from after its end ------------------------------

// Inside session 2's write-out a reader without a transaction sets its place by record number on
// ByID (a walk pinned to the view: the 15th record, ID 15 in either state); once the commit has
// answered, it steps on from there to the end, forward or backward, and meets the committed state
// after the place: each record once, none the commit removed, every one it kept.
class APlaceFoundInThePinnedView : public WriteOutSpan {};

TEST_P(APlaceFoundInThePinnedView, StepsOnOverTheCommittedStateAfterTheViewEnded) {
  // In storage order (switched to keeping the place) the two ways together meet every record but
  // the place's, each once.
  std::set<int32_t> storageMet;
  int32_t storageWays = 0;
  for (const bool storage : {false, true})
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(std::string(storage ? "storage order, " : "") + (forward ? "forward" : "backward"));
    TzfServerDatabase* db2 = nullptr;
    BeginTheCommit(db2);
    TzfServerTableCursor* reader = OpenT(nullptr, omReadOnly);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(db2, nullptr);
    ASSERT_EQ(reader->SwitchToIndex(u"ByID", -1, false), 0u);
    uint32_t set = 1;
    std::atomic<bool> ended{false};
    std::thread worker;
    bool inside = false;
    CommitWithHook(db2, [&] {
      worker = std::thread([&] {
        zfSetTimeout(60000, true);
        set = reader->RecNoSet(15, false);
        ended = true;
      });
      for (int i = 0; i < 5000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      inside = ended;
    });
    if (worker.joinable()) worker.join();
    EXPECT_TRUE(inside) << "the place was set after the write-out: nothing judged";
    // After a write-out that failed part-way T is refused until closed: the place is set in the view
    // or refused, and the read after it refused.
    std::vector<uint8_t> probe(reader->Table()->sbtFieldsDescriptor->GetRecordLength());
    if (GetParam().Errno == EIO && (set == zfErrWriteErr || reader->RecordGet(zfltNoLock, probe.data()) == zfErrWriteErr)) {
      std::printf("%s, %s: refused\n", GetParam().Name, forward ? "forward" : "backward");
    } else {
      ASSERT_EQ(set, 0u);
      std::vector<int32_t> met;
      {
        Buffer b(reader);
        ASSERT_EQ(reader->RecordGet(zfltNoLock, b.P), 0u);
        EXPECT_EQ(IdOf(reader, b.P), 15);
        if (storage) {
          ASSERT_EQ(reader->SwitchToIndex(u"", -1, true), 0u);
        }
        uint32_t r = 0;
        while ((r = forward ? reader->RecordGetNext(zfltNoLock, b.P) : reader->RecordGetPrior(zfltNoLock, b.P)) == 0)
          met.push_back(IdOf(reader, b.P));
        EXPECT_EQ(r, forward ? zfErrEOF : zfErrBOF);
      }
      std::vector<int32_t> expected;
      for (const int32_t id : After())
        if (forward ? id > 15 : id < 15) expected.push_back(id);
      if (!forward) std::reverse(expected.begin(), expected.end());
      if (storage) {
        ++storageWays;
        for (const int32_t id : met) {
          EXPECT_TRUE(storageMet.insert(id).second) << "met twice: " << id;
          EXPECT_TRUE(After().count(id)) << "not in the committed state: " << id;
        }
      } else {
        EXPECT_EQ(met.size(), expected.size());
        EXPECT_TRUE(met == expected);
      }
      std::printf("%s, %s%s: %zu records met (%zu by ByID)\n", GetParam().Name, storage ? "storage order, " : "",
                  forward ? "forward" : "backward", met.size(), expected.size());
    }
    FreeAll();
    StartEngine(0, 1);
    Db = OpenDb(OpenSession());
    ASSERT_EQ(Db->TableDelete(u"T", u""), 0u);
    BuildT(kRecords);
  }
  if (storageWays == 2) {
    std::set<int32_t> rest = After();
    rest.erase(15);
    EXPECT_TRUE(storageMet == rest) << storageMet.size() << " met in storage order of " << rest.size();
  }
}

INSTANTIATE_TEST_SUITE_P(BothEngines, APlaceFoundInThePinnedView, ::testing::ValuesIn(SpanCases(false)),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });
INSTANTIATE_TEST_SUITE_P(SlowBothEngines, APlaceFoundInThePinnedView, ::testing::ValuesIn(SpanCases(true)),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// ---- a snapshot's walks beside a write-out ----------------------------------------------------

// A snapshot taken before session 2's commit counts through a filter (storage order and ByID) and
// walks whole by ByID inside the commit's write-out and again after its end, at its outer level and
// in a nested level: every one meets the state at its start.
class ASnapshotBesideTheWriteOut : public WriteOutSpan {};

TEST_P(ASnapshotBesideTheWriteOut, EveryWalkMeetsTheStateAtItsStart) {
  TzfServerDatabase* db3 = nullptr;
  TzfServerTableCursor* reader = OpenT(&db3, omReadOnly);
  ASSERT_NE(reader, nullptr);
  std::vector<int32_t> met;
  TzfFilterID f = 0;
  ASSERT_EQ(reader->FilterAddCallback(0, [&](int32_t, const uint8_t* aRec) {
    met.push_back(IdOf(reader, aRec));
    return true;
  }, f), 0u);
  ASSERT_EQ(db3->TransactionStart(false, true), 0u);
  uint32_t first = 0;
  ASSERT_EQ(reader->GetRecordCount(first, false), 0u);
  ASSERT_EQ(first, uint32_t(kRecords));
  TzfServerDatabase* db2 = nullptr;
  BeginTheCommit(db2);
  ASSERT_NE(db2, nullptr);
  // Each walk: its name, its answer and the IDs it met (a count: as many as it counted).
  struct TWalk {
    std::string Name;
    uint32_t Code;
    std::vector<int32_t> Met;
  };
  std::vector<TWalk> walks;
  const auto walkAll = [&](const std::string& aWhen) {
    for (const bool nested : {false, true}) {
      if (nested && db3->TransactionStart(false, false) != 0) {
        ADD_FAILURE() << "nested level refused";
        return;
      }
      for (const char16_t* index : {u"", u"ByID"}) {
        const std::string name = aWhen + (nested ? ", nested, " : ", ") + (index[0] ? "by ByID" : "in storage order");
        met.clear();
        uint32_t count = 0;
        EXPECT_EQ(reader->SwitchToIndex(index, -1, false), 0u);
        EXPECT_EQ(reader->FilterActivate(f), 0u);
        const uint32_t code = reader->GetRecordCountEx(rcoServerFilteredKeyCount, count, false);
        EXPECT_EQ(reader->FilterDeactivate(f), 0u);
        if (code == 0) {
          EXPECT_EQ(count, met.size()) << name;
        }
        walks.push_back({"count " + name, code, met});
      }
      met.clear();
      std::vector<uint8_t> buf(reader->Table()->sbtFieldsDescriptor->GetRecordLength());
      uint8_t* p = buf.data();
      uint32_t code = 0;
      try {
        reader->sbcIterate(&p, [&](void*, int64_t, const uint8_t* aRec) {
          met.push_back(IdOf(reader, aRec));
          return TzfRecordIteratorResult::rirContinue;
        }, false, nullptr);
      } catch (const EzfBaseException& e) {
        code = e.ErrorCode();
      }
      walks.push_back({"whole walk " + aWhen + (nested ? ", nested" : ""), code, met});
      if (nested) {
        EXPECT_EQ(db3->TransactionCommit(), 0u);
      }
    }
  };
  std::thread worker;
  std::atomic<bool> ended{false};
  bool inside = false;
  CommitWithHook(db2, [&] {
    worker = std::thread([&] {
      zfSetTimeout(60000, true);
      walkAll("inside the write-out");
      ended = true;
    });
    for (int i = 0; i < 5000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inside = ended;
  });
  if (worker.joinable()) worker.join();
  EXPECT_TRUE(inside);
  walkAll("after its end");
  const std::set<int32_t> before = Before();
  int32_t refused = 0;
  for (const TWalk& w : walks) {
    const std::set<int32_t> seen(w.Met.begin(), w.Met.end());
    EXPECT_EQ(seen.size(), w.Met.size()) << w.Name << ": records met twice";
    if (w.Code == zfErrWriteErr && GetParam().Errno == EIO) {
      // T is refused once a write-out failed part-way: what was met is the snapshot's.
      ++refused;
      EXPECT_TRUE(std::includes(before.begin(), before.end(), seen.begin(), seen.end())) << w.Name;
      continue;
    }
    EXPECT_EQ(w.Code, 0u) << w.Name;
    EXPECT_TRUE(seen == before) << w.Name << ": met " << seen.size() << " of the snapshot's " << before.size();
  }
  std::printf("%s: %zu walks, %d refused\n", GetParam().Name, walks.size(), refused);
  EXPECT_EQ(reader->FilterRemove(f), 0u);
  const uint32_t end = db3->TransactionCommit();
  if (!(GetParam().Errno == EIO && end == zfErrWriteErr)) {
    EXPECT_EQ(end, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothEngines, ASnapshotBesideTheWriteOut, ::testing::ValuesIn(SpanCases(false)),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });
INSTANTIATE_TEST_SUITE_P(SlowBothEngines, ASnapshotBesideTheWriteOut, ::testing::ValuesIn(SpanCases(true)),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// ---- a reader whose own transaction wrote the table -----------------------------------------

// Begun inside session 2's write-out (its commit touches other records), session 3 deletes records
// 100..109 of T and inserts 2001..2005 in its transaction (its writes wait for the write-out's end),
// then counts through a filter or walks whole by ByID, in that transaction or in a nested level of
// it. It reads its own state: its own changes on the committed state before or after the commit,
// never a view without them.
class AReaderThatWroteTheTable : public WriteOutSpan {};

TEST_P(AReaderThatWroteTheTable, ReadsItsOwnChangesInsideAnotherCommitsWriteOut) {
  enum class TRead { CountStorage, CountByID, IterateByID };
  struct TCase {
    const char* Name;
    TRead Read;
    bool Nested;
  };
  const TCase cases[] = {{"count in storage order", TRead::CountStorage, false},
                         {"count by ByID", TRead::CountByID, false},
                         {"whole walk by ByID", TRead::IterateByID, false},
                         {"count in storage order, nested level", TRead::CountStorage, true},
                         {"whole walk by ByID, nested level", TRead::IterateByID, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzfServerDatabase* db3 = nullptr;
    TzfServerTableCursor* reader = OpenT(&db3);
    ASSERT_NE(reader, nullptr);
    std::vector<int32_t> met;
    TzfFilterID f = 0;
    ASSERT_EQ(reader->FilterAddCallback(0, [&](int32_t, const uint8_t* aRec) {
      met.push_back(IdOf(reader, aRec));
      return true;
    }, f), 0u);
    TzfServerDatabase* db2 = nullptr;
    BeginTheCommit(db2);
    ASSERT_NE(db2, nullptr);
    uint32_t code = 1, count = 0, wrote = 1;
    std::atomic<bool> ended{false};
    std::thread worker;
    const auto writeAndRead = [&] {
      zfSetTimeout(60000, true);
      if ((wrote = reader->SwitchToIndex(u"ByID", -1, false)) != 0) return;
      if ((wrote = db3->TransactionStart(false, false)) != 0) return;
      {
        Buffer b(reader);
        uint32_t r = reader->SetToBegin();
        while (r == 0 && (r = reader->RecordGetNext(zfltNoLock, b.P)) == 0)
          if (const int32_t id = IdOf(reader, b.P); id >= 100 && id <= 109)
            if ((wrote = reader->RecordDelete(nullptr)) != 0) return;
        if (r != zfErrEOF) {
          wrote = r;
          return;
        }
      }
      if ((wrote = InsertSampleRecords(*reader, 2001, 2005)) != 0) return;
      if (c.Nested && (wrote = db3->TransactionStart(false, false)) != 0) return;
      if ((wrote = reader->SwitchToIndex(c.Read == TRead::CountStorage ? u"" : u"ByID", -1, false)) != 0) return;
      if (c.Read == TRead::IterateByID) {
        std::vector<uint8_t> buf(reader->Table()->sbtFieldsDescriptor->GetRecordLength());
        uint8_t* p = buf.data();
        try {
          reader->sbcIterate(&p, [&](void*, int64_t, const uint8_t* aRec) {
            met.push_back(IdOf(reader, aRec));
            return TzfRecordIteratorResult::rirContinue;
          }, false, nullptr);
          code = 0;
        } catch (const EzfBaseException& e) {
          code = e.ErrorCode();
        }
        count = uint32_t(met.size());
      } else {
        if ((wrote = reader->FilterActivate(f)) != 0) return;
        code = reader->GetRecordCountEx(rcoServerFilteredKeyCount, count, false);
      }
    };
    bool inside = false;
    CommitWithHook(db2, [&] {
      worker = std::thread([&] {
        writeAndRead();
        ended = true;
      });
      // Its writes wait for the write-out's end (the commit holds T until then): the commit is let
      // go on after a while, not held for them.
      for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      inside = ended;
    });
    if (worker.joinable()) worker.join();
    if (GetParam().Errno == EIO) {
      // T is refused until closed once a write-out failed part-way.
      EXPECT_EQ(wrote, zfErrWriteErr);
      EXPECT_EQ(db3->TransactionRollback(), 0u);
      FreeAll();
      StartEngine(0, 1);
      Db = OpenDb(OpenSession());
      ASSERT_EQ(Db->TableDelete(u"T", u""), 0u);
      BuildT(kRecords);
      continue;
    }
    if (wrote == zfErrDeadlock && !GetParam().FailAt) {
      // Its walk inside the view made it a reader the commit waits for, and its write waits for the
      // commit: it is refused as a deadlock, its transaction rolled back by the caller.
      std::printf("%s, %s: refused as a deadlock\n", GetParam().Name, c.Name);
      EXPECT_EQ(db3->TransactionRollback(), 0u);
      FreeAll();
      StartEngine(0, 1);
      Db = OpenDb(OpenSession());
      ASSERT_EQ(Db->TableDelete(u"T", u""), 0u);
      BuildT(kRecords);
      continue;
    }
    ASSERT_EQ(wrote, 0u);
    EXPECT_EQ(code, 0u);
    // Its own changes on either committed state.
    std::set<int32_t> before = Before(), after = After();
    for (std::set<int32_t>* s : {&before, &after}) {
      for (int32_t id = 100; id <= 109; ++id) s->erase(id);
      for (int32_t id = 2001; id <= 2005; ++id) s->insert(id);
    }
    const std::set<int32_t> seen(met.begin(), met.end());
    EXPECT_EQ(seen.size(), met.size()) << "records met twice";
    EXPECT_EQ(count, met.size());
    EXPECT_TRUE(seen == before || seen == after)
        << "met " << seen.size() << " records: " << before.size() << " before, " << after.size() << " after; own "
        << "inserts met: " << std::count_if(seen.begin(), seen.end(), [](int32_t i) { return i > 2000; })
        << ", own deletes met: " << std::count_if(seen.begin(), seen.end(), [](int32_t i) { return i >= 100 && i <= 109; });
    std::printf("%s, %s: %zu records met, %s the write-out\n", GetParam().Name, c.Name, seen.size(),
                inside ? "read inside" : "past");
    EXPECT_EQ(reader->FilterRemove(f), 0u);
    if (c.Nested) {
      EXPECT_EQ(db3->TransactionCommit(), 0u);
    }
    EXPECT_EQ(db3->TransactionRollback(), 0u);
    // The next case on a table as the files hold it.
    FreeAll();
    StartEngine(0, 1);
    Db = OpenDb(OpenSession());
    ASSERT_EQ(Db->TableDelete(u"T", u""), 0u);
    BuildT(kRecords);
  }
}

// Where the commit ends well the reader is refused (nothing to judge of its reads): CI runs the
// failing commits that leave T open.
const TSpanCase kOwnStateCases[] = {{"StaticFailsNoSpace", false, 2, ENOSPC}, {"VariableFailsNoSpace", true, 2, ENOSPC}};
const TSpanCase kOwnStateSlowCases[] = {{"StaticEndsWell", false, 0, 0}, {"VariableEndsWell", true, 0, 0},
                                        {"StaticFailsIO", false, 5, EIO}, {"VariableFailsIO", true, 5, EIO}};
INSTANTIATE_TEST_SUITE_P(BothEngines, AReaderThatWroteTheTable, ::testing::ValuesIn(kOwnStateCases),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });
INSTANTIATE_TEST_SUITE_P(SlowBothEngines, AReaderThatWroteTheTable, ::testing::ValuesIn(kOwnStateSlowCases),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// CI runs one case of each engine (one that ends well, one that fails); the others are slow.
const TSpanCase kPinnedCases[] = {{"StaticEndsWell", false, 0, 0}, {"VariableFailsNoSpace", true, 2, ENOSPC}};
const TSpanCase kPinnedSlowCases[] = {{"StaticFailsNoSpace", false, 2, ENOSPC}, {"VariableEndsWell", true, 0, 0}};
INSTANTIATE_TEST_SUITE_P(BothEngines, APinnedViewBesideManyCommits, ::testing::ValuesIn(kPinnedCases),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });
INSTANTIATE_TEST_SUITE_P(SlowBothEngines, APinnedViewBesideManyCommits, ::testing::ValuesIn(kPinnedSlowCases),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });
INSTANTIATE_TEST_SUITE_P(BothEngines, APinnedViewBesideAPack, ::testing::ValuesIn(kPinnedCases),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });
INSTANTIATE_TEST_SUITE_P(SlowBothEngines, APinnedViewBesideAPack, ::testing::ValuesIn(kPinnedSlowCases),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });
INSTANTIATE_TEST_SUITE_P(BothEngines, APinnedWalkThatEnds, ::testing::ValuesIn(kPinnedCases),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });
INSTANTIATE_TEST_SUITE_P(SlowBothEngines, APinnedWalkThatEnds, ::testing::ValuesIn(kPinnedSlowCases),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

}  // namespace
}  // namespace zf::test
