/*
 * Holds the memory of one cached block and moves it between three states: mapped at an address,
 * allocated without an address, and written to a slot of the temporary store. ChangeState makes
 * every move between states, and Evict uses it to step a block down when the cache wants room.
 * Memory is taken and returned through NewMemory and FreeHandle, so the manager's spares see both
 * sides. A block that is settled in a state has either a memory handle or a store slot, and
 * FreeMemory gives back whichever it finds.
 */
#include "storage/zfsrCacheBlock.h"

#include <cstring>

#include "foundation/zfllMemoryManager.h"
#include "platform/rtl/rtlException.h"
#include "storage/zfsrBlockObjects.h"
#include "storage/zfsrBlockIndex.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrTempStorage.h"

namespace zf {

// The memory comes from the cache's spares and goes back to them (the manager decides what it
// keeps); a block without a manager uses the memory manager directly.
TzfMapableBlockHandle TzfCacheBlock::NewMemory() {
  return cbManager ? cbManager->TakeBlockMemory(cbSize) : zfMapableBlockAlloc(cbSize);
}

void TzfCacheBlock::FreeHandle(TzfMapableBlockHandle aHandle) {
  if (cbManager)
    cbManager->GiveBlockMemory(aHandle, cbSize);
  else
    zfMapableBlockFree(aHandle);
}

TzfCacheBlock::TzfCacheBlock(TzfBlockSizeAll aSize, TzfBaseTempStorage* aTempStore, TzfBlockObject* aValidate)
    : cbTempStore(aTempStore),
      cbSize(aSize),
      cbValidate(aValidate),
      cbManager(aValidate ? aValidate->boBufferManager : nullptr) {
  cbHandle = NewMemory();
  // Set before the call so that ChangeState maps the handle just taken instead of trying to read a
  // store slot.
  cbState = TzfCacheBlockState::cbsAllocated;
  try {
    ChangeState(TzfCacheBlockState::cbsMapped);
  } catch (...) {
    // The destructor does not run for an object whose constructor raised, so the handle has to go
    // back here.
    FreeHandle(cbHandle);
    throw;
  }
}

// Takes over memory that already exists: it is not mapped here, and the destructor gives it back
// like memory the block took itself.
TzfCacheBlock::TzfCacheBlock(TzfBlockSizeAll aSize, TzfBaseTempStorage* aTempStore, TzfBlockObject* aValidate,
                             TzfMapableBlockHandle aMapableBlock)
    : cbTempStore(aTempStore),
      cbSize(aSize),
      cbValidate(aValidate),
      cbManager(aValidate ? aValidate->boBufferManager : nullptr),
      cbHandle(aMapableBlock) {}

// Makes an independent copy with its own memory. The manager comes from the source, not from
// aValidate, and a stored source is read from its slot without being brought back into memory.
TzfCacheBlock::TzfCacheBlock(TzfCacheBlock& aSource, TzfBlockObject* aValidate)
    : cbTempStore(aSource.cbTempStore), cbSize(aSource.cbSize), cbValidate(aValidate), cbManager(aSource.cbManager) {
  cbHandle = NewMemory();
  try {
    cbBlock = static_cast<uint8_t*>(zfMapableBlockMap(cbHandle));
    cbState = TzfCacheBlockState::cbsMapped;
    if (aSource.cbState == TzfCacheBlockState::cbsStored)
      cbTempStore->PeekBlock(aSource.cbTempNum, cbSize, cbBlock);
    else
      std::memcpy(cbBlock, aSource.BlockAddress(), zfBlockSizeBytes(cbSize));
  } catch (...) {
    FreeMemory();
    throw;
  }
}

TzfCacheBlock::~TzfCacheBlock() {
  try {
    FreeMemory();
  } catch (...) {
    // A destructor must not raise; the memory manager refused a block it handed out itself.
  }
}

// Each field is cleared before the call that gives its resource back, so if that call raises, a
// second run does not release the same thing twice.
void TzfCacheBlock::FreeMemory() {
  if (cbHandle) {
    if (cbBlock) zfMapableBlockUnmap(cbHandle, cbBlock);
    cbBlock = nullptr;
    TzfMapableBlockHandle h = cbHandle;
    cbHandle = 0;
    FreeHandle(h);
  }
  if (cbTempNum != kzfNoTempNum) {
    TzfBlockTmpNum n = cbTempNum;
    cbTempNum = kzfNoTempNum;
    cbTempStore->ReleaseBlock(n, cbSize);
  }
}

// Mapped is the hub: stored to allocated first maps the block and then unmaps it, and allocated to
// stored maps it first because the store writes from an address.
void TzfCacheBlock::ChangeState(TzfCacheBlockState aState) {
  using S = TzfCacheBlockState;
  if (aState == cbState) return;
  switch (aState) {
    case S::cbsMapped:
      if (cbState == S::cbsStored) {
        // The new memory stays in locals until the content is read and validated; on failure the
        // block is still stored, with its slot intact, and can be tried again.
        TzfMapableBlockHandle h = NewMemory();
        uint8_t* p = nullptr;
        try {
          p = static_cast<uint8_t*>(zfMapableBlockMap(h));
          cbTempStore->PeekBlock(cbTempNum, cbSize, p);
          if (cbValidate) cbValidate->Validate(p);
        } catch (...) {
          if (p) zfMapableBlockUnmap(h, p);
          FreeHandle(h);
          throw;
        }
        // The slot is released only once the content is back and checked.
        TzfBlockTmpNum n = cbTempNum;
        cbTempNum = kzfNoTempNum;
        cbHandle = h;
        cbBlock = p;
        cbState = S::cbsMapped;
        cbTempStore->ReleaseBlock(n, cbSize);
      } else {
        cbBlock = static_cast<uint8_t*>(zfMapableBlockMap(cbHandle));
        cbState = S::cbsMapped;
      }
      break;
    case S::cbsAllocated:
      if (cbState == S::cbsStored) ChangeState(S::cbsMapped);
      zfMapableBlockUnmap(cbHandle, cbBlock);
      cbBlock = nullptr;
      cbState = S::cbsAllocated;
      break;
    case S::cbsStored: {
      if (cbState == S::cbsAllocated) ChangeState(S::cbsMapped);
      // Written before anything is given up: if the store raises, the block is still mapped with
      // its content.
      TzfBlockTmpNum n = cbTempStore->WriteBlock(cbBlock, cbSize);
      cbTempNum = n;
      zfMapableBlockUnmap(cbHandle, cbBlock);
      cbBlock = nullptr;
      TzfMapableBlockHandle h = cbHandle;
      cbHandle = 0;
      cbState = S::cbsStored;
      FreeHandle(h);
      break;
    }
  }
}

// Answers whether the block moved to a lower state. A mapped block normally stops at allocated
// when aUseAllocated is set; a forced call under low memory goes on to the store, since unmapping
// alone keeps the memory taken.
bool TzfCacheBlock::Evict(bool aUseAllocated, bool aForce) {
  using S = TzfCacheBlockState;
  if (cbState == S::cbsMapped && aUseAllocated && !(aForce && zfIsMemoryLow())) {
    ChangeState(S::cbsAllocated);
    return true;
  }
  if (cbState == S::cbsStored) return false;
  if (!zfTempStoreHasSpaceFor(cbTempStore, cbSize)) return false;
  // Remembered because a failed move may already have mapped an allocated block; the handler then
  // unmaps it again, so a refused eviction does not leave it in a higher state.
  const S before = cbState;
  try {
    ChangeState(S::cbsStored);
  } catch (const rtl::Exception&) {
    // The store could not take the block (a full disk): it stays in the cache, over the budget,
    // rather than failing the reader or writer whose cache miss wanted the room.
    if (before == S::cbsAllocated && cbState == S::cbsMapped) ChangeState(S::cbsAllocated);
    return false;
  }
  return true;
}

}  // namespace zf
