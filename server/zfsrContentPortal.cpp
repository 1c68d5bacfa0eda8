// The root table's content portal; see the header for the rules.
#include "server/zfsrContentPortal.h"

#include "foundation/zfllErrors.h"
#include "platform/rtl/rtlException.h"

namespace zf {

namespace {
constexpr const char* kUnit = "zfsrContentPortal";
}

// Runs with cpMutex held through aLock; the waits below release it while they sleep and hold it
// again on return. A null aUntil means no time limit. False is answered only on a time-out, before
// any count was touched, so the caller has nothing to undo.
bool TzfContentPortal::EnterRead(std::unique_lock<std::mutex>& aLock, const TClock::time_point* aUntil) {
  const auto me = std::this_thread::get_id();
  auto it = cpReads.find(me);
  if (it != cpReads.end() || cpWriter == me) {
    // Nested read, or a read inside the own write: never waits.
    if (it != cpReads.end()) {
      ZF_ASSERT(it->second < 0xFFFFFFFFu, kUnit);
      ++it->second;
    } else {
      // The thread holds the write side here, so cpReaders stays as it is: it leaves out the
      // writer. EndWrite adds the thread if this read is still open by then.
      cpReads.emplace(me, 1u);
    }
    return true;
  }
  // A new reader waits for the writer and lets waiting writers go first.
  auto admitted = [this] { return cpWriter == std::thread::id() && cpWritersWaiting == 0; };
  if (aUntil) {
    // The condition is tested before sleeping and once more at the time limit, so a limit already
    // passed still lets the thread in when the portal is free.
    if (!cpChanged.wait_until(aLock, *aUntil, admitted)) return false;
  } else {
    cpChanged.wait(aLock, admitted);
  }
  cpReads.emplace(me, 1u);
  ++cpReaders;
  return true;
}

void TzfContentPortal::BeginRead() {
  std::unique_lock lock(cpMutex);
  EnterRead(lock, nullptr);
}

bool TzfContentPortal::TryBeginRead(uint32_t aTimeoutMs) {
  std::unique_lock lock(cpMutex);
  if (aTimeoutMs == kInfinite) return EnterRead(lock, nullptr);
  // A read that is let in at once reads no clock.
  const auto me = std::this_thread::get_id();
  // Mirrors the conditions under which EnterRead does not wait. The mutex stays held between this
  // test and the call, so passing no time limit cannot block.
  if (cpReads.count(me) != 0 || cpWriter == me || (cpWriter == std::thread::id() && cpWritersWaiting == 0))
    return EnterRead(lock, nullptr);
  const auto until = TClock::now() + std::chrono::milliseconds(aTimeoutMs);
  return EnterRead(lock, &until);
}

void TzfContentPortal::EndRead() {
  bool wake = false;
  {
    std::lock_guard lock(cpMutex);
    const auto me = std::this_thread::get_id();
    auto it = cpReads.find(me);
    if (it == cpReads.end()) {
      // A level the thread could not take back in time (TryReenterReads): nothing to give back.
      auto owed = cpOwed.find(me);
      ZF_ASSERT(owed != cpOwed.end(), kUnit);
      if (--owed->second == 0) cpOwed.erase(owed);
      return;
    }
    if (--it->second == 0) {
      cpReads.erase(it);
      // Reads inside the thread's own write were never counted in cpReaders; taking one off here
      // would wrap the count from 0.
      if (cpWriter != me) {
        --cpReaders;
        wake = cpReaders == 0;
      }
    }
  }
  // Waiting writers need cpReaders to be 0, so only the last reader to leave has to wake them.
  if (wake) cpChanged.notify_all();
}

uint32_t TzfContentPortal::TryBeginWrite(uint32_t aTimeoutMs) {
  std::unique_lock lock(cpMutex);
  const auto me = std::this_thread::get_id();
  if (cpWriter == me) {
    ZF_ASSERT(cpWriteLevels < 0xFFFFFFFFu, kUnit);
    ++cpWriteLevels;
    return 0;
  }
  // Only the holder of the write side may upgrade: a plain reader waiting for the other readers
  // to leave could wait for a reader that waits for it.
  if (cpReads.count(me)) return zfErrDeadlock;
  auto free = [this] { return cpWriter == std::thread::id() && cpReaders == 0; };
  // Counted before the wait, because EnterRead turns new threads away while this is above 0;
  // otherwise a steady flow of readers could keep the writer out.
  ++cpWritersWaiting;
  bool got;
  if (aTimeoutMs == kInfinite) {
    cpChanged.wait(lock, free);
    got = true;
  } else {
    got = cpChanged.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), free);
  }
  --cpWritersWaiting;
  if (!got) {
    // Readers held back for this writer may enter now.
    lock.unlock();
    // The drop of cpWritersWaiting may be what lets blocked readers in, and no other notification
    // is certain to follow.
    cpChanged.notify_all();
    return zfErrLockTimeout;
  }
  cpWriter = me;
  cpWriteLevels = 1;
  return 0;
}

void TzfContentPortal::BeginWrite() {
  const uint32_t r = TryBeginWrite(kInfinite);
  // Without a time limit the only failure left is zfErrDeadlock, for a thread that already reads.
  ZF_ASSERT(r == 0, kUnit);
}

void TzfContentPortal::EndWrite() {
  {
    std::lock_guard lock(cpMutex);
    const auto me = std::this_thread::get_id();
    ZF_ASSERT(cpWriter == me && cpWriteLevels > 0, kUnit);
    if (--cpWriteLevels > 0) return;
    cpWriter = std::thread::id();
    // Reads taken inside the write outlive it: the thread stays a reader.
    if (cpReads.count(me)) ++cpReaders;
  }
  // Readers and writers sleep on the same condition variable, so all are woken and each tests its
  // own condition.
  cpChanged.notify_all();
}

uint32_t TzfContentPortal::LeaveReads() {
  uint32_t levels = 0;
  bool wake = false;
  {
    std::lock_guard lock(cpMutex);
    const auto me = std::this_thread::get_id();
    if (cpWriter == me) return 0;
    auto it = cpReads.find(me);
    if (it == cpReads.end()) return 0;
    levels = it->second;
    // The levels are copied first, since erase moves the last entry into this place.
    cpReads.erase(it);
    --cpReaders;
    wake = cpReaders == 0;
  }
  if (wake) cpChanged.notify_all();
  return levels;
}

// The result can be dropped: a wait without limit cannot time out, so no levels become owed.
void TzfContentPortal::ReenterReads(uint32_t aLevels) { TryReenterReads(aLevels, kInfinite); }

bool TzfContentPortal::TryReenterReads(uint32_t aLevels, uint32_t aTimeoutMs) {
  if (aLevels == 0) return true;
  std::unique_lock lock(cpMutex);
  bool entered;
  if (aTimeoutMs == kInfinite) {
    entered = EnterRead(lock, nullptr);
  } else {
    const auto until = TClock::now() + std::chrono::milliseconds(aTimeoutMs);
    entered = EnterRead(lock, &until);
  }
  // EnterRead has already counted one level, so only the rest is added: for aLevels 3 a new thread
  // gets 1, then 2 more, which makes 3.
  if (entered)
    cpReads[std::this_thread::get_id()] += aLevels - 1;
  else
    cpOwed[std::this_thread::get_id()] += aLevels;
  return entered;
}

uint32_t TzfContentPortal::OwedLevels() const {
  std::lock_guard lock(cpMutex);
  auto it = cpOwed.find(std::this_thread::get_id());
  return it == cpOwed.end() ? 0 : it->second;
}

uint32_t TzfContentPortal::ReadLevels() const {
  std::lock_guard lock(cpMutex);
  auto it = cpReads.find(std::this_thread::get_id());
  return it == cpReads.end() ? 0 : it->second;
}

uint32_t TzfContentPortal::WriteLevels() const {
  std::lock_guard lock(cpMutex);
  return cpWriter == std::this_thread::get_id() ? cpWriteLevels : 0;
}

uint32_t TzfContentPortal::ReaderCount() const {
  std::lock_guard lock(cpMutex);
  return cpReaders;
}

bool TzfContentPortal::HasWriter() const {
  std::lock_guard lock(cpMutex);
  return cpWriter != std::thread::id();
}

uint32_t TzfContentPortal::WritersWaiting() const {
  std::lock_guard lock(cpMutex);
  return cpWritersWaiting;
}

const char* TzfContentPortal::CheckInvariants() const {
  std::lock_guard lock(cpMutex);
  const bool writer = cpWriter != std::thread::id();
  if (writer != (cpWriteLevels > 0)) return "write nesting does not match the writer";
  uint32_t readers = 0;
  for (const auto& [id, n] : cpReads) {
    if (n == 0) return "a thread with read nesting 0 is listed";
    // Without a writer cpWriter is the default id, which no running thread has, so every listed
    // thread counts.
    if (id != cpWriter) ++readers;
  }
  if (readers != cpReaders) return "reader count does not match the listed threads";
  for (const auto& [id, n] : cpOwed)
    if (n == 0) return "a thread with 0 owed levels is listed";
  if (writer && cpReaders != 0) return "another thread reads while one writes";
  return "";
}

}  // namespace zf
