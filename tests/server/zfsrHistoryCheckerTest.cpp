// The history checker: sessions on their own threads read and write two tables (one of each record
// engine) in every way the server offers, with commits whose write-out fails at a chosen write call
// (ENOSPC or EIO) and small caches. Every operation and what it answered is recorded (stamps from
// one clock before and after each call); after the run the whole history is judged:
// - a read meets only values a commit that answered 0 wrote, and of each record a version that was
//   the committed one at some instant of the read (of a snapshot: of the view it took at its
//   start); a session's own uncommitted writes are read exactly as it made them;
// - a pass (any order, any way of stepping, from a place set by a step, a key, a locate or a
//   bookmark, in both directions) meets no record twice and every record no commit touched while
//   it ran; a count (the engines', or one that walks through a filter in any order, also in one
//   long operation across a commit's end) is the count of a committed state of that span;
// - every pass of one table in one snapshot meets the same records;
// - a fresh engine afterwards finds every table exactly as the commits that answered 0 left it.
// Packs and restructures run beside, on a table no other session uses meanwhile.
//
// Writers own their records (the IDs of their range), so every version of a record comes from
// one session in its order; a version number is unique in the run and the record carries a name
// derived from ID and version, so a torn record is told from a sound one.
//
// The short form runs a few seconds per seed; HistoryCheckerSlow runs ZF_HISTORY_SEEDS seeds
// (default 12) of ZF_HISTORY_MS milliseconds (default 8000) from ZF_HISTORY_FIRST. ZF_HISTORY_SEED
// replays one seed in the short form. A failure names its seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdKeyDescriptor.h"
#include "dictionary/zfsdStorageDescriptor.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllStreams.h"
#include "mapping/zfsdTableMapperDescriptor.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTableCursor.h"
#include "storage/zfsrFileImpl.h"
#include "storage/zfsrTimeoutHandling.h"
#include "tests/server/zfsrFileFaultTestUtil.h"
#include "tests/server/zfsrServerCursorTestUtil.h"

namespace zf::test {
namespace {

// ---- the crossings ----------------------------------------------------------------------------
// A crossing with a known fault is off in the short form (and in the long one) until its mend is
// in; ZF_HISTORY_ON (names separated by commas, or "all") turns it on.
//
// Commits whose write-out fails run beside every other session's reads and writes; off: such a
// commit runs while every other session waits between its operations.
constexpr bool kReadsBesideFailingWriteOuts = true;
// Snapshot passes in storage order (off: snapshots read in index order only).
constexpr bool kSnapshotPassesInStorageOrder = true;
// Places set by a bookmark, a key or a locate go on in storage order (off: in index order only;
// a place set by steps goes on in every order).
constexpr bool kKeyedPlacesInStorageOrder = true;
// Deletes of a block's records by a pass in storage order outside a transaction, beside the other
// sessions' inserts (off: such deletes run inside a transaction, found by key).
constexpr bool kDeletePassesOutsideTransactions = true;

struct TDimensions {
  bool ReadsBesideFailingWriteOuts = kReadsBesideFailingWriteOuts;
  bool SnapshotPassesInStorageOrder = kSnapshotPassesInStorageOrder;
  bool KeyedPlacesInStorageOrder = kKeyedPlacesInStorageOrder;
  bool DeletePassesOutsideTransactions = kDeletePassesOutsideTransactions;

  static TDimensions FromEnvironment() {
    TDimensions d;
    const char* v = std::getenv("ZF_HISTORY_ON");
    const std::string on = v ? v : "";
    const auto has = [&](const char* aName) {
      return on == "all" || ("," + on + ",").find(std::string(",") + aName + ",") != std::string::npos;
    };
    d.ReadsBesideFailingWriteOuts |= has("ReadsBesideFailingWriteOuts");
    d.SnapshotPassesInStorageOrder |= has("SnapshotPassesInStorageOrder");
    d.KeyedPlacesInStorageOrder |= has("KeyedPlacesInStorageOrder");
    d.DeletePassesOutsideTransactions |= has("DeletePassesOutsideTransactions");
    return d;
  }
  std::string Text() const {
    std::string s;
    if (ReadsBesideFailingWriteOuts) s += " ReadsBesideFailingWriteOuts";
    if (SnapshotPassesInStorageOrder) s += " SnapshotPassesInStorageOrder";
    if (KeyedPlacesInStorageOrder) s += " KeyedPlacesInStorageOrder";
    if (DeletePassesOutsideTransactions) s += " DeletePassesOutsideTransactions";
    return s.empty() ? " none" : s;
  }
};

// ---- write calls that fail -------------------------------------------------------------------

// A thread's write calls (or any thread's but the flush thread's) fail from a chosen one on.
struct TWriteFaults {
  std::atomic<int64_t> Armed{-1};  // -1: none; 0: any thread; else the thread's number
  std::atomic<int64_t> Left{0};    // write calls that still succeed
  std::atomic<int> Errno{ENOSPC};
  std::atomic<int64_t> Failed{0};  // calls failed since the start
};

TWriteFaults& Faults() {
  static TWriteFaults faults;
  return faults;
}

int64_t ThreadNumber() {
  static std::atomic<int64_t> next{1};
  thread_local const int64_t number = next.fetch_add(1);
  return number;
}

ssize_t HistoryPWrite(int aFd, const void* aBuffer, size_t aCount, off_t aOffset) {
  TWriteFaults& f = Faults();
  const int64_t armed = f.Armed.load();
  if (armed >= 0 && (armed == 0 ? !OnFlushThread() : armed == ThreadNumber()) && f.Left.fetch_sub(1) <= 0) {
    f.Failed.fetch_add(1);
    errno = f.Errno.load();
    return -1;
  }
  return zfSystemFileCalls().PWrite(aFd, aBuffer, aCount, aOffset);
}

// Arms the faults for its lifetime: the aCall-th write call (from 1) of this thread (aAnyThread:
// of any thread) and every later one fail with aErrno.
class TArmedWrites {
 public:
  TArmedWrites(int64_t aCall, int aErrno, bool aAnyThread) {
    TWriteFaults& f = Faults();
    f.Errno.store(aErrno);
    f.Left.store(aCall - 1);
    f.Armed.store(aAnyThread ? 0 : ThreadNumber());
  }
  ~TArmedWrites() { Faults().Armed.store(-1); }
};

// ---- a gate: shared entries, and exclusive ones that wait for them and hold new ones back -----

class TGate {
 public:
  void LockShared() {
    std::unique_lock<std::mutex> l(gM);
    gC.wait(l, [&] { return !gExclusive && gWaiting == 0; });
    ++gShared;
  }
  void UnlockShared() {
    std::lock_guard<std::mutex> l(gM);
    if (--gShared == 0) gC.notify_all();
  }
  void Lock() {
    std::unique_lock<std::mutex> l(gM);
    ++gWaiting;
    gC.wait(l, [&] { return !gExclusive && gShared == 0; });
    --gWaiting;
    gExclusive = true;
  }
  void Unlock() {
    std::lock_guard<std::mutex> l(gM);
    gExclusive = false;
    gC.notify_all();
  }

 private:
  std::mutex gM;
  std::condition_variable gC;
  int gShared = 0, gWaiting = 0;
  bool gExclusive = false;
};

class TGateHold {
 public:
  TGateHold(TGate& aGate, bool aExclusive) : ghGate(aGate), ghExclusive(aExclusive) {
    aExclusive ? aGate.Lock() : aGate.LockShared();
  }
  ~TGateHold() { ghExclusive ? ghGate.Unlock() : ghGate.UnlockShared(); }

 private:
  TGate& ghGate;
  bool ghExclusive;
};

// ---- the tables ---------------------------------------------------------------------------------

enum : int32_t { fID, fVer, fName };
constexpr int32_t kTables = 2;  // 0: static record engine, 1: variable
const char16_t* const kTableNames[kTables] = {u"HS", u"HV"};
constexpr int32_t kInitialRecords = 700;

// ID, Ver, Name (its length follows the version: modifies grow and shrink records); unique
// "ByID", "ByName" with duplicates; aExtra a further field at the end (a restructure adds and
// drops it).
std::unique_ptr<TzfServerDataDict> HistoryDictionary(bool aVariable, bool aExtra) {
  auto d = std::make_unique<TzfServerDataDict>();
  d->tdFieldsDescriptor->AddField(u"ID", u"", zftInt32, 0, 0, true, nullptr);
  d->tdFieldsDescriptor->AddField(u"Ver", u"", zftInt32, 0, 0, true, nullptr);
  d->tdFieldsDescriptor->AddField(u"Name", u"", zftWideString, 60, 0, false, nullptr);
  if (aExtra) d->tdFieldsDescriptor->AddField(u"Extra", u"", zftInt32, 0, 0, false, nullptr);
  auto* ix = d->EnsureIndicesDescriptor();
  dynamic_cast<TzfCompKeyDescriptor&>(*ix->AddIndex(u"ByID", 0, idNone, u"")->idKeyDescriptor).Add(fID);
  dynamic_cast<TzfCompKeyDescriptor&>(*ix->AddIndex(u"ByName", 0, idAll, u"")->idKeyDescriptor).Add(fName);
  if (aVariable)
    dynamic_cast<TzfHeapRecordDescriptor*>(d->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
        ->SetRecordEngine(u"Variable");
  return d;
}

std::u16string NameOf(int32_t aID, int32_t aVer) {
  const uint32_t h = uint32_t(aVer) * 2654435761u;
  std::u16string s(1 + (h >> 9) % 58, u'a');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char16_t(u'a' + (uint32_t(aID) * 31 + uint32_t(aVer) * 17 + i * 7) % 26);
  return s;
}

// ---- the history --------------------------------------------------------------------------------

using TStamp = int64_t;
using TVersions = std::map<int32_t, int32_t>;  // ID -> version (0: deleted)

// One commit (explicit or implicit) and what it answered.
struct TCommitEvent {
  int32_t Table = 0;
  int32_t Session = 0;
  TStamp Begin = 0, End = 0;
  uint32_t Code = 0;
  bool Armed = false;  // its write-out was to fail
  TVersions Writes;    // the transaction's last version of every record it wrote
  std::string What;
};

// One read: records met (a pass, a place's two directions, single records) or a count.
struct TReadEvent {
  int32_t Table = 0;
  int32_t Session = 0;
  std::string What;
  TStamp Begin = 0, End = 0;
  TStamp ViewBegin = 0, ViewEnd = 0;  // the view was taken in here (a snapshot's: start to first read)
  bool Full = false;                  // meant to meet every record
  bool ByName = false;                // in the order of names, where a modify moves its record
  bool IsCount = false;
  uint32_t Count = 0;
  uint32_t Code = 0;  // how it ended: 0, EOF/BOF, or the failure
  int64_t Snapshot = 0;
  std::vector<std::pair<int32_t, int32_t>> Met;  // (ID, version) in the order met; version -1: torn
  TVersions Own;  // the session's own uncommitted writes this read sees
};

struct THistory {
  std::vector<TCommitEvent> Commits;
  std::vector<TReadEvent> Reads;
  int64_t Operations = 0, Refused = 0, Packs = 0, PacksFailed = 0, Restructures = 0, ArmedCommits = 0;
  int64_t Deadlocks = 0;  // writes in a transaction refused 10255 (DeadlockOfUpgrades)
  int64_t ViewRefusals = 0;  // of those, writes after a read of a write-out's view that ended well
  std::vector<std::string> Errors;  // writes answered with an error that is no refusal
};

bool RefusalCode(uint32_t aCode) {
  // A table refused after a failed write-out until its cursors close, a lock not had in time, a
  // transaction another commit's failed write-out marked failed, a table a pack holds. (The level
  // that gives way when two transactions that read a table both ask to write it is judged apart:
  // DeadlockOfUpgrades.)
  return aCode == zfErrWriteErr || aCode == zfErrLockTimeout || aCode == zfErrTransactionCorrupt ||
         aCode == zfErrLocked || aCode == zfErrNeedExclAccess;
}

// A write in a transaction that read the table first asks to upgrade its shared link; when another
// transaction's upgrade of that table already waits (for this one's shared link), this one's level
// is rolled back and the write answers 10255: a deadlock of two upgrades. Both writers read their
// own records before changing them, and readers in transactions hold shared links too, so two
// writers' transactions that meet on a table may meet so. A write after a read served another
// commit's write-out view answers 10255 too once that write-out ended well (the read met a state the
// commit replaced). The transaction is then rolled back, as the client is told to.
bool DeadlockOfUpgrades(uint32_t aCode) { return aCode == zfErrDeadlock; }

// ---- the sessions -------------------------------------------------------------------------------

struct TRun;

class TSession {
 public:
  TSession(TRun& aRun, int32_t aNumber, uint32_t aSeed)
      : sRun(aRun), sNumber(aNumber), sRnd(aSeed), sCountRnd(aSeed ^ 0x9E3779B9u) {}
  virtual ~TSession() = default;
  virtual void Step() = 0;

  TzfServerDatabase* Db = nullptr;
  THistory History;

 protected:
  TStamp Now();
  uint32_t Pick(uint32_t aBelow) { return aBelow ? sRnd() % aBelow : 0; }
  TzfServerTableCursor* OpenCursor(int32_t aTable, uint32_t& aCode, TzfOpenMode aMode = omReadWrite);
  // A record of aC as (ID, version), version -1 when torn.
  static std::pair<int32_t, int32_t> Decode(TzfAbstractCursor& aC, const uint8_t* aRec);
  // Walks aC from its place to the end in aForward's direction (single steps, or batches of
  // records forwards), appending to aRead.
  uint32_t Walk(TzfServerTableCursor& aC, uint8_t* aRec, bool aForward, bool aBatches, TReadEvent& aRead);
  // A whole pass in aIndex's order ("" storage order) into aRead (Begin/End/Code set).
  void Pass(int32_t aTable, const UnicodeString& aIndex, bool aForward, bool aBatches, TReadEvent& aRead);
  // The same in one operation (sbcIterate) that stays at its first record past a commit's wait for
  // the readers inside (a second): the read meets one state of the table, the one it began in.
  void LongPass(int32_t aTable, const UnicodeString& aIndex, bool aForward, TReadEvent& aRead);
  // A pass from a place set by aHow ("step", "key", "locate", "bookmark") on a record of aIDs: the
  // record, then both directions from it.
  void PlacePass(int32_t aTable, const UnicodeString& aIndex, const std::string& aHow,
                 const std::vector<int32_t>& aIDs, TReadEvent& aRead);
  // A count: the engines' (the record count, aIndex's key count), or one that walks through a
  // filter that keeps every record in aIndex's order ("" storage order), some of those in one long
  // operation that stays at a record of its way (any of the table's last pass) past a commit's
  // wait for the readers inside (a second): a commit on both sides of that place changes the count
  // of each side.
  void CountRead(int32_t aTable, const UnicodeString& aIndex, TReadEvent& aRead);
  // The read ended with aCode: its end stamp, and its own span as its view unless one was set.
  void Ended(TReadEvent& aRead, uint32_t aCode) {
    aRead.End = Now();
    aRead.Code = aCode;
    if (aRead.ViewEnd == 0) {
      aRead.ViewBegin = aRead.Begin;
      aRead.ViewEnd = aRead.End;
    }
  }
  // Keeps the read in the history; false when it was refused (nothing read).
  bool Keep(TReadEvent aRead);
  uint32_t SetToID(TzfServerTableCursor& aC, uint8_t* aRec, int32_t aID);

  TRun& sRun;
  int32_t sNumber;
  std::mt19937 sRnd;
  // The counts' own choices, apart from sRnd so that the other operations of a seed stay as they were.
  std::mt19937 sCountRnd;
  std::vector<int32_t> sSeen[kTables];  // IDs met by the last pass of each table
};

struct TRun {
  TDimensions Dims;
  uint32_t Seed = 0;
  std::atomic<TStamp> Clock{1};
  std::atomic<int32_t> NextVersion{1};
  std::atomic<int64_t> NextSnapshot{1};
  std::atomic<bool> Stop{false};
  TGate Global;
  TGate Tables[kTables];
  bool Extra[kTables] = {false, false};  // the extra field is there (changed only under the table's gate)
};

TStamp TSession::Now() { return sRun.Clock.fetch_add(1); }

TzfServerTableCursor* TSession::OpenCursor(int32_t aTable, uint32_t& aCode, TzfOpenMode aMode) {
  TzfAbstractCursor* c = nullptr;
  aCode = Db->CursorOpen(c, kTableNames[aTable], u"", aMode, smShared, 10000, false);
  return aCode == 0 ? static_cast<TzfServerTableCursor*>(c) : nullptr;
}

std::pair<int32_t, int32_t> TSession::Decode(TzfAbstractCursor& aC, const uint8_t* aRec) {
  const int32_t id = aC.GetFieldAsVariant(aRec, fID).AsInteger();
  const int32_t ver = aC.GetFieldAsVariant(aRec, fVer).AsInteger();
  const std::u16string name = aC.GetFieldAsVariant(aRec, fName).AsString();
  return {id, name == NameOf(id, ver) ? ver : -1};
}

uint32_t TSession::Walk(TzfServerTableCursor& aC, uint8_t* aRec, bool aForward, bool aBatches, TReadEvent& aRead) {
  if (!aBatches) {
    for (;;) {
      const uint32_t r = aForward ? aC.RecordGetNext(zfltNoLock, aRec) : aC.RecordGetPrior(zfltNoLock, aRec);
      if (r != 0) return r;
      aRead.Met.push_back(Decode(aC, aRec));
      if (aRead.Met.size() > 200000) return 1;  // a walk that does not end
    }
  }
  TzfFieldsDescriptor& fields = *aC.acGetTableDescriptor()->tdFieldsDescriptor;
  const uint32_t length = uint32_t(fields.GetRecordLength());
  TzfMemoryStream ms;
  for (;;) {
    if (const uint32_t r = aC.RecordGetBatch(200 + int32_t(Pick(4000)), 0, ms, int32_t(Pick(40)), aForward)) return r;
    const uint8_t* m = static_cast<const uint8_t*>(ms.Memory());
    const auto cardinal = [&](int64_t aAt) {
      uint32_t v = 0;
      std::memcpy(&v, m + aAt, 4);
      return v;
    };
    if (ms.Size() < 8) return 2;
    const uint32_t code = cardinal(0), count = cardinal(4);
    int64_t at = 8;
    for (uint32_t i = 0; i < count; ++i) {
      if (at + 4 > ms.Size()) return 3;
      const uint32_t l = cardinal(at);
      if (l < length || at + 4 + l > ms.Size()) return 3;
      aRead.Met.push_back(Decode(aC, m + at + 4));
      at += 4 + l;
    }
    if (code != 0) return code;
    if (count == 0) return 4;  // a batch that brings nothing and does not end
  }
}

void TSession::Pass(int32_t aTable, const UnicodeString& aIndex, bool aForward, bool aBatches, TReadEvent& aRead) {
  aRead.Table = aTable;
  aRead.Full = true;
  aRead.ByName = aIndex == u"ByName";
  aRead.What += " pass " + (aIndex.empty() ? std::string("storage order") : rtl::u8(aIndex)) +
                (aForward ? " forwards" : " backwards") + (aBatches ? " in batches" : "");
  aRead.Begin = Now();
  uint32_t r = 0;
  TzfServerTableCursor* c = OpenCursor(aTable, r, omReadOnly);
  if (c) {
    uint8_t* rec = c->RecordBufferAlloc();
    r = c->SwitchToIndex(aIndex, -1, false);
    if (r == 0) r = aForward ? c->SetToBegin() : c->SetToEnd();
    if (r == 0) r = Walk(*c, rec, aForward, aBatches, aRead);
    c->RecordBufferFree(rec);
    c->Free();
  }
  Ended(aRead, r);
}

void TSession::LongPass(int32_t aTable, const UnicodeString& aIndex, bool aForward, TReadEvent& aRead) {
  aRead.Table = aTable;
  aRead.Full = true;
  aRead.ByName = aIndex == u"ByName";
  aRead.What += " pass in one long operation, " + (aIndex.empty() ? std::string("storage order") : rtl::u8(aIndex)) +
                (aForward ? " forwards" : " backwards");
  aRead.Begin = Now();
  uint32_t r = 0;
  TzfServerTableCursor* c = OpenCursor(aTable, r, omReadOnly);
  if (c) {
    r = c->SwitchToIndex(aIndex, -1, false);
    if (r == 0) {
      std::vector<uint8_t> buf(c->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength());
      uint8_t* p = buf.data();
      // Begun inside a write-out of the table when one comes soon (a commit waits for the readers
      // inside before its write-out, not after it).
      if (auto* root = dynamic_cast<TzfTransLockTable*>(c->Table()))
        for (int i = 0; i < 200 && root->srtWriteOutsOpen.load() == 0; ++i)
          std::this_thread::sleep_for(std::chrono::microseconds(500));
      // (An internal walk: the deadline a public operation would set, for a whole pass in a small
      // cache.)
      zfSetTimeout(60000, true);
      try {
        c->sbcIterate(&p, [&](void*, int64_t, const uint8_t* aRecord) {
          if (aRead.Met.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
          aRead.Met.push_back(Decode(*c, aRecord));
          return TzfRecordIteratorResult::rirContinue;
        }, !aForward, nullptr);
        r = zfErrEOF;
      } catch (const EzfBaseException& e) {
        r = e.ErrorCode();
      }
    }
    c->Free();
  }
  Ended(aRead, r);
}

uint32_t TSession::SetToID(TzfServerTableCursor& aC, uint8_t* aRec, int32_t aID) {
  std::vector<uint8_t> key(aRec, aRec + aC.acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength());
  aC.SetFieldFromVariant(key.data(), fID, rtl::Variant(aID));
  uint32_t r = aC.SwitchToIndex(u"ByID", -1, false);
  if (r == 0) r = aC.SetToKey(skaEqualFirst, 1, 0, false, key.data());
  if (r == 0) r = aC.RecordGetNext(zfltNoLock, aRec);
  if (r == 0 && aC.GetFieldAsVariant(aRec, fID).AsInteger() != aID) r = zfErrRecNotFound;
  return r;
}

void TSession::PlacePass(int32_t aTable, const UnicodeString& aIndex, const std::string& aHow,
                         const std::vector<int32_t>& aIDs, TReadEvent& aRead) {
  aRead.Table = aTable;
  aRead.Full = true;
  aRead.ByName = aIndex == u"ByName";
  aRead.What += " place set by " + aHow + " in " + (aIndex.empty() ? std::string("storage order") : rtl::u8(aIndex)) +
                (aHow == "step" ? ", then on" : ", both ways");
  aRead.Begin = Now();
  uint32_t r = 0;
  TzfServerTableCursor* c = OpenCursor(aTable, r, omReadOnly);
  if (c) {
    uint8_t* rec = c->RecordBufferAlloc();
    const auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(Pick(2000))); };
    if (aHow == "step") {
      // Steps to a place, waits there, goes on from it.
      const uint32_t steps = 1 + Pick(uint32_t(std::max<size_t>(aIDs.size(), 1)));
      r = c->SwitchToIndex(aIndex, -1, false);
      if (r == 0) r = c->SetToBegin();
      for (uint32_t i = 0; i < steps && r == 0; ++i)
        if ((r = c->RecordGetNext(zfltNoLock, rec)) == 0) aRead.Met.push_back(Decode(*c, rec));
      if (r == 0) {
        pause();
        r = Walk(*c, rec, true, false, aRead);
      }
    } else {
      const int32_t id = aIDs.empty() ? 1 : aIDs[Pick(uint32_t(aIDs.size()))];
      uint8_t bookmark[TzfServerTableCursor::kBookmarkSize] = {};
      // Sets the place on record id; its record goes into the read once.
      const auto place = [&](bool aFirst) -> uint32_t {
        uint32_t p = 0;
        if (aHow == "key") {
          p = SetToID(*c, rec, id);
        } else if (aHow == "locate") {
          std::vector<uint8_t> key(rec, rec + c->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength());
          c->SetFieldFromVariant(key.data(), fID, rtl::Variant(id));
          p = c->SwitchToIndex(u"ByID", -1, false);
          if (p == 0) p = c->RecordGetForKey(1, 0, false, key.data(), rec, true, true);
          if (p == 0 && c->GetFieldAsVariant(rec, fID).AsInteger() != id) p = zfErrRecNotFound;
        } else {  // bookmark: taken once, set again for the second direction
          if (aFirst) {
            p = SetToID(*c, rec, id);
            if (p == 0) p = c->GetBookmark(bookmark, sizeof bookmark);
          }
          if (p == 0) p = c->SetToBookmark(bookmark, sizeof bookmark);
          if (p == 0) p = c->RecordGet(zfltNoLock, rec);
        }
        if (p == 0 && aFirst) aRead.Met.push_back(Decode(*c, rec));
        if (p == 0) p = c->SwitchToIndex(aIndex, -1, true);
        if (p == 0) pause();
        return p;
      };
      r = place(true);
      if (r == 0) r = Walk(*c, rec, true, false, aRead);
      if (r == zfErrEOF && place(false) == 0) {
        r = Walk(*c, rec, false, false, aRead);
        if (r == zfErrBOF) r = zfErrEOF;
      } else if (r == zfErrEOF || aRead.Met.empty()) {
        // No place (the record is gone): a read of what was met, no pass.
        aRead.Full = false;
        r = zfErrEOF;
      }
    }
    c->RecordBufferFree(rec);
    c->Free();
  }
  Ended(aRead, r);
}

void TSession::CountRead(int32_t aTable, const UnicodeString& aIndex, TReadEvent& aRead) {
  aRead.Table = aTable;
  aRead.IsCount = true;
  const bool walks = sCountRnd() % 2 == 0;
  const bool longOne = walks && sCountRnd() % 15 == 0;
  aRead.What += " count";
  if (walks)
    aRead.What += std::string(longOne ? " in one long operation" : "") + " walked through a filter, " +
                  (aIndex.empty() ? std::string("storage order") : rtl::u8(aIndex));
  aRead.Begin = Now();
  uint32_t r = 0;
  TzfAbstractCursor* opened = nullptr;
  // (A long one: a deadline far past the walk's length in a small cache.)
  r = Db->CursorOpen(opened, kTableNames[aTable], u"", omReadOnly, smShared, longOne ? 60000 : 10000, false);
  auto* c = r == 0 ? static_cast<TzfServerTableCursor*>(opened) : nullptr;
  if (c && !walks) {
    r = c->GetRecordCount(aRead.Count, false);
  } else if (c) {
    r = c->SwitchToIndex(aIndex, -1, false);
    const size_t stayAt = longOne ? 1 + sCountRnd() % std::max<size_t>(1, sSeen[aTable].size()) : 0;
    size_t calls = 0;
    TzfFilterID f = 0;
    if (r == 0)
      r = c->FilterAddCallback(0, [&](int32_t, const uint8_t*) {
        if (++calls == stayAt) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        return true;
      }, f);
    if (r == 0) r = c->FilterActivate(f);
    // Begun inside a write-out of the table when one comes soon, as a long pass is.
    if (r == 0 && longOne)
      if (auto* root = dynamic_cast<TzfTransLockTable*>(c->Table()))
        for (int i = 0; i < 200 && root->srtWriteOutsOpen.load() == 0; ++i)
          std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (r == 0) r = c->GetRecordCountEx(rcoServerFilteredKeyCount, aRead.Count, false);
  }
  if (c) c->Free();
  Ended(aRead, r);
}

bool TSession::Keep(TReadEvent aRead) {
  aRead.Session = sNumber;
  const bool ended = aRead.Code == 0 || aRead.Code == zfErrEOF || aRead.Code == zfErrBOF;
  if (!ended && RefusalCode(aRead.Code) && aRead.Met.empty()) {
    ++History.Refused;
    return false;
  }
  if (aRead.Full && ended) {
    std::vector<int32_t>& seen = sSeen[aRead.Table];
    seen.clear();
    for (const auto& [id, ver] : aRead.Met) seen.push_back(id);
  }
  History.Reads.push_back(std::move(aRead));
  return true;
}

// ---- readers ------------------------------------------------------------------------------------

class TReader : public TSession {
 public:
  using TSession::TSession;
  void Step() override;

 private:
  UnicodeString AnyIndex() {
    const uint32_t i = Pick(3);
    return i == 0 ? UnicodeString() : i == 1 ? UnicodeString(u"ByID") : UnicodeString(u"ByName");
  }
  // One read of any kind outside a transaction (or inside the caller's), kept; in a snapshot its
  // view was taken in [aViewBegin, aViewEnd] (aViewEnd 0: by this read). The read's end, 0 when it
  // was refused.
  TStamp OneRead(int32_t aTable, const std::string& aWhere, int64_t aSnapshot, TStamp aViewBegin, TStamp aViewEnd);
};

TStamp TReader::OneRead(int32_t aTable, const std::string& aWhere, int64_t aSnapshot, TStamp aViewBegin,
                        TStamp aViewEnd) {
  TReadEvent read;
  read.What = aWhere;
  read.Snapshot = aSnapshot;
  const uint32_t kind = Pick(10);
  UnicodeString index = AnyIndex();
  if (aSnapshot && index.empty() && !sRun.Dims.SnapshotPassesInStorageOrder) index = u"ByID";
  if (kind < 5) {
    const bool batches = Pick(3) == 0;
    if (Pick(30) == 0)
      LongPass(aTable, index, Pick(2) == 0, read);
    else
      Pass(aTable, index, batches || Pick(2) == 0, batches, read);
  } else if (kind < 8) {
    static const char* const hows[] = {"step", "key", "locate", "bookmark"};
    const std::string how = hows[Pick(4)];
    if (how != "step" && index.empty() && !sRun.Dims.KeyedPlacesInStorageOrder) index = u"ByName";
    // In the order of names a record another session modifies moves: the place is on a record no
    // session writes.
    std::vector<int32_t> ids;
    for (int32_t id : sSeen[aTable])
      if (index != u"ByName" || id <= kInitialRecords) ids.push_back(id);
    PlacePass(aTable, index, how, ids, read);
  } else {
    CountRead(aTable, index, read);
  }
  if (aSnapshot) {
    read.ViewBegin = aViewBegin;
    read.ViewEnd = aViewEnd ? aViewEnd : read.End;
  }
  const TStamp end = read.End;
  return Keep(std::move(read)) ? end : 0;
}

void TReader::Step() {
  const int32_t table = int32_t(Pick(kTables));
  TGateHold global(sRun.Global, false);
  TGateHold gate(sRun.Tables[table], false);
  ++History.Operations;
  const uint32_t what = Pick(10);
  if (what < 5) {
    OneRead(table, "outside a transaction:", 0, 0, 0);
    return;
  }
  if (what < 8) {
    // A read-only transaction with a nested level committed or rolled back.
    if (RefusalCode(Db->TransactionStart(false, false))) return;
    OneRead(table, "in a transaction:", 0, 0, 0);
    if (Db->TransactionStart(false, false) == 0) {
      OneRead(table, "in a nested level:", 0, 0, 0);
      if (Pick(2))
        Db->TransactionRollback();
      else
        Db->TransactionCommit();
    }
    OneRead(table, "in a transaction after a nested level:", 0, 0, 0);
    if (Pick(2))
      Db->TransactionCommit();
    else
      Db->TransactionRollback();
    return;
  }
  // A snapshot: its reads of the table meet one state, the one of its start.
  const TStamp start = Now();
  if (Db->TransactionStart(false, true) != 0) return;
  const int64_t id = sRun.NextSnapshot.fetch_add(1);
  const int reads = 2 + int(Pick(3));
  TStamp view = 0;
  for (int i = 0; i < reads; ++i) {
    const TStamp end = OneRead(table, "in a snapshot:", id, start, view);
    if (view == 0) view = end;
    std::this_thread::sleep_for(std::chrono::microseconds(Pick(3000)));
  }
  Db->TransactionRollback();
}

// ---- writers ------------------------------------------------------------------------------------

class TWriter : public TSession {
 public:
  TWriter(TRun& aRun, int32_t aNumber, uint32_t aSeed) : TSession(aRun, aNumber, aSeed) {}
  void Step() override;

 private:
  struct TOwn {
    TVersions Committed;                     // my records as committed
    std::vector<std::vector<int32_t>> Runs;  // my records inserted together (storage neighbours)
    int32_t NextID = 0;
  };
  // The version of my record aID in the running transaction (0: none).
  int32_t Current(int32_t aTable, int32_t aID) const {
    for (auto l = sLevels.rbegin(); l != sLevels.rend(); ++l)
      if (auto it = l->find(aID); it != l->end()) return it->second;
    auto it = sOwn[aTable].Committed.find(aID);
    return it == sOwn[aTable].Committed.end() ? 0 : it->second;
  }
  TVersions Overlay() const {
    TVersions all;
    for (const TVersions& l : sLevels)
      for (const auto& [id, ver] : l) all[id] = ver;
    return all;
  }
  std::vector<int32_t> Alive(int32_t aTable, const std::vector<int32_t>& aRun) const {
    std::vector<int32_t> ids;
    for (int32_t id : aRun)
      if (Current(aTable, id) != 0) ids.push_back(id);
    return ids;
  }
  // Writes inside the running transaction (its top level); each answers its code.
  uint32_t InsertRun(TzfServerTableCursor& aC, uint8_t* aRec, int32_t aTable);
  uint32_t ModifySome(TzfServerTableCursor& aC, uint8_t* aRec, int32_t aTable);
  uint32_t DeleteRun(TzfServerTableCursor& aC, uint8_t* aRec, int32_t aTable);
  uint32_t PutRecord(TzfServerTableCursor& aC, uint8_t* aRec, int32_t aID, int32_t aVer, bool aInsert);
  // A transaction of writes with nested levels and reads of its own; its commit may be armed.
  void Transaction(int32_t aTable, bool aArmed);
  // A delete of one of my runs by a pass in storage order outside a transaction, one implicit
  // commit per record.
  void DeletePass(int32_t aTable);
  // One implicit insert, modify or delete.
  void Implicit(int32_t aTable);
  TCommitEvent& NewCommit(int32_t aTable, const std::string& aWhat) {
    History.Commits.push_back({});
    TCommitEvent& e = History.Commits.back();
    e.Table = aTable;
    e.Session = sNumber;
    e.What = aWhat;
    return e;
  }

  // Every level still open goes (a commit that failed may have left them).
  void RollbackAll() {
    for (int i = 0; i < 4 && Db->TransactionRollback() == 0; ++i) {
    }
  }

  TOwn sOwn[kTables];
  std::vector<TVersions> sLevels;  // the open levels' writes, outermost first
};

uint32_t TWriter::PutRecord(TzfServerTableCursor& aC, uint8_t* aRec, int32_t aID, int32_t aVer, bool aInsert) {
  if (aInsert) aC.RecordBufferClear(aRec);
  aC.SetFieldFromVariant(aRec, fID, rtl::Variant(aID));
  aC.SetFieldFromVariant(aRec, fVer, rtl::Variant(aVer));
  aC.SetFieldFromVariant(aRec, fName, rtl::Variant(UnicodeString(NameOf(aID, aVer))));
  return aInsert ? aC.RecordInsert(zfltNoLock, aRec) : aC.RecordModify(aRec, true);
}

uint32_t TWriter::InsertRun(TzfServerTableCursor& aC, uint8_t* aRec, int32_t aTable) {
  TOwn& own = sOwn[aTable];
  std::vector<int32_t> run;
  const int32_t n = 10 + int32_t(Pick(90));
  uint32_t r = 0;
  for (int32_t i = 0; i < n && r == 0; ++i) {
    const int32_t id = own.NextID++;
    const int32_t ver = sRun.NextVersion.fetch_add(1);
    r = PutRecord(aC, aRec, id, ver, true);
    if (r == 0) {
      sLevels.back()[id] = ver;
      run.push_back(id);
    }
  }
  own.Runs.push_back(run);
  return r;
}

uint32_t TWriter::ModifySome(TzfServerTableCursor& aC, uint8_t* aRec, int32_t aTable) {
  TOwn& own = sOwn[aTable];
  if (own.Runs.empty()) return 0;
  const std::vector<int32_t> ids = Alive(aTable, own.Runs[Pick(uint32_t(own.Runs.size()))]);
  uint32_t r = 0;
  for (size_t i = 0; i < ids.size() && r == 0; i += 1 + Pick(4)) {
    r = SetToID(aC, aRec, ids[i]);
    if (r != 0) break;
    TReadEvent read;  // my own record, read in my transaction
    read.Table = aTable;
    read.What = "own record before a modify";
    read.Begin = read.ViewBegin = Now();
    read.Met.push_back(Decode(aC, aRec));
    read.End = read.ViewEnd = Now();
    read.Own = Overlay();
    Keep(std::move(read));
    const int32_t ver = sRun.NextVersion.fetch_add(1);
    r = PutRecord(aC, aRec, ids[i], ver, false);
    if (r == 0) sLevels.back()[ids[i]] = ver;
  }
  return r;
}

uint32_t TWriter::DeleteRun(TzfServerTableCursor& aC, uint8_t* aRec, int32_t aTable) {
  TOwn& own = sOwn[aTable];
  if (own.Runs.size() < 3) return 0;
  const std::vector<int32_t> ids = Alive(aTable, own.Runs[Pick(uint32_t(own.Runs.size()))]);
  uint32_t r = 0;
  for (size_t i = 0; i < ids.size() && r == 0; ++i) {
    r = SetToID(aC, aRec, ids[i]);
    if (r == 0) r = aC.RecordDelete(nullptr);
    if (r == 0) sLevels.back()[ids[i]] = 0;
  }
  return r;
}

void TWriter::Transaction(int32_t aTable, bool aArmed) {
  if (Db->TransactionStart(false, false) != 0) return;
  sLevels.assign(1, TVersions());
  uint32_t r = 0;
  TzfServerTableCursor* c = OpenCursor(aTable, r);
  uint8_t* rec = c ? c->RecordBufferAlloc() : nullptr;
  const int steps = 1 + int(Pick(5));
  for (int s = 0; s < steps && r == 0; ++s) {
    const uint32_t what = Pick(10);
    if (what < 4)
      r = InsertRun(*c, rec, aTable);
    else if (what < 6)
      r = ModifySome(*c, rec, aTable);
    else if (what < 7)
      r = DeleteRun(*c, rec, aTable);
    else if (what < 9 && sLevels.size() < 3) {
      r = Db->TransactionStart(false, false);
      if (r == 0) sLevels.emplace_back();
    } else if (sLevels.size() > 1) {
      // The nested level ends: its writes go one level out, or are gone.
      if (Pick(2)) {
        r = Db->TransactionCommit();
        if (r == 0) {
          TVersions top = std::move(sLevels.back());
          sLevels.pop_back();
          for (const auto& [id, ver] : top) sLevels.back()[id] = ver;
        }
      } else {
        r = Db->TransactionRollback();
        if (r == 0) sLevels.pop_back();
      }
    } else {
      // A pass of my transaction: my writes as I made them, the rest as committed.
      TReadEvent read;
      read.What = "in a writing transaction:";
      read.Own = Overlay();
      Pass(aTable, Pick(2) ? UnicodeString(u"ByID") : UnicodeString(), Pick(2) == 0, false, read);
      Keep(std::move(read));
    }
  }
  if (DeadlockOfUpgrades(r)) {
    ++History.Deadlocks;
    if (MessageOf(r).find("while another commit of it was being written out") != std::string::npos)
      ++History.ViewRefusals;
  } else if (r != 0 && !RefusalCode(r))
    History.Errors.push_back("session " + std::to_string(sNumber) + ", table " + rtl::u8(UnicodeString(kTableNames[aTable])) +
                             ": a write or level in a transaction answered " + std::to_string(r));
  if (c) {
    c->RecordBufferFree(rec);
    c->Free();
  }
  // Levels still open are committed into the outermost one, which commits.
  while (r == 0 && sLevels.size() > 1) {
    r = Db->TransactionCommit();
    if (r == 0) {
      TVersions top = std::move(sLevels.back());
      sLevels.pop_back();
      for (const auto& [id, ver] : top) sLevels.back()[id] = ver;
    }
  }
  if (r == 0 && Pick(8) != 0) {
    TCommitEvent e;
    e.Table = aTable;
    e.Session = sNumber;
    e.What = "transaction";
    e.Writes = sLevels.front();
    e.Armed = aArmed;
    e.Begin = Now();
    {
      std::unique_ptr<TArmedWrites> arm;
      if (aArmed) arm = std::make_unique<TArmedWrites>(1 + Pick(12), Pick(2) ? ENOSPC : EIO, false);
      e.Code = Db->TransactionCommit();
    }
    e.End = Now();
    if (aArmed) ++History.ArmedCommits;
    if (e.Code == 0)
      for (const auto& [id, ver] : e.Writes) sOwn[aTable].Committed[id] = ver;
    else
      RollbackAll();
    History.Commits.push_back(std::move(e));
  } else {
    RollbackAll();
  }
  sLevels.clear();
}

void TWriter::DeletePass(int32_t aTable) {
  TOwn& own = sOwn[aTable];
  if (own.Runs.size() < 3) return;
  const std::vector<int32_t> victims = Alive(aTable, own.Runs[Pick(uint32_t(own.Runs.size()))]);
  const std::set<int32_t> doomed(victims.begin(), victims.end());
  TReadEvent read;
  read.Table = aTable;
  read.Full = true;
  read.What = "delete pass in storage order outside a transaction";
  read.Begin = Now();
  uint32_t r = 0;
  TzfServerTableCursor* c = OpenCursor(aTable, r);
  if (c) {
    uint8_t* rec = c->RecordBufferAlloc();
    r = c->SetToBegin();
    while (r == 0 && (r = c->RecordGetNext(zfltNoLock, rec)) == 0) {
      const auto met = Decode(*c, rec);
      read.Met.push_back(met);
      if (!doomed.count(met.first) || own.Committed[met.first] == 0) continue;
      TCommitEvent& e = NewCommit(aTable, "implicit delete in a pass");
      e.Writes[met.first] = 0;
      e.Begin = Now();
      e.Code = c->RecordDelete(nullptr);
      e.End = Now();
      if (e.Code == 0) own.Committed[met.first] = 0;
      r = e.Code;
    }
    c->RecordBufferFree(rec);
    c->Free();
  }
  read.End = read.ViewEnd = Now();
  read.ViewBegin = read.Begin;
  read.Code = r;
  Keep(std::move(read));
}

void TWriter::Implicit(int32_t aTable) {
  TOwn& own = sOwn[aTable];
  uint32_t r = 0;
  TzfServerTableCursor* c = OpenCursor(aTable, r);
  if (!c) return;
  uint8_t* rec = c->RecordBufferAlloc();
  const uint32_t what = Pick(3);
  const std::vector<int32_t> ids = own.Runs.empty() ? std::vector<int32_t>()
                                                    : Alive(aTable, own.Runs[Pick(uint32_t(own.Runs.size()))]);
  if (what == 0 || ids.empty()) {
    const int32_t id = own.NextID++;
    const int32_t ver = sRun.NextVersion.fetch_add(1);
    TCommitEvent& e = NewCommit(aTable, "implicit insert");
    e.Writes[id] = ver;
    e.Begin = Now();
    e.Code = PutRecord(*c, rec, id, ver, true);
    e.End = Now();
    if (e.Code == 0) {
      own.Committed[id] = ver;
      own.Runs.push_back({id});
    }
  } else {
    const int32_t id = ids[Pick(uint32_t(ids.size()))];
    const uint32_t found = SetToID(*c, rec, id);
    if (found != 0 && !RefusalCode(found))
      History.Errors.push_back("session " + std::to_string(sNumber) + ", table " + rtl::u8(UnicodeString(kTableNames[aTable])) +
                               ": its own record " + std::to_string(id) + " not found (" + std::to_string(found) + ")");
    if (found == 0) {
      const int32_t ver = what == 1 ? sRun.NextVersion.fetch_add(1) : 0;
      TCommitEvent& e = NewCommit(aTable, what == 1 ? "implicit modify" : "implicit delete");
      e.Writes[id] = ver;
      e.Begin = Now();
      e.Code = what == 1 ? PutRecord(*c, rec, id, ver, false) : c->RecordDelete(nullptr);
      e.End = Now();
      if (e.Code == 0) own.Committed[id] = ver;
    }
  }
  c->RecordBufferFree(rec);
  c->Free();
}

void TWriter::Step() {
  const int32_t table = int32_t(Pick(kTables));
  for (TOwn& own : sOwn)
    if (own.NextID == 0) own.NextID = (sNumber + 1) * 1000000;
  const bool armed = Pick(8) == 0;
  // A commit that is to fail runs alone unless the crossing is on.
  const bool alone = armed && !sRun.Dims.ReadsBesideFailingWriteOuts;
  TGateHold global(sRun.Global, alone);
  std::unique_ptr<TGateHold> gate;
  if (!alone) gate = std::make_unique<TGateHold>(sRun.Tables[table], false);
  ++History.Operations;
  const uint32_t what = Pick(10);
  if (armed || what < 6)
    Transaction(table, armed);
  else if (what < 8 && sRun.Dims.DeletePassesOutsideTransactions)
    DeletePass(table);
  else
    Implicit(table);
}

// ---- packs and restructures ---------------------------------------------------------------------

class TPacker : public TSession {
 public:
  using TSession::TSession;
  void Step() override;
};

void TPacker::Step() {
  std::this_thread::sleep_for(std::chrono::milliseconds(5 + Pick(40)));
  const int32_t table = int32_t(Pick(kTables));
  const bool armed = Pick(5) == 0;
  // The pack or restructure holds the table alone; one that is to fail holds everything (its
  // write calls are failed on whatever thread makes them).
  TGateHold global(sRun.Global, armed);
  std::unique_ptr<TGateHold> gate;
  if (!armed) gate = std::make_unique<TGateHold>(sRun.Tables[table], true);
  ++History.Operations;
  const bool restructure = Pick(3) == 0;
  TzfAbstractTaskInfo* task = nullptr;
  std::unique_ptr<TzfServerDataDict> next;
  std::unique_ptr<TzfTableMapperDescriptor> mapper;
  uint32_t code = 0;
  {
    std::unique_ptr<TArmedWrites> arm;
    if (armed) arm = std::make_unique<TArmedWrites>(1 + Pick(60), Pick(2) ? ENOSPC : EIO, true);
    if (restructure) {
      TzfServerDataDict old;
      code = Db->TableGetDictionary(kTableNames[table], u"", &old);
      next = HistoryDictionary(table == 1, !sRun.Extra[table]);
      mapper = std::make_unique<TzfTableMapperDescriptor>();
      mapper->MapAllTablesAndFieldsByName(old, *next, TzfDataLossAction::dlaFail);
      if (code == 0) code = Db->TableRestructure(kTableNames[table], u"", next.get(), mapper.get(), false, task);
    } else {
      code = Db->TablePack(kTableNames[table], u"", task);
    }
    if (code == 0) code = WaitForTask(task).tsErrorCode;
  }
  ++(restructure ? History.Restructures : History.Packs);
  if (code != 0) {
    ++History.PacksFailed;
    if (!armed)
      History.Commits.push_back({table, sNumber, Now(), Now(), code, false, {},
                                 std::string(restructure ? "restructure" : "pack") + " not armed to fail"});
  } else if (restructure) {
    sRun.Extra[table] = !sRun.Extra[table];
  }
  // Right after it, alone on the table: every record as committed.
  TReadEvent read;
  read.What = std::string("after a ") + (restructure ? "restructure" : "pack") + (armed ? " armed to fail" : "") +
              " answered " + std::to_string(code) + ":";
  Pass(table, Pick(2) ? UnicodeString(u"ByID") : UnicodeString(), true, false, read);
  Keep(std::move(read));
}

// ---- the check ----------------------------------------------------------------------------------

struct TVersionSpan {
  int32_t Ver;  // 0: deleted
  TStamp Begin, End;
};

class TChecker {
 public:
  TChecker(const THistory& aAll, const std::vector<TVersions>& aInitial) : cAll(aAll) {
    for (int32_t t = 0; t < kTables; ++t)
      for (const auto& [id, ver] : aInitial[size_t(t)]) cSeq[t][id].push_back({ver, 0, 0});
    for (const TCommitEvent& c : aAll.Commits) {
      if (c.Code != 0) {
        for (const auto& [id, ver] : c.Writes) cFailed.insert(ver);
        continue;
      }
      for (const auto& [id, ver] : c.Writes) cSeq[c.Table][id].push_back({ver, c.Begin, c.End});
    }
    // The order of a record's versions is its writer's order, which is the order of their ends.
    for (auto& table : cSeq)
      for (auto& [id, seq] : table)
        std::stable_sort(seq.begin(), seq.end(), [](const TVersionSpan& a, const TVersionSpan& b) { return a.End < b.End; });
    for (const TCommitEvent& c : aAll.Commits)
      for (const auto& [id, ver] : c.Writes) cTouches[c.Table][id].push_back({c.Begin, c.End});
    for (int32_t t = 0; t < kTables; ++t) {
      std::vector<const TCommitEvent*> ok;
      for (const TCommitEvent& c : aAll.Commits)
        if (c.Table == t && c.Code == 0 && !c.Writes.empty()) ok.push_back(&c);
      std::stable_sort(ok.begin(), ok.end(), [](auto* a, auto* b) { return a->End < b->End; });
      // A record's commits are its writer's, one after the other: in the order of their ends each
      // finds the record as the one before left it.
      std::map<int32_t, bool> present;
      for (const auto& [id, ver] : aInitial[size_t(t)]) present[id] = true;
      cInitialCount[t] = int64_t(present.size());
      for (const TCommitEvent* c : ok) {
        int64_t delta = 0;
        for (const auto& [id, ver] : c->Writes) {
          const bool was = present[id];
          present[id] = ver != 0;
          delta += (ver != 0) - was;
        }
        cCountSteps[t].push_back({c->Begin, c->End, delta});
      }
    }
  }

  // The committed version of every record at the end.
  TVersions Final(int32_t aTable) const {
    TVersions v;
    for (const auto& [id, seq] : cSeq[aTable])
      if (!seq.empty() && seq.back().Ver != 0) v[id] = seq.back().Ver;
    return v;
  }

  // Judges every read; the findings, at most a few of each kind.
  std::vector<std::string> Judge() {
    for (const TReadEvent& r : cAll.Reads) JudgeRead(r);
    JudgeSnapshots();
    std::vector<std::string> out;
    for (const auto& [kind, list] : cFindings) {
      out.push_back(kind + ": " + std::to_string(list.size()) + " time(s)");
      for (size_t i = 0; i < list.size() && i < 3; ++i) out.push_back("  " + list[i]);
    }
    return out;
  }

  int64_t PassesJudged = 0, RecordsJudged = 0;
  int64_t TablePasses[kTables] = {}, TableRecords[kTables] = {};

 private:
  void Find(const std::string& aKind, const TReadEvent& aRead, const std::string& aDetail) {
    cFindings[aKind].push_back("session " + std::to_string(aRead.Session) + ", table " +
                               rtl::u8(UnicodeString(kTableNames[aRead.Table])) + "," + aRead.What + " [" +
                               std::to_string(aRead.Begin) + ".." + std::to_string(aRead.End) + "]: " + aDetail);
  }

  // Whether version k of the record could be the one seen by a view taken in [aFrom, aTo].
  static bool Possible(const std::vector<TVersionSpan>& aSeq, size_t k, TStamp aFrom, TStamp aTo) {
    if (aSeq[k].Begin >= aTo) return false;  // its commit began after the view
    for (size_t j = k + 1; j < aSeq.size(); ++j)
      if (aSeq[j].End < aFrom) return false;  // a later one had ended before the view
    return true;
  }

  // The version the record had at aFrom for certain, or -1 when a commit touched it in [aFrom, aTo].
  int32_t Untouched(int32_t aTable, int32_t aID, TStamp aFrom, TStamp aTo) const {
    if (auto t = cTouches[aTable].find(aID); t != cTouches[aTable].end())
      for (const auto& [b, e] : t->second)
        if (b < aTo && e > aFrom) return -1;
    int32_t ver = 0;
    if (auto s = cSeq[aTable].find(aID); s != cSeq[aTable].end())
      for (const TVersionSpan& v : s->second)
        if (v.End < aFrom) ver = v.Ver;
    return ver;
  }

  void JudgeRead(const TReadEvent& r) {
    const bool ended = r.Code == 0 || r.Code == zfErrEOF || r.Code == zfErrBOF;
    if (!ended && !RefusalCode(r.Code)) Find("a read that ended with an error", r, "code " + std::to_string(r.Code));
    if (r.IsCount) {
      if (r.Code != 0) return;
      if (!r.Own.empty()) return;
      const std::set<int64_t> counts = CountsPossible(r.Table, r.ViewBegin, r.ViewEnd);
      if (!counts.count(int64_t(r.Count))) {
        std::string allowed;
        for (const int64_t c : counts) allowed += " " + std::to_string(c);
        Find("a count of no committed state of its span", r, std::to_string(r.Count) + ", not one of" + allowed);
      }
      return;
    }
    ++PassesJudged;
    ++TablePasses[r.Table];
    std::map<int32_t, int32_t> met;
    for (const auto& [id, ver] : r.Met) {
      ++RecordsJudged;
      ++TableRecords[r.Table];
      if (auto [at, first] = met.emplace(id, ver); !first) {
        // In the order of names a record modified while the pass runs may move past the place
        // (or to the other side of a place walked both ways) and be met again, as its new version.
        const bool moved = r.ByName && !r.Snapshot && at->second != ver && Untouched(r.Table, id, r.Begin, r.End) < 0;
        if (!moved)
          Find("a record met twice", r,
               "ID " + std::to_string(id) + ", versions " + std::to_string(at->second) + " and " + std::to_string(ver));
        at->second = ver;
      }
      if (ver < 0) {
        Find("a torn record", r, "ID " + std::to_string(id));
        continue;
      }
      if (auto own = r.Own.find(id); own != r.Own.end()) {
        if (own->second != ver)
          Find("an own write not read as written", r,
               "ID " + std::to_string(id) + " version " + std::to_string(ver) + ", written " +
                   std::to_string(own->second));
        continue;
      }
      const auto s = cSeq[r.Table].find(id);
      size_t k = 0;
      bool known = false;
      if (s != cSeq[r.Table].end())
        for (; k < s->second.size(); ++k)
          if (s->second[k].Ver == ver) {
            known = true;
            break;
          }
      if (!known) {
        Find(cFailed.count(ver) ? "a read of a commit that answered an error" : "a read of an aborted or intermediate write",
             r, "ID " + std::to_string(id) + " version " + std::to_string(ver));
        continue;
      }
      if (!Possible(s->second, k, r.ViewBegin, r.ViewEnd))
        Find("a version no commit had made current in the read's span", r,
             "ID " + std::to_string(id) + " version " + std::to_string(ver) + " (of " + std::to_string(s->second.size()) +
                 ")");
    }
    if (!r.Full || !ended) return;
    // Every record no commit touched meanwhile is met; own writes as made.
    for (const auto& [id, seq] : cSeq[r.Table]) {
      if (r.Own.count(id)) continue;
      const int32_t ver = Untouched(r.Table, id, r.ViewBegin, r.ViewEnd);
      if (ver > 0 && !met.count(id)) Find("an untouched record missed", r, "ID " + std::to_string(id));
    }
    for (const auto& [id, ver] : r.Own)
      if (ver != 0 && !met.count(id)) Find("an own write missed", r, "ID " + std::to_string(id));
  }

  // Every full read of one table in one snapshot meets the same records.
  void JudgeSnapshots() {
    std::map<std::pair<int64_t, int32_t>, const TReadEvent*> first;
    for (const TReadEvent& r : cAll.Reads) {
      if (!r.Snapshot || !r.Full || r.IsCount || !(r.Code == zfErrEOF || r.Code == zfErrBOF || r.Code == 0)) continue;
      const auto key = std::make_pair(r.Snapshot, r.Table);
      auto [it, isFirst] = first.emplace(key, &r);
      if (isFirst) continue;
      std::map<int32_t, int32_t> a(it->second->Met.begin(), it->second->Met.end()), b(r.Met.begin(), r.Met.end());
      if (a != b)
        Find("a snapshot read that differs from the snapshot's first", r,
             std::to_string(b.size()) + " records against " + std::to_string(a.size()));
    }
  }

  // The record counts of every committed state a view taken in [aFrom, aTo] may hold: the commits
  // that ended before it are in, those that began after it are out, and of the others (which
  // took effect in any order) any set that holds each commit with every one that ended before it
  // began.
  std::set<int64_t> CountsPossible(int32_t aTable, TStamp aFrom, TStamp aTo) const {
    int64_t base = cInitialCount[aTable];
    std::vector<const TCountStep*> open;
    for (const TCountStep& s : cCountSteps[aTable])
      if (s.End < aFrom)
        base += s.Delta;
      else if (s.Begin < aTo)
        open.push_back(&s);
    std::set<int64_t> counts;
    if (open.size() > 16) {  // too many sets to try: any count their changes reach
      int64_t low = base, high = base;
      for (const TCountStep* s : open) (s->Delta < 0 ? low : high) += s->Delta;
      for (int64_t c = low; c <= high; ++c) counts.insert(c);
      return counts;
    }
    for (uint32_t set = 0; set < (1u << open.size()); ++set) {
      int64_t count = base;
      bool ordered = true;
      for (size_t b = 0; b < open.size() && ordered; ++b) {
        if (!(set >> b & 1)) continue;
        count += open[b]->Delta;
        for (size_t a = 0; a < open.size(); ++a)
          if (!(set >> a & 1) && open[a]->End < open[b]->Begin) ordered = false;
      }
      if (ordered) counts.insert(count);
    }
    return counts;
  }

  struct TCountStep {
    TStamp Begin, End;
    int64_t Delta;  // the records the commit added (less those it deleted)
  };
  const THistory& cAll;
  std::map<int32_t, std::vector<TVersionSpan>> cSeq[kTables];
  std::map<int32_t, std::vector<std::pair<TStamp, TStamp>>> cTouches[kTables];
  int64_t cInitialCount[kTables] = {};
  std::vector<TCountStep> cCountSteps[kTables];
  std::set<int32_t> cFailed;
  std::map<std::string, std::vector<std::string>> cFindings;
};

// A pass meets a record twice only where the record moved: in the order of names, outside a
// snapshot, as a new version a commit made while the pass ran.
TEST(HistoryCheckerJudge, ARecordMetTwiceOnlyWhereAModifyMovedIt) {
  const std::vector<TVersions> initial = {{{1, 1}, {2, 2}, {3, 3}}, {}};
  THistory history;
  history.Commits.push_back({0, 1, 10, 12, 0, false, {{2, 10}}, "modify"});
  struct TCase {
    const char* What;
    bool ByName;
    int64_t Snapshot;
    TStamp Begin, End;
    int32_t Again;  // the version of ID 2 met the second time
    bool Rejected;
  };
  const TCase cases[] = {
      {"by name, moved by a commit in the pass", true, 0, 5, 20, 10, false},
      {"by name, the same version twice", true, 0, 5, 20, 2, true},
      {"storage order, moved by a commit in the pass", false, 0, 5, 20, 10, true},
      {"by name in a snapshot", true, 1, 5, 20, 10, true},
      {"by name, the commit ended before the pass", true, 0, 13, 20, 10, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    THistory h = history;
    TReadEvent r;
    r.What = c.What;
    r.Full = true;
    r.ByName = c.ByName;
    r.Snapshot = c.Snapshot;
    r.Begin = r.ViewBegin = c.Begin;
    r.End = r.ViewEnd = c.End;
    r.Code = zfErrEOF;
    r.Met = {{1, 1}, {2, c.Begin < 10 ? 2 : 10}, {3, 3}, {2, c.Again}};
    h.Reads.push_back(r);
    TChecker checker(h, initial);
    bool twice = false;
    for (const std::string& f : checker.Judge()) twice |= f.rfind("a record met twice", 0) == 0;
    EXPECT_EQ(twice, c.Rejected);
  }
}

// A count is of a state the commits beside it could have made, in whichever order those that
// overlap took effect, but never of one that holds a commit without another that ended before it
// began.
TEST(HistoryCheckerJudge, ACountIsOfAStateTheCommitsBesideItCouldHaveMade) {
  const std::vector<TVersions> initial = {{{1, 1}, {2, 2}}, {}};
  struct TCase {
    const char* What;
    TStamp DeleteBegin, DeleteEnd;  // of ID 1
    TStamp InsertBegin, InsertEnd;  // of ID 3
    TStamp ReadEnd;                 // the count is read from 100
    uint32_t Count;
    bool Rejected;
  };
  const TCase cases[] = {
      {"overlapping, the insert first", 99, 111, 98, 115, 101, 3, false},
      {"overlapping, the delete first", 99, 111, 98, 115, 101, 1, false},
      {"overlapping, both or neither", 99, 111, 98, 115, 101, 2, false},
      {"overlapping, a state no order makes", 99, 111, 98, 115, 101, 4, true},
      {"the delete before the read, the insert beside it", 90, 95, 98, 115, 101, 2, false},
      {"the delete before the read, and counted out", 90, 95, 98, 115, 101, 3, true},
      {"the insert after the read", 90, 95, 105, 106, 101, 2, true},
      {"in a longer read, the delete then the insert", 101, 102, 105, 106, 120, 2, false},
      {"in a longer read, the delete alone", 101, 102, 105, 106, 120, 1, false},
      {"in a longer read, the insert without the delete before it", 101, 102, 105, 106, 120, 3, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    THistory h;
    h.Commits.push_back({0, 1, c.DeleteBegin, c.DeleteEnd, 0, false, {{1, 0}}, "delete"});
    h.Commits.push_back({0, 2, c.InsertBegin, c.InsertEnd, 0, false, {{3, 5}}, "insert"});
    TReadEvent r;
    r.What = c.What;
    r.IsCount = true;
    r.Count = c.Count;
    r.Begin = r.ViewBegin = 100;
    r.End = r.ViewEnd = c.ReadEnd;
    h.Reads.push_back(r);
    TChecker checker(h, initial);
    EXPECT_EQ(!checker.Judge().empty(), c.Rejected);
  }
}

// ---- the run ------------------------------------------------------------------------------------

class HistoryChecker : public CursorTest {
 protected:
  // One seed for aMilliseconds in a folder of its own; false when the history was rejected.
  bool RunSeed(uint32_t aSeed, int32_t aMilliseconds, const TDimensions& aDims);

  int64_t TotalOperations = 0, TotalPasses = 0, TotalRecords = 0, TotalCommits = 0, TotalFailed = 0, TotalPacks = 0;
  int64_t TotalLongPasses = 0, TotalLongAcross = 0;
};

bool HistoryChecker::RunSeed(uint32_t aSeed, int32_t aMilliseconds, const TDimensions& aDims) {
  const auto started = std::chrono::steady_clock::now();
  const int32_t failuresBefore = Failures();
  const int32_t cacheMB = aSeed % 3 == 0 ? 1 : aSeed % 3 == 1 ? 2 : 16;
  const std::string replay = "seed " + std::to_string(aSeed) + " (replay: ZF_HISTORY_SEED=" + std::to_string(aSeed) +
                             " ZF_HISTORY_MS=" + std::to_string(aMilliseconds) + "), cache " +
                             std::to_string(cacheMB) + " MB, crossings on:" + aDims.Text();
  SCOPED_TRACE(replay);
  TempDir dir;
  FreeAll();
  StartEngine(0, cacheMB);
  TzfFileSystemCalls calls = zfSystemFileCalls();
  calls.PWrite = &HistoryPWrite;
  zfSetFileSystemCalls(&calls);
  struct TUninstall {
    ~TUninstall() { zfSetFileSystemCalls(nullptr); }
  } uninstall;

  TRun run;
  run.Dims = aDims;
  run.Seed = aSeed;
  const auto openDb = [&] {
    TzfServerSession* s = OpenSession();
    TzfAbstractDatabase* d = nullptr;
    EXPECT_EQ(s->DatabaseOpen(d, u"Path", rtl::u16(dir.Path.string()), nullptr, omReadWrite, smShared, 10000), 0u);
    Dbs.push_back(static_cast<TzfServerDatabase*>(d));
    return Dbs.back();
  };
  // The tables with their first records, committed before any session starts.
  std::vector<TVersions> initial(kTables);
  {
    TzfServerDatabase* db = openDb();
    for (int32_t t = 0; t < kTables; ++t) {
      auto dict = HistoryDictionary(t == 1, false);
      EXPECT_EQ(db->TableBuild(true, kTableNames[t], u"", dict.get(), tsPersistent, false), 0u);
      TzfAbstractCursor* c = nullptr;
      EXPECT_EQ(db->CursorOpen(c, kTableNames[t], u"", omReadWrite, smShared, 10000, false), 0u);
      if (!c) return false;
      uint8_t* rec = c->RecordBufferAlloc();
      EXPECT_EQ(db->TransactionStart(false, false), 0u);
      for (int32_t id = 1; id <= kInitialRecords; ++id) {
        const int32_t ver = run.NextVersion.fetch_add(1);
        c->RecordBufferClear(rec);
        c->SetFieldFromVariant(rec, fID, rtl::Variant(id));
        c->SetFieldFromVariant(rec, fVer, rtl::Variant(ver));
        c->SetFieldFromVariant(rec, fName, rtl::Variant(UnicodeString(NameOf(id, ver))));
        EXPECT_EQ(c->RecordInsert(zfltNoLock, rec), 0u);
        initial[size_t(t)][id] = ver;
      }
      EXPECT_EQ(db->TransactionCommit(), 0u);
      c->RecordBufferFree(rec);
      c->Free();
    }
  }
  if (Failures() != failuresBefore) return false;

  std::mt19937 seeds(aSeed);
  std::vector<std::unique_ptr<TSession>> sessions;
  sessions.push_back(std::make_unique<TWriter>(run, 1, seeds()));
  sessions.push_back(std::make_unique<TWriter>(run, 2, seeds()));
  sessions.push_back(std::make_unique<TReader>(run, 3, seeds()));
  sessions.push_back(std::make_unique<TReader>(run, 4, seeds()));
  sessions.push_back(std::make_unique<TPacker>(run, 5, seeds()));
  for (auto& s : sessions) s->Db = openDb();
  std::vector<std::thread> threads;
  for (auto& s : sessions)
    threads.emplace_back([&run, session = s.get()] {
      while (!run.Stop.load()) session->Step();
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(aMilliseconds));
  run.Stop.store(true);
  for (std::thread& t : threads) t.join();
  zfSetFileSystemCalls(nullptr);

  THistory all;
  for (auto& s : sessions) {
    THistory& h = s->History;
    all.Commits.insert(all.Commits.end(), h.Commits.begin(), h.Commits.end());
    all.Reads.insert(all.Reads.end(), h.Reads.begin(), h.Reads.end());
    all.Operations += h.Operations;
    all.Refused += h.Refused;
    all.Deadlocks += h.Deadlocks;
    all.ViewRefusals += h.ViewRefusals;
    all.Packs += h.Packs;
    all.PacksFailed += h.PacksFailed;
    all.Restructures += h.Restructures;
    all.ArmedCommits += h.ArmedCommits;
    all.Errors.insert(all.Errors.end(), h.Errors.begin(), h.Errors.end());
  }
  TChecker checker(all, initial);
  std::vector<std::string> findings = checker.Judge();
  for (size_t i = 0; i < all.Errors.size() && i < 5; ++i) findings.push_back(all.Errors[i]);
  int64_t ok = 0, failed = 0, tableCommits[kTables] = {}, tableFailed[kTables] = {};
  for (const TCommitEvent& c : all.Commits) {
    (c.Code == 0 ? ok : failed) += 1;
    ++tableCommits[c.Table];
    tableFailed[c.Table] += c.Code != 0;
    if (c.Code != 0 && !c.Armed && !RefusalCode(c.Code))
      findings.push_back("a commit not armed to fail answered " + std::to_string(c.Code) + " (" + c.What + ", session " +
                         std::to_string(c.Session) + ")");
  }

  // A fresh engine reads the files: exactly what the commits that answered 0 left.
  FreeAll();
  StartEngine(0);
  TzfServerDatabase* db = openDb();
  for (int32_t t = 0; t < kTables; ++t) {
    const TVersions want = checker.Final(t);
    for (const char16_t* index : {u"", u"ByID", u"ByName"}) {
      TzfAbstractCursor* c = nullptr;
      uint32_t r = db->CursorOpen(c, kTableNames[t], u"", omReadOnly, smShared, 10000, false);
      TVersions got;
      bool torn = false;
      if (r == 0) {
        uint8_t* rec = c->RecordBufferAlloc();
        r = c->SwitchToIndex(index, -1, false);
        if (r == 0) r = c->SetToBegin();
        while (r == 0 && (r = c->RecordGetNext(zfltNoLock, rec)) == 0) {
          const int32_t id = c->GetFieldAsVariant(rec, fID).AsInteger();
          const int32_t ver = c->GetFieldAsVariant(rec, fVer).AsInteger();
          torn |= c->GetFieldAsVariant(rec, fName).AsString() != NameOf(id, ver);
          got[id] = ver;
        }
        c->RecordBufferFree(rec);
        c->Free();
      }
      size_t missing = 0, extra = 0, other = 0;
      for (const auto& [id, ver] : want)
        if (!got.count(id))
          ++missing;
        else if (got[id] != ver)
          ++other;
      for (const auto& [id, ver] : got) extra += !want.count(id);
      if (r != zfErrEOF || torn || missing || extra || other)
        findings.push_back("the files against the commits that answered 0, " + rtl::u8(UnicodeString(kTableNames[t])) + " on \"" +
                           rtl::u8(index) + "\": walk ended " + std::to_string(r) + (torn ? ", torn records" : "") +
                           ", " + std::to_string(missing) + " missing, " + std::to_string(extra) + " extra, " +
                           std::to_string(other) + " of another version, of " + std::to_string(want.size()));
    }
  }
  FreeAll();

  // The passes in one long operation (not in a snapshot), and those across the end of a commit of
  // their table that answered 0 (whose view they read to their end).
  int64_t longPasses = 0, longAcross = 0;
  for (const TReadEvent& r : all.Reads) {
    if (r.What.find("one long operation") == std::string::npos || r.Snapshot) continue;
    ++longPasses;
    for (const TCommitEvent& c : all.Commits)
      if (c.Table == r.Table && c.Code == 0 && !c.Writes.empty() && c.End > r.Begin && c.End < r.End) {
        ++longAcross;
        break;
      }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("history seed %u (cache %d MB): %lld operations, %lld passes and counts (%lld records), %lld commits "
              "(%lld failed, %lld armed), %lld packs, %lld restructures (%lld failed), %lld refused, %lld deadlocks "
              "(%lld after a view that ended well), %lld long passes and counts (%lld across a commit's end), %.1f s\n",
              aSeed, cacheMB, (long long)all.Operations, (long long)checker.PassesJudged,
              (long long)checker.RecordsJudged, (long long)(ok + failed), (long long)failed,
              (long long)all.ArmedCommits, (long long)all.Packs, (long long)all.Restructures,
              (long long)all.PacksFailed, (long long)all.Refused, (long long)all.Deadlocks,
              (long long)all.ViewRefusals, (long long)longPasses, (long long)longAcross, seconds);
  for (int32_t t = 0; t < kTables; ++t)
    std::printf("  %s (%s engine): %lld passes and counts (%lld records), %lld commits (%lld failed)\n",
                rtl::u8(UnicodeString(kTableNames[t])).c_str(), t == 0 ? "static" : "variable",
                (long long)checker.TablePasses[t], (long long)checker.TableRecords[t], (long long)tableCommits[t],
                (long long)tableFailed[t]);
  std::fflush(stdout);
  TotalOperations += all.Operations;
  TotalPasses += checker.PassesJudged;
  TotalRecords += checker.RecordsJudged;
  TotalCommits += ok + failed;
  TotalFailed += failed;
  TotalPacks += all.Packs + all.Restructures;
  TotalLongPasses += longPasses;
  TotalLongAcross += longAcross;
  if (findings.empty()) return true;
  std::string text;
  for (const std::string& f : findings) text += f + "\n";
  ADD_FAILURE() << "history rejected, " << replay << ":\n" << text;
  return false;
}

TEST_F(HistoryChecker, EveryReadAndCommitFitsTheHistory) {
  const TDimensions dims = TDimensions::FromEnvironment();
  const int32_t seed = EnvInt("ZF_HISTORY_SEED", 0);
  const int32_t ms = EnvInt("ZF_HISTORY_MS", 1500);
  if (seed) {
    RunSeed(uint32_t(seed), ms, dims);
    return;
  }
  for (const uint32_t s : {1u, 2u}) RunSeed(s, ms, dims);
}

TEST_F(HistoryChecker, EveryReadAndCommitFitsTheHistorySlow) {
  const TDimensions dims = TDimensions::FromEnvironment();
  const int32_t seeds = EnvInt("ZF_HISTORY_SEEDS", 12);
  const int32_t first = EnvInt("ZF_HISTORY_FIRST", 100);
  const int32_t ms = EnvInt("ZF_HISTORY_MS", 8000);
  int32_t failed = 0;
  for (int32_t i = 0; i < seeds; ++i)
    if (!RunSeed(uint32_t(first + i), ms, dims)) ++failed;
  std::printf("history: %d seeds, %d rejected; %lld operations, %lld passes and counts, %lld records judged, %lld "
              "commits (%lld failed), %lld packs and restructures, %lld long passes and counts (%lld across a commit's end)\n",
              seeds, failed, (long long)TotalOperations, (long long)TotalPasses, (long long)TotalRecords,
              (long long)TotalCommits, (long long)TotalFailed, (long long)TotalPacks, (long long)TotalLongPasses,
              (long long)TotalLongAcross);
}

}  // namespace
}  // namespace zf::test
