/*
 * Runs a long server job on its own thread while callers poll its progress, cancel it or ask to be
 * told when it finishes. StartThread creates the thread, which records its id, calls Init and
 * enters RunJob; that runs Execute unless already cancelled, then Done, then the finish callback.
 * The job reports through MakeSnapshot, whose true result tells it to stop, and GetStatus copies
 * the same status record to pollers. One padlock guards that record and decides the race between
 * Cancel and EnterFinalStep.
 */
#include "server/zfsrTaskInfo.h"

#include "dictionary/zfsdSimpleLock.h"
#include "foundation/zfllErrors.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlException.h"

namespace zf {

uint32_t zfTaskTickCount() { return static_cast<uint32_t>(os::GetTickCount64()); }

// Keeps the multiplication by 100 within 32 bits by dropping the low 7 bits of both counts from
// 2^24 records on. With 50,000,000 of 200,000,000 read, 390,625 * 100 / 1,562,500 gives 25.
uint8_t zfTaskPercentDone(uint32_t aRead, uint32_t aTotal) {
  uint32_t numerator, divisor;
  if (aRead < (1u << 24)) {
    numerator = aRead * 100;
    divisor = aTotal;
  } else {
    numerator = (aRead >> 7) * 100;
    divisor = aTotal >> 7;
  }
  // Besides a total of 0, this catches a total below 128 that the shift reduced to 0.
  if (divisor == 0) return 0;
  return static_cast<uint8_t>(std::min<uint32_t>(numerator / divisor, 100));
}

// ---------------------------------------------------------------------------------------------
// TzfServerTaskInfo

const rtl::TClassInfo& TzfServerTaskInfo::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfServerTaskInfo", &TzfAbstractTaskInfo::ClassInfo()};
  return info;
}

TzfServerTaskInfo::TzfServerTaskInfo(TzfAbstractSession* aSession, uint32_t aTotalRecords,
                                     TzfThreadPriority aThreadPriority)
    : TzfAbstractTaskInfo(aSession), stiThreadPriority(aThreadPriority) {
  stiStatus.tsTotalRecs = aTotalRecords;
  stiStatus.tsStartTime = zfTaskTickCount();
}

TzfServerTaskInfo::~TzfServerTaskInfo() { stiThread.reset(); }

// Cancel leaves the flag clear once the final step has begun, so it is also set directly here. The
// thread is then joined while RunJob can still use this object.
void TzfServerTaskInfo::BeforeDestruction() {
  TzfAbstractTaskInfo::BeforeDestruction();  // cancels
  // The job sees the cancel at its next snapshot; a thread that has not reached the job skips it.
  stiCancelled.store(true, std::memory_order_release);
  stiThread.reset();
}

void TzfServerTaskInfo::PrepareDestroy() {
  TzfAbstractTaskInfo::PrepareDestroy();  // cancels
  stiCancelled.store(true, std::memory_order_release);
  // The job may work on objects of the session (the recover on its private database and that
  // database's transaction context); the session's clean-up prepares those right after its task
  // handles, so the job must have ended by then. The task's own thread cannot join itself: there
  // the thread is left to the handle's destruction.
  if (stiThreadID.load(std::memory_order_acquire) != os::GetCurrentThreadId()) stiThread.reset();
}

void TzfServerTaskInfo::asoCheckDestroyAllowed() {
  if (stiThreadID.load(std::memory_order_acquire) == os::GetCurrentThreadId())
    rtl::AssertionFailure("zfsrTaskInfo", __LINE__);
}

void TzfServerTaskInfo::StartThread(uint32_t aStartWaitMs) {
  if (stiThread) rtl::AssertionFailure("zfsrTaskInfo", __LINE__);
  stiThread = zfCreateThread<TzfServerTaskThread>(this);
  // The wait ends when RunJob sets the event or the time runs out; its result is ignored, so
  // returning does not prove that the job has started.
  stiStartEvt.WaitFor(aStartWaitMs);
}

// The return value covers only this call: a failed job still gives 0 and reports its error in
// aStatus.
uint32_t TzfServerTaskInfo::GetStatus(bool& aCompleted, TzfTaskStatus& aStatus) {
  try {
    {
      TzfPadlockGuard g(stiPadlock);
      aCompleted = stiStatus.tsFinished;
      aStatus = stiStatus;
    }
    if (aStatus.tsErrorCode != 0)
      EzfBaseException::SetLastConvertedException(aStatus.tsErrorCode, aStatus.tsErrorMessage);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TzfServerTaskInfo::Cancel() {
  if (stiCancelled.load(std::memory_order_acquire)) return 0;
  try {
    TzfPadlockGuard g(stiPadlock);
    // Tested again under the padlock, because the final step or another cancel may have come in
    // since the unlocked test.
    if (stiCancelled.load() || stiFinalStep || JobEnded()) return 0;
    stiCancelled.store(true, std::memory_order_release);
    stiStatus.tsErrorCode = zfErrUpdateAborted;
    stiStatus.tsErrorMessage.clear();
    stiStatus.tsSnapshotTime = zfTaskTickCount();
    // Pollers see a cancelled task as finished at once, though its thread may still be running
    // until the next snapshot.
    stiStatus.tsFinished = true;
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

bool TzfServerTaskInfo::MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten, uint32_t aErrorCode) {
  TzfPadlockGuard g(stiPadlock);
  if (stiCancelled.load() || JobEnded()) return true;
  stiStatus.tsRecsRead = aRecordsRead;
  stiStatus.tsRecsWritten = aRecordsWritten;
  stiStatus.tsErrorCode = aErrorCode;
  // A code is published with its message only when this thread last converted that very code.
  uint32_t lastCode = 0;
  UnicodeString lastMessage;
  EzfBaseException::GetLastConvertedException(lastCode, lastMessage);
  stiStatus.tsErrorMessage = lastCode == aErrorCode ? lastMessage : UnicodeString();
  stiStatus.tsSnapshotTime = zfTaskTickCount();
  stiStatus.tsPercentDone = zfTaskPercentDone(stiStatus.tsRecsRead, stiStatus.tsTotalRecs);
  return false;
}

// After true, Cancel still returns 0 but changes nothing, so the job can complete its last step;
// after false the job must not begin it.
bool TzfServerTaskInfo::EnterFinalStep() {
  TzfPadlockGuard g(stiPadlock);
  if (stiCancelled.load()) return false;
  stiFinalStep = true;
  return true;
}

void TzfServerTaskInfo::MarkFinished() {
  std::function<void()> proc;
  {
    TzfPadlockGuard g(stiPadlock);
    stiStatus.tsFinished = true;
    // Taking the callback out under the padlock makes it run at most once, and running it after
    // the release lets it call back into the task.
    proc.swap(stiOnFinished);
  }
  if (proc) {
    try {
      proc();
    } catch (...) {
    }
  }
}

// A callback set before the finish is stored for MarkFinished; one set later runs at once on the
// caller's thread, where its exceptions reach the caller.
void TzfServerTaskInfo::SetOnFinished(std::function<void()> aProc) {
  {
    TzfPadlockGuard g(stiPadlock);
    if (!stiStatus.tsFinished) {
      stiOnFinished = std::move(aProc);
      return;
    }
    stiOnFinished = nullptr;
  }
  if (aProc) aProc();
}

void TzfServerTaskInfo::RunJob() {
  stiExecuting.store(true, std::memory_order_release);
  // Set before the cancel test, so StartThread is released even when Execute is skipped.
  stiStartEvt.SetEvent();
  try {
    if (!stiCancelled.load(std::memory_order_acquire)) Execute();
  } catch (const std::exception& e) {
    // A job that raised publishes the converted code (with its message) beside its last counts.
    uint32_t code = asoConvertException(e);
    // The last counts are read back so that publishing the error does not reset them; after a
    // cancel MakeSnapshot writes nothing and the abort code stays.
    uint32_t read, written;
    {
      TzfPadlockGuard g(stiPadlock);
      read = stiStatus.tsRecsRead;
      written = stiStatus.tsRecsWritten;
    }
    MakeSnapshot(read, written, code);
  } catch (...) {
  }
  {
    TzfPadlockGuard g(stiPadlock);
    stiJobEnded = true;
  }
  try {
    Done();
  } catch (...) {
  }
  // Comes after Done, so the callback runs only when the job's own clean-up is over.
  MarkFinished();
  stiExecuting.store(false, std::memory_order_release);
}

void TzfServerTaskInfo::AddExceptionData(IzfExceptionDataContainer& aContainer) {
  TzfAbstractTaskInfo::AddExceptionData(aContainer);
  aContainer.AddBoolean(u"Cancelled", stiCancelled.load());
  aContainer.AddBoolean(u"Executing", stiExecuting.load());
}

// ---------------------------------------------------------------------------------------------
// TzfServerTaskThread

TzfServerTaskThread::TzfServerTaskThread(TzfServerTaskInfo* aTaskInfo)
    : TzfInternalWaitThread(aTaskInfo->ThreadPriority(), u"TzfServerTaskThread"), sttTaskInfo(aTaskInfo) {}

void TzfServerTaskThread::StartupWork() {
  // Stored before Init, so the destroy checks can already recognise this thread.
  sttTaskInfo->stiThreadID.store(os::GetCurrentThreadId(), std::memory_order_release);
  sttTaskInfo->Init();
}

void TzfServerTaskThread::MainWork() {
  zfCallSetTimeout(0, false);
  // The job runs with the call timeout suspended; RunJob swallows what Execute and Done raise, so
  // the matching resume is still reached.
  zfCallSuspendTimeout();
  sttTaskInfo->RunJob();
  zfCallResumeTimeout();
}

}  // namespace zf
