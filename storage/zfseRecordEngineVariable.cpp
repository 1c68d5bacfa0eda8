#include "storage/zfseRecordEngineVariable.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <optional>

#include "dictionary/zfsdTableDescriptor.h"
#include "foundation/zfllErrors.h"
#include "storage/zfseHeapEngineKinds.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrFile.h"
#include "storage/zfsrTimeoutHandling.h"
#include "storage/zfsrTransaction.h"

namespace zf {

uint32_t zfVariableEncodeRecord(const uint8_t* aRecord, uint32_t aL, TzfBaseRecordCompressionEngine* aCompression,
                                uint8_t* aSegment, uint8_t aExtraFlags) {
  const uint16_t c = aCompression ? aCompression->CompressRecord(aRecord, aSegment + 1) : 0;
  if (c > 0) {
    if (c < 9) {
      std::memset(aSegment + 1 + c, 0, 9u - c);
      aSegment[9] = uint8_t(9 - c);
      aSegment[0] = uint8_t(kzfSegPadded | aExtraFlags);
      return 10;
    }
    aSegment[0] = aExtraFlags;
    return 1u + c;
  }
  std::memcpy(aSegment + 1, aRecord, aL);
  if (aL < 9) {
    std::memset(aSegment + 1 + aL, 0, 9 - aL);
    aSegment[0] = uint8_t(kzfSegRaw | kzfSegPadded | aExtraFlags);
    return 10;
  }
  aSegment[0] = uint8_t(kzfSegRaw | aExtraFlags);
  return 1 + aL;
}

bool zfVariableDecodeSegment(const uint8_t* aSegment, uint32_t aSize, uint32_t aL,
                             TzfBaseRecordCompressionEngine* aCompression, uint8_t* aRecord) {
  if (aSize < 10) return false;
  const uint8_t flags = aSegment[0];
  if ((flags & 0xF0) != 0 || (flags & kzfSegForward) != 0) return false;
  if (flags & kzfSegRaw) {
    // Padded exactly when the record is shorter than 9 bytes.
    if (aSize != zfVariableSegmentRoom(aL) || ((flags & kzfSegPadded) != 0) != (aL < 9)) return false;
    std::memcpy(aRecord, aSegment + 1, aL);
    return true;
  }
  uint32_t c = aSize - 1;
  if (flags & kzfSegPadded) {
    const uint32_t pad = aSegment[aSize - 1];
    if (aSize != 10 || pad < 1 || pad > 8) return false;
    c = 9 - pad;
  }
  if (!aCompression || c > 0xFFFF) return false;
  try {
    aCompression->DecompressRecord(aSegment + 1, uint16_t(c), aRecord);
  } catch (const EzfBaseException&) {
    return false;
  }
  return true;
}

bool zfSoundBlobHeapBlock(const uint8_t* aBlock, uint32_t aU) {
  // Sound as a BLOB heap block and holding a segment: a record block cut short after its first half
  // (the directory and the rest zeroed) is sound as an empty BLOB heap block, and holds no BLOB.
  const uint32_t h = zfHeapDataStart(kzfBlobHeapOwnerHeaderSize);
  return zfGetLE16(aBlock + h - 4) != 0 && zfCheckHeapBlock(aBlock, aU, h).Valid;
}

TzfRecordIteratorResult zfVariableRecoverBlock(const uint8_t* aBlock, uint32_t aU, TzfBlockNumber aBlockNumber,
                                               uint32_t aL, TzfBaseRecordCompressionEngine* aCompression,
                                               uint8_t* aRecordBuffer, const uint8_t** aData,
                                               const TzfRecordIterator& aIterator, void* aCookie,
                                               TzfRecoverStats* aStats) {
  TzfRecoverStats local;
  TzfRecoverStats& st = aStats ? *aStats : local;
  st = {};
  TzfRecordIteratorResult result = TzfRecordIteratorResult::rirContinue;
  if (!aBlock || zfGetBlockSignature(aBlock) != kzfHeapDataBlockSignature || zfGetThisBlock(aBlock) != aBlockNumber)
    return result;
  const uint32_t h = zfHeapDataStart(kzfVariableOwnerHeaderSize);
  const TzfHeapBlockCheck check = zfCheckHeapBlock(aBlock, aU, h);
  // A block that is sound only as a BLOB heap block belongs to the BLOB heap.
  if (!check.Valid && zfSoundBlobHeapBlock(aBlock, aU)) return result;
  st.Recognised = true;
  st.BlockValid = check.Valid;
  st.Held = zfGetLE16(aBlock + h - 4);
  // Each live record takes at least its directory entry and its segment's size word: a count
  // beyond what the block could hold was never a record heap's count (a BLOB heap block's text).
  if (st.Held > int64_t((aU - h) / 4)) st.Held = -1;
  if (!check.Valid) {
    // More live entries than the block's live count means some entry turned live by damage: a
    // deleted segment's entry cannot be told from a live one, so the block gives nothing rather
    // than a deleted record.
    uint32_t live = 0;
    for (uint32_t slot = 1; slot <= check.SlotCount; ++slot)
      if ((zfGetLE16(aBlock + aU - 6 - 2 * slot) & 3) == 0) ++live;
    if (live > zfGetLE16(aBlock + h - 4)) {
      st.Skipped = live;
      return result;
    }
  }
  // No two live segments of a block overlap: where an entry's segment starts inside another's,
  // damage changed an entry (a sector over the directory), and bytes of one record may read as a
  // whole segment of another. Of two segments that overlap only each other nothing tells which
  // entry was changed: neither is handed on. A segment that overlaps two or more others, each of
  // which overlaps nothing else, is the changed one: only it is doubted.
  std::vector<bool> doubted(aU, false);
  if (!check.Valid) {
    struct TExtent {
      uint32_t Start, End;
      uint32_t Overlaps = 0;
      size_t Partner = 0;  // the last one it overlaps
    };
    std::vector<TExtent> extents;
    for (uint32_t slot = 1; slot <= check.SlotCount; ++slot) {
      uint16_t size = 0;
      if (const uint8_t* seg = zfHeapSoundSegment(aBlock, aU, h, check.SlotCount, slot, size)) {
        const uint32_t start = uint32_t(seg - aBlock) - 2;
        extents.push_back({start, start + 2 + size});
      }
    }
    // Entries that name the same segment name one extent (its record is handed on once, below).
    std::sort(extents.begin(), extents.end(), [](const TExtent& a, const TExtent& b) { return a.Start < b.Start; });
    extents.erase(std::unique(extents.begin(), extents.end(),
                              [](const TExtent& a, const TExtent& b) { return a.Start == b.Start; }),
                  extents.end());
    for (size_t i = 0; i < extents.size(); ++i)
      for (size_t j = i + 1; j < extents.size() && extents[j].Start < extents[i].End; ++j) {
        ++extents[i].Overlaps;
        ++extents[j].Overlaps;
        extents[i].Partner = j;
        extents[j].Partner = i;
      }
    for (const TExtent& e : extents)
      if (e.Overlaps > 1 || (e.Overlaps == 1 && extents[e.Partner].Overlaps == 1)) doubted[e.Start] = true;
  }
  uint32_t seen = 0;
  // No two live entries of a block share a segment: an entry that names one already handed on was
  // changed by damage (a sector over the directory), and its record is not handed on twice.
  std::vector<bool> handed(aU, false);
  for (uint32_t slot = 1; slot <= check.SlotCount; ++slot) {
    const uint32_t entry = zfGetLE16(aBlock + aU - 6 - 2 * slot);
    if ((entry & 3) != 0) continue;  // deleted, free or invalid: never a record
    if (++seen % 1000 == 2) zfCheckTimeout();
    uint16_t size = 0;
    const uint8_t* seg = zfHeapSoundSegment(aBlock, aU, h, check.SlotCount, slot, size);
    if (!seg) {
      ++st.Skipped;
      continue;
    }
    if (size >= 1 && (seg[0] & kzfSegForward) != 0 && (seg[0] & 0xF0) == 0) {
      if (st.Held > 0) --st.Held;  // a forward: its record lies in another segment
      continue;
    }
    const uint32_t offset = uint32_t(seg - aBlock);
    if (offset >= aU || handed[offset] || doubted[offset - 2] || !zfVariableDecodeSegment(seg, size, aL, aCompression, aRecordBuffer)) {
      ++st.Skipped;
      continue;
    }
    handed[offset] = true;
    if (aData) *aData = aRecordBuffer;
    ++st.Records;
    st.Slot = slot;
    st.Offset = offset;
    st.Bytes = size;
    result = aIterator(aCookie, 0, aRecordBuffer);
    if (result == TzfRecordIteratorResult::rirStop) break;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The engine

namespace {
constexpr const char* kUnit = "zfseRecordEngineVariable";
constexpr uint32_t kSecCount = 0, kSecFirst = 4, kSecLast = 8, kSecMgmt = 12;
std::atomic<uint64_t> gPlaceOwners{0};
}  // namespace

struct TzfVariableRecordEngine::TPlaceNode {
  TzfBlockNumber Block = 0;
  uint64_t Owner = 0;
  bool Live = true;
  bool Lost = false;
  // While the transaction that took the block out of the chain is open, the block still stands
  // here for every other transaction (they read the chain as it was committed).
  TzfBaseTransaction* LeftIn = nullptr;
  PPlaceNode Prev, Next;  // once it left: the nodes of its neighbours of that moment
  // A snapshot's own node (the serial of its first level; 0: a node of the chain): the block stands
  // in the chain that snapshot reads, whatever leaves since, and only there. Never in the engine's maps.
  uint64_t View = 0;
  // aView: the snapshot the step reads in (0: none).
  bool StandsFor(const TzfBaseTransaction* aTrans, uint64_t aView = 0) const {
    if (View != 0) return View == aView;
    return Live || (LeftIn && LeftIn != aTrans);
  }
  TPlaceNode(TzfBlockNumber aBlock, uint64_t aOwner) : Block(aBlock), Owner(aOwner) {}
  // A long run of nodes that left one after another, each holding the next, goes without recursion.
  ~TPlaceNode() {
    std::vector<PPlaceNode> last;
    auto take = [&last](PPlaceNode& aLink) {
      if (aLink && aLink.use_count() == 1) last.push_back(std::move(aLink));
      aLink.reset();
    };
    take(Prev);
    take(Next);
    while (!last.empty()) {
      PPlaceNode n = std::move(last.back());
      last.pop_back();
      take(n->Prev);
      take(n->Next);
    }
  }
};

// Keeps the engine's chain of heap data blocks (next at 16, previous at 20) and the heap's root.
class TzfVariableRecordHeapHeaderHandler : public TzfHeapHeaderHandler {
 public:
  explicit TzfVariableRecordHeapHeaderHandler(TzfVariableRecordEngine* aEngine) : FEngine(aEngine) {}
  uint8_t* Sec(TzfBaseFileHeaderAccess* aHeader) const { return aHeader->Header + FEngine->reHeaderSection; }
  void DataBlockAdded(TzfBaseTransaction* aTrans, TzfBaseFileHeaderAccess* aHeader, PzfBlock aBlock) override {
    uint8_t* sec = Sec(aHeader);
    const TzfBlockNumber n = zfGetThisBlock(aBlock);
    const TzfBlockNumber last = zfGetLE32(sec + kSecLast);
    zfPutLE32(aBlock + 16, 0);
    zfPutLE32(aBlock + 20, last);
    if (last != 0) {
      TzfReleaseMethod rm;
      PzfBlock lb = hhhEngine->ReadBlockHeap(aTrans, last, true, rm);
      const bool empty = zfGetLE32(lb + 16) == 0;
      if (empty) zfPutLE32(lb + 16, n);
      rm(lb);
      ZF_ASSERT(empty, kUnit);
    } else {
      ZF_ASSERT(zfGetLE32(sec + kSecFirst) == 0, kUnit);
      zfPutLE32(sec + kSecFirst, n);
    }
    zfPutLE32(sec + kSecLast, n);
    FEngine->NoteAddedBlock(aTrans, n, last);
  }
  void DataBlockRemoved(TzfBaseTransaction* aTrans, TzfBaseFileHeaderAccess* aHeader, PzfBlock aBlock) override {
    uint8_t* sec = Sec(aHeader);
    const TzfBlockNumber n = zfGetThisBlock(aBlock);
    const TzfBlockNumber next = zfGetLE32(aBlock + 16), prev = zfGetLE32(aBlock + 20);
    // Points the link at aLinkAt of aNeighbour (or, at the chain's end, the section word aEnd) past
    // the removed block to aOther.
    auto unlink = [&](TzfBlockNumber aNeighbour, uint32_t aLinkAt, uint32_t aEnd, TzfBlockNumber aOther) {
      if (aNeighbour != 0) {
        TzfReleaseMethod rm;
        PzfBlock b = hhhEngine->ReadBlockHeap(aTrans, aNeighbour, true, rm);
        const bool ok = zfGetLE32(b + aLinkAt) == n;
        if (ok) zfPutLE32(b + aLinkAt, aOther);
        rm(b);
        ZF_ASSERT(ok, kUnit);
      } else {
        ZF_ASSERT(zfGetLE32(sec + aEnd) == n, kUnit);
        zfPutLE32(sec + aEnd, aOther);
      }
    };
    unlink(prev, 16, kSecFirst, next);
    unlink(next, 20, kSecLast, prev);
    FEngine->NoteRemovedBlock(aTrans, n, prev, next);
  }
  uint16_t HeaderSize() override { return kzfVariableOwnerHeaderSize; }
  uint32_t GetFirstManagementBlock(TzfBaseFileHeaderAccess* aHeader) override {
    return zfGetLE32(Sec(aHeader) + kSecMgmt);
  }
  void SetFirstManagementBlock(TzfBaseFileHeaderAccess* aHeader, uint32_t aBlock) override {
    zfPutLE32(Sec(aHeader) + kSecMgmt, aBlock);
  }

 private:
  TzfVariableRecordEngine* FEngine;
};

TzfVariableRecordEngine::TzfVariableRecordEngine(TzfBaseRecordDescriptor* aDescriptor, TzfFieldsDescriptor* aFields,
                                                 TzfBaseTransaction* aTrans, const TzfBlockAccessList& aFiles)
    : TzfBaseRecordEngine(aDescriptor, aFields, aTrans, aFiles), FPlaceOwner(gPlaceOwners.fetch_add(1) + 1) {
  auto* hrd = dynamic_cast<TzfHeapRecordDescriptor*>(aDescriptor);
  if (!hrd) throw EzfVariableRecordEngineException(zfErrInvalidDesc, u"TzfHeapRecordDescriptor is required");
  if (!hrd->hrdHeapDescriptor) throw EzfVariableRecordEngineException(zfErrInvalidDesc, u"A HeapDescriptor is required");
  reFileIsV1 = breDataFile->baFile->fiHeaderSignature == TzfBlockSignature{'Z', 'F', '!', '1'};
  reRecordBuffer.resize(zfVariableSegmentRoom(breRecordLength));
  FWalkBuffer.resize(breRecordLength);
  {
    std::unique_ptr<TzfBaseFileHeaderAccess> ha(breDataFile->HeaderAccess(aTrans, aTrans != nullptr));
    reHeaderSection = ha->RegisterHeaderSection(hrd->brdHeaderSection, 24, aTrans != nullptr, false);
    if (aTrans) std::memset(ha->Header + reHeaderSection, 0, 24);
  }
  // The heap is the one the heap descriptor names; records live in the cached heap's layout.
  reHeap = TzfBaseHeapEngine::CreateEngine(hrd->hrdHeapDescriptor.get(), breDataFile,
                                           std::make_unique<TzfVariableRecordHeapHeaderHandler>(this));
  auto* cached = dynamic_cast<TzfCachedHeapKind*>(reHeap.get());
  if (!cached) {
    throw EzfVariableRecordEngineException(zfErrInvalidDesc, u"The record heap must be a cached heap [%s]",
                                           {hrd->hrdHeapDescriptor->bhdHeapEngine});
  }
  reHeapEngine = &cached->Cached();
  reCompressionEngine = TzfBaseRecordCompressionEngine::CreateEngine(hrd->hrdRecordCompressionDescriptor.get(),
                                                                     aFields, bseTableVersion);
}

TzfVariableRecordEngine::~TzfVariableRecordEngine() = default;

const TzfRecordEngineClass& TzfVariableRecordEngine::ClassInfo() {
  static const TzfRecordEngineClass info(
      u"TzfVariableRecordEngine", &TzfBaseRecordEngine::ClassInfo(), nullptr, nullptr,
      [](TzfBaseRecordDescriptor* d, TzfFieldsDescriptor* f, TzfBaseTransaction* t,
         const TzfBlockAccessList& l) -> std::unique_ptr<TzfBaseRecordEngine> {
        return std::make_unique<TzfVariableRecordEngine>(d, f, t, l);
      },
      &TzfVariableRecordEngine::CheckValidEngineDescriptor);
  return info;
}

void TzfVariableRecordEngine::CheckValidEngineDescriptor(TzfBaseTableDescriptor& aTable) {
  auto* hrd = dynamic_cast<TzfHeapRecordDescriptor*>(aTable.tdRecordDescriptor.get());
  if (!hrd) {
    throw EzfVariableRecordEngineException(zfErrInvalidDesc,
                                           u"Record descriptor must be a TzfHeapRecordDescriptor is required");
  }
  if (!hrd->hrdHeapDescriptor) throw EzfVariableRecordEngineException(zfErrInvalidDesc, u"A HeapDescriptor is required");
  TzfBaseHeapEngine::CheckValidBaseFromDescriptor(hrd->hrdHeapDescriptor.get());
  TzfBaseRecordCompressionEngine::CheckValidBaseFromDescriptor(hrd->hrdRecordCompressionDescriptor.get());
  const int32_t len = aTable.tdFieldsDescriptor ? aTable.tdFieldsDescriptor->GetRecordLength() : 0;
  zfFitRecordFileBlockSize(aTable, uint32_t(len) + 25);
}

uint32_t TzfVariableRecordEngine::SectionWord(TzfBaseTransaction* aTrans, uint32_t aOffset) {
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(breDataFile->HeaderAccess(aTrans, false));
  return zfGetLE32(ha->Header + reHeaderSection + aOffset);
}

void TzfVariableRecordEngine::RaiseDamaged(int64_t aRefNr) const {
  throw EzfVariableRecordEngineException(zfErrFileCorrupt, u"Record segment is damaged [%s, ref %d]",
                                         {breDataFile->TableFileName(), aRefNr});
}

void TzfVariableRecordEngine::RaisePlaceLost(TzfBlockNumber aBlock) const {
  throw EzfVariableRecordEngineException(zfErrNoCurrRec,
                                         u"The place of the storage-order step is no longer known [%s, block %d]",
                                         {breDataFile->TableFileName(), int64_t(aBlock)});
}

int32_t TzfVariableRecordEngine::GetRecoverID() { return reFileIsV1 ? 0 : reHeapEngine->bseID; }

void TzfVariableRecordEngine::AddRecord(TzfBaseTransaction* aTrans, int64_t& aRefNr, const uint8_t* aRecData) {
  const uint32_t size = zfVariableEncodeRecord(aRecData, breRecordLength, reCompressionEngine.get(),
                                               reRecordBuffer.data());
  if (size > reHeapEngine->bheBlockHeapEngine->bbheMaxSegmentSize) {
    throw EzfVariableRecordEngineException(zfErrMaxRecordSizeExceeded);
  }
  aRefNr = reHeapEngine->AllocSegment(aTrans, {{reRecordBuffer.data(), size}});
  ZF_ASSERT(aRefNr != 0, kUnit);
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(breDataFile->HeaderAccess(aTrans, true));
  uint8_t* sec = ha->Header + reHeaderSection;
  zfPutLE32(sec + kSecCount, zfGetLE32(sec + kSecCount) + 1);
}

void TzfVariableRecordEngine::ReadInto(TzfBaseTransaction* aTrans, int64_t aRef, uint8_t* aRecord) {
  uint16_t size;
  PzfBlock b;
  TzfReleaseMethod rm;
  const uint8_t* seg = reHeapEngine->GetSegment(aTrans, aRef, false, size, b, rm);
  if (size >= 1 && (seg[0] & kzfSegMoved)) {
    rm(b);
    throw EzfVariableRecordEngineException(zfErrInvalidRecordRef, u"Record reference number is invalid");
  }
  if (size >= 1 && (seg[0] & kzfSegForward)) {
    // One hop only: the target must be a moved record, never another forward.
    const int64_t target = size == 9 ? int64_t(zfGetLE64(seg + 1)) : 0;
    rm(b);
    if (target == 0 || target == aRef) RaiseDamaged(aRef);
    seg = reHeapEngine->GetSegment(aTrans, target, false, size, b, rm);
    if (size < 1 || (seg[0] & (kzfSegMoved | kzfSegForward)) != kzfSegMoved) {
      rm(b);
      RaiseDamaged(aRef);
    }
  }
  uint8_t* out = aRecord ? aRecord : FWalkBuffer.data();
  const bool ok = zfVariableDecodeSegment(seg, size, breRecordLength, reCompressionEngine.get(), out);
  rm(b);
  if (!ok) RaiseDamaged(aRef);
}

void TzfVariableRecordEngine::PrefetchRecords(const int64_t* aRefs, uint32_t aCount) {
  // Next read: the segment its directory entry names; the one after: the block's first line and
  // that entry; then the cache block, then the block object. A forwarded record's second hop is
  // not foreseen.
  static constexpr TzfPrefetchStage kStages[] = {TzfPrefetchStage::tbpIndirect, TzfPrefetchStage::tbpMemory,
                                                 TzfPrefetchStage::tbpCacheBlock, TzfPrefetchStage::tbpObject};
  // The segment's length word and a record of a typical size; a longer one is met in the read.
  static constexpr uint16_t kSegmentBytes = 128;
  TzfBlockPrefetch hints[std::size(kStages)];
  uint32_t n = 0;
  const TzfNonfragmentingBlockHeapEngine& heap = *reHeapEngine->bheBlockHeapEngine;
  for (uint32_t i = 0; i < aCount && i < std::size(kStages); ++i) {
    const uint32_t segment = uint32_t(aRefs[i] & 0xFFFFFFFF);
    if (aRefs[i] <= 0 || segment == 0) continue;
    hints[n].Block = TzfBlockNumber(uint64_t(aRefs[i]) >> 32);
    hints[n].Stage = kStages[i];
    hints[n].Offset = heap.SegmentEntryOffset(segment);
    hints[n].Length = kSegmentBytes;
    ++n;
  }
  TzfBaseFile* file = reHeapEngine->bheDataFile->baFile;
  file->fiBufMgr->PrefetchBlocks(file, hints, n);
}

void TzfVariableRecordEngine::ReadRecord(TzfBaseTransaction* aTrans, int64_t aRefNr, uint8_t* aRecData) {
  ReadInto(aTrans, aRefNr, aRecData);
}

void TzfVariableRecordEngine::FreeTarget(TzfBaseTransaction* aTrans, int64_t aTarget) {
  uint16_t size;
  PzfBlock b;
  TzfReleaseMethod rm;
  const uint8_t* seg = reHeapEngine->GetSegment(aTrans, aTarget, true, size, b, rm);
  if (size < 1 || (seg[0] & (kzfSegMoved | kzfSegForward)) != kzfSegMoved) {
    rm(b);
    RaiseDamaged(aTarget);
  }
  try {
    reHeapEngine->bheBlockHeapEngine->FreeSegment(b, uint32_t(aTarget & 0xFFFFFFFF));
  } catch (...) {
    rm(b);
    throw;
  }
  rm(b);
}

void TzfVariableRecordEngine::UpdateRecord(TzfBaseTransaction* aTrans, int64_t aRefNr, const uint8_t* aNewRecord,
                                           uint8_t* aOldRecord) {
  const uint32_t size = zfVariableEncodeRecord(aNewRecord, breRecordLength, reCompressionEngine.get(),
                                               reRecordBuffer.data());
  if (size > reHeapEngine->bheBlockHeapEngine->bbheMaxSegmentSize) {
    throw EzfVariableRecordEngineException(zfErrMaxRecordSizeExceeded);
  }
  // The old record first: reading it may use the compression buffer only through the decoder.
  if (aOldRecord) ReadInto(aTrans, aRefNr, aOldRecord);
  uint16_t segSize;
  PzfBlock b;
  TzfReleaseMethod rm;
  uint8_t* seg = reHeapEngine->GetSegment(aTrans, aRefNr, true, segSize, b, rm);
  try {
    if (segSize < 1 || (seg[0] & kzfSegMoved)) {
      throw EzfVariableRecordEngineException(zfErrInvalidRecordRef, u"Record reference number is invalid");
    }
    if (seg[0] & kzfSegForward) {
      if (segSize != 9) RaiseDamaged(aRefNr);
      FreeTarget(aTrans, int64_t(zfGetLE64(seg + 1)));
    }
    TzfNonfragmentingBlockHeapEngine& bh = *reHeapEngine->bheBlockHeapEngine;
    const uint32_t slot = uint32_t(aRefNr & 0xFFFFFFFF);
    if (uint8_t* p = bh.ReAllocSegment(b, uint16_t(size), slot)) {
      std::memcpy(p, reRecordBuffer.data(), size);
    } else {
      reRecordBuffer[0] |= kzfSegMoved;
      const int64_t moved = reHeapEngine->AllocSegment(aTrans, {{reRecordBuffer.data(), size}});
      ZF_ASSERT(moved != 0, kUnit);
      uint8_t* f = bh.ReAllocSegment(b, 9, slot);
      ZF_ASSERT(f != nullptr, kUnit);
      f[0] = kzfSegForward;
      zfPutLE64(f + 1, uint64_t(moved));
    }
  } catch (...) {
    rm(b);
    throw;
  }
  rm(b);
}

void TzfVariableRecordEngine::DeleteRecord(TzfBaseTransaction* aTrans, int64_t aRefNr) {
  uint16_t segSize;
  PzfBlock b;
  TzfReleaseMethod rm;
  uint8_t* seg = reHeapEngine->GetSegment(aTrans, aRefNr, true, segSize, b, rm);
  try {
    if (segSize < 1 || (seg[0] & kzfSegMoved)) {
      throw EzfVariableRecordEngineException(zfErrInvalidRecordRef, u"Record reference number is invalid");
    }
    if (seg[0] & kzfSegForward) {
      ZF_ASSERT(segSize == 9, kUnit);
      FreeTarget(aTrans, int64_t(zfGetLE64(seg + 1)));
    }
    reHeapEngine->bheBlockHeapEngine->FreeSegment(b, uint32_t(aRefNr & 0xFFFFFFFF));
  } catch (...) {
    rm(b);
    throw;
  }
  rm(b);
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(breDataFile->HeaderAccess(aTrans, true));
  uint8_t* sec = ha->Header + reHeaderSection;
  zfPutLE32(sec + kSecCount, zfGetLE32(sec + kSecCount) - 1);
}

uint32_t TzfVariableRecordEngine::GetRecordCount(TzfBaseTransaction* aTrans) {
  return SectionWord(aTrans, kSecCount);
}

void TzfVariableRecordEngine::Walk(TzfBaseTransaction* aTrans, bool aBackward,
                                   const std::function<bool(int64_t, const uint8_t*)>& aVisit, TzfBlockNumber aStart,
                                   uint32_t aStartSlot, uint8_t* aInto, PzfBlock aStartMemory,
                                   TzfHeldBlock* aStoppedIn) {
  // The chain cannot be longer than the file: read once the walk goes past its second block (a
  // step that goes on in the next block reads no header).
  uint32_t limit = 0;
  TzfNonfragmentingBlockHeapEngine& bh = *reHeapEngine->bheBlockHeapEngine;
  uint32_t steps = 0, segments = 0;
  // Added to the tally once the walk ends: readers of several sessions walk at once. A plain add of
  // two atomic accesses, as the tally is for tests and benchmarks (walks that overlap may lose one).
  struct TTally {
    std::atomic<uint64_t>& Total;
    const uint32_t& Segments;
    ~TTally() { Total.store(Total.load(std::memory_order_relaxed) + Segments, std::memory_order_relaxed); }
  } tally{reSegmentsWalked, segments};
  std::vector<uint8_t> record(aInto ? 0 : breRecordLength);
  uint8_t* rec = aInto ? aInto : record.data();
  uint32_t slot = aStart != 0 ? aStartSlot : aBackward ? 0xFFFFFFFF : 0;
  // A whole walk reads one chain: the write-out view it is served at its start stays its state to
  // its end, also when that write-out ends meanwhile (the chain's next words are the view's).
  std::optional<TzfWriteOutViewPin> pin;
  if (aStart == 0) aTrans = pin.emplace(breDataFile->baFile, aTrans).Reader();
  for (TzfBlockNumber n = aStart != 0 ? aStart : SectionWord(aTrans, aBackward ? kSecLast : kSecFirst); n != 0;) {
    if (++steps == 3) {
      std::unique_ptr<TzfBaseFileHeaderAccess> ha(breDataFile->HeaderAccess(aTrans, false));
      limit = ha->UsedBlockCount();
    }
    if (steps > 2 && steps > limit) {
      throw EzfVariableRecordEngineException(zfErrFileCorrupt, u"The data-block chain loops [%s, block %d]",
                                             {breDataFile->TableFileName(), int64_t(n)});
    }
    if (steps > 1) zfCheckTimeout();
    TzfReleaseMethod rm;
    const bool held = steps == 1 && aStartMemory;
    PzfBlock b = held ? aStartMemory : reHeapEngine->ReadBlockHeap(aTrans, n, false, rm);
    const auto release = [&] {
      if (!held) rm(b);
    };
    TzfBlockNumber next = zfGetLE32(b + (aBackward ? 20 : 16));
    bool more = true;
    try {
      uint16_t size;
      while (more) {
        const uint8_t* seg = aBackward ? bh.GetPrevSegment(b, slot, size) : bh.GetNextSegment(b, slot, size);
        if (!seg) break;
        if (++segments % 1000 == 2) zfCheckTimeout();
        const int64_t ref = (int64_t(n) << 32) | slot;
        if (size >= 1 && (seg[0] & kzfSegMoved)) continue;
        if (size >= 1 && (seg[0] & kzfSegForward)) {
          ReadInto(aTrans, ref, rec);
        } else if (!zfVariableDecodeSegment(seg, size, breRecordLength, reCompressionEngine.get(), rec)) {
          RaiseDamaged(ref);
        }
        more = aVisit(ref, rec);
      }
    } catch (...) {
      release();
      throw;
    }
    if (!more && aStoppedIn && !held) {
      aStoppedIn->Drop();
      aStoppedIn->Block = b;
      aStoppedIn->Release = rm;
      return;
    }
    release();
    if (!more) return;
    n = next;
    slot = aBackward ? 0xFFFFFFFF : 0;
  }
}

int64_t TzfVariableRecordEngine::PeekHeld(const TzfStoragePlace& aPlace, TzfBlockNumber aBlock, uint32_t aSlot,
                                          bool aBackward, uint8_t* aInto) {
  TzfNonfragmentingBlockHeapEngine& bh = *reHeapEngine->bheBlockHeapEngine;
  int64_t ref = 0;
  uint32_t met = 0;
  // Runs while padlock takers wait: nothing here raises out, fetches or waits. A damaged segment
  // or block is left to the walk, which says so.
  ReadHeld(aPlace, nullptr, aBlock, [&](PzfBlock aMemory) {
    try {
      uint32_t slot = aSlot;
      uint16_t size = 0;
      for (;;) {
        const uint8_t* seg = aBackward ? bh.GetPrevSegment(aMemory, slot, size) : bh.GetNextSegment(aMemory, slot, size);
        if (!seg) return;
        ++met;
        if (size >= 1 && (seg[0] & kzfSegMoved)) continue;
        if (size >= 1 && (seg[0] & kzfSegForward)) return;
        if (zfVariableDecodeSegment(seg, size, breRecordLength, reCompressionEngine.get(), aInto))
          ref = (int64_t(aBlock) << 32) | slot;
        return;
      }
    } catch (...) {
      ref = 0;
    }
  });
  if (ref != 0) reSegmentsWalked.store(reSegmentsWalked.load(std::memory_order_relaxed) + met, std::memory_order_relaxed);
  return ref;
}

bool TzfVariableRecordEngine::InChain(TzfBaseTransaction* aTrans, TzfBlockNumber aBlock, uint32_t aSlot) {
  // A heap data block of this heap whose neighbour (or the section, at the chain's start) links to
  // it. aRecord, when given, tells whether aSlot holds a record's own segment (not a moved one).
  auto links = [&](TzfBlockNumber aNumber, uint32_t aLinkAt, TzfBlockNumber& aLink, bool* aRecord) {
    if (!breDataFile->ValidBlock(aNumber, aTrans)) return false;
    TzfReleaseMethod rm;
    PzfBlock b = breDataFile->GetBlockIfOwned(aTrans, aNumber, reHeapEngine->bseID, rm);
    if (!b) return false;
    const bool heap = zfGetBlockSignature(b) == kzfHeapDataBlockSignature && zfGetThisBlock(b) == aNumber;
    aLink = zfGetLE32(b + aLinkAt);
    TzfNonfragmentingBlockHeapEngine& bh = *reHeapEngine->bheBlockHeapEngine;
    if (heap && aRecord && aSlot >= 1) {
      try {
        uint32_t slot = aSlot - 1;
        uint16_t size = 0;
        const uint8_t* seg = bh.GetNextSegment(b, slot, size);
        *aRecord = seg && slot == aSlot && size >= 1 && (seg[0] & kzfSegMoved) == 0;
      } catch (const EzfBaseException&) {
        *aRecord = false;
      }
    }
    rm(b);
    return heap;
  };
  TzfBlockNumber prev = 0, next = 0;
  bool record = false;
  if (!links(aBlock, 20, prev, &record)) return false;
  // Every data block of this heap is in the chain from its making to its freeing, which waits for
  // its last segment: a record's segment in it settles the question.
  if (record) return true;
  if (prev == 0) return SectionWord(aTrans, kSecFirst) == aBlock;
  return prev != aBlock && links(prev, 16, next, nullptr) && next == aBlock;
}

TzfVariableRecordEngine::PPlaceNode TzfVariableRecordEngine::FindLive(const TzfBaseTransaction* aTrans,
                                                                     TzfBlockNumber aBlock) {
  if (const auto left = FLeftNodes.find(aBlock); left != FLeftNodes.end())
    if (PPlaceNode n = left->second.lock(); n && n->StandsFor(aTrans)) return n;
  const auto it = FLiveNodes.find(aBlock);
  return it == FLiveNodes.end() ? nullptr : it->second.lock();
}

TzfVariableRecordEngine::PPlaceNode TzfVariableRecordEngine::LiveNode(const TzfBaseTransaction* aTrans,
                                                                     TzfBlockNumber aBlock) {
  if (PPlaceNode n = FindLive(aTrans, aBlock)) return n;
  if (FLiveNodes.size() >= FPruneLiveAt) {
    std::erase_if(FLiveNodes, [](const auto& aEntry) { return aEntry.second.expired(); });
    std::erase_if(FLeftNodes, [](const auto& aEntry) { return aEntry.second.expired(); });
    FPruneLiveAt = 2 * FLiveNodes.size() + 256;
  }
  auto n = std::make_shared<TPlaceNode>(aBlock, FPlaceOwner);
  FLiveNodes[aBlock] = n;
  return n;
}

void TzfVariableRecordEngine::NoteChange(const TChainChange& aChange) {
  if (FChanges.size() >= FPruneChangesAt) {
    // What can no longer be needed: the changes of an earlier transaction at the same address.
    uint64_t first = 0;
    for (TzfBaseTransactionLevel* l = aChange.Trans->CurrentLevel(); l; l = l->tlPrev) first = l->tlSerial;
    std::erase_if(FChanges, [&](const TChainChange& c) { return c.Trans == aChange.Trans && c.Serial < first; });
    FPruneChangesAt = 2 * FChanges.size() + 256;
  }
  FChanges.push_back(aChange);
}

void TzfVariableRecordEngine::NoteRemovedBlock(TzfBaseTransaction* aTrans, TzfBlockNumber aBlock, TzfBlockNumber aPrev,
                                               TzfBlockNumber aNext) {
  std::lock_guard<std::mutex> lock(FPlacesLock);
  NodesChanged();
  PPlaceNode n = FindLive(aTrans, aBlock);
  FLiveNodes.erase(aBlock);
  if (!n) n = std::make_shared<TPlaceNode>(aBlock, FPlaceOwner);
  n->Live = false;
  n->Prev = aPrev != 0 ? LiveNode(aTrans, aPrev) : nullptr;
  n->Next = aNext != 0 ? LiveNode(aTrans, aNext) : nullptr;
  // Taken under the lock: the departures stand in the order of their serials.
  FDeparted.push_back({zfNextTransactionSerial(), aBlock, n});
  if (FDeparted.size() > kDepartedKept) FDeparted.pop_front();
  if (!aTrans) return;
  n->LeftIn = aTrans;
  FLeftNodes[aBlock] = n;
  NoteChange({aTrans, zfNextTransactionSerial(), aBlock, 0, n, false});
}

TzfVariableRecordEngine::PPlaceNode TzfVariableRecordEngine::Departed(TzfBlockNumber aBlock, uint64_t aSetAt) const {
  if (aSetAt == 0) {
    for (auto it = FDeparted.rbegin(); it != FDeparted.rend(); ++it)
      if (it->Block == aBlock) return it->Node;
    return nullptr;
  }
  auto it = std::upper_bound(FDeparted.begin(), FDeparted.end(), aSetAt,
                             [](uint64_t aAt, const TDeparture& aD) { return aAt < aD.At; });
  for (; it != FDeparted.end(); ++it)
    if (it->Block == aBlock) return it->Node;
  return nullptr;
}

void TzfVariableRecordEngine::NoteAddedBlock(TzfBaseTransaction* aTrans, TzfBlockNumber aBlock, TzfBlockNumber aPrev) {
  std::lock_guard<std::mutex> lock(FPlacesLock);
  NodesChanged();
  // A node still standing for the block in the chain missed its leaving: where it stood is unknown.
  if (const auto it = FLiveNodes.find(aBlock); it != FLiveNodes.end()) {
    if (PPlaceNode stale = it->second.lock()) {
      stale->Live = false;
      stale->Lost = true;
    }
    FLiveNodes.erase(it);
  }
  if (aTrans) NoteChange({aTrans, zfNextTransactionSerial(), aBlock, aPrev, nullptr, true});
}

void TzfVariableRecordEngine::StepInStorageOrder(TzfBaseTransaction* aTrans, TzfStoragePlace& aPlace, bool aBackward,
                                                 bool aInclusive, int64_t& aRefNr, uint8_t* aRecData) {
  aRefNr = 0;
  StepsInStorageOrder(aTrans, aPlace, aBackward, aInclusive, aRecData, [&](int64_t aRef, const uint8_t*) {
    aRefNr = aRef;
    return false;
  });
}

void TzfVariableRecordEngine::StepsInStorageOrder(TzfBaseTransaction* aTrans, TzfStoragePlace& aPlace, bool aBackward,
                                                  bool aInclusive, uint8_t* aRecData,
                                                  const TzfStorageOrderVisit& aVisit) {
  // A caller after the references alone gives no buffer: the records are decoded all the same (a
  // damaged one is found so), into one of the step's own, read in the kept block as by the walk.
  std::vector<uint8_t> own;
  if (!aRecData) {
    own.resize(breRecordLength);
    aRecData = own.data();
  }
  const uint32_t fromEdge = aBackward ? 0xFFFFFFFF : 0;
  TzfBlockNumber start = 0;
  uint32_t slot = fromEdge;
  TzfHeldBlock startMemory;  // the start block as the place remembers it, when it may be read
  // The node of the place's block: the place's own note, used in place (a step within one block
  // copies no reference to it), or one the place does not keep yet, held in `other`.
  TPlaceNode* node = nullptr;
  PPlaceNode other;
  // The count of node changes at which `node` was found standing for a step without a transaction
  // (0: not known); the place keeps it while it stays in that node's block.
  uint64_t seen = 0;
  // A snapshot reads every block as the files held it when it first read the file: its places
  // stand in that chain (nodes of its own), whatever left the chain since.
  const uint64_t view = aTrans && aTrans->IsSnapshot() ? FirstSerial(aTrans) : 0;
  const auto viewNode = [&](TzfBlockNumber aBlock) {
    auto n = std::make_shared<TPlaceNode>(aBlock, FPlaceOwner);
    n->View = view;
    return n;
  };
  if (aPlace.RefNr == 0) {
    start = SectionWord(aTrans, aBackward ? kSecLast : kSecFirst);
    if (start == 0) return;
  } else {
    const TzfBlockNumber block = zfRefBlock(aPlace.RefNr);
    const uint32_t at = zfRefSlot(aPlace.RefNr);
    node = static_cast<TPlaceNode*>(aPlace.Note.get());
    // A snapshot's node holds only in that snapshot; elsewhere its place is one without a note.
    const bool own = node && node->Owner == FPlaceOwner && node->Block == block && (!node->View || node->View == view);
    if (own && !aTrans && aPlace.NoteSeen != 0 && aPlace.NoteSeen == FNodesChanged.load(std::memory_order_acquire)) {
      // No node changed since the place's node was found standing: it still does, and the step
      // goes on in its block without the lock.
      seen = aPlace.NoteSeen;
      start = block;
      slot = !aInclusive ? at : aBackward ? at + 1 : at - 1;
      // The next record most often lies whole in the same block: read there, without the walk.
      if (const int64_t ref = PeekHeld(aPlace, block, slot, aBackward, aRecData); ref != 0) {
        // The place moves to what it hands on, also when the visit raises.
        aPlace.RefNr = ref;
        if (!aVisit(ref, aRecData)) return;
        slot = zfRefSlot(ref);
      }
      startMemory.Block = HeldBlock(aPlace, aTrans, block, startMemory.Release);
    } else {
      std::unique_lock<std::mutex> lock(FPlacesLock);
      const uint64_t changed = FNodesChanged.load(std::memory_order_relaxed);
      // Whether the chain aTrans reads holds the place's block (read outside the lock; -1: not read).
      int inChain = -1;
      const auto readChain = [&] {
        lock.unlock();
        inChain = InChain(aTrans, block, at) ? 1 : 0;
        lock.lock();
        return inChain == 1;
      };
      if (!own) {
        // A place without its note: where its block stood when it first left after the place was
        // set, else the block as it stands now (in the chain), else where it stood when it last left.
        other = aPlace.SetAt != 0 ? Departed(block, aPlace.SetAt) : nullptr;
        if (!other) other = FindLive(aTrans, block);
        if (!other) other = readChain() ? (view ? viewNode(block) : LiveNode(aTrans, block)) : Departed(block, 0);
        if (!other) RaisePlaceLost(block);
        node = other.get();
      }
      // The block left, but a snapshot's chain still holds it: the step goes on in it.
      if (view && !node->StandsFor(aTrans, view) && (inChain == 1 || (inChain < 0 && readChain()))) {
        other = viewNode(block);
        node = other.get();
      }
      if (node->StandsFor(aTrans, view)) {
        start = block;
        slot = !aInclusive ? at : aBackward ? at + 1 : at - 1;
        startMemory.Block = HeldBlock(aPlace, aTrans, block, startMemory.Release);
      } else {
        // The block left: on at the neighbour it had then, or (that one gone too) at that one's.
        for (uint32_t hops = 0; !node->StandsFor(aTrans, view); ++hops) {
          if (node->Lost || hops > 1u << 30) RaisePlaceLost(node->Block);
          PPlaceNode neighbour = aBackward ? node->Prev : node->Next;
          other = std::move(neighbour);
          node = other.get();
          if (!node) return;  // it was the chain's last (first) block
        }
        start = node->Block;
      }
      // Read under the lock: `node` stood at that count.
      if (!aTrans) seen = changed;
    }
  }
  int64_t last = 0;  // the last record handed on
  // The place moves to it with the node of its block.
  const auto settle = [&] {
    const TzfBlockNumber found = zfRefBlock(last);
    if (!node || node->Block != found || node->View != view) {
      if (view) {
        other = viewNode(found);
      } else {
        std::lock_guard<std::mutex> lock(FPlacesLock);
        other = LiveNode(aTrans, found);
      }
      node = other.get();
      seen = 0;
    }
    aPlace.RefNr = last;
    aPlace.NoteSeen = seen;
    if (node != aPlace.Note.get()) aPlace.Note = std::move(other);
  };
  // A block the walk goes on in is fetched after this serial; the place remembers it as fetched.
  const uint64_t serial = aTrans ? 0 : HoldSerial();
  TzfHeldBlock stoppedIn;
  try {
    Walk(
        aTrans, aBackward,
        [&](int64_t aRef, const uint8_t* aRec) {
          last = aRef;
          return aVisit(aRef, aRec);
        },
        start, slot, aRecData, startMemory.Block, &stoppedIn);
  } catch (...) {
    // A run that fails part-way goes on after what it handed on.
    if (last != 0) settle();
    throw;
  }
  if (last == 0) return;
  settle();
  const TzfBlockNumber found = zfRefBlock(last);
  if (stoppedIn.Block) {
    HoldTaken(aPlace, aTrans, found, stoppedIn.Block, stoppedIn.Release, serial);
    return;
  }
  HoldBlock(aPlace, aTrans, found,
            [&](TzfReleaseMethod& aRm) { return reHeapEngine->ReadBlockHeap(aTrans, found, false, aRm); });
}

void TzfVariableRecordEngine::ReadNextRecord(TzfBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                             uint8_t* aRecData) {
  TzfStoragePlace place;
  place.RefNr = aFromRefNr;
  StepInStorageOrder(aTrans, place, false, false, aRefNr, aRecData);
}

void TzfVariableRecordEngine::ReadPrevRecord(TzfBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                             uint8_t* aRecData) {
  TzfStoragePlace place;
  place.RefNr = aFromRefNr;
  StepInStorageOrder(aTrans, place, true, false, aRefNr, aRecData);
}

namespace {
TzfRecordIteratorResult IterateWith(TzfVariableRecordEngine& aEngine, const std::function<void(
                                        const std::function<bool(int64_t, const uint8_t*)>&)>& aWalk,
                                    uint32_t aLength, int64_t& aRefNr, uint8_t** aData,
                                    const TzfRecordIterator& aIterator, void* aCookie, IzfFilterEvaluation* aFilter) {
  TzfRecordIteratorResult result = TzfRecordIteratorResult::rirContinue;
  aRefNr = 0;
  aWalk([&](int64_t aRef, const uint8_t* aRec) {
    if (zfFilterRejects(aFilter, aRec)) return true;
    const uint8_t* passed = aRec;
    if (aData && *aData) {
      std::memcpy(*aData, aRec, aLength);
      passed = *aData;
    } else if (aData) {
      *aData = const_cast<uint8_t*>(aRec);
    }
    result = aIterator(aCookie, aRef, passed);
    if (result == TzfRecordIteratorResult::rirStop) {
      aRefNr = aRef;
      return false;
    }
    return true;
  });
  return result;
}
}  // namespace

TzfRecordIteratorResult TzfVariableRecordEngine::Iterate(TzfBaseTransaction* aTrans, int64_t& aRefNr, uint8_t** aData,
                                                         const TzfRecordIterator& aIterator, void* aCookie,
                                                         IzfFilterEvaluation* aFilter) {
  return IterateWith(
      *this, [&](const std::function<bool(int64_t, const uint8_t*)>& v) { Walk(aTrans, false, v); }, breRecordLength,
      aRefNr, aData, aIterator, aCookie, aFilter);
}

TzfRecordIteratorResult TzfVariableRecordEngine::IterateBackward(TzfBaseTransaction* aTrans, int64_t& aRefNr,
                                                                 uint8_t** aData, const TzfRecordIterator& aIterator,
                                                                 void* aCookie, IzfFilterEvaluation* aFilter) {
  return IterateWith(
      *this, [&](const std::function<bool(int64_t, const uint8_t*)>& v) { Walk(aTrans, true, v); }, breRecordLength,
      aRefNr, aData, aIterator, aCookie, aFilter);
}

uint32_t TzfVariableRecordEngine::RecNoGet(TzfBaseTransaction* aTrans, int64_t aRefNr, IzfFilterEvaluation* aFilter,
                                           uint32_t& aRecNo, bool aFlipOrder) {
  aRecNo = 0;
  uint32_t pos = 0, result = zfErrEOF;
  const uint32_t block = uint32_t(uint64_t(aRefNr) >> 32);
  Walk(aTrans, aFlipOrder, [&](int64_t aRef, const uint8_t* aRec) {
    const bool accepted = !zfFilterRejects(aFilter, aRec);
    if (aRef == aRefNr) {
      if (accepted) {
        aRecNo = pos + 1;
        result = 0;
      } else {
        result = zfErrNoCurrRec;
      }
      return false;
    }
    if (uint32_t(uint64_t(aRef) >> 32) == block) result = zfErrNoCurrRec;
    if (accepted) ++pos;
    return true;
  });
  return result;
}

uint32_t TzfVariableRecordEngine::RecNoSet(TzfBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                                           IzfFilterEvaluation* aFilter, bool aFlipOrder) {
  aRefNr = 0;
  if (aRecNo == 0) return zfErrEOF;
  uint32_t pos = 0;
  Walk(aTrans, aFlipOrder, [&](int64_t aRef, const uint8_t* aRec) {
    if (zfFilterRejects(aFilter, aRec)) return true;
    if (++pos == aRecNo) {
      aRefNr = aRef;
      return false;
    }
    return true;
  });
  return aRefNr != 0 ? 0 : zfErrEOF;
}

TzfRecordIteratorResult TzfVariableRecordEngine::RecoverIterate(const uint8_t* aBlock, TzfBlockNumber aBlockNumber,
                                                                const uint8_t** aData,
                                                                const TzfRecordIterator& aIterator, void* aCookie,
                                                                TzfRecoverStats* aStats) {
  uint8_t* buffer = aData && *aData ? const_cast<uint8_t*>(*aData) : FWalkBuffer.data();
  return zfVariableRecoverBlock(aBlock, breDataFile->BlockSizeBytes(), aBlockNumber, breRecordLength,
                                reCompressionEngine.get(), buffer, aData, aIterator, aCookie, aStats);
}

void TzfVariableRecordEngine::RecoverDeletedIterate(const uint8_t* aBlock, TzfBlockNumber aBlockNumber,
                                                    const TzfRecordIterator& aIterator) {
  if (!aBlock || zfGetBlockSignature(aBlock) != kzfHeapDataBlockSignature || zfGetThisBlock(aBlock) != aBlockNumber)
    return;
  const uint32_t u = breDataFile->BlockSizeBytes();
  const uint32_t h = zfHeapDataStart(kzfVariableOwnerHeaderSize);
  const TzfHeapBlockCheck check = zfCheckHeapBlock(aBlock, u, h);
  if (!check.Valid) return;
  // What the block uses: its live segments and its free run (a sound block keeps them apart).
  const uint32_t p = u - 8 - 2 * check.SlotCount;
  std::vector<std::pair<uint32_t, uint32_t>> used;
  for (uint32_t slot = 1; slot <= check.SlotCount; ++slot) {
    uint16_t size = 0;
    if (const uint8_t* seg = zfHeapSoundSegment(aBlock, u, h, check.SlotCount, slot, size)) {
      const uint32_t start = uint32_t(seg - aBlock) - 2;
      used.push_back({start, start + zfHeapCap(size)});
    }
  }
  if (const uint32_t run = zfGetLE16(aBlock + p); run != 0) used.push_back({run, p});
  std::vector<uint8_t> record(breRecordLength);
  for (uint32_t slot = 1; slot <= check.SlotCount; ++slot) {
    const uint32_t entry = zfGetLE16(aBlock + u - 6 - 2 * slot);
    if ((entry & 3) != 1) continue;
    if (slot % 1000 == 2) zfCheckTimeout();
    const uint32_t start = entry & ~3u;
    if (start < h || start + 2 > p) continue;
    const uint32_t size = zfGetLE16(aBlock + start);
    if (size < 1 || start + 2 + size > p) continue;
    const uint32_t end = start + 2 + size;
    if (std::any_of(used.begin(), used.end(), [&](const auto& e) { return e.first < end && start < e.second; }))
      continue;
    const uint8_t* seg = aBlock + start + 2;
    if ((seg[0] & kzfSegMoved) != 0) continue;
    if (!zfVariableDecodeSegment(seg, size, breRecordLength, reCompressionEngine.get(), record.data())) continue;
    if (aIterator(nullptr, 0, record.data()) == TzfRecordIteratorResult::rirStop) return;
  }
}

bool TzfVariableRecordEngine::IsOwnRecordBlock(const uint8_t* aBlock, TzfBlockNumber aBlockNumber, bool aSoundOnly) {
  if (!aBlock || zfGetBlockSignature(aBlock) != kzfHeapDataBlockSignature || zfGetThisBlock(aBlock) != aBlockNumber)
    return false;
  const uint32_t u = breDataFile->BlockSizeBytes();
  const uint32_t h = zfHeapDataStart(kzfVariableOwnerHeaderSize);
  const TzfHeapBlockCheck check = zfCheckHeapBlock(aBlock, u, h);
  // A block sound as both a record heap block and a BLOB heap block is the table's when each of its
  // live segments decodes exactly as a record of the layout (a BLOB's bytes do not).
  const auto recordsWhole = [&] {
    if (!check.Valid) return false;
    std::vector<uint8_t> record(breRecordLength);
    uint32_t decoded = 0;
    for (uint32_t slot = 1; slot <= check.SlotCount; ++slot) {
      if ((zfGetLE16(aBlock + u - 6 - 2 * slot) & 3) != 0) continue;
      uint16_t size = 0;
      const uint8_t* seg = zfHeapSoundSegment(aBlock, u, h, check.SlotCount, slot, size);
      if (!seg) return false;
      if (size >= 1 && (seg[0] & kzfSegForward) != 0 && (seg[0] & 0xF0) == 0) continue;
      if (!zfVariableDecodeSegment(seg, size, breRecordLength, reCompressionEngine.get(), record.data())) return false;
      ++decoded;
    }
    return decoded > 0;
  };
  const bool blobHeap = zfSoundBlobHeapBlock(aBlock, u) && !recordsWhole();
  // The BLOB heap signs its blocks alike: with its owner word naming another owner, only a block
  // sound as a record heap block is one of the table's.
  if (aSoundOnly) return check.Valid && !blobHeap;
  // A block sound as a BLOB heap block belongs to the BLOB heap (unless its records decode whole);
  // a damaged one goes to the salvage, which gives only segments that decode exactly.
  return !blobHeap;
}

TzfRecordIteratorResult TzfVariableRecordEngine::ReadRecordForIterate(TzfBaseTransaction* aTrans, int64_t aRefNr,
                                                                      uint8_t** aData,
                                                                      const TzfRecordIterator& aIterator,
                                                                      void* aCookie, IzfFilterEvaluation* aFilter) {
  uint8_t* rec = aData && *aData ? *aData : FWalkBuffer.data();
  ReadInto(aTrans, aRefNr, rec);
  if (zfFilterRejects(aFilter, rec)) return TzfRecordIteratorResult::rirContinue;
  if (aData) *aData = rec;
  return aIterator(aCookie, aRefNr, rec);
}

void TzfVariableRecordEngine::ReplaceAllRecords(TzfBaseTransaction*, const TzfGetRecordCallback&) {
  throw EzfVariableRecordEngineException(zfErrNotSupported,
                                         u"ReplaceAllRecords is not supported by TzfVariableRecordEngine");
}

void TzfVariableRecordEngine::TakeBack(const TChainChange& aChange) {
  if (aChange.Added) {
    const auto it = FLiveNodes.find(aChange.Block);
    if (it == FLiveNodes.end()) return;
    PPlaceNode n = it->second.lock();
    FLiveNodes.erase(it);
    if (!n) return;
    n->Live = false;
    n->Next = nullptr;
    n->Prev = aChange.Prev != 0 ? LiveNode(aChange.Trans, aChange.Prev) : nullptr;
    return;
  }
  PPlaceNode n = aChange.Left;
  if (const auto it = FLiveNodes.find(aChange.Block); it != FLiveNodes.end()) {
    if (PPlaceNode stale = it->second.lock()) {
      stale->Live = false;
      stale->Lost = true;
    }
  }
  if (FLeftNodes[aChange.Block].lock() == n) FLeftNodes.erase(aChange.Block);
  n->Live = true;
  n->LeftIn = nullptr;
  n->Prev = nullptr;
  n->Next = nullptr;
  FLiveNodes[aChange.Block] = n;
}

uint64_t TzfVariableRecordEngine::FirstSerial(const TzfBaseTransaction* aTrans) {
  uint64_t first = 0;
  for (const TzfBaseTransactionLevel* l = aTrans ? aTrans->CurrentLevel() : nullptr; l; l = l->tlPrev)
    first = l->tlSerial;
  return first;
}

void TzfVariableRecordEngine::Rollback(TzfBaseTransaction* aTrans) {
  reHeapEngine->Rollback(aTrans);
  // The chain is back as it was when the level began: its changes are taken back from the nodes,
  // the last first. A block that joined in it leaves again (it stood at the chain's end, after the
  // block that was last then); a block that left in it is back at its place with its node.
  const TzfBaseTransactionLevel* level = aTrans ? aTrans->CurrentLevel() : nullptr;
  const uint64_t since = level ? level->tlSerial : 0;
  std::lock_guard<std::mutex> lock(FPlacesLock);
  for (size_t i = FChanges.size(); i-- > 0;) {
    const TChainChange& c = FChanges[i];
    if (c.Trans == aTrans && c.Serial > since) {
      NodesChanged();
      TakeBack(c);
    }
  }
  std::erase_if(FChanges, [&](const TChainChange& c) { return c.Trans == aTrans && c.Serial > since; });
}

void TzfVariableRecordEngine::EndTransaction(TzfBaseTransaction* aTrans) {
  // Its blocks that left are out of the chain for every reader now.
  std::lock_guard<std::mutex> lock(FPlacesLock);
  std::vector<TChainChange> ended;
  for (const TChainChange& c : FChanges) {
    if (c.Trans != aTrans) continue;
    ended.push_back(c);
    if (c.Added) continue;
    NodesChanged();
    c.Left->LeftIn = nullptr;
    if (const auto it = FLeftNodes.find(c.Block); it != FLeftNodes.end() && it->second.lock() == c.Left)
      FLeftNodes.erase(it);
  }
  if (ended.empty()) return;
  std::erase_if(FChanges, [&](const TChainChange& c) { return c.Trans == aTrans; });
  // Kept until the next transaction that changed the chain ends: no other commit of the table runs
  // before this one's write-out has ended (the table's commit padlock), so a failed write-out finds
  // them here.
  FEnded = std::move(ended);
  FEndedTrans = aTrans;
  FEndedSerial = FirstSerial(aTrans);
}

void TzfVariableRecordEngine::WriteOutFailed(TzfBaseTransaction* aTrans) {
  Rollback(aTrans);
  std::lock_guard<std::mutex> lock(FPlacesLock);
  NodesChanged();
  if (aTrans && FEndedTrans == aTrans && FEndedSerial == FirstSerial(aTrans)) {
    // The chain in the files is the one before the commit: its changes are taken back, the last
    // first, as a rollback takes back those of an open transaction.
    for (size_t i = FEnded.size(); i-- > 0;) TakeBack(FEnded[i]);
  }
  FEnded.clear();
  FEndedTrans = nullptr;
  FEndedSerial = 0;
}

rtl::UnicodeString TzfVariableRecordEngine::CheckTable(TzfBaseTransaction* aTrans) {
  const uint32_t u = breDataFile->BlockSizeBytes();
  uint32_t records = 0, forwards = 0, moved = 0;
  TzfBlockNumber prev = 0;
  rtl::UnicodeString problem;
  for (TzfBlockNumber n = SectionWord(aTrans, kSecFirst); n != 0 && problem.empty();) {
    TzfReleaseMethod rm;
    PzfBlock b = reHeapEngine->ReadBlockHeap(aTrans, n, false, rm);
    const TzfHeapBlockCheck c = zfCheckHeapBlock(b, u, zfHeapDataStart(kzfVariableOwnerHeaderSize));
    if (!c.Valid) problem = u"block " + rtl::IntToStr(n) + u": " + c.Problem;
    else if (zfGetLE32(b + 20) != prev) problem = u"block " + rtl::IntToStr(n) + u": previous link";
    uint32_t slot = 0;
    uint16_t size;
    while (problem.empty()) {
      const uint8_t* seg = reHeapEngine->bheBlockHeapEngine->GetNextSegment(b, slot, size);
      if (!seg) break;
      if (seg[0] & kzfSegMoved) ++moved;
      else ++records;
      if (seg[0] & kzfSegForward) ++forwards;
    }
    prev = n;
    n = zfGetLE32(b + 16);
    rm(b);
  }
  if (!problem.empty()) return problem;
  if (prev != SectionWord(aTrans, kSecLast)) return u"last block";
  if (records != SectionWord(aTrans, kSecCount)) return u"record count";
  if (forwards != moved) return u"forwards and moved records do not pair";
  return reHeapEngine->CheckDirectory(aTrans);
}

namespace {
void Init() { TzfBaseSubEngine::RegisterEngine(TzfVariableRecordEngine::ClassInfo(), u"Variable"); }
void Fini() { TzfBaseSubEngine::UnregisterEngine(TzfVariableRecordEngine::ClassInfo()); }
}  // namespace

rtl::TUnitInit& zfseRecordEngineVariableUnit() {
  static rtl::TUnitInit unit("zfseRecordEngineVariable", &Init, &Fini);
  return unit;
}

}  // namespace zf
