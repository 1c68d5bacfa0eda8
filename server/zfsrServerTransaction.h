// Server transactions and the table transaction locks they hold.
//
// A server transaction (TzfServerTransaction) is the buffer manager's storage transaction with,
// per level, the transaction locks it took on root tables: one link
// (TzfServerTransactionLevelTableLink) per table, shared for reading and exclusive for writing,
// held until the level ends. A nested commit moves a level's links to its parent; the outermost
// commit writes and releases them; a rollback releases the level's links (an upgrade gives its
// place back to the shared link it converts from).
//
// TzfTransLockTable is the lock side of a root table: its srtTransLinksPadlock, the pending list,
// the single pending-upgrade slot, the granted list and the snapshot-granted list, the decision
// (grant, wait, fail) and the failure text. The root table derives its commit and rollback hooks.
//
// TzfServerTransSlot holds a context's running transaction (stcTransaction under
// stcTransactionPadlock) with the start, commit, rollback and level operations of a context.
//
// Lock order: a table's srtCommitPadlock (taken by its commit hooks) before its
// srtTransLinksPadlock; srtTransLinksPadlock before a link's wait mutex (a leaf). A waiting
// requester holds nothing but its link's wait mutex; the timeout against a grant is decided
// under srtTransLinksPadlock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>
#include <mutex>

#include "dictionary/zfsdAbstractSession.h"
#include "dictionary/zfsdOpenModes.h"
#include "foundation/zfllSync.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrTempStorage.h"
#include "storage/zfsrTransaction.h"

namespace zf {

class TzfAbstractSession;
class TzfServerTransaction;
class TzfServerTransactionLevel;
class TzfTransLockTable;
class TzfWriteOutOutcome;

enum class TzfTransLinkState : uint8_t { ttlsPending, ttlsPendingUpgrade, ttlsGranted, ttlsFailed };

class TzfServerTransactionLevelTableLink : public TzfObject {
 public:
  // Decides and files the new link; the caller holds aTable's srtTransLinksPadlock.
  TzfServerTransactionLevelTableLink(TzfServerTransactionLevel* aTransactionLevel, TzfTransLockTable* aTable,
                                     bool aExclusive, TzfServerTransactionLevelTableLink* aConvertFrom,
                                     TzfLockFailureReason* aReason);
  // Clears the convert references and leaves the transaction, the level and the table.
  ~TzfServerTransactionLevelTableLink() override;

  // Waits for the decision of a pending link until the thread's deadline (only with more than
  // 5 ms left); 0 granted, 10249 otherwise. A link that times out leaves the table's lists under
  // srtTransLinksPadlock before it answers, so it can no longer be granted.
  uint32_t WaitFor();

  void ttlAddToTable();
  void ttlRemoveFromTable();
  void ttlAddToTransaction();
  void ttlRemoveFromTransaction();
  void ttlAddToLevel();
  void ttlRemoveFromLevel();
  void ttlFinishConvert();
  TzfServerTransaction* ttlTransaction() const;
  TzfTransLinkState State() const { return ttlState.load(std::memory_order_acquire); }
  // Sets the state and wakes the requester waiting on this link (under srtTransLinksPadlock).
  void ttlDecide(TzfTransLinkState aState);

  TzfLockFailureReason* ttlReason;
  bool ttlTransactionAdded = false;
  bool ttlTransactionLevelAdded = false;
  TzfServerTransactionLevel* ttlTransactionLevel;
  TzfServerTransactionLevelTableLink* ttlTransactionLevelPrev = nullptr;
  TzfServerTransactionLevelTableLink* ttlTransactionLevelNext = nullptr;
  TzfTransLockTable* ttlTable;
  TzfServerTransactionLevelTableLink* ttlTablePrev = nullptr;
  TzfServerTransactionLevelTableLink* ttlTableNext = nullptr;
  uint8_t ttlTableAdded = 0;  // which table list holds the link (0: none)
  bool ttlExclusive;
  bool ttlSnapshot = false;
  std::atomic<TzfTransLinkState> ttlState{TzfTransLinkState::ttlsPending};
  TzfServerTransactionLevelTableLink* ttlConvertFrom = nullptr;
  TzfServerTransactionLevelTableLink* ttlConvertTo = nullptr;
  // The wait: a requester that must wait sets ttlHasEvent; deciders notify under ttlWaitMutex.
  bool ttlHasEvent = false;
  std::mutex ttlWaitMutex;
  std::condition_variable ttlWaitCv;
};

using TzfTransLink = TzfServerTransactionLevelTableLink;

// The transaction-lock lists of one root table. Every operation on the lists runs under
// srtTransLinksPadlock.
class TzfTransLockTable {
 public:
  TzfTransLockTable() = default;
  virtual ~TzfTransLockTable() = default;
  TzfTransLockTable(const TzfTransLockTable&) = delete;
  TzfTransLockTable& operator=(const TzfTransLockTable&) = delete;

  virtual UnicodeString tltFullName() = 0;
  virtual TzfTableScope tltScope() { return tsPersistent; }
  // Commit hooks of an exclusively locked table: begin (before the buffer manager writes: takes
  // the commit padlock and puts the content portal in write mode; 0, or a code with nothing
  // taken when the thread's deadline passed first), end (after the write: the portal leaves
  // write mode, the lock containers end the transaction), abort (a failed commit after begin:
  // the same release as end without anything written), cancel (a commit given up after begin
  // and before anything was written: what begin took is given back, the transaction keeps its
  // locks) and unlock (after the flush).
  virtual uint32_t srtBeginCommit(TzfBaseTransaction* /*aTrans*/) { return 0; }
  virtual void srtEndCommit(TzfBaseTransaction* /*aTrans*/) {}
  virtual void srtAbortCommit(TzfBaseTransaction* aTrans) { srtEndCommit(aTrans); }
  virtual void srtCancelCommit(TzfBaseTransaction* /*aTrans*/) {}
  virtual void srtUnlockCommit(TzfBaseTransaction* /*aTrans*/) {}
  // Waits, by the thread's deadline, until no commit holds the commit padlock (a commit that let go
  // of its links is writing the table out); 0, or 10249 naming what it waited for.
  virtual uint32_t srtAwaitWriteOut() { return 0; }
  // The end of a write-out that ended well switches readers from its view to the committed content:
  // readers outside transactions are kept out meanwhile when the table can have them wait (True:
  // srtReleaseReaders lets them in again). The record engines then end the transaction.
  virtual bool srtHoldReaders() { return false; }
  virtual void srtReleaseReaders() {}
  virtual void sbtEndEngines(TzfBaseTransaction* /*aTrans*/) {}
  // Commits of the table whose write-out runs after they let go of their links (counted up before
  // the links go, down once readers see the outcome). Every reader but a writer of the table is
  // served the table as it was before meanwhile (the buffer manager's write-out view), without
  // waiting; a transaction that would write the table waits for the write-out first (stLockTable),
  // as its commit would for the commit padlock, so nothing builds on what may not reach the files.
  std::atomic<int32_t> srtWriteOutsOpen{0};
  // The end of the write-out that runs (nil: none), under srtTransLinksPadlock: a transaction that
  // reads the table meanwhile keeps it (TzfServerTransaction::stNoteViewRead).
  std::shared_ptr<TzfWriteOutOutcome> srtWriteOut;
  // The folder whose journal covers this table's files in a fail-safe commit, and that journal
  // (nil: the table's files are not journalled: temporary tables, in-memory or read-only folders).
  virtual const void* tltJournalFolder() { return nullptr; }
  virtual TzfBaseJournalEngine* tltCreateJournal() { return nullptr; }
  // The commit's write-out failed and its journal stays for the folder's next check to replay.
  virtual void tltJournalKept() {}
  // Rollback hooks (the table's engines and lock containers for the transaction).
  virtual void sbtRollbackEngines(TzfBaseTransaction* /*aTrans*/) {}
  // The write-out of aTrans's commit failed after the table ended the transaction: its engines
  // forget what they keep in memory of the commit's changes and of its blocks.
  virtual void sbtWriteOutFailed(TzfBaseTransaction* /*aTrans*/) {}
  virtual void sbtEndTransaction(TzfBaseTransaction* /*aTrans*/) {}
  // Level hooks of the lock containers: level aLevel of aTrans was rolled back (a binding made
  // there or deeper ends), or committed into its parent (such a binding moves to the parent).
  virtual void sbtEndTransactionLevel(TzfBaseTransaction* /*aTrans*/, int32_t /*aLevel*/) {}
  virtual void sbtCommitTransactionLevel(TzfBaseTransaction* /*aTrans*/, int32_t /*aLevel*/) {}

  // 0 grant, 1 wait, 2 fail.
  int32_t srtCheckConflict(TzfTransLink* aLink);
  bool srtTryGrantLink(TzfTransLink* aLink);
  void srtGrantLink(TzfTransLink* aLink);
  void srtFailLink(TzfTransLink* aLink);
  void srtGrantPending();
  void srtBuildLockFailureReason(TzfTransLink* aLink, TzfTransLink* aConflict);
  // True when no link of any transaction is in a list of the table.
  bool srtTransLinksEmpty();
  // Checks the invariants of the lists (one exclusive and alone, at most one upgrade, each link
  // in the list of its state); answers an empty text or the first broken rule.
  UnicodeString srtCheckTransLinks();

  TzfPadlock srtTransLinksPadlock{true};
  TzfTransLink* srtTransLinksPendingUpgrade = nullptr;
  TzfTransLink* srtTransLinksPendingHead = nullptr;
  TzfTransLink* srtTransLinksPendingTail = nullptr;
  TzfTransLink* srtTransLinksGrantedHead = nullptr;
  TzfTransLink* srtTransLinksGrantedTail = nullptr;
  TzfTransLink* srtTransLinksSnapshotGrantedHead = nullptr;
  TzfTransLink* srtTransLinksSnapshotGrantedTail = nullptr;
};

class TzfServerTransactionLevel : public TzfBaseTransactionLevel {
 public:
  explicit TzfServerTransactionLevel(TzfServerTransaction* aTrans);
  TzfTransLink* stlTableLinksHead = nullptr;
  TzfTransLink* stlTableLinksTail = nullptr;
};

// How one outermost commit's write-out ended, for the transactions that read its tables meanwhile
// (served the tables as they were before that commit): running until the commit knows whether the
// files hold it.
class TzfWriteOutOutcome {
 public:
  enum class TState { Running, EndedWell, Failed };
  void End(bool aWell);
  TState State() const;
  // Waits until the write-out ended, at most aMs (TzfContentPortal::kInfinite: as long as it
  // takes); the state then.
  TState Await(uint32_t aMs);

 private:
  mutable std::mutex woMutex;
  std::condition_variable woEnded;
  TState woState = TState::Running;
};

class TzfServerTransaction : public TzfBaseTransaction {
 public:
  // aOwningSession identifies the session (same-session conflicts); aSession is that session when
  // it is an engine session (its user information goes into conflict texts), else nil.
  TzfServerTransaction(TzfBufferManager* aBufferManager, void* aOwningSession, TzfAbstractSession* aSession,
                       bool aSnapshot, bool aFailSafe);
  // Frees the links still held (a transaction that failed to commit), then the storage part.
  ~TzfServerTransaction() override;

  TzfBaseTransactionLevel* CreateTransactionLevel() override;
  bool IsFailSafe() const { return btState & (1u << static_cast<int>(TzfTransactionState::tsFailsafe)); }
  // Ends the innermost level (or consumes a pending nested start); see the unit comment.
  void Commit() override;
  void Rollback() override;
  // True when the last level ended: the owner frees the transaction.
  bool Ended() const { return btTransLevelsTail == nullptr; }
  TzfServerTransactionLevel* Level() const { return static_cast<TzfServerTransactionLevel*>(btTransLevelsTail); }

  // Rolls aLevel's links back: an upgrade gives its place back to its shared link, any other link
  // rolls its table's engines back and ends the table's binding to the transaction; the tables of
  // the enclosing levels roll their engines back and end a binding made at aLevel or deeper.
  void stReleaseLevelLinks(TzfServerTransactionLevel* aLevel);
  // aEach for the table of every link of aFrom and its enclosing levels (a table may come twice).
  void stForEachLinkedTable(TzfServerTransactionLevel* aFrom, const std::function<void(TzfTransLockTable*)>& aEach);
  // A fail-safe outermost commit gets the journal of the folder of the tables it writes; tables
  // of two folders cannot share one journal (12289, nothing written).
  void stAttachJournal(TzfServerTransactionLevel* aLevel);
  // Marks aLevel (and every deeper one) deadlocked and rolls their blocks and links back; the
  // levels stay, answering 10255 until the client rolls back.
  void stRollbackDeadlocked(TzfServerTransactionLevel* aLevel);

  // A transaction lock on aTable for the current level: joins the link held, upgrades a shared
  // link, or asks for a new one (waiting unless aConditional). 0 granted; 10249 time out;
  // 10254 conflict in the same session; 10255 deadlock (another upgrade pending: the level is
  // rolled back); 10763 exclusive on a snapshot link (also on the first request of a snapshot
  // transaction, whose new link is shared). aReason receives the conflict text.
  // A shared request never waits for a write-out. An exclusive request (not of a snapshot) of a
  // table whose commit is being written out waits for that write-out first (10249 by the thread's
  // deadline, at once when aConditional); any exclusive request after a read served a write-out's
  // view answers 10255 once that write-out has ended well (stViewReadRefusal).
  uint32_t stLockTable(TzfTransLockTable* aTable, bool aExclusive, bool aConditional, TzfLockFailureReason* aReason);
  // The link the transaction holds on aTable, or nil.
  TzfTransLink* stFindLink(TzfTransLockTable* aTable) const;
  // A read of aTable (under its portal's read side) while a commit of it is being written out: it is
  // served the table as before that commit, so the transaction keeps that write-out's outcome. The
  // note belongs to the transaction, not to the level: it outlives the level's rollback.
  void stNoteViewRead(TzfTransLockTable* aTable);
  // 0 while every write-out whose view the transaction read failed or runs; else 10255 with the
  // text naming the table (into aReason, or as the thread's message when aReason is nil): the
  // transaction read a state a commit that ended well has replaced, and must not write on it.
  // aAwait: a write-out still running is waited for first, by the thread's deadline (10249).
  uint32_t stViewReadRefusal(TzfLockFailureReason* aReason, bool aAwait);

 private:
  // stLockTable without the wait for a write-out.
  uint32_t stTakeTableLock(TzfTransLockTable* aTable, bool aExclusive, bool aConditional, TzfLockFailureReason* aReason);

 public:

  TzfAbstractSession* stSession;
  std::map<TzfTransLockTable*, TzfTransLink*> stTableLinks;

 private:
  struct TViewRead {
    std::shared_ptr<TzfWriteOutOutcome> Outcome;
    UnicodeString Table;
  };
  std::vector<TViewRead> stViewReads;
};

// A transaction context's running transaction and its operations (the context's workers).
class TzfServerTransSlot {
 public:
  explicit TzfServerTransSlot(TzfBufferManager* aBufferManager, void* aOwningSession = nullptr,
                              TzfAbstractSession* aSession = nullptr);
  virtual ~TzfServerTransSlot();  // rolls back
  TzfServerTransSlot(const TzfServerTransSlot&) = delete;
  TzfServerTransSlot& operator=(const TzfServerTransSlot&) = delete;

  // The extenders hear of starts, commits and rollbacks (the context's; none here).
  virtual uint32_t stcNotify(TzfEngineAction /*aAction*/, bool /*aBefore*/, const TzfActionArgs& /*aArgs*/) {
    return 0;
  }

  uint32_t stcTransactionStart(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe, bool aNoMoreNested,
                               bool aForceNested);
  // A start after which every cursor of aCursors holds the exclusive lock on its table in the new
  // level. Each must be a table cursor of a database on this context (9990 otherwise, nothing
  // started); the first lock refused rolls the new level (or transaction) back and is answered.
  uint32_t stcTransactionStartWith(bool aFailSafe, bool aSnapShot, const std::vector<TzfAbstractCursor*>& aCursors,
                                   bool aOverrideForceFailsafe, bool aNoMoreNested, bool aForceNested);
  uint32_t stcTransactionCommit();
  uint32_t stcTransactionRollback();
  uint32_t stcTransactionMarkCorrupted();
  uint32_t TransactionGetLevel(int32_t& aTransLevel);
  void atcForceRollback();
  void Failed();
  TzfServerTransaction* Transaction();
  // The running transaction without taking the padlock: every change of stcTransaction is made
  // under the padlock and published with an atomic store, so this reads what Transaction would.
  TzfServerTransaction* RunningTransaction() {
    return std::atomic_ref<TzfServerTransaction*>(stcTransaction).load(std::memory_order_acquire);
  }

  TzfBufferManager* stcBufferManager;
  void* stcOwningSession;
  TzfAbstractSession* stcSession;
  TzfPadlock stcTransactionPadlock;
  // Changed only under stcTransactionPadlock, by atomic stores (zfFreeAndNil exchanges it).
  TzfServerTransaction* stcTransaction = nullptr;
  bool stcForceFailSafe = false;
  std::atomic<bool> stcFailed{false};

 private:
  // The start; aAfterStart (may be empty) runs after the new level exists and before the
  // extenders hear of it: a non-zero answer or an exception takes the level back.
  uint32_t stcStart(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe, bool aNoMoreNested,
                    bool aForceNested, const std::function<uint32_t()>& aAfterStart);
  void FreeIfEnded();
};

// The engine's transaction context: the databases of a session share it for transaction control.
// Each operation runs in the public operation frame (deadline, session lock, worker, unlock).
class TzfServerTransContext : public TzfAbstractTransContext, public TzfServerTransSlot {
 public:
  TzfServerTransContext(TzfAbstractSession* aSession, uint32_t aTimeout, TzfBufferManager* aBufferManager);
  static const rtl::TClassInfo& ClassInfo();
  const rtl::TClassInfo& ClassType() const override { return ClassInfo(); }

  uint32_t TransactionStart(bool aFailSafe, bool aSnapShot) override;
  // Every cursor must be a table cursor of a database on this context (9990); each then holds the
  // exclusive lock on its table in the new level.
  uint32_t TransactionStartWith(bool aFailSafe, bool aSnapShot, const std::vector<TzfAbstractCursor*>& aCursors) override;
  uint32_t TransactionCommit() override;
  uint32_t TransactionRollback() override;
  uint32_t TransactionCorrupted() override;
  uint32_t TransactionGetLevel(int32_t& aTransLevel) override;
  void atcForceRollback() override { TzfServerTransSlot::atcForceRollback(); }
  void Failed() override;
  uint32_t stcNotify(TzfEngineAction aAction, bool aBefore, const TzfActionArgs& aArgs) override {
    return NotifyExtenders(aAction, aBefore, aArgs);
  }

 private:
  uint32_t Framed(const std::function<uint32_t()>& aWork);
};

}  // namespace zf
