/*
 * Keeps a table's indexes in step with its records, using one header block per index file that
 * holds key length, root, key count and page count by index number. Inserting, updating or
 * deleting a record visits the indexes in number order, builds keys into shared buffers and
 * changes the trees; the buffers and their valid flags then tell the undo what to put back. During
 * a bulk load indexes can be deferred: unique keys are checked in memory, and the trees are built
 * from the records later. The per-index buffers and node stores have to be renewed whenever the
 * index list changes.
 */
#include "index/zfseIndicesEngineSimple.h"

#include <algorithm>
#include <cstring>

#include "foundation/zfllErrors.h"
#include "storage/zfsrTransaction.h"

namespace zf {

namespace {
constexpr const char* kUnit = "zfseIndicesEngineSimple";

[[noreturn]] void RaiseHeaderCorrupt() {
  throw EzfSimpleIndicesEngineException(zfErrHeaderCorrupt, u"Corrupt table/index header.");
}
[[noreturn]] void RaiseIndexNumber(int32_t aIndex) {
  throw EzfBaseIndicesEngineException(zfErrIndexNumberOutOfRange,
                                      u"Index number passed to routine is out of range [%d]",
                                      {static_cast<int64_t>(aIndex)});
}

// The file's index header block, checked: signature, own number, kind 0.
uint8_t* ReadHeaderBlock(TzfIndexNodeStore& aBlocks, uint32_t aBlock, bool aForModify) {
  // The size and the block number are tested before the block is fetched, so a damaged header
  // section cannot lead to a read outside the file or past the block's end.
  if (aBlocks.UsableBlockSize() < zfIhOffHeader + zfIhSize || !aBlocks.ValidBlock(aBlock)) RaiseHeaderCorrupt();
  uint8_t* b = aBlocks.GetBlock(aBlock, aForModify);
  if (std::memcmp(b, zfIndexBlockSignature, 4) != 0 || zfGetLE32(b + zfIxOffBlockNumber) != aBlock ||
      b[zfIxOffKind] != zfIxKindHeader) {
    // The caller never receives this pointer, so the block has to be given back here before the
    // raise.
    aBlocks.ReleaseBlock(aBlock, b);
    RaiseHeaderCorrupt();
  }
  return b;
}

// Holds the header block for the length of one access.
class THeaderHold {
 public:
  THeaderHold(TzfIndexNodeStore& aBlocks, uint32_t aBlock, bool aForModify)
      : FBlocks(aBlocks), FBlock(aBlock), FData(ReadHeaderBlock(aBlocks, aBlock, aForModify)) {}
  ~THeaderHold() { FBlocks.ReleaseBlock(FBlock, FData); }
  // Copying is ruled out because each copy would release the same block again in its destructor.
  THeaderHold(const THeaderHold&) = delete;
  THeaderHold& operator=(const THeaderHold&) = delete;
  // The arrays stand one after another and are addressed by index number: for index 3 the cell
  // lies 6 bytes into the key length array (width 2) and 12 bytes into an array of width 4.
  uint8_t* Cell(uint32_t aArray, uint32_t aIndex, uint32_t aWidth) const {
    return FData + zfIhOffHeader + aArray + aIndex * aWidth;
  }

 private:
  TzfIndexNodeStore& FBlocks;
  uint32_t FBlock;
  uint8_t* FData;
};
}  // namespace

// ---- Index files and header accesses ----

std::unique_ptr<TzfBaseFileHeaderAccess> TzfIndexFileAccess::FileHeaderAccess(bool) { return nullptr; }

TzfSimpleIndicesHeaderAccess::TzfSimpleIndicesHeaderAccess(TzfIndexFileAccess& aFile, TzfBaseTransaction* aTrans,
                                                           TzfBaseIndexEngine& aIndex, int32_t aID,
                                                           bool aFileMarkDirty, bool aIndexMarkDirty)
    : TzfBaseIndexHeaderAccess(aTrans, aIndex, aID, aFileMarkDirty, aIndexMarkDirty), haFile(aFile) {
  if (aIndex.bieIndexNumber < 0 || aIndex.bieIndexNumber >= static_cast<int32_t>(zfIhMaxIndexes))
    rtl::RaiseRangeError();
  // The block number is taken once at construction; the block itself is read only when a value is
  // first asked for.
  if (!aFile.ReadHeaderSection(haInxBlockNumber) || haInxBlockNumber == zfIndexNoBlock) RaiseHeaderCorrupt();
}

TzfSimpleIndicesHeaderAccess::~TzfSimpleIndicesHeaderAccess() {
  if (haInxBlock) haFile.Blocks().ReleaseBlock(haInxBlockNumber, haInxBlock);
}

// Read once and held until the destructor. The mode comes from the dirty flag given at
// construction, so an access opened for reading never asks for the block for change.
uint8_t* TzfSimpleIndicesHeaderAccess::IndexHeaderBlock() {
  if (!haInxBlock) haInxBlock = ReadHeaderBlock(haFile.Blocks(), haInxBlockNumber, bhaIndexMarkDirty);
  return haInxBlock;
}

// Fits the root, page count and key count arrays, whose cells are 4 bytes wide; the key lengths
// have 2-byte cells and cannot be reached through it.
uint8_t* TzfSimpleIndicesHeaderAccess::Cell(uint32_t aArray) {
  return IndexHeaderBlock() + zfIhOffHeader + aArray + static_cast<uint32_t>(bhaIndex.bieIndexNumber) * 4;
}

uint32_t TzfSimpleIndicesHeaderAccess::GetRootNode() { return zfGetLE32(Cell(zfIhRoot)); }
uint32_t TzfSimpleIndicesHeaderAccess::GetNodeCount() { return zfGetLE32(Cell(zfIhPageCount)); }
uint32_t TzfSimpleIndicesHeaderAccess::GetStoredKeyCount() { return zfGetLE32(Cell(zfIhKeyCount)); }
// This value stands in the block's own head and not in an array, so the indexes kept in one file
// share it.
uint64_t TzfSimpleIndicesHeaderAccess::GetHeaderLSN() { return zfGetLE64(IndexHeaderBlock() + zfIxOffLSN); }

// CheckWritable comes before Cell in each of the setters, so it has its say before the header
// block is fetched or changed.
void TzfSimpleIndicesHeaderAccess::SetRootNode(uint32_t aBlock) {
  CheckWritable();
  zfPutLE32(Cell(zfIhRoot), aBlock);
}
void TzfSimpleIndicesHeaderAccess::SetNodeCount(uint32_t aCount) {
  CheckWritable();
  zfPutLE32(Cell(zfIhPageCount), aCount);
}
void TzfSimpleIndicesHeaderAccess::SetStoredKeyCount(uint32_t aCount) {
  CheckWritable();
  zfPutLE32(Cell(zfIhKeyCount), aCount);
}

std::unique_ptr<TzfBaseFileHeaderAccess> TzfSimpleIndicesHeaderAccess::MakeFileHeaderAccess() {
  return haFile.FileHeaderAccess(bhaFileMarkDirty);
}

// ---- Node store of one index ----

TzfIndexHeaderNodeStore::TzfIndexHeaderNodeStore(TzfIndexFileAccess& aFile, int32_t aIndexNumber)
    : FBlocks(aFile.Blocks()), FIndex(static_cast<uint32_t>(aIndexNumber)) {
  if (aIndexNumber < 0 || aIndexNumber >= static_cast<int32_t>(zfIhMaxIndexes)) rtl::RaiseRangeError();
  if (!aFile.ReadHeaderSection(FHeader) || FHeader == zfIndexNoBlock) RaiseHeaderCorrupt();
}

// A block held for change also serves reads, but one held for reading must be released and fetched
// again before a write. Pointers taken from an earlier call are therefore stale after such a
// switch.
uint8_t* TzfIndexHeaderNodeStore::Held(bool aForModify) {
  if (FHeld && (FHeldForModify || !aForModify)) return FHeld;
  Unhold();
  FHeld = ReadHeaderBlock(FBlocks, FHeader, aForModify);
  FHeldForModify = aForModify;
  return FHeld;
}

void TzfIndexHeaderNodeStore::Unhold() noexcept {
  if (!FHeld) return;
  uint8_t* d = FHeld;
  // Cleared before the release, so that a raise there cannot leave a pointer that would be
  // released a second time. The raise is swallowed because the scope's destructor calls this.
  FHeld = nullptr;
  try {
    FBlocks.ReleaseBlock(FHeader, d);
  } catch (...) {
  }
}

TzfIndexHeaderNodeStore::TScope::~TScope() {
  // Scopes may nest; the header block is released only when the last one ends.
  if (--FStore.FScopes == 0) FStore.Unhold();
}

// Inside a scope the block stays held between calls, so a tree change that reads the root and then
// the key count fetches the header once. Outside a scope each call holds it just for itself.
uint32_t TzfIndexHeaderNodeStore::Get32(uint32_t aArray) {
  if (FScopes > 0) return zfGetLE32(Held(false) + zfIhOffHeader + aArray + FIndex * 4);
  THeaderHold h(FBlocks, FHeader, false);
  return zfGetLE32(h.Cell(aArray, FIndex, 4));
}

void TzfIndexHeaderNodeStore::Set32(uint32_t aArray, uint32_t aValue) {
  if (FScopes > 0) return zfPutLE32(Held(true) + zfIhOffHeader + aArray + FIndex * 4, aValue);
  THeaderHold h(FBlocks, FHeader, true);
  zfPutLE32(h.Cell(aArray, FIndex, 4), aValue);
}

// ---- Indices engine ----

TzfSimpleIndicesEngine::TzfSimpleIndicesEngine(std::vector<TzfIndexFileAccess*> aFiles, std::vector<TIndex> aIndexes,
                                               bool aCreate, TzfBaseTransaction* aTrans)
    : biseFiles(std::move(aFiles)), biseTrans(aTrans) {
  // Any header section found in the files is disregarded for a new table: without a block number,
  // IndexAdded makes a fresh header block in each file that gets an index.
  if (aCreate)
    for (TzfIndexFileAccess* f : biseFiles) f->WriteHeaderSection(zfIndexNoBlock);
  for (TIndex& i : aIndexes) {
    // An index's position in the list, the number its engine carries and its cell in the header
    // arrays have to be the same number; the check below enforces the first two.
    const int32_t n = IndexEngineCount();
    if (!i.Engine || i.Engine->bieIndexNumber != n || i.FileNumber < 0 ||
        i.FileNumber >= static_cast<int32_t>(biseFiles.size()) || n >= static_cast<int32_t>(zfIhMaxIndexes))
      rtl::AssertionFailure(kUnit, __LINE__);
    if (i.Engine->NLSVersionChanged()) biseNLSVersionChanged = true;
    i.Engine->SetRecordEngine(biseRecordEngine);
    // Appended before the header work, since IndexAdded and VerifyIndexHeader both look the index
    // up in the list.
    biseIndices.push_back(std::move(i));
    if (aCreate)
      IndexAdded(n);
    else
      VerifyIndexHeader(n);
  }
  AllocateKeyBuffers();
}

TzfSimpleIndicesEngine::~TzfSimpleIndicesEngine() {
  biseStores.clear();
  while (!biseIndices.empty()) biseIndices.pop_back();
}

TzfBaseIndexEngine& TzfSimpleIndicesEngine::GetIndexEngine(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= IndexEngineCount()) rtl::RaiseRangeError();
  return *biseIndices[static_cast<size_t>(aIndex)].Engine;
}

void TzfSimpleIndicesEngine::SetRecordEngine(TzfIndexRecordSource* aRecords) {
  biseRecordEngine = aRecords;
  for (TIndex& i : biseIndices) i.Engine->SetRecordEngine(aRecords);
}

std::unique_ptr<TzfBaseIndexHeaderAccess> TzfSimpleIndicesEngine::CreateIndexHeaderAccess(
    TzfBaseIndexEngine& aIndexEngine, bool aFileMarkDirty, bool aIndexMarkDirty, int32_t aFieldCount,
    int32_t aPartialLen) {
  // The number alone is not enough: the engine must be the very object in that place, so an engine
  // of another table with the same number is turned away.
  const int32_t n = aIndexEngine.bieIndexNumber;
  if (n < 0 || n >= IndexEngineCount() || biseIndices[static_cast<size_t>(n)].Engine.get() != &aIndexEngine)
    rtl::AssertionFailure(kUnit, __LINE__);
  auto a = std::make_unique<TzfSimpleIndicesHeaderAccess>(
      *biseFiles[static_cast<size_t>(biseIndices[static_cast<size_t>(n)].FileNumber)], biseTrans, aIndexEngine, biseID,
      aFileMarkDirty, aIndexMarkDirty);
  a->SetCompareDate(aFieldCount, aPartialLen);
  return a;
}

// Stores are made on first use and carry their index number for good. AllocateKeyBuffers drops
// them all, so a reference from here must not be kept across a change of the index list.
TzfIndexNodeStore& TzfSimpleIndicesEngine::Store(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= IndexEngineCount()) rtl::RaiseRangeError();
  auto& s = biseStores[static_cast<size_t>(aIndex)];
  if (!s)
    s = std::make_unique<TzfIndexHeaderNodeStore>(
        *biseFiles[static_cast<size_t>(biseIndices[static_cast<size_t>(aIndex)].FileNumber)], aIndex);
  return *s;
}

bool TzfSimpleIndicesEngine::KeyInsert(int32_t aIndex, const uint8_t* aKey, int64_t aRefNr, TzfBaseIndexPath* aPath) {
  auto& store = static_cast<TzfIndexHeaderNodeStore&>(Store(aIndex));
  // Keeps the header block held while the tree changes, as root and counts may be read and written
  // several times. KeyDelete does the same.
  TzfIndexHeaderNodeStore::TScope scope(store, true);
  return biseIndices[static_cast<size_t>(aIndex)].Engine->InsertKey(store, aKey, aRefNr, aPath);
}

bool TzfSimpleIndicesEngine::KeyDelete(int32_t aIndex, const uint8_t* aKey, int64_t aRefNr, TzfBaseIndexPath* aPath) {
  auto& store = static_cast<TzfIndexHeaderNodeStore&>(Store(aIndex));
  TzfIndexHeaderNodeStore::TScope scope(store, true);
  return biseIndices[static_cast<size_t>(aIndex)].Engine->DeleteKey(store, aKey, aRefNr, aPath);
}

// Gives each index a new-key and an old-key buffer of its own key length. Flags, comparison
// results and stores are reset too, so nothing remembered for an undo survives this call.
void TzfSimpleIndicesEngine::AllocateKeyBuffers() {
  const size_t n = biseIndices.size();
  biseNewKeys.assign(n, {});
  biseOldKeys.assign(n, {});
  for (size_t i = 0; i < n; ++i) {
    biseNewKeys[i].assign(biseIndices[i].Engine->bieKeyEngine->bkeKeyLength, 0);
    biseOldKeys[i].assign(biseIndices[i].Engine->bieKeyEngine->bkeKeyLength, 0);
  }
  biseNewKeysValid.assign(n, false);
  biseOldKeysValid.assign(n, false);
  biseComp.assign(n, 0);
  biseStores.clear();
  biseStores.resize(n);
}

void TzfSimpleIndicesEngine::MarkCorrupted() {
  // The flag is kept even when there is no transaction to mark.
  biseMarkedCorrupted = true;
  if (biseTrans) biseTrans->MarkCorrupted();
}

void TzfSimpleIndicesEngine::EnsureIndexHeaderBlock(TzfIndexFileAccess& aFile) {
  uint32_t block = zfIndexNoBlock;
  // The indexes of one file share a single header block, so only the first index added to the file
  // gets past this line.
  if (aFile.ReadHeaderSection(block) && block != zfIndexNoBlock) return;
  TzfIndexNodeStore& blocks = aFile.Blocks();
  // Tested before NewBlock, so that a block size too small for the header raises without taking a
  // block from the file.
  if (blocks.UsableBlockSize() < zfIhOffHeader + zfIhSize) RaiseHeaderCorrupt();
  uint8_t* b = blocks.NewBlock(block);
  std::memcpy(b + zfIxOffSignature, zfIndexBlockSignature, 4);
  zfPutLE32(b + zfIxOffBlockNumber, block);
  b[zfIxOffKind] = zfIxKindHeader;
  std::memset(b + zfIhOffHeader, 0, zfIhSize);
  // A tree without nodes is known by zfIndexNoBlock in its root cell, so the roots are set one by
  // one after the zero fill.
  for (uint32_t i = 0; i < zfIhMaxIndexes; ++i) zfPutLE32(b + zfIhOffHeader + zfIhRoot + 4 * i, zfIndexNoBlock);
  blocks.ReleaseBlock(block, b);
  // Written last: a raise before this line leaves the section without a reference to a half-filled
  // block.
  aFile.WriteHeaderSection(block);
}

void TzfSimpleIndicesEngine::IndexAdded(int32_t aIndex) {
  TIndex& x = biseIndices[static_cast<size_t>(aIndex)];
  TzfIndexFileAccess& file = *biseFiles[static_cast<size_t>(x.FileNumber)];
  EnsureIndexHeaderBlock(file);
  uint32_t block = zfIndexNoBlock;
  file.ReadHeaderSection(block);
  THeaderHold h(file.Blocks(), block, true);
  const auto u = static_cast<uint32_t>(aIndex);
  // VerifyIndexHeader compares this length when the table is opened. The other cells are reset as
  // well, because a failed AddIndex leaves values behind that the next index with this number must
  // not inherit.
  zfPutLE16(h.Cell(zfIhKeyLen, u, 2), static_cast<uint16_t>(x.Engine->bieKeyEngine->bkeKeyLength));
  zfPutLE32(h.Cell(zfIhRoot, u, 4), zfIndexNoBlock);
  zfPutLE32(h.Cell(zfIhKeyCount, u, 4), 0);
  zfPutLE32(h.Cell(zfIhPageCount, u, 4), 0);
}

void TzfSimpleIndicesEngine::VerifyIndexHeader(int32_t aIndex) {
  TIndex& x = biseIndices.at(static_cast<size_t>(aIndex));
  TzfIndexFileAccess& file = *biseFiles[static_cast<size_t>(x.FileNumber)];
  uint32_t block = zfIndexNoBlock;
  if (!file.ReadHeaderSection(block) || block == zfIndexNoBlock) RaiseHeaderCorrupt();
  THeaderHold h(file.Blocks(), block, false);
  // A length that differs means the descriptor and the file do not describe the same keys; going
  // on would misread the entries in the nodes.
  if (zfGetLE16(h.Cell(zfIhKeyLen, static_cast<uint32_t>(aIndex), 2)) != x.Engine->bieKeyEngine->bkeKeyLength)
    RaiseHeaderCorrupt();
}

void TzfSimpleIndicesEngine::IndexRemoved(int32_t aIndex) {
  // The cells are placed by the table's index number in each file, so all files are shifted, not
  // just the one that held the removed index.
  for (TzfIndexFileAccess* f : biseFiles) {
    uint32_t block = zfIndexNoBlock;
    if (!f->ReadHeaderSection(block) || block == zfIndexNoBlock) continue;
    THeaderHold h(f->Blocks(), block, true);
    const auto from = static_cast<uint32_t>(aIndex);
    const uint32_t last = zfIhMaxIndexes - 1;
    // Source and target overlap, hence memmove. Removing index 1 of four moves the cells of 2 and
    // 3 to 1 and 2; for the highest possible index the length is 0 and only the clearing below has
    // an effect.
    std::memmove(h.Cell(zfIhKeyLen, from, 2), h.Cell(zfIhKeyLen, from + 1, 2), 2 * (last - from));
    for (uint32_t a : {zfIhKeyCount, zfIhRoot, zfIhPageCount})
      std::memmove(h.Cell(a, from, 4), h.Cell(a, from + 1, 4), 4 * (last - from));
    zfPutLE16(h.Cell(zfIhKeyLen, last, 2), 0);
    zfPutLE32(h.Cell(zfIhKeyCount, last, 4), 0);
    zfPutLE32(h.Cell(zfIhRoot, last, 4), zfIndexNoBlock);
    zfPutLE32(h.Cell(zfIhPageCount, last, 4), 0);
  }
}

void TzfSimpleIndicesEngine::AddIndex(TIndex aIndex, bool aAddToExisting) {
  // The deferral flags and placed key sets are kept by index number and would no longer fit a
  // changed list, so a deferral has to be ended first. RemoveIndex asks the same.
  if (AnyDeferred()) rtl::AssertionFailure(kUnit, __LINE__);
  const int32_t n = IndexEngineCount();
  if (!aIndex.Engine || aIndex.Engine->bieIndexNumber != n || n >= static_cast<int32_t>(zfIhMaxIndexes) ||
      aIndex.FileNumber < 0 || aIndex.FileNumber >= static_cast<int32_t>(biseFiles.size()))
    RaiseIndexNumber(aIndex.Engine ? aIndex.Engine->bieIndexNumber : -1);
  aIndex.Engine->SetRecordEngine(biseRecordEngine);
  biseIndices.push_back(std::move(aIndex));
  try {
    // The order counts: the header cells come first, then the buffers, which also make room for
    // the new index's store, and only then the fill that uses that store.
    IndexAdded(n);
    AllocateKeyBuffers();
    if (aAddToExisting && biseRecordEngine) AddExistingRecords(n);
  } catch (...) {
    // Only the lists in memory go back to their former state; header cells and nodes already
    // written stay in the transaction until the caller rolls it back.
    biseIndices.pop_back();
    AllocateKeyBuffers();
    throw;
  }
  if (biseIndices.back().Engine->NLSVersionChanged()) biseNLSVersionChanged = true;
}

void TzfSimpleIndicesEngine::RemoveIndex(int32_t aIndex) {
  if (AnyDeferred()) rtl::AssertionFailure(kUnit, __LINE__);
  if (aIndex < 0 || aIndex >= IndexEngineCount()) RaiseIndexNumber(aIndex);
  // The keys are deleted while the header cells still belong to this index; after IndexRemoved its
  // number leads to the next index's root.
  GetIndexEngine(aIndex).DeleteAllKeys(Store(aIndex));
  IndexRemoved(aIndex);
  // Each store has its index number built in, so the old ones would now reach the cells of a
  // neighbour.
  biseStores.clear();
  biseIndices.erase(biseIndices.begin() + aIndex);
  biseStores.resize(biseIndices.size());
  // After index 1 of four is removed, the engines formerly numbered 3 and 2 become 2 and 1, in
  // that order. Store(i) already finds their cells in the new place.
  for (int32_t i = IndexEngineCount() - 1; i >= aIndex; --i) {
    TzfBaseIndexEngine& e = *biseIndices[static_cast<size_t>(i)].Engine;
    e.SetIndexNumber(Store(i), i);
    if (e.bieBookmarkHandler) {
      --e.bieBookmarkHandler->bmhIndexID;
      if (e.bieBookmarkHandler->bmhIndexID != e.bieIndexNumber) rtl::AssertionFailure(kUnit, __LINE__);
    }
  }
  AllocateKeyBuffers();
}

// ---- Key maintenance ----

uint32_t TzfSimpleIndicesEngine::InsertKeys(int64_t aRefNr, const uint8_t* aRecord, TzfBaseIndexPath* aPath) {
  const int32_t n = IndexEngineCount();
  // Cleared first, so that after a success or a raise no index counts as having refused.
  biseRefusedIndex = -1;
  for (int32_t i = 0; i < n; ++i) {
    const auto u = static_cast<size_t>(i);
    TzfBaseIndexEngine& e = *biseIndices[u].Engine;
    // A raise is a refusal like an answered code: before index i's tree was touched, the indexes
    // below it are put back; a tree that raised during its own change leaves a state only the
    // transaction's rollback can restore.
    bool inTree = false;
    try {
      uint32_t r = e.bieKeyEngine->BuildKey(aRecord, biseNewKeys[u].data(), aRefNr, false);
      biseNewKeysValid[u] = r == 0;
      // BuildKey answers 0 for a key built, 1 for a record that has no entry in this index, and
      // any other value as an error code.
      if (r == 1) continue;
      if (r == 0 && KeysDeferred(i)) {
        biseNewKeysValid[u] = false;  // nothing to take back: a placed key outlives its record harmlessly
        // A deferred index without a placed set permits equal keys, so there is nothing to check
        // until the build; with a set, the key has to find its place among those already seen.
        if (!bisePlaced[u] || PlaceUniqueKey(i, biseNewKeys[u].data(), aRefNr)) continue;
        r = e.GetKeyError(etInsert, biseNewKeys[u].data(), aRefNr);
      }
      if (r == 0) {
        inTree = true;
        if (!KeyInsert(i, biseNewKeys[u].data(), aRefNr, aPath))
          r = e.GetKeyError(etInsert, biseNewKeys[u].data(), aRefNr);
      }
      if (r != 0) {
        biseNewKeysValid[u] = false;
        // If index 2 refuses, the keys of 1 and then 0 are deleted again. The refusing index
        // itself is not touched, as its own insert did not take place.
        UndoKeyChanges(i, aRefNr, aPath, false);
        biseRefusedIndex = i;
        return r;
      }
    } catch (...) {
      biseNewKeysValid[u] = false;
      if (inTree)
        MarkCorrupted();
      else
        UndoKeyChanges(i, aRefNr, aPath, false);
      throw;
    }
  }
  return 0;
}

void TzfSimpleIndicesEngine::UndoKeyChanges(int32_t aFailed, int64_t aRefNr, TzfBaseIndexPath* aPath, bool aDeleted) {
  // Inserted new keys are deleted again; deleted old keys are inserted again.
  const std::vector<std::vector<uint8_t>>& keys = aDeleted ? biseOldKeys : biseNewKeys;
  const std::vector<bool>& valid = aDeleted ? biseOldKeysValid : biseNewKeysValid;
  for (int32_t i = aFailed - 1; i >= 0; --i) {
    const auto u = static_cast<size_t>(i);
    // Indexes that had no key for the record, or whose key was deferred, were not changed and have
    // nothing to put back.
    if (!valid[u]) continue;
    bool ok = false;
    try {
      ok = aDeleted ? KeyInsert(i, keys[u].data(), aRefNr, aPath) : KeyDelete(i, keys[u].data(), aRefNr, aPath);
    } catch (...) {
    }
    // A raise above counts as a failure too. The undo stops at the first one, since a
    // half-restored set of indexes can only be mended by rolling the transaction back.
    if (!ok) {
      MarkCorrupted();
      return;
    }
  }
}

uint32_t TzfSimpleIndicesEngine::DeleteKeys(int64_t aRefNr, const uint8_t* aRecord, TzfBaseIndexPath* aPath) {
  const int32_t n = IndexEngineCount();
  // Indexes skipped below do not set their flag; a value left from an earlier call would make the
  // undo insert a key that was never deleted.
  std::fill(biseOldKeysValid.begin(), biseOldKeysValid.end(), false);
  for (int32_t i = 0; i < n; ++i) {
    const auto u = static_cast<size_t>(i);
    // A deferred index is built from the records as they stand when the deferral ends.
    if (KeysDeferred(i)) continue;
    TzfBaseIndexEngine& e = *biseIndices[u].Engine;
    uint32_t r = 0;
    try {
      r = e.bieKeyEngine->BuildKey(aRecord, biseOldKeys[u].data(), aRefNr, false);
    } catch (...) {
      // No tree touched by this index yet: the keys deleted below it go back.
      UndoKeyChanges(i, aRefNr, aPath, true);
      throw;
    }
    if (r == 1) continue;
    bool deleted = false;
    try {
      deleted = r == 0 && KeyDelete(i, biseOldKeys[u].data(), aRefNr, aPath);
    } catch (...) {
      MarkCorrupted();
      throw;
    }
    if (deleted) {
      // Set only once the key has left the tree, so that a later undo puts back exactly what was
      // removed.
      biseOldKeysValid[u] = true;
      continue;
    }
    if (r == 0) r = e.GetKeyError(etDelete, biseOldKeys[u].data(), aRefNr);
    MarkCorrupted();
    return r;
  }
  return 0;
}

uint32_t TzfSimpleIndicesEngine::UpdateKeys(int64_t aOldRefNr, const uint8_t* aOldRecord, int64_t aNewRefNr,
                                            const uint8_t* aNewRecord, TzfBaseIndexPath* aPath) {
  const int32_t n = IndexEngineCount();
  // A zero marks an index this update has not changed, and the undo passes over it; this also
  // covers deferred indexes.
  std::fill(biseComp.begin(), biseComp.end(), 0);
  for (int32_t i = 0; i < n; ++i) {
    const auto u = static_cast<size_t>(i);
    // Nothing is placed or compared here: the later build reads the updated record and takes its
    // key from there.
    if (KeysDeferred(i)) continue;
    TzfBaseIndexEngine& e = *biseIndices[u].Engine;
    TzfBaseKeyEngine& k = *e.bieKeyEngine;
    // A key that cannot be built, answered or raised, stops the update; the indexes changed so far
    // are restored. A tree that raises during its own change leaves a state only the
    // transaction's rollback can restore.
    bool inTree = false;
    try {
      uint32_t r = k.BuildKey(aOldRecord, biseOldKeys[u].data(), aOldRefNr, false);
      if (r > 1) {
        // Starts at i - 1 because this index has not been changed yet.
        UndoUpdatedKeys(i - 1, aOldRefNr, aNewRefNr, aPath);
        return r;
      }
      biseOldKeysValid[u] = r == 0;
      r = k.BuildKey(aNewRecord, biseNewKeys[u].data(), aNewRefNr, false);
      if (r > 1) {
        biseOldKeysValid[u] = false;
        UndoUpdatedKeys(i - 1, aOldRefNr, aNewRefNr, aPath);
        return r;
      }
      biseNewKeysValid[u] = r == 0;
      int c = 0;
      // The values c can take: 1 if only one of the two records has a key, otherwise the
      // comparison of both keys, and 0 if neither has one.
      if (biseOldKeysValid[u] != biseNewKeysValid[u])
        c = 1;
      else if (biseOldKeysValid[u])
        c = k.CompareKey(biseOldKeys[u].data(), biseNewKeys[u].data(), 0, 0);
      // An equal key still has to move when the record's number changes, as the entry refers to
      // it: going from 5 to 9 gives -1, from 9 to 5 gives 1.
      if (c == 0 && (biseOldKeysValid[u] || biseNewKeysValid[u]) && aOldRefNr != aNewRefNr)
        c = aOldRefNr < aNewRefNr ? -1 : 1;
      if (c == 0) continue;
      inTree = true;
      if (biseOldKeysValid[u] && !KeyDelete(i, biseOldKeys[u].data(), aOldRefNr, aPath)) {
        r = e.GetKeyError(etModifyDelete, biseOldKeys[u].data(), aOldRefNr);
        MarkCorrupted();
        return r;
      }
      // Noted between delete and insert: if the insert is refused, the undo that starts at this
      // very index finds it changed and puts the old key back.
      biseComp[u] = c;
      if (biseNewKeysValid[u] && !KeyInsert(i, biseNewKeys[u].data(), aNewRefNr, aPath)) {
        r = e.GetKeyError(etModifyInsert, biseNewKeys[u].data(), aNewRefNr);
        // The failing index only gets its old key back; the lower ones are fully restored.
        biseNewKeysValid[u] = false;
        UndoUpdatedKeys(i, aOldRefNr, aNewRefNr, aPath);
        return r;
      }
    } catch (...) {
      biseComp[u] = 0;
      if (inTree)
        MarkCorrupted();
      else
        UndoUpdatedKeys(i - 1, aOldRefNr, aNewRefNr, aPath);
      throw;
    }
  }
  return 0;
}

void TzfSimpleIndicesEngine::UndoUpdatedKeys(int32_t aFailed, int64_t aOldRefNr, int64_t aNewRefNr,
                                             TzfBaseIndexPath* aPath) {
  // Unlike UndoKeyChanges, this includes aFailed itself, since an index whose insert was refused
  // has already lost its old key.
  for (int32_t i = aFailed; i >= 0; --i) {
    const auto u = static_cast<size_t>(i);
    if (biseComp[u] == 0) continue;
    bool ok = true;
    try {
      // The new key has to go first. When only the record number changed, both keys are equal, and
      // a unique index would refuse the old one while the new one still stands.
      if (biseNewKeysValid[u]) ok = KeyDelete(i, biseNewKeys[u].data(), aNewRefNr, aPath);
      if (ok && biseOldKeysValid[u]) ok = KeyInsert(i, biseOldKeys[u].data(), aOldRefNr, aPath);
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      MarkCorrupted();
      return;
    }
  }
}

void TzfSimpleIndicesEngine::AddExistingRecords(int32_t aFrom) {
  // A value equal to the number of indexes is allowed and gives an empty list, for which BulkBuild
  // does nothing.
  if (aFrom < 0 || aFrom > IndexEngineCount()) RaiseIndexNumber(aFrom);
  std::vector<int32_t> indexes;
  for (int32_t i = aFrom; i < IndexEngineCount(); ++i) indexes.push_back(i);
  BulkBuild(indexes);
}

void TzfSimpleIndicesEngine::BulkBuild(const std::vector<int32_t>& aIndexes, const std::function<void()>& aRead) {
  if (aIndexes.empty() || !biseRecordEngine) return;
  std::vector<std::unique_ptr<TzfBaseBulkBuilder>> builders;
  // All the indexes asked for are filled in one walk over the records: a single builder is used
  // directly, several are joined in a hub that looks like one.
  for (const int32_t i : aIndexes)
    builders.push_back(biseIndices[static_cast<size_t>(i)].Engine->CreateBulkBuilder(Store(i)));
  std::unique_ptr<TzfBaseBulkBuilder> builder =
      builders.size() == 1 ? std::move(builders[0]) : std::make_unique<TzfBulkBuilderHub>(std::move(builders));
  uint32_t r = 0;
  int64_t read = 0;
  // A code from the builder is kept in r, and the false answer ends the walk. aRead is called
  // after every kBuildReadStep records, and records are counted only when it was given.
  biseRecordEngine->IterateRecords([&](int64_t aRefNr, const uint8_t* aRecord) {
    r = builder->InsertKey(aRefNr, aRecord);
    if (aRead && ++read % kBuildReadStep == 0) aRead();
    return r == 0;
  });
  // Skipped after a refusal, so the first code is the one raised.
  if (r == 0) r = builder->Finalize();
  zfRaiseIfError(r);
}

std::unique_ptr<TzfBaseBulkBuilder> TzfSimpleIndicesEngine::CreateBulkBuilder() {
  // Nil for a table without indexes; otherwise one builder that stands for all of them. The caller
  // feeds it the records, whereas BulkBuild reads them itself.
  if (biseIndices.empty()) return nullptr;
  if (biseIndices.size() == 1) return biseIndices[0].Engine->CreateBulkBuilder(Store(0));
  std::vector<std::unique_ptr<TzfBaseBulkBuilder>> builders;
  for (int32_t i = 0; i < IndexEngineCount(); ++i)
    builders.push_back(biseIndices[static_cast<size_t>(i)].Engine->CreateBulkBuilder(Store(i)));
  return std::make_unique<TzfBulkBuilderHub>(std::move(builders));
}

int32_t TzfSimpleIndicesEngine::DeferKeys(int64_t aRecords, int64_t aMaxBytes, int64_t aExpected) {
  // A deferral still running is dropped first, so its flags and placed keys do not mix with the
  // new ones.
  EndDeferral();
  biseDeferred.assign(biseIndices.size(), false);
  bisePlaced.resize(biseIndices.size());
  // The bulk build holds a bounded part of its keys in memory (the rest goes to sorted runs on
  // disk): only the placed keys the unique indexes hold during the walk grow with the records.
  std::vector<size_t> unique;
  int64_t placedBytes = 0;
  int32_t n = 0;
  for (size_t i = 0; i < biseIndices.size(); ++i) {
    const TzfBaseIndexEngine& e = *biseIndices[i].Engine;
    // Keys that records do not give (a full-text token index's) cannot be built afterwards.
    if (!e.bieKeyEngine->SupportsReindex()) continue;
    // Keys that cannot clash need no check during the load, so these indexes are deferred at no
    // cost in memory, whatever the number of records.
    if (e.bieKeysAreRefs || (e.bieDups && !e.bieDupsNullOnly)) {
      biseDeferred[i] = true;
      ++n;
    } else if (biseRecordEngine) {
      // Whether a placed key's record still stands is read from the records.
      unique.push_back(i);
      placedBytes += TzfPlacedKeySet::EntryBytes(e.bieKeyEngine->bkeKeyLength);
    }
  }
  // The records expected decide; should more come, PlacedKeysPastBound tells the caller.
  const int64_t expected = std::min(aExpected, aRecords);
  // The bound is a number of records and counts the unique indexes together: with entries of 40
  // and 60 bytes and 1,000,000 bytes allowed, 10,000 records fit.
  const int64_t maxPlaced = placedBytes > 0 ? aMaxBytes / placedBytes : INT64_MAX;
  // With that bound, 8,000 expected of 50,000 records defers the unique indexes; with a negative
  // expectation the 50,000 count and they keep working on their trees. The answer n then covers
  // only the indexes already chosen.
  if (unique.empty() || aRecords < 0 || (expected >= 0 ? expected : aRecords) > maxPlaced) return n;
  biseMaxPlaced = maxPlaced;
  for (const size_t i : unique) {
    biseDeferred[i] = true;
    bisePlaced[i] = std::make_unique<TzfPlacedKeySet>(*biseIndices[i].Engine->bieKeyEngine);
    bisePlaced[i]->Reserve(expected);
    ++n;
  }
  return n;
}

bool TzfSimpleIndicesEngine::PlacedKeysPastBound() const {
  // Each set is compared with the bound on its own; one beyond it is enough, as the bound already
  // allows for the other sets.
  for (const auto& p : bisePlaced)
    if (p && p->Count() > biseMaxPlaced) return true;
  return false;
}

void TzfSimpleIndicesEngine::BuildPlacedKeys(const std::function<void()>& aRead) {
  std::vector<int32_t> indexes;
  for (size_t i = 0; i < bisePlaced.size(); ++i) {
    if (!bisePlaced[i]) continue;
    indexes.push_back(static_cast<int32_t>(i));
    // From here on these indexes are no longer deferred, so later records go straight into their
    // trees. The other deferred indexes keep waiting for BuildDeferredKeys.
    biseDeferred[i] = false;
    bisePlaced[i].reset();
  }
  BulkBuild(indexes, aRead);
}

// Forgets the flags, the placed keys and the probe buffers but writes no tree: keys skipped so far
// are missing from the indexes unless a build follows, as in BuildDeferredKeys.
void TzfSimpleIndicesEngine::EndDeferral() {
  biseDeferred.assign(biseDeferred.size(), false);
  for (auto& p : bisePlaced) p.reset();
  biseProbeRecord = {};
  biseProbeKey = {};
}

bool TzfSimpleIndicesEngine::PlaceUniqueKey(int32_t aIndex, const uint8_t* aKey, int64_t aRefNr) {
  const auto u = static_cast<size_t>(aIndex);
  TzfBaseIndexEngine& e = *biseIndices[u].Engine;
  TzfPlacedKeySet& placed = *bisePlaced[u];
  // Where only NULL-holding keys may repeat, such a key clashes only with an equal one free of
  // NULLs; it is never placed itself, as no later key can clash with it.
  const bool repeatable = e.bieDups && e.bieDupsNullOnly && e.bieKeyEngine->KeyContainsNulls(aKey);
  const uint32_t entry = placed.Place(aKey, aRefNr, !repeatable);
  if (entry == TzfPlacedKeySet::kNone) return true;
  // The entry's record may be gone (rolled back, taken out again) or its place reused (aRefNr is
  // the record being inserted): only a record standing with an equal key refuses this one.
  const int64_t ref = placed.Ref(entry);
  // Suppose record 7 placed a key and record 12 brings it again. If 7 still stands with that key,
  // the answer is false and InsertKeys reports a key violation.
  if (ref != aRefNr && HoldsEqualKey(aIndex, ref, aKey)) return false;
  // If 7 is gone or has another key by now, 12 takes over the entry, so the next equal key is
  // tested against the record that really holds it.
  if (!repeatable) placed.Replace(entry, aKey, aRefNr);
  return true;
}

bool TzfSimpleIndicesEngine::HoldsEqualKey(int32_t aIndex, int64_t aRefNr, const uint8_t* aKey) {
  const auto u = static_cast<size_t>(aIndex);
  TzfBaseIndexEngine& e = *biseIndices[u].Engine;
  TzfBaseKeyEngine& k = *e.bieKeyEngine;
  // The two probe buffers are members so that repeated checks can reuse their memory; EndDeferral
  // frees them.
  biseProbeRecord.resize(biseRecordEngine->RecordLength());
  biseProbeKey.assign(k.bkeKeyLength, 0);
  try {
    biseRecordEngine->ReadRecord(aRefNr, biseProbeRecord.data());
  } catch (const std::exception&) {
    return false;  // no record there any more (deleted, or its block no longer the table's)
  }
  // The key is built again from the record as it stands now, since updates during the deferral
  // leave the placed entry unchanged. A record that gives no key cannot clash.
  if (k.BuildKey(biseProbeRecord.data(), biseProbeKey.data(), aRefNr, false) != 0) return false;
  if (k.CompareKey(aKey, biseProbeKey.data(), 0, 0) != 0) return false;
  // Where only keys with NULLs may repeat, two equal keys that both contain one are no clash.
  return !(e.bieDups && e.bieDupsNullOnly && k.KeyContainsNulls(aKey) && k.KeyContainsNulls(biseProbeKey.data()));
}

bool TzfSimpleIndicesEngine::AnyDeferred() const {
  return std::find(biseDeferred.begin(), biseDeferred.end(), true) != biseDeferred.end();
}

void TzfSimpleIndicesEngine::BuildDeferredKeys(const std::function<void()>& aRead) {
  // The numbers are collected before EndDeferral, which clears the very flags that KeysDeferred
  // reads.
  std::vector<int32_t> indexes;
  for (int32_t i = 0; i < IndexEngineCount(); ++i)
    if (KeysDeferred(i)) indexes.push_back(i);
  // The placed keys go first: the build collects every key again. Should it find equal keys where
  // a unique index forbids them after all, it raises (9729) and nothing is committed.
  EndDeferral();
  BulkBuild(indexes, aRead);
}

}  // namespace zf
