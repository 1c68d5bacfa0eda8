// Storage-order places beside a second session on a thread of its own that empties, refills and
// deletes blocks: a place set by a step, a bookmark, a key or a locate, outside transactions, in
// them, in nested levels and in snapshots, goes on over every record of its view once and in
// order; a pass that deletes each record it meets goes on to the next standing record, never to one
// stored since in a slot it freed. Both record engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdKeyDescriptor.h"
#include "foundation/zfllErrors.h"
#include "index/zfsdFilterEngineCallback.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTableCursor.h"
#include "tests/server/zfsrServerTestUtil.h"
#include "tools/zftableLog.h"

namespace zf::test {
namespace {

// Runs calls on a thread of its own, one at a time, each to its end before Run returns: the second
// session works on a real thread, at the moments the test chooses (a seed gives one history).
class TSessionThread {
 public:
  TSessionThread() : FThread([this] { Loop(); }) {}
  ~TSessionThread() {
    {
      std::lock_guard<std::mutex> l(FMutex);
      FStop = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  TSessionThread(const TSessionThread&) = delete;
  TSessionThread& operator=(const TSessionThread&) = delete;
  void Run(std::function<void()> aWork) {
    std::unique_lock<std::mutex> l(FMutex);
    FWork = std::move(aWork);
    FDone = false;
    FChanged.notify_all();
    FChanged.wait(l, [this] { return FDone; });
    if (FError) std::rethrow_exception(std::exchange(FError, nullptr));
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(FMutex);
    for (;;) {
      FChanged.wait(l, [this] { return FStop || FWork; });
      if (!FWork) return;
      std::function<void()> work = std::move(FWork);
      FWork = nullptr;
      l.unlock();
      try {
        work();
      } catch (...) {
        FError = std::current_exception();
      }
      l.lock();
      FDone = true;
      FChanged.notify_all();
    }
  }
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::function<void()> FWork;
  bool FDone = true;
  bool FStop = false;
  std::exception_ptr FError;
  std::thread FThread;
};

struct TEntry {
  int32_t Id;
  int64_t Ref;
};
using TLayout = std::vector<TEntry>;

// How a place is set: by steps from the table's end, by a bookmark (and a read there), by a key on
// the index (then back to storage order on the record), by a locate (a filter scan).
enum class THow { Step, Bookmark, Key, Locate };
const char* NameOf(THow aHow) {
  switch (aHow) {
    case THow::Step: return "step";
    case THow::Bookmark: return "bookmark";
    case THow::Key: return "key";
    case THow::Locate: return "locate";
  }
  return "?";
}

class StoragePlaces : public ServerEngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ServerEngineTest::SetUp();
    Writer = std::make_unique<TSessionThread>();
    S1 = OpenSession();
    Db1 = OpenDb(S1);
    Writer->Run([this] {
      S2 = OpenSession();
      Db2 = OpenDb(S2);
    });
  }
  void TearDown() override {
    FreeCursors();
    Writer->Run([this] {
      if (Db2) Db2->Free();
      if (S2) S2->Free();
    });
    Writer.reset();
    if (Db1) Db1->Free();
    if (S1) S1->Free();
    ServerEngineTest::TearDown();
  }
  TzfServerSession* OpenSession() {
    TzfAbstractSession* s = nullptr;
    EXPECT_EQ(Engine->SessionOpen(s, u"alice", u"", u"test", 10000), 0u);
    return static_cast<TzfServerSession*>(s);
  }
  TzfServerDatabase* OpenDb(TzfServerSession* aSession) {
    TzfAbstractDatabase* d = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(d, u"Path", rtl::u16(Dir.Path.string()), nullptr, omReadWrite, smShared, 10000),
              0u);
    return static_cast<TzfServerDatabase*>(d);
  }
  // A cursor on "T" in storage order.
  static TzfServerTableCursor* OpenT(TzfServerDatabase* aDb) {
    TzfAbstractCursor* c = nullptr;
    EXPECT_EQ(aDb->CursorOpen(c, u"T", u"", omReadWrite, smShared, 10000, false), 0u);
    auto* tc = static_cast<TzfServerTableCursor*>(c);
    EXPECT_EQ(tc->SwitchToIndex(u"", -1, false), 0u);
    return tc;
  }
  void FreeCursors() {
    for (auto* c : {R, H}) {
      if (c) c->RecordBufferFree(c == R ? RRec : HRec);
      if (c) c->Free();
    }
    R = H = nullptr;
    if (W) {
      Writer->Run([this] {
        W->RecordBufferFree(WRec);
        W->Free();
      });
      W = nullptr;
    }
  }
  // "T" (ID under the unique index "ByID", Name) built anew on the test's record engine, and the
  // cursors: R (the reader's) and H (the reader's helper) of session 1, W of session 2.
  void Build() {
    FreeCursors();
    // Records of about 250 bytes: twenty blocks hold a few hundred.
    auto dict = std::make_unique<TzfServerDataDict>();
    dict->tdFieldsDescriptor->AddField(u"ID", u"", zftInt32, 0, 0, false, nullptr);
    dict->tdFieldsDescriptor->AddField(u"Name", u"", zftWideString, kNameLength, 0, false, nullptr);
    TzfIndexDescriptor* ix = dict->EnsureIndicesDescriptor()->AddIndex(u"ByID", 0, idNone, u"");
    dynamic_cast<TzfCompKeyDescriptor&>(*ix->idKeyDescriptor).Add(0);
    if (GetParam()) kit::UseVariableRecordEngine(*dict);
    ASSERT_EQ(Db1->TableBuild(true, u"T", u"", dict.get(), tsPersistent, false), 0u);
    R = OpenT(Db1);
    H = OpenT(Db1);
    // A locate scans as long as it takes, however loaded the machine.
    ASSERT_EQ(R->FilterSetTimeout(0), 0u);
    RRec = R->RecordBufferAlloc();
    HRec = H->RecordBufferAlloc();
    Writer->Run([this] {
      W = OpenT(Db2);
      WRec = W->RecordBufferAlloc();
    });
    NextId = 1;
  }
  static constexpr int kNameLength = 120;
  // A name of aLength letters that compresses little, so that the variable engine's blocks hold
  // about as many records as the static engine's.
  static UnicodeString NameFor(int32_t aId, size_t aLength) {
    std::u16string n;
    uint32_t x = uint32_t(aId) * 2654435761u;
    for (size_t i = 0; i < aLength; ++i) {
      x = x * 1103515245u + 12345u;
      n += char16_t(u'a' + (x >> 16) % 26);
    }
    return UnicodeString(n);
  }
  // Inserts aCount new records through aC (in one transaction of its context when aInTransaction).
  std::vector<int32_t> InsertNew(TzfServerTableCursor* aC, uint8_t* aRec, int aCount, std::mt19937* aRandom = nullptr) {
    std::vector<int32_t> ids;
    for (int i = 0; i < aCount; ++i) {
      const int32_t id = NextId++;
      aC->SetFieldFromVariant(aRec, 0, rtl::Variant(id));
      aC->SetFieldFromVariant(aRec, 1, rtl::Variant(NameFor(id, aRandom ? 1 + (*aRandom)() % kNameLength : 100)));
      EXPECT_EQ(aC->RecordInsert(zfltNoLock, aRec), 0u);
      ids.push_back(id);
    }
    return ids;
  }
  // At least aBlocks blocks of records, in transactions of session 1.
  void Fill(size_t aBlocks) {
    while (BlocksOf(LayoutOf(H)).size() < aBlocks) {
      ASSERT_EQ(Db1->TransContext()->TransactionStart(false, false), 0u);
      InsertNew(H, HRec, 50);
      ASSERT_EQ(Db1->TransContext()->TransactionCommit(), 0u);
    }
  }
  static int64_t RefOf(TzfServerTableCursor* aC) {
    uint8_t b[8] = {};
    if (aC->GetBookmark(b, 8) != 0) return 0;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return int64_t(v);
  }
  static uint32_t ToRef(TzfServerTableCursor* aC, int64_t aRef) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(uint64_t(aRef) >> (8 * i));
    return aC->SetToBookmark(b, 8);
  }
  static int32_t IdOf(TzfServerTableCursor* aC, const uint8_t* aRec) { return aC->GetFieldAsVariant(aRec, 0).AsInteger(); }
  // The table in storage order as aC's context reads it (aC's place moves).
  static TLayout LayoutOf(TzfServerTableCursor* aC) {
    TLayout l;
    std::vector<uint8_t> rec(aC->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength());
    EXPECT_EQ(aC->SetToBegin(), 0u);
    while (aC->RecordGetNext(zfltNoLock, rec.data()) == 0) l.push_back({IdOf(aC, rec.data()), RefOf(aC)});
    return l;
  }
  // The layout's blocks in storage order, each as the indexes of its records in the layout.
  static std::vector<std::vector<size_t>> BlocksOf(const TLayout& aLayout) {
    std::vector<std::vector<size_t>> blocks;
    for (size_t i = 0; i < aLayout.size(); ++i) {
      if (blocks.empty() || aLayout[blocks.back().front()].Ref >> 32 != aLayout[i].Ref >> 32) blocks.emplace_back();
      blocks.back().push_back(i);
    }
    return blocks;
  }
  // R on aEntry, set aHow; 0 or the failing call's code.
  uint32_t SetPlace(THow aHow, const TLayout& aLayout, size_t aIndex) {
    const TEntry& e = aLayout[aIndex];
    switch (aHow) {
      case THow::Step: {
        if (const uint32_t r = R->SetToBegin()) return r;
        for (size_t i = 0; i <= aIndex; ++i)
          if (const uint32_t r = R->RecordGetNext(zfltNoLock, RRec)) return r;
        break;
      }
      case THow::Bookmark:
        if (const uint32_t r = ToRef(R, e.Ref)) return r;
        if (const uint32_t r = R->RecordGet(zfltNoLock, RRec)) return r;
        break;
      case THow::Key: {
        if (const uint32_t r = R->SwitchToIndex(u"ByID", 0, false)) return r;
        std::vector<uint8_t> key(RRec, RRec + R->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength());
        R->SetFieldFromVariant(key.data(), 0, rtl::Variant(e.Id));
        if (const uint32_t r = R->SetToKey(skaEqualFirst, 0, 0, false, key.data())) return r;
        if (const uint32_t r = R->RecordGetNext(zfltNoLock, RRec)) return r;
        if (const uint32_t r = R->SwitchToIndex(u"", -1, true)) return r;
        break;
      }
      case THow::Locate: {
        const int32_t id = e.Id;
        TzfCallbackFilterDescriptor is(0, [this, id](int32_t, const uint8_t* aData) { return IdOf(R, aData) == id; });
        if (const uint32_t r = R->SetToFilter(&is, nullptr, true)) return r;
        if (const uint32_t r = R->RecordGet(zfltNoLock, RRec)) return r;
        break;
      }
    }
    return IdOf(R, RRec) == e.Id && RefOf(R) == e.Ref ? 0 : zfErrNoCurrRec;
  }
  // The IDs R meets from its place to the end that way; aEnd the code the pass ended with.
  std::vector<int32_t> Continue(bool aForward, uint32_t& aEnd, size_t aBound) {
    std::vector<int32_t> ids;
    for (size_t i = 0; i < aBound; ++i) {
      aEnd = aForward ? R->RecordGetNext(zfltNoLock, RRec) : R->RecordGetPrior(zfltNoLock, RRec);
      if (aEnd != 0) return ids;
      ids.push_back(IdOf(R, RRec));
    }
    return ids;
  }
  // Session 2 deletes the records at aRefs and commits (or rolls back), on its own thread.
  void WriterDeletes(const std::vector<int64_t>& aRefs, bool aCommit = true) {
    Writer->Run([&] {
      ASSERT_EQ(Db2->TransContext()->TransactionStart(false, false), 0u);
      for (const int64_t ref : aRefs) {
        ASSERT_EQ(ToRef(W, ref), 0u);
        ASSERT_EQ(W->RecordDelete(nullptr), 0u);
      }
      ASSERT_EQ(aCommit ? Db2->TransContext()->TransactionCommit() : Db2->TransContext()->TransactionRollback(), 0u);
    });
  }

  std::unique_ptr<TSessionThread> Writer;
  TzfServerSession* S1 = nullptr;
  TzfServerSession* S2 = nullptr;
  TzfServerDatabase* Db1 = nullptr;
  TzfServerDatabase* Db2 = nullptr;
  TzfServerTableCursor* R = nullptr;
  TzfServerTableCursor* H = nullptr;
  TzfServerTableCursor* W = nullptr;
  uint8_t* RRec = nullptr;
  uint8_t* HRec = nullptr;
  uint8_t* WRec = nullptr;
  int32_t NextId = 1;
};

// R stands on the middle record of the 10th of 20 blocks, set each way, outside a transaction or in
// a snapshot; session 2 deletes that block's records and commits; R goes on to the table's end.
// Outside a snapshot it meets every record after its own but the deleted ones; in the snapshot,
// every record after its own the snapshot holds (the deleted block's too), as the snapshot's count.
TEST_P(StoragePlaces, APlaceSetAnyWayGoesOnOverItsViewAfterAnotherSessionEmptiedItsBlock) {
  struct TCase {
    THow How;
    bool Snapshot;
  };
  const TCase cases[] = {{THow::Step, false},     {THow::Bookmark, false}, {THow::Key, false},
                         {THow::Locate, false},   {THow::Step, true},      {THow::Bookmark, true},
                         {THow::Key, true},       {THow::Locate, true}};
  for (const TCase& c : cases)
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::string(NameOf(c.How)) + (c.Snapshot ? " in a snapshot" : "") +
                   (forward ? ", forward" : ", backward"));
      Build();
      Fill(20);
      TzfAbstractTransContext* ctx = Db1->TransContext();
      if (c.Snapshot) {
        ASSERT_EQ(ctx->TransactionStart(false, true), 0u);
      }
      const TLayout layout = LayoutOf(H);
      const auto blocks = BlocksOf(layout);
      ASSERT_GE(blocks.size(), 20u);
      const std::vector<size_t>& tenth = blocks[9];
      const size_t at = tenth[tenth.size() / 2];
      ASSERT_EQ(SetPlace(c.How, layout, at), 0u);
      std::vector<int64_t> refs;
      std::set<int32_t> gone;
      for (const size_t i : tenth) {
        refs.push_back(layout[i].Ref);
        if (!c.Snapshot) gone.insert(layout[i].Id);
      }
      WriterDeletes(refs);
      std::vector<int32_t> expected;
      if (forward) {
        for (size_t i = at + 1; i < layout.size(); ++i)
          if (!gone.count(layout[i].Id)) expected.push_back(layout[i].Id);
      } else {
        for (size_t i = at; i-- > 0;)
          if (!gone.count(layout[i].Id)) expected.push_back(layout[i].Id);
      }
      uint32_t end = 0;
      const std::vector<int32_t> met = Continue(forward, end, 2 * layout.size());
      EXPECT_EQ(end, forward ? zfErrEOF : zfErrBOF);
      EXPECT_EQ(met.size(), expected.size());
      EXPECT_TRUE(met == expected);
      if (c.Snapshot) {
        uint32_t count = 0;
        EXPECT_EQ(R->GetRecordCount(count, false), 0u);
        EXPECT_EQ(count, layout.size());
        EXPECT_EQ(LayoutOf(H).size(), layout.size()) << "a pass from the snapshot's end";
        ASSERT_EQ(ctx->TransactionCommit(), 0u);
      }
    }
}

// R stands on the middle record of the 10th of 20 blocks, set by steps or a bookmark, and then
// counts through a filter (a count that walks the table with R's own steps and puts R back where it
// stood); session 2 deletes that block's records and commits; R goes on from its place, and meets
// every record after it but the deleted ones, as without the count between.
TEST_P(StoragePlaces, APlaceThatCountedByWalkingGoesOnAfterAnotherSessionEmptiedItsBlock) {
  for (const THow how : {THow::Step, THow::Bookmark})
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::string(NameOf(how)) + (forward ? ", forward" : ", backward"));
      Build();
      Fill(20);
      const TLayout layout = LayoutOf(H);
      const auto blocks = BlocksOf(layout);
      ASSERT_GE(blocks.size(), 20u);
      const std::vector<size_t>& tenth = blocks[9];
      const size_t at = tenth[tenth.size() / 2];
      ASSERT_EQ(SetPlace(how, layout, at), 0u);
      TzfFilterID f = 0;
      ASSERT_EQ(R->FilterAddCallback(0, [](int32_t, const uint8_t*) { return true; }, f), 0u);
      ASSERT_EQ(R->FilterActivate(f), 0u);
      uint32_t count = 0;
      ASSERT_EQ(R->GetRecordCountEx(rcoServerFilteredKeyCount, count, false), 0u);
      EXPECT_EQ(count, layout.size());
      ASSERT_EQ(R->FilterDeactivate(f), 0u);
      ASSERT_EQ(R->FilterRemove(f), 0u);
      EXPECT_EQ(RefOf(R), layout[at].Ref) << "the count put R back";
      std::vector<int64_t> refs;
      std::set<int32_t> gone;
      for (const size_t i : tenth) {
        refs.push_back(layout[i].Ref);
        gone.insert(layout[i].Id);
      }
      WriterDeletes(refs);
      std::vector<int32_t> expected;
      if (forward) {
        for (size_t i = at + 1; i < layout.size(); ++i)
          if (!gone.count(layout[i].Id)) expected.push_back(layout[i].Id);
      } else {
        for (size_t i = at; i-- > 0;)
          if (!gone.count(layout[i].Id)) expected.push_back(layout[i].Id);
      }
      uint32_t end = 0;
      const std::vector<int32_t> met = Continue(forward, end, 2 * layout.size());
      EXPECT_EQ(end, forward ? zfErrEOF : zfErrBOF);
      EXPECT_EQ(met.size(), expected.size());
      EXPECT_TRUE(met == expected);
    }
}

// R stood on the middle record of the 10th of 20 blocks (by steps) and went elsewhere; session 2
// deleted that block's records and inserted until a record stands at the same reference again (in
// the variable engine the block number comes back at the chain's end). R set there again, each way,
// goes on from where that reference stands now: it meets the layout of now after it.
TEST_P(StoragePlaces, APlaceSetAgainOnAReferenceWhoseBlockLeftAndCameBackGoesOnFromWhereItStandsNow) {
  for (const THow how : {THow::Step, THow::Bookmark, THow::Key, THow::Locate})
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::string(NameOf(how)) + (forward ? ", forward" : ", backward"));
      Build();
      Fill(20);
      const TLayout before = LayoutOf(H);
      const auto blocks = BlocksOf(before);
      ASSERT_GE(blocks.size(), 20u);
      const std::vector<size_t>& tenth = blocks[9];
      const int64_t ref = before[tenth[tenth.size() / 2]].Ref;
      ASSERT_EQ(SetPlace(THow::Step, before, tenth[tenth.size() / 2]), 0u);
      ASSERT_EQ(R->SetToBegin(), 0u);
      std::vector<int64_t> refs;
      for (const size_t i : tenth) refs.push_back(before[i].Ref);
      WriterDeletes(refs);
      TLayout now;
      size_t at = 0;
      for (int round = 0; round < 20 && at == 0; ++round) {
        Writer->Run([this] {
          ASSERT_EQ(Db2->TransContext()->TransactionStart(false, false), 0u);
          InsertNew(W, WRec, 10);
          ASSERT_EQ(Db2->TransContext()->TransactionCommit(), 0u);
        });
        now = LayoutOf(H);
        for (size_t i = 0; i < now.size(); ++i)
          if (now[i].Ref == ref) at = i;
      }
      ASSERT_NE(at, 0u) << "no record came to the reference again";
      ASSERT_EQ(SetPlace(how, now, at), 0u);
      std::vector<int32_t> expected;
      if (forward) {
        for (size_t i = at + 1; i < now.size(); ++i) expected.push_back(now[i].Id);
      } else {
        for (size_t i = at; i-- > 0;) expected.push_back(now[i].Id);
      }
      uint32_t end = 0;
      const std::vector<int32_t> met = Continue(forward, end, 2 * now.size());
      EXPECT_EQ(end, forward ? zfErrEOF : zfErrBOF);
      EXPECT_EQ(met.size(), expected.size());
      EXPECT_TRUE(met == expected);
    }
}

// A pass that deletes each record it meets while session 2 inserts a record after each step: the
// inserts take the slots the pass freed, and the pass goes on to the next standing record, never
// to one stored since in a slot it freed. Forward (the delete leaves the cursor on the crack facing
// the slot) and backward.
TEST_P(StoragePlaces, APassThatDeletesWhatItMeetsBesideInsertsMeetsEachStandingRecordOnce) {
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    Build();
    Fill(8);
    const TLayout layout = LayoutOf(H);
    std::set<int32_t> standing;
    for (const TEntry& e : layout) standing.insert(e.Id);
    ASSERT_EQ(forward ? R->SetToBegin() : R->SetToEnd(), 0u);
    std::map<int32_t, int> met;
    std::set<int64_t> freed;
    size_t inFreedSlot = 0, steps = 0;
    for (; steps < 3 * layout.size(); ++steps) {
      const uint32_t r = forward ? R->RecordGetNext(zfltNoLock, RRec) : R->RecordGetPrior(zfltNoLock, RRec);
      if (r != 0) {
        EXPECT_EQ(r, forward ? zfErrEOF : zfErrBOF);
        break;
      }
      const int64_t ref = RefOf(R);
      ++met[IdOf(R, RRec)];
      if (freed.count(ref)) ++inFreedSlot;
      freed.insert(ref);
      ASSERT_EQ(R->RecordDelete(nullptr), 0u);
      Writer->Run([this] { InsertNew(W, WRec, 1); });
    }
    size_t missed = 0, twice = 0;
    for (const int32_t id : standing) {
      missed += met.count(id) == 0;
      twice += met.count(id) && met[id] > 1;
    }
    EXPECT_EQ(missed, 0u) << "of " << standing.size() << " standing records, in " << steps << " steps";
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(inFreedSlot, 0u) << "records met in a slot the pass had freed";
  }
}

// The seeded model: rounds in which session 1 sets R's place every way (step, bookmark, key,
// locate), outside a transaction, in one, in a nested level (committed or rolled back) or in a
// snapshot, and passes on from it (deleting what it meets in some passes outside a transaction),
// while session 2 between R's steps empties blocks (R's own now and then), deletes records, refills
// with records of any length and modifies records to grow and shrink, committing or rolling back.
// The judge: a pass ends at the table's end; it meets every record after its place in the view it
// set the place in that nobody touched since, once each and in that view's order, and no record
// twice; in a snapshot exactly the view after the place; a pass that deletes never meets a record
// in a slot it freed. A block emptied in the variable engine leaves the chain, and its number may
// come back at the chain's end holding records stored since: those stand ahead of the pass, in a
// block the pass never freed a slot of; so a freed slot stays the pass's only while its block was
// in the chain at each change since (a block comes back only by an insert, a change of its own).
struct TModelRun {
  uint64_t Seed;
  int Rounds;
};

class StoragePlacesModel : public StoragePlaces {
 protected:
  struct TStats {
    size_t Passes = 0, Steps = 0, Changes = 0, Emptied = 0;
  };
  // A random change, committed or rolled back: by session 2 on its thread in a transaction, or
  // (aOwn) by the reader's own session through H in a nested level of the reader's transaction. The
  // IDs it touched (deleted or modified) when it committed. aHint: a block to empty now and then (R's).
  std::set<int32_t> ChangeOp(std::mt19937& aRandom, uint32_t aHintBlock, TStats& aStats, bool aOwn = false) {
    std::set<int32_t> touched;
    const auto change = [&](TzfServerTableCursor* aC, uint8_t* aRec, TzfAbstractTransContext* aCtx) {
      const TLayout l = LayoutOf(aC);
      const auto blocks = BlocksOf(l);
      const bool commit = aRandom() % 5 != 0;
      ASSERT_EQ(aCtx->TransactionStart(false, false), 0u);
      const int kind = int(aRandom() % 4);
      if (kind == 0 && !blocks.empty()) {
        // A whole block: R's own block half the time.
        const std::vector<size_t>* b = &blocks[aRandom() % blocks.size()];
        if (aRandom() % 2 == 0)
          for (const auto& x : blocks)
            if (uint32_t(l[x.front()].Ref >> 32) == aHintBlock) b = &x;
        for (const size_t i : *b) {
          ASSERT_EQ(ToRef(aC, l[i].Ref), 0u);
          ASSERT_EQ(aC->RecordDelete(nullptr), 0u);
          touched.insert(l[i].Id);
        }
        ++aStats.Emptied;
      } else if (kind == 1) {
        InsertNew(aC, aRec, 1 + int(aRandom() % 40), &aRandom);
      } else if (!l.empty()) {
        for (int n = 1 + int(aRandom() % 8); n > 0; --n) {
          const TEntry& e = l[aRandom() % l.size()];
          if (touched.count(e.Id)) continue;
          ASSERT_EQ(ToRef(aC, e.Ref), 0u);
          ASSERT_EQ(aC->RecordGet(zfltNoLock, aRec), 0u);
          if (kind == 2) {
            ASSERT_EQ(aC->RecordDelete(nullptr), 0u);
          } else {
            aC->SetFieldFromVariant(aRec, 1, rtl::Variant(NameFor(e.Id + int32_t(aRandom() % 1000), 1 + aRandom() % kNameLength)));
            ASSERT_EQ(aC->RecordModify(aRec, true), 0u);
          }
          touched.insert(e.Id);
        }
      }
      ASSERT_EQ(commit ? aCtx->TransactionCommit() : aCtx->TransactionRollback(), 0u);
      if (!commit) touched.clear();
    };
    if (aOwn)
      change(H, HRec, Db1->TransContext());
    else
      Writer->Run([&] { change(W, WRec, Db2->TransContext()); });
    ++aStats.Changes;
    return touched;
  }

  void Run(const TModelRun& aRun) {
    std::mt19937 random(uint32_t(aRun.Seed));
    Build();
    Fill(12);
    TStats stats;
    std::ostringstream bad;
    TzfAbstractTransContext* ctx = Db1->TransContext();
    // A round that stops half-way leaves no level open for the next seed.
    struct TLevelsEnd {
      TzfAbstractTransContext* Ctx;
      ~TLevelsEnd() {
        int32_t level = 0;
        for (int i = 0; i < 3 && Ctx->TransactionGetLevel(level) == 0; ++i) Ctx->TransactionRollback();
      }
    } levelsEnd{ctx};
    for (int round = 0; round < aRun.Rounds; ++round) {
      // 0: outside a transaction; 1: in one; 2: in a nested level committed, 3: rolled back; 4: in a snapshot.
      const int mode = int(random() % 5);
      const THow how = THow(random() % 4);
      const bool forward = random() % 2 == 0;
      const bool deletes = mode == 0 && random() % 3 == 0;
      if (mode >= 1) {
        ASSERT_EQ(ctx->TransactionStart(false, mode == 4), 0u);
      }
      if (mode == 2 || mode == 3) {
        ASSERT_EQ(ctx->TransactionStart(false, false), 0u);
      }
      const TLayout view = LayoutOf(H);
      if (view.size() < 50) {
        // Refilled before the next round.
        if (mode >= 1) {
          ASSERT_EQ(ctx->TransactionRollback(), 0u);
        }
        if (mode == 2 || mode == 3) {
          ASSERT_EQ(ctx->TransactionRollback(), 0u);
        }
        InsertNew(H, HRec, 120, &random);
        continue;
      }
      const size_t at = random() % view.size();
      std::ostringstream what;
      what << "seed " << aRun.Seed << " round " << round << ": " << NameOf(how) << " place, mode " << mode
           << (forward ? ", forward" : ", backward") << (deletes ? ", deleting" : "") << ", place " << at << " of "
           << view.size();
      ASSERT_EQ(SetPlace(how, view, at), 0u) << what.str();
      std::set<int32_t> touched;
      std::map<int32_t, int> metCount;
      std::vector<int32_t> met;
      std::set<int64_t> freed;
      size_t inFreedSlot = 0;
      uint32_t end = 0;
      const size_t bound = 4 * view.size() + 2000;
      size_t steps = 0;
      for (; steps < bound; ++steps) {
        if (random() % 3 == 0) {
          if (!freed.empty()) {
            std::set<int64_t> inChain;
            const TLayout l = LayoutOf(H);
            for (const TEntry& e : l) inChain.insert(e.Ref >> 32);
            std::erase_if(freed, [&](int64_t aRef) { return !inChain.count(aRef >> 32); });
          }
          // Inside a transaction other sessions wait for its end to write: its own changes, in
          // nested levels, come between the steps.
          const bool own = mode >= 1 && mode <= 3;
          const std::set<int32_t> t = ChangeOp(random, uint32_t(RefOf(R) >> 32), stats, own);
          touched.insert(t.begin(), t.end());
        }
        end = forward ? R->RecordGetNext(zfltNoLock, RRec) : R->RecordGetPrior(zfltNoLock, RRec);
        if (end != 0) break;
        const int32_t id = IdOf(R, RRec);
        met.push_back(id);
        ++metCount[id];
        if (deletes) {
          const int64_t ref = RefOf(R);
          if (freed.count(ref)) ++inFreedSlot;
          freed.insert(ref);
          ASSERT_EQ(R->RecordDelete(nullptr), 0u) << what.str();
        }
      }
      stats.Steps += steps;
      ++stats.Passes;
      // The view after the place, that way.
      std::vector<int32_t> after;
      if (forward) {
        for (size_t i = at + 1; i < view.size(); ++i) after.push_back(view[i].Id);
      } else {
        for (size_t i = at; i-- > 0;) after.push_back(view[i].Id);
      }
      std::vector<std::string> faults;
      if (end != (forward ? zfErrEOF : zfErrBOF)) faults.push_back("ended with " + std::to_string(end));
      if (mode == 4) {
        if (met != after) faults.push_back("met " + std::to_string(met.size()) + " of the snapshot's " +
                                           std::to_string(after.size()) + " after the place, or another order");
      } else {
        std::vector<int32_t> expected, metStanding;
        std::set<int32_t> inView;
        for (const int32_t id : after)
          if (!touched.count(id)) {
            expected.push_back(id);
            inView.insert(id);
          }
        for (const int32_t id : met)
          if (inView.count(id)) metStanding.push_back(id);
        if (metStanding != expected)
          faults.push_back("met " + std::to_string(metStanding.size()) + " of " + std::to_string(expected.size()) +
                           " standing records after the place, or another order");
        for (const auto& [id, n] : metCount)
          if (n > 1) faults.push_back("met ID " + std::to_string(id) + " " + std::to_string(n) + " times");
        if (inFreedSlot) faults.push_back(std::to_string(inFreedSlot) + " records met in a slot the pass freed");
      }
      for (const auto& f : faults) bad << what.str() << ": " << f << "\n";
      if (mode == 2) {
        ASSERT_EQ(ctx->TransactionCommit(), 0u);
      }
      if (mode == 3) {
        ASSERT_EQ(ctx->TransactionRollback(), 0u);
      }
      if (mode >= 1) {
        ASSERT_EQ(ctx->TransactionCommit(), 0u);
      }
      // Between rounds session 2 changes the table as it likes.
      for (int n = int(random() % 3); n > 0; --n) ChangeOp(random, 0, stats);
    }
    EXPECT_EQ(bad.str(), "");
    std::cout << (GetParam() ? "variable" : "static") << " engine, seed " << aRun.Seed << ": " << stats.Passes
              << " passes, " << stats.Steps << " steps, " << stats.Changes << " changes ("
              << stats.Emptied << " blocks emptied)\n";
  }
};

// Seed 104's 14th round: a pass deleting what it meets empties its block, whose number comes back
// at the chain's end ahead of the pass with another session's records.
TEST_P(StoragePlacesModel, SeededPlacesEveryWayBesideASessionThatEmptiesAndRefillsBlocks) {
  for (const TModelRun run : {TModelRun{1, 8}, TModelRun{2, 8}, TModelRun{104, 14}}) Run(run);
}

// ZF_PLACES_FIRST (default 100), ZF_PLACES_SEEDS (default 10) and ZF_PLACES_ROUNDS (default 40)
// choose the seeds and their length.
TEST_P(StoragePlacesModel, SlowSeededPlacesEveryWayBesideASessionThatEmptiesAndRefillsBlocks) {
  const auto knob = [](const char* aName, uint64_t aDefault) {
    const char* v = std::getenv(aName);
    return v && *v ? uint64_t(std::strtoull(v, nullptr, 10)) : aDefault;
  };
  const uint64_t first = knob("ZF_PLACES_FIRST", 100), seeds = knob("ZF_PLACES_SEEDS", 10);
  const int rounds = int(knob("ZF_PLACES_ROUNDS", 40));
  for (uint64_t seed = first; seed < first + seeds; ++seed) Run({seed, rounds});
}

INSTANTIATE_TEST_SUITE_P(BothEngines, StoragePlaces, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& aInfo) { return aInfo.param ? "Variable" : "Static"; });
INSTANTIATE_TEST_SUITE_P(BothEngines, StoragePlacesModel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& aInfo) { return aInfo.param ? "Variable" : "Static"; });

}  // namespace
}  // namespace zf::test
