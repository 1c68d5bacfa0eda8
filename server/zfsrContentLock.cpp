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
  if (aPortal.TryBeginRead(zfDeadlineWaitMs(false))) return 0;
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
  clEntered.push_back(false);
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
  ZF_ASSERT(ialOwner.load(std::memory_order_acquire) == std::this_thread::get_id() && ialDepth > 0, "zfsrContentLock");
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

void TzfIndexAccessLock::Reenter(uint32_t aLevels) {
  if (aLevels == 0) return;
  ialMutex.lock();
  ialOwner.store(std::this_thread::get_id(), std::memory_order_release);
  ialDepth = aLevels;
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
                                           TzfIndexAccessLock* aIndexAccess) {
  const bool inPortal = aPortal && aPortal->ReadLevels() > 0;
  if (aConditional || (!inPortal && !aIndexAccess))
    return aContainer.GetRecordLock(aTrans, aCursor, aRefNr, aConditional, aReason);
  // A free lock is taken without leaving anything; the conditional try writes no failure lines.
  const TzfLockResult first = aContainer.GetRecordLock(aTrans, aCursor, aRefNr, true, nullptr);
  if (zfLockGranted(first)) return first;
  // Taken again in the order they were entered: the portal first, then the index access.
  TzfIndexAccessPause indexPause(aIndexAccess);
  TzfPortalReadPause pause(inPortal ? aPortal : nullptr);
  return aContainer.GetRecordLock(aTrans, aCursor, aRefNr, false, aReason);
}

}  // namespace zf
