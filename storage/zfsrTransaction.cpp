#include "storage/zfsrTransaction.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/rtl/rtlException.h"
#include "storage/zfsrBlockObjects.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrFile.h"
#include "storage/zfsrHeaderLSN.h"

namespace zf {

namespace {
constexpr const char* kUnit = "zfsrBufferManager";
using L = TzfTransactionLevelState;
}  // namespace

// ---- TzfBaseTransactionLevel ------------------------------------------------------------------

TzfBaseTransactionLevel::TzfBaseTransactionLevel(TzfBaseTransaction* aTrans)
    : tlPrev(aTrans->btTransLevelsTail), tlLevel(aTrans->btTransLevelsTail ? aTrans->btTransLevelsTail->tlLevel + 1 : 0),
      tlTransaction(aTrans), tlSerial(zfNextTransactionSerial()) {
  aTrans->btTransLevelsTail = this;
}

namespace {
std::atomic<uint64_t> gTransactionSerial{0};
}  // namespace

uint64_t zfNextTransactionSerial() { return gTransactionSerial.fetch_add(1, std::memory_order_relaxed) + 1; }

uint64_t zfCurrentTransactionSerial() { return gTransactionSerial.load(std::memory_order_relaxed); }

TzfBaseTransactionLevel::~TzfBaseTransactionLevel() {
  if (tlTransaction->btTransLevelsTail == this) tlTransaction->btTransLevelsTail = tlPrev;
  // A level that still holds copies or locks was ended without commit or rollback.
  ZF_ASSERT(tlModifiedBlocksHead == nullptr && tlLockCount == 0, kUnit);
}

void TzfBaseTransactionLevel::Mark(TzfTransactionLevelState aState) {
  // Every deeper level gets the state too, from the current level outwards.
  for (TzfBaseTransactionLevel* l = tlTransaction->btTransLevelsTail; l && l != this; l = l->tlPrev) l->tlState |= Bit(aState);
  if (tlState & Bit(aState)) return;
  tlState |= Bit(aState);
  TzfBufferManager* bm = tlTransaction->btBufferManager;
  TzfBufferManagerLock lock(bm);
  if (aState == L::tlsCorrupted)
    ++bm->bmTransCorruptedCount;
  else
    ++bm->bmTransDeadlockCount;
}

bool TzfBaseTransactionLevel::StopNested() {
  if (tlNestingCount > 0) {
    --tlNestingCount;
    return false;
  }
  return true;
}

// ---- TzfBaseTransaction -----------------------------------------------------------------------

TzfBaseTransaction::TzfBaseTransaction(TzfBufferManager* aBufferManager, void* aOwningSession, bool aIsSnapshot,
                                       bool aFailSafe)
    : btBufferManager(aBufferManager), btOwningSession(aOwningSession) {
  if (aIsSnapshot) {
    btBufferManager->RegisterSnapshot(this);
    btState |= uint8_t(1u << static_cast<int>(TzfTransactionState::tsSnapshot));
  }
  new TzfBaseTransactionLevel(this);
  btSerial = btTransLevelsTail->tlSerial;
  btLSN = btBufferManager->AllocateLSN();
}

TzfBaseTransaction::~TzfBaseTransaction() {
  {
    TzfBufferManagerLock lock(btBufferManager);
    while (btBlockSnapShotLinksHead) delete btBlockSnapShotLinksHead;
    while (btFileSnapShotLinksHead) delete btFileSnapShotLinksHead;
    // A transaction freed with changes still open gives them up.
    if ((btTransBlockListHead || btTransFileListHead) && btTransLevelsTail) {
      TzfBaseTransactionLevel* root = btTransLevelsTail;
      while (root->tlPrev) root = root->tlPrev;
      try {
        btBufferManager->RollbackTransactionLevel(root);
      } catch (...) {
      }
    }
    if (IsSnapshot()) btBufferManager->UnregisterSnapshot(this);
  }
  zfFreeAndNil(btJournal);
  while (btTransLevelsTail) {
    TzfBaseTransactionLevel* l = btTransLevelsTail;
    l->tlLockCount = 0;
    delete l;
  }
}

TzfBaseTransactionLevel* TzfBaseTransaction::CreateTransactionLevel() { return new TzfBaseTransactionLevel(this); }

void TzfBaseTransaction::StartFirstLevel() {
  while (btTransLevelsTail) delete btTransLevelsTail;
  CreateTransactionLevel();
}

void TzfBaseTransaction::StartNested(bool aForce) {
  TzfBaseTransactionLevel* cur = btTransLevelsTail;
  if (!aForce && cur && cur->Has(L::tlsNoMoreNested)) {
    ++cur->tlNestingCount;
    return;
  }
  CreateTransactionLevel();
}

bool TzfBaseTransaction::IsNested() const {
  const TzfBaseTransactionLevel* cur = btTransLevelsTail;
  return cur && (cur->EffectiveLevel() > 0 || cur->tlNestingCount > 0);
}

bool TzfBaseTransaction::LevelLocked() const {
  const TzfBaseTransactionLevel* cur = btTransLevelsTail;
  return cur && cur->tlLockCount > 0 && cur->tlNestingCount == 0;
}

uint32_t TzfBaseTransaction::CheckState() const {
  if (HasFailed()) return 15443;
  const TzfBaseTransactionLevel* cur = btTransLevelsTail;
  if (!cur) return 0;
  if (cur->Has(L::tlsDeadlocked)) return 10255;
  if (cur->Has(L::tlsCorrupted)) return 15443;
  return 0;
}

void TzfBaseTransaction::Lock() {
  ZF_ASSERT(btTransLevelsTail != nullptr, kUnit);
  ++btTransLevelsTail->tlLockCount;
}

void TzfBaseTransaction::Unlock() {
  ZF_ASSERT(btTransLevelsTail != nullptr && btTransLevelsTail->tlLockCount > 0, kUnit);
  --btTransLevelsTail->tlLockCount;
}

void TzfBaseTransaction::MarkCorrupted() {
  if (btTransLevelsTail) btTransLevelsTail->MarkCorrupted();
}

void TzfBaseTransaction::MarkDeadlock() {
  if (btTransLevelsTail) btTransLevelsTail->MarkDeadlock();
}

void TzfBaseTransaction::MarkNoMoreNested() {
  if (btTransLevelsTail) btTransLevelsTail->MarkNoMoreNested();
}

// ---- TzfBaseTransactionMgr --------------------------------------------------------------------

TzfBaseTransactionMgr::TzfBaseTransactionMgr(TzfBufferManager* aBufferManager)
    : btmPadlock(new TzfPadlock()), btmBufferManager(aBufferManager) {}

TzfBaseTransactionMgr::~TzfBaseTransactionMgr() { zfFreeAndNil(btmPadlock); }

// ---- TzfFlushList -----------------------------------------------------------------------------

std::atomic<bool> zfMarkHalfWrittenFiles{true};

namespace {

// The half-written marks of a write-out (aValue: kzfMarkWriting, or kzfMarkJournalled for a
// fail-safe commit's, whose journal puts the files back). The first file that is about to
// overwrite a block of its own marks itself and every file after it in the list that has blocks to
// write; the files before it were written whole, each ending with its block 0, and wrote nothing
// inside what they held. A file with nothing to write is not touched.
class THalfWrittenMarks final : public TzfWriteOutWatch {
 public:
  // Without aMark it only notes that the write-out overwrites.
  THalfWrittenMarks(const std::vector<TzfBaseFile*>& aFiles, bool aMark, uint8_t aValue)
      : hwFiles(aFiles), hwMark(aMark), hwValue(aValue) {}

  void BeforeOverwrite(TzfBaseFile& aFile) override {
    if (hwOverwriting) return;
    if (!hwMark) {
      hwOverwriting = true;
      return;
    }
    std::vector<TzfBaseFile*> marked;
    try {
      auto it = std::find(hwFiles.begin(), hwFiles.end(), &aFile);
      ZF_ASSERT(it != hwFiles.end(), kUnit);
      for (; it != hwFiles.end(); ++it) {
        if (!(*it)->HasQueuedWrites()) continue;
        (*it)->WriteHalfWrittenMark(true, hwValue);
        marked.push_back(*it);
      }
    } catch (...) {
      // Nothing inside any file is overwritten yet: the marks go again. One that cannot be taken
      // back stays, and the write-out counts as one that overwrote.
      for (TzfBaseFile* f : marked) {
        try {
          f->WriteHalfWrittenMark(false);
        } catch (...) {
          hwOverwriting = true;
        }
      }
      throw;
    }
    hwOverwriting = true;
  }

  // Blocks inside a file may have been overwritten (or a mark could not be taken back).
  bool hwOverwriting = false;

  // Marks were written (else the watch only notes the first overwrite).
  bool hwFilesMarked() const { return hwMark; }
  bool MarksFiles() const override { return hwMark; }
  // The file the write-out stopped in is marked again (its block 0 may have been written in part).
  void Remark(TzfBaseFile& aFile) const { aFile.WriteHalfWrittenMark(true, hwValue); }

 private:
  const std::vector<TzfBaseFile*>& hwFiles;
  const bool hwMark;
  const uint8_t hwValue;
};

}  // namespace

TzfFlushList::~TzfFlushList() {
  try {
    EndWriteOutView();
  } catch (...) {
  }
  zfFreeAndNil(flJournal);
  for (TzfBaseFile* f : flList) f->fiWriteOutHolds.fetch_sub(1);
}

void TzfFlushList::EndWriteOutView() {
  if (TzfWriteOutView* view = std::exchange(flWriteOutView, nullptr)) view->btBufferManager->EndWriteOutView(view);
}

void TzfFlushList::Prepare(TzfBaseTransaction* aTrans, bool aIsWTCommit) {
  TzfBufferManager* bm = aTrans->btBufferManager;
  flLSN = aTrans->btLSN;
  try {
    for (TzfBaseFile* fc = aTrans->btTransFileListHead; fc; fc = fc->fiTransNext) {
      TzfBaseFile* file = fc;
      if (zfFileIsTemporary(file)) continue;
      // Block 0 of every written file carries the commit's LSN and is written with the rest.
      TzfReadOnlyBlock* zero = fc->fiBlockZero;
      if (!zero || zero->CurrentLSN() < aTrans->btLSN) {
        if (!zero) zero = bm->FindOrCreateBlock(file, 0, false);
        zero->MakeDirty(aTrans);
        ZF_ASSERT(zero->CurrentLSN() == aTrans->btLSN, kUnit);
        zero->Commit(true, aIsWTCommit);
      } else if (!zero->Unwritten() && file->HasQueuedWrites()) {
        // Block 0 has this LSN from a write-through commit of the same transaction and no change
        // since: it is written again all the same, so that the write-out ends with it (it clears
        // the half-written mark). Its memory is loaded now, before any mark is on the disk.
        zero->CacheBlockNeeded();
        file->WriteBlock(*zero);
      }
      // Written before any block of this commit: a block read back meanwhile is not taken for one
      // of a later commit than block 0.
      zfNoteHeaderLSN(*file, aTrans->btLSN);
      file->PrepareFlushFile();
      flList.push_back(file);
      file->fiWriteOutHolds.fetch_add(1);
    }
  } catch (...) {
    for (TzfBaseFile* fc = aTrans->btTransFileListHead; fc; fc = fc->fiTransNext) {
      try {
        bm->RecoverFromFailedFlush(fc);
      } catch (...) {
      }
    }
    for (TzfBaseFile* f : flList) f->fiWriteOutHolds.fetch_sub(1);
    flList.clear();
    throw;
  }
  if (!aIsWTCommit)
    while (aTrans->btTransFileListHead) aTrans->btTransFileListHead->LeaveTransaction();
}

namespace {

// The rollback journals of one write-out without a fail-safe journal, one per folder of its files.
struct TWriteOutJournals {
  struct TTaken {
    TzfWriteOutJournals* Pool;
    TzfWriteOutJournal* Journal;
  };
  std::vector<TTaken> Taken;

  // Writes the journals of aFiles' folders, each complete before this returns. Files without
  // journals of their folder are left to the half-written mark (aMarked: the write-out marks its
  // files). False when a journal could not be written: none is left complete then (or, when one
  // could not be taken back, raises).
  bool Begin(const std::vector<TzfBaseFile*>& aFiles, TzfLSN aLSN, bool aMarked) {
    try {
      std::vector<TzfBaseFile*> group;
      std::vector<TzfWriteOutJournals*> seen;
      for (TzfBaseFile* f : aFiles) {
        TzfWriteOutJournals* pool = f->fiWriteOutJournals.get();
        if (!pool || std::find(seen.begin(), seen.end(), pool) != seen.end()) continue;
        seen.push_back(pool);
        group.clear();
        for (TzfBaseFile* g : aFiles)
          if (g->fiWriteOutJournals.get() == pool && g->HasQueuedWrites() && !zfFileIsTemporary(g)) group.push_back(g);
        if (group.empty()) continue;
        Taken.push_back({pool, pool->Acquire()});
        if (!Taken.back().Journal->Begin(group, aLSN, aMarked)) {
          // Nothing of these files is overwritten: no journal is needed.
          pool->Release(Taken.back().Journal, false);
          Taken.pop_back();
        }
      }
      return true;
    } catch (const rtl::EOutOfMemory&) {
      End(false);
      throw;
    } catch (const rtl::Exception&) {
      // Nothing of the table files is written yet: the journals written so far count no more.
      End(false);
      return false;
    } catch (...) {
      // Any other failure (the C++ library's own out-of-memory, say) gives the journals back too.
      End(false);
      throw;
    }
  }

  // Gives the journals back: aKeep leaves them for the folder's replay; otherwise each counts no
  // more, and one that cannot be made to is kept and raises (a complete journal must never be
  // reused nor deleted while the files may differ from its images).
  void End(bool aKeep) {
    std::exception_ptr failed;
    for (const TTaken& t : Taken) {
      bool keep = aKeep;
      if (!keep) {
        try {
          t.Journal->Drop();
        } catch (...) {
          keep = true;
          if (!failed) failed = std::current_exception();
        }
      }
      t.Pool->Release(t.Journal, keep);
    }
    Taken.clear();
    if (failed) std::rethrow_exception(failed);
  }
};

}  // namespace

std::atomic<bool> zfJournalPlainCommits{true};

namespace {

// The files a write-out writes, each begun (TzfBaseFile::BeginWriteOut) until this ends.
struct TWriteOutsBegun {
  std::vector<TzfBaseFile*> Files;
  ~TWriteOutsBegun() {
    for (TzfBaseFile* f : Files) f->EndWriteOut();
  }
};

}  // namespace

void TzfFlushList::Flush(bool aForceFailSafe) {
  const bool failSafe = aForceFailSafe || flJournal != nullptr;
  // A commit that syncs nothing first puts the unsynced mark on the device of each file it writes
  // (once, until the file is synced again): after a power loss, whatever part of its writes the
  // device kept, the file is refused rather than read mixed. Before the journals, whose image of
  // block 0 then carries the mark too.
  TWriteOutsBegun begun;
  try {
    const bool unsynced = !failSafe && zfMarkHalfWrittenFiles.load(std::memory_order_relaxed);
    for (TzfBaseFile* f : flList) {
      if (!f->HasQueuedWrites() || zfFileIsTemporary(f)) continue;
      f->BeginWriteOut(unsynced);
      begun.Files.push_back(f);
    }
  } catch (...) {
    // Nothing is written: the cache gives up what did not reach the files.
    for (TzfBaseFile* f : flList) {
      try {
        TzfBufferManagerLock lock(f->fiBufMgr);
        f->fiBufMgr->RecoverFromFailedFlush(f);
      } catch (...) {
      }
    }
    throw;
  }
  // Without a fail-safe journal, the before-images go into the folders' journals first; when they
  // cannot be written the write-out goes on under the half-written mark alone. A fail-safe commit
  // marks its files too (kzfMarkJournalled): its journal puts them back, but a file taken away from
  // its folder without the journal must not be read as it stands.
  TWriteOutJournals journals;
  const bool mark = zfMarkHalfWrittenFiles.load(std::memory_order_relaxed);
  if (!flJournal && zfJournalPlainCommits.load(std::memory_order_relaxed)) {
    try {
      journals.Begin(flList, flLSN, mark);
    } catch (...) {
      // A journal that could not be taken back stays complete for replay: nothing is written and
      // the files are refused until it is replayed.
      RefuseAll(true);
      throw;
    }
  }
  // The mark is written where a journal covers the files too: a plain commit's journal is not on
  // the device before the files are written, so after a power loss the mark may be all that tells.
  THalfWrittenMarks marks(flList, mark, flJournal ? kzfMarkJournalled : kzfMarkWriting);
  TzfWriteOutWatch* watch = mark || !journals.Taken.empty() ? &marks : nullptr;
  size_t i = 0;
  try {
    if (flReplicationLog) flReplicationLog->BeginTrans(flLSN);
    for (; i < flList.size(); ++i) {
      flList[i]->fiWriteOutWatch = watch;
      flList[i]->FlushFile(failSafe, flReplicationLog);
      flList[i]->fiWriteOutWatch = nullptr;
    }
  } catch (...) {
    if (i < flList.size()) flList[i]->fiWriteOutWatch = nullptr;
    try {
      if (flReplicationLog) flReplicationLog->EndTrans();
    } catch (...) {
    }
    // What did not reach the file leaves the cache (or gets its pre-image back), so the next
    // reader sees what the files hold. A complete journal stays on disk for the next open to
    // replay; the files then hold a mix of old and new blocks that no reader may see before the
    // replay, so every file of the commit is refused until it is closed. The journals of a commit
    // without a fail-safe journal stay too once a block inside a file was overwritten (their
    // replay also gives the files their old lengths back); before that, the files hold what they
    // held (a file that grew was cut back) and the journals go. Without a journal, a write-out
    // that overwrote blocks leaves a mix for good: the file it stopped in is marked again (its
    // block 0 may have been written in part) and every file is refused.
    const bool overwrote = marks.hwOverwriting;
    bool kept = flJournal && flJournal->KeepForReplay();
    if (!journals.Taken.empty()) {
      try {
        journals.End(overwrote);
        kept = kept || overwrote;
      } catch (...) {
        kept = true;  // one that could not be dropped stays complete
      }
    }
    flJournalKept = kept;
    const bool halfWritten = overwrote && !kept;
    if (overwrote && marks.hwFilesMarked() && i < flList.size()) {
      try {
        marks.Remark(*flList[i]);
      } catch (...) {
      }
    }
    for (size_t j = kept || halfWritten ? 0 : i; j < flList.size(); ++j) {
      TzfBaseFile* f = flList[j];
      try {
        TzfBufferManagerLock lock(f->fiBufMgr);
        if (kept)
          f->fiBufMgr->RefuseAfterFailedFlush(f);
        else if (halfWritten)
          f->fiBufMgr->RefuseHalfWritten(f);
        else
          f->fiBufMgr->RecoverFromFailedFlush(f);
      } catch (...) {
      }
    }
    throw;
  }
  if (flReplicationLog) flReplicationLog->EndTrans();
  if (flJournal) {
    try {
      flJournal->CommitPoint();
    } catch (...) {
      // Written whole, but the journal still counts on the device: the next check puts the files
      // back as they were before, so the commit fails and no reader sees it meanwhile.
      flCommitPointFailed = flJournal->bjeCommitPointUnknown;
      flJournal->KeepForReplay();
      zfFreeAndNil(flJournal);
      RefuseAll(true);
      throw;
    }
  }
  zfFreeAndNil(flJournal);
  try {
    journals.End(false);
  } catch (...) {
    // Written whole, but a journal still says otherwise: the next check puts the files back as
    // they were before, so the commit fails and no reader sees it meanwhile.
    RefuseAll(true);
    throw;
  }
}

void TzfFlushList::RefuseAll(bool aJournalKept) {
  flJournalKept = aJournalKept;
  for (TzfBaseFile* f : flList) {
    try {
      TzfBufferManagerLock lock(f->fiBufMgr);
      f->fiBufMgr->RefuseAfterFailedFlush(f);
    } catch (...) {
    }
  }
}

}  // namespace zf
