/*
 * Stores variable-length segments in data blocks and finds room for new ones through a directory
 * held on disk and mirrored in memory. An allocation takes the last element of heByFreeSpace, the
 * listed block with the most room, or formats a new block. The block heap then raises its change
 * event, and BlockHeapChanged updates the management block, the entry vectors and both lookup
 * containers together. That event carries no transaction, so heCurrentTrans must be set before a
 * call that changes a block.
 */
#include "storage/zfseHeapEngineCached.h"

#include <algorithm>
#include <cstring>

#include "foundation/zfllErrors.h"

namespace zf {

namespace {
constexpr const char* kUnit = "zfseHeapEngineCached";
constexpr uint32_t kMgmtNext = 16, kMgmtCount = 20, kMgmtEntries = 22;
}  // namespace

TzfCachedHeapEngine::TzfCachedHeapEngine(int32_t aID, TzfBlockAccess* aDataFile,
                                         std::unique_ptr<TzfHeapHeaderHandler> aHandler)
    : bseID(aID), bheDataFile(aDataFile), bheHeaderHandler(std::move(aHandler)) {
  ZF_ASSERT(aDataFile != nullptr && bheHeaderHandler != nullptr, "zfsrHeapEngineBase");
  // A plain back pointer: the engine owns the handler, so the handler does not outlive what it
  // points to.
  bheHeaderHandler->hhhEngine = this;
  const uint32_t u = aDataFile->BlockSizeBytes();
  bheBlockHeapEngine = std::make_unique<TzfNonfragmentingBlockHeapEngine>(u, bheHeaderHandler->HeaderSize());
  // The event passes the block and its counts but no transaction; BlockHeapChanged takes that from
  // heCurrentTrans.
  bheBlockHeapEngine->bbheOnChanged = [this](PzfBlock b, uint16_t c, uint16_t f, uint16_t r) {
    BlockHeapChanged(b, c, f, r);
  };
  // Six bytes an entry after the 22 fixed ones: a block of 4096 bytes holds (4096 - 22) / 6 = 679
  // entries, the remainder staying unused.
  heMaxEntries = uint16_t((u - kMgmtEntries) / 6);
}

TzfCachedHeapEngine::~TzfCachedHeapEngine() = default;

// Hands out a block only after its number, signature and stored block number have been checked.
// The caller has to release it with aRm after a normal return; when a check throws, nothing is
// left held.
PzfBlock TzfCachedHeapEngine::ReadHeapBlock(TzfBaseTransaction* aTrans, TzfBlockNumber aBlock, bool aMarkDirty,
                                            const TzfBlockSignature& aSignature, uint32_t aCode,
                                            TzfReleaseMethod& aRm) {
  if (!bheDataFile->ValidBlock(aBlock, aTrans)) {
    throw EzfCachedHeapEngineException(zfErrBlockNumberOutOfRange,
                                       u"Block number is either < 0, or >= number of blocks in file [%s, block %d]%s",
                                       {bheDataFile->TableFileName(), int64_t(aBlock),
                                        zfBlockOutsideFileRemedy(bheDataFile->TableFileName())});
  }
  PzfBlock p = bheDataFile->GetBlock(aTrans, aBlock, bseID, aMarkDirty, aRm);
  // The stored number is compared as well as the signature, so a heap block of the right type that
  // carries another block's number is refused too.
  if (zfGetBlockSignature(p) != aSignature || zfGetThisBlock(p) != aBlock) {
    aRm(p);
    throw EzfCachedHeapEngineException(aCode, u"Block just read from file is not a valid heap block [%s, block %d]",
                                       {bheDataFile->TableFileName(), int64_t(aBlock)});
  }
  return p;
}

PzfBlock TzfCachedHeapEngine::ReadBlockHeap(TzfBaseTransaction* aTrans, TzfBlockNumber aBlock, bool aMarkDirty,
                                            TzfReleaseMethod& aRm) {
  return ReadHeapBlock(aTrans, aBlock, aMarkDirty, SigDataBlock(), zfErrNotAHeapBlock, aRm);
}

// Takes the lowest index with room, so gaps left in earlier management blocks are filled before
// the chain grows. 0xFFFF means that all are full or that there are none.
uint16_t TzfCachedHeapEngine::FirstNonFull() const {
  for (size_t i = 0; i < heManagmentBlocks.size(); ++i)
    if (heManagmentBlocks[i].Entries.size() < heMaxEntries) return uint16_t(i);
  return 0xFFFF;
}

void TzfCachedHeapEngine::LoadManagementBlocks(TzfBaseTransaction* aTrans) {
  if (heManagmentBlocksLoaded) return;
  // A load that threw halfway may have left partial contents behind, since the loaded flag is set
  // only at the end; each attempt therefore starts from empty containers.
  heManagmentBlocks.clear();
  heByBlockNumber.clear();
  heByFreeSpace.clear();
  TzfBaseTransaction* t = aTrans;
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(bheDataFile->HeaderAccess(t, false));
  // A chain without a loop cannot have more blocks than the file uses, so reaching this limit
  // proves a repeat and ends the walk.
  const uint32_t limit = ha->UsedBlockCount();
  for (uint32_t n = bheHeaderHandler->GetFirstManagementBlock(ha.get()); n != 0;) {
    if (heManagmentBlocks.size() >= limit) {
      throw EzfCachedHeapEngineException(zfErrFileCorrupt, u"The heap's management chain loops [%s, block %d]",
                                         {bheDataFile->TableFileName(), int64_t(n)});
    }
    TzfReleaseMethod rm;
    PzfBlock b = ReadHeapBlock(t, n, false, SigManagementBlock(), zfErrNotAHeapBlock, rm);
    const uint32_t count = zfGetLE16(b + kMgmtCount);
    const uint32_t next = zfGetLE32(b + kMgmtNext);
    // Checked before any entry is read, because a larger count would make the loop below read past
    // the end of the block.
    if (count > heMaxEntries) {
      rm(b);
      throw EzfCachedHeapEngineException(zfErrFileCorrupt, u"Heap management block holds too many entries [%s, block %d]",
                                         {bheDataFile->TableFileName(), int64_t(n)});
    }
    TManagement m{n, {}};
    for (uint32_t i = 0; i < count; ++i)
      m.Entries.push_back({zfGetLE32(b + kMgmtEntries + 6 * i), zfGetLE16(b + kMgmtEntries + 6 * i + 4)});
    rm(b);
    const size_t mi = heManagmentBlocks.size();
    for (size_t i = 0; i < m.Entries.size(); ++i) {
      // The position is the pair (management block index, entry index), which lets a change event
      // reach its entry without a search. Code that moves an entry has to update this pair.
      heByBlockNumber[m.Entries[i].Block] = {mi, i};
      heByFreeSpace.insert({m.Entries[i].Free, m.Entries[i].Block});
    }
    heManagmentBlocks.push_back(std::move(m));
    n = next;
  }
  heManagmentBlocksLoaded = true;
}

// Another transaction's rollback leaves the directory alone. For the current one, memory may hold
// changes the file no longer has, so everything is dropped and the next LoadManagementBlocks reads
// it again.
void TzfCachedHeapEngine::Rollback(TzfBaseTransaction* aTrans) {
  if (aTrans != heCurrentTrans) return;
  heManagmentBlocksLoaded = false;
  heManagmentBlocks.clear();
  heByBlockNumber.clear();
  heByFreeSpace.clear();
}

// Formats a fresh block and returns it still held, to be released with aRm. It is not entered in
// the directory here; that is left to BlockHeapChanged.
PzfBlock TzfCachedHeapEngine::NewDataBlock(TzfBaseTransaction* aTrans, TzfReleaseMethod& aRm) {
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(bheDataFile->HeaderAccess(aTrans, true));
  PzfBlock b = ha->GetNewBlock(aTrans, bseID, aRm);
  try {
    zfSetBlockSignature(b, SigDataBlock());
    // Clears the owner's own bytes behind the 16-byte common header. With a header size of 16 the
    // length is 0 and nothing is touched.
    std::memset(b + 16, 0, bheHeaderHandler->HeaderSize() - 16u);
    bheBlockHeapEngine->InitBlock(b);
    // Comes last because the handler is promised a block that is already formatted.
    bheHeaderHandler->DataBlockAdded(aTrans, ha.get(), b);
  } catch (...) {
    // If formatting or the owner's bookkeeping fails, the block goes back to the file while still
    // held and is then released, so no unused block stays allocated.
    ha->DeleteBlock(aTrans, b);
    aRm(b);
    throw;
  }
  return b;
}

// Appends an empty management block to the end of the chain and returns its number. The new block
// is always the last element of heManagmentBlocks, which BlockHeapChanged relies on.
uint32_t TzfCachedHeapEngine::NewManagementBlock(TzfBaseTransaction* aTrans) {
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(bheDataFile->HeaderAccess(aTrans, true));
  TzfReleaseMethod rm;
  PzfBlock b = ha->GetNewBlock(aTrans, bseID, rm);
  const uint32_t n = zfGetThisBlock(b);
  try {
    zfSetBlockSignature(b, SigManagementBlock());
    zfPutLE32(b + kMgmtNext, 0);
    zfPutLE16(b + kMgmtCount, 0);
    // The link to the new block sits in the former last block or, for the first one, in the root
    // field kept by the owner's handler.
    if (!heManagmentBlocks.empty()) {
      TzfReleaseMethod lrm;
      PzfBlock last = ReadHeapBlock(aTrans, heManagmentBlocks.back().Block, true, SigManagementBlock(),
                                    zfErrNotAHeapBlock, lrm);
      // The last block in memory must also be the last on disk; otherwise this write would cut off
      // the rest of the chain.
      ZF_ASSERT(zfGetLE32(last + kMgmtNext) == 0, kUnit);
      zfPutLE32(last + kMgmtNext, n);
      lrm(last);
    } else {
      ZF_ASSERT(bheHeaderHandler->GetFirstManagementBlock(ha.get()) == 0, kUnit);
      bheHeaderHandler->SetFirstManagementBlock(ha.get(), n);
    }
  } catch (...) {
    ha->DeleteBlock(aTrans, b);
    rm(b);
    throw;
  }
  rm(b);
  // Memory follows only after the disk blocks are linked, so an exception above leaves the vector
  // as it was.
  heManagmentBlocks.push_back({n, {}});
  return n;
}

void TzfCachedHeapEngine::FreeDataBlock(TzfBaseTransaction* aTrans, PzfBlock aBlock) {
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(bheDataFile->HeaderAccess(aTrans, true));
  // The owner is told before the deletion, while the block still has the header contents its
  // bookkeeping may need. Releasing the block stays with whoever holds it.
  bheHeaderHandler->DataBlockRemoved(aTrans, ha.get(), aBlock);
  ha->DeleteBlock(aTrans, aBlock);
}

// Removes an entry in constant time by moving the last one into its place, on disk and in memory
// alike. Removing index 1 from A, B, C, D leaves A, D, C, so entry order carries no meaning.
// heCurrentTrans must be set.
void TzfCachedHeapEngine::RemoveEntry(size_t aManagement, size_t aEntry) {
  TzfBaseTransaction* t = heCurrentTrans;
  TManagement& m = heManagmentBlocks[aManagement];
  TzfReleaseMethod rm;
  PzfBlock b = ReadHeapBlock(t, m.Block, true, SigManagementBlock(), zfErrNotAHeapBlock, rm);
  ZF_ASSERT(zfGetLE16(b + kMgmtCount) == m.Entries.size(), kUnit);
  // A copy, because the slot may be overwritten below while the old block number and free space
  // are still needed as keys.
  const TEntry gone = m.Entries[aEntry];
  heByBlockNumber.erase(gone.Block);
  heByFreeSpace.erase({gone.Free, gone.Block});
  const size_t last = m.Entries.size() - 1;
  if (aEntry != last) {
    m.Entries[aEntry] = m.Entries[last];
    std::memcpy(b + kMgmtEntries + 6 * aEntry, b + kMgmtEntries + 6 * last, 6);
    // The moved entry has a new index; without this its block's next change would address the
    // position popped below.
    heByBlockNumber[m.Entries[aEntry].Block] = {aManagement, aEntry};
  }
  std::memset(b + kMgmtEntries + 6 * last, 0, 6);
  m.Entries.pop_back();
  zfPutLE16(b + kMgmtCount, uint16_t(m.Entries.size()));
  rm(b);
}

// Brings the directory in line with one data block. An unlisted block is given back if empty, left
// out if its room is below heCutoffSize, and otherwise added. A listed one has its number updated,
// or is removed when it is empty or falls below the cutoff.
void TzfCachedHeapEngine::BlockHeapChanged(PzfBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpace,
                                           uint16_t aRecoverable) {
  TzfBaseTransaction* t = heCurrentTrans;
  // Recoverable bytes count as free, so 100 free and 20 recoverable are recorded as 120.
  // CheckDirectory later compares the entry with this same GetFreespace figure.
  const uint32_t free = uint32_t(aFreeSpace) + aRecoverable;
  ZF_ASSERT(free == bheBlockHeapEngine->GetFreespace(aBlock), kUnit);
  // The event can be the first use of the directory, for example after GetSegment with aMarkDirty
  // on a freshly opened heap.
  LoadManagementBlocks(t);
  const uint32_t n = zfGetThisBlock(aBlock);
  auto it = heByBlockNumber.find(n);
  if (it == heByBlockNumber.end()) {
    if (aSegmentCount == 0) {
      FreeDataBlock(t, aBlock);
      return;
    }
    if (free < heCutoffSize) return;
    uint16_t mi = FirstNonFull();
    if (mi == 0xFFFF) {
      NewManagementBlock(t);
      mi = uint16_t(heManagmentBlocks.size() - 1);
    }
    // This reference is taken only after NewManagementBlock, whose push_back may move the vector's
    // elements.
    TManagement& m = heManagmentBlocks[mi];
    TzfReleaseMethod rm;
    PzfBlock b = ReadHeapBlock(t, m.Block, true, SigManagementBlock(), zfErrNotAHeapBlock, rm);
    ZF_ASSERT(zfGetLE16(b + kMgmtCount) == m.Entries.size() && m.Entries.size() < heMaxEntries, kUnit);
    const size_t i = m.Entries.size();
    // Entry i starts at 22 + 6 * i: for i = 3 the block number goes to offset 40 and the free
    // space to offset 44.
    zfPutLE32(b + kMgmtEntries + 6 * i, n);
    zfPutLE16(b + kMgmtEntries + 6 * i + 4, uint16_t(free));
    zfPutLE16(b + kMgmtCount, uint16_t(i + 1));
    rm(b);
    m.Entries.push_back({n, uint16_t(free)});
    heByBlockNumber[n] = {mi, i};
    heByFreeSpace.insert({uint16_t(free), n});
    return;
  }
  // Both indexes are copies, because RemoveEntry erases the map node behind `it` and mi is still
  // needed afterwards.
  const auto [mi, ei] = it->second;
  TEntry& e = heManagmentBlocks[mi].Entries[ei];
  // Nothing on disk would differ, so the management block is not marked dirty for it.
  if (e.Free == free && aSegmentCount > 0) return;
  if (aSegmentCount > 0 && free >= heCutoffSize) {
    TzfReleaseMethod rm;
    PzfBlock b = ReadHeapBlock(t, heManagmentBlocks[mi].Block, true, SigManagementBlock(), zfErrNotAHeapBlock, rm);
    ZF_ASSERT(zfGetLE16(b + kMgmtCount) == heManagmentBlocks[mi].Entries.size(), kUnit);
    // The set's node moves to its new place (no allocation per change).
    auto node = heByFreeSpace.extract({e.Free, e.Block});
    // Must follow the extraction above, which finds the set's element by the old free space.
    e.Free = uint16_t(free);
    zfPutLE16(b + kMgmtEntries + 6 * ei + 4, e.Free);
    if (node) {
      node.value() = {e.Free, e.Block};
      heByFreeSpace.insert(std::move(node));
    } else {
      heByFreeSpace.insert({e.Free, e.Block});
    }
    rm(b);
    return;
  }
  // Reached when the block is empty or has too little room left to be listed. The entry goes
  // first, so the directory does not name a block that has been deleted.
  RemoveEntry(mi, ei);
  if (aSegmentCount == 0) FreeDataBlock(t, aBlock);
  // Only an emptied block at the end of the chain triggers trimming. An empty one in the middle
  // stays linked and is refilled through FirstNonFull.
  if (heManagmentBlocks[mi].Entries.empty() && mi + 1 == heManagmentBlocks.size()) TrimManagementBlocks(t);
}

// Drops the whole run of empty management blocks at the end, including ones that emptied earlier
// while in the middle. With entry counts 5, 0, 0 the last two go and the first becomes the end of
// the chain.
void TzfCachedHeapEngine::TrimManagementBlocks(TzfBaseTransaction* aTrans) {
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(bheDataFile->HeaderAccess(aTrans, true));
  bool dropped = false;
  while (!heManagmentBlocks.empty() && heManagmentBlocks.back().Entries.empty()) {
    TzfReleaseMethod rm;
    PzfBlock b = ReadHeapBlock(aTrans, heManagmentBlocks.back().Block, true, SigManagementBlock(),
                               zfErrNotAHeapBlock, rm);
    ha->DeleteBlock(aTrans, b);
    rm(b);
    heManagmentBlocks.pop_back();
    dropped = true;
  }
  if (!dropped) return;
  // The link to the first dropped block is cleared once, after the loop, in the new last block or
  // in the owner's root field if none remains.
  if (!heManagmentBlocks.empty()) {
    TzfReleaseMethod rm;
    PzfBlock b = ReadHeapBlock(aTrans, heManagmentBlocks.back().Block, true, SigManagementBlock(),
                               zfErrNotAHeapBlock, rm);
    ZF_ASSERT(zfGetLE32(b + kMgmtNext) != 0, kUnit);
    zfPutLE32(b + kMgmtNext, 0);
    rm(b);
  } else {
    ZF_ASSERT(bheHeaderHandler->GetFirstManagementBlock(ha.get()) != 0, kUnit);
    bheHeaderHandler->SetFirstManagementBlock(ha.get(), 0);
  }
}

int64_t TzfCachedHeapEngine::AllocSegment(TzfBaseTransaction* aTrans, std::initializer_list<TzfSegmentPart> aParts) {
  return AllocParts(aTrans, std::span<const TzfSegmentPart>(aParts.begin(), aParts.size()));
}

int64_t TzfCachedHeapEngine::AllocSegment(TzfBaseTransaction* aTrans, const std::vector<TzfSegmentPart>& aParts) {
  return AllocParts(aTrans, std::span<const TzfSegmentPart>(aParts));
}

int64_t TzfCachedHeapEngine::AllocParts(TzfBaseTransaction* aTrans, std::span<const TzfSegmentPart> aParts) {
  uint32_t total = 0;
  for (const TzfSegmentPart& p : aParts) total += p.Size;
  if (total == 0 || total > bheBlockHeapEngine->bbheMaxSegmentSize) return 0;
  // Set before the block heap is touched, since its AllocSegment raises the change event under
  // this transaction.
  heCurrentTrans = aTrans;
  LoadManagementBlocks(aTrans);
  TzfReleaseMethod rm;
  PzfBlock b = nullptr;
  // The set is ordered by free space, then block number, so its last element has the most room.
  // From (120, 7), (300, 4) and (300, 9) block 9 is chosen; if even that is too small, no listed
  // block will do.
  if (!heByFreeSpace.empty() && heByFreeSpace.rbegin()->first >= total) {
    b = ReadBlockHeap(aTrans, heByFreeSpace.rbegin()->second, true, rm);
  } else {
    b = NewDataBlock(aTrans, rm);
  }
  uint32_t slot = 0;
  PzfByteArray d;
  try {
    d = bheBlockHeapEngine->AllocSegment(b, uint16_t(total), slot);
  } catch (...) {
    rm(b);
    throw;
  }
  // Block 5 and slot 3 give 5 * 2^32 + 3 = 21474836483.
  const int64_t ref = (int64_t(zfGetThisBlock(b)) << 32) | slot;
  if (!d) {
    // Released before the assertion, which would otherwise leave the block held.
    rm(b);
    ZF_ASSERT(false, kUnit);
  }
  for (const TzfSegmentPart& p : aParts) {
    if (p.Data) std::memcpy(d, p.Data, p.Size);
    // Advances past a part without data too, so the following parts still land at their own
    // offsets.
    d += p.Size;
  }
  rm(b);
  return ref;
}

PzfByteArray TzfCachedHeapEngine::GetSegment(TzfBaseTransaction* aTrans, int64_t aHeapRef, bool aMarkDirty,
                                             uint16_t& aSegmentSize, PzfBlock& aBlock, TzfReleaseMethod& aRm) {
  aSegmentSize = 0;
  aBlock = ReadBlockHeap(aTrans, uint32_t(uint64_t(aHeapRef) >> 32), aMarkDirty, aRm);
  // The caller may now change the block through the block heap, and the resulting event has to be
  // booked under this transaction.
  if (aMarkDirty) heCurrentTrans = aTrans;
  try {
    return bheBlockHeapEngine->GetSegment(aBlock, uint32_t(aHeapRef & 0xFFFFFFFF), aSegmentSize);
  } catch (const EzfBaseException& e) {
    aRm(aBlock);
    // Emptied so that the caller is not left with a release method for a block already released.
    aRm = {};
    // A record naming a segment its block does not hold: the table's files disagree.
    if (e.ErrorCode() != zfErrInvalidSegment) throw;
    // Raised anew with the file name and block number, which the block heap's own error cannot
    // supply; other errors pass through unchanged.
    throw EzfCachedHeapEngineException(zfErrInvalidSegment, u"%s [%s, block %d]%s",
                                       {e.Message(), bheDataFile->TableFileName(), int64_t(uint64_t(aHeapRef) >> 32),
                                        zfBlockOutsideFileRemedy(bheDataFile->TableFileName())});
  } catch (...) {
    aRm(aBlock);
    aRm = {};
    throw;
  }
}

namespace {
// The largest aHeaderSize + k * aUnit not above aValue; 0 below aHeaderSize.
uint32_t FitUnits(uint32_t aValue, uint16_t aHeaderSize, uint16_t aUnit) {
  // For value 100, header 12 and unit 16, 88 / 16 gives 5 whole units and the result 12 + 80 = 92.
  // A unit of 0 is treated as 1, which avoids a division by zero.
  if (aValue < aHeaderSize) return 0;
  const uint32_t unit = aUnit ? aUnit : 1;
  return aHeaderSize + (aValue - aHeaderSize) / unit * unit;
}

// The bytes of all parts of a sized request, in 64 bits so that no sum of parts wraps.
uint64_t SumOfSizes(const std::vector<uint32_t>& aSizes) {
  uint64_t sum = 0;
  for (uint32_t s : aSizes) sum += s;
  return sum;
}
}  // namespace

// Shared by both branches of AllocSegmentEx. aSize has to fit 16 bits, which the caller ensures by
// capping it at bbheMaxSegmentSize. The block is released on every path.
int64_t TzfCachedHeapEngine::PlaceSegment(TzfBaseTransaction* aTrans, uint32_t aBlock, uint32_t aSize,
                                          const std::vector<const void*>& aItems,
                                          const std::vector<uint32_t>& aSizes) {
  TzfReleaseMethod rm;
  PzfBlock b = aBlock ? ReadBlockHeap(aTrans, aBlock, true, rm) : NewDataBlock(aTrans, rm);
  uint32_t slot = 0;
  PzfByteArray d;
  try {
    d = bheBlockHeapEngine->AllocSegment(b, uint16_t(aSize), slot);
  } catch (...) {
    rm(b);
    throw;
  }
  const int64_t ref = d ? int64_t((uint64_t(zfGetThisBlock(b)) << 32) | slot) : 0;
  for (size_t i = 0; d && i < aItems.size() && i < aSizes.size() && aSize > 0; ++i) {
    // The piece that crosses the end is cut: with 10 bytes to fill and pieces of 6 and 8, it
    // copies 6 and then 4.
    const uint32_t k = std::min(aSize, aSizes[i]);
    if (aItems[i]) std::memcpy(d, aItems[i], k);
    d += k;
    aSize -= k;
  }
  rm(b);
  return ref;
}

int64_t TzfCachedHeapEngine::AllocSegmentEx(TzfBaseTransaction* aTrans, const std::vector<const void*>& aItems,
                                            const std::vector<uint32_t>& aSizes, uint16_t aMinSize,
                                            uint16_t& aAllocated, uint16_t aHeaderSize, uint16_t aUnit,
                                            bool aExactOnly) {
  aAllocated = 0;
  const uint64_t sum = SumOfSizes(aSizes);
  if (sum == 0) return 0;
  const uint32_t max = bheBlockHeapEngine->bbheMaxSegmentSize;
  const uint32_t want = uint32_t(std::min<uint64_t>(sum, max));
  heCurrentTrans = aTrans;
  LoadManagementBlocks(aTrans);
  // A request larger than any segment goes to a new block, where it gets the most.
  if (!heByFreeSpace.empty() && sum <= max) {
    // Copied out of the set, because placing the segment raises an event that may move or remove
    // this very element.
    const auto [free, block] = *heByFreeSpace.rbegin();
    uint32_t size = 0;
    // With sum 500, 300 bytes free, header 0 and unit 8, a request that is not exact gets 296
    // bytes here. With aExactOnly the size stays 0 and a new block is used.
    if (free >= sum)
      size = FitUnits(uint32_t(sum), aHeaderSize, aUnit);
    else if (!aExactOnly)
      size = FitUnits(std::min<uint32_t>(free, want), aHeaderSize, aUnit);
    if (size > 0 && size >= aMinSize)
      if (const int64_t ref = PlaceSegment(aTrans, block, size, aItems, aSizes)) {
        aAllocated = uint16_t(size);
        return ref;
      }
  }
  // The minimum can lift the fitted size: sum 45 with header 10 and unit 20 fits 30, but aMinSize
  // 50 makes it 50. The largest segment size caps the result.
  const uint32_t size = std::min(std::max<uint32_t>(FitUnits(want, aHeaderSize, aUnit), aMinSize), max);
  if (size == 0) return 0;
  const int64_t ref = PlaceSegment(aTrans, 0, size, aItems, aSizes);
  ZF_ASSERT(ref != 0, kUnit);
  aAllocated = uint16_t(size);
  return ref;
}

// Tries the segment's own block first, then a listed or new block. Each return of 0 comes before
// anything is allocated elsewhere, and the old segment is freed only after its successor has been
// filled.
int64_t TzfCachedHeapEngine::ReAllocSegmentEx(TzfBaseTransaction* aTrans, PzfBlock aBlock, uint32_t aSegment,
                                              const std::vector<const void*>& aItems,
                                              const std::vector<uint32_t>& aSizes, uint16_t aMinSize,
                                              uint16_t& aAllocated, uint16_t aHeaderSize, uint16_t aUnit,
                                              bool aExactOnly) {
  aAllocated = 0;
  const uint64_t sum = SumOfSizes(aSizes);
  const uint64_t total = std::max<uint64_t>(sum, aMinSize);
  if (total == 0) return 0;
  const uint32_t unit = aUnit ? aUnit : 1;
  // The request must already be the header plus whole units: with header 8 and unit 12, 44 passes
  // and 45 does not.
  ZF_ASSERT(total >= aHeaderSize && (total - aHeaderSize) % unit == 0, kUnit);
  heCurrentTrans = aTrans;
  LoadManagementBlocks(aTrans);
  const uint32_t max = bheBlockHeapEngine->bbheMaxSegmentSize;
  const TzfBlockNumber home = zfGetThisBlock(aBlock);
  uint32_t size = 0;
  // In place when the segment's own block takes the whole (capped) size.
  if (bheBlockHeapEngine->ReAllocSegment(aBlock, uint16_t(std::min<uint64_t>(total, max)), aSegment)) {
    // Capping can leave a partial unit. With a largest segment of 1000, header 8 and unit 12, the
    // segment first takes 1000 bytes and is then shrunk to 8 + 82 * 12 = 992.
    size = FitUnits(uint32_t(std::min<uint64_t>(total, max)), aHeaderSize, aUnit);
    uint8_t* d = bheBlockHeapEngine->GetSegment(aBlock, aSegment, aAllocated);
    if (size < aAllocated) d = bheBlockHeapEngine->ReAllocSegment(aBlock, uint16_t(size), aSegment);
    aAllocated = uint16_t(size);
    uint32_t left = size;
    for (size_t i = 0; i < aItems.size() && i < aSizes.size() && left > 0; ++i) {
      const uint32_t k = std::min(left, aSizes[i]);
      // memmove copes with a piece that overlaps the destination, which memcpy does not allow.
      if (aItems[i]) std::memmove(d, aItems[i], k);
      d += k;
      left -= k;
    }
    return int64_t((uint64_t(home) << 32) | aSegment);
  }
  // Elsewhere: the listed block with the most room, as a new segment would choose it, else a new
  // block; a size above the largest segment always takes a new block.
  TzfBlockNumber target = 0;
  uint64_t want = total;
  if (total <= max && !heByFreeSpace.empty()) {
    const auto [free, block] = *heByFreeSpace.rbegin();
    // A block with less than the total is accepted only for a request that is not exact, and then
    // only if it holds aMinSize.
    if (free >= aMinSize && (free >= total || !aExactOnly)) {
      target = block;
      want = std::min<uint64_t>(total, free);
    }
  }
  if (target == 0) {
    if (max < aMinSize) return 0;
    want = std::min<uint64_t>(total, max);
  }
  size = FitUnits(uint32_t(want), aHeaderSize, aUnit);
  // Leaves before a block is read or created, so the caller's segment stays as it was.
  if (size == 0 || size < aMinSize) return 0;
  TzfReleaseMethod rm;
  PzfBlock b = target ? ReadBlockHeap(aTrans, target, true, rm) : NewDataBlock(aTrans, rm);
  int64_t ref = 0;
  try {
    ZF_ASSERT(bheBlockHeapEngine->GetFreespace(b) >= size, kUnit);
    uint32_t slot = 0;
    uint8_t* d = bheBlockHeapEngine->AllocSegment(b, uint16_t(size), slot);
    ZF_ASSERT(d != nullptr, kUnit);
    ref = int64_t((uint64_t(zfGetThisBlock(b)) << 32) | slot);
    // The old segment is looked up after the allocation, which may have compacted its block.
    uint16_t oldSize = 0;
    const uint8_t* old = bheBlockHeapEngine->GetSegment(aBlock, aSegment, oldSize);
    uint32_t offset = 0;
    for (size_t i = 0; i < aItems.size() && i < aSizes.size() && offset < size; ++i) {
      const uint32_t k = std::min(size - offset, aSizes[i]);
      // A null piece takes the old bytes at the same offset, as far as they reach: with 100 old
      // bytes, a piece of 80 at offset 60 copies 40.
      if (aItems[i]) std::memcpy(d + offset, aItems[i], k);
      else if (offset < oldSize) std::memcpy(d + offset, old + offset, std::min<uint32_t>(k, oldSize - offset));
      offset += k;
    }
    // Freed last because it was the copy source until here. If it was the block's only segment,
    // the event gives that block back while the caller still holds it.
    bheBlockHeapEngine->FreeSegment(aBlock, aSegment);
  } catch (...) {
    rm(b);
    throw;
  }
  rm(b);
  aAllocated = uint16_t(size);
  return ref;
}

// Reads the segment with aMarkDirty set, which also sets heCurrentTrans for the event a successful
// resize raises.
uint16_t TzfCachedHeapEngine::GrowSegmentInPlace(TzfBaseTransaction* aTrans, int64_t aHeapRef, uint32_t aWantedSize,
                                                 uint16_t aHeaderSize, uint16_t aUnit) {
  uint16_t size = 0;
  PzfBlock b = nullptr;
  TzfReleaseMethod rm;
  GetSegment(aTrans, aHeapRef, true, size, b, rm);
  uint16_t result = size;
  try {
    // For size 100, 50 bytes free and 200 wanted, the room is 150; with header 4 and unit 8 the
    // target becomes 4 + 18 * 8 = 148.
    const uint32_t room = std::min<uint32_t>(
        {aWantedSize, uint32_t(size) + bheBlockHeapEngine->GetFreespace(b), bheBlockHeapEngine->bbheMaxSegmentSize});
    const uint32_t target = FitUnits(room, aHeaderSize, aUnit);
    // A target at or below the present size is ignored, so a small aWantedSize does not shrink the
    // segment.
    if (target > size &&
        bheBlockHeapEngine->ReAllocSegment(b, uint16_t(target), uint32_t(aHeapRef & 0xFFFFFFFF)))
      result = uint16_t(target);
  } catch (...) {
    rm(b);
    throw;
  }
  rm(b);
  return result;
}

// Compares each entry with the block it names and returns text for the first mismatch. A block
// that fails the checks in ReadBlockHeap raises an exception instead. Blocks missing from the
// directory are not looked for.
rtl::UnicodeString TzfCachedHeapEngine::CheckDirectory(TzfBaseTransaction* aTrans) {
  LoadManagementBlocks(aTrans);
  for (const TManagement& m : heManagmentBlocks) {
    for (const TEntry& e : m.Entries) {
      TzfReleaseMethod rm;
      PzfBlock b = ReadBlockHeap(aTrans, e.Block, false, rm);
      const uint16_t actual = bheBlockHeapEngine->GetFreespace(b);
      const TzfHeapBlockCheck c = zfCheckHeapBlock(b, bheDataFile->BlockSizeBytes(), bheBlockHeapEngine->bheHeaderSize);
      // Released before the results are judged, so the early returns below leave nothing held.
      rm(b);
      if (!c.Valid) return u"block " + rtl::IntToStr(e.Block) + u": " + c.Problem;
      if (actual != e.Free) return u"block " + rtl::IntToStr(e.Block) + u": recorded free space";
      if (actual < heCutoffSize) return u"block " + rtl::IntToStr(e.Block) + u": listed below the cutoff";
    }
  }
  return {};
}

}  // namespace zf
