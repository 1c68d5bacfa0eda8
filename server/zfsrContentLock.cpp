#include "server/zfsrContentLock.h"

#include <algorithm>
#include <chrono>

#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlException.h"
#include "server/zfsrCursorSupport.h"
#include "server/zfsrServerTransaction.h"
#include "storage/zfsrTimeoutHandling.h"

namespace zf {

uint32_t zfDeadlinePassed(const char16_t* aWaitedFor, const UnicodeString& aTableName) {
  const UnicodeString table = aTableName.empty() ? UnicodeString(u"the table") : u"table \"" + aTableName + u"\"";
  return EzfBaseException::zfSetMessage(
      zfErrLockTimeout, UnicodeString(zfOrgMarker) + u"\r\rThe operation's deadline passed while it waited for " +
                            aWaitedFor + table + u".");
}

uint32_t zfDeadlineWaitMs(bool aNeverSetWaits) {
  const int64_t deadline = zfTimeoutDeadline();
  if (deadline == zfDeadlineNone || (aNeverSetWaits && deadline == zfDeadlineNeverSet))
    return TzfContentPortal::kInfinite;
  const int64_t left = deadline - static_cast<int64_t>(os::GetTickCount64());
  return left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, TzfContentPortal::kInfinite - 1));
}

uint32_t zfBeginContentRead(TzfContentPortal& aPortal, const UnicodeString& aTableName) {
  // The deadline's clock is read only when the read has to wait.
  if (aPortal.TryBeginRead(0) || aPortal.TryBeginRead(zfDeadlineWaitMs(false))) return 0;
  return zfDeadlinePassed(u"a commit writing the content of ", aTableName);
}

uint32_t zfIndexAccessTimeout(const UnicodeString& aTableName) {
  return zfDeadlinePassed(u"another operation using the indexes of ", aTableName);
}

uint32_t TzfCursorContentLock::Begin(TzfServerTransaction* aTrans, bool aExclusive, bool aConditional,
                                     TzfLockFailureReason* aReason) {
  if (!aTrans) {
    if (aExclusive) return zfErrNoActiveTran;
    const bool enter = !clExclusiveCursor && clPortal;
    if (enter) {
      if (const uint32_t r = zfBeginContentRead(*clPortal, clTable ? clTable->tltFullName() : UnicodeString()))
        return r;
    }
    clEntered.push_back(enter);
    return 0;
  }
  const uint32_t r = aTrans->stLockTable(clTable, aExclusive, aConditional, aReason);
  if (r != 0) return zfLockFailureResult(aReason, r);
  // A read while a commit of the table is being written out is served the table as before that
  // commit, inside the portal as a read outside transactions is, so that the end of the write-out
  // does not switch the view under it; the transaction notes the read.
  bool enter = false;
  if (!aExclusive && clPortal && clTable && !clExclusiveCursor && !aTrans->IsSnapshot() &&
      clTable->srtWriteOutsOpen.load() > 0) {
    if (const uint32_t e = zfBeginContentRead(*clPortal, clTable->tltFullName())) return e;
    enter = true;
    aTrans->stNoteViewRead(clTable);
  }
  clEntered.push_back(enter);
  return 0;
}

void TzfCursorContentLock::End() {
  ZF_ASSERT(!clEntered.empty(), "zfsrContentLock");
  const bool entered = clEntered.back();
  clEntered.pop_back();
  if (entered) clPortal->EndRead();
}

bool TzfIndexAccessLock::Enter(int64_t aDeadline) {
  const std::thread::id self = std::this_thread::get_id();
  if (ialOwner.load(std::memory_order_acquire) == self) {
    ++ialDepth;
    return true;
  }
  if (!ialMutex.try_lock()) {
    if (aDeadline == zfDeadlineNone) {
      ialMutex.lock();
    } else {
      // Polled rather than a timed lock: the holder works for one operation, and a plain try is
      // what every checker of lock order and data races understands.
      for (;;) {
        if (static_cast<int64_t>(os::GetTickCount64()) >= aDeadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (ialMutex.try_lock()) break;
      }
    }
  }
  ialOwner.store(self, std::memory_order_release);
  ialDepth = 1;
  return true;
}

void TzfIndexAccessLock::Leave() {
  if (ialOwner.load(std::memory_order_acquire) != std::this_thread::get_id()) {
    // A level the thread could not take back in time (TryReenter): nothing to give back.
    std::lock_guard g(ialOwedMutex);
    auto it = ialOwed.find(std::this_thread::get_id());
    ZF_ASSERT(it != ialOwed.end(), "zfsrContentLock");
    if (--it->second == 0) ialOwed.erase(it);
    return;
  }
  ZF_ASSERT(ialDepth > 0, "zfsrContentLock");
  if (--ialDepth == 0) {
    ialOwner.store(std::thread::id(), std::memory_order_release);
    ialMutex.unlock();
  }
}

uint32_t TzfIndexAccessLock::LeaveAll() {
  if (ialOwner.load(std::memory_order_acquire) != std::this_thread::get_id()) return 0;
  const uint32_t levels = ialDepth;
  ialDepth = 0;
  ialOwner.store(std::thread::id(), std::memory_order_release);
  ialMutex.unlock();
  return levels;
}

bool TzfIndexAccessLock::TryReenter(uint32_t aLevels, int64_t aDeadline) {
  if (aLevels == 0) return true;
  if (Enter(aDeadline)) {
    ialDepth = aLevels;
    return true;
  }
  Owe(aLevels);
  return false;
}

void TzfIndexAccessLock::Owe(uint32_t aLevels) {
  if (aLevels == 0) return;
  std::lock_guard g(ialOwedMutex);
  ialOwed[std::this_thread::get_id()] += aLevels;
}

uint32_t TzfIndexAccessLock::OwedLevels() {
  std::lock_guard g(ialOwedMutex);
  auto it = ialOwed.find(std::this_thread::get_id());
  return it == ialOwed.end() ? 0 : it->second;
}

uint32_t TzfIndexAccessHold::Enter(TzfIndexAccessLock& aLock, const UnicodeString& aTableName) {
  ZF_ASSERT(!FLock, "zfsrContentLock");
  if (!aLock.Enter(zfTimeoutDeadline())) return zfIndexAccessTimeout(aTableName);
  FLock = &aLock;
  return 0;
}

void TzfIndexAccessHold::Leave() {
  if (!FLock) return;
  FLock->Leave();
  FLock = nullptr;
}

TzfLockResult zfGetRecordLockOutsidePortal(TzfTableLockContainer& aContainer, TzfContentPortal* aPortal,
                                           TzfBaseTransaction* aTrans, TzfAbstractCursor* aCursor, int64_t aRefNr,
                                           bool aConditional, TzfLockFailureReason* aReason,
                                           TzfIndexAccessLock* aIndexAccess, const UnicodeString& aTableName,
                                           uint32_t* aGivenUp) {
  if (aGivenUp) *aGivenUp = 0;
  const bool inPortal = aPortal && aPortal->ReadLevels() > 0;
  if (aConditional || (!inPortal && !aIndexAccess))
    return aContainer.GetRecordLock(aTrans, aCursor, aRefNr, aConditional, aReason);
  // A free lock is taken without leaving anything; the conditional try writes no failure lines.
  const TzfLockResult first = aContainer.GetRecordLock(aTrans, aCursor, aRefNr, true, nullptr);
  if (zfLockGranted(first)) return first;
  const uint32_t indexLevels = aIndexAccess ? aIndexAccess->LeaveAll() : 0;
  const uint32_t portalLevels = inPortal ? aPortal->LeaveReads() : 0;
  // Taken again in the order they were entered, the portal first, then the index access, each by
  // the thread's deadline: a commit that began during the wait holds the portal while it writes.
  // Answers which stayed owed (0 none, 1 the portal and the index access, 2 the index access).
  auto takeBack = [&]() -> int {
    if (portalLevels > 0 && !aPortal->TryReenterReads(portalLevels, zfDeadlineWaitMs(false))) {
      if (aIndexAccess) aIndexAccess->Owe(indexLevels);
      return 1;
    }
    return indexLevels == 0 || aIndexAccess->TryReenter(indexLevels, zfTimeoutDeadline()) ? 0 : 2;
  };
  TzfLockResult result;
  try {
    result = aContainer.GetRecordLock(aTrans, aCursor, aRefNr, false, aReason);
  } catch (...) {
    takeBack();
    throw;
  }
  const int owed = takeBack();
  // A lock that was not granted is the answer, whatever stayed owed.
  if (owed == 0 || !zfLockGranted(result)) return result;
  if (result == TzfLockResult::lrGrantedNew) aContainer.ReleaseRecordLock(aCursor, aRefNr, nullptr);
  if (aReason) aReason->Clear();
  const uint32_t code = owed == 1 ? zfDeadlinePassed(u"a commit writing the content of ", aTableName)
                                  : zfIndexAccessTimeout(aTableName);
  if (aGivenUp) *aGivenUp = code;
  return TzfLockResult::lrConflictUnknown;
}

}  // namespace zf
