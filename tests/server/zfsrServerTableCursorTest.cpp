// Table cursors through a session and a database: opening, navigation both ways, bookmarks from
// clients, records deleted under another cursor, writes in implicit and explicit transactions,
// record locks between sessions, read-only refusals and counts; storage-order passes after a commit
// whose write-out failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "foundation/zfllStreams.h"
#include "dictionary/zfsdDataDictionaryRefInt.h"
#include "server/zfsrBlobHandlerCaching.h"
#include "server/zfsrContentPortal.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTableCursor.h"
#include "server/zfseRefIntEngine.h"
#include "server/zfsrServerTransaction.h"
#include "tests/server/zfsrFileFaultTestUtil.h"
#include "tests/server/zfsrServerTestUtil.h"
#include "tools/zftableLog.h"

namespace zf::test {
namespace {

struct TStoragePassModel {
  bool Variable;
  uint32_t Filler;
  int Records;
  int Passes;
  uint64_t Seed;
};
// The storage-order passes of readers beside a writer, judged one by one: a pass is whole when it
// ends at the table's end (EOF forward, BOF backward) and meets each standing record once. A pass
// that a lock wait's deadline ended (10249, a commit held the table longer than the reader waits,
// as on a loaded machine) is refused, not wrong: it is counted and the reader tries again, but it
// still may not have met a standing record twice. Any other pass is bad and leaves one line telling
// the engine, the way, the code it ended with (and its message), and the standing IDs it missed or
// met more than once.
class TStandingPasses {
 public:
  TStandingPasses(const char* aEngine, std::vector<int32_t> aStanding)
      : FEngine(aEngine), FStanding(std::move(aStanding)) {}
  // The message the calling thread's last failing call left, for a pass that ended with aCode.
  static std::string MessageOf(uint32_t aCode) {
    if (aCode == 0 || aCode == zfErrEOF || aCode == zfErrBOF) return {};
    uint32_t code = 0;
    UnicodeString text;
    EzfBaseException::GetLastConvertedException(code, text);
    if (code != aCode) return {};
    return rtl::u8(zfProcessErrorString(text, aCode));
  }
  enum class TVerdict { Whole, Refused, Bad };
  // Judges a pass of aWay that ended with aEnd (aMessage its text) having met aMet.
  TVerdict Judge(const char* aWay, bool aForward, int aPass, uint32_t aEnd, const std::string& aMessage,
                 const std::multiset<int32_t>& aMet) {
    std::vector<int32_t> missed;
    std::vector<int32_t> doubled;
    for (const int32_t id : FStanding) {
      const size_t n = aMet.count(id);
      if (n == 0) missed.push_back(id);
      if (n > 1) doubled.push_back(id);
    }
    const bool ended = aEnd == (aForward ? zfErrEOF : zfErrBOF);
    if (ended && missed.empty() && doubled.empty() && aMet.size() == FStanding.size()) return TVerdict::Whole;
    const bool refused = aEnd == zfErrLockTimeout && doubled.empty();
    std::ostringstream line;
    line << FEngine << " engine, " << aWay << " pass " << aPass << ": ended with " << aEnd;
    if (!aMessage.empty()) line << " (" << aMessage << ")";
    line << "; met " << aMet.size() << " of " << FStanding.size() << " standing records";
    const auto list = [&line](const char* aWhat, const std::vector<int32_t>& aIds) {
      if (aIds.empty()) return;
      line << "; " << aWhat << " " << aIds.size() << ":";
      for (size_t i = 0; i < aIds.size() && i < 20; ++i) line << " " << aIds[i];
      if (aIds.size() > 20) line << " ...";
    };
    list("missed", missed);
    list("met twice or more", doubled);
    std::lock_guard<std::mutex> hold(FMutex);
    (refused ? FRefused : FLines).push_back(line.str());
    return refused ? TVerdict::Refused : TVerdict::Bad;
  }
  // One line per bad pass, then one per refused pass.
  std::string Report() {
    std::lock_guard<std::mutex> hold(FMutex);
    std::string r;
    for (const auto& l : FLines) r += l + "\n";
    for (const auto& l : FRefused) r += "refused: " + l + "\n";
    return r;
  }
  size_t Refused() {
    std::lock_guard<std::mutex> hold(FMutex);
    return FRefused.size();
  }
  size_t Bad() {
    std::lock_guard<std::mutex> hold(FMutex);
    return FLines.size();
  }

 private:
  const char* FEngine;
  const std::vector<int32_t> FStanding;
  std::mutex FMutex;
  std::vector<std::string> FLines;
  std::vector<std::string> FRefused;
};

class TableCursor;
void RunStoragePassModel(TableCursor& aTest, const TStoragePassModel& aModel);

class TableCursor : public ServerEngineTest {
  friend void RunStoragePassModel(TableCursor&, const TStoragePassModel&);

 protected:
  void SetUp() override {
    ServerEngineTest::SetUp();
    S = OpenSession();
    Db = OpenDb(S);
    auto dict = SmallDictionary();
    ASSERT_EQ(Db->TableBuild(false, u"People", u"", dict.get(), tsPersistent, false), 0u);
  }
  void TearDown() override {
    for (auto* c : Cursors) c->Free();
    Cursors.clear();
    for (auto* d : Dbs) d->Free();
    for (auto* s : Sessions) s->Free();
    ServerEngineTest::TearDown();
  }
  TzfServerSession* OpenSession() {
    TzfAbstractSession* s = nullptr;
    EXPECT_EQ(Engine->SessionOpen(s, u"alice", u"", u"test", 10000), 0u);
    Sessions.push_back(static_cast<TzfServerSession*>(s));
    return Sessions.back();
  }
  TzfServerDatabase* OpenDb(TzfServerSession* aSession) {
    TzfAbstractDatabase* d = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(d, u"Path", rtl::u16(Dir.Path.string()), nullptr, omReadWrite, smShared, 10000),
              0u);
    Dbs.push_back(static_cast<TzfServerDatabase*>(d));
    return Dbs.back();
  }
  TzfServerTableCursor* Open(TzfServerDatabase* aDb = nullptr, TzfOpenMode aMode = omReadWrite) {
    TzfAbstractCursor* c = nullptr;
    EXPECT_EQ((aDb ? aDb : Db)->CursorOpen(c, u"People", u"", aMode, smShared, 2000, false), 0u);
    auto* tc = dynamic_cast<TzfServerTableCursor*>(c);
    EXPECT_NE(tc, nullptr);
    Cursors.push_back(tc);
    return tc;
  }
  struct Buffer {
    TzfAbstractCursor* C;
    uint8_t* P;
    explicit Buffer(TzfAbstractCursor* aC) : C(aC), P(aC->RecordBufferAlloc()) {}
    ~Buffer() { C->RecordBufferFree(P); }
  };
  static uint32_t Insert(TzfAbstractCursor* aC, int32_t aID, const char16_t* aName) {
    Buffer b(aC);
    aC->SetFieldFromVariant(b.P, 0, rtl::Variant(aID));
    aC->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(aName)));
    return aC->RecordInsert(zfltNoLock, b.P);
  }
  static int32_t IdOf(TzfAbstractCursor* aC, const uint8_t* aData) { return aC->GetFieldAsVariant(aData, 0).AsInteger(); }
  // The IDs met walking the whole table forward (or backward) from its end.
  static std::vector<int32_t> Walk(TzfAbstractCursor* aC, bool aForward) {
    std::vector<int32_t> ids;
    Buffer b(aC);
    EXPECT_EQ(aForward ? aC->SetToBegin() : aC->SetToEnd(), 0u);
    for (;;) {
      const uint32_t r = aForward ? aC->RecordGetNext(zfltNoLock, b.P) : aC->RecordGetPrior(zfltNoLock, b.P);
      if (r != 0) {
        EXPECT_EQ(r, aForward ? zfErrEOF : zfErrBOF);
        break;
      }
      ids.push_back(IdOf(aC, b.P));
    }
    return ids;
  }
  // "People" built again, empty, on the static or the variable record engine; every cursor freed.
  void BuildPeopleAgain(bool aVariable) {
    auto dict = SmallDictionary();
    if (aVariable) kit::UseVariableRecordEngine(*dict);
    for (auto* c : Cursors) c->Free();
    Cursors.clear();
    ASSERT_EQ(Db->TableBuild(true, u"People", u"", dict.get(), tsPersistent, false), 0u);
  }
  void Fill(TzfAbstractCursor* aC, int aCount) {
    for (int i = 1; i <= aCount; ++i) ASSERT_EQ(Insert(aC, i, u"n"), 0u);
  }

  TzfServerSession* S = nullptr;
  TzfServerDatabase* Db = nullptr;
  std::vector<TzfServerSession*> Sessions;
  std::vector<TzfServerDatabase*> Dbs;
  std::vector<TzfServerTableCursor*> Cursors;
};

TEST_F(TableCursor, OpensOnTheTableAndWalksBothWays) {
  TzfServerTableCursor* c = Open();
  EXPECT_EQ(Walk(c, true), std::vector<int32_t>{});
  Fill(c, 5);
  EXPECT_EQ(Walk(c, false), (std::vector<int32_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(Walk(c, true), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  // At the end the cursor stays there; at the start too.
  EXPECT_EQ(c->RecordGetNext(zfltNoLock, nullptr), zfErrEOF);
  EXPECT_EQ(c->RecordGet(zfltNoLock, nullptr), zfErrEOF);
  EXPECT_EQ(c->SetToBegin(), 0u);
  EXPECT_EQ(c->RecordGetPrior(zfltNoLock, nullptr), zfErrBOF);
  EXPECT_EQ(c->RecordGet(zfltNoLock, nullptr), zfErrBOF);
  // Without a buffer the path moves all the same.
  EXPECT_EQ(c->RecordGetNext(zfltNoLock, nullptr), 0u);
  Buffer b(c);
  EXPECT_EQ(c->RecordGet(zfltNoLock, b.P), 0u);
  EXPECT_EQ(IdOf(c, b.P), 1);
  uint32_t count = 0;
  EXPECT_EQ(c->GetRecordCount(count, false), 0u);
  EXPECT_EQ(count, 5u);
  for (auto mode : {rcoTotalRecordCount, rcoTotalKeyCount, rcoRangedKeyCount}) {
    EXPECT_EQ(c->GetRecordCountEx(mode, count, false), 0u);
    EXPECT_EQ(count, 5u);
  }
}

TEST_F(TableCursor, UnknownTableIsRefused) {
  TzfAbstractCursor* c = nullptr;
  EXPECT_NE(Db->CursorOpen(c, u"Nobody", u"", omReadWrite, smShared, 2000, false), 0u);
  EXPECT_EQ(c, nullptr);
}

TEST_F(TableCursor, BookmarksInAndOutAndBadOnesFromClients) {
  TzfServerTableCursor* c = Open();
  Fill(c, 3);
  Buffer b(c);
  ASSERT_EQ(c->SetToBegin(), 0u);
  ASSERT_EQ(c->RecordGetNext(zfltNoLock, b.P), 0u);
  ASSERT_EQ(c->RecordGetNext(zfltNoLock, b.P), 0u);
  uint8_t mark[TzfServerTableCursor::kBookmarkSize + 4] = {};
  ASSERT_EQ(c->GetBookmark(mark, TzfServerTableCursor::kBookmarkSize), 0u);
  ASSERT_EQ(c->SetToEnd(), 0u);
  EXPECT_EQ(c->GetBookmark(mark + 8, 8), zfErrEOF) << "no bookmark off a record";
  ASSERT_EQ(c->SetToBookmark(mark, TzfServerTableCursor::kBookmarkSize), 0u);
  ASSERT_EQ(c->RecordGet(zfltNoLock, b.P), 0u);
  EXPECT_EQ(IdOf(c, b.P), 2);
  ASSERT_EQ(c->RecordGetNext(zfltNoLock, b.P), 0u);
  EXPECT_EQ(IdOf(c, b.P), 3);

  const uint8_t zero[8] = {};
  const uint8_t negative[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const uint8_t* Mark;
    uint32_t Size;
  } cases[] = {{nullptr, 8}, {mark, 7}, {mark, 0}, {zero, 8}, {negative, 8}};
  for (const auto& k : cases) {
    EXPECT_EQ(c->SetToBookmark(k.Mark, k.Size), zfErrBookmarkMismatch);
    TValueRelationship rel = 5;
    EXPECT_EQ(c->CompareBookmarks(k.Mark, mark, k.Size, rel), zfErrBookmarkMismatch);
  }
  EXPECT_EQ(c->GetBookmark(nullptr, 8), zfErrBookmarkMismatch);
  EXPECT_EQ(c->GetBookmark(mark, 7), zfErrBookmarkMismatch);
  // A well-formed bookmark of a record that is not there reads as deleted, never elsewhere.
  uint8_t far[8] = {0, 0, 0, 0, 0, 0, 0, 0x10};
  ASSERT_EQ(c->SetToBookmark(far, 8), 0u);
  EXPECT_NE(c->RecordGet(zfltNoLock, b.P), 0u);
}

TEST_F(TableCursor, RecordDeletedUnderAnotherCursor) {
  TzfServerTableCursor* a = Open();
  TzfServerTableCursor* b = Open();
  Fill(a, 4);
  Buffer buf(a);
  ASSERT_EQ(a->SetToBegin(), 0u);
  ASSERT_EQ(a->RecordGetNext(zfltNoLock, buf.P), 0u);
  ASSERT_EQ(a->RecordGetNext(zfltNoLock, buf.P), 0u);  // on 2
  ASSERT_EQ(b->SetToCursor(a), 0u);
  ASSERT_EQ(b->RecordDelete(nullptr), 0u);
  EXPECT_EQ(a->RecordGet(zfltNoLock, buf.P), zfErrKeyOrRecDeleted);
  ASSERT_EQ(a->RecordGetNext(zfltNoLock, buf.P), 0u);
  EXPECT_EQ(IdOf(a, buf.P), 3);
  // The deleting cursor stands where the record was: forward reaches 3, backward 1.
  ASSERT_EQ(b->RecordGetNext(zfltNoLock, buf.P), 0u);
  EXPECT_EQ(IdOf(b, buf.P), 3);
  EXPECT_EQ(Walk(a, true), (std::vector<int32_t>{1, 3, 4}));
  uint32_t count = 0;
  EXPECT_EQ(a->GetRecordCount(count, false), 0u);
  EXPECT_EQ(count, 3u);
}

TEST_F(TableCursor, StorageOrderStepsMeetEveryRecordOnceWhileTheCurrentOneChangesOrGoes) {
  // Both record engines; the variable one with records that outgrow their place on a modify, and
  // a run of deletes long enough to empty whole blocks under the current record.
  for (const bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable engine" : "static engine");
    ASSERT_NO_FATAL_FAILURE(BuildPeopleAgain(variable));
    TzfServerTableCursor* c = Open();
    ASSERT_EQ(c->SwitchToIndex(u"", -1, false), 0u);  // off the sequential access index
    for (int32_t i = 1; i <= 600; ++i) ASSERT_EQ(Insert(c, i, u""), 0u);
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "forward" : "backward");
      const std::vector<int32_t> before = Walk(c, forward);
      ASSERT_FALSE(before.empty());
      Buffer b(c);
      ASSERT_EQ(forward ? c->SetToBegin() : c->SetToEnd(), 0u);
      std::vector<int32_t> met, kept;
      uint32_t r;
      while ((r = forward ? c->RecordGetNext(zfltNoLock, b.P) : c->RecordGetPrior(zfltNoLock, b.P)) == 0) {
        const int32_t id = IdOf(c, b.P);
        met.push_back(id);
        const size_t k = met.size();
        if (k % 4 == 1 || (k > 200 && k <= 320)) {
          ASSERT_EQ(c->RecordDelete(nullptr), 0u) << id;
          continue;
        }
        if (k % 4 == 2) {
          c->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(u"a longer name now")));
          ASSERT_EQ(c->RecordModify(b.P, true), 0u) << id;
        }
        kept.push_back(id);
      }
      EXPECT_EQ(r, forward ? zfErrEOF : zfErrBOF);
      EXPECT_EQ(met, before);
      EXPECT_EQ(Walk(c, forward), kept);
      uint32_t count = 0;
      EXPECT_EQ(c->GetRecordCount(count, false), 0u);
      EXPECT_EQ(count, kept.size());
    }
  }
}

// Batch reads in storage order, both ways and on both record engines, meet what single steps meet;
// a batch goes on after the record the one before it ended on, also when that record was deleted
// in between (the cursor then on its crack).
TEST_F(TableCursor, StorageOrderBatchesMeetWhatStepsMeetAndGoOnAfterADeletedRecord) {
  for (const bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable engine" : "static engine");
    ASSERT_NO_FATAL_FAILURE(BuildPeopleAgain(variable));
    TzfServerTableCursor* c = Open();
    ASSERT_EQ(c->SwitchToIndex(u"", -1, false), 0u);
    for (int32_t i = 1; i <= 600; ++i) ASSERT_EQ(Insert(c, i, i % 3 ? u"" : u"a longer name here"), 0u);
    const uint32_t rl = static_cast<uint32_t>(c->Table()->sbtFieldsDescriptor->GetRecordLength());
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "forward" : "backward");
      const std::vector<int32_t> before = Walk(c, forward);
      ASSERT_FALSE(before.empty());
      ASSERT_EQ(forward ? c->SetToBegin() : c->SetToEnd(), 0u);
      std::vector<int32_t> met, kept;
      TzfMemoryStream m;
      uint32_t code = 0;
      for (int batch = 0; code == 0; ++batch) {
        ASSERT_EQ(c->RecordGetBatch(batch % 2 ? 700 : 0x7FFFFFFF, 0, m, batch % 2 ? 0 : 7, forward), 0u);
        const auto* p = static_cast<const uint8_t*>(m.Memory());
        uint32_t count = 0;
        std::memcpy(&code, p, 4);
        std::memcpy(&count, p + 4, 4);
        for (uint32_t i = 0; i < count; ++i) met.push_back(IdOf(c, p + 8 + i * (4 + rl) + 4));
        kept.insert(kept.end(), met.end() - count, met.end());
        if (code == 0 && batch % 3 == 0) {
          ASSERT_GT(count, 0u);
          ASSERT_EQ(c->RecordDelete(nullptr), 0u) << "the batch's last record is the current one";
          kept.pop_back();
        }
      }
      EXPECT_EQ(code, forward ? zfErrEOF : zfErrBOF);
      EXPECT_EQ(met, before);
      EXPECT_EQ(Walk(c, forward), kept);
    }
  }
}

// A model of storage-order passes by a cursor of one session while a second session empties
// blocks (the reader's own among them), takes them again with new records, modifies and deletes, in
// transactions it commits or rolls back between the reader's steps; the reader deletes some of the
// records it meets. Every record that stands untouched from a pass's start to its end is met exactly
// once, none twice, none that is gone, and every pass ends at the table's end. aFiller > 0 gives
// records of one block each (variable engine) and passes, both ways, in which the second session
// empties more than 4,096 blocks at once.

TEST_F(TableCursor, StorageOrderPassesBesideASecondSessionMeetEveryUntouchedRecordOnce) {
  for (const TStoragePassModel& m : {TStoragePassModel{false, 0, 400, 4, 1}, TStoragePassModel{true, 0, 500, 6, 2}}) {
    SCOPED_TRACE(m.Variable ? "variable engine" : "static engine");
    RunStoragePassModel(*this, m);
    if (HasFatalFailure()) return;
  }
}

TEST_F(TableCursor, StorageOrderPassesBesideASecondSessionSlow) {
  for (const TStoragePassModel& m : {TStoragePassModel{false, 0, 4000, 20, 3}, TStoragePassModel{true, 0, 4000, 30, 4},
                                     TStoragePassModel{true, 2100, 4400, 5, 5}}) {
    SCOPED_TRACE(testing::Message() << (m.Variable ? "variable engine" : "static engine") << ", filler " << m.Filler);
    RunStoragePassModel(*this, m);
    if (HasFatalFailure()) return;
  }
}

TEST_F(TableCursor, ModifyAndDeleteNeedACurrentRecord) {
  TzfServerTableCursor* c = Open();
  Fill(c, 2);
  Buffer b(c);
  ASSERT_EQ(c->SetToBegin(), 0u);
  EXPECT_EQ(c->RecordModify(b.P, true), zfErrBOF);
  EXPECT_EQ(c->RecordDelete(nullptr), zfErrBOF);
  ASSERT_EQ(c->RecordGetNext(zfltNoLock, b.P), 0u);
  c->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(u"changed")));
  ASSERT_EQ(c->RecordModify(b.P, true), 0u);
  Buffer again(c);
  ASSERT_EQ(c->RecordGet(zfltNoLock, again.P), 0u);
  EXPECT_EQ(c->GetFieldAsVariant(again.P, 1).AsString(), u"changed");
  EXPECT_EQ(c->RecordInsert(zfltNoLock, nullptr), zfErrInvalidParam);
  EXPECT_EQ(c->RecordModify(nullptr, true), zfErrInvalidParam);
  TzfLockPresent present = lpYesByAnother;
  EXPECT_EQ(c->RecordIsLocked(zfltWriteLock, present), 0u);
  EXPECT_EQ(present, lpNotAtAll) << "a released modify keeps no lock";
}

TEST_F(TableCursor, ReadOnlyCursorRefusesWritesBeforeTheLock) {
  TzfServerTableCursor* w = Open();
  Fill(w, 1);
  TzfServerTableCursor* r = Open(nullptr, omReadOnly);
  Buffer b(r);
  ASSERT_EQ(r->SetToBegin(), 0u);
  ASSERT_EQ(r->RecordGetNext(zfltNoLock, b.P), 0u);
  EXPECT_EQ(r->RecordInsert(zfltNoLock, b.P), zfErrTableReadOnly);
  EXPECT_EQ(r->RecordModify(b.P, true), zfErrTableReadOnly);
  EXPECT_EQ(r->RecordDelete(nullptr), zfErrTableReadOnly);
  EXPECT_EQ(Walk(r, true), std::vector<int32_t>{1});
}

TEST_F(TableCursor, RolledBackTransactionLeavesNoRecord) {
  TzfServerTableCursor* c = Open();
  Fill(c, 1);
  TzfAbstractTransContext* ctx = Db->TransContext();
  ASSERT_EQ(ctx->TransactionStart(false, false), 0u);
  ASSERT_EQ(Insert(c, 7, u"temp"), 0u);
  EXPECT_EQ(Walk(c, true), (std::vector<int32_t>{1, 7})) << "the transaction sees its own insert";
  ASSERT_EQ(ctx->TransactionRollback(), 0u);
  EXPECT_EQ(Walk(c, true), std::vector<int32_t>{1});
  ASSERT_EQ(ctx->TransactionStart(false, false), 0u);
  ASSERT_EQ(Insert(c, 8, u"kept"), 0u);
  ASSERT_EQ(ctx->TransactionCommit(), 0u);
  EXPECT_EQ(Walk(c, true), (std::vector<int32_t>{1, 8}));
}

TEST_F(TableCursor, RecordLocksBetweenSessions) {
  TzfServerTableCursor* a = Open();
  Fill(a, 2);
  TzfServerSession* s2 = OpenSession();
  TzfServerDatabase* db2 = OpenDb(s2);
  TzfServerTableCursor* b = Open(db2);
  Buffer buf(a);
  ASSERT_EQ(a->SetToBegin(), 0u);
  ASSERT_EQ(a->RecordGetNext(zfltWriteLock, buf.P), 0u);
  TzfLockPresent present = lpNotAtAll;
  ASSERT_EQ(a->RecordIsLocked(zfltWriteLock, present), 0u);
  EXPECT_EQ(present, lpYesByUs);

  ASSERT_EQ(b->SetToBegin(), 0u);
  b->atoSetTimeout(50);
  // Refused: the other session's cursor stays beside the record and no lock of it is left.
  EXPECT_EQ(b->RecordGetNext(zfltWriteLock, buf.P), zfErrLocked);
  EXPECT_EQ(b->RecordGet(zfltNoLock, buf.P), zfErrNoCurrRec);
  EXPECT_EQ(b->SetToCursor(a), 10760u) << "cursors of two sessions";
  EXPECT_EQ(b->RecordModify(buf.P, true), zfErrNoCurrRec);
  EXPECT_EQ(a->Table()->sbtLocks->RecordLockCount(), 1);
  ASSERT_EQ(a->RecordLockRelease(true), 0u);
  // Now the same call arrives at the record it was refused.
  ASSERT_EQ(b->SetToBegin(), 0u);
  ASSERT_EQ(b->RecordGetNext(zfltWriteLock, buf.P), 0u);
  EXPECT_EQ(IdOf(b, buf.P), 1);
  ASSERT_EQ(b->RecordLockRelease(true), 0u);
  EXPECT_EQ(a->Table()->sbtLocks->CheckInvariants(), u"");
}

TEST_F(TableCursor, ReadersAndWritersInTwoSessions) {
  TzfServerTableCursor* seed = Open();
  Fill(seed, 20);
  TzfServerSession* s2 = OpenSession();
  TzfServerDatabase* db2 = OpenDb(s2);
  TzfServerTableCursor* reader = Open(db2);
  TzfServerTableCursor* writer = Open();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread r([&] {
    Buffer b(reader);
    for (int round = 0; round < 200 && !stop; ++round) {
      reader->SetToBegin();
      int seen = 0;
      for (;;) {
        const uint32_t code = reader->RecordGetNext(zfltNoLock, b.P);
        if (code == zfErrEOF) break;
        if (code != 0) {
          ++bad;
          break;
        }
        ++seen;
      }
      if (seen < 20) ++bad;
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Insert(writer, 100 + i, u"w"), 0u);
  }
  stop = true;
  r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Walk(writer, true).size(), 120u);
}

// Storage-order passes of two sessions on their own threads while a third session inserts,
// modifies and deletes (now and then emptying whole blocks) in transactions it commits or rolls
// back, on both record engines: every pass
// ends at the table's end without an error and meets the records that stand throughout, once each.
TEST_F(TableCursor, StorageOrderPassesOnTheirOwnThreadsBesideAWriter) {
  for (const bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable engine" : "static engine");
    ASSERT_NO_FATAL_FAILURE(BuildPeopleAgain(variable));
    TzfServerTableCursor* writer = Open();
    // IDs up to 300 stand throughout; the writer works on IDs above.
    for (int32_t i = 1; i <= 300; ++i) ASSERT_EQ(Insert(writer, i, u"standing"), 0u);
    std::vector<int32_t> standingIds;
    for (int32_t i = 1; i <= 300; ++i) standingIds.push_back(i);
    TStandingPasses judge(variable ? "variable" : "static", standingIds);
    std::atomic<bool> stop{false};
    std::atomic<int> passes[3] = {0, 0, 0};
    // Forward and backward in storage order; the third reads forward on the table's first index,
    // beside them in the same engines.
    TzfServerTableCursor* readerCursors[3];
    for (int k = 0; k < 3; ++k) {
      readerCursors[k] = Open(OpenDb(OpenSession()));
      if (k < 2) {
        ASSERT_EQ(readerCursors[k]->SwitchToIndex(u"", -1, false), 0u);
      }
    }
    std::vector<std::thread> readers;
    for (int k = 0; k < 3; ++k) {
      readers.emplace_back([&, reader = readerCursors[k], k] {
        Buffer b(reader);
        const bool forward = k != 1;
        const char* way = k == 0 ? "forward" : k == 1 ? "backward" : "forward on the first index";
        while (!stop) {
          std::multiset<int32_t> met;
          uint32_t r = forward ? reader->SetToBegin() : reader->SetToEnd();
          if (r == 0) {
            while ((r = forward ? reader->RecordGetNext(zfltNoLock, b.P) : reader->RecordGetPrior(zfltNoLock, b.P)) ==
                   0)
              if (const int32_t id = IdOf(reader, b.P); id <= 300) met.insert(id);
          }
          if (judge.Judge(way, forward, passes[k], r, TStandingPasses::MessageOf(r), met) ==
              TStandingPasses::TVerdict::Whole)
            ++passes[k];
        }
      });
    }
    TzfAbstractTransContext* ctx = Db->TransContext();
    std::mt19937 random(7);
    int32_t next = 1000;
    // The readers are stopped and joined however the writer's part ends.
    auto writes = [&] {
    for (int round = 0; round < 60; ++round) {
      ASSERT_EQ(ctx->TransactionStart(false, false), 0u);
      for (int i = 0; i < 40; ++i) ASSERT_EQ(Insert(writer, next++, u"a longer name here"), 0u);
      // Deletes and modifies of the writer's own records (those above 300) met in storage order;
      // now and then all of them, which empties whole blocks (their new records take them again).
      Buffer b(writer);
      ASSERT_EQ(writer->SwitchToIndex(u"", -1, false), 0u);
      ASSERT_EQ(writer->SetToBegin(), 0u);
      const bool sweep = round % 4 == 1;
      while (writer->RecordGetNext(zfltNoLock, b.P) == 0) {
        if (IdOf(writer, b.P) <= 300) continue;
        const unsigned dice = sweep ? 0 : random() % 4;
        if (dice == 0) {
          ASSERT_EQ(writer->RecordDelete(nullptr), 0u);
        } else if (dice == 1) {
          writer->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(round % 2 ? u"x" : u"a longer name now")));
          ASSERT_EQ(writer->RecordModify(b.P, true), 0u);
        }
      }
      ASSERT_EQ(round % 3 == 2 ? ctx->TransactionRollback() : ctx->TransactionCommit(), 0u);
      // And one write in a transaction of its own.
      ASSERT_EQ(Insert(writer, next++, u"alone"), 0u);
    }
    // Every reader has finished a pass beside the writer.
    for (auto& p : passes)
      while (p.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    try {
      writes();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the writer raised: " << e.what();
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(judge.Bad(), 0u) << judge.Report();
    if (judge.Refused() > 0)
      std::cout << (variable ? "variable" : "static") << " engine: " << judge.Refused()
                << " passes refused by a lock wait's deadline, tried again\n";
    if (HasFatalFailure()) return;
  }
}

// Storage-order batches of two sessions on their own threads (forward and backward, of changing
// sizes, record caps and with or without bookmarks) while a third session inserts, grows, shrinks
// and deletes records in transactions it commits or rolls back, on both record engines: every pass
// ends at the table's end and meets the records that stand throughout, once each.
TEST_F(TableCursor, StorageOrderBatchesOnTheirOwnThreadsBesideAWriter) {
  for (const bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable engine" : "static engine");
    ASSERT_NO_FATAL_FAILURE(BuildPeopleAgain(variable));
    TzfServerTableCursor* writer = Open();
    // IDs up to 300 stand throughout; the writer works on IDs above.
    for (int32_t i = 1; i <= 300; ++i) {
      ASSERT_EQ(Insert(writer, 2 * i, u"w"), 0u);
      ASSERT_EQ(Insert(writer, i <= 150 ? 2 * i - 1 : 1000 + i, u"standing"), 0u);
    }
    // The standing ones are the even IDs to 600; the odd ones below 300 are the writer's too.
    const auto standing = [](int32_t aId) { return aId <= 600 && aId % 2 == 0; };
    std::vector<int32_t> standingIds;
    for (int32_t i = 1; i <= 300; ++i) standingIds.push_back(2 * i);
    TStandingPasses judge(variable ? "variable" : "static", standingIds);
    std::atomic<bool> stop{false};
    std::atomic<int> passes[2] = {0, 0};
    TzfServerTableCursor* readerCursors[2];
    for (auto& rc : readerCursors) {
      rc = Open(OpenDb(OpenSession()));
      ASSERT_EQ(rc->SwitchToIndex(u"", -1, false), 0u);
    }
    std::vector<std::thread> readers;
    for (int k = 0; k < 2; ++k) {
      readers.emplace_back([&, reader = readerCursors[k], k] {
        const bool forward = k == 0;
        const uint32_t rl = static_cast<uint32_t>(reader->Table()->sbtFieldsDescriptor->GetRecordLength());
        TzfMemoryStream m;
        for (int batch = 0; !stop;) {
          std::multiset<int32_t> met;
          uint32_t code = forward ? reader->SetToBegin() : reader->SetToEnd();
          std::string message = TStandingPasses::MessageOf(code);
          while (code == 0) {
            ++batch;
            const bool bookmarks = batch % 3 == 0;
            const uint32_t slot = rl + (bookmarks ? TzfServerTableCursor::kBookmarkSize : 0);
            const int32_t cutoff = batch % 4 == 0 ? 0x7FFFFFFF : 16 + (batch * 37) % 1500;
            const int32_t cap = batch % 5 == 0 ? 1 + batch % 9 : 0;
            if (const uint32_t r = reader->RecordGetBatch(cutoff, bookmarks ? (1 << gboBookmarks) : 0, m, cap, forward)) {
              code = r;
              message = "the batch call itself: " + TStandingPasses::MessageOf(r);
              break;
            }
            const auto* p = static_cast<const uint8_t*>(m.Memory());
            uint32_t count = 0;
            std::memcpy(&code, p, 4);
            std::memcpy(&count, p + 4, 4);
            if (code == 0 && count == 0) {
              code = 1;
              message = "an empty batch that did not end the pass";
              break;
            }
            if (code != 0) message = TStandingPasses::MessageOf(code);
            for (uint32_t i = 0; i < count; ++i)
              if (const int32_t id = IdOf(reader, p + 8 + i * (4 + slot) + 4); standing(id)) met.insert(id);
          }
          if (judge.Judge(forward ? "forward batched" : "backward batched", forward, passes[k], code, message, met) ==
              TStandingPasses::TVerdict::Whole)
            ++passes[k];
        }
      });
    }
    TzfAbstractTransContext* ctx = Db->TransContext();
    std::mt19937 random(11);
    int32_t next = 5000;
    auto writes = [&] {
      for (int round = 0; round < 40; ++round) {
        ASSERT_EQ(ctx->TransactionStart(false, false), 0u);
        for (int i = 0; i < 40; ++i) ASSERT_EQ(Insert(writer, next++, u"a longer name here"), 0u);
        Buffer b(writer);
        ASSERT_EQ(writer->SwitchToIndex(u"", -1, false), 0u);
        ASSERT_EQ(writer->SetToBegin(), 0u);
        // A run of deletes empties whole blocks now and then.
        const bool sweep = round % 4 == 1;
        while (writer->RecordGetNext(zfltNoLock, b.P) == 0) {
          if (standing(IdOf(writer, b.P))) continue;
          const unsigned dice = sweep ? 0 : random() % 4;
          if (dice == 0) {
            ASSERT_EQ(writer->RecordDelete(nullptr), 0u);
          } else if (dice == 1) {
            writer->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(round % 2 ? u"x" : u"a longer name now")));
            ASSERT_EQ(writer->RecordModify(b.P, true), 0u);
          }
        }
        ASSERT_EQ(round % 3 == 2 ? ctx->TransactionRollback() : ctx->TransactionCommit(), 0u);
        ASSERT_EQ(Insert(writer, next++, u"alone"), 0u);
      }
      for (auto& p : passes)
        while (p.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    try {
      writes();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the writer raised: " << e.what();
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(judge.Bad(), 0u) << judge.Report();
    if (judge.Refused() > 0)
      std::cout << (variable ? "variable" : "static") << " engine: " << judge.Refused()
                << " passes refused by a lock wait's deadline, tried again\n";
    EXPECT_GT(passes[0].load() + passes[1].load(), 0);
    if (HasFatalFailure()) return;
  }
}

// Storage-order batches inside the reader's own transaction meet what its single steps meet: its
// own inserts, its growing records and its deletes, on both engines, both ways; and a pass by batches
// of one record that deletes each record it meets (in the transaction or not) goes on to the end.
TEST_F(TableCursor, StorageOrderBatchesInTheReadersOwnTransaction) {
  struct Case {
    bool Variable, InTransaction;
  };
  for (const Case t : {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(std::string(t.Variable ? "variable engine" : "static engine") +
                 (t.InTransaction ? ", in a transaction" : ", no transaction"));
    ASSERT_NO_FATAL_FAILURE(BuildPeopleAgain(t.Variable));
    TzfServerTableCursor* c = Open();
    ASSERT_EQ(c->SwitchToIndex(u"", -1, false), 0u);
    for (int32_t i = 1; i <= 400; ++i) ASSERT_EQ(Insert(c, i, u"n"), 0u);
    TzfAbstractTransContext* ctx = Db->TransContext();
    if (t.InTransaction) {
ASSERT_EQ(ctx->TransactionStart(false, false), 0u);
}
    // Deletes (a run of them empties blocks), grown records, new records.
    {
      Buffer b(c);
      ASSERT_EQ(c->SetToBegin(), 0u);
      while (c->RecordGetNext(zfltNoLock, b.P) == 0) {
        const int32_t id = IdOf(c, b.P);
        if (id % 7 == 0 || (id > 100 && id <= 180)) {
          ASSERT_EQ(c->RecordDelete(nullptr), 0u);
        } else if (id % 5 == 0) {
          c->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(u"a much longer name")));
          ASSERT_EQ(c->RecordModify(b.P, true), 0u);
        }
      }
      for (int32_t i = 1001; i <= 1100; ++i) ASSERT_EQ(Insert(c, i, i % 2 ? u"new" : u"a new longer name"), 0u);
    }
    const uint32_t rl = static_cast<uint32_t>(c->Table()->sbtFieldsDescriptor->GetRecordLength());
    const auto batches = [&](bool aForward, int32_t aCutoff, int32_t aCap, bool aDeleteEach) {
      std::vector<int32_t> met;
      EXPECT_EQ(aForward ? c->SetToBegin() : c->SetToEnd(), 0u);
      TzfMemoryStream m;
      uint32_t code = 0;
      while (code == 0) {
        EXPECT_EQ(c->RecordGetBatch(aCutoff, 0, m, aCap, aForward), 0u);
        const auto* p = static_cast<const uint8_t*>(m.Memory());
        uint32_t count = 0;
        std::memcpy(&code, p, 4);
        std::memcpy(&count, p + 4, 4);
        if (code == 0 && count == 0) {
          ADD_FAILURE() << "an empty batch that did not end";
          break;
        }
        for (uint32_t i = 0; i < count; ++i) met.push_back(IdOf(c, p + 8 + i * (4 + rl) + 4));
        if (aDeleteEach && count > 0) {
EXPECT_EQ(c->RecordDelete(nullptr), 0u);
}
      }
      EXPECT_EQ(code, aForward ? zfErrEOF : zfErrBOF);
      return met;
    };
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "forward" : "backward");
      const std::vector<int32_t> steps = Walk(c, forward);
      ASSERT_EQ(steps.size(), 374u);
      EXPECT_EQ(batches(forward, 0x7FFFFFFF, 0, false), steps);
      EXPECT_EQ(batches(forward, 300, 0, false), steps);
      EXPECT_EQ(batches(forward, 0x7FFFFFFF, 3, false), steps);
    }
    // Batches of one that delete each record met leave an empty table.
    const std::vector<int32_t> all = Walk(c, true);
    EXPECT_EQ(batches(true, 0x7FFFFFFF, 1, true), all);
    EXPECT_TRUE(Walk(c, true).empty());
    EXPECT_TRUE(Walk(c, false).empty());
    if (t.InTransaction) {
ASSERT_EQ(ctx->TransactionRollback(), 0u);
}
    if (HasFatalFailure()) return;
  }
}

// A table whose ID is an auto-increment field and whose Name is required.
class AutoIncCursor : public TableCursor {
 protected:
  void SetUp() override {
    TableCursor::SetUp();
    auto d = std::make_unique<TzfServerDataDict>();
    d->tdFieldsDescriptor->AddField(u"ID", u"", zftAutoInc, 0, 0, false, nullptr);
    d->tdFieldsDescriptor->AddField(u"Name", u"", zftWideString, 20, 0, true, nullptr);
    ASSERT_EQ(Db->TableBuild(false, u"Auto", u"", d.get(), tsPersistent, false), 0u);
    TzfAbstractCursor* c = nullptr;
    ASSERT_EQ(Db->CursorOpen(c, u"Auto", u"", omReadWrite, smShared, 2000, false), 0u);
    C = static_cast<TzfServerTableCursor*>(c);
    Cursors.push_back(C);
  }
  uint32_t Put(const char16_t* aName, int64_t aID = 0) {
    Buffer b(C);
    if (aID) C->SetFieldFromVariant(b.P, 0, rtl::Variant(aID));
    if (aName) C->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(aName)));
    const uint32_t r = C->RecordInsert(zfltNoLock, b.P);
    LastID = C->GetFieldAsVariant(b.P, 0);
    return r;
  }
  TzfServerTableCursor* C = nullptr;
  rtl::Variant LastID;
};

TEST_F(AutoIncCursor, FailedInsertLeavesNoRecordAndNoValue) {
  ASSERT_NE(C->Table()->sbtAutoIncEngine, nullptr);
  ASSERT_EQ(Put(u"a"), 0u);
  EXPECT_EQ(LastID.AsInteger(), 1);
  EXPECT_NE(Put(nullptr), 0u) << "the required field is missing";
  EXPECT_TRUE(LastID.IsNull()) << "the generated value is taken back from the caller's record";
  ASSERT_EQ(Put(u"b"), 0u);
  EXPECT_EQ(LastID.AsInteger(), 2) << "the failed insert's value was rolled back";
  ASSERT_EQ(Put(u"c", 40), 0u);
  EXPECT_EQ(LastID.AsInteger(), 40) << "a value given is kept";
  ASSERT_EQ(Put(u"d"), 0u);
  EXPECT_EQ(LastID.AsInteger(), 3) << "and the counter did not move";
  uint32_t count = 0;
  ASSERT_EQ(C->GetRecordCount(count, false), 0u);
  EXPECT_EQ(count, 4u);
}

TEST_F(AutoIncCursor, InsertOptionsFromNamedOptionsAndTheRecoverRoad) {
  // "1" is not "True": the option is switched off.
  ASSERT_EQ(C->OptionSet(u"INSERT_OPTIONS_SETAUTOINC", u"1"), 0u);
  ASSERT_EQ(Put(u"a"), 0u);
  EXPECT_TRUE(LastID.IsNull()) << "no value generated";
  ASSERT_EQ(C->OptionSet(u"insert_options_setautoinc", u"true"), 0u);
  ASSERT_EQ(Put(u"b"), 0u);
  EXPECT_EQ(LastID.AsInteger(), 1);
  // The recover's road: validation only, no generated value, no lock.
  Buffer b(C);
  EXPECT_NE(C->sbcRecordInsert(zfltNoLock, TzfInsertOptions{ioValidate}, b.P), 0u) << "validated";
  C->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(u"salvaged")));
  EXPECT_EQ(C->sbcRecordInsert(zfltNoLock, TzfInsertOptions{ioValidate}, b.P), 0u);
  EXPECT_TRUE(C->GetFieldAsVariant(b.P, 0).IsNull());
  EXPECT_EQ(C->Table()->sbtLocks->RecordLockCount(), 0);
}

TEST_F(TableCursor, RecordFilterSkipsRecordsAndCounts) {
  TzfServerTableCursor* c = Open();
  Fill(c, 6);
  TzfFilterID id = 0;
  ASSERT_EQ(c->FilterAddCallback(0, [c](int32_t, const uint8_t* aData) {
    return c->GetFieldAsVariant(aData, 0).AsInteger() % 2 == 0;
  }, id), 0u);
  EXPECT_EQ(Walk(c, true), (std::vector<int32_t>{1, 2, 3, 4, 5, 6})) << "inactive";
  ASSERT_EQ(c->FilterActivate(id), 0u);
  EXPECT_EQ(Walk(c, true), (std::vector<int32_t>{2, 4, 6}));
  EXPECT_EQ(Walk(c, false), (std::vector<int32_t>{6, 4, 2}));
  uint32_t count = 0;
  ASSERT_EQ(c->GetRecordCountEx(rcoServerFilteredKeyCount, count, false), 0u);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(c->GetRecordCountEx(rcoTotalRecordCount, count, false), 0u);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(c->FilterActivate(id + 1000), 10050u);
  ASSERT_EQ(c->FilterRemove(id), 0u);
  EXPECT_EQ(c->FilterActivate(id), 10050u);
  EXPECT_EQ(Walk(c, true).size(), 6u);
}

TEST_F(TableCursor, FilterThatRejectsEverythingTimesOut) {
  TzfServerTableCursor* c = Open();
  Fill(c, 30);
  TzfFilterID id = 0;
  std::atomic<int> calls{0};
  ASSERT_EQ(c->FilterAddCallback(0, [&](int32_t, const uint8_t*) {
    // Slow enough that the deadline passes inside the table.
    if (++calls > 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return false;
  }, id), 0u);
  ASSERT_EQ(c->FilterActivate(id), 0u);
  ASSERT_EQ(c->FilterSetTimeout(10), 0u);
  ASSERT_EQ(c->SetToBegin(), 0u);
  EXPECT_EQ(c->RecordGetNext(zfltNoLock, nullptr), 15444u);
  EXPECT_EQ(c->Position(), TzfCursorPosition::cpOnRecord) << "on the last record looked at";
  ASSERT_EQ(c->FilterSetTimeout(0), 0u);
  EXPECT_EQ(c->RecordGetNext(zfltNoLock, nullptr), zfErrEOF) << "continues to the end without a limit";
}

TEST_F(AutoIncCursor, AutoIncGetAndSet) {
  uint32_t v = 99;
  ASSERT_EQ(C->AutoIncGet(v), 0u);
  EXPECT_EQ(v, 0u);
  ASSERT_EQ(C->AutoIncSet(10), 0u);
  ASSERT_EQ(Put(u"a"), 0u);
  EXPECT_EQ(LastID.AsInteger(), 11);
  ASSERT_EQ(C->AutoIncGet(v), 0u);
  EXPECT_EQ(v, 11u);
  TzfServerTableCursor* plain = Open();
  EXPECT_EQ(plain->AutoIncSet(5), 12289u) << "no auto-increment engine";
}

TEST_F(TableCursor, DuplicateKeepsPositionFilterAndReadOnly) {
  TzfServerTableCursor* c = Open();
  Fill(c, 4);
  TzfFilterID id = 0;
  ASSERT_EQ(c->FilterAddCallback(0, [c](int32_t, const uint8_t* aData) {
    return c->GetFieldAsVariant(aData, 0).AsInteger() != 3;
  }, id), 0u);
  ASSERT_EQ(c->FilterActivate(id), 0u);
  Buffer b(c);
  ASSERT_EQ(c->SetToBegin(), 0u);
  ASSERT_EQ(c->RecordGetNext(zfltNoLock, b.P), 0u);
  ASSERT_EQ(c->RecordGetNext(zfltNoLock, b.P), 0u);  // on 2
  TzfAbstractCursor* d = nullptr;
  ASSERT_EQ(c->Duplicate(omReadWrite, d), 0u);
  ASSERT_NE(d, nullptr);
  Cursors.push_back(static_cast<TzfServerTableCursor*>(d));
  ASSERT_EQ(d->RecordGet(zfltNoLock, b.P), 0u);
  EXPECT_EQ(IdOf(d, b.P), 2);
  ASSERT_EQ(d->RecordGetNext(zfltNoLock, b.P), 0u);
  EXPECT_EQ(IdOf(d, b.P), 4) << "the filter came along";
  EXPECT_EQ(Insert(d, 9, u"x"), 0u) << "read-write";

  TzfServerTableCursor* r = Open(nullptr, omReadOnly);
  TzfAbstractCursor* rd = nullptr;
  ASSERT_EQ(r->Duplicate(omReadWrite, rd), 0u);
  Cursors.push_back(static_cast<TzfServerTableCursor*>(rd));
  EXPECT_EQ(Insert(rd, 10, u"y"), zfErrTableReadOnly) << "a read-only cursor duplicates read-only";
}

// Two sessions on one table: a writer committing transactions (inserts and modifies under record
// locks) and a reader outside transactions taking record locks, so that a reader that must wait
// for a lock does so while the writer's commit wants the table's portal. Neither may stall past
// its deadline, and the lock lists keep their invariants.
TEST_F(TableCursor, LockedReadsAgainstCommittingWriters) {
  TzfServerTableCursor* seed = Open();
  Fill(seed, 10);
  TzfServerSession* s2 = OpenSession();
  TzfServerDatabase* db2 = OpenDb(s2);
  TzfServerTableCursor* reader = Open(db2);
  TzfServerTableCursor* writer = Open();
  TzfAbstractTransContext* ctx = Db->TransContext();
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::thread r([&] {
    Buffer b(reader);
    while (!stop) {
      reader->SetToBegin();
      for (;;) {
        const uint32_t code = reader->RecordGetNext(zfltWriteLock, b.P);
        if (code == zfErrEOF) break;
        if (code != 0 && code != zfErrLocked && code != 10254) {
          ++unexpected;
          break;
        }
        if (code == 0) reader->RecordLockRelease(false);
      }
    }
  });
  Buffer b(writer);
  int committed = 0;
  for (int i = 0; i < 40; ++i) {
    if (ctx->TransactionStart(false, false) != 0) continue;
    bool ok = Insert(writer, 1000 + i, u"t") == 0;
    if (ok && writer->SetToBegin() == 0 && writer->RecordGetNext(zfltWriteLock, b.P) == 0) {
      writer->SetFieldFromVariant(b.P, 1, rtl::Variant(UnicodeString(u"m")));
      ok = writer->RecordModify(b.P, true) == 0;
    }
    if (ok && ctx->TransactionCommit() == 0)
      ++committed;
    else
      ctx->TransactionRollback();
  }
  stop = true;
  r.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(committed, 0);
  EXPECT_EQ(Walk(writer, true).size(), 10u + committed);
  EXPECT_EQ(writer->Table()->sbtLocks->CheckInvariants(), u"");
  EXPECT_EQ(writer->Table()->sbtLocks->RecordLockCount(), 0);
}

TEST_F(TableCursor, RecordNumbersBothWaysAndWithAFilter) {
  TzfServerTableCursor* c = Open();
  Fill(c, 5);
  Buffer b(c);
  ASSERT_EQ(c->RecNoSupported(), 0u);
  ASSERT_EQ(c->RecNoSet(3, false), 0u);
  ASSERT_EQ(c->RecordGet(zfltNoLock, b.P), 0u);
  EXPECT_EQ(IdOf(c, b.P), 3);
  uint32_t n = 0;
  ASSERT_EQ(c->RecNoGet(n, true), 0u);
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(c->RecNoSet(1, true), 0u);
  ASSERT_EQ(c->RecordGet(zfltNoLock, b.P), 0u);
  EXPECT_EQ(IdOf(c, b.P), 5);
  EXPECT_NE(c->RecNoSet(9, false), 0u);
  TzfFilterID id = 0;
  ASSERT_EQ(c->FilterAddCallback(0, [c](int32_t, const uint8_t* aData) {
    return c->GetFieldAsVariant(aData, 0).AsInteger() > 2;
  }, id), 0u);
  ASSERT_EQ(c->FilterActivate(id), 0u);
  ASSERT_EQ(c->RecNoSet(1, false), 0u);
  ASSERT_EQ(c->RecordGet(zfltNoLock, b.P), 0u);
  EXPECT_EQ(IdOf(c, b.P), 3);
}

TEST_F(TableCursor, InsertWaitsForNoTableLockOfAnotherCursor) {
  TzfServerTableCursor* holder = Open();
  TzfServerTableCursor* c = Open();
  Fill(c, 1);
  ASSERT_EQ(holder->TableLockAcquire(zfltWriteLock), 0u);
  c->atoSetTimeout(50);
  const uint32_t r = Insert(c, 2, u"x");
  EXPECT_TRUE(r == 10245u || r == 10254u) << r;
  EXPECT_EQ(Walk(holder, true), std::vector<int32_t>{1}) << "nothing was written";
  ASSERT_EQ(holder->TableLockRelease(zfltWriteLock, true), 0u);
  EXPECT_EQ(Insert(c, 2, u"x"), 0u);
  EXPECT_EQ(c->Table()->sbtLocks->RecordLockCount(), 0) << "the self lock was given back";
}

TEST_F(TableCursor, BatchReadsWithHeaderSlotsAndBookmarks) {
  TzfServerTableCursor* c = Open();
  Fill(c, 5);
  auto card = [](const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; };
  const uint32_t rl = static_cast<uint32_t>(c->Table()->sbtFieldsDescriptor->GetRecordLength());
  struct Case {
    int32_t Max;
    bool Forward;
    uint8_t Options;
    uint32_t Code;
    std::vector<int32_t> Ids;
  } cases[] = {
      {0, true, 0, zfErrEOF, {1, 2, 3, 4, 5}},
      {2, true, 1 << gboBookmarks, 0, {1, 2}},
      {0, false, 1 << gboBookmarks, zfErrBOF, {5, 4, 3, 2, 1}},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(k.Forward ? c->SetToBegin() : c->SetToEnd(), 0u);
    TzfMemoryStream m;
    ASSERT_EQ(c->RecordGetBatch(0x7FFFFFFF, k.Options, m, k.Max, k.Forward), 0u);
    const auto* p = static_cast<const uint8_t*>(m.Memory());
    ASSERT_GE(m.Size(), 8);
    EXPECT_EQ(card(p), k.Code);
    ASSERT_EQ(card(p + 4), k.Ids.size());
    const uint32_t slot = rl + ((k.Options >> gboBookmarks) & 1 ? 8 : 0);
    int64_t at = 8;
    for (int32_t id : k.Ids) {
      ASSERT_LE(at + 4 + slot, m.Size());
      EXPECT_EQ(card(p + at), slot);
      EXPECT_EQ(IdOf(c, p + at + 4), id);
      if (slot > rl) {
        // The bookmark sent positions on the same record.
        Buffer b(c);
        ASSERT_EQ(c->SetToBookmark(p + at + 4 + rl, 8), 0u);
        ASSERT_EQ(c->RecordGet(zfltNoLock, b.P), 0u);
        EXPECT_EQ(IdOf(c, b.P), id);
      }
      at += 4 + slot;
    }
    // A batch that met the end leaves the slot-size word of the failed read behind.
    EXPECT_EQ(m.Size(), at + (k.Code != 0 ? 4 : 0));
    if (k.Code == 0) {
      Buffer b(c);
      ASSERT_EQ(c->RecordGetNext(zfltNoLock, b.P), 0u);
      EXPECT_EQ(IdOf(c, b.P), 3) << "the next batch goes on from there";
    }
  }
}

// A batch read takes the content locks once for all its steps, and a pass of batches beside a
// session that inserts in commits of its own meets every record that stood at its start exactly once.
TEST_F(TableCursor, BatchReadEntersTheContentOnceAndMeetsEveryRecordBesideAWriter) {
  constexpr int kStanding = 600;
  TzfServerTableCursor* c = Open();
  Fill(c, kStanding);
  TzfContentPortal& portal = c->Table()->sbtRoot->srtContentPortal;
  std::vector<uint32_t> levels;
  TzfFilterID id = 0;
  ASSERT_EQ(c->FilterAddCallback(0, [&](int32_t, const uint8_t*) {
    levels.push_back(portal.ReadLevels());
    return true;
  }, id), 0u);
  ASSERT_EQ(c->FilterActivate(id), 0u);
  ASSERT_EQ(c->SetToBegin(), 0u);
  TzfMemoryStream m;
  ASSERT_EQ(c->RecordGetBatch(0x7FFFFFFF, 0, m, 0, true), 0u);
  ASSERT_EQ(levels.size(), size_t(kStanding));
  EXPECT_EQ(std::count(levels.begin(), levels.end(), 1u), kStanding) << "one read level for the whole batch";
  EXPECT_EQ(portal.ReadLevels(), 0u);
  ASSERT_EQ(c->FilterRemove(id), 0u);

  TzfServerTableCursor* w = Open(OpenDb(OpenSession()));
  TzfAbstractTransContext* ctx = Dbs.back()->TransContext();
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::atomic<bool> ended{false};
  std::thread writer([&] {
    for (int32_t next = 100000; !stop.load();) {
      if (ctx->TransactionStart(false, false) != 0) break;
      for (int i = 0; i < 5; ++i) Insert(w, next++, u"w");
      if (ctx->TransactionCommit() != 0) break;
      ++commits;
    }
    ended = true;
  });
  while (commits.load() == 0 && !ended.load()) std::this_thread::yield();
  const uint32_t rl = static_cast<uint32_t>(c->Table()->sbtFieldsDescriptor->GetRecordLength());
  auto passes = [&] {
    for (int pass = 0; pass < 20; ++pass) {
      std::map<int32_t, int> met;
      ASSERT_EQ(c->SetToBegin(), 0u);
      uint32_t code = 0;
      while (code == 0) {
        ASSERT_EQ(c->RecordGetBatch(2048, 0, m, 0, true), 0u);
        const auto* p = static_cast<const uint8_t*>(m.Memory());
        uint32_t count = 0;
        std::memcpy(&code, p, 4);
        std::memcpy(&count, p + 4, 4);
        for (uint32_t i = 0; i < count; ++i) ++met[IdOf(c, p + 8 + i * (4 + rl) + 4)];
      }
      EXPECT_EQ(code, zfErrEOF);
      for (int32_t i = 1; i <= kStanding; ++i) EXPECT_EQ(met[i], 1) << "pass " << pass << ", record " << i;
      for (const auto& [k, n] : met) EXPECT_EQ(n, 1) << "pass " << pass << ", record " << k;
    }
  };
  passes();
  stop = true;
  writer.join();
  EXPECT_GT(commits.load(), 0);
}

TEST_F(TableCursor, TableAskingForAnUnknownRefIntegrityEngineGetsNoCursor) {
  auto d = SmallDictionary();
  d->tdCustomDescsDescriptor->AddCustom(u"RefIntegrity", &TzfRefIntegrityDescriptor::ClassInfo());
  ASSERT_EQ(Db->TableBuild(false, u"Checked", u"", d.get(), tsPersistent, false), 0u);
  TzfAbstractCursor* c = nullptr;
  // The engine of the descriptor's class is unknown while it is out of the registry.
  TzfBaseRegisterableEngine::UnregisterEngine(TzfRefIntegrityEngine::Info());
  EXPECT_EQ(Db->CursorOpen(c, u"Checked", u"", omReadWrite, smShared, 2000, false), 15503u);
  TzfBaseRegisterableEngine::RegisterEngine(TzfRefIntegrityEngine::Info());
  EXPECT_EQ(c, nullptr);
  TzfServerRootTable* t = nullptr;
  bool ro = false;
  ASSERT_EQ(Db->sdGetTable(t, u"Checked", u"", false, ro), 0u);
  EXPECT_EQ(t->sbtCursorCountLocked(), 0) << "the refused cursor left the table";
}

TEST_F(TableCursor, IterateWalksFilteredRecordsAndStopsWhereAsked) {
  TzfServerTableCursor* c = Open();
  Fill(c, 6);
  TzfFilterID id = 0;
  ASSERT_EQ(c->FilterAddCallback(0, [c](int32_t, const uint8_t* aData) {
    return c->GetFieldAsVariant(aData, 0).AsInteger() != 2;
  }, id), 0u);
  ASSERT_EQ(c->FilterActivate(id), 0u);
  struct Case {
    bool Backward;
    int StopAfter;  // 0: never
    std::vector<int32_t> Ids;
    TzfCursorPosition End;
  } cases[] = {
      {false, 0, {1, 3, 4, 5, 6}, TzfCursorPosition::cpEOF},
      {true, 0, {6, 5, 4, 3, 1}, TzfCursorPosition::cpBOF},
      {false, 3, {1, 3, 4}, TzfCursorPosition::cpOnRecord},
  };
  for (const auto& k : cases) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> buf(c->Table()->sbtFieldsDescriptor->GetRecordLength());
    uint8_t* p = buf.data();
    c->sbcIterate(&p, [&](void*, int64_t, const uint8_t* aRecord) {
      ids.push_back(c->GetFieldAsVariant(aRecord, 0).AsInteger());
      return k.StopAfter && int(ids.size()) == k.StopAfter ? TzfRecordIteratorResult::rirStop
                                                           : TzfRecordIteratorResult::rirContinue;
    }, k.Backward, nullptr);
    EXPECT_EQ(ids, k.Ids);
    EXPECT_EQ(c->Position(), k.End);
    if (k.End == TzfCursorPosition::cpOnRecord) {
      Buffer b(c);
      ASSERT_EQ(c->RecordGet(zfltNoLock, b.P), 0u);
      EXPECT_EQ(IdOf(c, b.P), 4) << "on the last record handed out";
    }
  }
}

TEST_F(TableCursor, TableStaysActiveWhileATransactionHoldsItsLinkAfterTheCursorWent) {
  TzfServerTableCursor* c = Open();
  TzfAbstractTransContext* ctx = Db->TransContext();
  ASSERT_EQ(ctx->TransactionStart(false, false), 0u);
  ASSERT_EQ(Insert(c, 1, u"a"), 0u);
  TzfServerBaseTable* table = c->Table();
  TzfServerRootTable* root = table->sbtRoot;
  Cursors.clear();
  c->Free();
  EXPECT_FALSE(root->srtIsInactive(true, true, 0)) << "the transaction's link is still on the table";
  ASSERT_EQ(ctx->TransactionCommit(), 0u);
  EXPECT_TRUE(root->srtIsInactive(true, true, 0));
}

void RunStoragePassModel(TableCursor& aTest, const TStoragePassModel& aModel) {
  using Buffer = TableCursor::Buffer;
  std::mt19937_64 random(aModel.Seed);
  auto dict = SmallDictionary();
  if (aModel.Filler > 0) dict->tdFieldsDescriptor->AddField(u"Filler", u"", zftByteArray, int32_t(aModel.Filler), 0, false, nullptr);
  if (aModel.Variable) {
    auto* hrd =
        dynamic_cast<TzfHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()));
    hrd->brdRecordEngine = u"Variable";
    hrd->AddHeapDescriptor();
    hrd->AddRecordCompressionDescriptor()->brcdRecordCompressionEngine = aModel.Filler > 0 ? u"Null" : u"Smart";
  }
  for (auto* c : aTest.Cursors) c->Free();
  aTest.Cursors.clear();
  ASSERT_EQ(aTest.Db->TableBuild(true, u"People", u"", dict.get(), tsPersistent, false), 0u);
  TzfServerTableCursor* reader = aTest.Open();
  // A new cursor stands on the sequential access index; the passes go in storage order.
  ASSERT_EQ(reader->SwitchToIndex(u"", -1, false), 0u);
  TzfServerSession* s2 = aTest.Sessions.size() > 1 ? aTest.Sessions[1] : aTest.OpenSession();
  TzfServerDatabase* db2 = aTest.Dbs.size() > 1 ? aTest.Dbs[1] : aTest.OpenDb(s2);
  TzfServerTableCursor* writer = aTest.Open(db2);
  TzfAbstractTransContext* ctx = db2->TransContext();
  std::map<int32_t, int64_t> model;  // ID -> reference
  std::set<int32_t> touched;         // of the pass under way
  // What the second session's open transaction did to the model and to `touched`, in order, so
  // that a rollback undoes it backwards (a copy of the model per transaction would cost a walk of
  // the whole table at every step).
  enum TUndoKind { ukAdded, ukErased, ukTouched };
  struct TUndo {
    TUndoKind Kind;
    int32_t ID;
    int64_t Ref;
  };
  std::vector<TUndo> undo;
  bool inTransaction = false;
  int32_t nextID = 1;
  Buffer wb(writer);
  auto insert = [&]() {
    const int32_t id = nextID++;
    writer->SetFieldFromVariant(wb.P, 0, rtl::Variant(id));
    writer->SetFieldFromVariant(wb.P, 1, rtl::Variant(UnicodeString(size_t(random() % 18), u'x')));
    ASSERT_EQ(writer->RecordInsert(zfltNoLock, wb.P), 0u);
    model[id] = writer->RefNr();
    if (inTransaction) undo.push_back({ukAdded, id, 0});
  };
  auto touch = [&](int32_t aID) {
    if (touched.insert(aID).second && inTransaction) undo.push_back({ukTouched, aID, 0});
  };
  auto erase = [&](int32_t aID) {
    if (inTransaction) undo.push_back({ukErased, aID, model[aID]});
    model.erase(aID);
    touch(aID);
  };
  auto at = [&](int64_t aRef) {
    uint8_t mark[8];
    for (int i = 0; i < 8; ++i) mark[i] = uint8_t(uint64_t(aRef) >> (8 * i));
    ASSERT_EQ(writer->SetToBookmark(mark, 8), 0u);
  };
  for (int i = 0; i < aModel.Records; ++i) ASSERT_NO_FATAL_FAILURE(insert());
  for (const auto& [id, ref] : model) {  // the references are the records'
    ASSERT_NO_FATAL_FAILURE(at(ref));
    ASSERT_EQ(writer->RecordGet(zfltNoLock, wb.P), 0u);
    ASSERT_EQ(TableCursor::IdOf(writer, wb.P), id);
  }
  Buffer rb(reader);
  for (int pass = 0; pass < aModel.Passes; ++pass) {
    const bool forward = pass % 2 == 0;
    // Every third pass deletes each record it meets.
    const bool deleting = pass % 3 == 2;
    // With records of a block each, every pass but the first empties more than 4,096 blocks.
    const bool mass = aModel.Filler > 0 && pass > 0;
    SCOPED_TRACE(testing::Message() << "pass " << pass << (forward ? " forward" : " backward")
                                    << (deleting ? ", deleting" : ""));
    std::set<int32_t> atStart, met;
    touched.clear();
    int newAllowed = aModel.Records / 4;
    for (const auto& [id, ref] : model) atStart.insert(id);
    ASSERT_EQ(forward ? reader->SetToBegin() : reader->SetToEnd(), 0u);
    uint32_t r = 0;
    for (uint32_t steps = 0;; ++steps) {
      ASSERT_LT(steps, 200000u) << "a pass that does not end";
      r = forward ? reader->RecordGetNext(zfltNoLock, rb.P) : reader->RecordGetPrior(zfltNoLock, rb.P);
      if (r != 0) break;
      const int32_t id = TableCursor::IdOf(reader, rb.P);
      ASSERT_TRUE(model.count(id)) << "a record that is gone: " << id;
      ASSERT_EQ(model[id], reader->RefNr()) << id;
      ASSERT_TRUE(met.insert(id).second) << "met twice: " << id;
      if (deleting || random() % 8 == 0) {
        ASSERT_EQ(reader->RecordDelete(nullptr), 0u) << id;
        erase(id);
      }
      if (mass && steps == 20) {
        // More than 4,096 blocks leave the chain at once, the reader's own first.
        ASSERT_EQ(ctx->TransactionStart(false, false), 0u);
        std::vector<int32_t> doomed;
        if (forward) {
          for (auto it = model.lower_bound(id); it != model.end() && doomed.size() < 4101; ++it)
            doomed.push_back(it->first);
        } else {
          for (auto it = model.upper_bound(id); it != model.begin() && doomed.size() < 4101;) doomed.push_back((--it)->first);
        }
        for (const int32_t d : doomed) {
          ASSERT_NO_FATAL_FAILURE(at(model[d]));
          ASSERT_EQ(writer->RecordDelete(nullptr), 0u) << d;
          erase(d);
        }
        ASSERT_EQ(ctx->TransactionCommit(), 0u);
      }
      if (random() % 3 != 0) continue;
      // The second session's transaction, committed or rolled back.
      ASSERT_EQ(ctx->TransactionStart(false, false), 0u);
      inTransaction = true;
      undo.clear();
      for (int ops = 1 + int(random() % 3); ops > 0; --ops) {
        const uint32_t what = uint32_t(random() % 10);
        std::vector<int32_t> doomed;
        if (what < 3 && !model.empty()) {
          // The block of the reader's place, or of a record anywhere.
          auto it = model.begin();
          std::advance(it, random() % model.size());
          const uint32_t block = what == 0 ? zfRefBlock(reader->RefNr()) : zfRefBlock(it->second);
          for (const auto& [d, ref] : model)
            if (zfRefBlock(ref) == block) doomed.push_back(d);
        } else if (what < 6) {
          // New records, some of them in blocks just emptied. At most a quarter of the table's
          // size in one pass: where new records go to the chain's end faster than a forward pass
          // meets records, the pass would never reach it.
          for (int k = std::min(int(random() % 60), newAllowed); k > 0; --k, --newAllowed)
            ASSERT_NO_FATAL_FAILURE(insert());
        } else if (what < 8 && !model.empty()) {
          auto it = model.begin();
          std::advance(it, random() % model.size());
          ASSERT_NO_FATAL_FAILURE(at(it->second));
          ASSERT_EQ(writer->RecordGet(zfltNoLock, wb.P), 0u);
          writer->SetFieldFromVariant(wb.P, 1, rtl::Variant(UnicodeString(size_t(random() % 18), u'y')));
          ASSERT_EQ(writer->RecordModify(wb.P, true), 0u);
          touch(it->first);
        } else if (!model.empty()) {
          auto it = model.begin();
          std::advance(it, random() % model.size());
          doomed.push_back(it->first);
        }
        for (const int32_t d : doomed) {
          ASSERT_NO_FATAL_FAILURE(at(model[d]));
          ASSERT_EQ(writer->RecordDelete(nullptr), 0u) << d;
          erase(d);
        }
      }
      inTransaction = false;
      if (random() % 3 == 0) {
        ASSERT_EQ(ctx->TransactionRollback(), 0u);
        for (auto u = undo.rbegin(); u != undo.rend(); ++u) {
          if (u->Kind == ukAdded) model.erase(u->ID);
          if (u->Kind == ukErased) model[u->ID] = u->Ref;
          if (u->Kind == ukTouched) touched.erase(u->ID);
        }
      } else {
        ASSERT_EQ(ctx->TransactionCommit(), 0u);
      }
    }
    ASSERT_EQ(r, forward ? zfErrEOF : zfErrBOF);
    std::vector<int32_t> missed;
    for (const int32_t id : atStart)
      if (!touched.count(id) && model.count(id) && !met.count(id)) missed.push_back(id);
    ASSERT_EQ(missed, std::vector<int32_t>{}) << "untouched records not met, of " << atStart.size();
    if (deleting) {
      // What the pass left: only records the second session put in meanwhile.
      for (const int32_t id : TableCursor::Walk(reader, true)) ASSERT_FALSE(atStart.count(id)) << id;
    }
    while (int(model.size()) < aModel.Records) ASSERT_NO_FATAL_FAILURE(insert());
  }
}


// ---- storage-order passes after a write-out that failed ---------------------------------------

// Table "T" of the sample layout (600 records, BLOBs and both indexes in the main file) on either
// record engine. A second session empties one block of records and its commit's write-out meets a
// full disk from one of its write calls on; afterwards the table holds what it held before: a
// storage-order pass of the first session that stood in the emptied block goes on through it, and
// the records committed after the failure are met by every way of reading the table, also once it
// is opened again.
struct TFailedWriteOutCase {
  const char* Name;
  bool Variable;
  int64_t FailAt;  // the commit's write call (1: its first) from which every write fails
  int32_t At;      // the record (in storage order) whose block is emptied: first, middle or last block
  int32_t Shape = 0;  // what another transaction does meanwhile (WriteOutWindowShape)
};
void PrintTo(const TFailedWriteOutCase& aCase, std::ostream* aOut) { *aOut << aCase.Name; }

class FailedWriteOut : public TableCursor, public ::testing::WithParamInterface<TFailedWriteOutCase> {
 protected:
  void SetUp() override {
    TableCursor::SetUp();
    auto dict = SampleDictionary();
    if (GetParam().Variable)
      dynamic_cast<TzfHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
          ->SetRecordEngine(u"Variable");
    ASSERT_EQ(BuildSampleTable(*Db, u"T", kRecords, false, dict.get()), 0u);
  }
  TzfServerTableCursor* OpenT(TzfServerDatabase* aDb) {
    TzfAbstractCursor* c = nullptr;
    EXPECT_EQ(aDb->CursorOpen(c, u"T", u"", omReadWrite, smShared, 2000, false), 0u);
    auto* tc = dynamic_cast<TzfServerTableCursor*>(c);
    EXPECT_NE(tc, nullptr);
    if (tc) Cursors.push_back(tc);
    return tc;
  }
  void Free(TzfServerTableCursor* aCursor) {
    std::erase(Cursors, aCursor);
    aCursor->Free();
  }
  // The IDs a new cursor of aDb meets walking T in storage order (aIndex empty) or in an index's
  // order, forward or backward; a walk that fails adds -(its code).
  std::vector<int32_t> WalkT(TzfServerDatabase* aDb, const UnicodeString& aIndex, bool aForward) {
    TzfServerTableCursor* c = OpenT(aDb);
    if (!c) return {};
    std::vector<int32_t> ids;
    const uint32_t r = c->SwitchToIndex(aIndex, -1, false);
    if (r == 0)
      ids = Walk(c, aForward);
    else
      ids.push_back(-int32_t(r));
    Free(c);
    return ids;
  }
  // Every way of reading T meets exactly the records 1..aLast (each once).
  void ExpectRecords(TzfServerDatabase* aDb, int32_t aLast, const std::string& aWhen) {
    SCOPED_TRACE(aWhen);
    std::vector<int32_t> all(static_cast<size_t>(aLast));
    for (int32_t i = 0; i < aLast; ++i) all[size_t(i)] = i + 1;
    for (const UnicodeString& index : {UnicodeString(), UnicodeString(u"ByID")})
      for (const bool forward : {true, false}) {
        SCOPED_TRACE(testing::Message() << (index.empty() ? "storage order" : "index ByID")
                                        << (forward ? " forward" : " backward"));
        std::vector<int32_t> ids = WalkT(aDb, index, forward);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, all);
      }
    TzfServerTableCursor* c = OpenT(aDb);
    uint32_t count = 0;
    EXPECT_EQ(c->GetRecordCount(count, false), 0u);
    EXPECT_EQ(count, uint32_t(aLast));
    Free(c);
  }

  static constexpr int32_t kRecords = 600;
};

TEST_P(FailedWriteOut, LaterRecordsAreMetByStorageOrderPassesAndThePassInTheEmptiedBlockGoesOn) {
  const TFailedWriteOutCase& param = GetParam();
  // The reader (first session) stands in storage order on a record of a block in the middle.
  TzfServerTableCursor* reader = OpenT(Db);
  ASSERT_EQ(reader->SwitchToIndex(u"", -1, false), 0u);
  auto rb = std::make_unique<Buffer>(reader);
  ASSERT_EQ(reader->SetToBegin(), 0u);
  std::set<int32_t> met;
  for (int i = 0; i < param.At; ++i) {
    ASSERT_EQ(reader->RecordGetNext(zfltNoLock, rb->P), 0u);
    ASSERT_TRUE(met.insert(IdOf(reader, rb->P)).second);
  }
  const uint32_t emptied = zfRefBlock(reader->RefNr());
  // The second session deletes every record of that block, the reader's among them.
  TzfServerSession* s2 = OpenSession();
  TzfServerDatabase* db2 = OpenDb(s2);
  TzfServerTableCursor* writer = OpenT(db2);
  ASSERT_EQ(writer->SwitchToIndex(u"", -1, false), 0u);
  auto wb = std::make_unique<Buffer>(writer);
  ASSERT_EQ(db2->TransactionStart(false, false), 0u);
  ASSERT_EQ(writer->SetToBegin(), 0u);
  int deleted = 0;
  while (writer->RecordGetNext(zfltNoLock, wb->P) == 0)
    if (zfRefBlock(writer->RefNr()) == emptied) {
      ASSERT_EQ(writer->RecordDelete(nullptr), 0u);
      ++deleted;
    }
  ASSERT_GT(deleted, 1);
  uint32_t commit = 0;
  {
    TFileFaults faults;
    TFileFaults::FailWritesFrom(param.FailAt);
    commit = db2->TransactionCommit();
    TFileFaults::FailWritesFrom(0);
  }
  ASSERT_NE(commit, 0u) << "the write-out meets the full disk";
  EXPECT_EQ(db2->TransactionRollback(), 0u);
  wb.reset();
  Free(writer);
  // What the reader meets from its place on, and every way of reading the table, is what the files
  // hold: the table as before the commit. A write-out that failed after it overwrote a block leaves
  // the table refused until it is closed; it is put back when opened again.
  uint32_t r = 0;
  while ((r = reader->RecordGetNext(zfltNoLock, rb->P)) == 0) {
    EXPECT_TRUE(met.insert(IdOf(reader, rb->P)).second);
  }
  const bool refused = r != zfErrEOF;
  if (!refused) {
    EXPECT_EQ(met.size(), size_t(kRecords)) << "the pass in the emptied block missed records";
  }
  rb.reset();
  Free(reader);
  if (refused) {
    ASSERT_EQ(S->CloseInactiveTables(), 0u);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRecords(Db, kRecords, "after the failed commit"));
  // A record committed after the failure, in the first session: met once by every way of reading,
  // also once the table is closed and opened again.
  ASSERT_EQ(InsertSampleRecord(*Db, u"T", kRecords + 1), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectRecords(Db, kRecords + 1, "after the next commit"));
  ASSERT_NO_FATAL_FAILURE(ExpectRecords(db2, kRecords + 1, "after the next commit, second session"));
  ASSERT_EQ(S->CloseInactiveTables(), 0u);
  ASSERT_EQ(s2->CloseInactiveTables(), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectRecords(Db, kRecords + 1, "opened again"));
}

INSTANTIATE_TEST_SUITE_P(BothEngines, FailedWriteOut,
                         ::testing::Values(TFailedWriteOutCase{"StaticFirstWrite", false, 1, 300},
                                           TFailedWriteOutCase{"StaticSecondWrite", false, 2, 300},
                                           TFailedWriteOutCase{"StaticThirdWrite", false, 3, 300},
                                           TFailedWriteOutCase{"StaticFirstBlock", false, 1, 1},
                                           TFailedWriteOutCase{"StaticLastBlock", false, 1, 599},
                                           TFailedWriteOutCase{"VariableFirstWrite", true, 1, 300},
                                           TFailedWriteOutCase{"VariableSecondWrite", true, 2, 300},
                                           TFailedWriteOutCase{"VariableThirdWrite", true, 3, 300},
                                           TFailedWriteOutCase{"VariableFirstBlock", true, 1, 1},
                                           TFailedWriteOutCase{"VariableLastBlock", true, 1, 599}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// ---- another session at work while a commit's write-out fails --------------------------------

// The second session empties a block and adds records at the end; while its commit is in its
// write-out (which then meets a full disk), a third session in another thread adds records at the
// end of the chain in a transaction of its own that it rolls back (FailAt 0) or keeps open (FailAt
// 1). Its write waits for the write-out and builds on what the files hold then: a transaction kept
// open commits. Every way of reading the table meets what it holds then, each record once, also once
// it is opened again.
class WriteOutWindow : public FailedWriteOut {};

TEST_P(WriteOutWindow, ATransactionAtWorkDuringTheFailingWriteOutSeesTheTableAsTheFilesHoldIt) {
  const bool keepOpen = GetParam().FailAt != 0;
  TzfServerTableCursor* reader = OpenT(Db);
  ASSERT_EQ(reader->SwitchToIndex(u"", -1, false), 0u);
  auto rb = std::make_unique<Buffer>(reader);
  ASSERT_EQ(reader->SetToBegin(), 0u);
  std::set<int32_t> met;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(reader->RecordGetNext(zfltNoLock, rb->P), 0u);
    met.insert(IdOf(reader, rb->P));
  }
  const uint32_t emptied = zfRefBlock(reader->RefNr());
  TzfServerSession* s2 = OpenSession();
  TzfServerDatabase* db2 = OpenDb(s2);
  TzfServerSession* s3 = OpenSession();
  TzfServerDatabase* db3 = OpenDb(s3);
  TzfServerTableCursor* writer = OpenT(db2);
  TzfServerTableCursor* third = OpenT(db3);
  ASSERT_EQ(writer->SwitchToIndex(u"", -1, false), 0u);
  auto wb = std::make_unique<Buffer>(writer);
  ASSERT_EQ(db2->TransactionStart(false, false), 0u);
  ASSERT_EQ(writer->SetToBegin(), 0u);
  while (writer->RecordGetNext(zfltNoLock, wb->P) == 0)
    if (zfRefBlock(writer->RefNr()) == emptied) {
      ASSERT_EQ(writer->RecordDelete(nullptr), 0u);
    }
  ASSERT_EQ(InsertSampleRecords(*writer, 1001, 1040), 0u);
  std::atomic<int> done{0};
  std::atomic<uint32_t> thirdCode{0};
  std::thread worker;
  uint32_t commit = 0;
  bool doneInWriteOut = false;
  {
    TFileFaults faults;
    WriteHook() = [&] {
      worker = std::thread([&] {
        uint32_t r = db3->TransactionStart(false, false);
        if (r == 0) r = InsertSampleRecords(*third, 2001, 2060);
        if (r == 0 && !keepOpen) r = db3->TransactionRollback();
        thirdCode = r;
        done = 1;
      });
      for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      doneInWriteOut = done;
    };
    WriteHookAt() = 1;
    FaultyThread() = std::this_thread::get_id();
    TFileFaults::FailWritesFrom(1);
    commit = db2->TransactionCommit();
    TFileFaults::FailWritesFrom(0);
    FaultyThread() = std::thread::id();
    WriteHookAt() = 0;
    if (worker.joinable()) worker.join();
  }
  EXPECT_FALSE(doneInWriteOut) << "a write of the table did not wait for its write-out";
  WriteHook() = nullptr;
  ASSERT_NE(commit, 0u);
  EXPECT_EQ(db2->TransactionRollback(), 0u);
  ASSERT_EQ(thirdCode.load(), 0u);
  wb.reset();
  Free(writer);
  int32_t last = kRecords;
  bool thirdKept = false;
  if (keepOpen) {
    EXPECT_EQ(db3->TransactionCommit(), 0u);
    thirdKept = true;
  }
  Free(third);
  // The pass of the first session goes on to the end.
  uint32_t r = 0;
  while ((r = reader->RecordGetNext(zfltNoLock, rb->P)) == 0) EXPECT_TRUE(met.insert(IdOf(reader, rb->P)).second);
  const bool refused = r != zfErrEOF;
  rb.reset();
  Free(reader);
  std::set<int32_t> expected;
  for (int32_t id = 1; id <= last; ++id) expected.insert(id);
  for (int32_t id = 2001; thirdKept && id <= 2060; ++id) expected.insert(id);
  if (!refused) {
    for (const int32_t id : expected) EXPECT_TRUE(met.count(id)) << "the pass missed " << id;
  } else {
    ASSERT_EQ(S->CloseInactiveTables(), 0u);
  }
  auto expect = [&](TzfServerDatabase* aDb, const std::string& aWhen) {
    SCOPED_TRACE(aWhen);
    const std::vector<int32_t> all(expected.begin(), expected.end());
    for (const UnicodeString& index : {UnicodeString(), UnicodeString(u"ByID")})
      for (const bool forward : {true, false}) {
        SCOPED_TRACE(testing::Message() << (index.empty() ? "storage order" : "index ByID")
                                        << (forward ? " forward" : " backward"));
        std::vector<int32_t> ids = WalkT(aDb, index, forward);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, all);
      }
  };
  expect(Db, "after the failed commit");
  ASSERT_EQ(S->CloseInactiveTables(), 0u);
  ASSERT_EQ(s2->CloseInactiveTables(), 0u);
  ASSERT_EQ(s3->CloseInactiveTables(), 0u);
  expect(Db, "opened again");
}

INSTANTIATE_TEST_SUITE_P(BothEngines, WriteOutWindow,
                         ::testing::Values(TFailedWriteOutCase{"StaticRolledBack", false, 0, 0},
                                           TFailedWriteOutCase{"VariableRolledBack", true, 0, 0},
                                           TFailedWriteOutCase{"StaticKeptOpen", false, 1, 0},
                                           TFailedWriteOutCase{"VariableKeptOpen", true, 1, 0}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// Another session's transaction reads record 5 while a commit that renamed it is being written out
// (ending well, or failing from its first write), at its outer level or in a nested level it rolls
// back (Shape 1), then writes the name it read with "A" added and commits. Its read does not wait:
// it meets the name before the commit. Its write waits for the write-out: once that ended well the
// write is refused (10255; it would put the old name over the commit's rename) and the transaction
// rolls back; once it failed the write and the commit go through.
class WriteOutReadThenWrite : public FailedWriteOut {};

TEST_P(WriteOutReadThenWrite, AWriteOnAReadOfTheWriteOutsViewIsRefusedOnlyWhenTheWriteOutEndedWell) {
  const bool fails = GetParam().FailAt != 0;
  const bool nested = GetParam().Shape != 0;
  TzfServerSession* s2 = OpenSession();
  TzfServerDatabase* db2 = OpenDb(s2);
  TzfServerSession* s3 = OpenSession();
  TzfServerDatabase* db3 = OpenDb(s3);
  TzfServerTableCursor* writer = OpenT(db2);
  TzfServerTableCursor* third = OpenT(db3);
  auto wb = std::make_unique<Buffer>(writer);
  auto tb = std::make_unique<Buffer>(third);
  const auto find5 = [&](TzfServerTableCursor* aC, uint8_t* aP) {
    uint32_t r = aC->SetToBegin();
    while (r == 0 && (r = aC->RecordGetNext(zfltNoLock, aP)) == 0)
      if (IdOf(aC, aP) == 5) return 0u;
    return r;
  };
  ASSERT_EQ(find5(writer, wb->P), 0u);
  const UnicodeString before = writer->GetFieldAsVariant(wb->P, 1).AsString();
  ASSERT_EQ(db2->TransactionStart(false, false), 0u);
  ASSERT_EQ(find5(writer, wb->P), 0u);
  writer->SetFieldFromVariant(wb->P, 1, rtl::Variant(UnicodeString(u"C")));
  ASSERT_EQ(writer->RecordModify(wb->P, true), 0u);
  std::atomic<int> readDone{0};
  std::atomic<uint32_t> modifyCode{1}, commitCode{1};
  UnicodeString seen;
  bool readInWriteOut = false;
  std::thread worker;
  uint32_t commit = 0;
  {
    TFileFaults faults;
    WriteHook() = [&] {
      worker = std::thread([&] {
        uint32_t r = db3->TransactionStart(false, false);
        if (r == 0 && nested) r = db3->TransactionStart(false, false);
        if (r == 0) r = find5(third, tb->P);
        if (r == 0) seen = third->GetFieldAsVariant(tb->P, 1).AsString();
        if (r == 0 && nested) r = db3->TransactionRollback();
        readDone = 1;
        if (r == 0) {
          third->SetFieldFromVariant(tb->P, 1, rtl::Variant(seen + u"A"));
          r = third->RecordModify(tb->P, true);
        }
        modifyCode = r;
        commitCode = r == 0 ? db3->TransactionCommit() : db3->TransactionRollback();
      });
      for (int i = 0; i < 300 && !readDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      readInWriteOut = readDone;
    };
    WriteHookAt() = 1;
    FaultyThread() = std::this_thread::get_id();
    if (fails) TFileFaults::FailWritesFrom(1);
    commit = db2->TransactionCommit();
    TFileFaults::FailWritesFrom(0);
    FaultyThread() = std::thread::id();
    WriteHookAt() = 0;
    if (worker.joinable()) worker.join();
  }
  WriteHook() = nullptr;
  EXPECT_TRUE(readInWriteOut) << "a read in a transaction waited for another commit's write-out";
  if (fails) {
    ASSERT_NE(commit, 0u);
    EXPECT_EQ(db2->TransactionRollback(), 0u);
  } else {
    ASSERT_EQ(commit, 0u);
  }
  EXPECT_EQ(rtl::u8(seen), rtl::u8(before)) << "the read met the commit before its write-out ended";
  EXPECT_EQ(modifyCode.load(), fails ? 0u : zfErrDeadlock);
  EXPECT_EQ(commitCode.load(), 0u) << "the commit, or the rollback of the refused write";
  const UnicodeString outcome = fails ? before + u"A" : UnicodeString(u"C");
  tb.reset();
  Free(third);
  wb.reset();
  Free(writer);
  for (TzfServerDatabase* db : {Db, db2}) {
    TzfServerTableCursor* c = OpenT(db);
    {
      Buffer b(c);
      ASSERT_EQ(find5(c, b.P), 0u);
      EXPECT_EQ(rtl::u8(c->GetFieldAsVariant(b.P, 1).AsString()), rtl::u8(outcome));
    }
    Free(c);
    ASSERT_EQ(S->CloseInactiveTables(), 0u);
    ASSERT_EQ(s2->CloseInactiveTables(), 0u);
    ASSERT_EQ(s3->CloseInactiveTables(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothEngines, WriteOutReadThenWrite,
                         ::testing::Values(TFailedWriteOutCase{"StaticEndsWell", false, 0, 0},
                                           TFailedWriteOutCase{"VariableEndsWell", true, 0, 0},
                                           TFailedWriteOutCase{"StaticFails", false, 1, 0},
                                           TFailedWriteOutCase{"VariableFails", true, 1, 0},
                                           TFailedWriteOutCase{"StaticNestedEndsWell", false, 0, 0, 1},
                                           TFailedWriteOutCase{"VariableNestedEndsWell", true, 0, 0, 1},
                                           TFailedWriteOutCase{"StaticNestedFails", false, 1, 0, 1},
                                           TFailedWriteOutCase{"VariableNestedFails", true, 1, 0, 1}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// One transaction adds records at the end of two tables (new blocks joined to both chains, nothing
// emptied); its commit's write-out fails twice running, from its first and then its second write
// call (EIO, then a full disk), before a third commit of it succeeds. Each table holds, in storage
// order both ways and in its index, what the last successful commit left, also opened again.
class FailedWriteOutOfTwoTables : public FailedWriteOut {};

TEST_P(FailedWriteOutOfTwoTables, ACommitThatOnlyJoinedBlocksFailsTwiceAndThenSucceeds) {
  auto dict = SampleDictionary();
  if (GetParam().Variable)
    dynamic_cast<TzfHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
        ->SetRecordEngine(u"Variable");
  ASSERT_EQ(BuildSampleTable(*Db, u"U", 40, false, dict.get()), 0u);
  auto ids = [&](const UnicodeString& aTable, const UnicodeString& aIndex, bool aForward) {
    TzfAbstractCursor* c = nullptr;
    EXPECT_EQ(Db->CursorOpen(c, aTable, u"", omReadOnly, smShared, 2000, false), 0u);
    std::vector<int32_t> v;
    if (!c) return v;
    EXPECT_EQ(c->SwitchToIndex(aIndex, -1, false), 0u);
    v = Walk(c, aForward);
    c->Free();
    std::sort(v.begin(), v.end());
    return v;
  };
  auto expect = [&](int32_t aLastT, int32_t aLastU, const std::string& aWhen) {
    SCOPED_TRACE(aWhen);
    for (const auto& [table, last] : {std::pair<UnicodeString, int32_t>{u"T", aLastT}, {u"U", aLastU}}) {
      std::vector<int32_t> all;
      for (int32_t id = 1; id <= last; ++id) all.push_back(id);
      for (const UnicodeString& index : {UnicodeString(), UnicodeString(u"ByID")})
        for (const bool forward : {true, false}) EXPECT_EQ(ids(table, index, forward), all);
    }
  };
  TzfAbstractCursor* t = nullptr;
  TzfAbstractCursor* u = nullptr;
  ASSERT_EQ(Db->CursorOpen(t, u"T", u"", omReadWrite, smShared, 2000, false), 0u);
  ASSERT_EQ(Db->CursorOpen(u, u"U", u"", omReadWrite, smShared, 2000, false), 0u);
  int32_t lastT = kRecords, lastU = 40;
  const struct {
    int64_t FailAt;
    int Errno;
  } commits[] = {{1, EIO}, {2, ENOSPC}, {0, 0}};
  for (const auto& c : commits) {
    SCOPED_TRACE(testing::Message() << "failing from write call " << c.FailAt);
    ASSERT_EQ(Db->TransactionStart(false, false), 0u);
    ASSERT_EQ(InsertSampleRecords(*t, lastT + 1, lastT + 50), 0u);
    ASSERT_EQ(InsertSampleRecords(*u, lastU + 1, lastU + 50), 0u);
    uint32_t r = 0;
    {
      TFileFaults faults;
      TFileFaults::FailWritesWith(c.Errno);
      TFileFaults::FailWritesFrom(c.FailAt);
      r = Db->TransactionCommit();
      TFileFaults::FailWritesFrom(0);
    }
    if (c.FailAt != 0) {
      ASSERT_NE(r, 0u);
      ASSERT_EQ(Db->TransactionRollback(), 0u);
    } else {
      ASSERT_EQ(r, 0u);
      lastT += 50;
      lastU += 50;
    }
    t->Free();
    u->Free();
    t = u = nullptr;
    // A write-out that overwrote a block leaves its tables refused until they are closed.
    ASSERT_EQ(S->CloseInactiveTables(), 0u);
    ASSERT_NO_FATAL_FAILURE(expect(lastT, lastU, "after the commit"));
    ASSERT_EQ(Db->CursorOpen(t, u"T", u"", omReadWrite, smShared, 2000, false), 0u);
    ASSERT_EQ(Db->CursorOpen(u, u"U", u"", omReadWrite, smShared, 2000, false), 0u);
  }
  t->Free();
  u->Free();
  ASSERT_EQ(S->CloseInactiveTables(), 0u);
  ASSERT_NO_FATAL_FAILURE(expect(lastT, lastU, "opened again"));
}

INSTANTIATE_TEST_SUITE_P(BothEngines, FailedWriteOutOfTwoTables,
                         ::testing::Values(TFailedWriteOutCase{"Static", false, 0, 0},
                                           TFailedWriteOutCase{"Variable", true, 0, 0}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// Another session's transaction reads T while a commit of T is being written out, then makes a
// record of U with a memo (pending in its cursor's BLOB cache) and inserts it. The insert has U's
// link before the write-out ends well and meets that end inside, where it takes the memo out of
// the cache: it is refused as a write on a read of the write-out's view (10255, with that text),
// not as a BLOB error, and U keeps nothing of it once the transaction rolls back.
// (U's index access, held by the test, keeps the insert between its link and its work.)
class WriteOutEndsInsideAWrite : public FailedWriteOut {
 protected:
  // Table U (40 records) beside T; T's writer on a session of its own, T's reader and U's cursor on
  // another.
  struct TBeside {
    TzfServerDatabase* Db2 = nullptr;
    TzfServerDatabase* Db3 = nullptr;
    TzfServerTableCursor* Writer = nullptr;
    TzfServerTableCursor* Reader = nullptr;
    TzfAbstractCursor* U = nullptr;
    TzfServerTableCursor* Uc = nullptr;
  };
  void OpenBeside(TBeside& aBeside) {
    {
      auto dict = SampleDictionary();
      if (GetParam().Variable)
        dynamic_cast<TzfHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
            ->SetRecordEngine(u"Variable");
      ASSERT_EQ(BuildSampleTable(*Db, u"U", 40, false, dict.get()), 0u);
    }
    aBeside.Db2 = OpenDb(OpenSession());
    aBeside.Db3 = OpenDb(OpenSession());
    aBeside.Writer = OpenT(aBeside.Db2);
    aBeside.Reader = OpenT(aBeside.Db3);
    ASSERT_EQ(aBeside.Db3->CursorOpen(aBeside.U, u"U", u"", omReadWrite, smShared, 2000, false), 0u);
    aBeside.Uc = dynamic_cast<TzfServerTableCursor*>(aBeside.U);
    ASSERT_NE(aBeside.Uc, nullptr);
  }
  struct THeldWrite {
    uint32_t Commit = 0;
    bool Held = false;          // U's index access was had
    bool WaitedInside = false;  // the write had not ended when the commit did
  };
  // Commits aDb's transaction while aWrite runs on a thread of its own: at the write-out's first
  // write, once aWrite stands ready (or ended), the test holds aAccess and lets it go on, so that it
  // waits there while the write-out ends.
  THeldWrite CommitWithAWriteHeldInside(TzfServerDatabase* aDb, TzfIndexAccessLock& aAccess,
                                        const std::function<void(std::atomic<bool>& aReady,
                                                                 std::atomic<bool>& aGo)>& aWrite) {
    THeldWrite out;
    std::atomic<bool> ready{false}, go{false}, done{false};
    std::thread worker;
    {
      TFileFaults faults;
      WriteHook() = [&] {
        worker = std::thread([&] {
          aWrite(ready, go);
          ready = true;
          done = true;
        });
        for (int i = 0; i < 5000 && !ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        out.Held = aAccess.Enter(zfDeadlineNone);
        go = true;
        // Time for the write to take U's link and come to U's index access.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      };
      WriteHookAt() = 1;
      FaultyThread() = std::this_thread::get_id();
      out.Commit = aDb->TransactionCommit();
      FaultyThread() = std::thread::id();
      WriteHookAt() = 0;
      out.WaitedInside = !done;
      if (out.Held) aAccess.Leave();
      if (worker.joinable()) worker.join();
    }
    WriteHook() = nullptr;
    return out;
  }
};

TEST_P(WriteOutEndsInsideAWrite, TheInsertIsRefusedAsAWriteOnTheViewNotAsABlobError) {
  TBeside b;
  ASSERT_NO_FATAL_FAILURE(OpenBeside(b));
  const auto [db2, db3, writer, reader, u, uc] = b;
  TzfIndexAccessLock& uIndexAccess = uc->Table()->sbtRoot->srtIndexAccess;
  ASSERT_EQ(db2->TransactionStart(false, false), 0u);
  ASSERT_EQ(InsertSampleRecords(*writer, 5001, 5001), 0u);
  uint32_t insertCode = 1;
  std::string insertMessage;
  const THeldWrite held =
      CommitWithAWriteHeldInside(db2, uIndexAccess, [&](std::atomic<bool>& aReady, std::atomic<bool>& aGo) {
        uint8_t* rec = u->RecordBufferAlloc();
        TzfFieldsDescriptor& fields = *u->acGetTableDescriptor()->tdFieldsDescriptor;
        fields.InitRecord(rec);
        u->SetFieldFromVariant(rec, 0, rtl::Variant(int32_t(6001)));
        int64_t memo = 0;
        uint32_t r = db3->TransactionStart(false, false);
        if (r == 0) r = Walk(reader, true).empty() ? 1u : 0u;
        if (r == 0) r = u->BlobCreate(2, memo);
        if (r == 0) r = u->BlobWrite(2, memo, 0, 4, "memo");
        fields.SetRecordField(2, rec, &memo);
        aReady = true;
        while (r == 0 && !aGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (r == 0) r = u->RecordInsert(zfltNoLock, rec);
        insertCode = r;
        if (r != 0) insertMessage = MessageOf(r);
        u->RecordBufferFree(rec);
      });
  ASSERT_TRUE(held.Held);
  ASSERT_EQ(held.Commit, 0u);
  EXPECT_TRUE(held.WaitedInside) << "the insert did not wait at U's index access: " << insertCode;
  EXPECT_EQ(insertCode, zfErrDeadlock) << insertMessage;
  EXPECT_NE(insertMessage.find("while another commit of it was being written out"), std::string::npos)
      << insertMessage;
  EXPECT_EQ(db3->TransactionRollback(), 0u);
  u->Free();
  Free(reader);
  Free(writer);
  uint32_t count = 0;
  TzfAbstractCursor* check = nullptr;
  ASSERT_EQ(Db->CursorOpen(check, u"U", u"", omReadOnly, smShared, 2000, false), 0u);
  EXPECT_EQ(check->GetRecordCount(count, false), 0u);
  EXPECT_EQ(count, 40u) << "U after the refused insert was rolled back";
  check->Free();
}

// The same window met by each write that takes an entry out of its cursor's BLOB cache, on a record
// of U that another session committed beforehand: a modify that posts a written copy of the record's
// memo, one that gives the record its first memo, one that posts the memo's delete, and a delete of
// the record while its memo has a written copy. Each is refused as a write on the view (10255 or,
// waiting for another, 10249), never as a BLOB error; after the rollback the same cursor does the
// same again and U ends as that second write says, with its cursor's cache empty.
TEST_P(WriteOutEndsInsideAWrite, EachWriteThatTakesACacheEntryIsRefusedAsAWriteAndGoesThroughAgain) {
  enum TOp { opModifyCopied, opModifyNew, opModifyDeleted, opDeleteCopied };
  struct TCase {
    const char* Name;
    TOp Op;
    bool HasMemo;       // the committed record has a memo
    const char* After;  // its memo once the second write committed; nullptr: no record
  };
  const TCase cases[] = {{"modify of a written copy", opModifyCopied, true, "new memo"},
                         {"modify with a first memo", opModifyNew, false, "first"},
                         {"modify of a deleted memo", opModifyDeleted, true, "(null)"},
                         {"delete with a written copy", opDeleteCopied, true, nullptr}};
  TBeside b;
  ASSERT_NO_FATAL_FAILURE(OpenBeside(b));
  const auto [db2, db3, writer, reader, u, uc] = b;
  auto* cache = dynamic_cast<TzfCachingBlobHandler*>(uc->BlobHandler());
  ASSERT_NE(cache, nullptr);
  TzfIndexAccessLock& uIndexAccess = uc->Table()->sbtRoot->srtIndexAccess;
  TzfFieldsDescriptor& fields = *u->acGetTableDescriptor()->tdFieldsDescriptor;
  // The record aId of U read into aRec through u; false without it.
  const auto find = [&](int32_t aId, uint8_t* aRec) {
    if (u->SetToBegin() != 0) return false;
    while (u->RecordGetNext(zfltNoLock, aRec) == 0)
      if (u->GetFieldAsVariant(aRec, 0).AsInteger() == aId) return true;
    return false;
  };
  const auto write = [&](int64_t aNr, const std::string& aText) {
    return u->BlobWrite(2, aNr, 0, uint32_t(aText.size()), aText.data());
  };
  // The case's write on record aId through u, in db3's transaction: 0 or the first refusal.
  const auto doWrite = [&](const TCase& aCase, int32_t aId, std::atomic<bool>* aReady,
                           const std::atomic<bool>* aGo) -> uint32_t {
    uint8_t* rec = u->RecordBufferAlloc();
    uint32_t r = find(aId, rec) ? 0 : 1;
    bool isNull = true;
    int64_t memo = 0;
    if (r == 0) fields.GetRecordField(2, rec, isNull, &memo);
    switch (aCase.Op) {
      case opModifyCopied:
      case opDeleteCopied:
        if (r == 0) r = write(memo, "new memo");
        break;
      case opModifyNew:
        if (r == 0) r = u->BlobCreate(2, memo);
        if (r == 0) r = write(memo, "first");
        fields.SetRecordField(2, rec, &memo);
        break;
      case opModifyDeleted:
        if (r == 0) r = u->BlobDelete(2, memo);
        fields.SetRecordFieldNull(2, rec, true);
        break;
    }
    if (aReady) *aReady = true;
    while (r == 0 && aGo && !*aGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (r == 0) r = aCase.Op == opDeleteCopied ? u->RecordDelete(nullptr) : u->RecordModify(rec, true);
    u->RecordBufferFree(rec);
    return r;
  };
  ASSERT_EQ(db2->TransactionStart(false, false), 0u);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const TCase& c = cases[k];
    SCOPED_TRACE(c.Name);
    const int32_t id = 6001 + int32_t(k);
    {
      // The record, committed by another session (with its memo where the case has one).
      TzfAbstractCursor* w = nullptr;
      ASSERT_EQ(Db->CursorOpen(w, u"U", u"", omReadWrite, smShared, 2000, false), 0u);
      uint8_t* rec = w->RecordBufferAlloc();
      w->acGetTableDescriptor()->tdFieldsDescriptor->InitRecord(rec);
      w->SetFieldFromVariant(rec, 0, rtl::Variant(id));
      int64_t memo = 0;
      if (c.HasMemo) {
        ASSERT_EQ(w->BlobCreate(2, memo), 0u);
        ASSERT_EQ(w->BlobWrite(2, memo, 0, 8, "old memo"), 0u);
        w->acGetTableDescriptor()->tdFieldsDescriptor->SetRecordField(2, rec, &memo);
      }
      EXPECT_EQ(w->RecordInsert(zfltNoLock, rec), 0u);
      w->RecordBufferFree(rec);
      w->Free();
    }
    ASSERT_EQ(InsertSampleRecords(*writer, 5001 + int32_t(k), 5001 + int32_t(k)), 0u);
    uint32_t code = 1;
    std::string message;
    const THeldWrite held =
        CommitWithAWriteHeldInside(db2, uIndexAccess, [&](std::atomic<bool>& aReady, std::atomic<bool>& aGo) {
          uint32_t r = db3->TransactionStart(false, false);
          if (r == 0) r = Walk(reader, true).empty() ? 1u : 0u;
          if (r == 0) r = doWrite(c, id, &aReady, &aGo);
          code = r;
          if (r != 0) message = MessageOf(r);
        });
    ASSERT_TRUE(held.Held);
    ASSERT_EQ(held.Commit, 0u);
    EXPECT_TRUE(held.WaitedInside) << "the write did not wait at U's index access: " << code;
    EXPECT_TRUE(code == zfErrDeadlock || code == zfErrLockTimeout) << code << " " << message;
    EXPECT_EQ(db3->TransactionRollback(), 0u);
    // The same cursor, the same write again, now on T's version after the commit.
    ASSERT_EQ(db3->TransactionStart(false, false), 0u);
    uint32_t again = doWrite(c, id, nullptr, nullptr);
    if (again == 0) again = db3->TransactionCommit();
    EXPECT_EQ(again, 0u) << MessageOf(again);
    int32_t level = 0;
    while (db3->TransactionGetLevel(level) == 0) db3->TransactionRollback();
    EXPECT_EQ(cache->CacheEntryCount(), 0u) << "an entry left in the cursor's BLOB cache";
    // What U holds of the record, read by another session.
    std::vector<std::string> met;
    {
      TzfAbstractCursor* check = nullptr;
      ASSERT_EQ(Db->CursorOpen(check, u"U", u"", omReadOnly, smShared, 2000, false), 0u);
      uint8_t* rec = check->RecordBufferAlloc();
      ASSERT_EQ(check->SetToBegin(), 0u);
      while (check->RecordGetNext(zfltNoLock, rec) == 0) {
        if (check->GetFieldAsVariant(rec, 0).AsInteger() != id) continue;
        bool isNull = true;
        int64_t blob = 0;
        check->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordField(2, rec, isNull, &blob);
        std::string memo = "(null)";
        uint32_t len = 0;
        if (!isNull && check->BlobGetLength(2, blob, len, false) == 0) {
          TzfMemoryStream ms;
          EXPECT_EQ(check->BlobRead(2, blob, 0, len, ms, false), 0u);
          memo.assign(static_cast<const char*>(ms.Memory()), size_t(ms.Size()));
        }
        met.push_back(memo);
      }
      check->RecordBufferFree(rec);
      check->Free();
    }
    EXPECT_EQ(met, c.After ? std::vector<std::string>{c.After} : std::vector<std::string>{});
    ASSERT_EQ(db2->TransactionStart(false, false), 0u);
  }
  EXPECT_EQ(db2->TransactionRollback(), 0u);
  u->Free();
  Free(reader);
  Free(writer);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, WriteOutEndsInsideAWrite,
                         ::testing::Values(TFailedWriteOutCase{"Static", false, 0, 0},
                                           TFailedWriteOutCase{"Variable", true, 0, 0}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// ---- others beside a long write-out ------------------------------------------------------------

// The cases of a test below: each record engine, the write-out ending well or failing from its
// write call aFailAt on.
std::vector<TFailedWriteOutCase> BothEnginesBothOutcomes(int64_t aFailAt) {
  return {{"StaticEndsWell", false, 0, 0}, {"VariableEndsWell", true, 0, 0},
          {"StaticFails", false, aFailAt, 0}, {"VariableFails", true, aFailAt, 0}};
}

class WriteOutBeside : public FailedWriteOut {
 protected:
  // Commits aDb's transaction; its first write call first runs aHook on the committing thread, and
  // when the case fails (FailAt) the committing thread's write calls fail from that one on with
  // aErrno. A failed commit is rolled back; the commit's answer.
  uint32_t CommitWithHook(TzfServerDatabase* aDb, int aErrno, const std::function<void()>& aHook) {
    const bool fails = GetParam().FailAt != 0;
    uint32_t commit = 1;
    {
      TFileFaults faults;
      WriteHook() = aHook;
      WriteHookAt() = 1;
      FaultyThread() = std::this_thread::get_id();
      if (fails) {
        TFileFaults::FailWritesWith(aErrno);
        TFileFaults::FailWritesFrom(GetParam().FailAt);
      }
      commit = aDb->TransactionCommit();
      TFileFaults::FailWritesFrom(0);
      FaultyThread() = std::thread::id();
      WriteHookAt() = 0;
    }
    WriteHook() = nullptr;
    if (fails) {
      EXPECT_NE(commit, 0u);
      EXPECT_EQ(aDb->TransactionRollback(), 0u);
    } else {
      EXPECT_EQ(commit, 0u);
    }
    return commit;
  }
};

// The second session's commit adds 50 records to T (FailAt: its write-out fails from that write call
// on, a full disk; 0: it ends well); its first write call lasts 1.5 s. Meanwhile, each on a session
// and thread of its own: a reader without a transaction counts T and walks it in storage order and
// by ByID; a transaction that only reads T commits; a transaction adds a record to U (a table the
// commit does not touch) and commits. None of them waits for the write-out (each is done within
// 750 ms), every read meets T as before the commit (1..600), and the record in U is kept. A
// transaction that adds to T itself waits for the write-out (its latency is printed) and its record
// is kept.
class OthersBesideALongWriteOut : public WriteOutBeside {};

TEST_P(OthersBesideALongWriteOut, ReadersAndOtherTablesWritersDoNotWaitAndReadTheStateBefore) {
  const bool fails = GetParam().FailAt != 0;
  {
    auto dict = SampleDictionary();
    if (GetParam().Variable)
      dynamic_cast<TzfHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
          ->SetRecordEngine(u"Variable");
    ASSERT_EQ(BuildSampleTable(*Db, u"U", 40, false, dict.get()), 0u);
  }
  const std::vector<int32_t> before = [] {
    std::vector<int32_t> v;
    for (int32_t id = 1; id <= kRecords; ++id) v.push_back(id);
    return v;
  }();
  TzfServerSession* s2 = OpenSession();
  TzfServerDatabase* db2 = OpenDb(s2);
  TzfServerTableCursor* writer = OpenT(db2);
  enum { kOutside, kReadOnly, kOtherTable, kSameTable, kWorkers };
  TzfServerDatabase* dbs[kWorkers];
  TzfAbstractCursor* cursors[kWorkers];
  for (int i = 0; i < kWorkers; ++i) {
    dbs[i] = OpenDb(OpenSession());
    cursors[i] = nullptr;
    ASSERT_EQ(dbs[i]->CursorOpen(cursors[i], i == kOtherTable ? u"U" : u"T", u"", omReadWrite, smShared, 2000, false), 0u);
  }
  struct TSeen {
    std::atomic<bool> Done{false};
    int64_t Ms = -1;
    uint32_t Code = 1;
    uint32_t Count = 0;
    std::vector<std::vector<int32_t>> Passes;
  } seen[kWorkers];
  const auto work = [&](int aWho) {
    zfSetTimeout(20000, true);
    const auto start = std::chrono::steady_clock::now();
    TzfAbstractCursor* c = cursors[aWho];
    TzfServerDatabase* db = dbs[aWho];
    uint32_t r = 0;
    const auto readT = [&] {
      if (r == 0) r = c->GetRecordCount(seen[aWho].Count, false);
      for (const UnicodeString& index : {UnicodeString(), UnicodeString(u"ByID")}) {
        if (r == 0) r = c->SwitchToIndex(index, -1, false);
        if (r == 0) {
          std::vector<int32_t> ids = Walk(c, true);
          std::sort(ids.begin(), ids.end());
          seen[aWho].Passes.push_back(std::move(ids));
        }
      }
    };
    switch (aWho) {
      case kOutside:
        readT();
        break;
      case kReadOnly:
        r = db->TransactionStart(false, false);
        readT();
        if (r == 0) r = db->TransactionCommit();
        break;
      case kOtherTable:
      case kSameTable:
        r = db->TransactionStart(false, false);
        if (r == 0) r = Insert(c, aWho == kOtherTable ? 41 : 1001, u"Beside");
        if (r == 0) r = db->TransactionCommit();
        else db->TransactionRollback();
        break;
    }
    seen[aWho].Code = r;
    seen[aWho].Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    seen[aWho].Done = true;
  };
  ASSERT_EQ(db2->TransactionStart(false, false), 0u);
  ASSERT_EQ(InsertSampleRecords(*writer, kRecords + 1, kRecords + 50), 0u);
  std::vector<std::thread> workers;
  CommitWithHook(db2, ENOSPC, [&] {
    for (int i = 0; i < kWorkers; ++i) workers.emplace_back(work, i);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  for (std::thread& w : workers) w.join();
  std::printf("beside a 1.5 s write-out: outside %lld ms, read-only %lld ms, other table %lld ms, same table %lld ms\n",
              (long long)seen[kOutside].Ms, (long long)seen[kReadOnly].Ms, (long long)seen[kOtherTable].Ms,
              (long long)seen[kSameTable].Ms);
  for (const int who : {kOutside, kReadOnly, kOtherTable}) {
    SCOPED_TRACE(testing::Message() << "worker " << who);
    EXPECT_EQ(seen[who].Code, 0u);
    EXPECT_LT(seen[who].Ms, 750) << "waited for another session's write-out";
  }
  EXPECT_EQ(seen[kSameTable].Code, 0u);
  for (const int who : {kOutside, kReadOnly}) {
    SCOPED_TRACE(testing::Message() << "reader " << who);
    EXPECT_EQ(seen[who].Count, uint32_t(kRecords));
    ASSERT_EQ(seen[who].Passes.size(), 2u);
    for (const auto& pass : seen[who].Passes) EXPECT_EQ(pass, before);
  }
  for (TzfAbstractCursor* c : cursors) c->Free();
  Free(writer);
  ASSERT_EQ(S->CloseInactiveTables(), 0u);
  ASSERT_EQ(s2->CloseInactiveTables(), 0u);
  std::vector<int32_t> t = WalkT(Db, u"ByID", true);
  EXPECT_EQ(std::count(t.begin(), t.end(), 1001), 1) << "the record added to T beside";
  EXPECT_EQ(t.size(), size_t(kRecords + (fails ? 0 : 50) + 1));
  TzfAbstractCursor* u = nullptr;
  ASSERT_EQ(Db->CursorOpen(u, u"U", u"", omReadOnly, smShared, 2000, false), 0u);
  std::vector<int32_t> inU = Walk(u, true);
  u->Free();
  EXPECT_EQ(std::count(inU.begin(), inU.end(), 41), 1) << "the record added to U beside";
}

INSTANTIATE_TEST_SUITE_P(BothEngines, OthersBesideALongWriteOut,
                         ::testing::Values(TFailedWriteOutCase{"StaticEndsWell", false, 0, 0},
                                           TFailedWriteOutCase{"VariableFails", true, 2, 0}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// In a 1 MB cache the second session modifies every record of T (a longer name) and adds 1,000
// (with BLOBs);
// its write-out fails from write call FailAt on (EIO) or ends well (0). Its first write call lets a
// reader without a transaction count and walk T: it meets the 600 records with their names before
// the commit, while the view holds more pre-images than the cache holds. Afterwards every way of
// reading T meets the commit's outcome (names included), also once T is opened again.
class BigCommitInASmallCache : public WriteOutBeside {};

TEST_P(BigCommitInASmallCache, ReadersMeetTheStateBeforeAndTheOutcomeAfter) {
  const bool fails = GetParam().FailAt != 0;
  Engine->seBufferManager->ApplyMaxRAM(1);
  TzfServerSession* s2 = OpenSession();
  TzfServerDatabase* db2 = OpenDb(s2);
  TzfServerTableCursor* writer = OpenT(db2);
  ASSERT_EQ(writer->SwitchToIndex(u"ByID", -1, false), 0u);
  // The names by ID, as the files hold them.
  const auto names = [&](TzfAbstractCursor* aC, uint32_t& aCode) {
    std::map<int32_t, std::string> m;
    Buffer b(aC);
    aCode = aC->SetToBegin();
    while (aCode == 0 && (aCode = aC->RecordGetNext(zfltNoLock, b.P)) == 0)
      if (!m.emplace(IdOf(aC, b.P), rtl::u8(aC->GetFieldAsVariant(b.P, 1).AsString())).second) aCode = 1;
    if (aCode == zfErrEOF) aCode = 0;
    return m;
  };
  uint32_t code = 0;
  const std::map<int32_t, std::string> old = names(writer, code);
  ASSERT_EQ(code, 0u);
  ASSERT_EQ(old.size(), size_t(kRecords));
  ASSERT_EQ(db2->TransactionStart(false, false), 0u);
  std::map<int32_t, std::string> changed = old;
  {
    Buffer b(writer);
    uint32_t r = writer->SetToBegin();
    while (r == 0 && (r = writer->RecordGetNext(zfltNoLock, b.P)) == 0) {
      const int32_t id = IdOf(writer, b.P);
      const UnicodeString name = u"Grown-name-" + rtl::IntToStr(id);
      writer->SetFieldFromVariant(b.P, 1, rtl::Variant(name));
      ASSERT_EQ(writer->RecordModify(b.P, true), 0u) << id;
      changed[id] = rtl::u8(name);
    }
    ASSERT_EQ(r, zfErrEOF);
  }
  ASSERT_EQ(InsertSampleRecords(*writer, 2001, 3000), 0u);
  TzfServerTableCursor* reader = OpenT(OpenDb(OpenSession()));
  std::map<int32_t, std::string> seenNames;
  uint32_t seenCount = 0, seenCode = 1;
  std::thread worker;
  CommitWithHook(db2, EIO, [&] {
    worker = std::thread([&] {
      seenCode = reader->GetRecordCount(seenCount, false);
      if (seenCode == 0) seenCode = reader->SwitchToIndex(u"ByID", -1, false);
      if (seenCode == 0) seenNames = names(reader, seenCode);
    });
    worker.join();
  });
  if (worker.joinable()) worker.join();
  EXPECT_EQ(seenCode, 0u);
  EXPECT_EQ(seenCount, uint32_t(kRecords)) << "the count in the write-out";
  EXPECT_TRUE(seenNames == old) << "a read in the write-out met " << seenNames.size() << " records, not T as before";
  std::map<int32_t, std::string> expected = fails ? old : changed;
  if (!fails)
    for (int32_t id = 2001; id <= 3000; ++id) expected[id];
  Free(reader);
  Free(writer);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after the commit" : "opened again");
    ASSERT_EQ(S->CloseInactiveTables(), 0u);
    ASSERT_EQ(s2->CloseInactiveTables(), 0u);
    TzfServerTableCursor* c = OpenT(Db);
    ASSERT_EQ(c->SwitchToIndex(u"ByID", -1, false), 0u);
    std::map<int32_t, std::string> now = names(c, code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(now.size(), expected.size());
    size_t differ = 0;
    for (const auto& [id, name] : expected)
      if (auto it = now.find(id); it == now.end() || (id <= kRecords && it->second != name)) ++differ;
    EXPECT_EQ(differ, 0u) << "records missing or with another name";
    Free(c);
    std::vector<int32_t> ids;
    for (const auto& [id, name] : expected) ids.push_back(id);
    for (const bool forward : {true, false}) {
      std::vector<int32_t> walked = WalkT(Db, u"", forward);
      std::sort(walked.begin(), walked.end());
      EXPECT_EQ(walked, ids) << (forward ? "storage order forward" : "storage order backward");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothEngines, BigCommitInASmallCache, ::testing::ValuesIn(BothEnginesBothOutcomes(3)),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// A reader without a transaction walks T in storage order in one operation (sbcIterate), slowly
// (3 ms a record), from the second session's commit's first write call on: the commit deletes the
// records 201..400 and adds 1001..1100, and its write-out ends well (or fails: FailAt) long before
// the walk is done. The walk meets each record the commit did not touch (1..200, 401..600) once,
// and any other at most once.
class ALongReadAcrossTheEndOfAWriteOut : public WriteOutBeside {
 protected:
  // The second session's transaction, up to its commit: 201..400 deleted, 1001..1100 added.
  void BeginTheCommit(TzfServerDatabase*& aDb, TzfServerTableCursor*& aWriter) {
    aDb = OpenDb(OpenSession());
    aWriter = OpenT(aDb);
    ASSERT_EQ(aWriter->SwitchToIndex(u"ByID", -1, false), 0u);
    ASSERT_EQ(aDb->TransactionStart(false, false), 0u);
    Buffer b(aWriter);
    uint32_t r = aWriter->SetToBegin();
    while (r == 0 && (r = aWriter->RecordGetNext(zfltNoLock, b.P)) == 0)
      if (const int32_t id = IdOf(aWriter, b.P); id > 200 && id <= 400) {
        ASSERT_EQ(aWriter->RecordDelete(nullptr), 0u) << id;
      }
    ASSERT_EQ(r, zfErrEOF);
    ASSERT_EQ(InsertSampleRecords(*aWriter, 1001, 1100), 0u);
  }
  // aReader's walk of T in one operation (a deadline far past its length), each record's ID to
  // aEach: 0, or the code it failed with and its text.
  static uint32_t WalkInOneOperation(TzfServerTableCursor* aReader, const std::function<void(int32_t)>& aEach,
                                     std::string& aText) {
    zfSetTimeout(60000, true);
    std::vector<uint8_t> buf(aReader->Table()->sbtFieldsDescriptor->GetRecordLength());
    uint8_t* p = buf.data();
    try {
      aReader->sbcIterate(&p, [&](void*, int64_t, const uint8_t* aRecord) {
        aEach(aReader->GetFieldAsVariant(aRecord, 0).AsInteger());
        return TzfRecordIteratorResult::rirContinue;
      }, false, nullptr);
    } catch (const EzfBaseException& e) {
      UnicodeString text;
      uint32_t code = 0;
      EzfBaseException::GetLastConvertedException(code, text);
      aText = rtl::u8(text);
      return e.ErrorCode();
    }
    return 0;
  }
};

TEST_P(ALongReadAcrossTheEndOfAWriteOut, MeetsOneStateOfTheTable) {
  TzfServerDatabase* db2 = nullptr;
  TzfServerTableCursor* writer = nullptr;
  ASSERT_NO_FATAL_FAILURE(BeginTheCommit(db2, writer));
  // (A deadline far past the walk's length.)
  TzfAbstractCursor* opened = nullptr;
  ASSERT_EQ(OpenDb(OpenSession())->CursorOpen(opened, u"T", u"", omReadOnly, smShared, 60000, false), 0u);
  auto* reader = dynamic_cast<TzfServerTableCursor*>(opened);
  ASSERT_NE(reader, nullptr);
  Cursors.push_back(reader);
  ASSERT_EQ(reader->SwitchToIndex(u"", -1, false), 0u);
  std::vector<int32_t> met;
  uint32_t walkCode = 0;
  std::string walkText;
  std::atomic<bool> started{false};
  std::thread worker;
  const auto start = std::chrono::steady_clock::now();
  CommitWithHook(db2, EIO, [&] {
    worker = std::thread([&] {
      walkCode = WalkInOneOperation(reader, [&](int32_t aID) {
        met.push_back(aID);
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }, walkText);
      started = true;
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const int64_t commitMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (worker.joinable()) worker.join();
  std::printf("the commit took %lld ms beside the long read\n", (long long)commitMs);
  EXPECT_EQ(walkCode, 0u) << "the walk failed after " << met.size() << " records: " << walkText;
  std::map<int32_t, int> times;
  for (const int32_t id : met) ++times[id];
  int repeated = 0, missed = 0;
  for (const auto& [id, n] : times) repeated += n > 1;
  for (int32_t id = 1; id <= kRecords; ++id) missed += (id <= 200 || id > 400) && times.count(id) == 0;
  EXPECT_EQ(repeated, 0) << "records met twice";
  EXPECT_EQ(missed, 0) << "records the commit did not touch missed";
  Free(reader);
  Free(writer);
}

// The same walk stays 2.5 s at its first record, past the commit's wait for the readers inside (a
// second): the commit answers without waiting for it, and its view is not switched under it. A
// count outside a transaction, a snapshot's count and a transaction's insert, each begun on a
// session of its own once the commit answered while the walk is still inside, and the committing
// session's own count, meet T as the commit left it (as the files hold it when the write-out
// failed), none of them the state before it; the walk meets T as before the commit only.
TEST_P(ALongReadAcrossTheEndOfAWriteOut, WhatBeginsAfterTheCommitMeetsIt) {
  const bool fails = GetParam().FailAt != 0;
  TzfServerDatabase* db2 = nullptr;
  TzfServerTableCursor* writer = nullptr;
  ASSERT_NO_FATAL_FAILURE(BeginTheCommit(db2, writer));
  const auto open = [&](TzfOpenMode aMode) {
    TzfAbstractCursor* opened = nullptr;
    TzfServerDatabase* db = OpenDb(OpenSession());
    EXPECT_EQ(db->CursorOpen(opened, u"T", u"", aMode, smShared, 60000, false), 0u);
    auto* c = dynamic_cast<TzfServerTableCursor*>(opened);
    if (c) Cursors.push_back(c);
    return std::make_pair(db, c);
  };
  const auto [db3, reader] = open(omReadOnly);
  const auto [db4, counter] = open(omReadOnly);
  const auto [db5, snapshot] = open(omReadOnly);
  const auto [db6, inserter] = open(omReadWrite);
  ASSERT_TRUE(reader && counter && snapshot && inserter);
  ASSERT_EQ(reader->SwitchToIndex(u"", -1, false), 0u);
  std::vector<int32_t> met;
  uint32_t walkCode = 0;
  std::atomic<bool> started{false}, inside{true};
  std::thread walker;
  CommitWithHook(db2, ENOSPC, [&] {
    walker = std::thread([&] {
      std::string text;
      walkCode = WalkInOneOperation(reader, [&](int32_t aID) {
        if (met.empty()) {
          started = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        }
        met.push_back(aID);
      }, text);
      inside = false;
      started = true;
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // The commit has answered; the walk is still inside its operation.
  if (!inside.load()) {
    walker.join();
    FAIL() << "the walk left before the commit answered: nothing to judge";
  }
  const uint32_t want = fails ? 600 : 500;
  uint32_t outside = 0, inSnapshot = 0, own = 0;
  uint32_t outsideCode = 1, snapshotCode = 1, insertCode = 1;
  std::thread t4([&, db = db4, c = counter] {
    (void)db;
    outsideCode = c->GetRecordCount(outside, false);
  });
  std::thread t5([&, db = db5, c = snapshot] {
    snapshotCode = db->TransactionStart(false, true);
    if (snapshotCode == 0) snapshotCode = c->GetRecordCount(inSnapshot, false);
    db->TransactionRollback();
  });
  std::thread t6([&, db = db6, c = inserter] {
    insertCode = db->TransactionStart(false, false);
    if (insertCode == 0) insertCode = InsertSampleRecords(*c, 2001, 2001);
    if (insertCode == 0) insertCode = db->TransactionCommit();
    else db->TransactionRollback();
  });
  {
    // The committing session, by a cursor with a deadline far past the walk's length.
    TzfAbstractCursor* c = nullptr;
    EXPECT_EQ(db2->CursorOpen(c, u"T", u"", omReadOnly, smShared, 60000, false), 0u);
    if (c) {
      EXPECT_EQ(c->GetRecordCount(own, false), 0u);
      c->Free();
    }
  }
  for (std::thread* t : {&t4, &t5, &t6}) t->join();
  walker.join();
  EXPECT_EQ(own, want) << "the committing session's count";
  EXPECT_EQ(outsideCode, 0u);
  EXPECT_EQ(outside, want) << "a count outside a transaction begun after the commit answered";
  EXPECT_EQ(snapshotCode, 0u);
  EXPECT_EQ(inSnapshot, want) << "a snapshot begun after the commit answered";
  EXPECT_EQ(insertCode, 0u);
  EXPECT_EQ(walkCode, 0u);
  std::map<int32_t, int> times;
  for (const int32_t id : met) ++times[id];
  EXPECT_EQ(times.size(), met.size()) << "records met twice";
  EXPECT_EQ(times.size(), 600u) << "the walk met another state than the one before the commit";
  EXPECT_TRUE(times.empty() || (times.begin()->first == 1 && times.rbegin()->first == 600));
  const std::vector<int32_t> forward = WalkT(Db, u"ByID", true);
  EXPECT_EQ(forward.size(), size_t(want + 1));
  EXPECT_TRUE(std::find(forward.begin(), forward.end(), 2001) != forward.end());
  Free(writer);
}

// Both engines, the commit's write-out ending well and failing at its second write call.
const TFailedWriteOutCase kEndsWellAndFails[] = {{"StaticEndsWell", false, 0, 0},
                                                 {"StaticFails", false, 2, 0},
                                                 {"VariableEndsWell", true, 0, 0},
                                                 {"VariableFails", true, 2, 0}};

INSTANTIATE_TEST_SUITE_P(BothEngines, ALongReadAcrossTheEndOfAWriteOut,
                         ::testing::ValuesIn(kEndsWellAndFails),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// ---- the shapes of a transaction at work while a commit's write-out fails ----------------------

// The second session's commit (a block of T emptied, records 1001..1040 added; for SecondTable also
// 1001..1020 added to U) meets a full disk from its first write call on. Just before that call a
// third session (and for Several a fourth), in another thread, works on the tables in one shape.
// No read of it, in or outside a transaction, at any level, in a snapshot, sees the failing commit:
// every count and pass it makes there meets T as the files hold it (600 records, 1..600), and what
// it writes from such a read is kept. A read does not wait; a transaction's write of a table in the
// write-out, and the commit of one that wrote after reading such a table, wait for its end (the view
// was the truth: nothing is refused). Then T and U hold what they held before the
// commit plus the third session's work (every record with its BLOBs, in storage order and in each
// index; both ways; the count), also through the third session's own cursor and once opened again,
// and the third session commits new work.
enum TWindowShape : int32_t {
  wsWriteKeptOpen = 1,  // writes T (waits for the write-out), keeps its transaction open
  wsNestedCommitted,    // writes T at level 0 and at a nested level committed into it
  wsNestedOpen,         // writes T at level 0 and at a nested level still open
  wsNestedRolledBack,   // writes T only at a nested level that it rolls back
  wsReadWritesOther,    // reads T's count and writes it into U, kept open
  wsReadCommits,        // reads T's count and writes it into U, and commits at once
  wsReadThenUpgrade,    // reads T in the window; writes T after the failure
  wsFailSafe,           // a fail-safe transaction writes T
  wsSnapshot,           // a snapshot transaction reads T in the window and again afterwards
  wsSnapshotBefore,     // a snapshot transaction that read T before the commit reads it in the window
  wsImplicit,           // an insert into T outside any transaction
  wsSecondTable,        // the failing commit wrote U too; the other writes U
  wsSeveral,            // two sessions read T in transactions; one writes U too
  wsOutsideTransaction, // outside any transaction: a pass and the count of T, the count into U
  wsReadOnlyCommits,    // a transaction only reads T (a pass and the count) and commits in the window
  wsNestedReadRolledBack,  // reads T's count in a nested level, rolls it back, writes the count into
                           // U at the outer level and commits after the failure
};

class WriteOutWindowShape : public FailedWriteOut {
 protected:
  TzfAbstractCursor* OpenTable(TzfServerDatabase* aDb, const UnicodeString& aTable) {
    TzfAbstractCursor* c = nullptr;
    EXPECT_EQ(aDb->CursorOpen(c, aTable, u"", omReadWrite, smShared, 2000, false), 0u);
    if (c) Opened.push_back(c);
    return c;
  }
  void FreeOpened() {
    for (TzfAbstractCursor* c : Opened) c->Free();
    Opened.clear();
  }
  void TearDown() override {
    FreeOpened();
    FailedWriteOut::TearDown();
  }
  // Every way of reading aTable meets exactly aIds: storage order and ByID both ways, and the count.
  void ExpectIds(TzfServerDatabase* aDb, const UnicodeString& aTable, const std::set<int32_t>& aIds) {
    SCOPED_TRACE(rtl::u8(aTable));
    const std::vector<int32_t> all(aIds.begin(), aIds.end());
    TzfAbstractCursor* c = nullptr;
    ASSERT_EQ(aDb->CursorOpen(c, aTable, u"", omReadOnly, smShared, 2000, false), 0u);
    for (const UnicodeString& index : {UnicodeString(), UnicodeString(u"ByID")})
      for (const bool forward : {true, false}) {
        SCOPED_TRACE(testing::Message() << (index.empty() ? "storage order" : "index ByID")
                                        << (forward ? " forward" : " backward"));
        ASSERT_EQ(c->SwitchToIndex(index, -1, false), 0u);
        std::vector<int32_t> ids = Walk(c, forward);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, all);
      }
    uint32_t count = 0;
    EXPECT_EQ(c->GetRecordCount(count, false), 0u);
    EXPECT_EQ(count, uint32_t(all.size()));
    c->Free();
  }
  static std::set<int32_t> Range(int32_t aFirst, int32_t aLast) {
    std::set<int32_t> ids;
    for (int32_t id = aFirst; id <= aLast; ++id) ids.insert(id);
    return ids;
  }

  std::vector<TzfAbstractCursor*> Opened;
};

TEST_P(WriteOutWindowShape, TheOtherTransactionEndsAndTheTablesReadAsTheFilesHoldThem) {
  const auto shape = TWindowShape(GetParam().Shape);
  {
    auto dict = SampleDictionary();
    if (GetParam().Variable)
      dynamic_cast<TzfHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
          ->SetRecordEngine(u"Variable");
    ASSERT_EQ(BuildSampleTable(*Db, u"U", 40, false, dict.get()), 0u);
  }
  const std::string beforeT = TableSnapshot(*Db, u"T"), beforeU = TableSnapshot(*Db, u"U");
  std::string tFile;  // the path's end of T's one file
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path))
    if (entry.path().stem() == "T") tFile = "/" + entry.path().filename().string();
  ASSERT_FALSE(tFile.empty());
  // The failing commit.
  TzfServerSession* s2 = OpenSession();
  TzfServerDatabase* db2 = OpenDb(s2);
  TzfServerTableCursor* writer = OpenT(db2);
  ASSERT_EQ(writer->SwitchToIndex(u"", -1, false), 0u);
  ASSERT_EQ(db2->TransactionStart(false, false), 0u);
  {
    Buffer wb(writer);
    ASSERT_EQ(writer->SetToBegin(), 0u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(writer->RecordGetNext(zfltNoLock, wb.P), 0u);
    const uint32_t emptied = zfRefBlock(writer->RefNr());
    ASSERT_EQ(writer->SetToBegin(), 0u);
    while (writer->RecordGetNext(zfltNoLock, wb.P) == 0)
      if (zfRefBlock(writer->RefNr()) == emptied) {
        ASSERT_EQ(writer->RecordDelete(nullptr), 0u);
      }
  }
  ASSERT_EQ(InsertSampleRecords(*writer, 1001, 1040), 0u);
  if (shape == wsSecondTable) {
    ASSERT_EQ(InsertSampleRecords(*OpenTable(db2, u"U"), 1001, 1020), 0u);
  }
  // The others.
  TzfServerSession* s3 = OpenSession();
  TzfServerDatabase* db3 = OpenDb(s3);
  TzfAbstractCursor* t3 = OpenTable(db3, u"T");
  TzfAbstractCursor* u3 = OpenTable(db3, u"U");
  TzfServerSession* s4 = OpenSession();
  TzfServerDatabase* db4 = OpenDb(s4);
  TzfAbstractCursor* t4 = OpenTable(db4, u"T");
  TzfAbstractCursor* u4 = OpenTable(db4, u"U");
  ASSERT_EQ(t3->SwitchToIndex(u"", -1, false), 0u);
  auto count = [](TzfAbstractCursor* aC, uint32_t& aCount) { return aC->GetRecordCount(aCount, false); };
  std::atomic<int> done{0};
  uint32_t code = 0, code4 = 0, seen = 0;  // the window's last code; what was counted there
  std::vector<int32_t> seenIds;
  auto window = [&]() -> uint32_t {
    uint32_t r = 0;
    switch (shape) {
      case wsWriteKeptOpen:
        if ((r = db3->TransactionStart(false, false))) return r;
        return InsertSampleRecords(*t3, 2001, 2060);
      case wsOutsideTransaction:
        seenIds = Walk(t3, true);
        if ((r = count(t3, seen))) return r;
        return InsertSampleRecords(*u3, int32_t(3000 + seenIds.size()), int32_t(3000 + seenIds.size()));
      case wsReadOnlyCommits:
        if ((r = db3->TransactionStart(false, false))) return r;
        seenIds = Walk(t3, true);
        if ((r = count(t3, seen))) return r;
        return db3->TransactionCommit();
      case wsNestedReadRolledBack:
        if ((r = db3->TransactionStart(false, false)) || (r = db3->TransactionStart(false, false))) return r;
        seenIds = Walk(t3, true);
        if ((r = count(t3, seen)) || (r = db3->TransactionRollback())) return r;
        return InsertSampleRecords(*u3, int32_t(3000 + seen), int32_t(3000 + seen));
      case wsNestedCommitted:
      case wsNestedOpen:
        if ((r = db3->TransactionStart(false, false))) return r;
        if ((r = InsertSampleRecords(*t3, 2001, 2020))) return r;
        if ((r = db3->TransactionStart(false, false))) return r;
        if ((r = InsertSampleRecords(*t3, 2021, 2040))) return r;
        return shape == wsNestedCommitted ? db3->TransactionCommit() : 0;
      case wsNestedRolledBack:
        if ((r = db3->TransactionStart(false, false))) return r;
        if ((r = db3->TransactionStart(false, false))) return r;
        if ((r = InsertSampleRecords(*t3, 2001, 2020))) return r;
        return db3->TransactionRollback();
      case wsReadWritesOther:
      case wsReadCommits:
        if ((r = db3->TransactionStart(false, false))) return r;
        if ((r = count(t3, seen))) return r;
        if ((r = InsertSampleRecords(*u3, int32_t(3000 + seen), int32_t(3000 + seen)))) return r;
        return shape == wsReadCommits ? db3->TransactionCommit() : 0;
      case wsReadThenUpgrade:
        if ((r = db3->TransactionStart(false, false))) return r;
        return count(t3, seen);
      case wsFailSafe:
        if ((r = db3->TransactionStart(true, false))) return r;
        return InsertSampleRecords(*t3, 2001, 2060);
      case wsSnapshot:
        if ((r = db3->TransactionStart(false, true))) return r;
        [[fallthrough]];
      case wsSnapshotBefore:
        seenIds = Walk(t3, true);
        return count(t3, seen);
      case wsImplicit:
        return InsertSampleRecords(*t3, 2001, 2001);
      case wsSecondTable:
        if ((r = db3->TransactionStart(false, false))) return r;
        return InsertSampleRecords(*u3, 2001, 2020);
      case wsSeveral:
        if ((r = db3->TransactionStart(false, false)) || (r = count(t3, seen))) return r;
        if ((code4 = db4->TransactionStart(false, false)) || (code4 = count(t4, seen))) return r;
        code4 = InsertSampleRecords(*u4, 2001, 2001);
        return 0;
    }
    return 0;
  };
  if (shape == wsSnapshotBefore) {
    ASSERT_EQ(db3->TransactionStart(false, true), 0u);
    ASSERT_EQ(Walk(t3, true).size(), size_t(kRecords));
  }
  // Shapes that write a table of the failing commit wait for its write-out: not waited for there.
  const bool writes = shape == wsWriteKeptOpen || shape == wsNestedCommitted || shape == wsNestedOpen ||
                      shape == wsNestedRolledBack || shape == wsFailSafe || shape == wsImplicit ||
                      shape == wsSecondTable;
  // So does the commit of a transaction that read a table of the failing commit and wrote another:
  // it waits for the outcome of what it read.
  const bool mayWait = writes || shape == wsReadCommits;
  std::thread worker;
  uint32_t commit = 0;
  bool doneInWriteOut = false;
  {
    TFileFaults faults;
    WriteHook() = [&] {
      worker = std::thread([&] {
        code = window();
        done = 1;
      });
      for (int i = 0; i < (mayWait ? 300 : 5000) && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      doneInWriteOut = done;
    };
    WriteHookAt() = 1;
    // Only the failing commit's writes fail: a commit of the others, in the window or once it ended,
    // writes its own.
    FaultyThread() = std::this_thread::get_id();
    if (shape == wsSecondTable)
      TFileFaults::FailWritesFrom(1);
    else
      TFileFaults::FailWritesTo(tFile);
    commit = db2->TransactionCommit();
    TFileFaults::FailWritesFrom(0);
    TFileFaults::FailWritesTo("");
    FaultyThread() = std::thread::id();
    WriteHookAt() = 0;
    // The worker's file calls go through the table that faults holds: it ends before faults does.
    if (worker.joinable()) worker.join();
  }
  WriteHook() = nullptr;
  ASSERT_NE(commit, 0u);
  EXPECT_EQ(db2->TransactionRollback(), 0u);
  Free(writer);
  ASSERT_TRUE(doneInWriteOut || mayWait) << "the other transaction did not finish its work in the window";
  EXPECT_FALSE(mayWait && doneInWriteOut) << "a write of a table in the write-out did not wait for it";
  ASSERT_EQ(code, 0u);
  std::set<int32_t> expectedT = Range(1, kRecords), expectedU = Range(1, 40);
  // Every read in the window met T as the files hold it.
  const std::vector<int32_t> filesT = [] {
    std::vector<int32_t> v;
    for (int32_t id = 1; id <= kRecords; ++id) v.push_back(id);
    return v;
  }();
  if (!seenIds.empty()) {
    std::vector<int32_t> sorted = seenIds;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, filesT) << "a pass in the window met the failing commit";
  }
  const bool reads = !writes && shape != wsSnapshotBefore;
  if (reads) {
    EXPECT_EQ(seen, uint32_t(kRecords)) << "a count in the window read the failing commit";
  }
  switch (shape) {
    case wsWriteKeptOpen:
    case wsFailSafe:
      EXPECT_EQ(db3->TransactionCommit(), 0u);
      for (int32_t id = 2001; id <= 2060; ++id) expectedT.insert(id);
      break;
    case wsNestedCommitted:
      EXPECT_EQ(db3->TransactionCommit(), 0u);
      for (int32_t id = 2001; id <= 2040; ++id) expectedT.insert(id);
      break;
    case wsNestedOpen:
      EXPECT_EQ(db3->TransactionCommit(), 0u) << "the nested level";
      EXPECT_EQ(db3->TransactionCommit(), 0u);
      for (int32_t id = 2001; id <= 2040; ++id) expectedT.insert(id);
      break;
    case wsNestedRolledBack:
      EXPECT_EQ(db3->TransactionCommit(), 0u);
      break;
    case wsReadWritesOther:
    case wsNestedReadRolledBack:
      EXPECT_EQ(db3->TransactionCommit(), 0u);
      [[fallthrough]];
    case wsReadCommits:
    case wsOutsideTransaction:
      // What it wrote from its read is kept: a count of what the files hold.
      expectedU.insert(int32_t(3000 + seen));
      break;
    case wsReadOnlyCommits:
      break;
    case wsReadThenUpgrade:
      EXPECT_EQ(InsertSampleRecords(*t3, 2001, 2001), 0u) << "a write after the failure";
      EXPECT_EQ(db3->TransactionCommit(), 0u);
      expectedT.insert(2001);
      break;
    case wsSnapshot:
    case wsSnapshotBefore: {
      EXPECT_EQ(seen, uint32_t(kRecords)) << "a snapshot's count in the window";
      uint32_t again = 0;
      EXPECT_EQ(count(t3, again), 0u);
      EXPECT_EQ(again, seen) << "a snapshot's count changed";
      EXPECT_EQ(Walk(t3, true), seenIds) << "a snapshot's records changed";
      EXPECT_EQ(db3->TransactionCommit(), 0u);
      break;
    }
    case wsImplicit:
      expectedT.insert(2001);
      break;
    case wsSecondTable:
      EXPECT_EQ(db3->TransactionCommit(), 0u);
      for (int32_t id = 2001; id <= 2020; ++id) expectedU.insert(id);
      break;
    case wsSeveral:
      ASSERT_EQ(code4, 0u);
      EXPECT_EQ(db3->TransactionCommit(), 0u);
      EXPECT_EQ(db4->TransactionCommit(), 0u);
      expectedU.insert(2001);
      break;
  }
  int32_t level = 0;
  EXPECT_EQ(db3->TransactionGetLevel(level), 10257u) << "the third session's transaction ended";
  // Outside any transaction now: the third session's own cursors and new ones meet what the files hold.
  uint32_t n = 0;
  EXPECT_EQ(count(t3, n), 0u);
  EXPECT_EQ(n, uint32_t(expectedT.size())) << "the third session's cursor";
  EXPECT_EQ(count(u3, n), 0u);
  EXPECT_EQ(n, uint32_t(expectedU.size())) << "the third session's cursor on U";
  if (expectedT.size() == size_t(kRecords)) {
    EXPECT_EQ(TableSnapshot(*Db, u"T"), beforeT);
  }
  if (expectedU.size() == 40u) {
    EXPECT_EQ(TableSnapshot(*Db, u"U"), beforeU);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectIds(Db, u"T", expectedT));
  ASSERT_NO_FATAL_FAILURE(ExpectIds(db3, u"U", expectedU));
  FreeOpened();
  for (TzfServerSession* s : {S, s2, s3, s4}) {
    ASSERT_EQ(s->CloseInactiveTables(), 0u);
  }
  if (expectedT.size() == size_t(kRecords)) {
    EXPECT_EQ(TableSnapshot(*Db, u"T"), beforeT) << "opened again";
  }
  ASSERT_NO_FATAL_FAILURE(ExpectIds(Db, u"T", expectedT));
  ASSERT_NO_FATAL_FAILURE(ExpectIds(Db, u"U", expectedU));
  // The third session goes on: its next transaction commits.
  ASSERT_EQ(db3->TransactionStart(shape == wsFailSafe, false), 0u);
  ASSERT_EQ(InsertSampleRecords(*OpenTable(db3, u"T"), 2101, 2105), 0u);
  ASSERT_EQ(InsertSampleRecords(*OpenTable(db3, u"U"), 2101, 2105), 0u);
  ASSERT_EQ(db3->TransactionCommit(), 0u);
  FreeOpened();
  for (int32_t id = 2101; id <= 2105; ++id) {
    expectedT.insert(id);
    expectedU.insert(id);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectIds(Db, u"T", expectedT));
  ASSERT_NO_FATAL_FAILURE(ExpectIds(Db, u"U", expectedU));
}

INSTANTIATE_TEST_SUITE_P(
    BothEngines, WriteOutWindowShape,
    ::testing::ValuesIn([] {
      const std::pair<const char*, TWindowShape> shapes[] = {
          {"WriteKeptOpen", wsWriteKeptOpen}, {"NestedCommitted", wsNestedCommitted},
          {"NestedOpen", wsNestedOpen},       {"NestedRolledBack", wsNestedRolledBack},
          {"ReadWritesOther", wsReadWritesOther}, {"ReadCommits", wsReadCommits},
          {"ReadThenUpgrade", wsReadThenUpgrade}, {"FailSafe", wsFailSafe},
          {"Snapshot", wsSnapshot},           {"SnapshotBefore", wsSnapshotBefore},
          {"Implicit", wsImplicit},
          {"SecondTable", wsSecondTable},     {"Several", wsSeveral},
          {"OutsideTransaction", wsOutsideTransaction}, {"ReadOnlyCommits", wsReadOnlyCommits},
          {"NestedReadRolledBack", wsNestedReadRolledBack}};
      static std::vector<std::string> names;
      std::vector<TFailedWriteOutCase> cases;
      names.reserve(2 * std::size(shapes));
      for (const bool variable : {false, true})
        for (const auto& [name, shape] : shapes) {
          names.push_back(std::string(variable ? "Variable" : "Static") + name);
          cases.push_back(TFailedWriteOutCase{names.back().c_str(), variable, 1, 0, shape});
        }
      return cases;
    }()),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// A seeded model of the same, in a small cache (1 MB). In every step the second session deletes
// records of T (a whole block or scattered ones), modifies some (names of another length) and adds a
// run; its commit's write-out fails from a random write call of the process (EIO or a full disk) or
// succeeds. Just before the first write call several readers, each a session of its own on a thread
// of its own, read T in one of the ways: outside any transaction (a pass, the count, the count
// written into U by an implicit insert), in a transaction that only reads and commits there, in a
// nested level rolled back before the count goes into U at the outer level (committed there or
// after the commit), in a snapshot (read again after the commit), or as a nested read whose record
// in U carries a memo pending in its cursor's BLOB cache; and one writer may add a run to T. A memo's
// record refused is inserted again by the same cursor once the window's transactions ended, and
// every memo kept reads back as written.
// The model is the committed versions of T and U: every read in the window outside a transaction or
// in a snapshot meets T's version before the commit, whatever the commit's end (its IDs, each once,
// and the count), and so does every read in a transaction; a snapshot reads the same again
// afterwards; the count a nested read wrote into U is refused (10255) once the commit ended well and
// kept once it failed (a commit of it in the window waits for the outcome); the writer waits for the
// write-out and its run counts where its commit answered 0; U keeps every count written whose commit
// answered 0. After every step every way of
// reading both tables meets the model, and every few steps also once they are opened again.
class WriteOutWindowModel : public WriteOutWindowShape {
 protected:
  void Run(uint32_t aSeed, int aSteps);
  // Every record of aTable named in aMemos has that memo (field 2), each once in the table.
  static void ExpectMemos(TzfServerDatabase* aDb, const char16_t* aTable,
                          const std::map<int32_t, std::string>& aMemos) {
    TzfAbstractCursor* c = nullptr;
    ASSERT_EQ(aDb->CursorOpen(c, aTable, u"", omReadOnly, smShared, 2000, false), 0u);
    uint8_t* rec = c->RecordBufferAlloc();
    std::map<int32_t, std::string> met;
    ASSERT_EQ(c->SetToBegin(), 0u);
    while (c->RecordGetNext(zfltNoLock, rec) == 0) {
      const int32_t id = c->GetFieldAsVariant(rec, 0).AsInteger();
      if (!aMemos.count(id)) continue;
      bool isNull = true;
      int64_t blob = 0;
      c->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordField(2, rec, isNull, &blob);
      std::string memo = isNull ? "(null)" : "";
      uint32_t len = 0;
      if (!isNull && c->BlobGetLength(2, blob, len, false) == 0) {
        TzfMemoryStream ms;
        EXPECT_EQ(c->BlobRead(2, blob, 0, len, ms, false), 0u);
        memo.assign(static_cast<const char*>(ms.Memory()), size_t(ms.Size()));
      }
      EXPECT_TRUE(met.emplace(id, memo).second) << "record " << id << " twice";
    }
    c->RecordBufferFree(rec);
    c->Free();
    EXPECT_EQ(met, aMemos) << "the memos of the table";
  }
};

void WriteOutWindowModel::Run(uint32_t aSeed, int aSteps) {
  SCOPED_TRACE(testing::Message() << "seed " << aSeed);
  std::mt19937 rng(aSeed);
  auto pick = [&](int aLo, int aHi) { return std::uniform_int_distribution<int>(aLo, aHi)(rng); };
  Engine->seBufferManager->ApplyMaxRAM(1);
  {
    auto dict = SampleDictionary();
    if (GetParam().Variable)
      dynamic_cast<TzfHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
          ->SetRecordEngine(u"Variable");
    ASSERT_EQ(BuildSampleTable(*Db, u"U", 40, false, dict.get()), 0u);
  }
  std::set<int32_t> modelT = Range(1, kRecords), modelU = Range(1, 40);
  int32_t nextId = 5001;
  TzfServerSession* s2 = OpenSession();
  TzfServerDatabase* db2 = OpenDb(s2);
  // kNestedMemo: as kNestedRead, its record in U made with a memo pending in its cursor's BLOB cache.
  enum TKind { kOutside, kReadOnly, kNestedRead, kSnapshot, kNestedMemo, kKinds };
  std::map<int32_t, std::string> memos;  // U's records inserted with a memo, and its text
  const auto memoOf = [](int32_t aId) { return "memo of " + std::to_string(aId); };
  // Inserts record aId into U through aU with a memo made by that cursor (taken out of its cache by
  // the insert).
  const auto insertWithMemo = [&](TzfAbstractCursor* aU, int32_t aId) -> uint32_t {
    uint8_t* rec = aU->RecordBufferAlloc();
    TzfFieldsDescriptor& fields = *aU->acGetTableDescriptor()->tdFieldsDescriptor;
    fields.InitRecord(rec);
    aU->SetFieldFromVariant(rec, 0, rtl::Variant(aId));
    const std::string text = memoOf(aId);
    int64_t memo = 0;
    uint32_t r = aU->BlobCreate(2, memo);
    if (r == 0) r = aU->BlobWrite(2, memo, 0, uint32_t(text.size()), text.data());
    fields.SetRecordField(2, rec, &memo);
    if (r == 0) r = aU->RecordInsert(zfltNoLock, rec);
    aU->RecordBufferFree(rec);
    return r;
  };
  constexpr int kReaders = 4;
  std::vector<TzfServerSession*> readerSessions;
  std::vector<TzfServerDatabase*> readerDbs;
  for (int i = 0; i <= kReaders; ++i) {
    readerSessions.push_back(OpenSession());
    readerDbs.push_back(OpenDb(readerSessions.back()));
  }
  TzfServerDatabase* writerDb = readerDbs.back();
  int failed = 0, reads = 0, keptCounts = 0, refusedCounts = 0, waitedWrites = 0, refusedMemos = 0;
  for (int step = 0; step < aSteps; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    // The second session's transaction.
    TzfServerTableCursor* writer = OpenT(db2);
    ASSERT_EQ(writer->SwitchToIndex(u"", -1, false), 0u);
    std::set<int32_t> nextT = modelT;
    ASSERT_EQ(db2->TransactionStart(false, false), 0u);
    {
      Buffer wb(writer);
      const bool wholeBlock = !nextT.empty() && pick(0, 1) == 0;
      uint32_t block = 0;
      if (wholeBlock) {
        int target = pick(0, int(nextT.size()) - 1);
        ASSERT_EQ(writer->SetToBegin(), 0u);
        while (writer->RecordGetNext(zfltNoLock, wb.P) == 0 && target-- > 0) {
        }
        block = zfRefBlock(writer->RefNr());
      }
      const int every = pick(5, 40), modifyEvery = pick(5, 40);
      ASSERT_EQ(writer->SetToBegin(), 0u);
      while (writer->RecordGetNext(zfltNoLock, wb.P) == 0) {
        if (wholeBlock ? zfRefBlock(writer->RefNr()) == block : pick(1, every) == 1) {
          nextT.erase(IdOf(writer, wb.P));
          ASSERT_EQ(writer->RecordDelete(nullptr), 0u);
        } else if (pick(1, modifyEvery) == 1) {
          writer->SetFieldFromVariant(wb.P, 1, rtl::Variant(UnicodeString(size_t(pick(1, 20)), u'm')));
          ASSERT_EQ(writer->RecordModify(wb.P, true), 0u);
        }
      }
    }
    const int32_t run = pick(1, 50);
    ASSERT_EQ(InsertSampleRecords(*writer, nextId, nextId + run - 1), 0u);
    for (int32_t i = 0; i < run; ++i) nextT.insert(nextId + i);
    nextId += run;
    // The readers and the writer of the window.
    struct TReader {
      TKind Kind = kOutside;
      bool CommitAfter = false;  // a nested read's transaction commits after the commit
      int32_t Id = 0;            // its record in U
      TzfServerDatabase* Db = nullptr;
      TzfAbstractCursor* T = nullptr;
      TzfAbstractCursor* U = nullptr;
      std::vector<int32_t> Ids;
      uint32_t Count = 0, PassCode = 1, Code = 0;
      std::string Message;  // the text of a refusal (Code), taken on the thread that met it
      std::atomic<bool> Read{false}, Done{false};
      // A transaction that wrote after its read commits in the window: it waits for the outcome.
      bool Waits() const { return (Kind == kNestedRead || Kind == kNestedMemo) && !CommitAfter; }
    };
    std::vector<std::unique_ptr<TReader>> readers;
    for (int i = pick(1, kReaders); i > 0; --i) {
      auto rd = std::make_unique<TReader>();
      rd->Kind = TKind(pick(0, kKinds - 1));
      rd->CommitAfter = pick(0, 1) == 1;
      rd->Id = nextId++;
      rd->Db = readerDbs[readers.size()];
      rd->T = OpenTable(rd->Db, u"T");
      rd->U = OpenTable(rd->Db, u"U");
      readers.push_back(std::move(rd));
    }
    const std::set<int32_t> before = modelT;
    auto read = [&](TReader& aR) {
      TzfServerDatabase* db = aR.Db;
      auto pass = [&]() -> uint32_t {
        aR.Ids = Walk(aR.T, true);
        aR.PassCode = aR.T->GetRecordCount(aR.Count, false);
        aR.Read = true;
        return aR.PassCode;
      };
      uint32_t r = 0;
      switch (aR.Kind) {
        case kOutside:
          if ((r = pass()) == 0) r = InsertSampleRecords(*aR.U, aR.Id, aR.Id);
          break;
        case kReadOnly:
          if ((r = db->TransactionStart(false, false)) == 0 && (r = pass()) == 0) r = db->TransactionCommit();
          break;
        case kNestedRead:
          if ((r = db->TransactionStart(false, false)) || (r = db->TransactionStart(false, false))) break;
          if ((r = pass()) || (r = db->TransactionRollback())) break;
          if ((r = InsertSampleRecords(*aR.U, aR.Id, aR.Id)) == 0 && !aR.CommitAfter) r = db->TransactionCommit();
          break;
        case kSnapshot:
          if ((r = db->TransactionStart(false, true)) == 0) r = pass();
          break;
        case kNestedMemo:
          if ((r = db->TransactionStart(false, false)) || (r = db->TransactionStart(false, false))) break;
          if ((r = pass()) || (r = db->TransactionRollback())) break;
          if ((r = insertWithMemo(aR.U, aR.Id)) == 0 && !aR.CommitAfter) r = db->TransactionCommit();
          break;
        case kKinds:
          break;
      }
      aR.Code = r;
      if (r != 0) aR.Message = MessageOf(r);
      aR.Read = true;
      aR.Done = true;
    };
    const bool writes = pick(0, 2) == 0;
    const int32_t writeFirst = nextId, writeCount = pick(1, 30);
    nextId += writeCount;
    TzfAbstractCursor* tw = writes ? OpenTable(writerDb, u"T") : nullptr;
    std::atomic<bool> writeDone{false};
    uint32_t writeCode = 0;
    std::string writeMessage;
    std::vector<std::thread> threads;
    const bool fault = pick(0, 2) != 0;
    bool readsDoneInWindow = false, writeDoneInWindow = false, waitingDoneInWindow = false;
    uint32_t commit = 0;
    {
      TFileFaults faults;
      WriteHook() = [&] {
        for (auto& rd : readers) threads.emplace_back(read, std::ref(*rd));
        if (writes)
          threads.emplace_back([&] {
            uint32_t r = writerDb->TransactionStart(false, false);
            if (r == 0) r = InsertSampleRecords(*tw, writeFirst, writeFirst + writeCount - 1);
            if (r == 0) r = writerDb->TransactionCommit();
            if (r != 0) writeMessage = MessageOf(r);
            writeCode = r;
            writeDone = true;
          });
        // (A write into U may wait meanwhile for a transaction whose commit waits for the outcome.)
        auto allRead = [&] {
          return std::all_of(readers.begin(), readers.end(), [](const auto& aR) { return aR->Read.load(); });
        };
        for (int i = 0; i < 5000 && !allRead(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        readsDoneInWindow = allRead();
        writeDoneInWindow = writeDone;
        waitingDoneInWindow = std::any_of(readers.begin(), readers.end(),
                                          [](const auto& aR) { return aR->Waits() && aR->Done.load(); });
      };
      WriteHookAt() = 1;
      // Only the second session's write-out meets the fault: the readers' writes into U in the
      // window, and the writer's once the write-out ended, go through.
      FaultyThread() = std::this_thread::get_id();
      if (fault) {
        TFileFaults::FailWritesWith(pick(0, 1) ? EIO : ENOSPC);
        TFileFaults::FailWritesFrom(pick(1, 4));
      }
      commit = db2->TransactionCommit();
      TFileFaults::FailWritesFrom(0);
      FaultyThread() = std::thread::id();
      WriteHookAt() = 0;
      for (std::thread& t : threads) t.join();
    }
    WriteHook() = nullptr;
    const auto endAll = [](TzfServerDatabase* aDb) {
      int32_t level = 0;
      while (aDb->TransactionGetLevel(level) == 0) aDb->TransactionRollback();
    };
    ASSERT_TRUE(readsDoneInWindow) << "a reader did not end in the window";
    EXPECT_FALSE(writeDoneInWindow) << "a writer of T did not wait for the write-out";
    EXPECT_FALSE(waitingDoneInWindow) << "a commit on a read of the write-out's view did not wait for it";
    if (commit != 0) {
      ASSERT_TRUE(fault) << commit;
      ASSERT_EQ(db2->TransactionRollback(), 0u);
      ++failed;
    } else {
      modelT = nextT;
    }
    Free(writer);
    // Every read in the window met T's version before the commit, whatever the commit's end.
    const std::vector<int32_t> beforeIds(before.begin(), before.end());
    bool otherFailed = false;
    for (auto& rd : readers) {
      SCOPED_TRACE(testing::Message() << "reader of kind " << int(rd->Kind));
      ++reads;
      ASSERT_EQ(rd->PassCode, 0u);
      std::vector<int32_t> ids = rd->Ids;
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, beforeIds) << "a pass in the window";
      EXPECT_EQ(rd->Count, uint32_t(before.size())) << "a count in the window";
      // A write-out that failed part-way leaves its table refused (9218) until it is closed: also to
      // the snapshot's read after it.
      if (rd->Code == 0 && rd->Kind == kSnapshot) {
        std::vector<int32_t> again;
        uint32_t r = rd->T->SetToBegin();
        {
          Buffer b(rd->T);
          while (r == 0 && (r = rd->T->RecordGetNext(zfltNoLock, b.P)) == 0) again.push_back(IdOf(rd->T, b.P));
        }
        if (r == zfErrWriteErr && commit != 0) {
          otherFailed = true;
        } else {
          EXPECT_EQ(r, zfErrEOF);
          std::sort(again.begin(), again.end());
          EXPECT_EQ(again, beforeIds) << "a snapshot read again";
          EXPECT_EQ(rd->Db->TransactionCommit(), 0u);
        }
      }
      const bool nested = rd->Kind == kNestedRead || rd->Kind == kNestedMemo;
      if (rd->Code == 0 && nested && rd->CommitAfter) {
        rd->Code = rd->Db->TransactionCommit();
        if (rd->Code != 0) rd->Message = "the commit after: " + MessageOf(rd->Code);
      }
      // A write into U may give up waiting for another reader's transaction that holds U until after
      // the commit (10249). A nested read's count, built on T before the commit, is refused once that
      // commit ended well; nothing else refuses a reader.
      if (nested && commit == 0) {
        EXPECT_TRUE(rd->Code == zfErrDeadlock || rd->Code == zfErrLockTimeout)
            << rd->Code << " " << rd->Message << ": a count read before a commit that ended well was written";
        if (rd->Code == zfErrDeadlock) ++(rd->Kind == kNestedMemo ? refusedMemos : refusedCounts);
      } else {
        EXPECT_TRUE(rd->Code == 0 || rd->Code == zfErrLockTimeout) << rd->Code << " " << rd->Message;
      }
      if (rd->Code != 0) {
        otherFailed = true;
      } else if (rd->Kind == kOutside || nested) {
        modelU.insert(rd->Id);
        if (rd->Kind == kNestedMemo) memos[rd->Id] = memoOf(rd->Id);
        ++keptCounts;
      }
      endAll(rd->Db);
    }
    // A memo's insert refused and rolled back leaves its cursor's cache as before: the same cursor
    // inserts the record again, with its memo, once every reader's transaction ended.
    for (auto& rd : readers) {
      if (rd->Kind != kNestedMemo || rd->Code == 0) continue;
      SCOPED_TRACE(testing::Message() << "the memo of " << rd->Id << " again, after " << rd->Code);
      uint32_t r = rd->Db->TransactionStart(false, false);
      if (r == 0) r = insertWithMemo(rd->U, rd->Id);
      if (r == 0) r = rd->Db->TransactionCommit();
      EXPECT_EQ(r, 0u) << (r ? MessageOf(r) : std::string());
      if (r == 0) {
        modelU.insert(rd->Id);
        memos[rd->Id] = memoOf(rd->Id);
        auto* uc = dynamic_cast<TzfServerTableCursor*>(rd->U);
        auto* h = uc ? dynamic_cast<TzfCachingBlobHandler*>(uc->BlobHandler()) : nullptr;
        EXPECT_TRUE(h == nullptr || h->CacheEntryCount() == 0) << "an entry left in the cursor's BLOB cache";
      }
      endAll(rd->Db);
    }
    if (writes) {
      ++waitedWrites;
      // (Refused, 9218, after a write-out that failed part-way, until the table is closed.)
      if (!(commit != 0 && writeCode == zfErrWriteErr)) {
        EXPECT_EQ(writeCode, 0u) << "a writer that waited for the write-out: " << writeMessage;
      }
      if (writeCode == 0) {
        for (int32_t i = 0; i < writeCount; ++i) modelT.insert(writeFirst + i);
      } else {
        otherFailed = true;
      }
      endAll(writerDb);
    }
    FreeOpened();
    if (HasFailure()) return;
    // A write-out that failed part-way leaves its tables refused until they are closed.
    if (commit != 0 || otherFailed || step % 3 == 2) {
      ASSERT_EQ(S->CloseInactiveTables(), 0u);
      ASSERT_EQ(s2->CloseInactiveTables(), 0u);
      for (TzfServerSession* s : readerSessions) ASSERT_EQ(s->CloseInactiveTables(), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectIds(Db, u"T", modelT));
    ASSERT_NO_FATAL_FAILURE(ExpectIds(Db, u"U", modelU));
    ASSERT_NO_FATAL_FAILURE(ExpectMemos(Db, u"U", memos));
  }
  ASSERT_EQ(S->CloseInactiveTables(), 0u);
  ASSERT_EQ(s2->CloseInactiveTables(), 0u);
  for (TzfServerSession* s : readerSessions) ASSERT_EQ(s->CloseInactiveTables(), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectIds(Db, u"T", modelT));
  ASSERT_NO_FATAL_FAILURE(ExpectIds(Db, u"U", modelU));
  ASSERT_NO_FATAL_FAILURE(ExpectMemos(Db, u"U", memos));
  std::printf("seed %u: %d commits failed, %d reads in windows, %d counts kept in U, %d refused, %d memos refused, "
              "%d writers waited; T %zu, U %zu records, %zu with memos\n",
              aSeed, failed, reads, keptCounts, refusedCounts, refusedMemos, waitedWrites, modelT.size(),
              modelU.size(), memos.size());
}

TEST_P(WriteOutWindowModel, SeededWindowsKeepBothTablesAsTheModel) {
  ASSERT_NO_FATAL_FAILURE(Run(GetParam().Variable ? 201 : 1, 8));
}

TEST_P(WriteOutWindowModel, SlowSeededWindows) {
  ASSERT_NO_FATAL_FAILURE(Run(GetParam().Variable ? 2101 : 2001, 120));
}

INSTANTIATE_TEST_SUITE_P(BothEngines, WriteOutWindowModel,
                         ::testing::Values(TFailedWriteOutCase{"Static", false, 0, 0},
                                           TFailedWriteOutCase{"Variable", true, 0, 0}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// ---- a seeded model of commits whose write-out fails ------------------------------------------

// Table "T" of the sample layout on either engine, written by a second session in transactions that
// insert runs of records (new blocks at the chain's end), empty whole blocks, delete and modify
// records, in nested levels that are committed or rolled back; about half of the commits meet a
// full disk or a failing one (EIO) from a random write call of their write-out on. The model is the
// set of IDs the table holds. Around every commit a storage-order pass of the first session, forward
// or backward, stands in the table; it meets every record that the commit left untouched once and
// nothing that is not in the table before or after it. After every commit every way of reading the
// table meets the model's records, and every few steps also once the tables are opened again.
class FailedWriteOutModel : public FailedWriteOut {
 protected:
  // Every way of reading T (storage order and ByID, both ways; the count) meets exactly aModel.
  void ExpectModel(TzfServerDatabase* aDb, const std::set<int32_t>& aModel, const std::string& aWhen) {
    SCOPED_TRACE(aWhen);
    const std::vector<int32_t> all(aModel.begin(), aModel.end());
    for (const UnicodeString& index : {UnicodeString(), UnicodeString(u"ByID")})
      for (const bool forward : {true, false}) {
        SCOPED_TRACE(testing::Message() << (index.empty() ? "storage order" : "index ByID")
                                        << (forward ? " forward" : " backward"));
        std::vector<int32_t> ids = WalkT(aDb, index, forward);
        std::sort(ids.begin(), ids.end());
        ASSERT_EQ(ids, all);
      }
    TzfServerTableCursor* c = OpenT(aDb);
    uint32_t count = 0;
    EXPECT_EQ(c->GetRecordCount(count, false), 0u);
    EXPECT_EQ(count, uint32_t(aModel.size()));
    Free(c);
  }
  void Run(uint32_t aSeed, int aSteps);
  // What T holds (kept from one seed's run to the next) and the next new ID.
  std::set<int32_t> model = [] {
    std::set<int32_t> m;
    for (int32_t id = 1; id <= kRecords; ++id) m.insert(id);
    return m;
  }();
  int32_t nextId = kRecords + 1;
};

void FailedWriteOutModel::Run(uint32_t aSeed, int aSteps) {
  SCOPED_TRACE(testing::Message() << "seed " << aSeed);
  std::mt19937 rng(aSeed);
  auto pick = [&](int aLo, int aHi) { return std::uniform_int_distribution<int>(aLo, aHi)(rng); };
  TzfServerSession* s2 = OpenSession();
  TzfServerDatabase* db2 = OpenDb(s2);
  int failed = 0, refusedCount = 0, succeeded = 0;
  for (int step = 0; step < aSteps; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    // The reader stands somewhere in a storage-order pass.
    const bool forward = pick(0, 1) == 1;
    TzfServerTableCursor* reader = OpenT(Db);
    ASSERT_EQ(reader->SwitchToIndex(u"", -1, false), 0u);
    auto rb = std::make_unique<Buffer>(reader);
    ASSERT_EQ(forward ? reader->SetToBegin() : reader->SetToEnd(), 0u);
    std::set<int32_t> met;
    auto next = [&] { return forward ? reader->RecordGetNext(zfltNoLock, rb->P) : reader->RecordGetPrior(zfltNoLock, rb->P); };
    uint32_t r = 0;
    for (int i = pick(0, int(model.size())); i > 0 && (r = next()) == 0; --i)
      ASSERT_TRUE(met.insert(IdOf(reader, rb->P)).second);
    ASSERT_EQ(r == 0 || r == zfErrEOF || r == zfErrBOF, true) << r;
    // The second session's transaction, with nested levels.
    TzfServerTableCursor* writer = OpenT(db2);
    ASSERT_EQ(writer->SwitchToIndex(u"", -1, false), 0u);
    auto wb = std::make_unique<Buffer>(writer);
    std::vector<std::set<int32_t>> levels{model};
    std::set<int32_t> touched;  // modified at any level
    ASSERT_EQ(db2->TransactionStart(false, false), 0u);
    auto work = [&](std::set<int32_t>& aModel) {
      switch (std::max(0, pick(-1, 3))) {
        case 0: {  // a run of records at the end, often new blocks
          const int32_t n = pick(1, 60);
          ASSERT_EQ(InsertSampleRecords(*writer, nextId, nextId + n - 1), 0u);
          for (int32_t i = 0; i < n; ++i) aModel.insert(nextId + i);
          nextId += n;
          break;
        }
        case 1: {  // every record of one block
          if (aModel.empty()) break;
          int target = pick(0, int(aModel.size()) - 1);
          ASSERT_EQ(writer->SetToBegin(), 0u);
          uint32_t block = 0;
          while (writer->RecordGetNext(zfltNoLock, wb->P) == 0)
            if (target-- == 0) {
              block = zfRefBlock(writer->RefNr());
              break;
            }
          ASSERT_EQ(writer->SetToBegin(), 0u);
          while (writer->RecordGetNext(zfltNoLock, wb->P) == 0)
            if (zfRefBlock(writer->RefNr()) == block) {
              const int32_t id = IdOf(writer, wb->P);
              ASSERT_EQ(writer->RecordDelete(nullptr), 0u);
              aModel.erase(id);
            }
          break;
        }
        case 2: {  // scattered deletes
          ASSERT_EQ(writer->SetToBegin(), 0u);
          const int every = pick(6, 60);
          while (writer->RecordGetNext(zfltNoLock, wb->P) == 0)
            if (pick(1, every) == 1) {
              const int32_t id = IdOf(writer, wb->P);
              ASSERT_EQ(writer->RecordDelete(nullptr), 0u);
              aModel.erase(id);
            }
          break;
        }
        default: {  // scattered modifies, names of another length
          ASSERT_EQ(writer->SetToBegin(), 0u);
          const int every = pick(6, 60);
          while (writer->RecordGetNext(zfltNoLock, wb->P) == 0)
            if (pick(1, every) == 1) {
              touched.insert(IdOf(writer, wb->P));
              writer->SetFieldFromVariant(wb->P, 1, rtl::Variant(UnicodeString(size_t(pick(1, 20)), u'm')));
              ASSERT_EQ(writer->RecordModify(wb->P, true), 0u);
            }
          break;
        }
      }
    };
    for (int op = pick(1, 3); op > 0; --op) {
      if (pick(0, 2) == 0) {
        // A nested level, committed into its parent or rolled back.
        ASSERT_EQ(db2->TransactionStart(false, false), 0u);
        std::set<int32_t> inner = levels.back();
        for (int k = pick(1, 2); k > 0; --k) ASSERT_NO_FATAL_FAILURE(work(inner));
        if (pick(0, 1) == 0) {
          ASSERT_EQ(db2->TransactionCommit(), 0u);
          levels.back() = std::move(inner);
        } else {
          ASSERT_EQ(db2->TransactionRollback(), 0u);
        }
      } else {
        ASSERT_NO_FATAL_FAILURE(work(levels.back()));
      }
    }
    const std::set<int32_t> before = model;
    const bool fault = pick(0, 1) == 1;
    uint32_t commit = 0;
    {
      TFileFaults faults;
      if (fault) {
        TFileFaults::FailWritesWith(pick(0, 1) ? EIO : ENOSPC);
        TFileFaults::FailWritesFrom(pick(1, 6));
      }
      commit = db2->TransactionCommit();
      TFileFaults::FailWritesFrom(0);
    }
    if (commit != 0) {
      ASSERT_TRUE(fault) << commit;
      ASSERT_EQ(db2->TransactionRollback(), 0u);
      ++failed;
    } else {
      model = levels.back();
      ++succeeded;
    }
    wb.reset();
    Free(writer);
    // The pass goes on to its end.
    while ((r = next()) == 0) {
      const int32_t id = IdOf(reader, rb->P);
      // A record the commit modified may have moved past the pass (variable engine) and be met again.
      EXPECT_TRUE(met.insert(id).second || (commit == 0 && touched.count(id))) << "met twice: " << id;
    }
    const bool refused = r != zfErrEOF && r != zfErrBOF;
    if (refused) {
      ASSERT_NE(commit, 0u) << "a pass refused after a commit that succeeded: " << r;
      ++refusedCount;
    } else {
      for (const int32_t id : before) {
        if (model.count(id) && !touched.count(id)) {
          EXPECT_TRUE(met.count(id)) << "untouched record not met: " << id;
        }
      }
      for (const int32_t id : met) EXPECT_TRUE(before.count(id) || model.count(id)) << "met a record never held: " << id;
    }
    rb.reset();
    Free(reader);
    if (HasFailure()) return;
    if (refused || step % 4 == 3) {
      ASSERT_EQ(S->CloseInactiveTables(), 0u);
      ASSERT_EQ(s2->CloseInactiveTables(), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectModel(Db, model, "after the commit"));
    ASSERT_NO_FATAL_FAILURE(ExpectModel(db2, model, "after the commit, second session"));
  }
  ASSERT_EQ(S->CloseInactiveTables(), 0u);
  ASSERT_EQ(s2->CloseInactiveTables(), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectModel(Db, model, "opened again at the end"));
  std::printf("seed %u: %d commits failed (%d passes refused), %d succeeded, %zu records\n", aSeed, failed,
              refusedCount, succeeded, model.size());
}

TEST_P(FailedWriteOutModel, SeededCommitsWithFailingWriteOutsKeepTheTableAsTheModel) {
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    ASSERT_NO_FATAL_FAILURE(Run(seed + (GetParam().Variable ? 100 : 0), 10));
  }
}

TEST_P(FailedWriteOutModel, SlowSeededCommitsWithFailingWriteOuts) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    ASSERT_NO_FATAL_FAILURE(Run(seed + (GetParam().Variable ? 1100 : 1000), 40));
  }
}

INSTANTIATE_TEST_SUITE_P(BothEngines, FailedWriteOutModel,
                         ::testing::Values(TFailedWriteOutCase{"Static", false, 0, 0},
                                           TFailedWriteOutCase{"Variable", true, 0, 0}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });


// ---- a long read that holds a commit's write-out view past its end ------------------------------
// The second session's commit deletes T's 201..400, adds 1001..1100 and adds 41 to U; its write-out
// ends well while a walk of T outside a transaction (another session, its own thread) stays 3 s at
// its first record, past the commit's wait for the readers inside: the commit answers while the walk
// still reads the state before it (600 records).
class AViewSwitchWaitingForALongRead : public ALongReadAcrossTheEndOfAWriteOut {
 protected:
  void SetUp() override {
    ALongReadAcrossTheEndOfAWriteOut::SetUp();
    auto dict = SampleDictionary();
    if (GetParam().Variable)
      dynamic_cast<TzfHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
          ->SetRecordEngine(u"Variable");
    ASSERT_EQ(BuildSampleTable(*Db, u"U", 40, false, dict.get()), 0u);
  }
  TzfServerTableCursor* OpenOn(TzfServerDatabase* aDb, const char16_t* aTable, TzfOpenMode aMode, uint32_t aMs) {
    TzfAbstractCursor* opened = nullptr;
    EXPECT_EQ(aDb->CursorOpen(opened, aTable, u"", aMode, smShared, aMs, false), 0u);
    auto* c = dynamic_cast<TzfServerTableCursor*>(opened);
    if (c) Cursors.push_back(c);
    return c;
  }
  // Runs the commit of db2 (T and U) with the walk of aReader inside; aInside runs on the walk's
  // thread at its first record once the commit answered, aAfter on the test's thread meanwhile.
  // The walk's IDs go to aMet; the walk's answer.
  // aMemos: U's record 41 with memos (else without).
  uint32_t CommitBesideTheWalk(TzfServerDatabase* aDb2, TzfServerTableCursor* aReader, std::vector<int32_t>& aMet,
                               const std::function<void()>& aInside, const std::function<void()>& aAfter,
                               bool aMemos = true) {
    TzfServerTableCursor* u = OpenOn(aDb2, u"U", omReadWrite, 2000);
    EXPECT_EQ(aMemos ? InsertSampleRecords(*u, 41, 41) : Insert(u, 41, u"n"), 0u);
    if (!aMemos) Free(std::exchange(u, nullptr));
    UWriter = u;
    std::atomic<bool> started{false}, answered{false};
    uint32_t walkCode = 1;
    std::thread walker;
    CommitWithHook(aDb2, ENOSPC, [&] {
      walker = std::thread([&] {
        std::string text;
        walkCode = WalkInOneOperation(aReader, [&](int32_t aID) {
          if (aMet.empty()) {
            started = true;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
            while (!answered && std::chrono::steady_clock::now() < until)
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            if (aInside) aInside();
          }
          aMet.push_back(aID);
        }, text);
        started = true;
      });
      while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    answered = true;
    if (aAfter) aAfter();
    walker.join();
    if (UWriter) Free(std::exchange(UWriter, nullptr));
    return walkCode;
  }
  // The committing session's cursor of U while it is open (CommitBesideTheWalk with memos).
  TzfServerTableCursor* UWriter = nullptr;
  uint32_t Count(TzfServerTableCursor* aC, uint32_t& aCount) { return aC->GetRecordCount(aCount, false); }
  void FreeTheCommitterMeanwhile(bool aMemos);
};

// Each on a session and thread of its own, begun once the commit answered, with a deadline of
// 700 ms while the walk stays inside 1.5 s more: a count of T and of U outside a transaction, a
// snapshot's count of T, an insert into U in a transaction.
// None waits for the walk: each is served at once, the counts as the commit left the tables.
TEST_P(AViewSwitchWaitingForALongRead, OthersDoNotWaitForTheWalk) {
  TzfServerDatabase* db2 = nullptr;
  TzfServerTableCursor* writer = nullptr;
  ASSERT_NO_FATAL_FAILURE(BeginTheCommit(db2, writer));
  TzfServerTableCursor* reader = OpenOn(OpenDb(OpenSession()), u"T", omReadOnly, 60000);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->SwitchToIndex(u"", -1, false), 0u);
  enum TKind { kCount, kSnapshotCount, kInsert };
  struct TCase {
    const char* Name;
    const char16_t* Table;
    TKind Kind;
    uint32_t Want;
    uint32_t Code = 1, Count = 0;
    int64_t Ms = 0;
    TzfServerDatabase* Db = nullptr;
    TzfServerTableCursor* C = nullptr;
  };
  std::vector<TCase> cases{{"count of T", u"T", kCount, 500},
                           {"count of U", u"U", kCount, 41},
                           {"snapshot's count of T", u"T", kSnapshotCount, 500},
                           {"insert into U", u"U", kInsert, 0}};
  for (TCase& c : cases) {
    c.Db = OpenDb(OpenSession());
    ASSERT_TRUE(c.C = OpenOn(c.Db, c.Table, c.Kind == kInsert ? omReadWrite : omReadOnly, 700));
  }
  std::vector<int32_t> met;
  const uint32_t walk = CommitBesideTheWalk(db2, reader, met, nullptr, [&] {
    std::vector<std::thread> threads;
    for (TCase& c : cases)
      threads.emplace_back([&c, this] {
        const auto start = std::chrono::steady_clock::now();
        switch (c.Kind) {
          case kCount:
            c.Code = Count(c.C, c.Count);
            break;
          case kSnapshotCount:
            c.Code = c.Db->TransactionStart(false, true);
            if (c.Code == 0) c.Code = Count(c.C, c.Count);
            c.Db->TransactionRollback();
            break;
          case kInsert:
            c.Code = c.Db->TransactionStart(false, false);
            if (c.Code == 0) c.Code = Insert(c.C, 42, u"n");
            if (c.Code == 0) {
              c.Code = c.Db->TransactionCommit();
            } else {
              c.Db->TransactionRollback();
            }
            break;
        }
        c.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      });
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(walk, 0u);
  EXPECT_EQ(met.size(), 600u);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Code, 0u) << "after " << c.Ms << " ms";
    if (c.Code == 0 && c.Kind != kInsert) {
      EXPECT_EQ(c.Count, c.Want);
    }
  }
  Free(writer);
}

// The walk itself, at its first record once the commit answered, counts U on another session's
// cursor (deadline 1.5 s), on its own thread.
// The walk's thread waits for nothing of its own.
TEST_P(AViewSwitchWaitingForALongRead, TheWalkReadsAnotherTableOfTheCommit) {
  TzfServerDatabase* db2 = nullptr;
  TzfServerTableCursor* writer = nullptr;
  ASSERT_NO_FATAL_FAILURE(BeginTheCommit(db2, writer));
  TzfServerTableCursor* reader = OpenOn(OpenDb(OpenSession()), u"T", omReadOnly, 60000);
  TzfServerTableCursor* other = OpenOn(OpenDb(OpenSession()), u"U", omReadOnly, 1500);
  ASSERT_TRUE(reader && other);
  ASSERT_EQ(reader->SwitchToIndex(u"", -1, false), 0u);
  uint32_t code = 1, count = 0;
  std::vector<int32_t> met;
  const uint32_t walk = CommitBesideTheWalk(db2, reader, met, [&] { code = Count(other, count); }, nullptr);
  EXPECT_EQ(walk, 0u);
  EXPECT_EQ(met.size(), 600u);
  EXPECT_EQ(code, 0u);
  if (code == 0) {
    EXPECT_TRUE(count == 40 || count == 41) << count;
  }
  Free(writer);
}

// The committing session's cursors of T and U, its database and its session are freed while the
// walk still reads the commit's view; the walk then leaves and the view goes.
// Nothing it touches is gone (AddressSanitizer), and a fresh cursor meets T and U as the commit
// left them. aMemos: the commit deletes 201..400 and adds 1001..1100 with memos, and U's 41 with
// memos; else it adds 1001..1100 and U's 41 without.
void AViewSwitchWaitingForALongRead::FreeTheCommitterMeanwhile(bool aMemos) {
  TzfServerDatabase* db2 = nullptr;
  TzfServerTableCursor* writer = nullptr;
  if (aMemos) {
    ASSERT_NO_FATAL_FAILURE(BeginTheCommit(db2, writer));
  } else {
    db2 = OpenDb(OpenSession());
    writer = OpenT(db2);
    ASSERT_EQ(db2->TransactionStart(false, false), 0u);
    for (int32_t id = 1001; id <= 1100; ++id) ASSERT_EQ(Insert(writer, id, u"n"), 0u);
  }
  TzfServerSession* s2 = Sessions.back();  // (db2's)
  TzfServerTableCursor* reader = OpenOn(OpenDb(OpenSession()), u"T", omReadOnly, 60000);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->SwitchToIndex(u"", -1, false), 0u);
  std::vector<int32_t> met;
  const uint32_t walk = CommitBesideTheWalk(db2, reader, met, nullptr, [&] {
    if (UWriter) Free(std::exchange(UWriter, nullptr));
    Free(writer);
    std::erase(Dbs, db2);
    db2->Free();
    std::erase(Sessions, s2);
    s2->Free();
  }, aMemos);
  EXPECT_EQ(walk, 0u);
  EXPECT_EQ(met.size(), 600u);
  EXPECT_EQ(WalkT(Db, u"ByID", true).size(), aMemos ? 500u : 700u);
  TzfServerTableCursor* u = OpenOn(Db, u"U", omReadOnly, 2000);
  uint32_t count = 0;
  ASSERT_TRUE(u);
  EXPECT_EQ(Count(u, count), 0u);
  EXPECT_EQ(count, 41u);
}

TEST_P(AViewSwitchWaitingForALongRead, TheCommittersSessionFreedMeanwhile) {
  FreeTheCommitterMeanwhile(false);
}

// Freeing the cursors that wrote memos frees their BLOB handlers' cache tables, which the commit
// wrote too.
TEST_P(AViewSwitchWaitingForALongRead, TheCommittersSessionFreedMeanwhileAfterMemos) {
  FreeTheCommitterMeanwhile(true);
}

// The same walk across the commit's write-out, which ends well or fails.
class ASecondCommitBesideAPinnedView : public AViewSwitchWaitingForALongRead {};

// While the walk is still inside, after the first commit answered, a third session's commit
// deletes T's 1..200 (the blocks the walk reads next, their memos freed) and adds 2001..2100 with
// memos, and the walk goes on only once that commit answered: 0, or a lock timeout (a whole walk
// holds its table against commits, as when no view is pinned). The walk meets exactly T as before
// the first commit; T then holds what the commits that answered 0 left.
TEST_P(ASecondCommitBesideAPinnedView, OfTheSameBlocksWhileTheWalkReadsSlow) {
  TzfServerDatabase* db2 = nullptr;
  TzfServerTableCursor* writer = nullptr;
  ASSERT_NO_FATAL_FAILURE(BeginTheCommit(db2, writer));
  std::set<int32_t> before;
  {
    TzfServerTableCursor* c = OpenOn(Db, u"T", omReadOnly, 2000);
    ASSERT_TRUE(c);
    Buffer b(c);
    uint32_t r = c->SetToBegin();
    while (r == 0 && (r = c->RecordGetNext(zfltNoLock, b.P)) == 0) before.insert(IdOf(c, b.P));
    ASSERT_EQ(r, zfErrEOF);
    ASSERT_EQ(before.size(), 600u);
  }
  TzfServerTableCursor* reader = OpenOn(OpenDb(OpenSession()), u"T", omReadOnly, 60000);
  TzfServerDatabase* db3 = OpenDb(OpenSession());
  TzfServerTableCursor* w3 = OpenT(db3);
  ASSERT_TRUE(reader && w3);
  ASSERT_EQ(reader->SwitchToIndex(u"", -1, false), 0u);
  ASSERT_EQ(w3->SwitchToIndex(u"ByID", -1, false), 0u);
  std::atomic<bool> secondDone{false};
  uint32_t second = 1;
  std::string secondStep;
  std::vector<int32_t> met;
  const uint32_t walk = CommitBesideTheWalk(db2, reader, met, [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!secondDone && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }, [&] {
    uint32_t r = db3->TransactionStart(false, false);
    Buffer b(w3);
    if (r == 0) r = w3->SetToBegin();
    while (r == 0 && (r = w3->RecordGetNext(zfltNoLock, b.P)) == 0)
      if (IdOf(w3, b.P) <= 200) r = w3->RecordDelete(nullptr);
    if (r != zfErrEOF) secondStep = "the deletes";
    if (r == zfErrEOF) r = InsertSampleRecords(*w3, 2001, 2100);
    if (r != 0 && secondStep.empty()) secondStep = "the inserts";
    if (r == 0) secondStep = "the commit";
    second = r == 0 ? db3->TransactionCommit() : r;
    if (second != 0) db3->TransactionRollback();
    secondDone = true;
  });
  EXPECT_EQ(walk, 0u);
  EXPECT_TRUE(second == 0 || (second == zfErrLockTimeout && secondStep == "the commit")) << second << secondStep;
  std::vector<int32_t> sorted = met;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, std::vector<int32_t>(before.begin(), before.end()));
  std::set<int32_t> model = before;
  if (GetParam().FailAt == 0) {
    for (int32_t id = 201; id <= 400; ++id) model.erase(id);
    for (int32_t id = 1001; id <= 1100; ++id) model.insert(id);
  }
  if (second == 0) {
    for (int32_t id = 1; id <= 200; ++id) model.erase(id);
    for (int32_t id = 2001; id <= 2100; ++id) model.insert(id);
  }
  EXPECT_EQ(WalkT(Db, u"ByID", true), std::vector<int32_t>(model.begin(), model.end()));
  std::vector<int32_t> stored = WalkT(Db, u"", true);
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, std::vector<int32_t>(model.begin(), model.end()));
  Free(writer);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, ASecondCommitBesideAPinnedView,
                         ::testing::ValuesIn(kEndsWellAndFails),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

INSTANTIATE_TEST_SUITE_P(BothEngines, AViewSwitchWaitingForALongRead,
                         ::testing::Values(TFailedWriteOutCase{"Static", false, 0, 0},
                                           TFailedWriteOutCase{"Variable", true, 0, 0}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

}  // namespace
}  // namespace zf::test
