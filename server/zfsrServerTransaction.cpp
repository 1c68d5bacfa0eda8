#include "server/zfsrServerTransaction.h"

#include <chrono>
#include <utility>
#include <vector>

#include "dictionary/zfsdAbstractSession.h"
#include "foundation/zfllConvertException.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "server/zfsrContentLock.h"
#include "server/zfsrServerEngineComponent.h"
#include "storage/zfsrTimeoutHandling.h"

namespace zf {

namespace {
constexpr const char* kUnit = "zfsrServerTransaction";

// The code of a failure that ends a start, commit or rollback, with its text (a full disk named by
// the write that failed, say) kept as the thread's message for the caller to pass on.
uint32_t FailureWithText(const EzfBaseException& aException) {
  const uint32_t code = aException.ErrorCode();
  if (code != 0) zfConvertException(aException, nullptr, nullptr, 0);
  return code;
}

// Which list of its table a link is filed in.
enum : uint8_t { kListNone, kListPending, kListUpgrade, kListGranted, kListSnapshot };

void Append(TzfTransLink*& aHead, TzfTransLink*& aTail, TzfTransLink* aLink) {
  aLink->ttlTablePrev = aTail;
  aLink->ttlTableNext = nullptr;
  if (aTail) aTail->ttlTableNext = aLink; else aHead = aLink;
  aTail = aLink;
}

void Unlink(TzfTransLink*& aHead, TzfTransLink*& aTail, TzfTransLink* aLink) {
  if (aLink->ttlTablePrev) aLink->ttlTablePrev->ttlTableNext = aLink->ttlTableNext; else aHead = aLink->ttlTableNext;
  if (aLink->ttlTableNext) aLink->ttlTableNext->ttlTablePrev = aLink->ttlTablePrev; else aTail = aLink->ttlTablePrev;
  aLink->ttlTablePrev = aLink->ttlTableNext = nullptr;
}

const char16_t* Bool01(bool aValue) { return aValue ? u"1" : u"0"; }
const char16_t* Mode(bool aExclusive) { return aExclusive ? u"exclusive" : u"shared"; }
}  // namespace

// ---- TzfServerTransactionLevelTableLink -------------------------------------------------------

TzfServerTransactionLevelTableLink::TzfServerTransactionLevelTableLink(TzfServerTransactionLevel* aTransactionLevel,
                                                                       TzfTransLockTable* aTable, bool aExclusive,
                                                                       TzfTransLink* aConvertFrom,
                                                                       TzfLockFailureReason* aReason)
    : ttlReason(aReason), ttlTransactionLevel(aTransactionLevel), ttlTable(aTable), ttlExclusive(aExclusive) {
  TzfServerTransaction* trans = ttlTransaction();
  if (trans->IsSnapshot() && aTable->tltScope() != tsTempUnnamed) {
    // A snapshot reads its own view: granted without a check, never exclusive.
    ttlSnapshot = true;
    ttlExclusive = false;
    ttlReason = nullptr;
    ttlState.store(TzfTransLinkState::ttlsGranted);
    ttlAddToTransaction();
    ttlAddToLevel();
    ttlAddToTable();
    return;
  }
  if (aConvertFrom) {
    ZF_ASSERT(aConvertFrom->ttlTable == aTable && aConvertFrom->ttlTransaction() == trans &&
                  aConvertFrom->ttlTransactionLevel->tlLevel <= aTransactionLevel->tlLevel &&
                  aConvertFrom->ttlConvertTo == nullptr,
              kUnit);
    ttlConvertFrom = aConvertFrom;
    aConvertFrom->ttlConvertTo = this;
    ttlState.store(TzfTransLinkState::ttlsPendingUpgrade);
    switch (aTable->srtCheckConflict(this)) {
      case 0:
        ttlReason = nullptr;
        ttlState.store(TzfTransLinkState::ttlsGranted);
        ttlFinishConvert();
        break;
      case 1: ttlAddToTable(); break;
      default: ttlState.store(TzfTransLinkState::ttlsFailed); break;
    }
    return;
  }
  switch (aTable->srtCheckConflict(this)) {
    case 0:
      ttlReason = nullptr;
      ttlState.store(TzfTransLinkState::ttlsGranted);
      break;
    case 1: ttlState.store(TzfTransLinkState::ttlsPending); break;
    default: ttlState.store(TzfTransLinkState::ttlsFailed); return;
  }
  ttlAddToTransaction();
  ttlAddToLevel();
  ttlAddToTable();
}

TzfServerTransactionLevelTableLink::~TzfServerTransactionLevelTableLink() {
  TzfPadlockGuard guard(ttlTable->srtTransLinksPadlock);
  if (ttlConvertFrom && ttlConvertFrom->ttlConvertTo == this) ttlConvertFrom->ttlConvertTo = nullptr;
  if (ttlConvertTo && ttlConvertTo->ttlConvertFrom == this) ttlConvertTo->ttlConvertFrom = nullptr;
  ttlConvertFrom = ttlConvertTo = nullptr;
  ttlRemoveFromTransaction();
  ttlRemoveFromLevel();
  const bool wasFiled = ttlTableAdded;
  ttlRemoveFromTable();
  // Whoever waited behind this link is examined now, not at the next commit on the table.
  if (wasFiled) ttlTable->srtGrantPending();
}

TzfServerTransaction* TzfServerTransactionLevelTableLink::ttlTransaction() const {
  return static_cast<TzfServerTransaction*>(ttlTransactionLevel->tlTransaction);
}

void TzfServerTransactionLevelTableLink::ttlDecide(TzfTransLinkState aState) {
  std::lock_guard<std::mutex> lock(ttlWaitMutex);
  ttlState.store(aState, std::memory_order_release);
  ttlWaitCv.notify_all();
}

uint32_t TzfServerTransactionLevelTableLink::WaitFor() {
  auto undecided = [this] {
    const TzfTransLinkState s = State();
    return s == TzfTransLinkState::ttlsPending || s == TzfTransLinkState::ttlsPendingUpgrade;
  };
  const int32_t left = zfRemainingTimeout();
  if (ttlHasEvent && left > 5 && undecided()) {
    std::unique_lock<std::mutex> lock(ttlWaitMutex);
    ttlWaitCv.wait_for(lock, std::chrono::milliseconds(left), [&] { return !undecided(); });
  }
  // The decision against a late grant is made under the table's padlock: a link still waiting
  // leaves the lists here, so nobody can grant it after it answered the time out.
  TzfPadlockGuard guard(ttlTable->srtTransLinksPadlock);
  if (State() == TzfTransLinkState::ttlsGranted) return 0;
  if (ttlTableAdded) {
    ttlRemoveFromTable();
    ttlTable->srtGrantPending();
  }
  ttlState.store(TzfTransLinkState::ttlsFailed);
  return 10249;
}

void TzfServerTransactionLevelTableLink::ttlAddToTable() {
  ZF_ASSERT(!ttlTableAdded, kUnit);
  TzfTransLockTable* t = ttlTable;
  switch (State()) {
    case TzfTransLinkState::ttlsPending:
      Append(t->srtTransLinksPendingHead, t->srtTransLinksPendingTail, this);
      ttlTableAdded = kListPending;
      break;
    case TzfTransLinkState::ttlsPendingUpgrade:
      ZF_ASSERT(t->srtTransLinksPendingUpgrade == nullptr, kUnit);
      t->srtTransLinksPendingUpgrade = this;
      ttlTableAdded = kListUpgrade;
      break;
    case TzfTransLinkState::ttlsGranted:
      if (ttlSnapshot) {
        Append(t->srtTransLinksSnapshotGrantedHead, t->srtTransLinksSnapshotGrantedTail, this);
        ttlTableAdded = kListSnapshot;
      } else {
        Append(t->srtTransLinksGrantedHead, t->srtTransLinksGrantedTail, this);
        ttlTableAdded = kListGranted;
      }
      break;
    default: break;
  }
}

void TzfServerTransactionLevelTableLink::ttlRemoveFromTable() {
  TzfTransLockTable* t = ttlTable;
  switch (ttlTableAdded) {
    case kListPending: Unlink(t->srtTransLinksPendingHead, t->srtTransLinksPendingTail, this); break;
    case kListUpgrade:
      if (t->srtTransLinksPendingUpgrade == this) t->srtTransLinksPendingUpgrade = nullptr;
      break;
    case kListGranted: Unlink(t->srtTransLinksGrantedHead, t->srtTransLinksGrantedTail, this); break;
    case kListSnapshot: Unlink(t->srtTransLinksSnapshotGrantedHead, t->srtTransLinksSnapshotGrantedTail, this); break;
    default: break;
  }
  ttlTableAdded = kListNone;
}

void TzfServerTransactionLevelTableLink::ttlAddToTransaction() {
  ttlTransaction()->stTableLinks[ttlTable] = this;
  ttlTransactionAdded = true;
}

void TzfServerTransactionLevelTableLink::ttlRemoveFromTransaction() {
  if (!ttlTransactionAdded) return;
  auto& links = ttlTransaction()->stTableLinks;
  auto it = links.find(ttlTable);
  if (it != links.end() && it->second == this) links.erase(it);
  ttlTransactionAdded = false;
}

void TzfServerTransactionLevelTableLink::ttlAddToLevel() {
  if (ttlTransactionLevelAdded) return;
  TzfServerTransactionLevel* l = ttlTransactionLevel;
  ttlTransactionLevelPrev = l->stlTableLinksTail;
  ttlTransactionLevelNext = nullptr;
  if (l->stlTableLinksTail) l->stlTableLinksTail->ttlTransactionLevelNext = this; else l->stlTableLinksHead = this;
  l->stlTableLinksTail = this;
  ttlTransactionLevelAdded = true;
}

void TzfServerTransactionLevelTableLink::ttlRemoveFromLevel() {
  if (!ttlTransactionLevelAdded) return;
  TzfServerTransactionLevel* l = ttlTransactionLevel;
  if (ttlTransactionLevelPrev) ttlTransactionLevelPrev->ttlTransactionLevelNext = ttlTransactionLevelNext;
  else l->stlTableLinksHead = ttlTransactionLevelNext;
  if (ttlTransactionLevelNext) ttlTransactionLevelNext->ttlTransactionLevelPrev = ttlTransactionLevelPrev;
  else l->stlTableLinksTail = ttlTransactionLevelPrev;
  ttlTransactionLevelPrev = ttlTransactionLevelNext = nullptr;
  ttlTransactionLevelAdded = false;
}

void TzfServerTransactionLevelTableLink::ttlFinishConvert() {
  TzfTransLink* old = ttlConvertFrom;
  if (old) {
    old->ttlRemoveFromTransaction();
    old->ttlRemoveFromTable();
    if (old->ttlTransactionLevel == ttlTransactionLevel) {
      old->ttlRemoveFromLevel();
      delete old;  // clears both convert references
    }
    // A shared link of a lower level stays in its level's chain: a rollback of this level
    // gives it its place back.
  }
  ttlAddToTransaction();
  ttlAddToLevel();
  ttlAddToTable();
}

// ---- TzfTransLockTable ------------------------------------------------------------------------

int32_t TzfTransLockTable::srtCheckConflict(TzfTransLink* aLink) {
  if (aLink->ttlReason) aLink->ttlReason->Clear();
  if (!srtTransLinksGrantedHead) return 0;
  if (aLink->ttlExclusive) {
    if (srtTransLinksGrantedHead == srtTransLinksGrantedTail && srtTransLinksGrantedHead == aLink->ttlConvertFrom)
      return 0;
    void* session = aLink->ttlTransaction()->btOwningSession;
    if (!session) return 1;
    TzfTransLink* last = nullptr;
    for (TzfTransLink* g = srtTransLinksGrantedHead; g; g = g->ttlTableNext) {
      if (g == aLink->ttlConvertFrom) continue;
      last = g;
      if (g->ttlTransaction()->btOwningSession == session) {
        srtBuildLockFailureReason(aLink, g);
        return 2;
      }
    }
    srtBuildLockFailureReason(aLink, last);
    return 1;
  }
  if (srtTransLinksGrantedHead->ttlExclusive) {
    srtBuildLockFailureReason(aLink, srtTransLinksGrantedHead);
    return 1;
  }
  return 0;
}

bool TzfTransLockTable::srtTryGrantLink(TzfTransLink* aLink) {
  switch (srtCheckConflict(aLink)) {
    case 0: srtGrantLink(aLink); return true;
    case 2: srtFailLink(aLink); return true;
    default: return false;
  }
}

void TzfTransLockTable::srtGrantLink(TzfTransLink* aLink) {
  aLink->ttlRemoveFromTable();
  aLink->ttlReason = nullptr;
  const bool upgrade = aLink->State() == TzfTransLinkState::ttlsPendingUpgrade;
  // Filed and converted first; the state that wakes the requester is stored last.
  aLink->ttlState.store(TzfTransLinkState::ttlsGranted);
  if (upgrade)
    aLink->ttlFinishConvert();
  else
    aLink->ttlAddToTable();
  aLink->ttlDecide(TzfTransLinkState::ttlsGranted);
}

void TzfTransLockTable::srtFailLink(TzfTransLink* aLink) {
  aLink->ttlRemoveFromTable();
  aLink->ttlDecide(TzfTransLinkState::ttlsFailed);
}

void TzfTransLockTable::srtGrantPending() {
  if (srtTransLinksPendingUpgrade) {
    srtTryGrantLink(srtTransLinksPendingUpgrade);
    return;
  }
  while (srtTransLinksPendingHead && srtTryGrantLink(srtTransLinksPendingHead)) {
  }
}

void TzfTransLockTable::srtBuildLockFailureReason(TzfTransLink* aLink, TzfTransLink* aConflict) {
  TzfLockFailureReason* reason = aLink->ttlReason;
  if (!reason) return;
  aLink->ttlReason = nullptr;
  reason->Clear();
  TzfServerTransaction* trans = aLink->ttlTransaction();
  TzfServerTransaction* other = aConflict ? aConflict->ttlTransaction() : nullptr;
  const bool multiple =
      aConflict && ((aConflict->ttlTablePrev && aConflict->ttlTablePrev != aLink->ttlConvertFrom) ||
                    (aConflict->ttlTableNext && aConflict->ttlTableNext != aLink->ttlConvertFrom));
  UnicodeString line = u"The requested ";
  line += Mode(aLink->ttlExclusive);
  line += u" transaction lock";
  line += aLink->ttlConvertFrom ? u" upgrade " : u" ";
  line += u"for table \"";
  line += tltFullName();
  if (aConflict) {
    line += u"\" could not be granted due to ";
    if (multiple) {
      line += u"multiple conflicting ";
      line += Mode(aConflict->ttlExclusive);
      line += u" locks.";
    } else {
      line += u"a conflicting ";
      line += Mode(aConflict->ttlExclusive);
      line += u" transaction lock.";
    }
    line += zfEncodeCustomInfo(u"LockError.Type", u"transaction");
    line += zfEncodeCustomInfo(u"LockError.RequestExclusive", Bool01(aLink->ttlExclusive));
    line += zfEncodeCustomInfo(u"LockError.ConflictExclusive", Bool01(aConflict->ttlExclusive));
    line += zfEncodeCustomInfo(u"LockError.ConflictMultiple", Bool01(multiple));
  } else {
    line += u"\" could not be granted.";
    line += zfEncodeCustomInfo(u"LockError.Type", u"transaction");
    line += zfEncodeCustomInfo(u"LockError.RequestExclusive", Bool01(aLink->ttlExclusive));
  }
  reason->Add(line);
  reason->Add(UnicodeString());
  TzfAbstractSession* conflictSession = other ? other->stSession : nullptr;
  if (!conflictSession) {
    reason->Add(UnicodeString(u"The conflict occured with an unknown session.") +
                zfEncodeCustomInfo(u"LockError.UnknownSession", u"1"));
  } else if (conflictSession == trans->stSession) {
    reason->Add(zfEncodeCustomInfo(u"LockError.SameSession", u"1"));
    reason->SameSession = true;
  } else {
    reason->Add(multiple ? u"One of the conflicting Sessions is:" : u"The conflict occured with the following session:");
    conflictSession->GetUserInfo(*reason);
  }
  // A conflict with a transaction of the requesting session is reported as such even when the
  // session is not an engine session (it is known by its identity).
  if (!conflictSession && other && other->btOwningSession && other->btOwningSession == trans->btOwningSession)
    reason->SameSession = true;
}

bool TzfTransLockTable::srtTransLinksEmpty() {
  TzfPadlockGuard guard(srtTransLinksPadlock);
  return !srtTransLinksPendingUpgrade && !srtTransLinksPendingHead && !srtTransLinksGrantedHead &&
         !srtTransLinksSnapshotGrantedHead;
}

UnicodeString TzfTransLockTable::srtCheckTransLinks() {
  TzfPadlockGuard guard(srtTransLinksPadlock);
  int32_t granted = 0, exclusive = 0;
  for (TzfTransLink* l = srtTransLinksGrantedHead; l; l = l->ttlTableNext) {
    if (l->State() != TzfTransLinkState::ttlsGranted || l->ttlSnapshot) return u"granted list: link of another state";
    ++granted;
    if (l->ttlExclusive) ++exclusive;
    if (!l->ttlTableNext && l != srtTransLinksGrantedTail) return u"granted list: broken tail";
  }
  if (exclusive > 0 && granted != 1) return u"an exclusive link is not alone";
  for (TzfTransLink* l = srtTransLinksPendingHead; l; l = l->ttlTableNext)
    if (l->State() != TzfTransLinkState::ttlsPending) return u"pending list: link of another state";
  if (srtTransLinksPendingUpgrade && (srtTransLinksPendingUpgrade->State() != TzfTransLinkState::ttlsPendingUpgrade ||
                                      !srtTransLinksPendingUpgrade->ttlConvertFrom))
    return u"upgrade slot: not an upgrade";
  for (TzfTransLink* l = srtTransLinksSnapshotGrantedHead; l; l = l->ttlTableNext)
    if (!l->ttlSnapshot || l->ttlExclusive) return u"snapshot list: not a shared snapshot link";
  return UnicodeString();
}

// ---- TzfServerTransactionLevel / TzfServerTransaction ------------------------------------------

TzfServerTransactionLevel::TzfServerTransactionLevel(TzfServerTransaction* aTrans) : TzfBaseTransactionLevel(aTrans) {}

TzfServerTransaction::TzfServerTransaction(TzfBufferManager* aBufferManager, void* aOwningSession,
                                           TzfAbstractSession* aSession, bool aSnapshot, bool aFailSafe)
    : TzfBaseTransaction(aBufferManager, aOwningSession, aSnapshot, aFailSafe), stSession(aSession) {
  if (aFailSafe) btState |= 1u << static_cast<int>(TzfTransactionState::tsFailsafe);
  StartFirstLevel();
}

void TzfServerTransaction::stAttachJournal(TzfServerTransactionLevel* aLevel) {
  if (!IsFailSafe() || btJournal) return;
  TzfTransLockTable* journalled = nullptr;
  const void* folder = nullptr;
  for (TzfTransLink* link = aLevel->stlTableLinksHead; link; link = link->ttlTransactionLevelNext) {
    if (link->State() != TzfTransLinkState::ttlsGranted || !link->ttlExclusive) continue;
    const void* f = link->ttlTable->tltJournalFolder();
    if (!f) continue;
    if (!folder) {
      folder = f;
      journalled = link->ttlTable;
    } else if (f != folder) {
      // The journal names its files without their folder: replayed in one folder it would write
      // the other folder's images into files of the same name.
      throw EzfServerEngineException(zfErrNotSupported,
                                     u"A fail-safe transaction cannot write the tables of more than one folder");
    }
  }
  if (!journalled) return;
  TzfBaseJournalEngine* journal = journalled->tltCreateJournal();
  // Set under the cache's padlock: an eviction on another thread asks whether the transaction
  // carries one.
  TzfBufferManagerLock lock(btBufferManager);
  btJournal = journal;
}

TzfServerTransaction::~TzfServerTransaction() {
  for (TzfBaseTransactionLevel* l = btTransLevelsTail; l; l = l->tlPrev) {
    auto* level = static_cast<TzfServerTransactionLevel*>(l);
    while (TzfTransLink* link = level->stlTableLinksHead) {
      TzfTransLockTable* table = link->ttlTable;
      table->sbtRollbackEngines(this);
      table->sbtEndTransaction(this);
      delete link;
    }
  }
}

TzfBaseTransactionLevel* TzfServerTransaction::CreateTransactionLevel() { return new TzfServerTransactionLevel(this); }

void TzfWriteOutOutcome::End(bool aWell) {
  {
    std::lock_guard lock(woMutex);
    if (woState != TState::Running) return;
    woState = aWell ? TState::EndedWell : TState::Failed;
  }
  woEnded.notify_all();
}

TzfWriteOutOutcome::TState TzfWriteOutOutcome::State() const {
  std::lock_guard lock(woMutex);
  return woState;
}

TzfWriteOutOutcome::TState TzfWriteOutOutcome::Await(uint32_t aMs) {
  std::unique_lock lock(woMutex);
  const auto ended = [&] { return woState != TState::Running; };
  if (aMs == TzfContentPortal::kInfinite)
    woEnded.wait(lock, ended);
  else
    woEnded.wait_for(lock, std::chrono::milliseconds(aMs), ended);
  return woState;
}

void TzfServerTransaction::stNoteViewRead(TzfTransLockTable* aTable) {
  std::shared_ptr<TzfWriteOutOutcome> outcome;
  {
    TzfPadlockGuard guard(aTable->srtTransLinksPadlock);
    outcome = aTable->srtWriteOut;
  }
  // Ended before this read entered the portal: the read meets the committed content.
  if (!outcome || outcome->State() != TzfWriteOutOutcome::TState::Running) return;
  for (const TViewRead& v : stViewReads)
    if (v.Outcome == outcome) return;
  stViewReads.push_back({std::move(outcome), aTable->tltFullName()});
}

uint32_t TzfServerTransaction::stViewReadRefusal(TzfLockFailureReason* aReason, bool aAwait) {
  const auto answer = [&](uint32_t aCode, const UnicodeString& aText) {
    if (aReason) {
      aReason->Clear();
      aReason->Add(aText);
      return aCode;
    }
    return EzfBaseException::zfSetMessage(aCode, UnicodeString(zfOrgMarker) + u"\r\r" + aText);
  };
  for (const TViewRead& v : stViewReads) {
    TzfWriteOutOutcome::TState state = v.Outcome->State();
    if (state == TzfWriteOutOutcome::TState::Running && aAwait) {
      state = v.Outcome->Await(zfDeadlineWaitMs(true));
      if (state == TzfWriteOutOutcome::TState::Running)
        return answer(zfErrLockTimeout,
                      u"The operation's deadline passed while it waited for another commit writing out table \"" +
                          v.Table + u"\".");
    }
    if (state == TzfWriteOutOutcome::TState::EndedWell)
      return answer(zfErrDeadlock, u"The transaction read table \"" + v.Table +
                                       u"\" while another commit of it was being written out; that commit is in "
                                       u"the files now, so the transaction cannot write on what it read: roll it "
                                       u"back.");
  }
  return 0;
}

TzfTransLink* TzfServerTransaction::stFindLink(TzfTransLockTable* aTable) const {
  auto it = stTableLinks.find(aTable);
  return it == stTableLinks.end() ? nullptr : it->second;
}

void TzfServerTransaction::Commit() {
  TzfServerTransactionLevel* level = Level();
  ZF_ASSERT(level != nullptr, kUnit);
  if (IsNested()) {
    if (!level->StopNested()) return;  // only a counted start ended
    btBufferManager->CommitTransaction(this, nullptr, false);
    auto* parent = static_cast<TzfServerTransactionLevel*>(level->tlPrev);
    while (TzfTransLink* link = level->stlTableLinksHead) {
      TzfPadlockGuard guard(link->ttlTable->srtTransLinksPadlock);
      link->ttlRemoveFromLevel();
      link->ttlTransactionLevel = parent;
      link->ttlAddToLevel();
      TzfTransLink* old = link->ttlConvertFrom;
      if (old && old->ttlTransactionLevel == parent) {
        old->ttlRemoveFromLevel();
        delete old;
      }
    }
    // What the level deleted is now its parent's, in the tables it linked and in those it wrote
    // through a link of an enclosing level alike.
    stForEachLinkedTable(parent,
                         [&](TzfTransLockTable* aTable) { aTable->sbtCommitTransactionLevel(this, level->tlLevel); });
    delete level;
    if (btWriteThroughCommit && !IsNested()) {
      btWriteThroughCommit = false;
      btBufferManager->CommitTransaction(this, nullptr, true);
    }
    return;
  }

  // Outermost: write the level and release every link.
  TzfFlushList flushList;
  // The tables that began the commit, each with its link until the link is released.
  struct TBegun {
    TzfTransLink* Link;
    TzfTransLockTable* Table;
  };
  std::vector<TBegun> begun;
  // Frees the link with its table's padlock held from its leaving the table to its end: a table
  // without links and without a commit may be closed by another thread at once, and the link's
  // end takes that padlock too.
  // aEnd: the table ends the transaction first (a begun table's commit end did so for its lock
  // containers; its record engines end it once the write-out ended).
  auto release = [this](TzfTransLink* aLink, bool aEnd = true) {
    // Read or written, the table keeps nothing of the transaction once its link goes: a level
    // that deleted through it and was rolled back may have left the shared link of a read.
    TzfTransLockTable* table = aLink->ttlTable;
    if (aEnd) table->sbtEndTransaction(this);
    TzfPadlockGuard guard(table->srtTransLinksPadlock);
    aLink->ttlRemoveFromTable();
    table->srtGrantPending();
    delete aLink;
  };
  // The write-outs of the begun tables that readers may meet in their view (srtWriteOutsOpen), and
  // their outcome for the transactions that read them meanwhile.
  bool writeOutsOpen = false;
  const auto outcome = std::make_shared<TzfWriteOutOutcome>();
  auto closeWriteOuts = [&]() {
    if (!std::exchange(writeOutsOpen, false)) return;
    outcome->End(false);  // (no-op once it ended well)
    for (const TBegun& b : begun) {
      TzfPadlockGuard guard(b.Table->srtTransLinksPadlock);
      if (b.Table->srtWriteOut == outcome) b.Table->srtWriteOut.reset();
      b.Table->srtWriteOutsOpen.fetch_sub(1);
    }
  };
  auto finish = [&]() {
    closeWriteOuts();
    for (TBegun& b : begun) {
      if (b.Link) {
        // A commit that failed after the table began it: the portal leaves write mode and the
        // lock containers end the transaction, so readers of the table are not kept out.
        try {
          b.Table->srtAbortCommit(this);
        } catch (...) {
        }
        release(b.Link);
      }
      // The last touch of the table: from here on it may be closed.
      b.Table->srtUnlockCommit(this);
    }
    begun.clear();
    // Links a failed step never reached leave their tables too.
    while (TzfTransLink* link = level->stlTableLinksHead) release(link);
  };
  // Before anything begins: a refused journal leaves the level as it was, for the client's rollback.
  stAttachJournal(level);
  // Every written table begins the commit first. One whose commit padlock or portal cannot be had
  // by the thread's deadline gives back what the others took, and the level stays as it was, its
  // locks included, for another commit or the rollback.
  // A transaction that writes and read a table while a commit of it was being written out was
  // served that table as it was before that commit: it waits for such a write-out still running
  // (by the thread's deadline, holding no commit padlock yet) and is refused (10255) when it ended
  // well. One that only read commits as it is.
  bool writes = false;
  for (TzfTransLink* link = level->stlTableLinksHead; link && !writes; link = link->ttlTransactionLevelNext)
    writes = link->State() == TzfTransLinkState::ttlsGranted && link->ttlExclusive;
  uint32_t givenUp = writes ? stViewReadRefusal(nullptr, true) : 0;
  try {
    for (TzfTransLink* link = level->stlTableLinksHead; givenUp == 0 && link; link = link->ttlTransactionLevelNext) {
      if (link->State() != TzfTransLinkState::ttlsGranted || !link->ttlExclusive) continue;
      givenUp = link->ttlTable->srtBeginCommit(this);
      if (givenUp != 0) break;
      begun.push_back({link, link->ttlTable});
    }
  } catch (...) {
    finish();
    throw;
  }
  // Marked failed meanwhile (its context failed): nothing is written.
  if (givenUp == 0 && HasFailed()) givenUp = 15443;
  if (givenUp != 0) {
    for (auto it = begun.rbegin(); it != begun.rend(); ++it) it->Table->srtCancelCommit(this);
    {
      // Nothing of it was written; the next commit asks the folders of the tables it writes then.
      TzfBufferManagerLock lock(btBufferManager);
      zfFreeAndNil(btJournal);
    }
    throw EzfServerEngineException(givenUp);
  }
  try {
    TzfTransLink* next = nullptr;
    for (TzfTransLink* link = level->stlTableLinksHead; link; link = next) {
      next = link->ttlTransactionLevelNext;
      if (link->State() == TzfTransLinkState::ttlsGranted && link->ttlExclusive) continue;  // begun
      release(link);
    }
    // The cache serves every other reader the files as they were before (the flush list's view)
    // until the write-out has ended; the record engines keep the changes as those of an open
    // transaction until then, so places read alike. A writer of these tables waits meanwhile.
    btBufferManager->CommitTransaction(this, &flushList, false);
    for (const TBegun& b : begun) {
      TzfPadlockGuard guard(b.Table->srtTransLinksPadlock);
      b.Table->srtWriteOut = outcome;
      b.Table->srtWriteOutsOpen.fetch_add(1);
    }
    writeOutsOpen = true;
    for (TBegun& b : begun) {
      b.Table->srtEndCommit(this);
      release(std::exchange(b.Link, nullptr), false);
    }
    flushList.Flush(false);
  } catch (...) {
    if (flushList.flJournalKept)
      for (const TBegun& b : begun)
        if (b.Table->tltJournalFolder()) b.Table->tltJournalKept();
    // The cache gave back what the failed write-out did not put in the files: the engines forget
    // what they keep in memory of the commit's blocks (a heap's free-space lists) and read it again,
    // and take back what they noted of its changes when it ended (the places' nodes of the
    // variable engine's chain).
    for (const TBegun& b : begun) {
      try {
        b.Table->sbtWriteOutFailed(this);
      } catch (...) {
      }
    }
    // The cache took back what did not reach the files and the engines forgot the changes: the
    // readers served the view until now see the same from here on. (No other transaction built on
    // the commit: a writer of its tables has waited for this.)
    try {
      flushList.EndWriteOutView();
    } catch (...) {
    }
    // The view was the truth: what the transactions that read it wrote from it stands.
    outcome->End(false);
    finish();
    throw;
  }
  // Ended well: readers see the commit from here on. Those outside transactions are kept out while
  // the engines end the transaction and the view ends, so that no operation of theirs meets the
  // one without the other.
  std::vector<char> held(begun.size(), 0);
  for (size_t i = 0; i < begun.size(); ++i) held[i] = begun[i].Table->srtHoldReaders();
  for (const TBegun& b : begun) b.Table->sbtEndEngines(this);
  try {
    flushList.EndWriteOutView();
  } catch (...) {
  }
  // A transaction that read the view has read a state this commit replaced: it may not write on it.
  outcome->End(true);
  for (size_t i = begun.size(); i-- > 0;)
    if (held[i]) begun[i].Table->srtReleaseReaders();
  finish();
  delete level;
}

void TzfServerTransaction::Rollback() {
  TzfServerTransactionLevel* level = Level();
  ZF_ASSERT(level != nullptr, kUnit);
  if (!level->StopNested()) {
    // The work of a counted start cannot be undone alone: the enclosing commit must fail.
    level->MarkCorrupted();
    return;
  }
  btBufferManager->RollbackTransaction(this);
  stReleaseLevelLinks(level);
  delete level;
}

void TzfServerTransaction::stReleaseLevelLinks(TzfServerTransactionLevel* aLevel) {
  while (TzfTransLink* link = aLevel->stlTableLinksHead) {
    TzfTransLockTable* table = link->ttlTable;
    TzfPadlockGuard guard(table->srtTransLinksPadlock);
    if (TzfTransLink* old = link->ttlConvertFrom) {
      // The upgrade gives its place back to the shared link it converts from; what the level
      // deleted through it is back, so a binding it made ends.
      table->sbtEndTransactionLevel(this, aLevel->tlLevel);
      link->ttlRemoveFromTable();
      link->ttlRemoveFromTransaction();
      link->ttlRemoveFromLevel();
      old->ttlConvertTo = nullptr;
      link->ttlConvertFrom = nullptr;
      if (!old->ttlTableAdded) {
        old->ttlAddToTransaction();
        old->ttlAddToTable();
      }
      delete link;
    } else {
      table->sbtRollbackEngines(this);
      table->sbtEndTransaction(this);
      delete link;
    }
    table->srtGrantPending();
  }
  // The tables of the enclosing levels: this level may have written them through their links.
  stForEachLinkedTable(static_cast<TzfServerTransactionLevel*>(aLevel->tlPrev), [&](TzfTransLockTable* aTable) {
    aTable->sbtRollbackEngines(this);
    aTable->sbtEndTransactionLevel(this, aLevel->tlLevel);
  });
}

void TzfServerTransaction::stForEachLinkedTable(TzfServerTransactionLevel* aFrom,
                                                const std::function<void(TzfTransLockTable*)>& aEach) {
  for (TzfBaseTransactionLevel* l = aFrom; l; l = l->tlPrev)
    for (TzfTransLink* link = static_cast<TzfServerTransactionLevel*>(l)->stlTableLinksHead; link;
         link = link->ttlTransactionLevelNext)
      aEach(link->ttlTable);
}

void TzfServerTransaction::stRollbackDeadlocked(TzfServerTransactionLevel* aLevel) {
  aLevel->MarkDeadlock();
  for (TzfBaseTransactionLevel* l = btTransLevelsTail; l && l != aLevel; l = l->tlPrev) {
    btBufferManager->RollbackTransactionLevel(l);
    stReleaseLevelLinks(static_cast<TzfServerTransactionLevel*>(l));
  }
  btBufferManager->RollbackTransactionLevel(aLevel);
  stReleaseLevelLinks(aLevel);
}

uint32_t TzfServerTransaction::stLockTable(TzfTransLockTable* aTable, bool aExclusive, bool aConditional,
                                           TzfLockFailureReason* aReason) {
  // A read never waits for a write-out: it is served the table as it was before the commit being
  // written out (the cache's write-out view; the caller notes it, stNoteViewRead).
  if (IsSnapshot() || !aExclusive) return stTakeTableLock(aTable, aExclusive, aConditional, aReason);
  // A write of a table whose commit is being written out builds on the outcome: its link is had
  // once that write-out has ended, as the commit's exclusive link would have been (and as this
  // transaction's own commit of the table would wait for the commit padlock). Asked again once the
  // link is granted: a commit that let go of its links just before the grant counted its
  // write-out before that. A wait given up answers 10249 with the text that says what it waited for
  // (as the reason of a refused lock, which the caller turns into the message).
  const auto givenUp = [&](uint32_t aCode) {
    if (aCode != 0 && aReason) {
      aReason->Clear();
      aReason->Add(u"The operation's deadline passed while it waited for another commit writing out table \"" +
                   aTable->tltFullName() + u"\".");
    }
    return aCode;
  };
  const auto awaitWriteOut = [&]() -> uint32_t {
    if (aTable->srtWriteOutsOpen.load() == 0) return 0;
    {
      TzfPadlockGuard guard(aTable->srtTransLinksPadlock);
      if (TzfTransLink* held = stFindLink(aTable); held && held->ttlExclusive) return 0;
    }
    return givenUp(aConditional ? uint32_t(zfErrLockTimeout) : aTable->srtAwaitWriteOut());
  };
  if (const uint32_t r = awaitWriteOut()) return r;
  // A write after a read served a write-out's view that then ended well would rest on a state that
  // commit replaced: refused (the transaction can only roll back). One whose write-out failed read
  // what the files hold.
  if (const uint32_t r = stViewReadRefusal(aReason, false)) return r;
  const uint32_t r = stTakeTableLock(aTable, aExclusive, aConditional, aReason);
  if (r != 0 || aTable->srtWriteOutsOpen.load() == 0) return r;
  if (const uint32_t w = givenUp(aTable->srtAwaitWriteOut())) return w;
  return stViewReadRefusal(aReason, false);
}

uint32_t TzfServerTransaction::stTakeTableLock(TzfTransLockTable* aTable, bool aExclusive, bool aConditional,
                                               TzfLockFailureReason* aReason) {
  if (const uint32_t state = CheckState()) return state;
  TzfLockFailureReason localReason;
  TzfLockFailureReason* reason = aReason ? aReason : &localReason;
  reason->Clear();
  TzfServerTransactionLevel* level = Level();
  TzfTransLink* link = nullptr;
  {
    TzfPadlockGuard guard(aTable->srtTransLinksPadlock);
    TzfTransLink* held = stFindLink(aTable);
    if (held) {
      if (held->ttlSnapshot) return aExclusive ? zfErrTableReadOnly : 0;
      if (!aExclusive || held->ttlExclusive) return 0;  // joins the link held
      if (held->ttlTransactionLevel == level && aTable->srtTransLinksGrantedHead == held &&
          aTable->srtTransLinksGrantedTail == held) {
        held->ttlExclusive = true;  // the only reader becomes the writer in place
        return 0;
      }
      if (!aTable->srtTransLinksPendingUpgrade) link = new TzfTransLink(level, aTable, true, held, reason);
    } else {
      link = new TzfTransLink(level, aTable, aExclusive, nullptr, reason);
    }
    // A snapshot link is granted shared whatever was asked: a write through it is refused.
    if (link && link->ttlSnapshot) return aExclusive ? zfErrTableReadOnly : 0;
    if (link && link->State() == TzfTransLinkState::ttlsGranted) return 0;
    if (link && link->State() != TzfTransLinkState::ttlsFailed && !aConditional) link->ttlHasEvent = true;
  }
  if (!link) {
    // Two upgrades of one table wait for each other: this level gives way.
    stRollbackDeadlocked(level);
    return 10255;
  }
  uint32_t result = link->State() == TzfTransLinkState::ttlsFailed ? 10249 : link->WaitFor();
  if (result == 0) return 0;
  delete link;
  if (reason->SameSession) result = 10254;
  return result;
}

// ---- TzfServerTransSlot -----------------------------------------------------------------------

TzfServerTransSlot::TzfServerTransSlot(TzfBufferManager* aBufferManager, void* aOwningSession,
                                       TzfAbstractSession* aSession)
    : stcBufferManager(aBufferManager), stcOwningSession(aOwningSession), stcSession(aSession) {}

TzfServerTransSlot::~TzfServerTransSlot() {
  try {
    atcForceRollback();
  } catch (...) {
  }
  TzfPadlockGuard guard(stcTransactionPadlock);
  zfFreeAndNil(stcTransaction);
}

TzfServerTransaction* TzfServerTransSlot::Transaction() {
  TzfPadlockGuard guard(stcTransactionPadlock);
  return stcTransaction;
}

void TzfServerTransSlot::FreeIfEnded() {
  if (stcTransaction && stcTransaction->Ended()) zfFreeAndNil(stcTransaction);
}

uint32_t TzfServerTransSlot::stcTransactionStart(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe,
                                                 bool aNoMoreNested, bool aForceNested) {
  return stcStart(aFailSafe, aSnapShot, aOverrideForceFailsafe, aNoMoreNested, aForceNested, nullptr);
}

uint32_t TzfServerTransSlot::stcStart(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe, bool aNoMoreNested,
                                      bool aForceNested, const std::function<uint32_t()>& aAfterStart) {
  TzfPadlockGuard guard(stcTransactionPadlock);
  try {
    TzfBaseTransaction* before = stcTransaction;
    if (TzfServerTransaction* t = stcTransaction) {
      if (stcFailed) t->MarkCorrupted();
      if (const uint32_t state = t->CheckState()) return state;
      if (const uint32_t veto = stcNotify(eaTransactionStart, true, {aFailSafe, aSnapShot, before, aForceNested}))
        return veto;
      t->StartNested(aForceNested);
    } else {
      if (stcFailed) return 15443;
      if (const uint32_t veto = stcNotify(eaTransactionStart, true, {aFailSafe, aSnapShot, before, aForceNested}))
        return veto;
      std::atomic_ref<TzfServerTransaction*>(stcTransaction)
          .store(new TzfServerTransaction(stcBufferManager, stcOwningSession, stcSession, aSnapShot,
                                          aFailSafe || (stcForceFailSafe && !aOverrideForceFailsafe)),
                 std::memory_order_release);
    }
    if (aAfterStart) {
      // The new level (or transaction) is taken back when the work after the start fails.
      uint32_t r = 0;
      try {
        r = aAfterStart();
      } catch (...) {
        stcTransaction->Rollback();
        FreeIfEnded();
        throw;
      }
      if (r != 0) {
        stcTransaction->Rollback();
        FreeIfEnded();
        return r;
      }
    }
    stcNotify(eaTransactionStart, false,
              {aFailSafe, aSnapShot, static_cast<TzfBaseTransaction*>(before ? before : stcTransaction), aForceNested});
    if (aNoMoreNested) stcTransaction->MarkNoMoreNested();
    return 0;
  } catch (const EzfBaseException& e) {
    return FailureWithText(e);
  }
}

uint32_t TzfServerTransSlot::stcTransactionCommit() {
  TzfPadlockGuard guard(stcTransactionPadlock);
  TzfServerTransaction* t = stcTransaction;
  if (!t) return 10257;
  try {
    if (t->LevelLocked())
      throw EzfServerEngineException(8455, u"The current transaction level is in use. Can't commit or rollback");
    if (stcFailed) t->MarkCorrupted();
    if (const uint32_t state = t->CheckState()) return state;
    if (const uint32_t veto = stcNotify(eaTransactionCommit, true, {})) return veto;
    t->Commit();
    FreeIfEnded();
    stcNotify(eaTransactionCommit, false, {});
    return 0;
  } catch (const EzfBaseException& e) {
    return FailureWithText(e);
  }
}

uint32_t TzfServerTransSlot::stcTransactionRollback() {
  TzfPadlockGuard guard(stcTransactionPadlock);
  TzfServerTransaction* t = stcTransaction;
  if (!t) return 10257;
  try {
    if (t->LevelLocked())
      throw EzfServerEngineException(8455, u"The current transaction level is in use. Can't commit or rollback");
    stcNotify(eaTransactionRollback, true, {});  // a rollback cannot be vetoed
    t->Rollback();
    FreeIfEnded();
    stcNotify(eaTransactionRollback, false, {});
    return 0;
  } catch (const EzfBaseException& e) {
    return FailureWithText(e);
  }
}

uint32_t TzfServerTransSlot::stcTransactionMarkCorrupted() {
  TzfPadlockGuard guard(stcTransactionPadlock);
  if (!stcTransaction) return 10257;
  stcTransaction->MarkCorrupted();
  return 0;
}

uint32_t TzfServerTransSlot::TransactionGetLevel(int32_t& aTransLevel) {
  TzfPadlockGuard guard(stcTransactionPadlock);
  if (!stcTransaction) return 10257;
  aTransLevel = stcTransaction->CurrentLevel()->EffectiveLevel();
  return 0;
}

void TzfServerTransSlot::atcForceRollback() {
  TzfPadlockGuard guard(stcTransactionPadlock);
  while (stcTransaction) {
    stcTransaction->Rollback();
    FreeIfEnded();
  }
}

void TzfServerTransSlot::Failed() {
  TzfPadlockGuard guard(stcTransactionPadlock);
  stcFailed = true;
  atcForceRollback();
  if (stcTransaction) stcTransaction->Failed();
}

// ---- TzfServerTransContext --------------------------------------------------------------------

TzfServerTransContext::TzfServerTransContext(TzfAbstractSession* aSession, uint32_t aTimeout,
                                             TzfBufferManager* aBufferManager)
    : TzfAbstractTransContext(aSession, aTimeout), TzfServerTransSlot(aBufferManager, aSession, aSession) {}

const rtl::TClassInfo& TzfServerTransContext::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfServerTransContext", &TzfAbstractTransContext::ClassInfo()};
  return info;
}

uint32_t TzfServerTransContext::Framed(const std::function<uint32_t()>& aWork) {
  TzfOperationFrame frame;
  return PublicOperation(frame, aWork);
}

uint32_t TzfServerTransContext::TransactionStart(bool aFailSafe, bool aSnapShot) {
  return Framed([&] { return stcTransactionStart(aFailSafe, aSnapShot, false, false, false); });
}

uint32_t TzfServerTransContext::TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                                     const std::vector<TzfAbstractCursor*>& aCursors) {
  return Framed([&] { return stcTransactionStartWith(aFailSafe, aSnapShot, aCursors, false, false, false); });
}

uint32_t TzfServerTransContext::TransactionCommit() { return Framed([&] { return stcTransactionCommit(); }); }
uint32_t TzfServerTransContext::TransactionRollback() { return Framed([&] { return stcTransactionRollback(); }); }
uint32_t TzfServerTransContext::TransactionCorrupted() {
  return Framed([&] { return stcTransactionMarkCorrupted(); });
}
uint32_t TzfServerTransContext::TransactionGetLevel(int32_t& aTransLevel) {
  return Framed([&] { return TzfServerTransSlot::TransactionGetLevel(aTransLevel); });
}

void TzfServerTransContext::Failed() {
  TzfPadlockGuard guard(stcTransactionPadlock);
  TzfAbstractTransContext::Failed();
  TzfServerTransSlot::Failed();
}

}  // namespace zf
