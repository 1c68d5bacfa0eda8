// The root table's content portal: the re-entrant read/write lock that guards a table's content
// outside transactions.
//
// Any number of threads read at once; one thread writes. Each thread's read nesting is counted
// per portal, so a thread enters again as often as it likes, also while a writer waits (a waiting
// writer keeps new threads out, never a thread that already reads). The writer enters again for
// writing and may read inside its own write; when it ends its write while still reading, it stays
// a reader.
//
// Only the holder of the write side may ask for it again. A thread that only reads and asks to
// write is refused with zfErrDeadlock (10255): two readers upgrading would each wait for the other
// to leave. A reader that must wait for something another writer needs (a record lock) leaves the
// portal for the wait with TzfPortalReadPause and enters again afterwards.
//
// Invariants (CheckInvariants): the writer holds write nesting >= 1 and no other thread is counted
// as a reader; the reader count equals the number of threads with read nesting >= 1, not counting
// the writer; no thread has a nesting of 0 in the table, nor 0 owed levels.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zf {

class TzfContentPortal {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  TzfContentPortal() = default;
  ~TzfContentPortal() = default;
  TzfContentPortal(const TzfContentPortal&) = delete;
  TzfContentPortal& operator=(const TzfContentPortal&) = delete;

  // Enters for reading, waiting as long as it takes.
  void BeginRead();
  // Enters for reading, waiting at most aTimeoutMs (kInfinite: no limit); False on time-out, with
  // nothing of the portal changed (a writer that waits still waits only for the readers it had).
  bool TryBeginRead(uint32_t aTimeoutMs);
  // Leaves one read level; unbalanced: "Assertion failure".
  void EndRead();

  // Enters for writing, waiting as long as it takes; a reader that does not write is refused
  // with "Assertion failure" (callers that may hold a read use TryBeginWrite).
  void BeginWrite();
  // 0 when entered; zfErrDeadlock (10255) for a thread that reads and does not write (nothing
  // is changed); zfErrLockTimeout (10249) when aTimeoutMs passed.
  uint32_t TryBeginWrite(uint32_t aTimeoutMs);
  // Leaves one write level; by a thread that does not write: "Assertion failure".
  void EndWrite();

  // Leaves every read level of the calling thread and answers how many there were (0 for the
  // writer, whose reads stay: its write keeps others out anyway).
  uint32_t LeaveReads();
  // Enters again with the read levels LeaveReads answered.
  void ReenterReads(uint32_t aLevels);
  // The same, waiting at most aTimeoutMs (kInfinite: no limit). False on time-out: the levels are
  // then owed. The thread holds none of them; its EndRead calls end its own reads first and then
  // count the owed levels off, taking nothing, so the operation that held them unwinds as usual.
  bool TryReenterReads(uint32_t aLevels, uint32_t aTimeoutMs);

  // Diagnostics.
  uint32_t ReadLevels() const;   // the calling thread's read nesting
  uint32_t OwedLevels() const;   // the calling thread's owed levels (TryReenterReads)
  uint32_t WriteLevels() const;  // the calling thread's write nesting
  uint32_t ReaderCount() const;  // threads that read (the writer not counted)
  bool HasWriter() const;
  uint32_t WritersWaiting() const;  // threads waiting for the write side
  // Empty when every invariant holds, else the first broken one.
  const char* CheckInvariants() const;

 private:
  bool EnterRead(std::unique_lock<std::mutex>& aLock, const TClock::time_point* aUntil);

  // A count per thread. Few threads are inside one table at a time: a short list, searched from
  // the start, that keeps its room, finds a thread faster than hashing its id and takes no
  // memory for a thread that enters and leaves again.
  class TThreadCounts {
   public:
    using TEntry = std::pair<std::thread::id, uint32_t>;
    using iterator = std::vector<TEntry>::iterator;
    using const_iterator = std::vector<TEntry>::const_iterator;
    iterator begin() { return ctEntries.begin(); }
    iterator end() { return ctEntries.end(); }
    const_iterator begin() const { return ctEntries.begin(); }
    const_iterator end() const { return ctEntries.end(); }
    iterator find(std::thread::id aThread) {
      for (auto it = ctEntries.begin(); it != ctEntries.end(); ++it)
        if (it->first == aThread) return it;
      return ctEntries.end();
    }
    const_iterator find(std::thread::id aThread) const { return const_cast<TThreadCounts*>(this)->find(aThread); }
    size_t count(std::thread::id aThread) const { return find(aThread) != end() ? 1 : 0; }
    // For a thread not listed.
    void emplace(std::thread::id aThread, uint32_t aCount) { ctEntries.emplace_back(aThread, aCount); }
    void erase(iterator aAt) {
      *aAt = ctEntries.back();
      ctEntries.pop_back();
    }
    uint32_t& operator[](std::thread::id aThread) {
      const auto it = find(aThread);
      return it != ctEntries.end() ? it->second : ctEntries.emplace_back(aThread, 0u).second;
    }

   private:
    std::vector<TEntry> ctEntries;
  };

  mutable std::mutex cpMutex;
  std::condition_variable cpChanged;
  TThreadCounts cpReads;  // read nesting per thread, never 0
  TThreadCounts cpOwed;   // owed levels per thread, never 0
  uint32_t cpReaders = 0;                                 // threads in cpReads other than the writer
  std::thread::id cpWriter;                               // default id: no writer
  uint32_t cpWriteLevels = 0;
  uint32_t cpWritersWaiting = 0;
};

// Holds one read level of a portal for a scope.
class TzfContentReadGuard {
 public:
  explicit TzfContentReadGuard(TzfContentPortal& aPortal) : FPortal(aPortal) { FPortal.BeginRead(); }
  ~TzfContentReadGuard() { FPortal.EndRead(); }
  TzfContentReadGuard(const TzfContentReadGuard&) = delete;
  TzfContentReadGuard& operator=(const TzfContentReadGuard&) = delete;

 private:
  TzfContentPortal& FPortal;
};

// Leaves the calling thread's reads of a portal for a scope (a wait for a record lock) and
// enters them again at its end.
class TzfPortalReadPause {
 public:
  explicit TzfPortalReadPause(TzfContentPortal* aPortal) : FPortal(aPortal), FLevels(aPortal ? aPortal->LeaveReads() : 0) {}
  ~TzfPortalReadPause() {
    if (FPortal) FPortal->ReenterReads(FLevels);
  }
  TzfPortalReadPause(const TzfPortalReadPause&) = delete;
  TzfPortalReadPause& operator=(const TzfPortalReadPause&) = delete;

 private:
  TzfContentPortal* FPortal;
  uint32_t FLevels;
};

}  // namespace zf
