/*
 * Stores fixed-length records in blocks of equal slots; a record's reference number joins its
 * block number and slot number, and an update leaves it unchanged. The free functions work on one
 * block in memory, and the engine fetches blocks and calls them. Data blocks form a doubly linked
 * chain that walks and steps follow, while blocks with a free slot form a second, singly linked
 * chain that inserts take from. The chain ends and the record and free-slot totals sit in a
 * 20-byte section of the file header, so block and header must change together. Whoever fetches a
 * block must hand it back through the release method that came with it.
 */
#include "storage/zfseRecordEngineStatic.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <vector>

#include "dictionary/zfsdTableDescriptor.h"
#include "foundation/zfllErrors.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrFile.h"
#include "storage/zfsrTimeoutHandling.h"

namespace zf {

namespace {
constexpr const char* kUnit = "zfseRecordEngineStatic";
// Walks over the slots of a block look at the deadline and the cancel flag after slot counts 1,
// 1001, 2001, ... (a walk also looks between blocks), so one large block cannot hold them off.
inline void CheckTimeoutAtSlot(uint32_t aCounted) {
  if (aCounted % 1000 == 1) zfCheckTimeout();
}
}  // namespace

// Works out how many slots fit and where they lie from just the usable block size and the record
// length. The result is computed again whenever an engine is built, so any change to this
// arithmetic would look for the records of existing files in the wrong places.
TzfStaticGeometry zfStaticGeometry(uint32_t aU, uint32_t aL) {
  TzfStaticGeometry g;
  g.UsableSize = aU;
  g.RecordLength = aL;
  // Bits of the block after its header, and bits of one slot with its bitmap bit: in 64 bits, so
  // that no length wraps into a small slot; a block that holds no slot refuses the length.
  const uint64_t blockBits = uint64_t(aU) * 8;
  const uint64_t slotBits = uint64_t(aL) * 8 + 1;
  // The test of aU against the header size stands before the subtraction of 256 bits, so that the
  // unsigned difference is taken only for a block larger than its header.
  if (aL == 0 || aU < kzfStaticBlockHeaderSize + 2 || aU > kzfMaxBlockSizeBytes || blockBits - 256 < slotBits) {
    throw EzfStaticRecordEngineException(zfErrMaxRecordSizeExceeded);
  }
  // Each record costs its own bits plus one bitmap bit, and 256 bits are the 32 bytes before the
  // bitmap. With 4096 usable bytes and records of 1000 bytes this is 32512 / 8001, so 4 slots,
  // with a bitmap of 1 byte.
  g.RecsPerBlock = uint32_t((blockBits - 256) / slotBits);
  g.InUseArraySize = (g.RecsPerBlock + 7) / 8;
  // The room left after header and bitmap is shared out evenly, so a slot can be wider than its
  // record: (4096 - 32 - 1) / 4 gives 1015 bytes for a record of 1000.
  uint32_t s = (aU - kzfStaticBlockHeaderSize - g.InUseArraySize) / g.RecsPerBlock;
  // Clears the low bits of the slot size one after another while the record still fits, which
  // leaves the slot size a multiple of the highest possible power of two. 1015 becomes 1014, 1012
  // and 1008; clearing the next set bit would give 992, less than 1000, so 1008 stays. The loop
  // ends by itself because the size reaches 0 at the latest, and aL is at least 1.
  for (uint32_t bit = 0; bit < 32; ++bit) {
    const uint32_t t = s & ~(1u << bit);
    if (t < aL) break;
    s = t;
  }
  g.SlotSize = s;
  // Slots are packed against the end of the usable area and the spare bytes fall between bitmap
  // and slot 1. In the example 4096 - 4 * 1008 puts slot 1 at offset 64.
  g.FirstRecordOffset = aU - s * g.RecsPerBlock;
  ZF_ASSERT(g.FirstRecordOffset >= kzfStaticBlockHeaderSize + g.InUseArraySize, kUnit);
  return g;
}

namespace {
// A free slot holds the number of the next free slot in its first four bytes. A slot shorter than
// four bytes (records of two or three bytes) holds it in the slot's own bytes only, so the links of
// neighbouring free slots never overlap; every access also stops at the block's usable end.
uint32_t SlotLinkWidth(const TzfStaticGeometry& aGeo, uint32_t aOffset) {
  const uint32_t room = aOffset < aGeo.UsableSize ? aGeo.UsableSize - aOffset : 0;
  return std::min({4u, aGeo.SlotSize, room});
}
uint32_t GetSlotLink(const uint8_t* aBlock, const TzfStaticGeometry& aGeo, uint32_t aSlot) {
  const uint32_t off = aGeo.SlotOffset(aSlot);
  // Starts as zeros because a slot narrower than four bytes fills only the low bytes of the
  // little-endian number; the others must read as 0.
  uint8_t b[4] = {};
  std::memcpy(b, aBlock + off, SlotLinkWidth(aGeo, off));
  return zfGetLE32(b);
}
void PutSlotLink(PzfBlock aBlock, const TzfStaticGeometry& aGeo, uint32_t aSlot, uint32_t aLink) {
  const uint32_t off = aGeo.SlotOffset(aSlot);
  uint8_t b[4];
  zfPutLE32(b, aLink);
  // Only the low bytes are written when the slot is narrow, so aLink must fit in them. For
  // one-byte slots LinkedSlots keeps the numbers within 255.
  std::memcpy(aBlock + off, b, SlotLinkWidth(aGeo, off));
}
// The slots a block's free chain can reach: a one-byte slot links to slot 255 at most, so a block
// of one-byte records uses its first 255 slots only (the slot layout stays the stored one); wider
// slots reach every slot.
uint32_t LinkedSlots(const TzfStaticGeometry& aGeo) {
  return aGeo.SlotSize == 1 ? std::min<uint32_t>(aGeo.RecsPerBlock, 255) : aGeo.RecsPerBlock;
}
}  // namespace

// Turns a new block into an empty data block whose slots are all free and chained in ascending
// order. It links the block backwards only; the caller must set the forward link of aPrevious and
// the header section, as AddRecord does.
void zfStaticInitBlock(PzfBlock aBlock, const TzfStaticGeometry& aGeo, TzfBlockNumber aNumber,
                       TzfBlockNumber aPrevious) {
  zfSetBlockSignature(aBlock, kzfStaticDataBlockSignature);
  zfSetThisBlock(aBlock, aNumber);
  // Block fields used throughout: 16 is the next data block, 20 the previous one, 24 the next
  // block on the chain of blocks with free slots, 28 the first free slot, 30 the record count, and
  // 32 the start of the in-use bitmap. A block or slot number of 0 means none.
  zfPutLE32(aBlock + 16, 0);
  zfPutLE32(aBlock + 20, aPrevious);
  zfPutLE32(aBlock + 24, 0);
  zfPutLE16(aBlock + 28, 1);
  zfPutLE16(aBlock + 30, 0);
  std::memset(aBlock + 32, 0, aGeo.InUseArraySize);
  const uint32_t linked = LinkedSlots(aGeo);
  // The last linked slot gets link 0, which ends the chain. Slots beyond it also get 0 and are not
  // reached from any other slot.
  for (uint32_t n = 1; n <= aGeo.RecsPerBlock; ++n) PutSlotLink(aBlock, aGeo, n, n < linked ? n + 1 : 0);
}

// Takes the first free slot, copies the record into it and returns the slot number, or 0 with the
// block untouched if no slot is free. The header totals and the chain of blocks are left to the
// caller.
uint32_t zfStaticStoreRecord(PzfBlock aBlock, const TzfStaticGeometry& aGeo, const uint8_t* aRecord) {
  const uint32_t slot = zfGetLE16(aBlock + 28);
  if (slot == 0) return 0;
  ZF_ASSERT(slot <= aGeo.RecsPerBlock && !zfStaticSlotInUse(aBlock, slot), kUnit);
  // The link must be read before the record is copied, because it lies in the first bytes of the
  // same slot and the copy overwrites it.
  const uint32_t next = GetSlotLink(aBlock, aGeo, slot);
  ZF_ASSERT(next <= aGeo.RecsPerBlock, kUnit);
  zfPutLE16(aBlock + 28, uint16_t(next));
  std::memcpy(aBlock + aGeo.SlotOffset(slot), aRecord, aGeo.RecordLength);
  // Slots count from 1 and bitmap bits from 0, lowest bit first: slot 10 is bit 1 of the byte at
  // offset 33.
  aBlock[32 + (slot - 1) / 8] |= uint8_t(1u << ((slot - 1) % 8));
  zfPutLE16(aBlock + 30, uint16_t(zfGetLE16(aBlock + 30) + 1));
  return slot;
}

// Puts the slot at the front of the block's free chain, so the slot freed last is the first to be
// used again. If slot 3 was first and slot 5 is freed, 5 links to 3 and becomes first. Only the
// link bytes of the old record are overwritten; RecoverDeletedIterate relies on the rest staying.
void zfStaticFreeSlot(PzfBlock aBlock, const TzfStaticGeometry& aGeo, uint32_t aSlot) {
  ZF_ASSERT(aSlot >= 1 && aSlot <= aGeo.RecsPerBlock, kUnit);
  // Freeing a free slot again would link it into the chain twice and take the count down once too
  // often, so it is refused before anything changes.
  if (!zfStaticSlotInUse(aBlock, aSlot)) throw EzfStaticRecordEngineException(zfErrKeyOrRecDeleted);
  PutSlotLink(aBlock, aGeo, aSlot, zfGetLE16(aBlock + 28));
  zfPutLE16(aBlock + 28, uint16_t(aSlot));
  aBlock[32 + (aSlot - 1) / 8] &= uint8_t(~(1u << ((aSlot - 1) % 8)));
  zfPutLE16(aBlock + 30, uint16_t(zfGetLE16(aBlock + 30) - 1));
}

// Compares the three places that describe which slots are used: the count, the bitmap and the
// free-slot chain. It changes nothing and returns at the first contradiction, with Valid set only
// after all tests have passed.
TzfStaticBlockCheck zfCheckStaticBlock(const uint8_t* aBlock, const TzfStaticGeometry& aGeo,
                                       TzfBlockNumber aBlockNumber) {
  TzfStaticBlockCheck r;
  auto fail = [&r](const rtl::UnicodeString& aWhy) {
    r.Problem = aWhy;
    return r;
  };
  if (zfGetBlockSignature(aBlock) != kzfStaticDataBlockSignature) return fail(u"not a data block");
  if (zfGetThisBlock(aBlock) != aBlockNumber) return fail(u"block number differs from its position");
  const uint32_t count = zfGetLE16(aBlock + 30);
  const uint32_t rpb = aGeo.RecsPerBlock;
  if (count > rpb) return fail(u"more records than slots");
  uint32_t bits = 0;
  for (uint32_t i = 0; i < aGeo.InUseArraySize; ++i) bits += uint32_t(std::popcount(unsigned(aBlock[32 + i])));
  // The last bitmap byte can have bits that belong to no slot, and they must be 0. With 67 slots
  // the ninth byte serves slots 65 to 67, so shifting it right by 67 % 8 = 3 must leave nothing.
  if (rpb % 8 != 0 && (aBlock[32 + aGeo.InUseArraySize - 1] >> (rpb % 8)) != 0)
    return fail(u"bits set beyond the last slot");
  if (bits != count) return fail(u"record count differs from the in-use bitmap");
  // Free slots beyond the chain's reach are never linked.
  uint32_t unreachable = 0;
  for (uint32_t n = LinkedSlots(aGeo) + 1; n <= rpb; ++n) unreachable += zfStaticSlotInUse(aBlock, n) ? 0 : 1;
  uint32_t slot = zfGetLE16(aBlock + 28);
  // A first free slot of 0 is right exactly when each slot is either in use or out of the chain's
  // reach; both directions are tested at once.
  if ((slot == 0) != (count + unreachable == rpb)) return fail(u"first free slot disagrees with the count");
  std::vector<bool> seen(rpb + 1, false);
  uint32_t chained = 0;
  while (slot != 0) {
    // The range test comes first since it guards the two lookups after it. The seen flags stop a
    // chain that runs in a circle, which would otherwise keep this loop going forever.
    if (slot > rpb || seen[slot] || zfStaticSlotInUse(aBlock, slot)) return fail(u"free-slot chain is broken");
    seen[slot] = true;
    ++chained;
    slot = GetSlotLink(aBlock, aGeo, slot);
  }
  // The chain held only free slots, none of them twice, so an equal number proves that it missed
  // no reachable one.
  if (chained != rpb - count - unreachable) return fail(u"free-slot chain misses free slots");
  r.Valid = true;
  return r;
}

// Hands the records of one block in memory to aIterator in slot order, even if the block is
// damaged, provided its signature and number are right. Any other block gives no records and
// leaves Recognised unset. The reference number passed is 0; the caller finds the place in the
// statistics.
TzfRecordIteratorResult zfStaticRecoverBlock(const uint8_t* aBlock, const TzfStaticGeometry& aGeo,
                                             TzfBlockNumber aBlockNumber, const uint8_t** aData,
                                             uint8_t* aCopyBuffer, const TzfRecordIterator& aIterator, void* aCookie,
                                             TzfRecoverStats* aStats) {
  TzfRecoverStats local;
  TzfRecoverStats& st = aStats ? *aStats : local;
  st = {};
  TzfRecordIteratorResult result = TzfRecordIteratorResult::rirContinue;
  if (!aBlock || zfGetBlockSignature(aBlock) != kzfStaticDataBlockSignature || zfGetThisBlock(aBlock) != aBlockNumber)
    return result;
  st.Recognised = true;
  const uint32_t rpb = aGeo.RecsPerBlock;
  st.BlockValid = zfCheckStaticBlock(aBlock, aGeo, aBlockNumber).Valid;
  // A damaged block's bitmap still says which slots hold a record; its free-slot chain, followed
  // from the block's first free slot, may dispute a set bit. The chain decides only when it is whole
  // (it ends, passes every slot whose bit is clear) and the count agrees with it rather than with
  // the bitmap: the bit of a freed slot flipped, the slot stays free. Where the count agrees with
  // the bitmap, the chain is what damage changed (a link overwritten, a first free slot flipped):
  // the slot's record is handed on. Otherwise the slot cannot be told: its record is handed on as
  // doubted, for the failed table.
  std::vector<bool> onChain;
  bool keepDisputed = true, doubtDisputed = false;
  if (!st.BlockValid) {
    // Sized for slots 1 to rpb only when the block is damaged; for a valid block the vector stays
    // empty and must not be indexed.
    onChain.assign(rpb + 1, false);
    uint32_t slot = zfGetLE16(aBlock + 28);
    uint32_t disputed = 0;
    // The walk ends at 0, at a number outside the block, or at a slot already met, so a damaged
    // link can neither lead out of the block nor loop.
    while (slot >= 1 && slot <= rpb && !onChain[slot]) {
      onChain[slot] = true;
      if (zfStaticSlotInUse(aBlock, slot)) ++disputed;
      slot = GetSlotLink(aBlock, aGeo, slot);
    }
    if (disputed != 0) {
      uint32_t bits = 0, clearUnchained = 0;
      for (uint32_t n = 1; n <= rpb; ++n) {
        if (zfStaticSlotInUse(aBlock, n)) ++bits;
        else if (!onChain[n] && n <= LinkedSlots(aGeo)) ++clearUnchained;
      }
      const uint32_t count = zfGetLE16(aBlock + 30);
      // Link 0 at the end shows that the walk was not cut short by a bad number or a circle.
      const bool whole = slot == 0 && clearUnchained == 0;
      // Example with 10 records and the bit of one free slot flipped on: the count is 10, the
      // bitmap has 11 bits and 1 slot is disputed; 10 + 1 equals 11, so the disputed slot is
      // dropped. With count and bitmap both 10 the disputed slot is kept without doubt, and with
      // any other mismatch it is kept as doubted.
      if (whole && count + disputed == bits) keepDisputed = false;
      else doubtDisputed = count != bits;
    }
  }
  // A valid block lets the loop stop once its count of records has been passed on. In a damaged
  // block the count may be too low and would hide records, so all slots are looked at.
  const uint32_t count = st.BlockValid ? zfGetLE16(aBlock + 30) : rpb;
  // A count larger than the number of slots cannot be right and is not reported.
  if (zfGetLE16(aBlock + 30) <= rpb) st.Held = zfGetLE16(aBlock + 30);
  if (count == 0) return result;
  uint32_t passed = 0;
  for (uint32_t n = 1; n <= rpb && passed < count; ++n) {
    CheckTimeoutAtSlot(n);
    if (!zfStaticSlotInUse(aBlock, n)) continue;
    // BlockValid must be tested first, because onChain is empty for a valid block.
    const bool disputed = !st.BlockValid && onChain[n];
    if (disputed && !keepDisputed) continue;
    st.Doubted = disputed && doubtDisputed;
    const uint8_t* rec = aBlock + aGeo.SlotOffset(n);
    // Without a copy buffer the callback gets a pointer into aBlock itself, which lasts no longer
    // than the caller's block.
    if (aCopyBuffer) {
      std::memcpy(aCopyBuffer, rec, aGeo.RecordLength);
      rec = aCopyBuffer;
    }
    if (aData) *aData = rec;
    ++passed;
    // The statistics are brought up to date before the call, so that the callback can read the
    // slot, offset and doubt of the very record it is given.
    ++st.Records;
    st.Slot = n;
    st.Offset = aGeo.SlotOffset(n);
    st.Bytes = aGeo.RecordLength;
    result = aIterator(aCookie, 0, rec);
    if (result == TzfRecordIteratorResult::rirStop) break;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The engine

namespace {
// Offsets of five 32-bit numbers in the header section: record count, first data block, last data
// block, total of free slots, and first block on the chain of blocks with a free slot.
constexpr uint32_t kSecCount = 0, kSecFirst = 4, kSecLast = 8, kSecFree = 12, kSecFreeHead = 16;
}  // namespace

TzfStaticRecordEngine::TzfStaticRecordEngine(TzfBaseRecordDescriptor* aDescriptor, TzfFieldsDescriptor* aFields,
                                             TzfBaseTransaction* aTrans, const TzfBlockAccessList& aFiles)
    : TzfBaseRecordEngine(aDescriptor, aFields, aTrans, aFiles) {
  // Throws if the block is too small for one record, before the file header is touched.
  reGeometry = zfStaticGeometry(breDataFile->BlockSizeBytes(), breRecordLength);
  reFileIsV1 = breDataFile->baFile->fiHeaderSignature == TzfBlockSignature{'Z', 'F', '!', '1'};
  const std::string name = aDescriptor ? aDescriptor->brdHeaderSection : std::string("Record");
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(breDataFile->HeaderAccess(aTrans, aTrans != nullptr));
  reHeaderSection = ha->RegisterHeaderSection(name, 20, aTrans != nullptr, false);
  // With a transaction the section is zeroed, which is the state of a table without blocks.
  // Without one the stored numbers stay as they are.
  if (aTrans) std::memset(ha->Header + reHeaderSection, 0, 20);
}

const TzfRecordEngineClass& TzfStaticRecordEngine::ClassInfo() {
  static const TzfRecordEngineClass info(
      u"TzfStaticRecordEngine", &TzfBaseRecordEngine::ClassInfo(), nullptr, nullptr,
      [](TzfBaseRecordDescriptor* d, TzfFieldsDescriptor* f, TzfBaseTransaction* t,
         const TzfBlockAccessList& l) -> std::unique_ptr<TzfBaseRecordEngine> {
        return std::make_unique<TzfStaticRecordEngine>(d, f, t, l);
      },
      &TzfStaticRecordEngine::CheckValidEngineDescriptor);
  return info;
}

void TzfStaticRecordEngine::CheckValidEngineDescriptor(TzfBaseTableDescriptor& aTable) {
  const int32_t len = aTable.tdFieldsDescriptor ? aTable.tdFieldsDescriptor->GetRecordLength() : 0;
  // One record needs the 32 header bytes, 1 bitmap byte and its own length, so 33 is added: a
  // record of 100 bytes needs at least 133, just what zfStaticGeometry accepts for one slot.
  zfFitRecordFileBlockSize(aTable, uint32_t(len) + 33);
}

uint32_t TzfStaticRecordEngine::Section(TzfBaseTransaction* aTrans, uint32_t aOffset) {
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(breDataFile->HeaderAccess(aTrans, false));
  return zfGetLE32(ha->Header + reHeaderSection + aOffset);
}

// Gets a block and makes sure that it is the data block it should be. On success the caller owns
// the duty to call aRm with it; on a failed check it has already been released when the exception
// leaves. aMarkDirty must be true if the caller is going to write to the block.
PzfBlock TzfStaticRecordEngine::FetchBlock(TzfBaseTransaction* aTrans, TzfBlockNumber aBlock, bool aMarkDirty,
                                           TzfReleaseMethod& aRm) {
  if (!breDataFile->ValidBlock(aBlock, aTrans)) {
    throw EzfStaticRecordEngineException(
        zfErrBlockNumberOutOfRange, u"Block number is either < 0, or >= number of blocks in file [%s, block %d]%s",
        {breDataFile->TableFileName(), int64_t(aBlock), zfBlockOutsideFileRemedy(breDataFile->TableFileName())});
  }
  PzfBlock p = breDataFile->GetBlock(aTrans, aBlock, bseID, aMarkDirty, aRm);
  if (zfGetBlockSignature(p) != kzfStaticDataBlockSignature || zfGetThisBlock(p) != aBlock) {
    aRm(p);
    throw EzfStaticRecordEngineException(zfErrNotADataBlock,
                                         u"Block just read from file is not a valid data block [%s, block %d]",
                                         {breDataFile->TableFileName(), int64_t(aBlock)});
  }
  return p;
}

// Checks only the slot number against the geometry. Whether the block exists is left to
// FetchBlock, and whether the slot holds a record to the caller.
void TzfStaticRecordEngine::SplitRef(int64_t aRefNr, TzfBlockNumber& aBlock, uint32_t& aSlot) const {
  aBlock = zfRefBlock(aRefNr);
  aSlot = zfRefSlot(aRefNr);
  if (aSlot == 0 || aSlot > reGeometry.RecsPerBlock) {
    throw EzfStaticRecordEngineException(zfErrInvalidRecordRef,
                                         u"Number is not a valid ZofrinDB record reference number [%s, ref %d]",
                                         {breDataFile->TableFileName(), aRefNr});
  }
}

void TzfStaticRecordEngine::RaiseDeleted(int64_t aRefNr) const {
  throw EzfStaticRecordEngineException(zfErrKeyOrRecDeleted,
                                       u"Record has been deleted, cannot read/delete/update it [%s, ref %d]",
                                       {breDataFile->TableFileName(), aRefNr});
}

// Stores the record in the first block that has a free slot, or in a new block added at the end of
// the data chain when there is none. The new reference number is set last, so a failed insert
// leaves aRefNr unchanged.
void TzfStaticRecordEngine::AddRecord(TzfBaseTransaction* aTrans, int64_t& aRefNr, const uint8_t* aRecData) {
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(breDataFile->HeaderAccess(aTrans, true));
  uint8_t* sec = ha->Header + reHeaderSection;
  TzfReleaseMethod rm;
  PzfBlock b = nullptr;
  TzfBlockNumber n = zfGetLE32(sec + kSecFreeHead);
  if (n != 0) {
    b = FetchBlock(aTrans, n, true, rm);
  } else {
    // The free total and the head of the free chain must agree: no block on the chain means no
    // free slot anywhere.
    ZF_ASSERT(zfGetLE32(sec + kSecFree) == 0, kUnit);
    b = ha->GetNewBlock(aTrans, bseID, rm);
    n = zfGetThisBlock(b);
    const TzfBlockNumber last = zfGetLE32(sec + kSecLast);
    zfStaticInitBlock(b, reGeometry, n, last);
    // The new block already points back to the old last block; here the old one gets its forward
    // link. In an empty table there is no such block, and the new one becomes the first as well.
    if (last != 0) {
      TzfReleaseMethod lrm;
      PzfBlock lb = FetchBlock(aTrans, last, true, lrm);
      ZF_ASSERT(zfGetLE32(lb + 16) == 0, kUnit);
      zfPutLE32(lb + 16, n);
      lrm(lb);
    } else {
      ZF_ASSERT(zfGetLE32(sec + kSecFirst) == 0, kUnit);
      zfPutLE32(sec + kSecFirst, n);
    }
    zfPutLE32(sec + kSecLast, n);
    zfPutLE32(sec + kSecFreeHead, n);
    // Adds only the slots that the free chain can reach, the same number CheckTable expects. The
    // record about to be stored is subtracted further down: a first block of 40 slots brings the
    // total to 40, then 39.
    zfPutLE32(sec + kSecFree, zfGetLE32(sec + kSecFree) + LinkedSlots(reGeometry));
  }
  const uint32_t slot = zfStaticStoreRecord(b, reGeometry, aRecData);
  if (slot == 0) {
    rm(b);
    throw EzfStaticRecordEngineException(zfErrFileCorrupt, u"A block of the free-slot chain is full [%s, block %d]",
                                         {breDataFile->TableFileName(), int64_t(n)});
  }
  // The record took the block's last free slot, so the block leaves the chain. It is the chain's
  // head, which makes removal a matter of moving the head to the next block; its own link is
  // cleared.
  if (zfGetLE16(b + 28) == 0) {
    zfPutLE32(sec + kSecFreeHead, zfGetLE32(b + 24));
    zfPutLE32(b + 24, 0);
  }
  rm(b);
  zfPutLE32(sec + kSecCount, zfGetLE32(sec + kSecCount) + 1);
  zfPutLE32(sec + kSecFree, zfGetLE32(sec + kSecFree) - 1);
  ZF_ASSERT((zfGetLE32(sec + kSecFree) == 0) == (zfGetLE32(sec + kSecFreeHead) == 0), kUnit);
  aRefNr = zfMakeRefNr(n, slot);
}

// Resolves a reference number to a block that holds a live record in that slot. The caller must
// release the block; if the slot is free, it is released here before the exception is thrown.
PzfBlock TzfStaticRecordEngine::FetchRecordBlock(TzfBaseTransaction* aTrans, int64_t aRefNr, bool aMarkDirty,
                                                TzfBlockNumber& aBlock, uint32_t& aSlot, TzfReleaseMethod& aRm) {
  SplitRef(aRefNr, aBlock, aSlot);
  PzfBlock b = FetchBlock(aTrans, aBlock, aMarkDirty, aRm);
  if (!zfStaticSlotInUse(b, aSlot)) {
    aRm(b);
    RaiseDeleted(aRefNr);
  }
  return b;
}

// Frees the slot and puts its block back on the free chain if it was full. A block that loses its
// last record stays in both chains, and its slots are used again by later inserts.
void TzfStaticRecordEngine::DeleteRecord(TzfBaseTransaction* aTrans, int64_t aRefNr) {
  TzfBlockNumber n;
  uint32_t slot;
  TzfReleaseMethod rm;
  PzfBlock b = FetchRecordBlock(aTrans, aRefNr, true, n, slot, rm);
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(breDataFile->HeaderAccess(aTrans, true));
  uint8_t* sec = ha->Header + reHeaderSection;
  // Must be tested before the slot is freed, as afterwards the block always has a first free slot.
  // Only a full block is added; one with a free slot is on the chain already, and adding it again
  // would break the links.
  if (zfGetLE16(b + 28) == 0) {
    zfPutLE32(b + 24, zfGetLE32(sec + kSecFreeHead));
    zfPutLE32(sec + kSecFreeHead, n);
  }
  zfStaticFreeSlot(b, reGeometry, slot);
  rm(b);
  zfPutLE32(sec + kSecFree, zfGetLE32(sec + kSecFree) + 1);
  zfPutLE32(sec + kSecCount, zfGetLE32(sec + kSecCount) - 1);
}

void TzfStaticRecordEngine::ReadRecord(TzfBaseTransaction* aTrans, int64_t aRefNr, uint8_t* aRecData) {
  TzfBlockNumber n;
  uint32_t slot;
  TzfReleaseMethod rm;
  PzfBlock b = FetchRecordBlock(aTrans, aRefNr, false, n, slot, rm);
  // A null aRecData turns the call into a mere check that the record exists, which throws if it
  // does not.
  if (aRecData) std::memcpy(aRecData, b + reGeometry.SlotOffset(slot), breRecordLength);
  rm(b);
}

// Gives the buffer manager hints for at most three coming references. Bad numbers are skipped
// without an error, since this only prepares reads and ReadRecord does the real checking.
void TzfStaticRecordEngine::PrefetchRecords(const int64_t* aRefs, uint32_t aCount) {
  // Next read: the block's first line (signature, slot bitmap) and the record; then the cache
  // block, then the block object.
  static constexpr TzfPrefetchStage kStages[] = {TzfPrefetchStage::tbpMemory, TzfPrefetchStage::tbpCacheBlock,
                                                 TzfPrefetchStage::tbpObject};
  TzfBlockPrefetch hints[std::size(kStages)];
  uint32_t n = 0;
  for (uint32_t i = 0; i < aCount && i < std::size(kStages); ++i) {
    const TzfBlockNumber block = zfRefBlock(aRefs[i]);
    const uint32_t slot = zfRefSlot(aRefs[i]);
    if (aRefs[i] <= 0 || slot == 0 || slot > reGeometry.RecsPerBlock) continue;
    hints[n].Block = block;
    // The stage follows the position in aRefs, not the number of hints kept: if the first
    // reference is skipped, the second still gets the cache-block stage.
    hints[n].Stage = kStages[i];
    hints[n].Offset = reGeometry.SlotOffset(slot);
    hints[n].Length = uint16_t(std::min<uint32_t>(breRecordLength, 0xFFFF));
    ++n;
  }
  breDataFile->baFile->fiBufMgr->PrefetchBlocks(breDataFile->baFile, hints, n);
}

// Overwrites the record in its slot, so the reference number, bitmap, counts and both chains stay
// as they are.
void TzfStaticRecordEngine::UpdateRecord(TzfBaseTransaction* aTrans, int64_t aRefNr, const uint8_t* aNewRecord,
                                         uint8_t* aOldRecord) {
  TzfBlockNumber n;
  uint32_t slot;
  TzfReleaseMethod rm;
  PzfBlock b = FetchRecordBlock(aTrans, aRefNr, true, n, slot, rm);
  uint8_t* rec = b + reGeometry.SlotOffset(slot);
  // The old content has to be saved before the copy below replaces it.
  if (aOldRecord) std::memcpy(aOldRecord, rec, breRecordLength);
  std::memcpy(rec, aNewRecord, breRecordLength);
  rm(b);
}

uint32_t TzfStaticRecordEngine::GetRecordCount(TzfBaseTransaction* aTrans) { return Section(aTrans, kSecCount); }

// Calls aBlock for each data block from aStart on, in either direction, until it returns false or
// the chain ends; a start of 0 gives no call. The block is held just for the call, unless
// aStoppedIn is given: then the block in which the walk stopped is handed over, still held.
void TzfStaticRecordEngine::WalkChain(TzfBaseTransaction* aTrans, TzfBlockNumber aStart, bool aBackward,
                                      const std::function<bool(TzfBlockNumber, PzfBlock)>& aBlock,
                                      TzfHeldBlock* aStoppedIn) {
  // The chain cannot be longer than the file: read once the walk goes past its second block (a
  // step that goes on in the next block reads no header).
  uint32_t limit = 0;
  uint32_t steps = 0;
  for (TzfBlockNumber n = aStart; n != 0;) {
    // With 10 used blocks in the file, an eleventh step proves that the links run in a circle. A
    // shorter walk pays nothing for this test, as the header is read at the third step.
    if (++steps == 3) {
      std::unique_ptr<TzfBaseFileHeaderAccess> ha(breDataFile->HeaderAccess(aTrans, false));
      limit = ha->UsedBlockCount();
    }
    if (steps > 2 && steps > limit) {
      throw EzfStaticRecordEngineException(zfErrFileCorrupt, u"The data-block chain loops [%s, block %d]",
                                           {breDataFile->TableFileName(), int64_t(n)});
    }
    if (steps > 1) zfCheckTimeout();
    TzfReleaseMethod rm;
    PzfBlock b = FetchBlock(aTrans, n, false, rm);
    // Read while the block is held, since it may not be touched after its release.
    const TzfBlockNumber next = zfGetLE32(b + (aBackward ? 20 : 16));
    bool more;
    try {
      more = aBlock(n, b);
    } catch (...) {
      rm(b);
      throw;
    }
    if (!more && aStoppedIn) {
      // The release duty moves to aStoppedIn together with the block, which is why this path
      // returns without calling rm.
      aStoppedIn->Drop();
      aStoppedIn->Block = b;
      aStoppedIn->Release = rm;
      return;
    }
    rm(b);
    if (!more) return;
    n = next;
  }
}

// Finds the nearest record after or before slot aFrom, crossing into further blocks as needed, and
// leaves aRefNr at 0 if there is none. The slot aFrom itself is not looked at. Going backward it
// must be at least 1, because from - 1 would wrap around at 0.
void TzfStaticRecordEngine::StepFrom(TzfBaseTransaction* aTrans, TzfBlockNumber aStart, uint32_t aFrom, bool aBackward,
                                     int64_t& aRefNr, uint8_t* aRecData, TzfHeldBlock* aStoppedIn) {
  aRefNr = 0;
  uint32_t from = aFrom;
  WalkChain(
      aTrans, aStart, aBackward,
      [&](TzfBlockNumber n, PzfBlock b) {
        if (aBackward) {
          for (uint32_t s = from - 1; s >= 1; --s) {
            if (!zfStaticSlotInUse(b, s)) continue;
            aRefNr = zfMakeRefNr(n, s);
            if (aRecData) std::memcpy(aRecData, b + reGeometry.SlotOffset(s), breRecordLength);
            return false;
          }
          // Further blocks are searched whole: one past the last slot when going backward, and 0
          // when going forward. With 40 slots, 41 makes the next block start at slot 40.
          from = reGeometry.RecsPerBlock + 1;
        } else {
          for (uint32_t s = from + 1; s <= reGeometry.RecsPerBlock; ++s) {
            if (!zfStaticSlotInUse(b, s)) continue;
            aRefNr = zfMakeRefNr(n, s);
            if (aRecData) std::memcpy(aRecData, b + reGeometry.SlotOffset(s), breRecordLength);
            return false;
          }
          from = 0;
        }
        return true;
      },
      aStoppedIn);
}

// Starts at the first data block for reference 0. The record at aFromRefNr may have been deleted
// in the meantime: just its place counts, so a loop can delete each record it reads and go on from
// there.
void TzfStaticRecordEngine::ReadNextRecord(TzfBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                           uint8_t* aRecData) {
  TzfBlockNumber start = 0;
  uint32_t from = 0;
  if (aFromRefNr == 0) {
    start = Section(aTrans, kSecFirst);
  } else {
    SplitRef(aFromRefNr, start, from);
  }
  StepFrom(aTrans, start, from, false, aRefNr, aRecData);
}

void TzfStaticRecordEngine::ReadPrevRecord(TzfBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                           uint8_t* aRecData) {
  TzfBlockNumber start = 0;
  // One past the last slot, so that the last slot of the last block is included when no starting
  // reference is given.
  uint32_t from = reGeometry.RecsPerBlock + 1;
  if (aFromRefNr == 0) {
    start = Section(aTrans, kSecLast);
  } else {
    SplitRef(aFromRefNr, start, from);
  }
  StepFrom(aTrans, start, from, true, aRefNr, aRecData);
}

// Makes one step from aPlace, if possible inside the block the place still holds, which saves
// fetching it. Without a reference or a held block the base class makes the step and the block it
// arrives in is then held for the next one. When no record is left, aRefNr is 0.
void TzfStaticRecordEngine::StepInStorageOrder(TzfBaseTransaction* aTrans, TzfStoragePlace& aPlace, bool aBackward,
                                               bool aInclusive, int64_t& aRefNr, uint8_t* aRecData) {
  aRefNr = 0;
  if (aPlace.RefNr != 0) {
    TzfBlockNumber n;
    uint32_t slot;
    SplitRef(aPlace.RefNr, n, slot);
    TzfHeldBlock held;
    held.Block = HeldBlock(aPlace, aTrans, n, held.Release);
    if (const PzfBlock b = held.Block) {
      uint32_t s = slot;
      // An inclusive step returns the place's own record if it is still there; if it has been
      // deleted, the search goes on to the next one in the given direction.
      if (!(aInclusive && zfStaticSlotInUse(b, s))) {
        do s = aBackward ? s - 1 : s + 1;
        while (s >= 1 && s <= reGeometry.RecsPerBlock && !zfStaticSlotInUse(b, s));
      }
      if (s >= 1 && s <= reGeometry.RecsPerBlock) {
        if (aRecData) std::memcpy(aRecData, b + reGeometry.SlotOffset(s), breRecordLength);
        aRefNr = zfMakeRefNr(n, s);
        aPlace.Reset(aRefNr);
        return;
      }
      // The block holds no more: on from its neighbour, which its (unchanged) link names, without
      // taking this block again; the place remembers the block the step arrives in as fetched.
      const TzfBlockNumber next = zfGetLE32(b + (aBackward ? 20 : 16));
      held.Drop();
      // At the end of the chain the place is left on its last record, so a later step can go on
      // from there.
      if (next == 0) return;
      const uint64_t serial = HoldSerial();
      TzfHeldBlock stoppedIn;
      StepFrom(aTrans, next, aBackward ? reGeometry.RecsPerBlock + 1 : 0, aBackward, aRefNr, aRecData, &stoppedIn);
      if (aRefNr == 0) return;
      aPlace.Reset(aRefNr);
      HoldTaken(aPlace, aTrans, zfRefBlock(aRefNr), stoppedIn.Block, stoppedIn.Release, serial);
      return;
    }
  }
  TzfBaseRecordEngine::StepInStorageOrder(aTrans, aPlace, aBackward, aInclusive, aRefNr, aRecData);
  if (aRefNr == 0) return;
  const TzfBlockNumber found = zfRefBlock(aRefNr);
  HoldBlock(aPlace, aTrans, found, [&](TzfReleaseMethod& aRm) { return FetchBlock(aTrans, found, false, aRm); });
}

// Visits records until the visitor returns false or none is left. StepInStorageOrder brings the
// run into each block, and the inner loop then reads the rest of that block directly: for a full
// block of 40 slots that is one step and 39 direct reads.
void TzfStaticRecordEngine::StepsInStorageOrder(TzfBaseTransaction* aTrans, TzfStoragePlace& aPlace, bool aBackward,
                                                bool aInclusive, uint8_t* aRecData,
                                                const TzfStorageOrderVisit& aVisit) {
  // Only the first step may return the starting record; an inclusive second one would visit the
  // same record again.
  for (bool inclusive = aInclusive;; inclusive = false) {
    int64_t ref = 0;
    StepInStorageOrder(aTrans, aPlace, aBackward, inclusive, ref, aRecData);
    if (ref == 0 || !aVisit(ref, aRecData)) return;
    // The place holds the block it arrived in (reads of committed content): its further records
    // come from one taking of it, kept while the run reads them.
    TzfBlockNumber n;
    uint32_t s;
    SplitRef(ref, n, s);
    TzfHeldBlock held;
    held.Block = HeldBlock(aPlace, aTrans, n, held.Release);
    // If the place holds no block, each record comes from a separate step.
    if (!held.Block) continue;
    for (;;) {
      do s = aBackward ? s - 1 : s + 1;
      while (s >= 1 && s <= reGeometry.RecsPerBlock && !zfStaticSlotInUse(held.Block, s));
      if (s < 1 || s > reGeometry.RecsPerBlock) break;  // on from the block's neighbour
      if (aRecData) std::memcpy(aRecData, held.Block + reGeometry.SlotOffset(s), breRecordLength);
      ref = zfMakeRefNr(n, s);
      // The place moves before the visit, so when the visitor stops the run it stands on the
      // record visited last.
      aPlace.Reset(ref);
      if (!aVisit(ref, aRecData)) return;
    }
  }
}

// Shared by both directions. aRefNr names the record at which the callback stopped the walk and
// stays 0 if the walk ran to its end.
TzfRecordIteratorResult TzfStaticRecordEngine::IterateDir(TzfBaseTransaction* aTrans, int64_t& aRefNr,
                                                          uint8_t** aData, const TzfRecordIterator& aIterator,
                                                          void* aCookie, IzfFilterEvaluation* aFilter,
                                                          bool aBackward) {
  TzfRecordIteratorResult result = TzfRecordIteratorResult::rirContinue;
  // A whole walk reads one chain: the write-out view it is served at its start, to its end.
  const TzfWriteOutViewPin pin(breDataFile->baFile, aTrans);
  aTrans = pin.Reader();
  aRefNr = 0;
  const uint32_t rpb = reGeometry.RecsPerBlock;
  WalkChain(aTrans, Section(aTrans, aBackward ? kSecLast : kSecFirst), aBackward, [&](TzfBlockNumber n, PzfBlock b) {
    const uint32_t count = zfGetLE16(b + 30);
    uint32_t seen = 0;
    for (uint32_t i = 1; i <= rpb && seen < count; ++i) {
      CheckTimeoutAtSlot(i);
      const uint32_t s = aBackward ? rpb + 1 - i : i;
      if (!zfStaticSlotInUse(b, s)) continue;
      // Counted before the filter is asked, as the block's count includes rejected records. This
      // lets the loop leave the block after its last record instead of testing the empty slots
      // behind it.
      ++seen;
      uint8_t* rec = b + reGeometry.SlotOffset(s);
      if (zfFilterRejects(aFilter, rec)) continue;
      const uint8_t* passed = rec;
      if (aData && *aData) {
        std::memcpy(*aData, rec, breRecordLength);
        passed = *aData;
      } else if (aData) {
        *aData = rec;
      }
      result = aIterator(aCookie, zfMakeRefNr(n, s), passed);
      if (result == TzfRecordIteratorResult::rirStop) {
        aRefNr = zfMakeRefNr(n, s);
        return false;
      }
    }
    return true;
  });
  return result;
}

TzfRecordIteratorResult TzfStaticRecordEngine::Iterate(TzfBaseTransaction* aTrans, int64_t& aRefNr, uint8_t** aData,
                                                       const TzfRecordIterator& aIterator, void* aCookie,
                                                       IzfFilterEvaluation* aFilter) {
  return IterateDir(aTrans, aRefNr, aData, aIterator, aCookie, aFilter, false);
}

TzfRecordIteratorResult TzfStaticRecordEngine::IterateBackward(TzfBaseTransaction* aTrans, int64_t& aRefNr,
                                                               uint8_t** aData, const TzfRecordIterator& aIterator,
                                                               void* aCookie, IzfFilterEvaluation* aFilter) {
  return IterateDir(aTrans, aRefNr, aData, aIterator, aCookie, aFilter, true);
}

// Finds the 1-based position of a record among those the filter accepts, counted from the last
// record if aFlipOrder is set. It gives zfErrNoCurrRec if the slot is free or the filter rejects
// the record, and zfErrEOF if its block is not on the data chain.
uint32_t TzfStaticRecordEngine::RecNoGet(TzfBaseTransaction* aTrans, int64_t aRefNr, IzfFilterEvaluation* aFilter,
                                         uint32_t& aRecNo, bool aFlipOrder) {
  TzfBlockNumber target;
  // A whole walk reads one chain: the write-out view it is served at its start, to its end.
  const TzfWriteOutViewPin pin(breDataFile->baFile, aTrans);
  aTrans = pin.Reader();
  uint32_t slot;
  SplitRef(aRefNr, target, slot);
  const bool filtered = aFilter && aFilter->IsActive();
  const uint32_t rpb = reGeometry.RecsPerBlock;
  uint32_t pos = 0, result = zfErrEOF;
  aRecNo = 0;
  WalkChain(aTrans, Section(aTrans, aFlipOrder ? kSecLast : kSecFirst), aFlipOrder, [&](TzfBlockNumber n, PzfBlock b) {
    // Without an active filter a whole block is passed by adding its count. With blocks of 40 and
    // 25 records before the target block, its third record gets number 40 + 25 + 2 + 1 = 68.
    if (n != target && !filtered) {
      pos += zfGetLE16(b + 30);
      return true;
    }
    for (uint32_t i = 1; i <= rpb; ++i) {
      CheckTimeoutAtSlot(i);
      const uint32_t s = aFlipOrder ? rpb + 1 - i : i;
      if (!zfStaticSlotInUse(b, s)) continue;
      const bool accepted = !zfFilterRejects(aFilter, b + reGeometry.SlotOffset(s));
      if (n == target && s == slot) {
        if (!accepted) break;
        aRecNo = pos + 1;
        result = 0;
        return false;
      }
      if (accepted) ++pos;
    }
    if (n == target) {
      result = zfErrNoCurrRec;
      return false;
    }
    return true;
  });
  return result;
}

// The reverse of RecNoGet: finds the record at a 1-based position, and gives zfErrEOF for position
// 0 or one past the end.
uint32_t TzfStaticRecordEngine::RecNoSet(TzfBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                                         IzfFilterEvaluation* aFilter, bool aFlipOrder) {
  aRefNr = 0;
  if (aRecNo == 0) return zfErrEOF;
  // A whole walk reads one chain: the write-out view it is served at its start, to its end.
  const TzfWriteOutViewPin pin(breDataFile->baFile, aTrans);
  aTrans = pin.Reader();
  const bool filtered = aFilter && aFilter->IsActive();
  const uint32_t rpb = reGeometry.RecsPerBlock;
  uint32_t pos = 0;
  WalkChain(aTrans, Section(aTrans, aFlipOrder ? kSecLast : kSecFirst), aFlipOrder, [&](TzfBlockNumber n, PzfBlock b) {
    const uint32_t count = zfGetLE16(b + 30);
    // Position 50 with blocks of 40 and 25 records: 40 is less than 50, so the first block is
    // passed; 65 is not, so the second is searched for its tenth record. A filter makes the counts
    // useless here, and each block is then searched.
    if (!filtered && pos + count < aRecNo) {
      pos += count;
      return true;
    }
    for (uint32_t i = 1; i <= rpb; ++i) {
      CheckTimeoutAtSlot(i);
      const uint32_t s = aFlipOrder ? rpb + 1 - i : i;
      if (!zfStaticSlotInUse(b, s) || zfFilterRejects(aFilter, b + reGeometry.SlotOffset(s))) continue;
      if (++pos == aRecNo) {
        aRefNr = zfMakeRefNr(n, s);
        return false;
      }
    }
    return true;
  });
  return aRefNr != 0 ? 0 : zfErrEOF;
}

TzfRecordIteratorResult TzfStaticRecordEngine::RecoverIterate(const uint8_t* aBlock, TzfBlockNumber aBlockNumber,
                                                              const uint8_t** aData,
                                                              const TzfRecordIterator& aIterator, void* aCookie,
                                                              TzfRecoverStats* aStats) {
  // A buffer supplied by the caller must be noted now, because zfStaticRecoverBlock overwrites
  // *aData with the address of each record.
  uint8_t* copy = aData && *aData ? const_cast<uint8_t*>(*aData) : nullptr;
  return zfStaticRecoverBlock(aBlock, reGeometry, aBlockNumber, aData, copy, aIterator, aCookie, aStats);
}

// Offers the content of all free slots of an undamaged block, including slots that have not held a
// record yet. In a damaged block the bitmap cannot tell deleted records from live ones, so nothing
// is offered.
void TzfStaticRecordEngine::RecoverDeletedIterate(const uint8_t* aBlock, TzfBlockNumber aBlockNumber,
                                                  const TzfRecordIterator& aIterator) {
  if (!aBlock || !zfCheckStaticBlock(aBlock, reGeometry, aBlockNumber).Valid) return;
  std::vector<uint8_t> record(reGeometry.RecordLength);
  for (uint32_t n = 1; n <= reGeometry.RecsPerBlock; ++n) {
    CheckTimeoutAtSlot(n);
    if (zfStaticSlotInUse(aBlock, n)) continue;
    const uint32_t off = reGeometry.SlotOffset(n);
    std::memcpy(record.data(), aBlock + off, reGeometry.RecordLength);
    // The free-chain link has replaced the first bytes of the old record, so they are zeroed
    // instead of being passed on as data. For a record of 100 bytes 4 are lost and 96 remain.
    std::memset(record.data(), 0, std::min<size_t>(SlotLinkWidth(reGeometry, off), record.size()));
    if (aIterator(nullptr, 0, record.data()) == TzfRecordIteratorResult::rirStop) return;
  }
}

bool TzfStaticRecordEngine::IsOwnRecordBlock(const uint8_t* aBlock, TzfBlockNumber aBlockNumber, bool) {
  // No other owner signs its blocks so.
  return aBlock && zfGetBlockSignature(aBlock) == kzfStaticDataBlockSignature && zfGetThisBlock(aBlock) == aBlockNumber;
}

// Reads a single record as if a walk had reached it. A record that the filter rejects gives
// rirContinue without a call.
TzfRecordIteratorResult TzfStaticRecordEngine::ReadRecordForIterate(TzfBaseTransaction* aTrans, int64_t aRefNr,
                                                                    uint8_t** aData,
                                                                    const TzfRecordIterator& aIterator, void* aCookie,
                                                                    IzfFilterEvaluation* aFilter) {
  ZF_ASSERT(!aFilter || aFilter->IsActive(), kUnit);
  TzfBlockNumber n;
  uint32_t slot;
  TzfReleaseMethod rm;
  PzfBlock b = FetchRecordBlock(aTrans, aRefNr, false, n, slot, rm);
  uint8_t* rec = b + reGeometry.SlotOffset(slot);
  TzfRecordIteratorResult r = TzfRecordIteratorResult::rirContinue;
  try {
    if (!zfFilterRejects(aFilter, rec)) {
      // Points into the block, which is released after the callback, so the pointer must not be
      // kept beyond the call.
      if (aData) *aData = rec;
      r = aIterator(aCookie, aRefNr, rec);
    }
  } catch (...) {
    rm(b);
    throw;
  }
  rm(b);
  return r;
}

// Lets aCallback change each record in its slot. The block numbers are collected first because
// WalkChain fetches its blocks without marking them dirty; each is then fetched again for writing.
void TzfStaticRecordEngine::ReplaceAllRecords(TzfBaseTransaction* aTrans, const TzfGetRecordCallback& aCallback) {
  std::vector<TzfBlockNumber> blocks;
  WalkChain(aTrans, Section(aTrans, kSecFirst), false, [&](TzfBlockNumber n, PzfBlock) {
    blocks.push_back(n);
    return true;
  });
  for (TzfBlockNumber n : blocks) {
    zfCheckTimeout();
    TzfReleaseMethod rm;
    PzfBlock b = FetchBlock(aTrans, n, true, rm);
    const uint32_t count = zfGetLE16(b + 30);
    uint32_t seen = 0;
    uint32_t code = 0;
    try {
      for (uint32_t s = 1; s <= reGeometry.RecsPerBlock && seen < count && code == 0; ++s) {
        CheckTimeoutAtSlot(s);
        if (!zfStaticSlotInUse(b, s)) continue;
        ++seen;
        // A result other than 0 ends the loop. The block is released before the error is raised,
        // and records changed earlier keep their new content.
        code = aCallback(b + reGeometry.SlotOffset(s));
      }
    } catch (...) {
      rm(b);
      throw;
    }
    rm(b);
    zfRaiseIfError(code);
  }
}

// Checks each block, then the links between them, then the header totals, and returns the first
// problem as text. A block that FetchBlock refuses, or a data chain that loops, raises an
// exception instead.
rtl::UnicodeString TzfStaticRecordEngine::CheckTable(TzfBaseTransaction* aTrans) {
  rtl::UnicodeString problem;
  uint32_t records = 0, free = 0;
  TzfBlockNumber prev = 0;
  std::vector<TzfBlockNumber> withFree;
  WalkChain(aTrans, Section(aTrans, kSecFirst), false, [&](TzfBlockNumber n, PzfBlock b) {
    const TzfStaticBlockCheck c = zfCheckStaticBlock(b, reGeometry, n);
    if (!c.Valid) problem = u"block " + rtl::IntToStr(n) + u": " + c.Problem;
    else if (zfGetLE32(b + 20) != prev) problem = u"block " + rtl::IntToStr(n) + u": previous link";
    records += zfGetLE16(b + 30);
    free += LinkedSlots(reGeometry) - zfGetLE16(b + 30);
    if (zfGetLE16(b + 28) != 0) withFree.push_back(n);
    prev = n;
    return problem.empty();
  });
  if (!problem.empty()) return problem;
  // For an empty table prev is still 0, which is also what the header holds then.
  if (prev != Section(aTrans, kSecLast)) return u"last block";
  if (records != Section(aTrans, kSecCount)) return u"record count";
  if (free != Section(aTrans, kSecFree)) return u"free slot count";
  // The free-slot chain holds exactly the blocks with a free slot.
  std::vector<TzfBlockNumber> chain;
  // Collects at most one block more than expected: that is enough to make the lists differ, and it
  // ends the loop if the chain runs in a circle.
  for (TzfBlockNumber n = Section(aTrans, kSecFreeHead); n != 0 && chain.size() <= withFree.size();) {
    chain.push_back(n);
    TzfReleaseMethod rm;
    PzfBlock b = FetchBlock(aTrans, n, false, rm);
    n = zfGetLE32(b + 24);
    rm(b);
  }
  // Deletes put blocks at the front of the free chain, so its order differs from that of the data
  // chain. Only the sets of blocks are compared, and a block listed twice still shows.
  std::sort(chain.begin(), chain.end());
  std::sort(withFree.begin(), withFree.end());
  if (chain != withFree) return u"free-slot chain";
  return {};
}

namespace {
void Init() {
  // The same class object is registered under two names, so either name leads to this engine.
  TzfBaseSubEngine::RegisterEngine(TzfStaticRecordEngine::ClassInfo(), zfDefaultEngineName);
  TzfBaseSubEngine::RegisterEngine(TzfStaticRecordEngine::ClassInfo(), u"Static");
}
void Fini() { TzfBaseSubEngine::UnregisterEngine(TzfStaticRecordEngine::ClassInfo()); }
}  // namespace

rtl::TUnitInit& zfseRecordEngineStaticUnit() {
  static rtl::TUnitInit unit("zfseRecordEngineStatic", &Init, &Fini);
  return unit;
}

}  // namespace zf
