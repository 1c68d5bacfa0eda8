/*
 * Gives engines access to the blocks of one table file and implements the buffer manager's scratch
 * blocks. A block is fetched from the buffer manager and then checked against the expected owner
 * by the file's header access factory; a block that fails is given back at once. ValidBlock judges
 * a block number by the used-block count that the asking transaction sees. Scratch blocks sit in a
 * slot table guarded by the manager's lock and go through create, lock, unlock and free, with a
 * reference count that keeps a locked one from being evicted or freed.
 */
#include "storage/zfsrBlockAccess.h"

#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "platform/rtl/rtlException.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrTransaction.h"

namespace zf {

namespace {
constexpr const char* kUnit = "zfsrBufferManager";
}

// ---- TzfBlockAccess ---------------------------------------------------------------------------

TzfBlockAccess::TzfBlockAccess(TzfBaseFile* aFile, TzfBlockAccess* aMain, UnicodeStringView aBaseName, int32_t aID)
    : baFile(aFile), baID(aID), baMain(aMain), baBaseName(aBaseName) {}

uint32_t TzfBlockAccess::BlockSizeBytes() const { return baFile->fiBlockSizeBytes; }

UnicodeString TzfBlockAccess::TableFileName() const { return baFile->fiName; }

// On success the caller holds a reference and must give it back through aReleaseMethod.
PzfBlock TzfBlockAccess::GetBlock(TzfBaseTransaction* aTrans, TzfBlockNumber aBlockNumber, int32_t aID,
                                  bool aMarkDirty, TzfReleaseMethod& aReleaseMethod) {
  PzfBlock p = baFile->fiBufMgr->GetBlock(baFile, aTrans, aBlockNumber, aMarkDirty, aReleaseMethod);
  try {
    baFile->fiHeaderAccessFactory->VerifyID(p, aBlockNumber, aID);
  } catch (...) {
    // The caller never receives the pointer when the check throws, so the reference is given back
    // here. Clearing the method keeps the caller from releasing it a second time.
    aReleaseMethod(p);
    aReleaseMethod = {};
    throw;
  }
  return p;
}

PzfBlock TzfBlockAccess::GetBlockIfOwned(TzfBaseTransaction* aTrans, TzfBlockNumber aBlockNumber, int32_t aID,
                                        TzfReleaseMethod& aReleaseMethod) {
  // The block is fetched without marking it dirty, because its owner is not known until Belongs
  // has looked at it.
  PzfBlock p = baFile->fiBufMgr->GetBlock(baFile, aTrans, aBlockNumber, false, aReleaseMethod);
  if (baFile->fiHeaderAccessFactory->Belongs(p, aBlockNumber, aID)) return p;
  aReleaseMethod(p);
  aReleaseMethod = {};
  return nullptr;
}

void TzfBlockAccess::DirtyBlock(TzfBlockNumber aBlockNumber, TzfBaseTransaction* aTrans, PzfBlock& aModifiableBlock) {
  baFile->fiBufMgr->DirtyBlock(baFile, aBlockNumber, aTrans, aModifiableBlock);
}

TzfBaseFileHeaderAccess* TzfBlockAccess::HeaderAccess(TzfBaseTransaction* aTrans, bool aMarkDirty) {
  // Ownership passes to the caller as a raw pointer, which must be deleted; the callers here put
  // it into a unique_ptr at once.
  return baFile->fiHeaderAccessFactory->CreateFileHeaderAccess(aTrans, aMarkDirty, this).release();
}

TzfLSN TzfBlockAccess::ReadHeaderLSN(TzfBaseTransaction* aTrans) {
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(HeaderAccess(aTrans, false));
  return ha->ReadHeaderLSN();
}

bool TzfBlockAccess::ValidBlock(TzfBlockNumber aBlockNumber, TzfBaseTransaction* aTrans) {
  if (aBlockNumber == 0) return false;
  TzfBaseFile& fc = *baFile;
  // The transaction in fiTrans is measured by its own count, fiTransUsedBlocks, and needs no lock
  // for it.
  if (aTrans && fc.fiTrans == aTrans) return aBlockNumber < baFile->fiTransUsedBlocks;
  // This test runs before the lock is taken, so ordinary readers avoid the lock while no write-out
  // view is set.
  if ((aTrans && aTrans->IsSnapshot()) || fc.fiWriteOutView.load(std::memory_order_acquire)) {
    TzfBufferManager* bm = baFile->fiBufMgr;
    TzfBufferManagerLock lock(bm);
    // A snapshot, or any reader of a file whose commit is being written out (the write-out's view).
    if (TzfBaseTransaction* reader = TzfBufferManager::ReadView(&fc, aTrans); reader && reader->IsSnapshot()) {
      // ReadView may answer with a snapshot other than aTrans, so the ID has to come from the
      // reader.
      const int32_t id = reader->btSnapshotID;
      // A reader not yet linked to this file is linked before its count is looked up. The view is
      // read again because it may have changed before the lock was obtained.
      if (!zfFileSnapShotFlag(&fc, id) && fc.fiWriteOutView.load()) bm->LinkSnapshot(&fc, reader);
      // A snapshot keeps to the count in its link: with fsslUsedBlocks 100 and fiUsedBlocks 120,
      // block 110 is invalid for it. Without a link the file's current count applies.
      if (id >= 0 && size_t(id) < fc.fiSnapShotLinks.size() && fc.fiSnapShotLinks[size_t(id)])
        return aBlockNumber < fc.fiSnapShotLinks[size_t(id)]->fsslUsedBlocks;
      return aBlockNumber < baFile->fiUsedBlocks;
    }
  }
  if (aBlockNumber < baFile->fiUsedBlocks) return true;
  // A salvage reads whatever the file holds (see fiSalvageReads); the size is asked only past the
  // used-block count.
  return fc.fiSalvageReads && aBlockNumber < fc.PhysicalBlockCount();
}

// Valid numbers run from 1 to the count minus 1, so a count of 10 allows blocks 1 to 9. Without a
// header access the file's own count is used.
bool TzfBlockAccess::ValidBlock(TzfBlockNumber aBlockNumber, TzfBaseFileHeaderAccess* aHeaderAccess) {
  if (aBlockNumber == 0) return false;
  if (aHeaderAccess) return aBlockNumber < aHeaderAccess->UsedBlockCount();
  return aBlockNumber < baFile->fiUsedBlocks;
}

void TzfBlockAccess::ChangePassword(TzfBaseTransaction* aTrans, UnicodeStringView aNewPassword) {
  if (baMain != nullptr || baID != 0)
    throw EzfBaseFileException(zfErrNotSupported, u"ChangePassword is only allowed for the root table");
  if (!(baFile->fiEncryptionEngine != nullptr))
    throw EzfBaseFileException(zfErrNotSupported, u"ChangePassword is only supported for tables with an encryption engine");
  // The header is requested for writing only after both refusals, so a rejected call does not mark
  // it dirty.
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(HeaderAccess(aTrans, true));
  ha->ChangePassword(UnicodeString(aNewPassword));
}

// ---- TzfReleaseList ---------------------------------------------------------------------------

TzfReleaseList::~TzfReleaseList() {
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  try {
    Release();
  } catch (...) {
  }
}

void TzfReleaseList::Add(PzfBlock aBlock, TzfReleaseMethod aMethod) { FEntries.push_back({aBlock, aMethod}); }

void TzfReleaseList::Release() {
  std::vector<Entry> entries;
  // The list is emptied before any method runs, so a later Release, including the destructor's,
  // cannot give a block back twice, and an Add made during the loop does not disturb it.
  entries.swap(FEntries);
  for (Entry& e : entries)
    if (e.Method) e.Method(e.Block);
}

// ---- scratch blocks ---------------------------------------------------------------------------

TzfScratchBlock::TzfScratchBlock(TzfBufferManager* aBufferManager, TzfBlockSizeAll aSize, uint32_t aID)
    : TzfBlockObject(aBufferManager), sbID(aID) {
  boBlockSize = aSize;
}

TzfEvictResult TzfScratchBlock::CheckedEvict(bool aForce) {
  // A locked block's address is in a caller's hands, so it must stay where it is even when aForce
  // is set.
  if (sbRefCount > 0) return TzfEvictResult::erNone;
  return Evict(aForce) ? TzfEvictResult::erThis : TzfEvictResult::erNone;
}

TzfScratchBlockHandle TzfBufferManager::CreateScratchBlock(TzfBlockSizeAll aSize) {
  TzfBufferManagerLock lock(this);
  TrimUnderPressure();
  // The ID is a creation serial, never 0, so a handle of a freed block whose slot was reused is
  // refused.
  if (++bmScratchSerial == 0) ++bmScratchSerial;
  auto* sb = new TzfScratchBlock(this, aSize, bmScratchSerial);
  try {
    sb->AssignCacheBlock(new TzfCacheBlock(aSize, bmTempStore, sb), false);
  } catch (...) {
    // The object is not in the slot table yet, so nothing else would delete it.
    delete sb;
    throw;
  }
  // The lowest free slot is reused, and the table grows only when all slots are taken.
  size_t slot = 0;
  while (slot < bmScratchBlocks.size() && bmScratchBlocks[slot]) ++slot;
  if (slot == bmScratchBlocks.size()) bmScratchBlocks.push_back(nullptr);
  bmScratchBlocks[slot] = sb;
  sb->sbSlot = uint32_t(slot);
  // The ID fills the upper 32 bits and the slot the lower: ID 5 in slot 2 gives
  // 0x0000000500000002.
  return TzfScratchBlockHandle((uint64_t(sb->sbID) << 32) | uint64_t(slot));
}

// Callers must hold the manager's lock. If slot 2 was freed under ID 5 and reused under ID 9, the
// old handle still finds a block there but fails the ID comparison.
TzfScratchBlock* TzfBufferManager::LookupScratch(TzfScratchBlockHandle aHandle) {
  const size_t slot = size_t(uint64_t(aHandle) & 0xFFFFFFFFu);
  const uint32_t id = uint32_t(uint64_t(aHandle) >> 32);
  ZF_ASSERT(slot < bmScratchBlocks.size() && bmScratchBlocks[slot] != nullptr, kUnit);
  TzfScratchBlock* sb = bmScratchBlocks[slot];
  ZF_ASSERT(sb->sbID == id, kUnit);
  return sb;
}

void* TzfBufferManager::LockScratchBlock(TzfScratchBlockHandle aHandle) {
  TzfBufferManagerLock lock(this);
  TrimUnderPressure();
  TzfScratchBlock* sb = LookupScratch(aHandle);
  // The address is obtained before the count goes up, so an exception here leaves no lock behind.
  void* p = sb->MappedAddress();
  ++sb->sbRefCount;
  return p;
}

void TzfBufferManager::UnlockScratchBlock(TzfScratchBlockHandle aHandle, void* aPointer) {
  TzfBufferManagerLock lock(this);
  TzfScratchBlock* sb = LookupScratch(aHandle);
  // Each unlock must match an earlier lock and pass back the address that lock returned.
  ZF_ASSERT(sb->sbRefCount > 0 && sb->boCacheBlock && sb->boCacheBlock->cbState == TzfCacheBlockState::cbsMapped &&
                aPointer == sb->boCacheBlock->cbBlock,
            kUnit);
  --sb->sbRefCount;
  // Trimming comes after the count drops, as this block may now be evicted too.
  TrimUnderPressure();
}

void TzfBufferManager::FreeScratchBlock(TzfScratchBlockHandle aHandle) {
  TzfBufferManagerLock lock(this);
  TzfScratchBlock* sb = LookupScratch(aHandle);
  ZF_ASSERT(sb->sbRefCount == 0, kUnit);
  // Only empty slots at the end are removed. One in the middle must stay, since handles of later
  // blocks carry their slot index.
  bmScratchBlocks[sb->sbSlot] = nullptr;
  while (!bmScratchBlocks.empty() && !bmScratchBlocks.back()) bmScratchBlocks.pop_back();
  delete sb;
  TrimUnderPressure();
}

void TzfBufferManager::FreeScratchBlocks() {
  // Reference counts are not consulted here, so no scratch handle or locked address may be used
  // afterwards.
  for (TzfScratchBlock*& sb : bmScratchBlocks) {
    delete sb;
    sb = nullptr;
  }
  bmScratchBlocks.clear();
}

rtl::TUnitInit& zfsrBlockAccessUnit() {
  static rtl::TUnitInit unit("zfsrBlockAccess", [] {}, [] {});
  return unit;
}

}  // namespace zf
