// The static record engine over the block cache: insert, update, delete, iterate both ways with
// and without a filter, counts and record numbers, the reuse of freed slots, errors for bad
// references, the whole table checked after every batch, and the salvage of its committed blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "foundation/zfllErrors.h"
#include "storage/zfseRecordEngineStatic.h"
#include "dictionary/zfsdFileDescriptor.h"
#include "storage/zfseRecordEngineVariable.h"
#include "storage/zfsrTimeoutHandling.h"
#include "tools/zftableKit.h"
#include "zfsrCacheTestSupport.h"
#include "zfsrTestUtil.h"

namespace zf::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Accepts records whose ID (the first field) is even.
class EvenIDs : public IzfFilterEvaluation {
 public:
  bool MatchesBuffer(const uint8_t* aBuffer) override { return zfGetLE32(aBuffer) % 2 == 0; }
  bool IsActive() override { return Active; }
  bool Active = true;
};

enum TMode { mStatic, mVariableNull, mVariableSmart };

class StaticEngineTest : public TCacheTest {
 protected:
  virtual TMode Mode() const { return mStatic; }
  void SetUp() override {
    TCacheTest::SetUp();
    zfSetTimeout(0, true);
    Table = std::make_unique<kit::TKitTable>(false);
    if (Mode() != mStatic) {
      auto* hrd = dynamic_cast<TzfHeapRecordDescriptor*>(
          Table->Dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()));
      hrd->brdRecordEngine = u"Variable";
      hrd->AddHeapDescriptor();
      hrd->hrdHeapDescriptor->diID = 77;
      hrd->AddRecordCompressionDescriptor()->brcdRecordCompressionEngine = Mode() == mVariableSmart ? u"Smart" : u"Null";
    }
    File = NewFile();
    Access = std::make_unique<TzfBlockAccess>(File, nullptr, u"t", 0);
    Files = {Access.get()};
    TTestTrans t(BM.get());
    Engine = TzfBaseRecordEngine::CreateEngine(*Table->Dict, Files, &t);
    t.Commit();
  }
  void TearDown() override {
    Engine.reset();
    Access.reset();
    Table.reset();
    TCacheTest::TearDown();
  }
  TzfStaticRecordEngine& Static() { return dynamic_cast<TzfStaticRecordEngine&>(*Engine); }
  rtl::UnicodeString CheckTable(TzfBaseTransaction* aTrans) {
    if (auto* v = dynamic_cast<TzfVariableRecordEngine*>(Engine.get())) return v->CheckTable(aTrans);
    return Static().CheckTable(aTrans);
  }
  // Records 1 .. aCount, made from aRandom, added and committed.
  void AddCommitted(uint32_t aCount, std::mt19937_64& aRandom) {
    TTestTrans t(BM.get());
    int64_t ref = 0;
    for (uint32_t i = 1; i <= aCount; ++i) Engine->AddRecord(&t, ref, Table->MakeRecord(i, aRandom).data());
    t.Commit();
  }
  // Every record in storage order: reference -> bytes.
  std::vector<std::pair<int64_t, Bytes>> Scan(TzfBaseTransaction* aTrans, bool aBackward = false,
                                              IzfFilterEvaluation* aFilter = nullptr) {
    std::vector<std::pair<int64_t, Bytes>> out;
    int64_t stop = 0;
    auto it = [&](void*, int64_t aRef, const uint8_t* r) {
      out.emplace_back(aRef, Bytes(r, r + Table->RecordLength()));
      return TzfRecordIteratorResult::rirContinue;
    };
    if (aBackward) Engine->IterateBackward(aTrans, stop, nullptr, it, nullptr, aFilter);
    else Engine->Iterate(aTrans, stop, nullptr, it, nullptr, aFilter);
    EXPECT_EQ(stop, 0);
    return out;
  }

  std::unique_ptr<kit::TKitTable> Table;
  TMemFile* File = nullptr;
  std::unique_ptr<TzfBlockAccess> Access;
  TzfBlockAccessList Files;
  std::unique_ptr<TzfBaseRecordEngine> Engine;
};

class RecordEngineTest : public StaticEngineTest, public ::testing::WithParamInterface<TMode> {
 protected:
  TMode Mode() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Engines, RecordEngineTest, ::testing::Values(mStatic, mVariableNull, mVariableSmart));

TEST_P(RecordEngineTest, InsertUpdateDeleteIterateCountAndRecordNumbers) {
  std::mt19937_64 random(9);
  std::map<int64_t, Bytes> model;
  uint32_t nextID = 1;
  for (int batch = 0; batch < 6; ++batch) {
    TTestTrans t(BM.get());
    for (int i = 0; i < 80; ++i) {
      const Bytes r = Table->MakeRecord(nextID++, random);
      int64_t ref = 0;
      Engine->AddRecord(&t, ref, r.data());
      ASSERT_EQ(model.count(ref), 0u);
      model[ref] = r;
    }
    for (int i = 0; i < 25; ++i) {
      auto it = model.begin();
      std::advance(it, random() % model.size());
      if (i % 3 == 0) {
        const Bytes r = Table->MakeRecord(nextID++, random);
        Bytes old(Table->RecordLength());
        Engine->UpdateRecord(&t, it->first, r.data(), old.data());
        EXPECT_EQ(old, it->second);
        it->second = r;
      } else {
        Engine->DeleteRecord(&t, it->first);
        // The static engine answers 8708; the variable engine the heap's own error for the slot.
        const uint32_t code = RaisedCode([&] { Engine->ReadRecord(&t, it->first, nullptr); });
        if (Mode() == mStatic) EXPECT_EQ(code, zfErrKeyOrRecDeleted);
        else EXPECT_NE(code, 0u);
        model.erase(it);
      }
    }
    t.Commit();
    TTestTrans r(BM.get());
    ASSERT_EQ(CheckTable(&r), u"") << "batch " << batch;
    ASSERT_EQ(Engine->GetRecordCount(&r), model.size());
    const auto scan = Scan(&r);
    ASSERT_EQ(scan.size(), model.size());
    size_t i = 0;
    std::map<int64_t, Bytes> scanned(scan.begin(), scan.end());
    EXPECT_EQ(scanned, model);
    if (Mode() == mStatic) {
      for (const auto& [ref, bytes] : model) {  // storage order is block then slot: the order of refs
        EXPECT_EQ(scan[i].first, ref);
        ++i;
      }
    }
    auto back = Scan(&r, true);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, scan);
    r.Commit();
  }
  TTestTrans t(BM.get());
  // Next / previous and record numbers agree with the scan, with and without a filter.
  const auto scan = Scan(&t);
  int64_t ref = 0;
  Engine->ReadNextRecord(&t, 0, ref, nullptr);
  EXPECT_EQ(ref, scan.front().first);
  Engine->ReadPrevRecord(&t, 0, ref, nullptr);
  EXPECT_EQ(ref, scan.back().first);
  Engine->ReadNextRecord(&t, scan[5].first, ref, nullptr);
  EXPECT_EQ(ref, scan[6].first);
  Engine->ReadPrevRecord(&t, scan[6].first, ref, nullptr);
  EXPECT_EQ(ref, scan[5].first);
  for (size_t k : {size_t(0), size_t(41), scan.size() - 1}) {
    uint32_t no = 0;
    EXPECT_EQ(Engine->RecNoGet(&t, scan[k].first, nullptr, no, false), 0u);
    EXPECT_EQ(no, k + 1);
    EXPECT_EQ(Engine->RecNoGet(&t, scan[k].first, nullptr, no, true), 0u);
    EXPECT_EQ(no, scan.size() - k);
    int64_t at = 0;
    EXPECT_EQ(Engine->RecNoSet(&t, uint32_t(k + 1), at, nullptr, false), 0u);
    EXPECT_EQ(at, scan[k].first);
  }
  int64_t none = 0;
  EXPECT_EQ(Engine->RecNoSet(&t, uint32_t(scan.size() + 1), none, nullptr, false), zfErrEOF);
  EvenIDs even;
  const auto evens = Scan(&t, false, &even);
  for (size_t k = 0; k < evens.size(); ++k) {
    uint32_t no = 0;
    ASSERT_EQ(Engine->RecNoGet(&t, evens[k].first, &even, no, false), 0u);
    EXPECT_EQ(no, k + 1);
  }
  for (const auto& [r, bytes] : scan) {
    if (zfGetLE32(bytes.data()) % 2 == 1) {
      uint32_t no = 0;
      EXPECT_EQ(Engine->RecNoGet(&t, r, &even, no, false), zfErrNoCurrRec);
      break;
    }
  }
  even.Active = false;
  EXPECT_EQ(Scan(&t, false, &even).size(), scan.size()) << "an inactive filter counts as none";
  // Bad references.
  if (Mode() == mStatic) {
    EXPECT_EQ(RaisedCode([&] { Engine->ReadRecord(&t, zfMakeRefNr(1, 0), nullptr); }), zfErrInvalidRecordRef);
    EXPECT_EQ(RaisedCode([&] { Engine->ReadRecord(&t, zfMakeRefNr(1, 41), nullptr); }), zfErrInvalidRecordRef);
  } else {
    const uint32_t b = zfRefBlock(scan.front().first);
    EXPECT_EQ(RaisedCode([&] { Engine->ReadRecord(&t, zfMakeRefNr(b, 0), nullptr); }), zfErrInvalidSegment);
    EXPECT_EQ(RaisedCode([&] { Engine->ReadRecord(&t, zfMakeRefNr(b, 4000), nullptr); }), zfErrInvalidSegment);
  }
  EXPECT_EQ(RaisedCode([&] { Engine->ReadRecord(&t, zfMakeRefNr(100000, 1), nullptr); }),
            zfErrBlockNumberOutOfRange);
  t.Commit();
}

// Steps from record to record in storage order, the way a cursor on no index reads, with aChange
// applied to every record on arrival (it may modify or delete it): the references in the order met.
std::vector<std::pair<int64_t, Bytes>> StepThrough(TzfBaseRecordEngine& aEngine, TzfBaseTransaction* aTrans,
                                                   bool aBackward, uint32_t aLength,
                                                   const std::function<void(size_t, int64_t)>& aChange = {}) {
  std::vector<std::pair<int64_t, Bytes>> out;
  Bytes rec(aLength);
  TzfStoragePlace place;
  int64_t ref = 0;
  for (;;) {
    aEngine.StepInStorageOrder(aTrans, place, aBackward, false, ref, rec.data());
    if (ref == 0) break;
    out.emplace_back(ref, rec);
    if (out.size() > 100000) break;  // a walk that does not end
    if (aChange) aChange(out.size() - 1, ref);
  }
  return out;
}

TEST_P(RecordEngineTest, StepsInStorageOrderMeetTheRecordsOfTheWalkAlsoWhenTheCurrentOneChangesOrGoes) {
  std::mt19937_64 random(12);
  std::vector<int64_t> refs;
  {
    TTestTrans t(BM.get());
    for (uint32_t i = 0; i < 700; ++i) {
      int64_t ref = 0;
      Engine->AddRecord(&t, ref, Table->MakeRecord(i + 1, random).data());
      refs.push_back(ref);
    }
    // Holes, and (variable engine) records grown out of their segments into forwards.
    for (size_t i = 0; i < refs.size(); i += 7) Engine->DeleteRecord(&t, refs[i]);
    for (size_t i = 3; i < refs.size(); i += 11)
      if (i % 7 != 0) Engine->UpdateRecord(&t, refs[i], Table->MakeRecord(9000 + uint32_t(i), random).data(), nullptr);
    t.Commit();
  }
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    TTestTrans t(BM.get());
    auto walk = Scan(&t, backward);
    ASSERT_GT(walk.size(), 300u);
    EXPECT_EQ(StepThrough(*Engine, &t, backward, Table->RecordLength()), walk) << "unchanged table";
    // The records of one whole block of the chain (but the table's first and last) go one by one as
    // the steps arrive at them, so that the block leaves the chain under the current record.
    const uint32_t emptied = zfRefBlock(walk[walk.size() / 2].first);
    std::vector<Bytes> changed(walk.size());
    const auto met = StepThrough(*Engine, &t, backward, Table->RecordLength(), [&](size_t aIndex, int64_t aRef) {
      if (zfRefBlock(aRef) == emptied || aIndex % 5 == 1) {
        Engine->DeleteRecord(&t, aRef);
      } else if (aIndex % 5 == 3) {
        // Longer and shorter records: some move away from their segment, some come back.
        changed[aIndex] = Table->MakeRecord(20000 + uint32_t(aIndex), random);
        Engine->UpdateRecord(&t, aRef, changed[aIndex].data(), nullptr);
      }
    });
    ASSERT_EQ(met.size(), walk.size());
    for (size_t i = 0; i < walk.size(); ++i) ASSERT_EQ(met[i].first, walk[i].first) << i;
    EXPECT_EQ(CheckTable(&t), u"");
    // The walk after the changes: the survivors in the same order, the modified ones with their new bytes.
    std::vector<std::pair<int64_t, Bytes>> expected;
    for (size_t i = 0; i < walk.size(); ++i) {
      if (zfRefBlock(walk[i].first) == emptied || i % 5 == 1) continue;
      expected.emplace_back(walk[i].first, i % 5 == 3 ? changed[i] : walk[i].second);
    }
    EXPECT_EQ(Scan(&t, backward), expected);
    EXPECT_EQ(StepThrough(*Engine, &t, backward, Table->RecordLength()), expected);
    t.Commit();
  }
}

// Runs of storage-order steps of many lengths, from one place kept between them, meet the records
// (and bytes) single steps meet, with and without a transaction, both ways; between two runs the
// run's last record is deleted or grown out of its segment, or its whole block emptied, and the
// next run goes on after it.
// A step without a transaction that stood in a block while another transaction emptied it (the
// block still stands for it then), and steps again once that transaction has ended: the block is
// out of the chain for every reader now, and the step goes on at the records after it, both ways.
TEST_P(RecordEngineTest, AStepAfterTheEndOfATransactionThatEmptiedItsBlockGoesOnPastTheBlock) {
  std::mt19937_64 random(5);
  {
    TTestTrans t(BM.get());
    for (uint32_t i = 0; i < 600; ++i) {
      int64_t ref = 0;
      Engine->AddRecord(&t, ref, Table->MakeRecord(i + 1, random).data());
    }
    t.Commit();
  }
  const uint32_t len = Table->RecordLength();
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    const auto all = Scan(nullptr, backward);
    // The emptied block: the second the walk meets, with at least three records.
    std::vector<size_t> firstOf;
    for (size_t i = 0; i < all.size(); ++i)
      if (i == 0 || zfRefBlock(all[i].first) != zfRefBlock(all[i - 1].first)) firstOf.push_back(i);
    ASSERT_GE(firstOf.size(), 3u);
    const size_t from = firstOf[1], to = firstOf[2];
    ASSERT_GE(to - from, 3u);
    const TzfBlockNumber emptied = zfRefBlock(all[from].first);
    TzfStoragePlace place;
    Bytes rec(len);
    int64_t ref = 0;
    // Onto the block's second record: the step within the block notes its node standing.
    for (size_t i = 0; i <= from + 1; ++i) {
      Engine->StepInStorageOrder(nullptr, place, backward, false, ref, rec.data());
      ASSERT_EQ(ref, all[i].first);
    }
    TTestTrans w(BM.get());
    for (size_t i = from; i < to; ++i) Engine->DeleteRecord(&w, all[i].first);
    // While the writer's transaction is open the block stands for the step, as committed.
    Engine->StepInStorageOrder(nullptr, place, backward, false, ref, rec.data());
    ASSERT_EQ(ref, all[from + 2].first);
    w.Commit();
    Engine->EndTransaction(&w);
    Engine->StepInStorageOrder(nullptr, place, backward, false, ref, rec.data());
    EXPECT_NE(zfRefBlock(ref), emptied);
    EXPECT_EQ(ref, all[to].first) << "the step goes on past the emptied block";
    // The table back as it was for the other way.
    TTestTrans a(BM.get());
    for (size_t i = from; i < to; ++i) {
      int64_t added = 0;
      Engine->AddRecord(&a, added, all[i].second.data());
    }
    a.Commit();
    Engine->EndTransaction(&a);
  }
}

TEST_P(RecordEngineTest, RunsOfStorageOrderStepsMeetWhatSingleStepsMeet) {
  std::mt19937_64 random(21);
  std::vector<int64_t> refs;
  {
    TTestTrans t(BM.get());
    for (uint32_t i = 0; i < 600; ++i) {
      int64_t ref = 0;
      Engine->AddRecord(&t, ref, Table->MakeRecord(i + 1, random).data());
      refs.push_back(ref);
    }
    for (size_t i = 0; i < refs.size(); i += 6) Engine->DeleteRecord(&t, refs[i]);
    for (size_t i = 2; i < refs.size(); i += 9)
      if (i % 6 != 0) Engine->UpdateRecord(&t, refs[i], Table->MakeRecord(7000 + uint32_t(i), random).data(), nullptr);
    t.Commit();
  }
  const uint32_t len = Table->RecordLength();
  // The run lengths, cycled: a run of 0 visits one record and stops at it.
  const size_t lengths[] = {1, 2, 3, 1, 5, 64, 17, 1000};
  const auto runs = [&](TzfBaseTransaction* aTrans, bool aBackward,
                        const std::function<void(int64_t)>& aBetween) {
    std::vector<std::pair<int64_t, Bytes>> out;
    TzfStoragePlace place;
    Bytes rec(len);
    for (size_t run = 0;; ++run) {
      const size_t want = lengths[run % std::size(lengths)];
      size_t got = 0;
      int64_t last = 0;
      Engine->StepsInStorageOrder(aTrans, place, aBackward, false, rec.data(), [&](int64_t aRef, const uint8_t* aRec) {
        out.emplace_back(aRef, Bytes(aRec, aRec + len));
        last = aRef;
        return ++got < want;
      });
      if (last == 0 || out.size() > 100000) break;
      EXPECT_EQ(place.RefNr, last) << "the place is on the run's last record";
      if (got < want) break;  // the order ended
      if (aBetween) aBetween(last);
    }
    return out;
  };
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    {
      TTestTrans t(BM.get());
      const auto walk = Scan(&t, backward);
      ASSERT_GT(walk.size(), 300u);
      EXPECT_EQ(runs(nullptr, backward, {}), walk) << "no transaction";
      EXPECT_EQ(runs(&t, backward, {}), walk) << "in a transaction";
      EXPECT_EQ(StepThrough(*Engine, &t, backward, len), walk);
      t.Commit();
    }
    // In a transaction, the run's last record changes or goes (with its whole block now and then).
    // The changes stay for the other direction's pass.
    TTestTrans t(BM.get());
    const auto walk = Scan(&t, backward);
    const uint32_t emptied = zfRefBlock(walk[walk.size() / 3].first);
    int n = 0;
    std::set<int64_t> gone;
    const auto met = runs(&t, backward, [&](int64_t aRef) {
      ++n;
      if (zfRefBlock(aRef) == emptied) {
        for (const auto& [ref, bytes] : walk)
          if (zfRefBlock(ref) == emptied && !gone.count(ref)) {
            Engine->DeleteRecord(&t, ref);
            gone.insert(ref);
          }
      } else if (n % 3 == 0) {
        Engine->DeleteRecord(&t, aRef);
        gone.insert(aRef);
      } else if (n % 3 == 1) {
        Engine->UpdateRecord(&t, aRef, Table->MakeRecord(90000 + uint32_t(n), random).data(), nullptr);
      }
    });
    std::vector<int64_t> metRefs, expected;
    for (const auto& m : met) metRefs.push_back(m.first);
    // Every record of the walk is met once, in its order, but those of the emptied block that went
    // before the steps came to them.
    const std::set<int64_t> metSet(metRefs.begin(), metRefs.end());
    EXPECT_EQ(metSet.size(), metRefs.size()) << "no record twice";
    for (const auto& [ref, bytes] : walk)
      if (zfRefBlock(ref) != emptied || metSet.count(ref)) expected.push_back(ref);
    EXPECT_EQ(metRefs, expected);
    EXPECT_EQ(CheckTable(&t), u"");
    t.Commit();
  }
}

TEST_P(RecordEngineTest, RandomChangesBetweenStorageOrderStepsAgainstAModel) {
  // A cursor's steps (forwards and backwards) with random inserts, modifies that grow and shrink,
  // deletes of the current record, its neighbours or its whole block, in transactions committed or
  // rolled back between the steps. Every record that stays from a pass's start to its end is met
  // exactly once, in the order of the walk after the pass; no record twice, none that is gone.
  const uint32_t len = Table->RecordLength();
  auto idOf = [](const Bytes& aRec) { return zfGetLE32(aRec.data()); };
  for (const uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 random(seed);
    std::map<uint32_t, std::pair<int64_t, Bytes>> model;  // ID -> reference, bytes
    uint32_t nextID = 1 + uint32_t(seed) * 1000000;
    auto record = [&](uint32_t aID) {
      if (random() % 3 != 0) return Table->MakeRecord(aID, random);
      Bytes r(len);  // short: empty texts
      Table->Fields().InitRecord(r.data());
      const int32_t id = int32_t(aID);
      Table->Fields().SetRecordField(0, r.data(), &id);
      return r;
    };
    auto insert = [&](TzfBaseTransaction* aTrans) {
      const Bytes r = record(nextID);
      int64_t ref = 0;
      Engine->AddRecord(aTrans, ref, r.data());
      model[nextID++] = {ref, r};
    };
    {
      TTestTrans t(BM.get());
      for (const auto& [ref, bytes] : Scan(&t)) model[idOf(bytes)] = {ref, bytes};  // the seeds before
      const uint32_t start = uint32_t(random() % 3 == 0 ? random() % 3 : 100 + random() % 400);
      for (uint32_t i = 0; i < start; ++i) insert(&t);
      t.Commit();
    }
    // The last two passes step without a transaction, as a cursor outside one does: the place then
    // keeps its block between the steps while the cache is unchanged.
    for (int pass = 0; pass < 8; ++pass) {
      const bool backward = pass % 2 == 1;
      const bool plain = pass >= 6;
      SCOPED_TRACE(testing::Message() << "pass " << pass << (backward ? " backward" : " forward")
                                      << (plain ? ", no transaction" : ""));
      std::set<uint32_t> atStart, touched, met;
      for (const auto& [id, v] : model) atStart.insert(id);
      std::vector<uint32_t> order;
      TzfStoragePlace place;
      for (uint32_t steps = 0;; ++steps) {
        ASSERT_LT(steps, 20000u) << "a pass that does not end";
        int64_t ref = 0;
        Bytes rec(len);
        if (plain) {
          Engine->StepInStorageOrder(nullptr, place, backward, false, ref, rec.data());
        } else {
          TTestTrans t(BM.get());
          Engine->StepInStorageOrder(&t, place, backward, false, ref, rec.data());
          t.Commit();
        }
        if (ref == 0) break;
        const uint32_t id = idOf(rec);
        ASSERT_TRUE(model.count(id)) << "a record that is gone: " << id;
        ASSERT_EQ(model[id].first, ref);
        ASSERT_EQ(model[id].second, rec);
        ASSERT_TRUE(met.insert(id).second) << "met twice: " << id;
        order.push_back(id);
        const int64_t at = ref;
        // Changes in a few transactions, each committed or rolled back, most of them small.
        for (uint32_t trans = uint32_t(random() % 3); trans > 0; --trans) {
          TTestTrans t(BM.get());
          const auto saved = model;
          const uint32_t savedID = nextID;
          for (uint32_t ops = 1 + uint32_t(random() % 3); ops > 0; --ops) {
            const uint32_t what = uint32_t(random() % 16);
            std::vector<uint32_t> doomed;
            if (what < 3) {
              if (model.count(id)) doomed.push_back(id);
            } else if (what == 3) {  // the whole block of the place the cursor stands on
              for (const auto& [i, v] : model)
                if (zfRefBlock(v.first) == zfRefBlock(at)) doomed.push_back(i);
            } else if (what == 4 && !model.empty()) {  // a few records of the model around
              auto it = model.lower_bound(id);
              for (int k = 0; k < 3 && it != model.end(); ++k, ++it) doomed.push_back(it->first);
            } else if (what < 8 && model.count(id)) {
              const Bytes r = record(id);
              Engine->UpdateRecord(&t, model[id].first, r.data(), nullptr);
              model[id].second = r;
              touched.insert(id);
            } else if (what < 11 && model.size() < 600) {
              // New records may take the cursor's block again once it left the chain.
              for (uint32_t k = uint32_t(random() % 40); k > 0; --k) insert(&t);
            } else if (what == 11 && !model.empty()) {  // a record elsewhere
              auto it = model.begin();
              std::advance(it, random() % model.size());
              const Bytes r = record(it->first);
              Engine->UpdateRecord(&t, it->second.first, r.data(), nullptr);
              it->second.second = r;
            }
            for (const uint32_t d : doomed) {
              Engine->DeleteRecord(&t, model[d].first);
              model.erase(d);
              touched.insert(d);
            }
          }
          if (random() % 4 == 0) {
            t.Rollback();
            Engine->Rollback(&t);
            model = saved;
            nextID = savedID;
          } else {
            t.Commit();
          }
          Engine->EndTransaction(&t);
        }
      }
      TTestTrans t(BM.get());
      ASSERT_EQ(CheckTable(&t), u"");
      std::vector<uint32_t> walk;
      for (const auto& [ref, bytes] : Scan(&t, backward)) walk.push_back(idOf(bytes));
      t.Commit();
      // The records that stayed untouched through the pass: each met once, in the walk's order.
      std::vector<uint32_t> stayedMet, stayedWalk;
      for (const uint32_t i : order)
        if (atStart.count(i) && !touched.count(i) && model.count(i)) stayedMet.push_back(i);
      for (const uint32_t i : walk)
        if (atStart.count(i) && !touched.count(i)) stayedWalk.push_back(i);
      ASSERT_EQ(stayedMet, stayedWalk);
    }
  }
}

TEST_P(RecordEngineTest, StepsWithoutATransactionFetchABlockOnlyWhenTheyArriveInIt) {
  std::mt19937_64 random(4);
  AddCommitted(400, random);
  std::set<uint32_t> blocks;
  {
    TTestTrans t(BM.get());
    for (const auto& [ref, bytes] : Scan(&t)) blocks.insert(zfRefBlock(ref));
    t.Commit();
  }
  ASSERT_GT(blocks.size(), 4u);
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    const int64_t before = BM->FastHits();
    EXPECT_EQ(StepThrough(*Engine, nullptr, backward, Table->RecordLength()).size(), 400u);
    // The walk that arrives in a block and the place that takes it: a few fetches per block.
    EXPECT_LE(BM->FastHits() - before, int64_t(4 * blocks.size()));
  }
}

// A place that stepped without a transaction and then waits must not keep its block's content in
// the cache: a commit that changes the block and whose write-out fails leaves the content the
// disk holds, for the place's next step and for every other read.
TEST_P(RecordEngineTest, AWaitingPlaceReadsWhatTheDiskHoldsAfterAFailedWriteOut) {
  std::mt19937_64 random(5);
  std::vector<Bytes> written;
  {
    TTestTrans t(BM.get());
    int64_t ref = 0;
    for (uint32_t i = 1; i <= 3; ++i) {
      written.push_back(Table->MakeRecord(i, random));
      Engine->AddRecord(&t, ref, written.back().data());
    }
    t.Commit();
  }
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    TzfStoragePlace place;
    int64_t ref = 0;
    Bytes rec(Table->RecordLength());
    Engine->StepInStorageOrder(nullptr, place, backward, false, ref, rec.data());
    ASSERT_EQ(rec, written[backward ? 2 : 0]);
    int64_t second = 0;
    {
      TzfStoragePlace probe = place;
      Engine->StepInStorageOrder(nullptr, probe, backward, false, second, nullptr);
      ASSERT_NE(second, 0);
    }
    {
      TTestTrans t(BM.get());
      const Bytes changed = Table->MakeRecord(900, random);
      Engine->UpdateRecord(&t, second, changed.data(), nullptr);
      File->FailWritesAfter = 0;
      EXPECT_THROW(t.Commit(), EzfBaseException);
      File->FailWritesAfter = -1;
    }
    Engine->ReadRecord(nullptr, second, rec.data());
    EXPECT_EQ(rec, written[1]) << "a read by reference";
    Engine->StepInStorageOrder(nullptr, place, backward, false, ref, rec.data());
    EXPECT_EQ(ref, second);
    EXPECT_EQ(rec, written[1]) << "the place's next step";
  }
}

// A step may be asked for the reference alone (no record buffer), as a cursor that only counts or
// positions does: steps without a transaction that go on inside the block their place keeps meet
// the walk's records all the same, single steps and runs, both ways.
TEST_P(RecordEngineTest, StepsWithoutARecordBufferMeetTheWalksReferences) {
  std::mt19937_64 random(6);
  AddCommitted(300, random);
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    std::vector<int64_t> walk;
    for (const auto& [ref, bytes] : Scan(nullptr, backward)) walk.push_back(ref);
    std::vector<int64_t> single;
    TzfStoragePlace place;
    for (int64_t ref = 0; single.size() <= walk.size();) {
      Engine->StepInStorageOrder(nullptr, place, backward, false, ref, nullptr);
      if (ref == 0) break;
      single.push_back(ref);
    }
    EXPECT_EQ(single, walk) << "single steps";
    std::vector<int64_t> runs;
    TzfStoragePlace runPlace;
    for (size_t run = 0; runs.size() <= walk.size(); ++run) {
      const size_t before = runs.size();
      Engine->StepsInStorageOrder(nullptr, runPlace, backward, false, nullptr, [&](int64_t aRef, const uint8_t*) {
        runs.push_back(aRef);
        return runs.size() - before < 1 + run % 4;
      });
      if (runs.size() == before) break;
    }
    EXPECT_EQ(runs, walk) << "runs";
  }
}

TEST_F(StaticEngineTest, FreedSlotOfAFullBlockIsReusedFirst) {
  std::mt19937_64 random(1);
  TTestTrans t(BM.get());
  std::vector<int64_t> refs;
  for (int i = 0; i < 45; ++i) {  // a full first block (40 slots) and part of a second
    int64_t ref;
    Engine->AddRecord(&t, ref, Table->MakeRecord(uint32_t(i + 1), random).data());
    refs.push_back(ref);
  }
  Engine->DeleteRecord(&t, refs[17]);
  int64_t again = 0;
  Engine->AddRecord(&t, again, Table->MakeRecord(99, random).data());
  EXPECT_EQ(again, refs[17]);
  EXPECT_EQ(CheckTable(&t), u"");
  t.Commit();
}

// An expired deadline stops every walk over the slots of a block, also within the first block.
TEST_F(StaticEngineTest, AnExpiredDeadlineStopsWalksInsideABlock) {
  std::mt19937_64 random(3);
  TTestTrans t(BM.get());
  int64_t ref = 0;
  for (uint32_t i = 1; i <= 5; ++i) Engine->AddRecord(&t, ref, Table->MakeRecord(i, random).data());
  const auto it = [](void*, int64_t, const uint8_t*) { return TzfRecordIteratorResult::rirContinue; };
  struct Case {
    const char* Name;
    std::function<void()> Walk;
  };
  const Case cases[] = {
      {"Iterate", [&] { int64_t r = 0; Engine->Iterate(&t, r, nullptr, it, nullptr, nullptr); }},
      {"IterateBackward", [&] { int64_t r = 0; Engine->IterateBackward(&t, r, nullptr, it, nullptr, nullptr); }},
      {"RecNoGet", [&] { uint32_t n = 0; Engine->RecNoGet(&t, ref, nullptr, n, false); }},
      {"RecNoSet", [&] { int64_t r = 0; Engine->RecNoSet(&t, 5, r, nullptr, true); }},
      {"ReplaceAllRecords", [&] { Engine->ReplaceAllRecords(&t, [](uint8_t*) { return 0u; }); }},
  };
  for (const Case& c : cases) EXPECT_EQ(RaisedCode(c.Walk), 0u) << c.Name;
  zfSetTimeout(1, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const Case& c : cases) EXPECT_EQ(RaisedCode(c.Walk), zfErrTimeout) << c.Name;
  zfSetTimeout(0, true);
  t.Commit();
}

TEST_P(RecordEngineTest, CommittedBlocksSalvageToExactlyTheLiveRecords) {
  std::mt19937_64 random(4);
  std::map<Bytes, int> live;
  {
    TTestTrans t(BM.get());
    std::vector<std::pair<int64_t, Bytes>> added;
    for (int i = 0; i < 200; ++i) {
      Bytes r = Table->MakeRecord(uint32_t(i + 1), random);
      int64_t ref;
      Engine->AddRecord(&t, ref, r.data());
      added.emplace_back(ref, r);
    }
    for (size_t i = 0; i < added.size(); ++i) {
      if (i % 3 == 0) Engine->DeleteRecord(&t, added[i].first);
      else live[added[i].second]++;
    }
    t.Commit();
  }
  if (Mode() == mStatic) EXPECT_EQ(Engine->GetRecoverID(), Table->Dict->tdRecordDescriptor->diID);
  else EXPECT_EQ(Engine->GetRecoverID(), 77);
  std::map<Bytes, int> got;
  const uint32_t blocks = uint32_t(File->FileSize() / 4096);
  for (uint32_t n = 1; n < blocks; ++n) {
    const Bytes b = File->DiskBlock(n);
    if (int32_t(zfGetLE32(b.data() + 4092)) != Engine->GetRecoverID()) continue;
    const uint8_t* data = nullptr;
    Engine->RecoverIterate(b.data(), n, &data, [&](void*, int64_t aRef, const uint8_t* r) {
      EXPECT_EQ(aRef, 0);
      got[Bytes(r, r + Table->RecordLength())]++;
      return TzfRecordIteratorResult::rirContinue;
    }, nullptr);
  }
  EXPECT_EQ(got, live);
}


// Beside the live records, a salvage may ask what deleted records still hold where they lie: every
// record deleted and not written over since comes back (the static engine's free-slot link over
// its first bytes reads as zero), never a live one, and never the copy a moved record left when it
// moved back (the variable engine), which is that record's older version, not a deleted record.
TEST_P(RecordEngineTest, CommittedBlocksHandOnWhatTheirDeletedRecordsStillHold) {
  std::mt19937_64 random(4);
  const auto handed = [&] {
    std::map<Bytes, int> got;
    const Bytes never(Table->RecordLength(), 0);
    const uint32_t blocks = uint32_t(File->FileSize() / 4096);
    for (uint32_t n = 1; n < blocks; ++n) {
      const Bytes b = File->DiskBlock(n);
      if (int32_t(zfGetLE32(b.data() + 4092)) != Engine->GetRecoverID()) continue;
      Engine->RecoverDeletedIterate(b.data(), n, [&](void*, int64_t aRef, const uint8_t* r) {
        EXPECT_EQ(aRef, 0);
        if (Bytes(r, r + Table->RecordLength()) != never) got[Bytes(r, r + Table->RecordLength())]++;
        return TzfRecordIteratorResult::rirContinue;
      });
    }
    return got;
  };
  std::map<Bytes, int> deleted;
  std::vector<std::pair<int64_t, Bytes>> added;
  {
    TTestTrans t(BM.get());
    for (int i = 0; i < 200; ++i) {
      Bytes r = Table->MakeRecord(uint32_t(i + 1), random);
      int64_t ref;
      Engine->AddRecord(&t, ref, r.data());
      added.emplace_back(ref, r);
    }
    for (size_t i = 0; i < added.size(); i += 3) {
      Engine->DeleteRecord(&t, added[i].first);
      Bytes left = added[i].second;
      if (Mode() == mStatic) std::fill_n(left.begin(), std::min<size_t>(4, left.size()), 0);
      deleted[left]++;
    }
    t.Commit();
  }
  EXPECT_EQ(handed(), deleted);
  if (Mode() != mVariableSmart) return;  // only compressed records differ in size and move

  // A record grown until it moves, then given its own record back: its moved copy is freed. (New
  // records and growth pack blocks, which takes deleted records' places back: fewer may come.)
  // Bytes that do not compress make the largest record.
  Bytes big(Table->RecordLength());
  for (uint8_t& b : big) b = uint8_t(random());
  {
    TTestTrans t(BM.get());
    auto& v = dynamic_cast<TzfVariableRecordEngine&>(*Engine);
    const auto forwards = [&](int64_t aRef) {
      uint16_t size;
      PzfBlock b;
      TzfReleaseMethod rm;
      const uint8_t* seg = v.reHeapEngine->GetSegment(&t, aRef, false, size, b, rm);
      const bool forward = (seg[0] & kzfSegForward) != 0;
      rm(b);
      return forward;
    };
    // Short records (empty texts) fill a block densely; grown one after the other, one has to move.
    std::vector<std::pair<int64_t, Bytes>> small;
    for (uint32_t i = 0; i < 400; ++i) {
      Bytes r(Table->RecordLength());
      Table->Fields().InitRecord(r.data());
      const int32_t id = int32_t(1000 + i);
      Table->Fields().SetRecordField(0, r.data(), &id);
      int64_t ref;
      Engine->AddRecord(&t, ref, r.data());
      small.emplace_back(ref, r);
    }
    bool moved = false;
    for (size_t i = 0; i < small.size() && !moved; ++i) {
      Engine->UpdateRecord(&t, small[i].first, big.data(), nullptr);
      if (!forwards(small[i].first)) continue;
      moved = true;
      Engine->UpdateRecord(&t, small[i].first, small[i].second.data(), nullptr);
    }
    ASSERT_TRUE(moved);
    t.Commit();
  }
  const std::map<Bytes, int> got = handed();
  EXPECT_EQ(got.count(big), 0u) << "the moved copy of a record that lives on";
  for (const auto& [record, count] : got) EXPECT_LE(count, deleted[record]) << "not a deleted record";
}

// Garbage in a committed block's deleted places, its directory or its bookkeeping: the walk of
// what deleted records still hold never raises and never reads outside the block (the sanitizers
// watch), whatever the bytes. A seeded run of single-byte flips, random entries that point a deleted
// slot anywhere (the variable engine), and random bytes over the places of deleted records; a
// mutated block the checker still finds sound hands on at most one record per deleted place.
TEST_P(RecordEngineTest, GarbageInDeletedPlacesNeverRaisesTheWalkOfDeletedRecords) {
  std::mt19937_64 random(11);
  {
    TTestTrans t(BM.get());
    std::vector<int64_t> refs;
    for (int i = 0; i < 300; ++i) {
      int64_t ref;
      Engine->AddRecord(&t, ref, Table->MakeRecord(uint32_t(i + 1), random).data());
      refs.push_back(ref);
    }
    for (size_t i = 0; i < refs.size(); i += 3) Engine->DeleteRecord(&t, refs[i]);
    t.Commit();
  }
  std::vector<std::pair<uint32_t, Bytes>> blocks;
  const uint32_t count = uint32_t(File->FileSize() / 4096);
  for (uint32_t n = 1; n < count; ++n) {
    Bytes b = File->DiskBlock(n);
    if (int32_t(zfGetLE32(b.data() + 4092)) == Engine->GetRecoverID()) blocks.emplace_back(n, std::move(b));
  }
  ASSERT_FALSE(blocks.empty());
  const uint32_t h = zfHeapDataStart(kzfVariableOwnerHeaderSize);
  // The heap's usable size: the one that makes its blocks sound.
  uint32_t u = 4096;
  if (Mode() != mStatic) {
    for (const uint32_t usable : {4096u, 4092u, 4088u})
      if (zfCheckHeapBlock(blocks[0].second.data(), u = usable, h).Valid) break;
    ASSERT_TRUE(zfCheckHeapBlock(blocks[0].second.data(), u, h).Valid);
  }
  // The static engine's slots, by the usable size that makes its blocks sound.
  TzfStaticGeometry geometry;
  if (Mode() == mStatic) {
    for (const uint32_t usable : {4096u, 4092u, 4088u}) {
      geometry = zfStaticGeometry(usable, Table->RecordLength());
      if (zfCheckStaticBlock(blocks[0].second.data(), geometry, blocks[0].first).Valid) break;
    }
    ASSERT_TRUE(zfCheckStaticBlock(blocks[0].second.data(), geometry, blocks[0].first).Valid);
  }
  size_t handedOn = 0, soundAfter = 0;
  int runs = 3000;
  if (const char* r = std::getenv("ZF_DELETED_FUZZ_RUNS"); r && std::atoi(r) > 0) runs = std::atoi(r);
  for (int run = 0; run < runs; ++run) {
    const auto& [n, pristine] = blocks[random() % blocks.size()];
    Bytes b = pristine;
    const int changes = 1 + int(random() % 6);
    for (int k = 0; k < changes; ++k) {
      const uint32_t kind = uint32_t(random() % 3);
      if (kind == 0) {
        b[32 + random() % (4092 - 32)] ^= uint8_t(1 + random() % 255);
      } else if (Mode() != mStatic) {
        const TzfHeapBlockCheck check = zfCheckHeapBlock(pristine.data(), u, h);
        if (check.SlotCount == 0) continue;
        const uint32_t slot = 1 + uint32_t(random() % check.SlotCount);
        uint8_t* entry = b.data() + u - 6 - 2 * slot;
        if (kind == 1) {
          zfPutLE16(entry, uint16_t((uint32_t(random() % u) & ~3u) | 1));
        } else if ((zfGetLE16(entry) & 3) == 1) {
          // The deleted segment's size word or bytes.
          const uint32_t start = zfGetLE16(entry) & ~3u;
          const uint32_t at = start + uint32_t(random() % 16);
          if (at + 1 < 4092) b[at] = uint8_t(random());
        }
      } else {
        // A free slot's bytes after its link.
        const uint32_t slot = 1 + uint32_t(random() % geometry.RecsPerBlock);
        if (zfStaticSlotInUse(b.data(), slot)) continue;
        const uint32_t off = geometry.SlotOffset(slot);
        for (uint32_t i = 4; i < geometry.RecordLength; ++i)
          if (random() % 4 == 0) b[off + i] = uint8_t(random());
      }
    }
    size_t got = 0;
    EXPECT_NO_THROW(Engine->RecoverDeletedIterate(b.data(), n, [&](void*, int64_t aRef, const uint8_t* r) {
      EXPECT_EQ(aRef, 0);
      volatile uint8_t last = r[Table->RecordLength() - 1];
      (void)last;
      ++got;
      return TzfRecordIteratorResult::rirContinue;
    })) << "run " << run;
    handedOn += got;
    const size_t places = Mode() == mStatic
                              ? (zfCheckStaticBlock(b.data(), geometry, n).Valid ? geometry.RecsPerBlock : 0)
                              : (zfCheckHeapBlock(b.data(), u, h).Valid ? zfCheckHeapBlock(b.data(), u, h).SlotCount : 0);
    if (places > 0) ++soundAfter;
    EXPECT_LE(got, places) << "run " << run;
  }
  // The runs reach the decode of deleted places, not only the checker's refusal.
  EXPECT_GT(handedOn, 0u);
  EXPECT_GT(soundAfter, 0u);
  std::printf("%d runs: %zu blocks sound after the change, %zu deleted records handed on\n", runs, soundAfter, handedOn);
}

class VariableEngineTest : public StaticEngineTest {
 protected:
  TMode Mode() const override { return mVariableSmart; }
  // The engine anew, in the new file aFile, for the layout with one more byte-array field.
  void WithField(const char16_t* aFile, const char16_t* aField, int32_t aSize, TzfBaseTransaction* aTrans) {
    Engine.reset();
    Table->Fields().AddField(aField, u"", zftByteArray, aSize, 0, false, nullptr);
    File = NewFile(aFile);
    Access = std::make_unique<TzfBlockAccess>(File, nullptr, u"t", 0);
    Files = {Access.get()};
    Engine = TzfBaseRecordEngine::CreateEngine(*Table->Dict, Files, aTrans);
  }
  // The flags byte and size of a reference's own segment.
  std::pair<uint8_t, uint16_t> Segment(TzfBaseTransaction* aTrans, int64_t aRef) {
    auto& v = dynamic_cast<TzfVariableRecordEngine&>(*Engine);
    uint16_t size;
    PzfBlock b;
    TzfReleaseMethod rm;
    const uint8_t* seg = v.reHeapEngine->GetSegment(aTrans, aRef, false, size, b, rm);
    const uint8_t flags = seg[0];
    rm(b);
    return {flags, size};
  }
};

TEST_F(VariableEngineTest, GrowingRecordsMoveLeaveForwardsAndComeBackOnce) {
  std::mt19937_64 random(2);
  TTestTrans t(BM.get());
  // Short records (empty texts) fill the first block densely.
  std::vector<std::pair<int64_t, Bytes>> refs;
  for (uint32_t i = 0; i < 400; ++i) {
    Bytes r(Table->RecordLength());
    Table->Fields().InitRecord(r.data());
    const int32_t id = int32_t(i + 1);
    Table->Fields().SetRecordField(0, r.data(), &id);
    int64_t ref;
    Engine->AddRecord(&t, ref, r.data());
    refs.emplace_back(ref, r);
  }
  ASSERT_EQ(zfRefBlock(refs[0].first), zfRefBlock(refs[100].first)) << "one block holds the small records";
  // Grow one in the full block: it moves, its own segment becomes a 9-byte forward.
  int64_t grown = refs[3].first;
  Bytes big = Table->MakeRecord(4, random);
  for (int tries = 0; tries < 30 && Segment(&t, grown).first != kzfSegForward; ++tries) {
    grown = refs[size_t(3 + tries)].first;
    Engine->UpdateRecord(&t, grown, big.data(), nullptr);
  }
  ASSERT_EQ(Segment(&t, grown), (std::pair<uint8_t, uint16_t>{kzfSegForward, 9}));
  Bytes back(Table->RecordLength());
  Engine->ReadRecord(&t, grown, back.data());
  EXPECT_EQ(back, big);
  EXPECT_EQ(CheckTable(&t), u"");
  // Iteration yields the moved record once, under its own reference.
  std::map<int64_t, int> seen;
  int64_t stop = 0;
  Engine->Iterate(&t, stop, nullptr, [&](void*, int64_t aRef, const uint8_t*) {
    seen[aRef]++;
    return TzfRecordIteratorResult::rirContinue;
  }, nullptr, nullptr);
  EXPECT_EQ(seen.size(), 400u);
  EXPECT_EQ(seen[grown], 1);
  // Back to a small record: the moved copy goes and the record lives in its own segment again.
  Engine->UpdateRecord(&t, grown, refs[0].second.data(), back.data());
  EXPECT_EQ(back, big) << "the old record is the moved one";
  EXPECT_NE(Segment(&t, grown).first & kzfSegForward, kzfSegForward);
  EXPECT_EQ(CheckTable(&t), u"");
  // Deleting a moved record frees both segments.
  Engine->UpdateRecord(&t, refs[1].first, big.data(), nullptr);
  Engine->UpdateRecord(&t, refs[2].first, big.data(), nullptr);
  Engine->DeleteRecord(&t, refs[2].first);
  EXPECT_EQ(CheckTable(&t), u"");
  EXPECT_EQ(Engine->GetRecordCount(&t), 399u);
  EXPECT_EQ(RaisedCode([&] { Engine->ReadRecord(&t, refs[2].first, nullptr); }), zfErrSegmentDeleted);
  EXPECT_EQ(RaisedCode([&] { Engine->ReplaceAllRecords(&t, {}); }), zfErrNotSupported);
  t.Commit();
}

TEST_F(VariableEngineTest, AStorageOrderStepCostsTheSameWhereverTheRecordStands) {
  // The segments a step reads, per record, in a table of 2,000 and of 20,000 records: a step that
  // starts over from the table's first record reads about as many as stand before it.
  auto& v = dynamic_cast<TzfVariableRecordEngine&>(*Engine);
  std::mt19937_64 random(13);
  uint32_t have = 0;
  for (const uint32_t records : {2000u, 20000u}) {
    TTestTrans t(BM.get());
    for (; have < records; ++have) {
      int64_t ref = 0;
      Engine->AddRecord(&t, ref, Table->MakeRecord(have + 1, random).data());
    }
    for (const bool backward : {false, true}) {
      const uint64_t before = v.reSegmentsWalked;
      int64_t at = 0, ref = 0;
      uint32_t steps = 0;
      for (;; at = ref) {
        if (backward) Engine->ReadPrevRecord(&t, at, ref, nullptr);
        else Engine->ReadNextRecord(&t, at, ref, nullptr);
        if (ref == 0) break;
        ++steps;
        // Fails at once rather than after a quadratic walk.
        ASSERT_LE(v.reSegmentsWalked - before, 2u * steps + 2) << records << " records, step " << steps;
      }
      EXPECT_EQ(steps, records);
    }
    t.Commit();
  }
}

// Steps a place in storage order until aStop answers true for the record met (or the walk ends):
// the references met.
std::vector<int64_t> StepPlace(TzfBaseRecordEngine& aEngine, TzfBaseTransaction* aTrans, TzfStoragePlace& aPlace,
                               bool aBackward, const std::function<bool(int64_t)>& aStop = {}) {
  std::vector<int64_t> met;
  for (int64_t ref = 0;;) {
    aEngine.StepInStorageOrder(aTrans, aPlace, aBackward, false, ref, nullptr);
    if (ref == 0 || met.size() > 100000) break;
    met.push_back(ref);
    if (aStop && aStop(ref)) break;
  }
  return met;
}

// A place in a block that left the chain goes on where the block stood: when the block was taken
// again for new records (it joins at the chain's end), and when the neighbour it had then left too
// in a transaction that was rolled back (the neighbour is back with its records).
TEST_F(VariableEngineTest, APlaceGoesOnWhereItsBlockStoodAfterTheBlockLeft) {
  std::mt19937_64 random(21);
  uint32_t nextID = 1;
  for (const bool rolledBackNeighbour : {false, true}) {
    for (const bool backward : {false, true}) {
      SCOPED_TRACE(testing::Message() << (rolledBackNeighbour ? "neighbour rolled back" : "block taken again")
                                      << (backward ? ", backward" : ", forward"));
      auto add = [&](TzfBaseTransaction* aTrans) {
        int64_t ref = 0;
        Engine->AddRecord(aTrans, ref, Table->MakeRecord(nextID++, random).data());
        return ref;
      };
      auto empty = [&](TzfBaseTransaction* aTrans, uint32_t aBlock, const std::vector<int64_t>& aRefs) {
        for (const int64_t r : aRefs)
          if (zfRefBlock(r) == aBlock) Engine->DeleteRecord(aTrans, r);
      };
      std::vector<int64_t> walk;
      {
        TTestTrans t(BM.get());
        for (int i = 0; i < 600; ++i) add(&t);
        for (const auto& [ref, bytes] : Scan(&t, backward)) walk.push_back(ref);
        t.Commit();
        Engine->EndTransaction(&t);
      }
      std::vector<uint32_t> blocks;  // in the pass's order
      for (const int64_t r : walk)
        if (blocks.empty() || blocks.back() != zfRefBlock(r)) blocks.push_back(zfRefBlock(r));
      ASSERT_GE(blocks.size(), 8u);
      const uint32_t own = blocks[blocks.size() / 3], neighbour = blocks[blocks.size() / 3 + 1];
      size_t last = 0;  // the place's block's last record in the pass
      for (size_t i = 0; i < walk.size(); ++i)
        if (zfRefBlock(walk[i]) == own) last = i;
      TzfStoragePlace place;
      std::vector<int64_t> met;
      {
        TTestTrans t(BM.get());
        met = StepPlace(*Engine, &t, place, backward, [&](int64_t aRef) { return aRef == walk[last]; });
        ASSERT_EQ(met, std::vector<int64_t>(walk.begin(), walk.begin() + ptrdiff_t(last) + 1));
        empty(&t, own, walk);
        t.Commit();
        Engine->EndTransaction(&t);
      }
      {
        TTestTrans t(BM.get());
        if (rolledBackNeighbour) {
          empty(&t, neighbour, walk);
          for (int i = 0; i < 150; ++i) add(&t);
          t.Rollback();
          Engine->Rollback(&t);
          Engine->EndTransaction(&t);
        } else {
          bool again = false;
          for (int i = 0; i < 2000 && !again; ++i) again = zfRefBlock(add(&t)) == own;
          ASSERT_TRUE(again) << "the emptied block is taken again";
          t.Commit();
          Engine->EndTransaction(&t);
        }
      }
      TTestTrans t(BM.get());
      const std::vector<int64_t> rest = StepPlace(*Engine, &t, place, backward);
      t.Commit();
      Engine->EndTransaction(&t);
      // Every record that stood from the start is met once and in order; new records (at the
      // chain's end, some under references the emptied block's records had) at most once.
      std::vector<int64_t> old;
      std::set<int64_t> seen(met.begin(), met.end()), fresh;
      for (const int64_t r : rest) {
        if (zfRefBlock(r) == own) {
          EXPECT_TRUE(fresh.insert(r).second) << "met twice: " << r;
          continue;
        }
        EXPECT_TRUE(seen.insert(r).second) << "met twice: " << r;
        old.push_back(r);
      }
      const std::set<int64_t> before(walk.begin(), walk.end());
      std::erase_if(old, [&](int64_t r) { return !before.count(r); });
      EXPECT_EQ(old, std::vector<int64_t>(walk.begin() + ptrdiff_t(last) + 1, walk.end()));
    }
  }
}

// A step outside a transaction reads the next record straight from the block its place keeps. What
// that block holds next decides: a record moved away (its forward) comes whole from where it went;
// a segment damaged in the cached block is reported as damage, and the place stays on the record
// before it; a record changed and committed since the last step comes as committed. Both ways.
TEST_F(VariableEngineTest, AStepInTheKeptBlockReadsMovedDamagedAndChangedRecordsRight) {
  std::mt19937_64 random(31);
  const uint32_t len = Table->RecordLength();
  std::vector<int64_t> refs;
  {
    TTestTrans t(BM.get());
    for (uint32_t i = 0; i < 400; ++i) {
      Bytes r(len);
      Table->Fields().InitRecord(r.data());
      const int32_t id = int32_t(i + 1);
      Table->Fields().SetRecordField(0, r.data(), &id);
      int64_t ref = 0;
      Engine->AddRecord(&t, ref, r.data());
      refs.push_back(ref);
    }
    t.Commit();
  }
  ASSERT_EQ(zfRefBlock(refs[0]), zfRefBlock(refs[100])) << "one full block holds the small records";
  auto& v = dynamic_cast<TzfVariableRecordEngine&>(*Engine);
  enum TCase { cMoved, cDamaged, cChanged };
  for (const TCase c : {cMoved, cDamaged, cChanged}) {
    for (const bool backward : {false, true}) {
      SCOPED_TRACE(testing::Message() << "case " << int(c) << (backward ? ", backward" : ", forward"));
      const auto all = Scan(nullptr, backward);
      // Steps into the full block, so the place keeps it; the record after is the one the case
      // changes.
      size_t k = 0;
      while (k < all.size() && zfRefBlock(all[k].first) != zfRefBlock(refs[0])) ++k;
      k += 50;  // amid the block's records, where a record that grows cannot stay
      ASSERT_LT(k + 3, all.size());
      ASSERT_EQ(zfRefBlock(all[k + 3].first), zfRefBlock(refs[0]));
      TzfStoragePlace place;
      Bytes rec(len);
      int64_t ref = 0;
      for (size_t i = 0; i < k + 2; ++i) {
        Engine->StepInStorageOrder(nullptr, place, backward, false, ref, rec.data());
        ASSERT_EQ(ref, all[i].first);
      }
      const int64_t next = all[k + 2].first;
      Bytes want = all[k + 2].second;
      if (c == cMoved || c == cChanged) {
        TTestTrans t(BM.get());
        want = c == cMoved ? Table->MakeRecord(900, random) : all[k + 3].second;
        Engine->UpdateRecord(&t, next, want.data(), nullptr);
        // Texts of random lengths: one of them outgrows the room the block has left.
        for (int tries = 0; c == cMoved && tries < 30 && Segment(&t, next).first != kzfSegForward; ++tries) {
          want = Table->MakeRecord(900, random);
          Engine->UpdateRecord(&t, next, want.data(), nullptr);
        }
        t.Commit();
        Engine->EndTransaction(&t);
        if (c == cMoved) {
          ASSERT_EQ(Segment(nullptr, next).first, kzfSegForward);
        }
      }
      Bytes saved;
      uint8_t* seg = nullptr;
      if (c == cDamaged) {
        // The committed memory itself, as a block damaged when it was read would be.
        uint16_t size = 0;
        PzfBlock b = nullptr;
        TzfReleaseMethod rm;
        seg = const_cast<uint8_t*>(v.reHeapEngine->GetSegment(nullptr, next, false, size, b, rm));
        rm(b);
        saved.assign(seg, seg + size);
        seg[0] = 0xF0;
        EXPECT_EQ(RaisedCode([&] { Engine->StepInStorageOrder(nullptr, place, backward, false, ref, rec.data()); }),
                  zfErrFileCorrupt);
        EXPECT_EQ(place.RefNr, all[k + 1].first) << "the place stays on the record before the damage";
        std::copy(saved.begin(), saved.end(), seg);
      }
      Engine->StepInStorageOrder(nullptr, place, backward, false, ref, rec.data());
      EXPECT_EQ(ref, next);
      EXPECT_EQ(rec, want);
      Engine->StepInStorageOrder(nullptr, place, backward, false, ref, rec.data());
      EXPECT_EQ(ref, all[k + 3].first) << "and on after it";
      // The table back as it was.
      if (c != cDamaged) {
        TTestTrans t(BM.get());
        Engine->UpdateRecord(&t, next, all[k + 2].second.data(), nullptr);
        t.Commit();
        Engine->EndTransaction(&t);
      }
    }
  }
}

// Records that all lie in one full block; the place steps into it twice (so it keeps the block
// and its next step reads there), and the test reads on from there.
class KeptBlockTest : public VariableEngineTest {
 protected:
  void SetUp() override {
    VariableEngineTest::SetUp();
    std::mt19937_64 random(41);
    AddCommitted(400, random);
  }
  // The records in storage order and the place after k + 1 steps, standing amid the first full block.
  size_t StepInto(bool aBackward, TzfStoragePlace& aPlace, std::vector<std::pair<int64_t, Bytes>>& aAll) {
    aAll = Scan(nullptr, aBackward);
    const uint32_t first = zfRefBlock(aAll[aAll.size() / 2].first);
    size_t k = 0;
    while (k < aAll.size() && zfRefBlock(aAll[k].first) != first) ++k;
    k += 20;
    EXPECT_EQ(zfRefBlock(aAll[k + 5].first), first);
    Bytes rec(Table->RecordLength());
    int64_t ref = 0;
    for (size_t i = 0; i <= k; ++i) {
      Engine->StepInStorageOrder(nullptr, aPlace, aBackward, false, ref, rec.data());
      EXPECT_EQ(ref, aAll[i].first);
    }
    return k;
  }
  // The committed memory of a record's block, as the cache holds it.
  uint8_t* BlockOf(int64_t aRef) {
    auto& v = dynamic_cast<TzfVariableRecordEngine&>(*Engine);
    TzfReleaseMethod rm;
    PzfBlock b = v.reHeapEngine->ReadBlockHeap(nullptr, zfRefBlock(aRef), false, rm);
    uint8_t* const memory = b;
    rm(b);
    return memory;
  }
};

// Damage in the kept block's directory or in the next segment, met by a step that reads there: the
// step raises the walk's own error (never ends the process), the place stays on the record before,
// and once the block is sound again the step reads on. Both ways.
TEST_F(KeptBlockTest, DamageInTheKeptBlockIsReportedAndThePlaceStays) {
  auto& bh = *dynamic_cast<TzfVariableRecordEngine&>(*Engine).reHeapEngine->bheBlockHeapEngine;
  const uint32_t u = bh.bbheBlockSize;
  struct TCase {
    const char* Name;
    uint32_t Code;
    // The offset in the block of the 16-bit word damaged (given the next record's slot), its value.
    std::function<std::pair<uint32_t, uint16_t>(uint8_t* aBlock, uint32_t aSlot)> Damage;
  };
  const TCase cases[] = {
      {"directory of more slots than the block holds", zfErrFileCorrupt,
       [&](uint8_t*, uint32_t) { return std::make_pair(u - 2, uint16_t(0xFFFF)); }},
      {"entry beyond the data area", zfErrInvalidSegment,
       [&](uint8_t*, uint32_t aSlot) { return std::make_pair(bh.SegmentEntryOffset(aSlot), uint16_t(u - 16)); }},
      {"segment size beyond the data area", zfErrInvalidSegment,
       [&](uint8_t* aBlock, uint32_t aSlot) {
         return std::make_pair(uint32_t(zfGetLE16(aBlock + bh.SegmentEntryOffset(aSlot))), uint16_t(0xFFF0));
       }},
      {"segment flags of no kind", zfErrFileCorrupt,
       [&](uint8_t* aBlock, uint32_t aSlot) {
         const uint32_t at = zfGetLE16(aBlock + bh.SegmentEntryOffset(aSlot)) + 2;
         return std::make_pair(at, uint16_t((zfGetLE16(aBlock + at) & 0xFF00) | 0xF2));
       }},
  };
  for (const TCase& c : cases) {
    for (const bool backward : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.Name << (backward ? ", backward" : ", forward"));
      TzfStoragePlace place;
      std::vector<std::pair<int64_t, Bytes>> all;
      const size_t k = StepInto(backward, place, all);
      const int64_t next = all[k + 1].first;
      uint8_t* block = BlockOf(next);
      const auto [at, value] = c.Damage(block, zfRefSlot(next));
      const uint16_t saved = zfGetLE16(block + at);
      zfPutLE16(block + at, value);
      Bytes rec(Table->RecordLength());
      int64_t ref = 0;
      EXPECT_EQ(RaisedCode([&] { Engine->StepInStorageOrder(nullptr, place, backward, false, ref, rec.data()); }),
                c.Code);
      EXPECT_EQ(place.RefNr, all[k].first) << "the place stays on the record before the damage";
      size_t visited = 0;
      EXPECT_EQ(RaisedCode([&] {
                  Engine->StepsInStorageOrder(nullptr, place, backward, false, rec.data(), [&](int64_t, const uint8_t*) {
                    ++visited;
                    return true;
                  });
                }),
                c.Code)
          << "a run";
      EXPECT_EQ(visited, 0u);
      EXPECT_EQ(place.RefNr, all[k].first);
      zfPutLE16(block + at, saved);
      for (size_t i = k + 1; i <= k + 3; ++i) {
        Engine->StepInStorageOrder(nullptr, place, backward, false, ref, rec.data());
        EXPECT_EQ(ref, all[i].first);
        EXPECT_EQ(rec, all[i].second);
      }
    }
  }
}

// After a step that read in the kept block the place stands on what it handed on: a run whose visit
// raises at its first or a later record, a run that goes on past the record read there, an inclusive
// step (a cursor beside its record) and the segment tally, one segment a step. Both ways.
TEST_F(KeptBlockTest, ThePlaceStandsOnWhatTheStepInTheKeptBlockHandedOn) {
  auto& v = dynamic_cast<TzfVariableRecordEngine&>(*Engine);
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    TzfStoragePlace place;
    std::vector<std::pair<int64_t, Bytes>> all;
    size_t at = StepInto(backward, place, all);
    Bytes rec(Table->RecordLength());
    int64_t ref = 0;
    const auto step = [&](bool aInclusive) {
      const uint64_t before = v.reSegmentsWalked;
      Engine->StepInStorageOrder(nullptr, place, backward, aInclusive, ref, rec.data());
      EXPECT_EQ(v.reSegmentsWalked - before, 1u) << "one segment for a step inside the block";
    };
    step(false);
    EXPECT_EQ(ref, all[++at].first);
    EXPECT_EQ(place.RefNr, ref);
    step(true);
    EXPECT_EQ(ref, all[at].first) << "inclusive: the place's own record";
    EXPECT_EQ(rec, all[at].second);
    for (const size_t raiseAt : {size_t(1), size_t(3)}) {
      SCOPED_TRACE(testing::Message() << "raise at visit " << raiseAt);
      size_t visits = 0;
      EXPECT_THROW(Engine->StepsInStorageOrder(nullptr, place, backward, false, rec.data(),
                                               [&](int64_t aRef, const uint8_t* aRec) {
                                                 ++visits;
                                                 EXPECT_EQ(aRef, all[at + visits].first);
                                                 EXPECT_EQ(Bytes(aRec, aRec + rec.size()), all[at + visits].second);
                                                 if (visits == raiseAt) throw std::runtime_error("visit");
                                                 return true;
                                               }),
                   std::runtime_error);
      at += raiseAt;
      EXPECT_EQ(place.RefNr, all[at].first) << "on the record the raising visit was handed";
      step(false);
      EXPECT_EQ(ref, all[++at].first) << "and on after it";
    }
    // A run of three, then single steps.
    size_t visits = 0;
    Engine->StepsInStorageOrder(nullptr, place, backward, false, rec.data(), [&](int64_t aRef, const uint8_t*) {
      EXPECT_EQ(aRef, all[at + ++visits].first);
      return visits < 3;
    });
    at += 3;
    EXPECT_EQ(place.RefNr, all[at].first);
    step(false);
    EXPECT_EQ(ref, all[++at].first);
    // A delete committed meanwhile: the inclusive step from the crack it leaves goes on to the next.
    {
      TTestTrans t(BM.get());
      Engine->DeleteRecord(&t, all[at].first);
      t.Commit();
      Engine->EndTransaction(&t);
    }
    Engine->StepInStorageOrder(nullptr, place, backward, true, ref, rec.data());
    EXPECT_EQ(ref, all[at + 1].first);
    EXPECT_EQ(rec, all[at + 1].second);
    ++at;
    // The rest of the order, then its end.
    while (true) {
      Engine->StepInStorageOrder(nullptr, place, backward, false, ref, rec.data());
      if (ref == 0) break;
      ASSERT_LT(at + 1, all.size());
      EXPECT_EQ(ref, all[++at].first);
    }
    EXPECT_EQ(at + 1, all.size());
    EXPECT_EQ(place.RefNr, all.back().first) << "the end leaves the place on the last record";
  }
}

// A cursor without a transaction steps (each step under the table's read lock, as the server's
// cursors hold it) while a second thread commits changes between its steps (under the write lock),
// records growing out of their blocks among them, in a cache too small for the table. Every record
// met is one of the versions committed for it, and every pass meets each record once. Both ways,
// single steps and runs.
TEST_P(RecordEngineTest, AWaitingCursorReadsWhatASecondThreadCommittedBetweenItsSteps) {
  std::mt19937_64 random(8);
  constexpr size_t kVersions = 4;
  std::vector<int64_t> refs;
  std::map<int64_t, std::vector<Bytes>> versions;
  {
    TTestTrans t(BM.get());
    for (uint32_t i = 1; i <= 1500; ++i) {
      std::vector<Bytes> v;
      for (size_t k = 0; k < kVersions; ++k) v.push_back(Table->MakeRecord(i + 10000 * uint32_t(k), random));
      int64_t ref = 0;
      Engine->AddRecord(&t, ref, v[0].data());
      refs.push_back(ref);
      versions[ref] = std::move(v);
    }
    t.Commit();
    Engine->EndTransaction(&t);
  }
  BM->ApplyMaxRAM(1);
  std::shared_mutex table;
  std::atomic<bool> done{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    std::mt19937_64 r(9);
    for (int k = 0; k < 150; ++k) {
      std::unique_lock<std::shared_mutex> w(table);
      TTestTrans t(BM.get());
      for (int j = 0; j < 12; ++j) {
        const int64_t ref = refs[r() % refs.size()];
        Engine->UpdateRecord(&t, ref, versions.at(ref)[r() % kVersions].data(), nullptr);
      }
      if (k % 7 == 3) {
        t.Rollback();
        Engine->Rollback(&t);
      } else {
        t.Commit();
        Engine->EndTransaction(&t);
        ++commits;
      }
      w.unlock();
      std::this_thread::yield();
    }
    done = true;
  });
  const uint32_t len = Table->RecordLength();
  int passes = 0;
  for (bool last = false; !last; ++passes) {
    last = done.load();
    for (const bool backward : {false, true}) {
      for (const bool run : {false, true}) {
        TzfStoragePlace place;
        Bytes rec(len);
        std::set<int64_t> met;
        size_t wrong = 0, twice = 0;
        for (int64_t ref = 1; ref != 0;) {
          std::shared_lock<std::shared_mutex> rl(table);
          const auto take = [&](int64_t aRef, const uint8_t* aRec) {
            const auto it = versions.find(aRef);
            if (it == versions.end() ||
                std::find(it->second.begin(), it->second.end(), Bytes(aRec, aRec + len)) == it->second.end())
              ++wrong;
            if (!met.insert(aRef).second) ++twice;
          };
          if (run) {
            int n = 0;
            ref = 0;
            Engine->StepsInStorageOrder(nullptr, place, backward, false, rec.data(), [&](int64_t aRef, const uint8_t* aRec) {
              take(aRef, aRec);
              ref = aRef;
              return ++n < 5;
            });
          } else {
            Engine->StepInStorageOrder(nullptr, place, backward, false, ref, rec.data());
            if (ref != 0) take(ref, rec.data());
          }
        }
        EXPECT_EQ(wrong, 0u) << "pass " << passes << (backward ? " backward" : " forward") << (run ? " runs" : "");
        EXPECT_EQ(twice, 0u);
        EXPECT_EQ(met.size(), refs.size());
      }
    }
  }
  writer.join();
  EXPECT_GT(commits.load(), 100);
  EXPECT_GT(passes, 1);
}

// However many blocks leave the chain after the place's block, the place goes on at the first one
// still there, both ways.
TEST_F(VariableEngineTest, APlaceOutlivesThousandsOfBlocksLeavingTheChain) {
  // Records of one block each: a raw text field that fills more than half a block.
  dynamic_cast<TzfHeapRecordDescriptor&>(*Table->Dict->tdRecordDescriptor)
      .hrdRecordCompressionDescriptor->brcdRecordCompressionEngine = u"Null";
  {
    TTestTrans t(BM.get());
    WithField(u"/tmp/many_blocks.dvl7", u"Filler", 2100, &t);
    t.Commit();
    Engine->EndTransaction(&t);
  }
  Bytes rec(size_t(Table->Fields().GetRecordLength()));
  Table->Fields().InitRecord(rec.data());
  constexpr size_t kBefore = 50, kLeaving = 4100, kAfter = 60;
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    std::vector<int64_t> walk;
    {
      TTestTrans t(BM.get());
      for (const auto& [ref, bytes] : Scan(&t)) Engine->DeleteRecord(&t, ref);
      for (size_t i = 0; i < kBefore + 1 + kLeaving + kAfter; ++i) {
        int64_t ref = 0;
        Engine->AddRecord(&t, ref, rec.data());
      }
      for (const auto& [ref, bytes] : Scan(&t, backward)) walk.push_back(ref);
      t.Commit();
      Engine->EndTransaction(&t);
    }
    std::set<uint32_t> blocks;
    for (const int64_t r : walk) blocks.insert(zfRefBlock(r));
    ASSERT_EQ(blocks.size(), walk.size()) << "one record per block";
    TzfStoragePlace place;
    TTestTrans t(BM.get());
    const auto met = StepPlace(*Engine, &t, place, backward, [&](int64_t aRef) { return aRef == walk[kBefore]; });
    ASSERT_EQ(met.size(), kBefore + 1);
    Engine->DeleteRecord(&t, walk[kBefore]);
    t.Commit();
    Engine->EndTransaction(&t);
    for (size_t i = kBefore + 1; i <= kBefore + kLeaving; ++i) Engine->DeleteRecord(&t, walk[i]);
    t.Commit();
    Engine->EndTransaction(&t);
    EXPECT_EQ(StepPlace(*Engine, &t, place, backward),
              std::vector<int64_t>(walk.end() - ptrdiff_t(kAfter), walk.end()));
    t.Commit();
    Engine->EndTransaction(&t);
  }
}

TEST_F(VariableEngineTest, RollbackReloadsTheHeapDirectory) {
  std::mt19937_64 random(3);
  {
    TTestTrans t(BM.get());
    for (uint32_t i = 0; i < 60; ++i) {
      int64_t ref;
      Engine->AddRecord(&t, ref, Table->MakeRecord(i + 1, random).data());
    }
    t.Commit();
  }
  {
    TTestTrans t(BM.get());
    for (uint32_t i = 0; i < 200; ++i) {
      int64_t ref;
      Engine->AddRecord(&t, ref, Table->MakeRecord(i + 100, random).data());
    }
    t.Rollback();
    Engine->Rollback(&t);
  }
  TTestTrans t(BM.get());
  EXPECT_EQ(Engine->GetRecordCount(&t), 60u);
  EXPECT_EQ(CheckTable(&t), u"");
  for (uint32_t i = 0; i < 50; ++i) {
    int64_t ref;
    Engine->AddRecord(&t, ref, Table->MakeRecord(i + 500, random).data());
  }
  EXPECT_EQ(CheckTable(&t), u"");
  t.Commit();
}


// A forward that names itself or another forward is a damaged record (8962), read once, never
// followed round; the first management block appears with the first data block.
TEST_F(VariableEngineTest, ForwardCyclesAreDamagedRecordsNotLoops) {
  std::mt19937_64 random(8);
  TTestTrans t(BM.get());
  int64_t a, b;
  Engine->AddRecord(&t, a, Table->MakeRecord(1, random).data());
  Engine->AddRecord(&t, b, Table->MakeRecord(2, random).data());
  auto& v = dynamic_cast<TzfVariableRecordEngine&>(*Engine);
  {
    std::unique_ptr<TzfBaseFileHeaderAccess> ha(Access->HeaderAccess(&t, false));
    const uint32_t mgmt = zfGetLE32(ha->Header + v.reHeaderSection + 12);
    ASSERT_NE(mgmt, 0u);
    TzfReleaseMethod rm;
    PzfBlock m = Access->GetBlock(&t, mgmt, v.reHeapEngine->bseID, false, rm);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m), 4), "ZFHM");
    EXPECT_EQ(zfGetLE16(m + 20), 1) << "one listed data block";
    EXPECT_EQ(zfGetLE32(m + 22), zfRefBlock(a));
    rm(m);
  }
  auto makeForward = [&](int64_t aRef, int64_t aTarget) {
    uint16_t size;
    PzfBlock blk;
    TzfReleaseMethod rm;
    v.reHeapEngine->GetSegment(&t, aRef, true, size, blk, rm);
    uint8_t* f = v.reHeapEngine->bheBlockHeapEngine->ReAllocSegment(blk, 9, uint32_t(aRef & 0xFFFFFFFF));
    f[0] = kzfSegForward;
    zfPutLE64(f + 1, uint64_t(aTarget));
    rm(blk);
  };
  makeForward(a, a);
  EXPECT_EQ(RaisedCode([&] { Engine->ReadRecord(&t, a, nullptr); }), zfErrFileCorrupt);
  makeForward(b, a);
  EXPECT_EQ(RaisedCode([&] { Engine->ReadRecord(&t, b, nullptr); }), zfErrFileCorrupt);
  t.Rollback();
  Engine->Rollback(&t);
}


// The descriptor check raises the record file's block size until a record fits, for both engines,
// and refuses a record no block holds.
TEST(RecordEngineCheck, RaisesTheBlockSizeOrRefusesTheRecord) {
  zfStartStorage();
  for (const bool variable : {false, true}) {
    kit::TKitTable table(false);
    table.UseEngine(variable, false);
    // The block heap descriptor that the dictionary's own check adds before the engines' checks.
    if (variable)
      dynamic_cast<TzfHeapRecordDescriptor&>(*table.Dict->tdRecordDescriptor).hrdHeapDescriptor->AddBlockHeapDescriptor();
    table.Fields().AddField(u"Blob", u"", zftByteArray, 5000, 0, false, nullptr);
    TzfBaseRecordEngine::CheckValidDescriptor(*table.Dict);
    EXPECT_EQ(table.Dict->ddFilesDescriptor->FileDescriptor[0]->fdBlockSize, TzfBlockSize::zfbs8k) << variable;
    table.Fields().AddField(u"Huge", u"", zftByteArray, 60420, 0, false, nullptr);
    EXPECT_EQ(RaisedCode([&] { TzfBaseRecordEngine::CheckValidDescriptor(*table.Dict); }), zfErrMaxRecordSizeExceeded)
        << variable;
  }
  zfStopStorage();
}


// A record whose segment no heap block can hold is refused with 15495, never stored as reference 0.
TEST_F(VariableEngineTest, ARecordLargerThanAHeapSegmentIsRefused) {
  TTestTrans t(BM.get());
  WithField(u"/tmp/large_record.dvl7", u"Blob", 4100, &t);
  Bytes r(size_t(Table->Fields().GetRecordLength()), 0x11);
  int64_t ref = -1;
  EXPECT_EQ(RaisedCode([&] { Engine->AddRecord(&t, ref, r.data()); }), zfErrMaxRecordSizeExceeded);
  EXPECT_EQ(ref, -1);
  EXPECT_EQ(Engine->GetRecordCount(&t), 0u);
  t.Commit();
}

}  // namespace
}  // namespace zf::test
