/*
 * Grants, queues and releases the content locks of one table: counted read locks per cursor, one
 * counted write lock, and record locks per reference number. The three Get methods share tlcGet,
 * which evaluates a request under tlcGate and, if it must wait, queues it, lets go of the gate,
 * sleeps and evaluates again. Releases and transaction ends wake only the head of the queue, and a
 * woken request passes the wake-up on where others may profit. Beside the locks the container can
 * be bound to one transaction, which ReleaseRecordLock sets up and the transaction end methods
 * undo or move. The lock lists stay sorted and without gaps, because the lookups are binary
 * searches.
 */
#include "server/zfsrTableLockContainer.h"

#include "dictionary/zfsdAbstractCursor.h"
#include "dictionary/zfsdAbstractSession.h"
#include "foundation/zfllException.h"
#include "storage/zfsrTimeoutHandling.h"
#include "storage/zfsrTransaction.h"

namespace zf {

namespace {
// The lists' size() is their capacity, and the separate counts say how many entries are in use.
// They grow by this many slots when full, and entries beyond the count are leftovers to be
// ignored.
constexpr int32_t kListGrowth = 64;
}

// The enum's numeric value indexes the array, so the names must stay in the enum's order and a new
// result needs its name here. The name goes into the failure text as LockError.Result.
const char16_t* zfLockResultName(TzfLockResult aResult) {
  static const char16_t* const names[] = {u"lrGrantedNew",
                                          u"lrGrantedExisting",
                                          u"lrConflictUnknown",
                                          u"lrConflictCursorWriteLock",
                                          u"lrConflictCursorReadLockSingle",
                                          u"lrConflictCursorReadLockMultiple",
                                          u"lrConflictCursorRecordLockSingle",
                                          u"lrConflictCursorRecordLockMultiple",
                                          u"lrConflictTransaction"};
  return names[static_cast<int>(aResult)];
}

// Indexed by the enum value as in zfLockResultName; the order of the names must follow the enum.
const char16_t* zfLockRequestTypeName(TzfLockRequestType aType) {
  static const char16_t* const names[] = {u"lrtRecordLock", u"lrtReadLock", u"lrtWriteLock"};
  return names[static_cast<int>(aType)];
}

// ---------------------------------------------------------------------------------------------

TzfWaitingLockRequest::TzfWaitingLockRequest(TzfTableLockContainer* aContainer, TzfLockRequestType aType)
    : wlrContainer(aContainer), wlrType(aType) {
  // Appends the request at the tail, so waiters are served in order of arrival. The caller holds
  // tlcGate, which guards the queue's links.
  wlrPrev = aContainer->tlcWaitingTail;
  if (wlrPrev) wlrPrev->wlrNext = this;
  else aContainer->tlcWaitingHead = this;
  aContainer->tlcWaitingTail = this;
}

// Unlinks the request from wherever it stands in the queue, moving head or tail when it was at an
// end. This too needs tlcGate, and the container must still exist.
TzfWaitingLockRequest::~TzfWaitingLockRequest() {
  if (wlrPrev) wlrPrev->wlrNext = wlrNext;
  else wlrContainer->tlcWaitingHead = wlrNext;
  if (wlrNext) wlrNext->wlrPrev = wlrPrev;
  else wlrContainer->tlcWaitingTail = wlrPrev;
}

// The flag is kept beside the event because a wake-up can come just after the wait has timed out:
// tlcGet then still sees it and can hand it on. Callers hold tlcGate.
void TzfWaitingLockRequest::Signal() {
  wlrSignalled = true;
  wlrEvent.SignalEvent();
}

// Sleeps until signalled or until the thread's deadline; called without tlcGate, since a release
// needs the gate to signal. With 5 ms or less left it answers False at once (5 does not wait, 6
// does).
bool TzfWaitingLockRequest::WaitFor() {
  try {
    const int32_t t = zfRemainingTimeout();
    if (t <= 5) return false;
    return wlrEvent.WaitForQuietly(static_cast<uint32_t>(t)) == kzfWaitObject0;
  } catch (...) {
    // An exception counts as a failed wait. If it escaped, tlcGet would leave its request linked
    // in the queue.
    return false;
  }
}

// ---------------------------------------------------------------------------------------------

TzfTableLockContainer::TzfTableLockContainer() = default;

TzfTableLockContainer::~TzfTableLockContainer() = default;

// A cursor that belongs to a database answers with the database's session, any other with its own;
// nil gives nil. Callers must not take two nil sessions for the same session.
TzfAbstractSession* TzfTableLockContainer::tlcSessionOf(TzfAbstractCursor* aCursor) {
  if (!aCursor) return nullptr;
  if (aCursor->Database()) return aCursor->Database()->asoSession;
  return aCursor->asoSession;
}

TzfAbstractSession* TzfTableLockContainer::tlcSessionOfTrans(TzfBaseTransaction* aTrans) {
  // Server transactions carry their session as the owning session; others carry none.
  return aTrans ? static_cast<TzfAbstractSession*>(aTrans->btOwningSession) : nullptr;
}

// Binary search by cursor address. If found, answers the entry's index; otherwise the index at
// which the cursor must be inserted to keep the order, which is 0 for an empty list.
int32_t TzfTableLockContainer::tlcFindRead(TzfAbstractCursor* aCursor, bool& aFound) const {
  int32_t lo = 0, hi = tlcReadLockListCount - 1;
  // std::less gives a total order over unrelated pointers, which the built-in comparison does not
  // promise.
  const std::less<const void*> less;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    TzfAbstractCursor* c = tlcReadLockList[static_cast<size_t>(mid)].clCursor;
    if (c == aCursor) {
      aFound = true;
      return mid;
    }
    if (less(c, aCursor)) lo = mid + 1;
    else hi = mid - 1;
  }
  aFound = false;
  return lo;
}

// As tlcFindRead, ordered by reference number. With locks on 5, 9 and 12, a search for 10 looks at
// 9, then at 12, and answers 2 with aFound False: the new entry belongs before 12.
int32_t TzfTableLockContainer::tlcFindRecord(int64_t aRefNr, bool& aFound) const {
  int32_t lo = 0, hi = tlcRecordLockListCount - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int64_t r = tlcRecordLockList[static_cast<size_t>(mid)].rlRefNr;
    if (r == aRefNr) {
      aFound = true;
      return mid;
    }
    if (r < aRefNr) lo = mid + 1;
    else hi = mid - 1;
  }
  aFound = false;
  return lo;
}

// Wakes the oldest waiter without taking it off the queue; the request leaves the queue itself, in
// tlcGet. Callers hold tlcGate.
void TzfTableLockContainer::tlcSignalHead() {
  if (tlcWaitingHead) tlcWaitingHead->Signal();
}

void TzfTableLockContainer::tlcTransConflict(TzfAbstractCursor* aCursor, bool& aConditional) {
  // A request would wait for its own session's transaction: it fails at once instead.
  TzfAbstractSession* s = tlcSessionOfTrans(tlcTrans.load());
  // aConditional is tlcGet's own variable, passed by reference, so the change ends the waiting for
  // the whole request. A transaction without a session matches nobody, and the request may wait
  // for it.
  if (!aConditional && s && s == tlcSessionOf(aCursor)) aConditional = true;
}

// Tests and grants in one step, so tlcGate must be held throughout. A refusal leaves the locks as
// they were. aConflict names one conflicting cursor; it stays nil on a grant and when a
// transaction is the obstacle.
TzfLockResult TzfTableLockContainer::tlcEvaluate(Kind aKind, TzfBaseTransaction* aTrans, TzfAbstractCursor* aCursor,
                                                 int64_t aRefNr, bool& aConditional, TzfAbstractCursor*& aConflict) {
  aConflict = nullptr;
  TzfBaseTransaction* bound = tlcTrans.load();
  const auto readAt = [&](int32_t i) -> TzfCursorLock& { return tlcReadLockList[static_cast<size_t>(i)]; };
  const auto recAt = [&](int32_t i) -> TzfRecordLock& { return tlcRecordLockList[static_cast<size_t>(i)]; };

  switch (aKind) {
    case Kind::Read: {
      // While a transaction is bound, read locks go only to requests made in that transaction; a
      // request without one (aTrans nil) is refused as well.
      if (bound && bound != aTrans) {
        tlcTransConflict(aCursor, aConditional);
        return TzfLockResult::lrConflictTransaction;
      }
      // Record locks bar every read lock, even one for the cursor that holds them. Single or
      // multiple counts the locks, so two records locked by one cursor count as multiple.
      if (tlcRecordLockListCount > 0) {
        aConflict = recAt(0).rlCursor;
        return tlcRecordLockListCount == 1 ? TzfLockResult::lrConflictCursorRecordLockSingle
                                           : TzfLockResult::lrConflictCursorRecordLockMultiple;
      }
      // The holder of the write lock may take a read lock beside it.
      if (tlcWriteLockPresent > 0 && tlcWriteLockCursor != aCursor) {
        aConflict = tlcWriteLockCursor;
        return TzfLockResult::lrConflictCursorWriteLock;
      }
      bool found = false;
      const int32_t i = tlcFindRead(aCursor, found);
      if (found) {
        // Read locks nest: after two grants the first ReleaseReadLock only lowers the count to 1,
        // and the second removes the entry.
        ++readAt(i).clCount;
        return TzfLockResult::lrGrantedExisting;
      }
      if (tlcReadLockListCount == static_cast<int32_t>(tlcReadLockList.size()))
        tlcReadLockList.resize(tlcReadLockList.size() + kListGrowth);
      // Moves the entries from the end towards i, so none is overwritten before it has been
      // copied. Placing the new one at i keeps the order the binary search relies on.
      for (int32_t k = tlcReadLockListCount; k > i; --k) readAt(k) = readAt(k - 1);
      readAt(i) = TzfCursorLock{aCursor, 1};
      ++tlcReadLockListCount;
      return TzfLockResult::lrGrantedNew;
    }
    case Kind::Write: {
      if (bound && bound != aTrans) {
        tlcTransConflict(aCursor, aConditional);
        return TzfLockResult::lrConflictTransaction;
      }
      if (tlcWriteLockPresent > 0) {
        // A repeated write lock only raises the count. Other cursors' locks need no new check,
        // because none could be granted while this cursor held the write lock.
        if (tlcWriteLockCursor == aCursor) {
          ++tlcWriteLockPresent;
          return TzfLockResult::lrGrantedExisting;
        }
        aConflict = tlcWriteLockCursor;
        return TzfLockResult::lrConflictCursorWriteLock;
      }
      int32_t others = 0;
      // The cursor's own read lock does not stand in the way, so a sole reader can move up to
      // writing. The scan stops at the second foreign lock, since the answer only tells one from
      // several. With readers A, B and C in list order and A asking, it meets C, then B, and
      // reports multiple with B as the conflict.
      for (int32_t k = tlcReadLockListCount - 1; k >= 0; --k) {
        if (readAt(k).clCursor == aCursor) continue;
        aConflict = readAt(k).clCursor;
        if (++others == 2) break;
      }
      if (others > 0)
        return others == 1 ? TzfLockResult::lrConflictCursorReadLockSingle
                           : TzfLockResult::lrConflictCursorReadLockMultiple;
      // Here others is still 0, as any foreign read lock has already returned. The cursor's own
      // record locks are passed over in the same way.
      for (int32_t k = tlcRecordLockListCount - 1; k >= 0; --k) {
        if (recAt(k).rlCursor == aCursor) continue;
        aConflict = recAt(k).rlCursor;
        if (++others == 2) break;
      }
      if (others > 0)
        return others == 1 ? TzfLockResult::lrConflictCursorRecordLockSingle
                           : TzfLockResult::lrConflictCursorRecordLockMultiple;
      tlcWriteLockPresent = 1;
      tlcWriteLockCursor = aCursor;
      return TzfLockResult::lrGrantedNew;
    }
    case Kind::Record: {
      if (tlcWriteLockPresent > 0 && tlcWriteLockCursor != aCursor) {
        aConflict = tlcWriteLockCursor;
        return TzfLockResult::lrConflictCursorWriteLock;
      }
      // Any read lock refuses a record lock, the asking cursor's own included; this keeps the two
      // lists from being filled at the same time.
      if (tlcReadLockListCount > 0) {
        aConflict = readAt(0).clCursor;
        return tlcReadLockListCount == 1 ? TzfLockResult::lrConflictCursorReadLockSingle
                                         : TzfLockResult::lrConflictCursorReadLockMultiple;
      }
      bool found = false;
      const int32_t i = tlcFindRecord(aRefNr, found);
      if (found) {
        // Record locks are not counted: asking again changes nothing, and one ReleaseRecordLock
        // ends the lock however often it was asked for.
        if (recAt(i).rlCursor == aCursor) return TzfLockResult::lrGrantedExisting;
        aConflict = recAt(i).rlCursor;
        return TzfLockResult::lrConflictCursorRecordLockSingle;
      }
      // Tested last, unlike for read and write locks, so a record lock the cursor already holds is
      // confirmed even while another transaction is bound.
      if (bound && bound != aTrans) {
        tlcTransConflict(aCursor, aConditional);
        return TzfLockResult::lrConflictTransaction;
      }
      if (tlcRecordLockListCount == static_cast<int32_t>(tlcRecordLockList.size()))
        tlcRecordLockList.resize(tlcRecordLockList.size() + kListGrowth);
      for (int32_t k = tlcRecordLockListCount; k > i; --k) recAt(k) = recAt(k - 1);
      recAt(i) = TzfRecordLock{aCursor, aRefNr};
      ++tlcRecordLockListCount;
      return TzfLockResult::lrGrantedNew;
    }
  }
  return TzfLockResult::lrConflictUnknown;
}

// Common path of the three lock requests. Each round evaluates under the gate and returns on a
// grant or once aConditional is True. The caller can set that, a conflict within the same session
// turns it on, and so does a failed wait, which thus still gets one last evaluation.
TzfLockResult TzfTableLockContainer::tlcGet(Kind aKind, TzfBaseTransaction* aTrans, TzfAbstractCursor* aCursor,
                                            int64_t aRefNr, bool aConditional, TzfLockFailureReason* aReason) {
  const TzfLockRequestType type = aKind == Kind::Read    ? TzfLockRequestType::lrtReadLock
                                  : aKind == Kind::Write ? TzfLockRequestType::lrtWriteLock
                                                         : TzfLockRequestType::lrtRecordLock;
  TzfWaitingLockRequest* request = nullptr;
  bool waited = false;  // the last wait was signalled in time
  for (;;) {
    TzfLockResult result;
    {
      TzfPadlockGuard gate(tlcGate);
      TzfAbstractCursor* conflict = nullptr;
      result = tlcEvaluate(aKind, aTrans, aCursor, aRefNr, aConditional, conflict);
      const bool granted = zfLockGranted(result);
      // A conflict with another cursor of the same session is answered at once instead of waited
      // for. The first test keeps two cursors without a session from counting as the same session.
      if (!granted && !aConditional && conflict && tlcSessionOf(conflict) &&
          tlcSessionOf(conflict) == tlcSessionOf(aCursor))
        aConditional = true;
      if (granted || aConditional) {
        // A wake-up this request received and did not turn into a grant goes to the next head,
        // as does the wake-up of a request granted after a successful wait.
        bool passOn = false;
        if (request) {
          // One release wakes one waiter, yet may make room for several: when a write lock goes
          // and two readers wait, the first is granted and must wake the second. A refused request
          // that was signalled too late passes the wake-up on so that it is not lost.
          passOn = (granted && waited) || (!granted && request->wlrSignalled);
          delete request;
          request = nullptr;
        }
        // Comes after the delete has unlinked this request; otherwise a request at the head would
        // signal itself.
        if (passOn) tlcSignalHead();
        if (!granted && aReason) tlcBuildLockFailureReason(aReason, type, conflict, aCursor, result);
        return result;
      }
      // The request is queued once and keeps its place through later rounds.
      if (!request) {
        request = new TzfWaitingLockRequest(this, type);
      } else if (aKind == Kind::Record && waited && request->wlrNext) {
        // Record requests may want different records. If record 9 is released while the head waits
        // for 5 and its follower for 9, the head wakes, is still blocked, and must wake the
        // follower, which can go ahead.
        request->wlrNext->Signal();
      }
      // Cleared under the gate, so from here on the flag tells of wake-ups sent after this
      // evaluation.
      request->wlrSignalled = false;
    }
    waited = request->WaitFor();
    if (!waited) aConditional = true;  // one more round under the gate decides
  }
}

// With aConditional False the call may wait until the thread's deadline. aReason may be nil and is
// filled only on a refusal. The reference number passed on is a filler that read and write
// requests do not use.
TzfLockResult TzfTableLockContainer::GetReadLock(TzfBaseTransaction* aTrans, TzfAbstractCursor* aCursor,
                                                 bool aConditional, TzfLockFailureReason* aReason) {
  return tlcGet(Kind::Read, aTrans, aCursor, 0, aConditional, aReason);
}

TzfLockResult TzfTableLockContainer::GetWriteLock(TzfBaseTransaction* aTrans, TzfAbstractCursor* aCursor,
                                                  bool aConditional, TzfLockFailureReason* aReason) {
  return tlcGet(Kind::Write, aTrans, aCursor, 0, aConditional, aReason);
}

TzfLockResult TzfTableLockContainer::GetRecordLock(TzfBaseTransaction* aTrans, TzfAbstractCursor* aCursor,
                                                   int64_t aRefNr, bool aConditional, TzfLockFailureReason* aReason) {
  return tlcGet(Kind::Record, aTrans, aCursor, aRefNr, aConditional, aReason);
}

// False when aCursor does not hold the write lock. Waiters are woken only when the last nested
// lock is gone.
bool TzfTableLockContainer::ReleaseWriteLock(TzfAbstractCursor* aCursor) {
  TzfPadlockGuard gate(tlcGate);
  if (tlcWriteLockPresent == 0 || tlcWriteLockCursor != aCursor) return false;
  if (--tlcWriteLockPresent == 0) {
    tlcWriteLockCursor = nullptr;
    tlcSignalHead();
  }
  return true;
}

bool TzfTableLockContainer::ReleaseReadLock(TzfAbstractCursor* aCursor) {
  TzfPadlockGuard gate(tlcGate);
  bool found = false;
  const int32_t i = tlcFindRead(aCursor, found);
  if (!found) return false;
  if (--tlcReadLockList[static_cast<size_t>(i)].clCount == 0) {
    // Closes the gap by moving later entries down one place, which keeps the order.
    for (int32_t k = i; k < tlcReadLockListCount - 1; ++k)
      tlcReadLockList[static_cast<size_t>(k)] = tlcReadLockList[static_cast<size_t>(k + 1)];
    --tlcReadLockListCount;
    // Done even when other readers remain: if A and B read and A waits to write, B's release is
    // enough for A, whose own read lock does not count against it.
    tlcSignalHead();
  }
  return true;
}

// A level marked corrupted or deadlocked must not bind the table. A transaction without a current
// level passes, and is then bound at level 0. aTrans must not be nil.
bool TzfTableLockContainer::tlcTransactionCanBind(TzfBaseTransaction* aTrans) {
  TzfBaseTransactionLevel* level = aTrans->CurrentLevel();
  return !(level && (level->Has(TzfTransactionLevelState::tlsCorrupted) ||
                     level->Has(TzfTransactionLevelState::tlsDeadlocked)));
}

int32_t TzfTableLockContainer::tlcTransactionLevel(TzfBaseTransaction* aTrans) {
  const TzfBaseTransactionLevel* current = aTrans->CurrentLevel();
  return current ? current->tlLevel : 0;
}

// Binds the table to aTrans if it is unbound and leaves another transaction's binding alone. For
// the same transaction the level can only go down: bound at 2, a mark at 1 gives 1, and a later
// mark at 3 keeps 1, so that rolling back level 3 does not end it. Needs tlcGate, as tlcTransLevel
// is a plain field.
void TzfTableLockContainer::tlcMarkTransaction(TzfBaseTransaction* aTrans) {
  if (!tlcTransactionCanBind(aTrans)) return;
  const int32_t level = tlcTransactionLevel(aTrans);
  // A failed exchange stores the bound transaction in expected, which the second branch then
  // compares with aTrans.
  TzfBaseTransaction* expected = nullptr;
  if (tlcTrans.compare_exchange_strong(expected, aTrans))
    tlcTransLevel = level;
  else if (expected == aTrans && level < tlcTransLevel)
    tlcTransLevel = level;
}

bool TzfTableLockContainer::ReleaseRecordLock(TzfAbstractCursor* aCursor, int64_t aRefNr, TzfBaseTransaction* aTrans) {
  TzfPadlockGuard gate(tlcGate);
  // Binding comes before the lock is dropped, under the same gate, so no other transaction can
  // lock the record in between. It happens even if the lock turns out not to be held and the
  // answer is False.
  if (aTrans) tlcMarkTransaction(aTrans);
  bool found = false;
  const int32_t i = tlcFindRecord(aRefNr, found);
  if (!found || tlcRecordLockList[static_cast<size_t>(i)].rlCursor != aCursor) return false;
  for (int32_t k = i; k < tlcRecordLockListCount - 1; ++k)
    tlcRecordLockList[static_cast<size_t>(k)] = tlcRecordLockList[static_cast<size_t>(k + 1)];
  --tlcRecordLockListCount;
  tlcSignalHead();
  return true;
}

TzfLockPresent TzfTableLockContainer::IsWriteLocked(TzfAbstractCursor* aCursor) {
  TzfPadlockGuard gate(tlcGate);
  if (tlcWriteLockPresent == 0) return TzfLockPresent::lpNotAtAll;
  return tlcWriteLockCursor == aCursor ? TzfLockPresent::lpYesByUs : TzfLockPresent::lpYesByAnother;
}

// Several cursors can read at once; the answer is lpYesByUs if aCursor is among them, and
// lpYesByAnother only if it is not.
TzfLockPresent TzfTableLockContainer::IsReadLocked(TzfAbstractCursor* aCursor) {
  TzfPadlockGuard gate(tlcGate);
  if (tlcReadLockListCount == 0) return TzfLockPresent::lpNotAtAll;
  bool found = false;
  tlcFindRead(aCursor, found);
  return found ? TzfLockPresent::lpYesByUs : TzfLockPresent::lpYesByAnother;
}

TzfLockPresent TzfTableLockContainer::IsRecordLocked(TzfAbstractCursor* aCursor, int64_t aRefNr) {
  TzfPadlockGuard gate(tlcGate);
  bool found = false;
  const int32_t i = tlcFindRecord(aRefNr, found);
  if (!found) return TzfLockPresent::lpNotAtAll;
  return tlcRecordLockList[static_cast<size_t>(i)].rlCursor == aCursor ? TzfLockPresent::lpYesByUs
                                                                        : TzfLockPresent::lpYesByAnother;
}

// Drops the cursor's write and read lock whatever their nesting counts. Its record locks and the
// transaction binding stay.
void TzfTableLockContainer::ClearCursorLocks(TzfAbstractCursor* aCursor) {
  TzfPadlockGuard gate(tlcGate);
  bool removed = false;
  if (tlcWriteLockPresent > 0 && tlcWriteLockCursor == aCursor) {
    tlcWriteLockPresent = 0;
    tlcWriteLockCursor = nullptr;
    removed = true;
  }
  bool found = false;
  const int32_t i = tlcFindRead(aCursor, found);
  if (found) {
    for (int32_t k = i; k < tlcReadLockListCount - 1; ++k)
      tlcReadLockList[static_cast<size_t>(k)] = tlcReadLockList[static_cast<size_t>(k + 1)];
    --tlcReadLockListCount;
    removed = true;
  }
  if (removed) tlcSignalHead();
}

// Compacts the list in place: to marks the next slot to keep and cannot overtake k, so the order
// survives. With holders A, B, A, B and A cleared, entries 1 and 3 move to 0 and 1 and the count
// becomes 2.
void TzfTableLockContainer::ClearRecordLocks(TzfAbstractCursor* aCursor) {
  TzfPadlockGuard gate(tlcGate);
  int32_t to = 0;
  for (int32_t k = 0; k < tlcRecordLockListCount; ++k)
    if (tlcRecordLockList[static_cast<size_t>(k)].rlCursor != aCursor)
      tlcRecordLockList[static_cast<size_t>(to++)] = tlcRecordLockList[static_cast<size_t>(k)];
  const bool removed = to != tlcRecordLockListCount;
  tlcRecordLockListCount = to;
  if (removed) tlcSignalHead();
}

void TzfTableLockContainer::ClearAllLocks(TzfAbstractCursor* aCursor) {
  TzfPadlockGuard gate(tlcGate);  // re-entrant: both clears and one decision together
  ClearCursorLocks(aCursor);
  ClearRecordLocks(aCursor);
}

// Ends aTrans's binding at whatever level it was made. The test before the gate is only a quick
// way out; it is repeated inside because the binding may change until the gate is held.
void TzfTableLockContainer::EndTransaction(TzfBaseTransaction* aTrans) {
  if (tlcTrans.load() == nullptr) return;
  TzfPadlockGuard gate(tlcGate);
  if (tlcTrans.load() == aTrans) {
    tlcTrans.store(nullptr);
    tlcTransLevel = 0;
    tlcSignalHead();
  }
}

// For a level rolled back: ends a binding made at aLevel or deeper. When level 2 goes, a binding
// at 2 ends and one at 1 stays.
void TzfTableLockContainer::EndTransactionLevel(TzfBaseTransaction* aTrans, int32_t aLevel) {
  if (tlcTrans.load() != aTrans) return;
  TzfPadlockGuard gate(tlcGate);
  if (tlcTrans.load() == aTrans && tlcTransLevel >= aLevel) {
    tlcTrans.store(nullptr);
    tlcTransLevel = 0;
    tlcSignalHead();
  }
}

// For a nested commit: a binding made at aLevel or deeper moves to the parent, so committing level
// 2 turns 2 into 1. Nobody is woken, since the table stays bound.
void TzfTableLockContainer::CommitTransactionLevel(TzfBaseTransaction* aTrans, int32_t aLevel) {
  if (tlcTrans.load() != aTrans) return;
  TzfPadlockGuard gate(tlcGate);
  if (tlcTrans.load() == aTrans && tlcTransLevel >= aLevel) tlcTransLevel = aLevel > 0 ? aLevel - 1 : 0;
}

// Reads both values under one gate, so the level belongs to the transaction answered. Without a
// binding the answer is nil with level 0.
TzfBaseTransaction* TzfTableLockContainer::BoundTransaction(int32_t* aLevel) {
  TzfPadlockGuard gate(tlcGate);
  if (aLevel) *aLevel = tlcTransLevel;
  return tlcTrans.load();
}

int32_t TzfTableLockContainer::WaitingCount() {
  TzfPadlockGuard gate(tlcGate);
  int32_t n = 0;
  for (auto* r = tlcWaitingHead; r; r = r->wlrNext) ++n;
  return n;
}

// Counts the cursors that read, not their nested locks; WriteLockCount, by contrast, answers the
// nesting depth of the single holder.
int32_t TzfTableLockContainer::ReadLockCount() {
  TzfPadlockGuard gate(tlcGate);
  return tlcReadLockListCount;
}

int32_t TzfTableLockContainer::RecordLockCount() {
  TzfPadlockGuard gate(tlcGate);
  return tlcRecordLockListCount;
}

int32_t TzfTableLockContainer::WriteLockCount() {
  TzfPadlockGuard gate(tlcGate);
  return tlcWriteLockPresent;
}

// Answers an empty text or the first broken rule, all of it checked under one hold of the gate.
UnicodeString TzfTableLockContainer::CheckInvariants() {
  TzfPadlockGuard gate(tlcGate);
  const std::less<const void*> less;
  for (int32_t k = 0; k < tlcReadLockListCount; ++k) {
    const TzfCursorLock& e = tlcReadLockList[static_cast<size_t>(k)];
    if (e.clCount <= 0) return u"read lock with a count below 1";
    // The comparison is strict, so a cursor listed twice is reported too; the record list below is
    // checked the same way.
    if (k > 0 && !less(tlcReadLockList[static_cast<size_t>(k - 1)].clCursor, e.clCursor))
      return u"read locks out of order";
  }
  for (int32_t k = 1; k < tlcRecordLockListCount; ++k)
    if (tlcRecordLockList[static_cast<size_t>(k - 1)].rlRefNr >= tlcRecordLockList[static_cast<size_t>(k)].rlRefNr)
      return u"record locks out of order";
  if ((tlcWriteLockPresent == 0) != (tlcWriteLockCursor == nullptr)) return u"write lock holder and count disagree";
  if (tlcWriteLockPresent < 0) return u"negative write lock count";
  // Compatibility: a write lock excludes other cursors' read and record locks; read and record
  // locks exclude each other.
  if (tlcWriteLockPresent > 0) {
    for (int32_t k = 0; k < tlcReadLockListCount; ++k)
      if (tlcReadLockList[static_cast<size_t>(k)].clCursor != tlcWriteLockCursor)
        return u"write lock beside another cursor's read lock";
    for (int32_t k = 0; k < tlcRecordLockListCount; ++k)
      if (tlcRecordLockList[static_cast<size_t>(k)].rlCursor != tlcWriteLockCursor)
        return u"write lock beside another cursor's record lock";
  }
  if (tlcReadLockListCount > 0 && tlcRecordLockListCount > 0) return u"read and record locks together";
  // Walks the queue forwards and compares each back link with the node just left. The last node
  // reached must be the tail, which for an empty queue means nil.
  TzfWaitingLockRequest* prev = nullptr;
  for (auto* r = tlcWaitingHead; r; r = r->wlrNext) {
    if (r->wlrPrev != prev) return u"waiting queue links broken";
    prev = r;
  }
  if (prev != tlcWaitingTail) return u"waiting queue tail wrong";
  return UnicodeString();
}

// Called by tlcGet while it still holds the gate, so the conflicting cursor and the bound
// transaction are those the decision was based on. The text is made of the conflict, an empty line
// and what is known of the session in the way.
void TzfTableLockContainer::tlcBuildLockFailureReason(TzfLockFailureReason* aReason, TzfLockRequestType aType,
                                                      TzfAbstractCursor* aConflict, TzfAbstractCursor* aCursor,
                                                      TzfLockResult aResult) {
  aReason->Clear();
  if (zfLockGranted(aResult)) return;
  const char16_t* request = aType == TzfLockRequestType::lrtRecordLock ? u"record lock"
                            : aType == TzfLockRequestType::lrtReadLock ? u"read lock"
                                                                       : u"write lock";
  const char16_t* conflictName = u"unknown";
  switch (aResult) {
    case TzfLockResult::lrConflictCursorWriteLock: conflictName = u"write lock"; break;
    case TzfLockResult::lrConflictCursorReadLockSingle:
    case TzfLockResult::lrConflictCursorReadLockMultiple: conflictName = u"read lock"; break;
    case TzfLockResult::lrConflictCursorRecordLockSingle:
    case TzfLockResult::lrConflictCursorRecordLockMultiple: conflictName = u"record lock"; break;
    case TzfLockResult::lrConflictTransaction: conflictName = u"transaction"; break;
    default: break;
  }
  const bool multiple = aResult == TzfLockResult::lrConflictCursorReadLockMultiple ||
                        aResult == TzfLockResult::lrConflictCursorRecordLockMultiple;
  // A write lock refused because of two other readers reads: The requested content write lock
  // could not be granted due to multiple read lock conflicts. The encoded type, request and result
  // follow on the same line.
  UnicodeString line = u"The requested content ";
  line += request;
  line += u" could not be granted due to ";
  line += multiple ? u"multiple " : u"a ";
  line += conflictName;
  line += multiple ? u" conflicts." : u" conflict.";
  line += zfEncodeCustomInfo(u"LockError.Type", u"content");
  line += zfEncodeCustomInfo(u"LockError.Request", zfLockRequestTypeName(aType));
  line += zfEncodeCustomInfo(u"LockError.Result", zfLockResultName(aResult));
  aReason->Add(line);
  aReason->Add(UnicodeString());

  // A transaction conflict comes without a cursor, so the session is taken from the bound
  // transaction. With multiple conflicts only the session of the one reported cursor is named.
  TzfAbstractSession* session = aResult == TzfLockResult::lrConflictTransaction ? tlcSessionOfTrans(tlcTrans.load())
                                                                                 : tlcSessionOf(aConflict);
  if (!session) {
    aReason->Add(UnicodeString(u"The conflict occurred with an unknown session.") +
                 zfEncodeCustomInfo(u"LockError.UnknownSession", u"1"));
  } else if (session == tlcSessionOf(aCursor)) {
    aReason->Add(zfEncodeCustomInfo(u"LockError.SameSession", u"1"));
    aReason->SameSession = true;
  } else {
    aReason->Add(u"The conflict occurred with the following session:");
    session->GetUserInfo(*aReason);
  }
}

}  // namespace zf
