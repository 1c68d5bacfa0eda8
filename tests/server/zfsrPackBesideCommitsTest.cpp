// A pack beside other sessions' commits in a small cache: two sessions commit to tables "T" and
// "U" on their own threads while a third packs table "V" in a loop. Every answer must be 0, and a
// fresh engine afterwards reads V's records as they were and T's and U's records through every
// index exactly as the writers' commits left them.
//
// The short form runs a second on each record engine; PackBesideCommitsSlow runs
// ZF_PACK_SECONDS (default 20) on each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdKeyDescriptor.h"
#include "dictionary/zfsdStorageDescriptor.h"
#include "foundation/zfllErrors.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTableCursor.h"
#include "tests/server/zfsrServerCursorTestUtil.h"

namespace zf::test {
namespace {

// Two writer threads keep an in-memory map of what they have committed while a third thread packs
// another table, and those maps are the yardstick for what the files must hold. Run fills V,
// starts the three threads, stops and joins them, then restarts the engine and compares each table
// with its map through ReadAll and Differences. The threads share only the stop flag, as each has
// its own session, fault list and counters, which Run reads after the joins. These enumerators
// serve as field numbers, so their order must match the AddField calls.
enum : int32_t { fID, fName, fPad };

// ID, Name (grows and shrinks), Pad (a fixed filler); unique "ByID", "ByName" with duplicates.
std::unique_ptr<TzfServerDataDict> PackDictionary(bool aVariable) {
  auto d = std::make_unique<TzfServerDataDict>();
  d->tdFieldsDescriptor->AddField(u"ID", u"", zftInt32, 0, 0, true, nullptr);
  d->tdFieldsDescriptor->AddField(u"Name", u"", zftWideString, 60, 0, false, nullptr);
  d->tdFieldsDescriptor->AddField(u"Pad", u"", zftWideString, 40, 0, false, nullptr);
  auto* ix = d->EnsureIndicesDescriptor();
  dynamic_cast<TzfCompKeyDescriptor&>(*ix->AddIndex(u"ByID", 0, idNone, u"")->idKeyDescriptor).Add(fID);
  dynamic_cast<TzfCompKeyDescriptor&>(*ix->AddIndex(u"ByName", 0, idAll, u"")->idKeyDescriptor).Add(fName);
  // Only the variable run adds a heap record descriptor; the static run keeps whatever record
  // layout the dictionary has by default.
  if (aVariable)
    dynamic_cast<TzfHeapRecordDescriptor*>(d->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
        ->SetRecordEngine(u"Variable");
  return d;
}

using TRows = std::map<int32_t, std::u16string>;  // ID -> Name

// The filler is computed from the ID, so a reader can check a record without knowing its history:
// ID 7 must carry "pad-49".
std::u16string PadOf(int32_t aID) { return u"pad-" + rtl::IntToStr(aID * 7); }

uint32_t PutRecord(TzfAbstractCursor& aC, uint8_t* aRec, int32_t aID, const std::u16string& aName) {
  // Clearing first keeps values of the buffer's previous record out of the new one.
  aC.RecordBufferClear(aRec);
  aC.SetFieldFromVariant(aRec, fID, rtl::Variant(aID));
  aC.SetFieldFromVariant(aRec, fName, rtl::Variant(UnicodeString(aName)));
  aC.SetFieldFromVariant(aRec, fPad, rtl::Variant(UnicodeString(PadOf(aID))));
  return aC.RecordInsert(zfltNoLock, aRec);
}

// The records of aTable met on aIndex ("" storage order), with the first failure's text in aWhy.
TRows ReadAll(TzfServerDatabase& aDb, const UnicodeString& aTable, const UnicodeString& aIndex, std::string& aWhy) {
  TRows rows;
  TzfAbstractCursor* c = nullptr;
  if (const uint32_t r = aDb.CursorOpen(c, aTable, u"", omReadOnly, smShared, 5000, false)) {
    aWhy = "open " + std::to_string(r);
    return rows;
  }
  uint8_t* rec = c->RecordBufferAlloc();
  uint32_t r = c->SwitchToIndex(aIndex, -1, false);
  // An error from either positioning call stays in r, skips the loop and is reported below as a
  // walk that ended after 0 records.
  if (r == 0) r = c->SetToBegin();
  size_t met = 0;
  while (r == 0 && (r = c->RecordGetNext(zfltNoLock, rec)) == 0) {
    ++met;
    const int32_t id = c->GetFieldAsVariant(rec, fID).AsInteger();
    const std::u16string pad = c->GetFieldAsVariant(rec, fPad).AsString();
    if (pad != PadOf(id) && aWhy.empty()) aWhy = "record " + std::to_string(id) + " torn";
    // emplace refuses a second record with the same ID, which is how an index that leads to one
    // record twice is noticed. Only the first fault's text is kept.
    if (!rows.emplace(id, c->GetFieldAsVariant(rec, fName).AsString()).second && aWhy.empty())
      aWhy = "record " + std::to_string(id) + " met twice";
  }
  // A complete walk ends with zfErrEOF; another code means that records may have been left unread.
  if (r != zfErrEOF && aWhy.empty()) aWhy = "walk ended with " + std::to_string(r) + " after " + std::to_string(met);
  c->RecordBufferFree(rec);
  c->Free();
  return rows;
}

// An empty result means the maps are equal. With {1:a, 2:b} wanted and {2:c, 3:d} read, the answer
// is "1 missing, 1 extra, 1 changed of 2".
std::string Differences(const TRows& aWant, const TRows& aGot) {
  size_t missing = 0, extra = 0, changed = 0;
  for (const auto& [id, name] : aWant) {
    auto it = aGot.find(id);
    if (it == aGot.end())
      ++missing;
    else if (it->second != name)
      ++changed;
  }
  for (const auto& [id, name] : aGot)
    if (!aWant.count(id)) ++extra;
  if (missing + extra + changed == 0) return std::string();
  return std::to_string(missing) + " missing, " + std::to_string(extra) + " extra, " + std::to_string(changed) +
         " changed of " + std::to_string(aWant.size());
}

// Fixture that holds the writer's loop and the whole scenario, so that the short and the slow test
// differ only in duration, cache size and number of runs.
class PackBesideCommits : public CursorTest {
 protected:
  // One writer session: transactions of inserts, modifies that grow or shrink names, and deletes
  // on aTable, until aStop; the committed state goes into aModel. Answers other than 0 are kept.
  void Writer(TzfServerDatabase* aDb, const UnicodeString& aTable, uint32_t aSeed, std::atomic<bool>& aStop,
              TRows& aModel, std::vector<std::string>& aFaults) {
    // The fixed seed gives each writer the same random numbers in every run; how the threads
    // interleave still varies.
    std::mt19937 rnd(aSeed);
    int32_t next = 1;
    TzfAbstractCursor* c = nullptr;
    if (const uint32_t r = aDb->CursorOpen(c, aTable, u"", omReadWrite, smShared, 10000, false)) {
      aFaults.push_back("open " + std::to_string(r));
      return;
    }
    uint8_t* rec = c->RecordBufferAlloc();
    const auto fail = [&](const char* aWhat, uint32_t aCode) {
      aFaults.push_back(std::string(aWhat) + " answered " + std::to_string(aCode));
    };
    // A failed transaction does not end the loop, but five kept faults do, so a lasting error
    // cannot flood the report.
    while (!aStop.load() && aFaults.size() < 5) {
      // Operations change this copy, and aModel takes it over only after a successful commit. A
      // rollback thus needs no undoing in the map.
      TRows model = aModel;
      uint32_t r = aDb->TransactionStart(false, false);
      if (r != 0) {
        fail("start", r);
        break;
      }
      const int ops = 5 + int(rnd() % 30);
      for (int i = 0; i < ops && r == 0; ++i) {
        const uint32_t what = rnd() % 10;
        // Values 0 to 4 insert, 5 to 7 modify, 8 and 9 delete. Below 50 records every operation
        // inserts, so the pick further down never meets an empty map and rec has been filled
        // before it is copied as a key.
        if (what < 5 || model.size() < 50) {
          const std::u16string name(1 + rnd() % 50, char16_t(u'a' + rnd() % 26));
          r = PutRecord(*c, rec, next, name);
          if (r == 0) model[next] = name;
          // The ID advances even when the insert fails and is not set back by a rollback, so no ID
          // is tried twice.
          ++next;
          if (r != 0) fail("insert", r);
          continue;
        }
        auto it = model.begin();
        std::advance(it, long(rnd() % model.size()));
        const int32_t id = it->first;
        // The key is a whole record image of which only the ID is set anew, since ByID compares
        // that field alone.
        std::vector<uint8_t> key(rec, rec + c->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength());
        c->SetFieldFromVariant(key.data(), fID, rtl::Variant(id));
        r = c->SwitchToIndex(u"ByID", -1, false);
        // SetToKey only positions the cursor; the RecordGetNext after it reads the record into rec
        // and makes it the one that the modify or delete below acts on.
        if (r == 0) r = c->SetToKey(skaEqualFirst, 1, 0, false, key.data());
        if (r == 0) r = c->RecordGetNext(zfltNoLock, rec);
        if (r != 0) {
          fail("find", r);
          break;
        }
        if (what < 8) {
          // Up to 60 characters, the declared size of Name, while inserts stop at 50, so a modify
          // can make a record longer than any insert did.
          const std::u16string name(1 + rnd() % 60, char16_t(u'a' + rnd() % 26));
          c->SetFieldFromVariant(rec, fName, rtl::Variant(UnicodeString(name)));
          r = c->RecordModify(rec, true);
          if (r == 0) model[id] = name;
          if (r != 0) fail("modify", r);
        } else {
          r = c->RecordDelete(nullptr);
          if (r == 0) model.erase(id);
          if (r != 0) fail("delete", r);
        }
      }
      // One failed operation gives up the whole transaction; a commit would leave the table with
      // changes that aModel lacks.
      if (r == 0) {
        r = aDb->TransactionCommit();
        if (r == 0)
          aModel = model;
        else
          fail("commit", r);
      }
      // Reached after a failed operation as well as a failed commit, so the next round can start a
      // new transaction.
      if (r != 0) aDb->TransactionRollback();
    }
    c->RecordBufferFree(rec);
    c->Free();
  }

  // The workload for aSeconds on one record engine, with new tables T<n>, U<n>, V<n> of a fresh
  // engine whose cache holds aCacheMB.
  void Run(bool aVariable, int32_t aSeconds, int32_t aCacheMB) {
    SCOPED_TRACE(aVariable ? "variable engine" : "static engine");
    FreeAll();
    StartEngine(0, aCacheMB);
    // A new number per run keeps table names apart: the first run uses T1, U1 and V1, the second
    // T2, U2 and V2.
    const UnicodeString n = rtl::IntToStr(int64_t(++Runs));
    const UnicodeString tT = u"T" + n, tU = u"U" + n, tV = u"V" + n;
    TzfServerSession* s0 = OpenSession();
    TzfServerDatabase* db0 = OpenDb(s0);
    auto dict = PackDictionary(aVariable);
    for (const UnicodeString& t : {tT, tU, tV}) Build(db0, t, dict.get());
    // V: 1,333 records, every third of a first 2,000 deleted, so that a pack has work.
    TRows v;
    TzfServerTableCursor* c = Open(db0, tV);
    ASSERT_EQ(db0->TransactionStart(false, false), 0u);
    {
      // The inner block ends the buffer's life before Close(c) ends the cursor's.
      Buffer b(c);
      for (int32_t id = 1; id <= 2000; ++id) {
        // The tail makes record lengths differ: ID 36 gets 36 x's, ID 37 none.
        const std::u16string name = u"v" + rtl::IntToStr(id) + std::u16string(size_t(id % 37), u'x');
        ASSERT_EQ(PutRecord(*c, b.P, id, name), 0u);
        v[id] = name;
      }
      ASSERT_EQ(c->SwitchToIndex(u"ByID", -1, false), 0u);
      ASSERT_EQ(c->SetToBegin(), 0u);
      while (c->RecordGetNext(zfltNoLock, b.P) == 0) {
        const int32_t id = c->GetFieldAsVariant(b.P, fID).AsInteger();
        if (id % 3 == 0) {
          ASSERT_EQ(c->RecordDelete(nullptr), 0u);
          v.erase(id);
        }
      }
    }
    ASSERT_EQ(db0->TransactionCommit(), 0u);
    Close(c);
    TzfServerDatabase* dbT = OpenDb(OpenSession());
    TzfServerDatabase* dbU = OpenDb(OpenSession());
    TzfServerDatabase* dbV = OpenDb(OpenSession());
    std::atomic<bool> stop{false};
    TRows modelT, modelU;
    std::vector<std::string> faultsT, faultsU, faultsV;
    int32_t packs = 0;
    // From here to the joins no ASSERT may be used: it would return from Run and destroy joinable
    // threads, which terminates the program. The threads collect their faults as text instead.
    std::thread t([&] { Writer(dbT, tT, 11, stop, modelT, faultsT); });
    std::thread u([&] { Writer(dbU, tU, 12, stop, modelU, faultsU); });
    std::thread p([&] {
      while (!stop.load() && faultsV.size() < 5) {
        TzfAbstractTaskInfo* task = nullptr;
        const uint32_t r = dbV->TablePack(tV, u"", task);
        if (r != 0) {
          faultsV.push_back("pack start answered " + std::to_string(r));
          continue;
        }
        // Waiting for the task keeps packs one after another, and also lets the thread end only
        // when its last pack has finished.
        const TzfTaskStatus status = WaitForTask(task);
        ++packs;
        if (status.tsErrorCode != 0)
          faultsV.push_back("pack " + std::to_string(packs) + " answered " + std::to_string(status.tsErrorCode));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(aSeconds));
    stop.store(true);
    t.join();
    u.join();
    p.join();
    std::printf("pack beside commits (%s): %d packs, %zu records in T, %zu in U\n", aVariable ? "variable" : "static",
                packs, modelT.size(), modelU.size());
    for (const auto* f : {&faultsT, &faultsU, &faultsV}) {
      const char* who = f == &faultsT ? "T's writer" : f == &faultsU ? "U's writer" : "V's packer";
      for (const std::string& s : *f) ADD_FAILURE() << who << ": " << s;
    }
    // Without a single finished pack the comparison below would say nothing about packing.
    EXPECT_GT(packs, 0);
    // A fresh engine reads what the files hold.
    FreeAll();
    StartEngine(0);
    TzfServerDatabase* db = OpenDb(OpenSession());
    const std::pair<UnicodeString, const TRows*> tables[] = {{tT, &modelT}, {tU, &modelU}, {tV, &v}};
    for (const auto& [name, model] : tables)
      for (const char16_t* index : {u"", u"ByID", u"ByName"}) {
        std::string why;
        const TRows got = ReadAll(*db, name, index, why);
        EXPECT_EQ(why, "") << rtl::u8(name) << " on \"" << rtl::u8(index) << "\"";
        EXPECT_EQ(Differences(*model, got), "") << rtl::u8(name) << " on \"" << rtl::u8(index) << "\"";
      }
  }

  // GoogleTest builds a new fixture for each test, so the count starts at 0 in both.
  int32_t Runs = 0;
};

TEST_F(PackBesideCommits, EveryRecordStaysAndNoWriterIsRefused) {
  for (const bool variable : {false, true}) Run(variable, 1, 1);
}

TEST_F(PackBesideCommits, EveryRecordStaysAndNoWriterIsRefusedSlow) {
  // Two engines times two cache sizes make four runs, about 80 seconds of load at the default.
  const int32_t seconds = EnvInt("ZF_PACK_SECONDS", 20);
  for (const bool variable : {false, true})
    for (const int32_t mb : {1, 2}) Run(variable, seconds, mb);
}

}  // namespace
}  // namespace zf::test
