/*
 * Holds the parts of record storage that do not depend on a block layout: choosing the engine from
 * a table's descriptor, stepping a cursor in storage order, remembering the cursor's last block,
 * and fitting the file's block size to a record. Steps are built on the virtual ReadRecord,
 * ReadNextRecord and ReadPrevRecord of the derived engine. The remembered block lives in the
 * caller's place, not in the engine, and is tied to the cache's change serial, which must be read
 * before the block is fetched. Reads inside a transaction bypass that memory.
 */
#include "storage/zfsrRecordEngineBase.h"

#include "dictionary/zfsdDataDictionary.h"
#include "dictionary/zfsdFileDescriptor.h"
#include "dictionary/zfsdTableDescriptor.h"
#include "foundation/zfllErrors.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrFile.h"

namespace zf {

// The version comes from file 0 even when the descriptor puts the records in another file of the
// list.
TzfBaseRecordEngine::TzfBaseRecordEngine(TzfBaseRecordDescriptor* aDescriptor, TzfFieldsDescriptor* aFields,
                                         TzfBaseTransaction*, const TzfBlockAccessList& aFiles)
    : TzfBaseSubEngine(aDescriptor ? aDescriptor->diID : 0,
                       zfSubEngineFile(aFiles, 0)->baFile->fiZofrinVersion),
      breDataFile(zfSubEngineFile(aFiles, aDescriptor ? aDescriptor->brdFileNumber : 0)),
      breRecordLength(0) {
  // A missing fields descriptor counts as length 0 and is refused like an empty record. The
  // largest accepted length is 65535, so a record length fits in 16 bits.
  const int32_t len = aFields ? aFields->GetRecordLength() : 0;
  if (len <= 0 || len >= 65536)
    throw EzfBaseRecordEngineException(zfErrInvalidRecStruct, u"Record length out of range: %d", {int64_t(len)});
  breRecordLength = uint32_t(len);
  TempRecBuf.resize(breRecordLength);
}

const TzfRecordEngineClass& TzfBaseRecordEngine::ClassInfo() {
  static const TzfRecordEngineClass info(u"TzfBaseRecordEngine", &TzfBaseSubEngine::ClassInfo(),
                                         &zfFamilyList<TzfBaseRecordEngine>, &TzfBaseRecordEngine::CheckValidDescriptor,
                                         nullptr);
  return info;
}

std::unique_ptr<TzfBaseRecordEngine> TzfBaseRecordEngine::CreateEngine(TzfBaseTableDescriptor& aTable,
                                                                       const TzfBlockAccessList& aFiles,
                                                                       TzfBaseTransaction* aTrans) {
  TzfBaseRecordDescriptor* d = aTable.tdRecordDescriptor.get();
  // A table without a record descriptor yields null instead of an exception, so the caller has to
  // test the result.
  if (!d) return nullptr;
  const TzfRecordEngineClass& c =
      zfFindSubEngine<TzfRecordEngineClass, EzfBaseRecordEngineException>(ClassInfo(), d->brdRecordEngine);
  if (!c.Create) zfRaiseUnknownSubEngine<EzfBaseRecordEngineException>(ClassInfo(), d->brdRecordEngine);
  return c.Create(d, aTable.tdFieldsDescriptor.get(), aTrans, aFiles);
}

// With aInclusive the place's own record is tried first. If the place is at slot 5 and that record
// was deleted, ReadRecord raises the deleted error and the step goes on to the neighbour of slot 5
// in the asked direction.
void TzfBaseRecordEngine::StepInStorageOrder(TzfBaseTransaction* aTrans, TzfStoragePlace& aPlace, bool aBackward,
                                             bool aInclusive, int64_t& aRefNr, uint8_t* aRecData) {
  aRefNr = 0;
  if (aInclusive && aPlace.RefNr != 0) {
    try {
      ReadRecord(aTrans, aPlace.RefNr, aRecData);
      aRefNr = aPlace.RefNr;
      return;
    } catch (const EzfBaseException& e) {
      // Only a deleted record means "move on"; any other failure must reach the caller, or a read
      // error would look like a skipped record.
      if (e.ErrorCode() != zfErrKeyOrRecDeleted) throw;
    }
  }
  if (aBackward)
    ReadPrevRecord(aTrans, aPlace.RefNr, aRefNr, aRecData);
  else
    ReadNextRecord(aTrans, aPlace.RefNr, aRefNr, aRecData);
  // When nothing is found the place keeps its reference, so a cursor at the end can still step
  // back from there. Reset also drops the note, but leaves Held.
  if (aRefNr != 0) aPlace.Reset(aRefNr);
}

void TzfBaseRecordEngine::StepsInStorageOrder(TzfBaseTransaction* aTrans, TzfStoragePlace& aPlace, bool aBackward,
                                              bool aInclusive, uint8_t* aRecData, const TzfStorageOrderVisit& aVisit) {
  // Only the first step may arrive at the place's own record: the later ones start on a record.
  for (bool inclusive = aInclusive;; inclusive = false) {
    int64_t ref = 0;
    StepInStorageOrder(aTrans, aPlace, aBackward, inclusive, ref, aRecData);
    // The place has already moved to this record when the visitor sees it, so a visitor that stops
    // leaves the cursor on the last record it was given.
    if (ref == 0 || !aVisit(ref, aRecData)) return;
  }
}

PzfBlock TzfBaseRecordEngine::HeldBlock(const TzfStoragePlace& aPlace, const TzfBaseTransaction* aTrans,
                                        TzfBlockNumber aBlock, TzfReleaseMethod& aRelease) const {
  const TzfPlaceBlock& h = aPlace.Held;
  // The engine is compared as well as the number, since the same block number can occur in another
  // engine's file.
  if (aTrans || h.Engine != this || h.Number != aBlock || !h.Block) return nullptr;
  TzfBufferManager* cache = breDataFile->baFile->fiBufMgr;
  if (!cache || !cache->Retake(h.Release, h.Serial)) return nullptr;
  aRelease = h.Release;
  return h.Block;
}

// Takes a plain function pointer and a context so that the ReadHeld template can pass any callable
// without building a std::function.
bool TzfBaseRecordEngine::ReadHeldWith(const TzfStoragePlace& aPlace, const TzfBaseTransaction* aTrans,
                                       TzfBlockNumber aBlock, void (*aRead)(void*, PzfBlock), void* aContext) const {
  const TzfPlaceBlock& h = aPlace.Held;
  if (aTrans || h.Engine != this || h.Number != aBlock || !h.Block) return false;
  TzfBufferManager* cache = breDataFile->baFile->fiBufMgr;
  return cache && cache->ReadUnchanged(h.Serial, [&] { aRead(aContext, h.Block); });
}

bool TzfBaseRecordEngine::StillHeld(const TzfStoragePlace& aPlace, const TzfBaseTransaction* aTrans,
                                    TzfBlockNumber aBlock) const {
  const TzfPlaceBlock& h = aPlace.Held;
  TzfBufferManager* cache = breDataFile->baFile->fiBufMgr;
  return !aTrans && cache && h.Engine == this && h.Number == aBlock && h.Block && h.Serial == cache->ChangeSerial();
}

void TzfBaseRecordEngine::HoldFetched(TzfStoragePlace& aPlace, const TzfBaseTransaction* aTrans, TzfBlockNumber aBlock,
                                      const std::function<PzfBlock(TzfReleaseMethod&)>& aFetch) {
  TzfPlaceBlock& h = aPlace.Held;
  // Cleared before the fetch, so that if aFetch raises, the place is left with no note instead of
  // a stale one.
  h = {};
  TzfBufferManager* cache = breDataFile->baFile->fiBufMgr;
  if (aTrans || !cache) return;
  // The serial before the fetch: a change while it runs shows as a newer one.
  const uint64_t serial = cache->ChangeSerial();
  TzfReleaseMethod rm;
  PzfBlock p = aFetch(rm);
  // Example: the serial is 40 before the fetch and a change during it makes it 41. The note stores
  // 40, StillHeld compares it with 41 and refuses it.
  if (cache->Retakable(rm)) h = {this, aBlock, p, rm, serial};
  // The note owns no reference, so the fetch's own is given back whether or not a note was made.
  rm(p);
}

uint64_t TzfBaseRecordEngine::HoldSerial() const {
  TzfBufferManager* cache = breDataFile->baFile->fiBufMgr;
  return cache ? cache->ChangeSerial() : 0;
}

void TzfBaseRecordEngine::HoldTaken(TzfStoragePlace& aPlace, const TzfBaseTransaction* aTrans, TzfBlockNumber aBlock,
                                    PzfBlock aMemory, const TzfReleaseMethod& aRelease, uint64_t aSerial) {
  // A note that still stands is left as it is; otherwise it is cleared first, so that every early
  // exit below leaves the place empty.
  if (StillHeld(aPlace, aTrans, aBlock)) return;
  TzfPlaceBlock& h = aPlace.Held;
  h = {};
  // The serial was read before the fetch: a change since shows as a newer one, as in HoldFetched.
  if (aTrans || !breDataFile->baFile->fiBufMgr || !aMemory) return;
  if (TzfBufferManager::Retakable(aRelease)) h = {this, aBlock, aMemory, aRelease, aSerial};
}

void TzfBaseRecordEngine::CheckValidDescriptor(TzfBaseTableDescriptor& aTable) {
  TzfBaseRecordDescriptor* d = aTable.tdRecordDescriptor.get();
  if (!d) return;
  const TzfRecordEngineClass& c =
      zfFindSubEngine<TzfRecordEngineClass, EzfBaseRecordEngineException>(ClassInfo(), d->brdRecordEngine);
  // The engine's own check is optional; a null pointer means that the name alone is enough.
  if (c.CheckValidEngineDescriptor) c.CheckValidEngineDescriptor(aTable);
}

// Block size codes are tried in ascending order. If codes 0 and 1 offer too few bytes and code 2
// enough, the result is 2: a file at code 1 is raised to 2, while a file at code 3 stays as it is.
void zfFitRecordFileBlockSize(TzfBaseTableDescriptor& aTable, uint32_t aNeeded) {
  auto* dict = dynamic_cast<TzfDataDictionary*>(&aTable);
  auto usable = [&](TzfBlockSize aSize) {
    return dict ? dict->UsableBlockSize(aSize) : zfFileBlockSizeBytes(aSize) - 4;
  };
  int code = 0;
  while (code <= int(zfbsLastFileBlockSize) && usable(TzfBlockSize(code)) < aNeeded) ++code;
  // Tested before the dictionary is needed, so an oversized record is refused even for a table
  // that has no files to adjust.
  if (code > int(zfbsLastFileBlockSize)) throw EzfBaseRecordEngineException(zfErrMaxRecordSizeExceeded);
  if (!dict || !dict->ddFilesDescriptor || !aTable.tdRecordDescriptor) return;
  const int32_t n = aTable.tdRecordDescriptor->brdFileNumber;
  TzfFilesDescriptor& files = *dict->ddFilesDescriptor;
  // A file number outside the list, or an empty entry, leaves all block sizes unchanged without an
  // error.
  if (n < 0 || n >= files.FileCount || !files.FileDescriptor[size_t(n)]) return;
  TzfFileDescriptor& f = *files.FileDescriptor[size_t(n)];
  // Only ever raises the size, because a larger one may have been set for other reasons.
  if (int(f.fdBlockSize) < code) f.SetBlockSize(TzfBlockSize(code));
}

namespace {
void Init() { zfRegisterSubEngineBase(TzfBaseRecordEngine::ClassInfo()); }
void Fini() { zfUnregisterSubEngineBase(TzfBaseRecordEngine::ClassInfo()); }
}  // namespace

rtl::TUnitInit& zfsrRecordEngineBaseUnit() {
  // Created on the first call; every later call returns the same unit, so Init and Fini stay
  // paired.
  static rtl::TUnitInit unit("zfsrRecordEngineBase", &Init, &Fini);
  return unit;
}

}  // namespace zf
