// Commit and rollback of storage transactions in the block cache.
#include "foundation/zfllErrors.h"
#include "platform/rtl/rtlException.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfseHeaderAccess.h"
#include "storage/zfsrHeaderLSN.h"
#include "storage/zfsrTransaction.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace zf {

namespace {
constexpr const char* kUnit = "zfsrBufferManager";

int32_t FileCount(TzfBaseTransaction* aTrans) {
  int32_t n = 0;
  for (TzfBaseFile* fc = aTrans->btTransFileListHead; fc; fc = fc->fiTransNext) ++n;
  return n;
}

// Whether the transaction still holds a changed block of the file.
bool HasDirtyBlocks(TzfBaseTransaction* aTrans, TzfBaseFile* aFile) {
  for (TzfReadOnlyBlock* b = aTrans->btTransBlockListHead; b; b = b->robTransNext)
    if (b->robFile == aFile) return true;
  return false;
}
}  // namespace

void TzfBufferManager::CommitTransaction(TzfBaseTransaction* aTrans, TzfFlushList* aFlushList, bool aIsWTCommit) {
  TzfBaseTransactionLevel* level = aTrans->CurrentLevel();
  ZF_ASSERT(level != nullptr, kUnit);
  // A process forked from the one that made the cache would write the parent's files beside the
  // parent's own commits, from a cache that no longer sees them: nothing is committed.
  if (int64_t(::getpid()) != bmProcess)
    throw EzfBaseException(zfErrReadOnlyDb,
                           u"Database is read only: the engine was opened by process %d, from which this process was "
                           u"forked; a forked process opens the folder with an engine of its own",
                           {bmProcess});
  // The journal is complete before the cache changes: when it cannot be written nothing is
  // committed and the caller rolls back. It is written before the padlock is taken: the journal
  // engine copies each block's images under the padlock and writes and syncs them outside it, so
  // other threads' misses, transactions and commits do not wait for its disk writes. Meanwhile
  // the cache holds the state before the commit, as it did while the transaction ran; only the
  // committing thread changes the transaction's blocks and list, and no eviction commits a
  // transaction that carries a journal (TzfModifiedBlock::CheckedEvict).
  if (level->EffectiveLevel() == 0) {
    TzfBufferManagerLock lock(this);
    StampTableFiles(aTrans);
  }
  if (level->EffectiveLevel() == 0)
    if (TzfBaseJournalEngine* j = aTrans->btJournal) {
      // Block 0 of every file the commit writes goes into the journal too (the write-out gives it
      // the commit's LSN in any case): the write-out marks the files half-written there while it
      // overwrites them, and the journal's replay then takes the mark away with the rest.
      {
        TzfBufferManagerLock lock(this);
        for (TzfBaseFile* fc = aTrans->btTransFileListHead; fc; fc = fc->fiTransNext) {
          if (zfFileIsTemporary(fc)) continue;
          TzfReadOnlyBlock* zero = fc->fiBlockZero ? fc->fiBlockZero : FindOrCreateBlock(fc, 0, false);
          if (zero->robTrans != aTrans) zero->MakeDirty(aTrans);
        }
      }
      j->PrepareJournal();
      for (TzfReadOnlyBlock* b = aTrans->btTransBlockListHead; b; b = b->robTransNext)
        if (!zfFileIsTemporary(b->robFile)) j->AddBlock(aTrans, b);
      j->FinalizeJournal();
    }
  TzfBufferManagerLock lock(this);
  if (level->EffectiveLevel() == 0) {
    CommitOutermost(aTrans, aFlushList, aIsWTCommit);
    return;
  }
  if (aIsWTCommit) return;
  ++bmTransNestedCommitCount;
  while (level->tlModifiedBlocksHead) {
    TzfModifiedBlock* head = level->tlModifiedBlocksHead;
    head->mbReadOnlyBlock->Commit(false, false);
    ZF_ASSERT(level->tlModifiedBlocksHead != head, kUnit);
  }
  for (TzfBaseFile* fc = aTrans->btTransFileListHead; fc; fc = fc->fiTransNext)
    if (fc->fiTransLevel == level) fc->fiTransLevel = level->tlPrev;
}

void TzfBufferManager::StampTableFiles(TzfBaseTransaction* aTrans) {
  std::vector<TzfBaseFile*> mains;
  for (TzfBaseFile* fc = aTrans->btTransFileListHead; fc; fc = fc->fiTransNext) {
    TzfBaseFile* m = fc->fiTableMain;
    if (m && !m->fiTableFiles.empty() && !zfFileIsTemporary(m) && std::find(mains.begin(), mains.end(), m) == mains.end())
      mains.push_back(m);
  }
  // Block 0 of a file the commit writes, made dirty, with the LSN and writer the write-out would
  // give it (TzfFlushList::Prepare: at least the commit's LSN; a header made in this transaction
  // holds 0 until then).
  const auto stamp = [&](TzfBaseFile* aFile) {
    TzfReadOnlyBlock* zero = aFile->fiBlockZero ? aFile->fiBlockZero : FindOrCreateBlock(aFile, 0, false);
    if (zero->robTrans != aTrans) zero->MakeDirty(aTrans);
    TzfReleaseMethod rm;
    PzfBlock b = zero->Block(aTrans, true, rm);
    if (zfGetBlockLSN(b) < aTrans->btLSN) {
      zfSetBlockLSN(b, aTrans->btLSN);
      if (const int32_t at = aFile->fiHeaderAccessFactory->WriterIdOffset(); at >= 0) zfPutWriterId(b + at, this);
    }
    rm(b);
    return zero;
  };
  for (TzfBaseFile* m : mains) {
    if (!m->fiHeaderAccessFactory || m->fiHeaderAccessFactory->WriterIdOffset() < 0) continue;  // no room in v1
    std::vector<TzfReadOnlyBlock*> zeros;
    for (TzfBaseFile* f : m->fiTableFiles)
      zeros.push_back(f->fiTrans == aTrans && f->fiHeaderAccessFactory
                          ? stamp(f)
                          : f->fiBlockZero ? f->fiBlockZero : FindOrCreateBlock(f, 0, false));
    TzfReadOnlyBlock* mainZero = stamp(m);
    // The others' blocks 0 as the commit leaves them, each held until the check is set.
    std::vector<TzfReleaseMethod> releases(zeros.size());
    std::vector<PzfBlock> blocks;
    const auto releaseAll = [&] {
      for (size_t i = 0; i < blocks.size(); ++i) releases[i](blocks[i]);
    };
    try {
      for (size_t i = 0; i < zeros.size(); ++i) blocks.push_back(zeros[i]->Block(aTrans, false, releases[i]));
      TzfReleaseMethod rm;
      PzfBlock b = mainZero->Block(aTrans, true, rm);
      zfPutLE64(b + kzfHdrFilesCheck, zfTableFilesCheck(std::vector<const uint8_t*>(blocks.begin(), blocks.end())));
      rm(b);
    } catch (...) {
      releaseAll();
      throw;
    }
    releaseAll();
  }
}

void TzfBufferManager::AddSnapShotUnion(TzfBaseTransaction* aTrans) {
  // A snapshot that has seen one of the files keeps the pre-commit state of all of them.
  std::vector<uint8_t> all(bmSnapShotFlags.size(), 0);
  for (TzfBaseFile* fc = aTrans->btTransFileListHead; fc; fc = fc->fiTransNext)
    for (size_t i = 0; i < all.size() && i < fc->fiSnapShotFlags.size(); ++i) all[i] |= fc->fiSnapShotFlags[i];
  while (!all.empty() && all.back() == 0) all.pop_back();
  for (TzfBaseFile* fc = aTrans->btTransFileListHead; fc; fc = fc->fiTransNext) {
    if (fc->fiSnapShotFlags.size() < all.size()) fc->fiSnapShotFlags.resize(all.size(), 0);
    for (size_t i = 0; i < all.size(); ++i) {
      const uint8_t missing = uint8_t(all[i] & ~fc->fiSnapShotFlags[i]);
      for (int bit = 0; bit < 8; ++bit) {
        if (!(missing >> bit & 1)) continue;
        const size_t id = i * 8 + size_t(bit);
        if (id < bmSnapShotTrans.size() && bmSnapShotTrans[id]) new TzfFileSnapShotLink(fc, bmSnapShotTrans[id]);
      }
    }
  }
}

void TzfBufferManager::CommitOutermost(TzfBaseTransaction* aTrans, TzfFlushList* aFlushList, bool aIsWTCommit) {
  ++bmTransCommitCount;
  TzfFlushList* own = nullptr;
  if (!aFlushList) aFlushList = own = new TzfFlushList();
  try {
    // Until the write-out has ended well, readers are served the files as they were before.
    if (!aIsWTCommit) OpenWriteOutView(aTrans, aFlushList);
    if (bmActiveSnapShotCount > 0 && FileCount(aTrans) > 1) AddSnapShotUnion(aTrans);
    aFlushList->flReplicationLog = bmReplicationLog;
    for (TzfReadOnlyBlock* b = aTrans->btTransBlockListHead; b;) {
      TzfReadOnlyBlock* next = b->robTransNext;
      const bool committed = b->Commit(false, aIsWTCommit);
      if (committed && zfFileIsTemporary(b->robFile) && b->robNew) b->CheckedEvict(false);
      b = next;
    }
    aFlushList->flJournal = aTrans->btJournal;
    aTrans->btJournal = nullptr;
    aFlushList->Prepare(aTrans, aIsWTCommit);
    if (own) own->Flush(own->flJournal != nullptr);
  } catch (...) {
    delete own;
    throw;
  }
  delete own;
  // The transaction has ended (a write-through commit keeps it going): nothing it freed is kept.
  if (!aIsWTCommit) FreeSpareMemory();
  bmRemoveExcessBlocks(true, true);
}

void TzfBufferManager::RollbackLevel(TzfBaseTransaction* aTrans, TzfBaseTransactionLevel* aLevel) {
  if (aLevel->tlLevel > 0) {
    ++bmTransNestedRollbackCount;
    while (aLevel->tlModifiedBlocksHead) {
      TzfModifiedBlock* head = aLevel->tlModifiedBlocksHead;
      head->mbReadOnlyBlock->RollbackTransLevel(aLevel);
      ZF_ASSERT(aLevel->tlModifiedBlocksHead != head, kUnit);
    }
    // A file last touched at this level moves out one level while it still holds changes of an
    // outer level (so the outermost commit still writes it); otherwise it leaves.
    for (TzfBaseFile* fc = aTrans->btTransFileListHead; fc;) {
      TzfBaseFile* next = fc->fiTransNext;
      if (fc->fiTransLevel == aLevel) {
        if (HasDirtyBlocks(aTrans, fc))
          fc->fiTransLevel = aLevel->tlPrev;
        else
          fc->LeaveTransaction();
      }
      fc = next;
    }
  } else {
    ++bmTransRollbackCount;
    zfFreeAndNil(aTrans->btJournal);
    for (TzfReadOnlyBlock* b = aTrans->btTransBlockListHead; b;) {
      TzfReadOnlyBlock* next = b->robTransNext;
      // Every copy of the block goes: the outer ones of levels not yet ended too.
      while (b->robBlockListTail && b->robBlockListTail->mbTransLevel != aLevel) delete b->robBlockListTail;
      b->RollbackTransLevel(aLevel);
      b = next;
    }
    while (aTrans->btTransFileListHead) aTrans->btTransFileListHead->LeaveTransaction();
    FreeSpareMemory();
    bmRemoveExcessBlocks(true, true);
  }
  TrimUnderPressure();
}

void TzfBufferManager::RollbackTransaction(TzfBaseTransaction* aTrans) {
  TzfBufferManagerLock lock(this);
  TzfBaseTransactionLevel* level = aTrans->CurrentLevel();
  if (!level) return;
  // The outermost level's effective level is 0; a nested one has its own level object.
  RollbackLevel(aTrans, level);
}

void TzfBufferManager::RollbackTransactionLevel(TzfBaseTransactionLevel* aTransLevel) {
  TzfBufferManagerLock lock(this);
  RollbackLevel(aTransLevel->tlTransaction, aTransLevel);
}

namespace {

// Drops aFile's cached blocks that nothing references (with aMarkedOnly only those marked to go
// after a rollback): a block with changes, a transaction or snapshot copies loses only its cached
// image, any other leaves the cache.
void DropUnreferencedBlocks(TzfBufferManager& aManager, TzfBaseFile* aFile, bool aMarkedOnly) {
  for (TzfReadOnlyBlock* b = aFile->fiBlockListHead; b;) {
    TzfReadOnlyBlock* next = b->robFileNext;
    if ((b->robDropAfterRollback || !aMarkedOnly) && !b->IsReferenced()) {
      b->robDropAfterRollback = false;
      if (b->IsDirty() || b->robTrans || b->robSnapShotBlockHead)
        b->AssignCacheBlock(nullptr, false);
      else
        aManager.RemoveBlock(b);
    }
    b = next;
  }
}

}  // namespace

void TzfBufferManager::RecoverFromFailedFlush(TzfBaseFile* aFile) {
  TzfBufferManagerLock lock(this);
  // The file takes back its queued write-outs (each block gets its newest pre-image back or is
  // marked); marked blocks are then dropped, so that their disk content is read again.
  aFile->RollbackUnwritten();
  DropUnreferencedBlocks(*this, aFile, true);
  // The used-block count follows block 0 as the file holds it.
  if (!zfFileIsTemporary(aFile)) {
    TzfReadOnlyBlock* zero = aFile->fiBlockZero;
    if (!zero) zero = FindOrCreateBlock(aFile, 0, false);
    if (!zero->boCacheBlock) zero->CacheBlockNeeded();
    aFile->fiUsedBlocks = aFile->fiHeaderAccessFactory->GetUsedBlocks(zero->boCacheBlock->BlockAddress());
  }
}

void TzfBufferManager::RefuseFile(TzfBaseFile* aFile, uint32_t aCode, const UnicodeString& aMessage) {
  TzfBufferManagerLock lock(this);
  // Refused first: should taking back the queued write-outs raise, the file is still refused.
  aFile->MarkFlushFailed(aCode, aMessage);
  aFile->RollbackUnwritten();
  DropUnreferencedBlocks(*this, aFile, false);
}

void TzfBufferManager::RefuseAfterFailedFlush(TzfBaseFile* aFile) {
  RefuseFile(aFile, zfErrWriteErr,
             u"INTERNAL: A commit's write-out to this file failed part-way; its table opens again once every cursor "
             u"on it is closed and its folder's journal is replayed");
}

void TzfBufferManager::RefuseHalfWritten(TzfBaseFile* aFile) {
  RefuseFile(aFile, zfErrFileCorrupt,
             u"A commit's write-out to table file \"" + aFile->FileName() +
                 u"\" failed part-way and left it half-written: its table cannot be read as it stands. " +
                 zfTableRecoverRemedy(*aFile));
}

}  // namespace zf
