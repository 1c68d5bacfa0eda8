// Storage transactions: a group of block changes across any number of table files that become
// visible, and reach the disk, together.
//
// - `TzfBaseTransaction` with its stack of nested levels (`TzfBaseTransactionLevel`); the server
//   derives both and decides when to commit (its `Commit`/`Rollback`).
// - `TzfBaseTransactionMgr`: the manager base (padlock and snapshot list for the deriving manager).
// - `TzfBaseJournalEngine`: the contract of the journal through which a fail-safe commit goes.
// - `TzfFlushList`: the files of a committed transaction on their way to the disk.
//
// Block work of commit and rollback is the buffer manager's (`CommitTransaction`,
// `RollbackTransaction`), under its padlock; the disk writes of `TzfFlushList::Flush` run outside.
#pragma once
#include <atomic>
#include <thread>
#include <cstdint>
#include <vector>

#include "foundation/zfllException.h"
#include "foundation/zfllMemoryManager.h"
#include "foundation/zfllSync.h"
#include "platform/rtl/rtlText.h"
#include "storage/zfsrBufferTypes.h"

namespace zf {


ZF_DECLARE_ENGINE_EXCEPTION(EzfBaseJournalEngineException, EzfBaseException)

enum class TzfTransactionLevelState : uint8_t { tlsCorrupted, tlsDeadlocked, tlsNoMoreNested };
enum class TzfTransactionState : uint8_t { tsFailsafe, tsSnapshot };

class TzfBaseTransactionLevel : public TzfObject {
 public:
  // Becomes the transaction's current level (one deeper than the current one).
  explicit TzfBaseTransactionLevel(TzfBaseTransaction* aTrans);
  // Re-points the transaction's current level to tlPrev; the level must hold no copies or locks.
  ~TzfBaseTransactionLevel() override;

  void MarkCorrupted() { Mark(TzfTransactionLevelState::tlsCorrupted); }
  void MarkDeadlock() { Mark(TzfTransactionLevelState::tlsDeadlocked); }
  void MarkNoMoreNested() { tlState |= Bit(TzfTransactionLevelState::tlsNoMoreNested); }
  // Consumes one pending nested start; True when none was pending (the level itself ends).
  bool StopNested();
  int32_t EffectiveLevel() const { return tlLevel + tlNestingCount; }
  bool Has(TzfTransactionLevelState aState) const { return tlState & Bit(aState); }

  TzfBaseTransactionLevel* tlPrev;
  int32_t tlLevel;
  TzfBaseTransaction* tlTransaction;
  TzfModifiedBlock* tlModifiedBlocksHead = nullptr;
  TzfModifiedBlock* tlModifiedBlocksTail = nullptr;
  int32_t tlBlockCount = 0;
  int32_t tlLockCount = 0;
  uint8_t tlState = 0;
  int32_t tlNestingCount = 0;
  // Taken from zfNextTransactionSerial when the level starts: a change noted with a later serial
  // happened inside this level (or a level it holds), one with an earlier serial before it.
  uint64_t tlSerial;

  static constexpr uint8_t Bit(TzfTransactionLevelState s) { return uint8_t(1u << static_cast<int>(s)); }

 private:
  void Mark(TzfTransactionLevelState aState);
};

class TzfBaseJournalEngine;

class TzfBaseTransaction : public TzfObject {
 public:
  // Registers a snapshot transaction with the manager (its snapshot ID), opens level 0 and takes
  // a new LSN. aFailSafe changes nothing here: a deriving class assigns btJournal.
  TzfBaseTransaction(TzfBufferManager* aBufferManager, void* aOwningSession, bool aIsSnapshot, bool aFailSafe);
  // Frees every snapshot link (under the manager's padlock), unregisters a snapshot, frees the
  // journal and the levels left.
  ~TzfBaseTransaction() override;

  using LevelFactory = TzfBaseTransactionLevel* (*)(TzfBaseTransaction* aTrans);
  // The class of new levels (the base's own level class).
  virtual TzfBaseTransactionLevel* CreateTransactionLevel();
  // Marks the whole transaction failed: its commit answers 15443 and only a rollback ends it. Any
  // thread may call it (a commit whose write-out failed marks the transactions that built on it).
  virtual void Failed() { btFailed.store(true, std::memory_order_release); }
  bool HasFailed() const { return btFailed.load(std::memory_order_acquire); }
  // Unless aForce, a level marked no-more-nested only counts the start.
  virtual void StartNested(bool aForce);
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  bool IsNested() const;
  bool LevelLocked() const;
  // 15443 when failed; else 10255 for a deadlocked and 15443 for a corrupted current level; 0.
  uint32_t CheckState() const;
  void Lock();
  void Unlock();
  void MarkCorrupted();
  void MarkDeadlock();
  void MarkNoMoreNested();
  bool IsSnapshot() const { return btState & (1u << static_cast<int>(TzfTransactionState::tsSnapshot)); }
  TzfBaseTransactionLevel* CurrentLevel() const { return btTransLevelsTail; }

  TzfBufferManager* btBufferManager;
  void* btOwningSession;
  std::atomic<bool> btFailed{false};
  uint8_t btState = 0;
  TzfLSN btLSN = 0;
  TzfBaseJournalEngine* btJournal = nullptr;
  int32_t btSnapshotID = -1;
  TzfBlockSnapShotLink* btBlockSnapShotLinksHead = nullptr;
  TzfBlockSnapShotLink* btBlockSnapShotLinksTail = nullptr;
  TzfFileSnapShotLink* btFileSnapShotLinksHead = nullptr;
  TzfFileSnapShotLink* btFileSnapShotLinksTail = nullptr;
  TzfBaseTransactionLevel* btTransLevelsTail = nullptr;
  TzfReadOnlyBlock* btTransBlockListHead = nullptr;
  TzfReadOnlyBlock* btTransBlockListTail = nullptr;
  TzfBaseFile* btTransFileListHead = nullptr;
  TzfBaseFile* btTransFileListTail = nullptr;
  uint32_t btBlockCount = 0;
  bool btWriteThroughCommit = false;
  // The thread that last changed a block of the transaction (MakeDirty, under the cache's padlock):
  // the thread that drives it, the only one whose eviction commits it write-through.
  std::thread::id btWriterThread;
  // The serial of its first level (zfNextTransactionSerial), taken after a snapshot registered:
  // a commit that took an earlier serial before it changed the cache left this snapshot copies.
  uint64_t btSerial = 0;

 protected:
  // For deriving classes whose levels are of their own class: call after construction when
  // CreateTransactionLevel is overridden (the base constructor opens level 0 with the base class).
  void StartFirstLevel();
};

// The state before one outermost commit of the files it writes, for every reader while the commit's
// write-out runs: a snapshot transaction of the cache's own, linked to each of those files before
// the commit's blocks replace their committed content, so that every replaced block keeps its old
// image as this view's pre-image (TzfBufferManager::OpenWriteOutView, EndWriteOutView).
class TzfWriteOutView : public TzfBaseTransaction {
 public:
  explicit TzfWriteOutView(TzfBufferManager* aBufferManager)
      : TzfBaseTransaction(aBufferManager, nullptr, true, false) {}
  void Commit() override {}
  void Rollback() override {}
  // Under the cache's padlock: the walks that read the view as their own (TzfWriteOutViewPin), and
  // whether its write-out ended (the files no longer serve it to their readers). An ended view
  // stays linked to its files, as any snapshot, until its last walk left.
  int32_t wovPins = 0;
  bool wovEnded = false;
};

class TzfBaseTransactionMgr : public TzfObject {
 public:
  explicit TzfBaseTransactionMgr(TzfBufferManager* aBufferManager);
  ~TzfBaseTransactionMgr() override;
  // Creates the journal of a fail-safe transaction (the server's manager).
  virtual TzfBaseJournalEngine* CreateJournal() = 0;

  TzfPadlock* btmPadlock;
  TzfBufferManager* btmBufferManager;
  TzfBaseTransaction* btmSnapShotListHead = nullptr;
  TzfBaseTransaction* btmSnapShotListTail = nullptr;
};

// The journal of a fail-safe transaction. A commit calls PrepareJournal, AddBlock for every changed
// block of a non-temporary file and FinalizeJournal before any table file is written; only when
// FinalizeJournal returned may the table files be written, so that a crash in between can be
// repaired from the journal. The file format is the engine's own.
class TzfBaseJournalEngine : public TzfObject {
 public:
  explicit TzfBaseJournalEngine(UnicodeStringView aFileName) : bjeFileName(aFileName) {}
  virtual void PrepareJournal() = 0;
  virtual void AddBlock(TzfBaseTransaction* aTrans, TzfReadOnlyBlock* aBlock) = 0;
  virtual void FinalizeJournal() = 0;
  // The write-out of the journalled commit did not finish: the journal must stay on disk for the
  // next check of the folder to replay, even when the object is freed. True when it stays (a
  // complete journal). Base: nothing, False.
  virtual bool KeepForReplay() { return false; }
  // The commit's files are on the device: the journal stops counting there before the commit
  // answers (its removal alone may be lost with the power). Base: nothing.
  virtual void CommitPoint() {}

  UnicodeString bjeFileName;
  // CommitPoint failed where what the device holds is unknown (a failed sync, not a failed write,
  // which leaves the journal counting whole): whether a power loss replays it is not known.
  bool bjeCommitPointUnknown = false;
};

// Whether commits without a journal mark their files half-written while they overwrite them (True;
// a benchmark turns it off to measure what the mark costs).
// A process-wide counter, ascending: every transaction level takes one when it starts, and engines
// stamp their in-memory notes of a transaction's changes with it (see tlSerial).
uint64_t zfNextTransactionSerial();
// The last serial taken (none taken: 0); a serial taken after this call is larger.
uint64_t zfCurrentTransactionSerial();

extern std::atomic<bool> zfMarkHalfWrittenFiles;
// Whether commits without a fail-safe journal write the before-images of what they overwrite into
// their folders' journals first (True; a benchmark turns it off to measure what they cost).
extern std::atomic<bool> zfJournalPlainCommits;

class TzfFlushList : public TzfObject {
 public:
  TzfFlushList() = default;
  // Frees the journal when one is still attached.
  ~TzfFlushList() override;

  // Stamps block 0 of every touched non-temporary file with the commit's LSN (a block 0 stamped by
  // an earlier write-through commit of the transaction is queued again when the file has blocks to
  // write), sorts and grows each file (PrepareFlushFile) and lists it; a failure takes every queued
  // block back and passes on. Runs under the buffer manager's padlock.
  void Prepare(TzfBaseTransaction* aTrans, bool aIsWTCommit);
  // Writes every listed file (fail-safe when forced or a journal is attached), then frees the
  // journal. Runs outside the padlock. A failed write-out whose complete journal stays for replay
  // may have left new blocks in some files and old ones in others: every listed file then drops
  // its blocks from the cache and is marked failed (9218 until it is closed), and flJournalKept
  // tells the caller so.
  // Without a journal (and with zfMarkHalfWrittenFiles), just before the first block inside any
  // listed file is overwritten, that file and every file after it with blocks to write get the
  // half-written mark in block 0 on disk; each file's write-out ends with its block 0, which
  // carries none (Prepare queues it also when a write-through commit of the same transaction
  // stamped it already). A write-out that fails after that point leaves the marks of the files
  // it did not finish: every listed file is then refused in this process (8962 until it is
  // closed, see RefuseHalfWritten) and in every later open (ReadHeader). One that fails before it
  // keeps the old blocks of every file: the files take back what was not written, as they do
  // after any failed write-out.
  // Before the first block is written, a commit without a fail-safe journal writes the
  // before-images of what it overwrites, and its files' lengths, into the rollback journal of each
  // folder that has one (TzfBaseFile::fiWriteOutJournals), complete; once the write-out ended
  // whole, the journals count no more. A write-out that fails after it overwrote a block keeps its
  // journals for the folder's replay (flJournalKept, the files refused as with a fail-safe journal;
  // the replay also cuts them back to their old lengths); one that fails before drops them (each
  // file it grew was cut back). The half-written mark above is written whether or not a journal
  // covers the files (the journal's before-image of block 0 carries none, so its replay takes the
  // mark away); a journal that could not be written leaves the write-out under the mark alone.
  // A fail-safe journal's CommitPoint runs once every file is on the device; when it fails the
  // journal stays for replay and the commit fails.
  void Flush(bool aForceFailSafe);
  // The write-out has ended (well, or failed and the cache took back what did not reach the files):
  // readers of the listed files see their committed content again. The destructor ends it too.
  void EndWriteOutView();

  TzfLSN flLSN = 0;
  // The files' state before the commit, served to readers until EndWriteOutView (nil: none).
  TzfWriteOutView* flWriteOutView = nullptr;
  std::vector<TzfBaseFile*> flList;
  TzfBaseJournalEngine* flJournal = nullptr;
  TzfBaseReplicationLog* flReplicationLog = nullptr;
  bool flJournalKept = false;
  // The files were written whole, but the journal's commit point failed where the device's state
  // is unknown: whether a power loss would replay the journal over them is unknown
  // (TzfBaseJournalEngine::bjeCommitPointUnknown).
  bool flCommitPointFailed = false;

 private:
  // Every listed file refused until its journal is replayed (flJournalKept := aJournalKept).
  void RefuseAll(bool aJournalKept);
};

}  // namespace zf
