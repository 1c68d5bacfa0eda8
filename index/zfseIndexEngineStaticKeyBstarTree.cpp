/*
 * Searches and walks a B-tree kept in index blocks and keeps paths into it usable while the tree
 * changes. The engine derives the node layout from key length and duplicate mode, and each call
 * runs in its own operation object. A search descends from the root to a leaf; steps then follow
 * the chain of leaves and copy each entry into the path, so no block stays held between calls. The
 * path also remembers the leaf's change counter and LSN. NextKey and PrevKey must validate a
 * positioned path before stepping, because the steps trust its page and slot.
 */
#include "index/zfseIndexEngineStaticKeyBstarTree.h"

#include <random>

#include "dictionary/zfsdFileDescriptor.h"
#include "dictionary/zfsdIndexDescriptor.h"
#include "index/zfseIndexEngineStaticKeyBstarTreeOp.h"
#include "storage/zfsrTimeoutHandling.h"

namespace zf {

namespace {
constexpr const char* kUnit = "zfseIndexEngineStaticKeyBstarTree";

// Keys longer than 32 bytes take a multiple of four bytes in a node: 33 becomes 36, while 32 stays
// 32 and 10 stays 10.
uint32_t DescKeyLength(uint32_t aKeyLength) { return aKeyLength > 32 ? (aKeyLength + 3) & ~3u : aKeyLength; }

// A path holds page and slot numbers that mean something in one index only, so a path of another
// class or another engine fails the assertion.
TzfStaticKeyBstarTreeIndexPath& OwnPath(TzfStaticKeyBstarTreeIndexEngine& aEngine, TzfBaseIndexPath& aPath) {
  auto* p = dynamic_cast<TzfStaticKeyBstarTreeIndexPath*>(&aPath);
  if (!p || p->bipIndexEngine != &aEngine) rtl::AssertionFailure(kUnit, __LINE__);
  return *p;
}

// An inactive filter counts as none, so the steps below receive nullptr for it.
TzfBaseFilterEngine* ActiveFilter(TzfBaseFilterEngine* aFilter) {
  return aFilter && aFilter->IsActive() ? aFilter : nullptr;
}

bool IsGreaterAction(TzfSearchKeyAction a) {
  return a == skaGreaterEqual || a == skaGreater || a == skaAnyGreaterEqual || a == skaAnyGreater;
}
bool IsSmallerAction(TzfSearchKeyAction a) {
  return a == skaSmallerEqual || a == skaSmaller || a == skaAnySmallerEqual || a == skaAnySmaller;
}
}  // namespace

// ---- Path ----

std::unique_ptr<TzfBaseIndexPath> TzfStaticKeyBstarTreeIndexPath::NewOfSameClass() const {
  return std::make_unique<TzfStaticKeyBstarTreeIndexPath>(bipIndexEngine);
}

void TzfStaticKeyBstarTreeIndexPath::Assign(const TzfBaseIndexPath& aSource) {
  if (&aSource == this) return;
  TzfBaseIndexPath::Assign(aSource);
  if (auto* s = dynamic_cast<const TzfStaticKeyBstarTreeIndexPath*>(&aSource)) {
    // Page, slot, counter and LSN belong together: Validate trusts the slot only when counter and
    // LSN still match the page.
    bpipPage = s->bpipPage;
    bpipItem = s->bpipItem;
    bpipIdentCounter = s->bpipIdentCounter;
    bpipLSN = s->bpipLSN;
  }
}

void TzfStaticKeyBstarTreeIndexPath::Clear() {
  TzfBaseIndexPath::Clear();
  bpipPage = 0;
  bpipItem = 0;
  bpipIdentCounter = 0;
  bpipLSN = 0;
}

// ---- Engine ----

uint32_t TzfStaticKeyBstarTreeIndexEngine::NeededUsableBlockSize(uint32_t aKeyLength, bool aDups, bool aDupsNullOnly,
                                                                 bool aCanContainNulls, bool aKeysAreRefs) {
  // The block must hold at least four internal entries or three leaf entries, whichever needs
  // more. The 44 is the 40-byte header plus one child pointer, since an internal node has one
  // child more than it has keys. Example: a 10-byte key with duplicates gives pairs of 10+8+4=22
  // and 10+8=18 bytes, so max(4*22+44, 3*18+40) = max(132, 94) = 132.
  const uint32_t k = DescKeyLength(aKeyLength);
  const bool refs = aDups && !aKeysAreRefs && !(aDupsNullOnly && !aCanContainNulls);
  const uint32_t ipair = k + (refs ? 8 : 0) + 4;
  const uint32_t lpair = k + (aKeysAreRefs ? 0 : 8);
  return std::max(4 * ipair + 44, 3 * lpair + 40);
}

void TzfStaticKeyBstarTreeIndexEngine::CheckValidFromDescriptor(TzfIndexDescriptor& aDescriptor) {
  TzfBaseIndexEngine::CheckValidFromDescriptor(aDescriptor);
  if (!aDescriptor.idKeyDescriptor) return;
  const TzfIndexEngineParams p = TzfIndexEngineParams::FromDescriptor(aDescriptor);
  const uint32_t need =
      NeededUsableBlockSize(static_cast<uint32_t>(aDescriptor.idKeyDescriptor->GetKeyLength()), p.Dups != idNone,
                            p.Dups == idNull, p.KeyCanContainNulls, p.KeysAreRefs);
  TzfFileDescriptor* file = aDescriptor.GetIndexFile();
  if (!file) return;
  // Starts at the file's present block size and only goes up, so a size chosen larger is kept. The
  // file is left at the first size that holds the key; when code 4 is still too small the key is
  // refused.
  for (uint8_t code = static_cast<uint8_t>(file->fdBlockSize); code <= 4; ++code) {
    file->SetBlockSize(static_cast<TzfBlockSize>(code));
    if (file->GetUsableBlockSize() >= need) return;
  }
  throw EzfStaticKeyBstarTreeIndexEngineException(zfErrMaxKeySizeExceeded,
                                                  u"Maximum key size has been exceeded. Index: #%d %s",
                                                  {static_cast<int64_t>(p.IndexNumber), p.IndexName});
}

TzfStaticKeyBstarTreeIndexEngine::TzfStaticKeyBstarTreeIndexEngine(const TzfIndexEngineParams& aParams,
                                                                   std::unique_ptr<TzfBaseKeyEngine> aKeyEngine,
                                                                   uint32_t aUsableBlockSize, TRandom aRandom)
    : TzfBaseIndexEngine(aParams, std::move(aKeyEngine)), ieRandom(std::move(aRandom)) {
  // The index number is stored in a single byte of the node header.
  if (bieIndexNumber < 0 || bieIndexNumber > 255) rtl::RaiseRangeError();
  // Nulls are passed as possible here, which makes the reference part of the sum depend on the
  // same condition as ieAddKeyRefsToKeys below.
  const uint32_t need = NeededUsableBlockSize(bieKeyEngine->bkeKeyLength, bieDups, bieDupsNullOnly, true, bieKeysAreRefs);
  if (aUsableBlockSize < need || aUsableBlockSize > 65536)
    throw EzfStaticKeyBstarTreeIndexEngineException(zfErrMaxKeySizeExceeded,
                                                    u"Maximum key size has been exceeded. Index: #%d %s",
                                                    {static_cast<int64_t>(bieIndexNumber), bieIndexName});
  ieUsableBlockSize = aUsableBlockSize;
  ieDescKeyLength = static_cast<uint16_t>(DescKeyLength(bieKeyEngine->bkeKeyLength));
  // With duplicates the record reference becomes part of the key in internal nodes, so that equal
  // keys still have a definite order. Keys that are references themselves need no second copy.
  ieAddKeyRefsToKeys = bieDups && !bieKeysAreRefs;
  ieNodeKeyLength = static_cast<uint16_t>(ieDescKeyLength + (ieAddKeyRefsToKeys ? 8 : 0));
  ieSizeOfInternalNodeKeyPair = static_cast<uint16_t>(ieNodeKeyLength + 4);
  ieSizeOfLeafNodeKeyPair = static_cast<uint16_t>(ieDescKeyLength + (bieKeysAreRefs ? 0 : 8));
  // Both divisions round down. With 1000 usable bytes and the pairs of 22 and 18 bytes from above,
  // an internal node takes 956/22 = 43 keys and a leaf 960/18 = 53. NodeFits checks nodes read
  // from the file against these limits.
  ieMaxInternalNodeKeyCount = static_cast<uint16_t>((aUsableBlockSize - 44) / ieSizeOfInternalNodeKeyPair);
  ieMaxLeafNodeKeyCount = static_cast<uint16_t>((aUsableBlockSize - 40) / ieSizeOfLeafNodeKeyPair);
  if (!ieRandom) {
    // One generator per thread, seeded once: an engine is made for every open of a table.
    ieRandom = [] {
      thread_local std::mt19937 gen(std::random_device{}());
      return static_cast<uint16_t>(gen() % 65535);
    };
  }
}

std::unique_ptr<TzfBaseIndexPath> TzfStaticKeyBstarTreeIndexEngine::CreateIndexPath() {
  return std::make_unique<TzfStaticKeyBstarTreeIndexPath>(this);
}

bool TzfStaticKeyBstarTreeIndexEngine::FindKey(TzfIndexNodeStore& aTrans, const uint8_t* aKey, int32_t aFieldCount,
                                               int32_t aPartialLen, int64_t aRefNr, TzfBaseIndexPath& aPath,
                                               TzfSearchKeyAction aAction, TzfBaseFilterEngine* aKeyFilter) {
  TzfStaticKeyBstarTreeIndexPath& path = OwnPath(*this, aPath);
  aKeyFilter = ActiveFilter(aKeyFilter);
  TzfBstarTreeOperation op(*this, aTrans, aFieldCount, aPartialLen);
  // In an empty index a search for a greater or smaller key still succeeds, with the path at the
  // end it would have run to. A search for an equal key fails and leaves the path without a
  // position.
  if (aTrans.GetRootNode() == zfIndexNoBlock) {
    if (IsGreaterAction(aAction)) {
      path.SetToEof();
      return true;
    }
    if (IsSmallerAction(aAction)) {
      path.SetToBof();
      return true;
    }
    path.Clear();
    return false;
  }
  try {
    return op.SearchKey(aKey, aRefNr, path, aAction, aKeyFilter);
  } catch (...) {
    // After a failure the path must not keep a half-made position. It goes to the end that lies in
    // the direction of the search, so a further step that way returns false instead of reading on.
    if (aAction == skaGreaterEqual || aAction == skaGreater || aAction == skaEqualLast ||
        aAction == skaAnyGreaterEqual || aAction == skaAnyGreater)
      path.SetToEof();
    else
      path.SetToBof();
    throw;
  }
}

bool TzfStaticKeyBstarTreeIndexEngine::NextKey(TzfIndexNodeStore& aTrans, TzfBaseIndexPath& aPath,
                                               TzfBaseFilterEngine* aKeyFilter) {
  aKeyFilter = ActiveFilter(aKeyFilter);
  TzfStaticKeyBstarTreeIndexPath& path = OwnPath(*this, aPath);
  if (path.IsEof()) return false;
  try {
    TzfBstarTreeOperation op(*this, aTrans);
    // A path without a position starts before the first key, so the step below delivers the first
    // one. A path with a position is validated first, as its leaf may have changed since the last
    // call.
    if (path.Position == ippUnknown)
      path.SetToBof();
    else
      op.Validate(path);
    if (op.StepForward(aKeyFilter, path)) return true;
    // StepForward returns false for an empty index without moving the path, so the end is set here
    // for that case too.
    path.SetToEof();
    return false;
  } catch (...) {
    path.SetToEof();
    throw;
  }
}

bool TzfStaticKeyBstarTreeIndexEngine::PrevKey(TzfIndexNodeStore& aTrans, TzfBaseIndexPath& aPath,
                                               TzfBaseFilterEngine* aKeyFilter) {
  aKeyFilter = ActiveFilter(aKeyFilter);
  TzfStaticKeyBstarTreeIndexPath& path = OwnPath(*this, aPath);
  if (path.IsBof()) return false;
  try {
    TzfBstarTreeOperation op(*this, aTrans);
    // The mirror of NextKey: without a position the walk starts behind the last key.
    if (path.Position == ippUnknown)
      path.SetToEof();
    else
      op.Validate(path);
    if (op.StepBackward(aKeyFilter, path)) return true;
    path.SetToBof();
    return false;
  } catch (...) {
    path.SetToBof();
    throw;
  }
}

void TzfStaticKeyBstarTreeIndexEngine::ValidateIndexPath(TzfIndexNodeStore& aTrans, TzfBaseIndexPath& aPath) {
  TzfStaticKeyBstarTreeIndexPath& path = OwnPath(*this, aPath);
  TzfBstarTreeOperation op(*this, aTrans);
  op.Validate(path);
}

void TzfStaticKeyBstarTreeIndexEngine::GetKeyCount(TzfIndexNodeStore& aTrans, uint32_t& aCount) {
  aCount = aTrans.GetStoredKeyCount();
}

// ---- Operation: node access ----

int64_t TzfBstarTreeOperation::EntryRef(const uint8_t* n, uint32_t i) const {
  // In a leaf the reference follows the key, or is the key itself when keys are references. An
  // internal entry has one only when references are part of the key; otherwise the result is 0.
  if (IsLeaf(n)) {
    const uint8_t* k = LKey(n, i);
    return static_cast<int64_t>(zfGetLE64(E.bieKeysAreRefs ? k : k + E.ieDescKeyLength));
  }
  return E.ieAddKeyRefsToKeys ? static_cast<int64_t>(zfGetLE64(IKey(n, i) + E.ieDescKeyLength)) : 0;
}

bool TzfBstarTreeOperation::NodeFits(const uint8_t* n, uint32_t aBlock) const {
  if (std::memcmp(n + zfIxOffSignature, zfIndexBlockSignature, 4) != 0 || zfGetLE32(n + zfIxOffBlockNumber) != aBlock)
    return false;
  // The stored index number is not checked: a writer that removes an index need not renumber the
  // nodes of the later ones, so a sound file may carry an older number here.
  const uint32_t first = First(n), count = Count(n);
  // A leaf may have unused slots in front of its first entry, so the limit applies to first plus
  // count. Internal nodes start at slot 0. These limits keep slot access inside the block.
  if (n[zfIxOffKind] == zfIxKindLeaf) return first + count <= E.ieMaxLeafNodeKeyCount;
  if (n[zfIxOffKind] == zfIxKindInternal) return first == 0 && count <= E.ieMaxInternalNodeKeyCount;
  return false;
}

uint8_t* TzfBstarTreeOperation::ReadNode(uint32_t aBlock, bool aForModify, int aExpectLeaf) {
  uint8_t* n = zfReadIndexBlock(S, aBlock, aForModify);
  // The block is registered before the check, so the list gives it back when the check raises.
  Held.Add(aBlock, n);
  if (!NodeFits(n, aBlock) || (aExpectLeaf >= 0 && IsLeaf(n) != (aExpectLeaf == 1))) zfRaiseNotAnIndexBlock(S, aBlock);
  return n;
}

uint8_t* TzfBstarTreeOperation::ReadNodeInto(TzfIndexBlockHold& aHold, uint32_t aBlock, int aExpectLeaf) {
  uint8_t* n = zfReadIndexBlock(S, aBlock, false);
  // Set gives back the block held before, so pointers into the previous node are dead after this
  // call. The new block is already read by then, which lets a caller take the child number from
  // the old node as an argument.
  aHold.Set(aBlock, n);
  // Searches never meet an empty node in a sound tree (only a change passes through one).
  if (!NodeFits(n, aBlock) || Count(n) == 0 || (aExpectLeaf >= 0 && IsLeaf(n) != (aExpectLeaf == 1)))
    zfRaiseNotAnIndexBlock(S, aBlock);
  return n;
}

uint8_t* TzfBstarTreeOperation::NewNode(bool aLeaf, uint32_t& aBlock) {
  uint8_t* n = S.NewBlock(aBlock);
  Held.Add(aBlock, n);
  return InitNode(n, aBlock, aLeaf);
}

uint8_t* TzfBstarTreeOperation::InitNode(uint8_t* n, uint32_t aBlock, bool aLeaf) {
  std::memcpy(n + zfIxOffSignature, zfIndexBlockSignature, 4);
  zfPutLE32(n + zfIxOffBlockNumber, aBlock);
  // The upper half of the counter identifies this life of the node, and the lower half starts at 0
  // and grows with each read for change. With random 5 and LSN 0x12345, high is 0x52345 and the
  // counter starts at 0x0005234500000000. Validate relies on this split to tell a changed node
  // from one made anew in the same block.
  const uint64_t high = (static_cast<uint64_t>(E.ieRandom() % 65535) << 16) | (S.LSN() & 0xFFFF);
  zfPutLE64(n + zfIxOffCounter, high << 32);
  zfPutLE32(n + zfIxOffPrev, zfIndexNoBlock);
  zfPutLE32(n + zfIxOffNext, zfIndexNoBlock);
  SetFirst(n, 0);
  SetCount(n, 0);
  n[zfIxOffKind] = aLeaf ? zfIxKindLeaf : zfIxKindInternal;
  n[zfIxOffIndexNumber] = static_cast<uint8_t>(E.bieIndexNumber);
  // The stored node count must cover each new node, because ChainLeaf uses it as the limit for a
  // walk.
  S.SetNodeCount(S.GetNodeCount() + 1);
  return n;
}

// The sign is seen from the search key: negative when it sorts before the entry, positive when
// after. Partial compares under the operation's F and L, Full the whole key without the reference.
// WithRef breaks a tie by reference, and NullDup does so only for entries that contain nulls.
// Nodes without references stop at the key comparison.
int TzfBstarTreeOperation::Compare(const uint8_t* n, uint32_t i, TLocate aHow, const uint8_t* aKey, int64_t aRefNr) {
  TzfBaseKeyEngine& k = *E.bieKeyEngine;
  const uint8_t* entry = EntryKey(n, i);
  if (aHow == TLocate::Partial) return k.CompareKey(aKey, entry, F, L);
  int c = k.CompareKey(aKey, entry, 0, 0);
  if (c != 0 || aHow == TLocate::Full || !HasRef(n)) return c;
  if (aHow == TLocate::NullDup && !k.KeyContainsNulls(entry)) return 0;
  const int64_t r = EntryRef(n, i);
  return aRefNr < r ? -1 : (aRefNr > r ? 1 : 0);
}

// Binary search over the used slots. On a miss aSlot is the first entry greater than the key, or
// one past the last. With 10, 20, 30 in slots 0 to 2, key 25 gives slot 2 and key 35 gives slot 3.
// In an internal node that slot is also the child to descend into. Among several equal entries the
// hit may be any of them, so SearchKey walks on to the border.
bool TzfBstarTreeOperation::Locate(const uint8_t* n, TLocate aHow, const uint8_t* aKey, int64_t aRefNr,
                                   int32_t& aSlot) {
  int32_t lo = First(n), hi = First(n) + Count(n) - 1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) >> 1;
    const int c = Compare(n, static_cast<uint32_t>(mid), aHow, aKey, aRefNr);
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid - 1;
    } else {
      aSlot = mid;
      return true;
    }
  }
  aSlot = lo;
  return false;
}

// ---- Operation: positioning ----

void TzfBstarTreeOperation::SetPathOn(TPath& aPath, uint32_t aBlock, const uint8_t* aLeaf, int32_t aSlot,
                                      TzfIndexPathPosition aPosition) {
  aPath.bpipPage = aBlock;
  aPath.bpipItem = aSlot;
  // Counter and LSN are the leaf's state at this moment; as long as both are unchanged, Validate
  // accepts the slot without a search.
  aPath.bpipIdentCounter = Counter(aLeaf);
  aPath.bpipLSN = BlockLSN(aLeaf);
  aPath.Position = aPosition;
}

void TzfBstarTreeOperation::TakeEntry(TPath& aPath, uint32_t aBlock, const uint8_t* aLeaf, int32_t aSlot) {
  SetPathOn(aPath, aBlock, aLeaf, aSlot, ippOnKey);
  aPath.RefNr = LeafRef(aLeaf, static_cast<uint32_t>(aSlot));
  // The path gets its own copy of the key, since the leaf is given back soon after. References
  // noted ahead belonged to the old position and are dropped below.
  E.bieKeyEngine->CopyKey(LKey(aLeaf, static_cast<uint32_t>(aSlot)), aPath.Key);
  aPath.KeyValid = true;
  aPath.Deleted = false;
  aPath.AheadCount = 0;
}

// Notes the references of the entries that follow in walking direction, up to kAheadRefs and not
// beyond this leaf. They are taken without the filter, so they tell what lies ahead and not what
// the next step will return.
void TzfBstarTreeOperation::NoteAhead(TPath& aPath, const uint8_t* aLeaf, int32_t aSlot, bool aForward) const {
  const int32_t first = First(aLeaf), last = first + Count(aLeaf) - 1;
  uint32_t k = 0;
  for (int32_t s = aForward ? aSlot + 1 : aSlot - 1; k < TPath::kAheadRefs && s >= first && s <= last;
       s += aForward ? 1 : -1)
    aPath.Ahead[k++] = LeafRef(aLeaf, static_cast<uint32_t>(s));
  aPath.AheadCount = k;
}

bool TzfBstarTreeOperation::SearchKey(const uint8_t* aKey, int64_t aRefNr, TPath& aPath, TzfSearchKeyAction aAction,
                                      TzfBaseFilterEngine* aFilter) {
  // The reference takes part only in a search for a whole key, in an index that stores references
  // with its keys, and with a reference other than 0. Such a search aims at one entry instead of a
  // run of equal keys.
  const bool useRef = E.ieAddKeyRefsToKeys && aRefNr != 0 && F == 0 && L == 0;
  const TLocate how = useRef ? TLocate::WithRef : TLocate::Partial;
  aPath.Clear();
  const uint32_t root = S.GetRootNode();
  if (root == zfIndexNoBlock) return false;
  TzfIndexBlockHold hold(S);
  const uint8_t* n = ReadNodeInto(hold, root);
  int32_t slot = 0;
  for (int32_t depth = 0; !IsLeaf(n); ++depth) {
    // The depth limit ends a descent through child pointers that form a loop.
    if (depth >= zfBstarTreeMaxDepth) zfRaiseNotAnIndexBlock(S, hold.Block());
    Locate(n, how, aKey, aRefNr, slot);
    // A hit in an internal node leads to the child at the same slot, on the left of the separator,
    // so a key equal to a separator is looked for there.
    n = ReadNodeInto(hold, Ptr(n, static_cast<uint32_t>(slot)));
  }
  const bool found = Locate(n, how, aKey, aRefNr, slot);
  const int32_t first = First(n), last = first + Count(n) - 1;
  if (found) {
    TakeEntry(aPath, hold.Block(), n, slot);
    hold.Release();
    // The hit may lie anywhere in a run of equal keys, so most actions walk to the border of the
    // run. In 5, 5, 5, 7 with a hit on the middle 5, skaEqualFirst steps back past the first 5 and
    // then forward onto it, while skaGreater steps forward and stays on 7.
    const bool walk = aAction == skaGreater || aAction == skaSmaller || aAction == skaAnyGreater ||
                      aAction == skaAnySmaller || (E.bieDups && !useRef) || F != 0 || L != 0;
    if (walk && aAction != skaAnyEqual && aAction != skaAnyGreaterEqual && aAction != skaAnySmallerEqual) {
      const bool backward = aAction == skaEqualFirst || aAction == skaGreaterEqual || aAction == skaSmaller ||
                            aAction == skaAnySmaller;
      // The walk runs without the filter, since it has to see each equal key to find the border;
      // the filter applies to the step after it.
      while ((backward ? StepBackward(nullptr, aPath) : StepForward(nullptr, aPath)) &&
             E.bieKeyEngine->CompareKey(aKey, aPath.Key, F, L) == 0) {
      }
      if (aAction == skaEqualFirst || aAction == skaGreaterEqual) {
        StepForward(aFilter, aPath);
      } else if (aAction == skaEqualLast || aAction == skaSmallerEqual) {
        StepBackward(aFilter, aPath);
      } else if (aPath.IsOnKey() && !Passes(aFilter, aPath.Key)) {
        // The key the walk ended on must pass the filter like every other key the search lands on.
        if (backward)
          StepBackward(aFilter, aPath);
        else
          StepForward(aFilter, aPath);
      }
    }
    return true;
  }
  // On a miss the path stands in a gap next to an existing entry. In a leaf 10, 20, 30, key 25
  // gives the gap before 30 in slot 2. Key 35 gives slot 3, past the last, so the path takes the
  // gap after 30, again in slot 2.
  if (slot <= last) {
    SetPathOn(aPath, hold.Block(), n, slot, ippOnCrackBefore);
  } else {
    slot = last;
    SetPathOn(aPath, hold.Block(), n, slot, ippOnCrackAfter);
  }
  // Until a step moves on, the path carries key and reference of the neighbouring entry, not the
  // key searched for.
  aPath.RefNr = LeafRef(n, static_cast<uint32_t>(slot));
  E.bieKeyEngine->CopyKey(LKey(n, static_cast<uint32_t>(slot)), aPath.Key);
  aPath.KeyValid = true;
  hold.Release();
  if (IsGreaterAction(aAction))
    StepForward(aFilter, aPath);
  else if (IsSmallerAction(aAction))
    StepBackward(aFilter, aPath);
  // A search for an equal key is still in the gap here and fails. The greater and smaller actions
  // have left it for a key or for an end of the index, and both count as success.
  return !aPath.IsOnCrack();
}

uint8_t* TzfBstarTreeOperation::ChainLeaf(TzfIndexBlockHold& aHold, uint32_t aBlock, uint32_t aFrom, bool aForward) {
  // A walk visits each leaf once; more leaves than the index has nodes means a cycle in the chain.
  if (++LeavesWalked > std::max<uint32_t>(S.GetNodeCount(), 1)) zfRaiseNotAnIndexBlock(S, aBlock);
  // Every move to another leaf is where a long walk (a filter passing few keys, a long run of equal
  // keys, a scan) meets the thread's cancel flag and deadline (15461).
  zfCheckTimeout();
  uint8_t* n = ReadNodeInto(aHold, aBlock, 1);
  // The neighbour must point back to the leaf the walk came from; otherwise the chain is broken
  // and going on could skip or repeat keys.
  if ((aForward ? Prev(n) : Next(n)) != aFrom) zfRaiseNotAnIndexBlock(S, aBlock);
  return n;
}

// Moves to the next key that passes the filter. From the beginning it descends along the leftmost
// children; otherwise it reads the leaf named in the path directly, so the path must be validated
// or freshly set.
bool TzfBstarTreeOperation::StepForward(TzfBaseFilterEngine* aFilter, TPath& aPath) {
  if (aPath.IsEof()) return false;
  TzfIndexBlockHold hold(S);
  const uint8_t* n = nullptr;
  uint32_t block = 0;
  int32_t slot = 0;
  bool takeSlot = false;
  // The count starts anew with each step, so the limit in ChainLeaf applies to one step and not to
  // a whole scan.
  LeavesWalked = 0;
  if (aPath.IsBof()) {
    const uint32_t root = S.GetRootNode();
    if (root == zfIndexNoBlock) return false;
    n = ReadNodeInto(hold, root);
    for (int32_t depth = 0; !IsLeaf(n); ++depth) {
      if (depth >= zfBstarTreeMaxDepth) zfRaiseNotAnIndexBlock(S, hold.Block());
      n = ReadNodeInto(hold, Ptr(n, 0));
    }
    block = hold.Block();
    slot = First(n);
    takeSlot = true;
  } else {
    if (!aPath.IsOnCrack() && !aPath.IsOnKey()) rtl::AssertionFailure(kUnit, __LINE__);
    block = aPath.bpipPage;
    n = ReadNodeInto(hold, block, 1);
    slot = aPath.bpipItem;
    // In the gap before an entry, that entry is itself the next one and must not be skipped. From
    // a key or the gap after it, the walk goes on with the following slot.
    takeSlot = aPath.Position == ippOnCrackBefore;
  }
  for (;;) {
    const int32_t first = First(n), last = first + Count(n) - 1;
    if (!(takeSlot && slot >= first && slot <= last)) {
      // The used slots may begin above the remembered one: slot 2 in a leaf whose first used slot
      // is 5 continues at max(3, 5) = 5.
      const int32_t next = std::max(slot + 1, first);
      if (next <= last) {
        slot = next;
      } else {
        const uint32_t nb = Next(n);
        if (nb == zfIndexNoBlock) {
          aPath.SetToEof();
          return false;
        }
        n = ChainLeaf(hold, nb, block, true);
        block = nb;
        slot = First(n);
      }
    }
    takeSlot = false;
    // The entry goes into the path before the filter sees it, because the filter tests the path's
    // copy of the key.
    TakeEntry(aPath, block, n, slot);
    if (Passes(aFilter, aPath.Key)) {
      NoteAhead(aPath, n, slot, true);
      return true;
    }
  }
}

// The mirror of StepForward: from the end it descends along the rightmost children, and it follows
// the previous-leaf links.
bool TzfBstarTreeOperation::StepBackward(TzfBaseFilterEngine* aFilter, TPath& aPath) {
  if (aPath.IsBof()) return false;
  TzfIndexBlockHold hold(S);
  const uint8_t* n = nullptr;
  uint32_t block = 0;
  int32_t slot = 0;
  bool takeSlot = false;
  LeavesWalked = 0;
  if (aPath.IsEof()) {
    const uint32_t root = S.GetRootNode();
    if (root == zfIndexNoBlock) return false;
    n = ReadNodeInto(hold, root);
    for (int32_t depth = 0; !IsLeaf(n); ++depth) {
      if (depth >= zfBstarTreeMaxDepth) zfRaiseNotAnIndexBlock(S, hold.Block());
      // An internal node with Count keys has Count + 1 children, so the slot after the last key
      // holds the rightmost child.
      n = ReadNodeInto(hold, Ptr(n, Count(n)));
    }
    block = hold.Block();
    slot = First(n) + Count(n) - 1;
    takeSlot = true;
  } else {
    if (!aPath.IsOnCrack() && !aPath.IsOnKey()) rtl::AssertionFailure(kUnit, __LINE__);
    block = aPath.bpipPage;
    n = ReadNodeInto(hold, block, 1);
    slot = aPath.bpipItem;
    // Here the gap after an entry is the case in which the entry itself comes next.
    takeSlot = aPath.Position == ippOnCrackAfter;
  }
  for (;;) {
    const int32_t first = First(n), last = first + Count(n) - 1;
    if (!(takeSlot && slot >= first && slot <= last)) {
      // A slot beyond the used range is pulled back to the last entry: slot 9 with last slot 6
      // continues at min(8, 6) = 6.
      const int32_t prev = std::min(slot - 1, last);
      if (prev >= first) {
        slot = prev;
      } else {
        const uint32_t pb = Prev(n);
        if (pb == zfIndexNoBlock) {
          aPath.SetToBof();
          return false;
        }
        n = ChainLeaf(hold, pb, block, false);
        block = pb;
        slot = First(n) + Count(n) - 1;
      }
    }
    takeSlot = false;
    TakeEntry(aPath, block, n, slot);
    if (Passes(aFilter, aPath.Key)) {
      NoteAhead(aPath, n, slot, false);
      return true;
    }
  }
}

// The key is built in a local buffer and copied only after success, so a record that cannot be
// read or a key that cannot be built leaves the path as it was.
void TzfBstarTreeOperation::RebuildKey(TPath& aPath) {
  TzfBaseKeyEngine& k = *E.bieKeyEngine;
  std::vector<uint8_t> record(E.bieRecordEngine->RecordLength());
  E.bieRecordEngine->ReadRecord(aPath.RefNr, record.data());
  std::vector<uint8_t> key(k.bkeKeyLength);
  if (const uint32_t r = k.BuildKey(record.data(), key.data(), aPath.RefNr, true); r != 0)
    throw EzfStaticKeyBstarTreeIndexEngineException(r);
  k.CopyKey(key.data(), aPath.Key);
  aPath.KeyValid = true;
}

void TzfBstarTreeOperation::Validate(TPath& aPath) {
  // At either end of the index, or without a position, the path refers to no leaf and has nothing
  // that could be outdated.
  if (!aPath.IsOnCrack() && !aPath.IsOnKey()) return;
  // A path that stands on a record without its key (placed by reference, or on a record whose key
  // could not be built then) gets the key from the record; the path is unchanged when that fails.
  if (!aPath.KeyValid && aPath.RefNr != 0 && E.bieRecordEngine) RebuildKey(aPath);
  // Fast path: the leaf the path points into, when it is still a leaf of this index (since the
  // path was last used its block may have been freed and taken by another file of the table).
  if (uint8_t* own = aPath.bpipPage != 0 && S.ValidBlock(aPath.bpipPage) ? S.GetOwnBlock(aPath.bpipPage) : nullptr) {
    TzfIndexBlockHold hold(S);
    hold.Set(aPath.bpipPage, own);
    const uint8_t* n = own;
    if (NodeFits(n, aPath.bpipPage) && n[zfIxOffIndexNumber] == static_cast<uint8_t>(E.bieIndexNumber) && IsLeaf(n) &&
        Count(n) > 0) {
      // Same counter and same LSN: the leaf is as the path left it, and page and slot still hold.
      if (Counter(n) == aPath.bpipIdentCounter && BlockLSN(n) == aPath.bpipLSN) return;
      const uint64_t now = static_cast<uint64_t>(Counter(n)), then = static_cast<uint64_t>(aPath.bpipIdentCounter);
      // An equal upper half means the same life of the node, and a greater lower half means it was
      // changed since. Going from 3 to 5 in the lower half allows a search in this leaf alone; a
      // different upper half or a smaller lower one leads to the full search.
      if (aPath.KeyValid && (now >> 32) == (then >> 32) && static_cast<uint32_t>(now) > static_cast<uint32_t>(then)) {
        int32_t slot = 0;
        const bool found =
            Locate(n, E.ieAddKeyRefsToKeys ? TLocate::WithRef : TLocate::Full, aPath.Key, aPath.RefNr, slot);
        const int32_t first = First(n), last = first + Count(n) - 1;
        // In an index whose search here goes by key alone, the same key may now belong to another
        // record, so the reference must match too.
        const bool sameEntry = found && (E.bieKeysAreRefs || LeafRef(n, slot) == aPath.RefNr);
        // A missing key is settled here only when its place lies strictly inside the leaf. At the
        // edges the entry may have moved to a neighbouring leaf, which only the full search can
        // tell.
        if (sameEntry || (!found && slot > first && slot < last)) {
          SetPathOn(aPath, aPath.bpipPage, n, slot, aPath.Position);
          if (sameEntry) {
            aPath.RefNr = LeafRef(n, static_cast<uint32_t>(slot));
            E.bieKeyEngine->CopyKey(LKey(n, static_cast<uint32_t>(slot)), aPath.Key);
          } else {
            // The entry is gone and slot holds the next greater one. If 20 was removed from 10,
            // 20, 30, 40, slot 1 now holds 30 and the path stands in the gap before it: a step
            // forward gives 30, a step back gives 10. A path in the gap after its entry attaches
            // to slot - 1 instead, which is the same gap seen from the left. The path keeps the
            // key 20.
            aPath.Deleted = true;
            if (aPath.Position == ippOnCrackAfter)
              aPath.bpipItem = slot - 1;
            else if (aPath.Position == ippOnKey)
              aPath.Position = ippOnCrackBefore;
          }
          return;
        }
      }
    }
  }
  // Full search.
  if (S.GetRootNode() == zfIndexNoBlock) {
    aPath.SetToBof();
    return;
  }
  if (!aPath.KeyValid) {
    aPath.Clear();
    return;
  }
  const TzfIndexPathPosition savedPosition = aPath.Position;
  const bool savedDeleted = aPath.Deleted;
  const int64_t savedRef = aPath.RefNr;
  // SearchKey clears the path before it compares, so the key must be searched from a copy.
  std::vector<uint8_t> savedKey(E.bieKeyEngine->bkeKeyLength);
  E.bieKeyEngine->CopyKey(aPath.Key, savedKey.data());
  bool found = SearchKey(savedKey.data(), savedRef, aPath, skaEqualFirst, nullptr);
  if (found && !E.bieKeysAreRefs && aPath.RefNr != savedRef) {
    // The same key under another record (a unique index): the path's own entry is gone.
    found = false;
    // Equal keys are ordered by reference here, so the lost entry's place is before the one found
    // when its reference is smaller, and after it otherwise.
    aPath.Position = savedRef < aPath.RefNr ? ippOnCrackBefore : ippOnCrackAfter;
  }
  if (found) {
    // Page and slot are fresh from the search; the position is restored because the path may have
    // stood in a gap beside this entry and not on it.
    aPath.Position = savedPosition;
    aPath.Deleted = savedDeleted;
    return;
  }
  // Keeps the side of the gap the path had before. If it was before an entry and the search ended
  // after the last entry of a leaf, the step moves to the next entry and the path is placed in
  // front of it. Without such an entry the path stays at the end of the index.
  if (savedPosition == ippOnCrackBefore && (aPath.Position == ippOnCrackAfter || aPath.IsOnKey())) {
    StepForward(nullptr, aPath);
    if (aPath.IsOnKey()) aPath.Position = ippOnCrackBefore;
  } else if (savedPosition == ippOnCrackAfter && (aPath.Position == ippOnCrackBefore || aPath.IsOnKey())) {
    StepBackward(nullptr, aPath);
    if (aPath.IsOnKey()) aPath.Position = ippOnCrackAfter;
  }
  if (aPath.IsOnCrack()) {
    aPath.Deleted = true;
    // The search left the neighbour's key and reference in the path. The lost entry's own values
    // go back, so a later validation looks for the same place again.
    aPath.RefNr = savedRef;
    E.bieKeyEngine->CopyKey(savedKey.data(), aPath.Key);
    aPath.KeyValid = true;
  }
}

}  // namespace zf
