// Changes of the B*-tree: insert with leaf window and splits, delete with separator repair,
// borrowing, merging and root collapse, and emptying the whole index.
#include <vector>

#include "index/zfseIndexEngineStaticKeyBstarTreeOp.h"

namespace zf {

namespace {
// Changes one entry at a time: the engine methods deal with the empty tree and the stored key
// count, and the operation's methods change the nodes. An insert goes down to a leaf, remembering
// the slots it took, and carries splits back up along them. A delete removes the entry a path
// stands on, repairs the separator, then borrows from or merges with a sibling, which may repeat
// at the parent. The engine's insert hint is shared state: each leaf insert records its leaf there
// and the next insert tries that leaf first.
constexpr const char* kUnit = "zfseIndexEngineStaticKeyBstarTreeModify";

// A path of another type or another engine counts as no path: the change still happens, but that
// path is not updated.
TzfStaticKeyBstarTreeIndexPath* OwnPathOrNone(TzfStaticKeyBstarTreeIndexEngine& aEngine, TzfBaseIndexPath* aPath) {
  auto* p = dynamic_cast<TzfStaticKeyBstarTreeIndexPath*>(aPath);
  return p && p->bipIndexEngine == &aEngine ? p : nullptr;
}
}  // namespace

// ---- Engine ----

bool TzfStaticKeyBstarTreeIndexEngine::InsertKey(TzfIndexNodeStore& aTrans, const uint8_t* aKey, int64_t aRefNr,
                                                 TzfBaseIndexPath* aPath) {
  TzfStaticKeyBstarTreeIndexPath* path = OwnPathOrNone(*this, aPath);
  TzfBstarTreeOperation op(*this, aTrans);
  if (aTrans.GetRootNode() == zfIndexNoBlock) {
    uint32_t block = 0;
    uint8_t* n = op.NewNode(true, block);
    aTrans.SetRootNode(block);
    // The first entry goes into the middle, slot 4 of 9, so that the window of used slots can grow
    // either way without moving entries.
    const uint32_t slot = ieMaxLeafNodeKeyCount >> 1;
    TzfBstarTreeOperation::SetFirst(n, slot);
    op.WriteLeafEntry(n, slot, aKey, aRefNr);
    TzfBstarTreeOperation::SetCount(n, 1);
    if (path) {
      path->Clear();
      op.TakeEntry(*path, block, n, static_cast<int32_t>(slot));
    }
    aTrans.SetStoredKeyCount(1);
    return true;
  }
  // False means the entry is a duplicate; the tree and the key count are then unchanged, though a
  // given path has been cleared.
  const bool inserted = op.InsertIntoTree(path, aRefNr, aKey);
  if (inserted) {
    if (path && !path->KeyValid) rtl::AssertionFailure(kUnit, __LINE__);
    aTrans.SetStoredKeyCount(aTrans.GetStoredKeyCount() + 1);
  }
  return inserted;
}

bool TzfStaticKeyBstarTreeIndexEngine::DeleteKey(TzfIndexNodeStore& aTrans, const uint8_t* aKey, int64_t aRefNr,
                                                 TzfBaseIndexPath* aPath) {
  if (aTrans.GetRootNode() == zfIndexNoBlock) return false;
  TzfStaticKeyBstarTreeIndexPath* given = OwnPathOrNone(*this, aPath);
  TzfBstarTreeOperation op(*this, aTrans);
  std::unique_ptr<TzfBaseIndexPath> temp;
  TzfStaticKeyBstarTreeIndexPath* path = given;
  bool found = false;
  // A path that already stands on this very entry saves the search. It is asked again after
  // Validate, because only a path still on its key may lead the delete.
  if (given && given->IsOnKey() && given->RefNr == aRefNr && given->KeyValid &&
      bieKeyEngine->CompareKey(aKey, given->Key, 0, 0) == 0) {
    op.Validate(*given);
    found = given->IsOnKey();
  } else {
    if (!path) {
      temp = CreateIndexPath();
      path = static_cast<TzfStaticKeyBstarTreeIndexPath*>(temp.get());
    }
    found = op.SearchKey(aKey, aRefNr, *path, skaEqualFirst, nullptr);
  }
  // The entry found must be the record's own: an equal key of another record stays.
  if (found && aRefNr != 0 && path->RefNr != aRefNr) found = false;
  if (!found) return false;
  op.DeleteEntry(path, path->bpipItem, path->bpipPage);
  if (path->IsOnCrack()) {
    // Later changes of this operation may have touched the path's leaf again.
    const uint8_t* n = op.ReadNode(path->bpipPage, false, 1);
    path->bpipIdentCounter = TzfBstarTreeOperation::Counter(n);
    path->bpipLSN = TzfBstarTreeOperation::BlockLSN(n);
  }
  op.Held.Release();
  aTrans.SetStoredKeyCount(aTrans.GetStoredKeyCount() - 1);
  return true;
}

void TzfStaticKeyBstarTreeIndexEngine::DeleteAllKeys(TzfIndexNodeStore& aTrans) {
  TzfBstarTreeOperation op(*this, aTrans);
  // No hint is taken at LSN 0, so the next insert cannot land in a leaf freed here.
  ieInsertHint.LSN = 0;
  const uint32_t root = aTrans.GetRootNode();
  aTrans.SetRootNode(zfIndexNoBlock);
  // The counts are zeroed before the blocks are freed, since FreeSubtree does not touch them.
  aTrans.SetNodeCount(0);
  aTrans.SetStoredKeyCount(0);
  std::set<uint32_t> seen;
  if (root != zfIndexNoBlock) op.FreeSubtree(root, 0, seen);
}

// ---- Operation: helpers ----

void TzfBstarTreeOperation::DiscardNode(uint32_t aBlock, uint8_t* n) {
  // A freed node must not pass for a node any more, whatever the file does with the block later:
  // a path that still points at it then searches afresh instead of trusting stale entries.
  n[zfIxOffKind] = zfIxKindHeader;
  SetCount(n, 0);
  // The node count is left to the caller: DeleteEntry lowers it for each node, DeleteAllKeys has
  // already set it to 0.
  S.DeleteBlock(aBlock);
}

// Slots are absolute positions in the leaf and the two ranges may overlap. The slots left behind
// keep their old bytes; only first and count say which slots are in use.
void TzfBstarTreeOperation::MoveSlots(uint8_t* n, uint32_t aFrom, uint32_t aTo, uint32_t aCount) const {
  if (aCount && aFrom != aTo) std::memmove(LKey(n, aTo), LKey(n, aFrom), aCount * E.ieSizeOfLeafNodeKeyPair);
}

// A separator is the leading ieNodeKeyLength bytes of a leaf entry, so it can be copied without
// conversion.
void TzfBstarTreeOperation::CopySeparator(const uint8_t* aLeaf, uint32_t aSlot, uint8_t* aTo) const {
  std::memcpy(aTo, LKey(aLeaf, aSlot), E.ieNodeKeyLength);
}

void TzfBstarTreeOperation::WriteLeafEntry(uint8_t* aLeaf, uint32_t aSlot, const uint8_t* aKey, int64_t aRefNr) const {
  uint8_t* k = LKey(aLeaf, aSlot);
  // Clears the key's bytes first, so that nothing of an entry that used this slot before can
  // remain where CopyKey writes nothing.
  std::memset(k, 0, E.ieDescKeyLength);
  E.bieKeyEngine->CopyKey(aKey, k);
  if (!E.bieKeysAreRefs) zfPutLE64(k + E.ieDescKeyLength, static_cast<uint64_t>(aRefNr));
}

// ---- Operation: insert ----

bool TzfBstarTreeOperation::InsertIntoTree(TPath* aPath, int64_t aRefNr, const uint8_t* aKey) {
  if (aPath) aPath->Clear();
  // One step of the descent: the internal node and the child pointer taken there. A split finds
  // its way up by these.
  struct TLevel {
    uint32_t Block;
    int32_t Slot;
  };
  std::vector<TLevel> stack;
  // The descent must compare the way the separators were built: with the reference number where
  // they carry it, else by the key alone.
  const TLocate how = E.ieAddKeyRefsToKeys ? TLocate::WithRef : TLocate::Full;
  // The leaf of the last insert when it is this entry's place too (inserts in key order, and the
  // reference-number index, land in one leaf again and again); it has room, so no split needs the
  // path above it. Else the descent from the root.
  uint32_t block = zfIndexNoBlock;
  const uint8_t* n = HintedLeaf(how, aKey, aRefNr, block);
  const bool hinted = n != nullptr;
  if (!hinted) {
    block = S.GetRootNode();
    n = ReadNode(block, false);
  }
  while (!IsLeaf(n)) {
    // The depth limit also ends a descent through a pointer cycle. An internal node without
    // separators is damage, as DeleteEntry replaces such a root by its only child.
    if (stack.size() >= static_cast<size_t>(zfBstarTreeMaxDepth) || Count(n) == 0) zfRaiseNotAnIndexBlock(S, block);
    int32_t slot = 0;
    Locate(n, how, aKey, aRefNr, slot);
    stack.push_back({block, slot});
    block = Ptr(n, static_cast<uint32_t>(slot));
    n = ReadNode(block, false);
  }
  if (Count(n) == 0) zfRaiseNotAnIndexBlock(S, block);

  // Duplicate check; nothing is changed before it passed.
  int32_t s = 0;
  bool duplicate = false;
  // Here equal keys are allowed only when they contain nulls, yet the descent orders by key and
  // reference number. An equal key may therefore sit just across the leaf border: with (10, 5)
  // last in the left leaf and as separator, (10, 9) leads to the right leaf, at its first slot. So
  // at either edge the neighbour is searched too.
  if (E.ieAddKeyRefsToKeys && E.bieDupsNullOnly) {
    duplicate = Locate(n, TLocate::NullDup, aKey, aRefNr, s);
    if (!duplicate && !E.bieKeyEngine->KeyContainsNulls(aKey)) {
      uint32_t neighbour = zfIndexNoBlock;
      if (s == First(n))
        neighbour = Prev(n);
      else if (s == First(n) + Count(n))
        neighbour = Next(n);
      int32_t s2 = 0;
      if (neighbour != zfIndexNoBlock && Locate(ReadNode(neighbour, false, 1), TLocate::NullDup, aKey, aRefNr, s2))
        duplicate = true;
    }
  } else {
    duplicate = Locate(n, E.ieAddKeyRefsToKeys ? TLocate::WithRef : TLocate::Full, aKey, aRefNr, s);
  }
  if (duplicate) return false;

  // Read again for writing only now that the duplicate check has passed; slot s still holds, as
  // nothing has changed since.
  uint8_t* leaf = ReadNode(block, true, 1);
  const uint32_t maxLeaf = E.ieMaxLeafNodeKeyCount;
  if (Count(leaf) < maxLeaf) {
    InsertIntoLeaf(block, leaf, aKey, aPath, s, aRefNr);
    return true;
  }
  if (hinted) rtl::AssertionFailure(kUnit, __LINE__);  // a hinted leaf has room: no path to split along

  // Split of a full leaf (its window then starts at slot 0).
  uint32_t m = maxLeaf >> 1;
  // m is the number of entries the left leaf keeps, chosen so that the new entry evens out the
  // halves. With a maximum of 9, slot 2 gives 4 and 5 and the left leaf gains the entry; slot 7
  // gives 5 and 4 and the right leaf gains it: 5 and 5 both times.
  if (static_cast<uint32_t>(s) > m && (maxLeaf & 1)) ++m;
  uint32_t newBlock = 0;
  uint8_t* nn = NewNode(true, newBlock);
  // The new leaf's entries start at slot m / 2, which leaves free slots on both sides for later
  // inserts.
  const uint32_t nf = m >> 1;
  std::memcpy(LKey(nn, nf), LKey(leaf, m), (maxLeaf - m) * E.ieSizeOfLeafNodeKeyPair);
  SetFirst(nn, nf);
  SetCount(nn, maxLeaf - m);
  SetCount(leaf, m);
  // The old next link is read before it is overwritten; the new leaf then goes between the two,
  // and the leaf behind must point back to it.
  const uint32_t after = Next(leaf);
  zfPutLE32(nn + zfIxOffNext, after);
  zfPutLE32(nn + zfIxOffPrev, block);
  zfPutLE32(leaf + zfIxOffNext, newBlock);
  if (after != zfIndexNoBlock) zfPutLE32(ReadNode(after, true, 1) + zfIxOffPrev, newBlock);
  const uint32_t su = static_cast<uint32_t>(s);
  // Turns the slot in the old leaf into one in the new: with m = 5 and nf = 2, slot 7 becomes 7 -
  // 5 + 2 = 4. At s equal to m both leaves would be right in key order, so the smaller half takes
  // the entry.
  if (su > m)
    InsertIntoLeaf(newBlock, nn, aKey, aPath, static_cast<int32_t>(su - m + nf), aRefNr);
  else if (su == m && m < maxLeaf - m)
    InsertIntoLeaf(block, leaf, aKey, aPath, s, aRefNr);
  else if (su == m)
    InsertIntoLeaf(newBlock, nn, aKey, aPath, static_cast<int32_t>(nf), aRefNr);
  else
    InsertIntoLeaf(block, leaf, aKey, aPath, s, aRefNr);
  const uint32_t minLeaf = (maxLeaf + 1) >> 1;
  if (Count(leaf) < minLeaf || Count(nn) < minLeaf) rtl::AssertionFailure(kUnit, __LINE__);

  // Carry the separator up.
  const uint32_t nkl = E.ieNodeKeyLength, ipair = E.ieSizeOfInternalNodeKeyPair, maxInt = E.ieMaxInternalNodeKeyCount;
  std::vector<uint8_t> sep(nkl);
  // Taken after the insert, because the new entry may itself be the last of the left leaf, whose
  // last entry is the separator.
  CopySeparator(leaf, First(leaf) + Count(leaf) - 1, sep.data());
  uint32_t left = block, right = newBlock;
  std::vector<uint8_t> scratch;
  for (;;) {
    // The topmost node was split: a new root with one separator over the two halves makes the tree
    // one level deeper.
    if (stack.empty()) {
      uint32_t rootBlock = 0;
      uint8_t* r = NewNode(false, rootBlock);
      SetPtr(r, 0, left);
      std::memcpy(IKey(r, 0), sep.data(), nkl);
      SetPtr(r, 1, right);
      SetCount(r, 1);
      S.SetRootNode(rootBlock);
      return true;
    }
    const TLevel level = stack.back();
    stack.pop_back();
    uint8_t* pn = ReadNode(level.Block, true, 0);
    const uint32_t count = Count(pn), i = static_cast<uint32_t>(level.Slot);
    // The remembered slot must still point at the node that was split; otherwise the separator
    // would go to the wrong place.
    if (i > count || Ptr(pn, i) != left) zfRaiseNotAnIndexBlock(S, level.Block);
    if (count < maxInt) {
      // Each separator moves together with the child pointer behind it. Pointer i to the left node
      // stays, and the right node becomes pointer i + 1.
      std::memmove(IKey(pn, i + 1), IKey(pn, i), (count - i) * ipair);
      std::memcpy(IKey(pn, i), sep.data(), nkl);
      SetPtr(pn, i + 1, right);
      SetCount(pn, count + 1);
      return true;
    }
    // Full parent: insert into a scratch copy holding maxInt + 1 keys, then halve it.
    scratch.assign(E.ieUsableBlockSize + ipair, 0);
    uint8_t* sc = scratch.data();
    // A node's content is one 4-byte pointer followed by pairs of separator and pointer, hence the
    // extra 4 bytes.
    std::memcpy(sc + zfIxHeaderSize, pn + zfIxHeaderSize, maxInt * ipair + 4);
    std::memmove(IKey(sc, i + 1), IKey(sc, i), (count - i) * ipair);
    std::memcpy(IKey(sc, i), sep.data(), nkl);
    SetPtr(sc, i + 1, right);
    // With a maximum of 9 the scratch copy holds 10 separators: 0 to 3 stay, 5 to 9 go to the
    // sibling, and number 4 moves up. Unlike a leaf's separator, it remains in neither half.
    const uint32_t half = maxInt >> 1;
    uint32_t siblingBlock = 0;
    uint8_t* sib = NewNode(false, siblingBlock);
    std::memcpy(pn + zfIxHeaderSize, sc + zfIxHeaderSize, half * ipair + 4);
    SetCount(pn, half);
    std::memcpy(sib + zfIxHeaderSize, sc + E.TreePointerOffset(half + 1), (maxInt - half) * ipair + 4);
    SetCount(sib, maxInt - half);
    std::memcpy(sep.data(), IKey(sc, half), nkl);
    // The same step now repeats one level up, with the halves of this parent as left and right.
    left = level.Block;
    right = siblingBlock;
  }
}

// Puts the entry before slot aSlot of a leaf that has room, moving the smaller side where a free
// slot adjoins it and otherwise centring the window. The path and the insert hint are then set to
// the entry's final place.
void TzfBstarTreeOperation::InsertIntoLeaf(uint32_t aBlock, uint8_t* aLeaf, const uint8_t* aKey, TPath* aPath,
                                           int32_t aSlot, int64_t aRefNr) {
  const uint32_t maxLeaf = E.ieMaxLeafNodeKeyCount;
  uint32_t first = First(aLeaf);
  const uint32_t count = Count(aLeaf);
  uint32_t s = static_cast<uint32_t>(aSlot);
  const uint32_t mid = first + (count >> 1);
  if (s <= mid && first > 0) {
    MoveSlots(aLeaf, first, first - 1, s - first);
    --s;
    --first;
  } else if (s <= mid) {
    // No slot is free in front, so the window is centred. With a maximum of 9, entries in 0 to 3
    // and s = 1, f is 2: entries 1 to 3 go to 4 to 6, entry 0 goes to 2, and the new one takes
    // slot 3. The upper part moves first, or the lower part could overwrite it.
    const uint32_t f = (maxLeaf - (count + 1)) >> 1;
    MoveSlots(aLeaf, s, s + f + 1, count - s);
    MoveSlots(aLeaf, 0, f, s);
    s += f;
    first = f;
  } else if (first + count < maxLeaf) {
    MoveSlots(aLeaf, s, s + 1, first + count - s);
  } else {
    // The window touches the leaf's end and moves towards the front. With a maximum of 9, entries
    // in 5 to 8 and s = 8, f is 2: entries 5 to 7 go to 2 to 4, entry 8 goes to 6, and slot 5
    // becomes free. When the window moves by just one slot, the upper part can stay.
    const uint32_t f = (maxLeaf - (count + 1)) >> 1;
    if (f >= first) rtl::AssertionFailure(kUnit, __LINE__);
    MoveSlots(aLeaf, first, f, s - first);
    if (first - f != 1) MoveSlots(aLeaf, s, s - (first - f - 1), maxLeaf - s);
    s -= first - f;
    first = f;
  }
  SetFirst(aLeaf, first);
  WriteLeafEntry(aLeaf, s, aKey, aRefNr);
  SetCount(aLeaf, count + 1);
  if (first + count + 1 > maxLeaf) rtl::AssertionFailure(kUnit, __LINE__);
  if (aPath) TakeEntry(*aPath, aBlock, aLeaf, static_cast<int32_t>(s));
  NoteInsertLeaf(aBlock, aLeaf);
}

// Returns the leaf of the last insert if this entry surely belongs there, else null, and the
// caller descends from the root. A null costs only time, so any doubt ends in null.
const uint8_t* TzfBstarTreeOperation::HintedLeaf(TLocate aHow, const uint8_t* aKey, int64_t aRefNr, uint32_t& aBlock) {
  const auto& h = E.ieInsertHint;
  const uint64_t lsn = S.LSN();
  if (lsn == 0 || h.LSN != lsn || h.Block == zfIndexNoBlock) return nullptr;
  // First against the bounds the leaf had, without reading it: most keys of a random order miss.
  TzfBaseKeyEngine& k = *E.bieKeyEngine;
  auto versus = [&](const std::vector<uint8_t>& aBound, int64_t aBoundRef) {
    int c = k.CompareKey(aKey, aBound.data(), 0, 0);
    if (c == 0 && aHow == TLocate::WithRef) c = aRefNr < aBoundRef ? -1 : (aRefNr > aBoundRef ? 1 : 0);
    return c;
  };
  // A bound counts only where a neighbouring leaf exists; beyond the outermost leaf there is no
  // other place for the entry.
  if (!h.Leftmost && versus(h.FirstKey, h.FirstRef) < 0) return nullptr;
  if (!h.Rightmost && versus(h.LastKey, h.LastRef) > 0) return nullptr;
  if (S.GetRootNode() != h.Root || !S.ValidBlock(h.Block)) return nullptr;
  // Then the leaf as this transaction's tree has it now (changes, splits, merges and rollbacks may
  // have come since): still a leaf of this index in the same incarnation (not freed and made anew),
  // with room, and the entry within its keys, or beyond them on the side where no leaf follows. In a
  // sound tree every descent with such an entry ends in this leaf, whatever its parents hold.
  uint8_t* n = S.GetOwnBlock(h.Block);
  if (!n) return nullptr;
  Held.Add(h.Block, n);
  // A full leaf is refused as well, because a split needs the stack of parents that only a descent
  // builds.
  if (!NodeFits(n, h.Block) || !IsLeaf(n) || n[zfIxOffIndexNumber] != static_cast<uint8_t>(E.bieIndexNumber) ||
      Count(n) == 0 || Count(n) >= E.ieMaxLeafNodeKeyCount ||
      static_cast<uint32_t>(static_cast<uint64_t>(Counter(n)) >> 32) != h.Incarnation)
    return nullptr;
  const uint32_t first = First(n), last = first + Count(n) - 1;
  // Between two leaves the place is open: if this leaf ends at 20 and the next begins at 30, only
  // the separators tell where 25 goes, so the descent decides.
  if (Prev(n) != zfIndexNoBlock && Compare(n, first, aHow, aKey, aRefNr) < 0) return nullptr;
  if (Next(n) != zfIndexNoBlock && Compare(n, last, aHow, aKey, aRefNr) > 0) return nullptr;
  aBlock = h.Block;
  return n;
}

void TzfBstarTreeOperation::NoteInsertLeaf(uint32_t aBlock, const uint8_t* aLeaf) {
  auto& h = E.ieInsertHint;
  const uint32_t first = First(aLeaf), last = first + Count(aLeaf) - 1;
  const size_t length = E.bieKeyEngine->bkeKeyLength;
  // The bounds are copies, so that HintedLeaf can turn a key away without reading the leaf.
  h.FirstKey.resize(length);
  h.LastKey.resize(length);
  E.bieKeyEngine->CopyKey(LKey(aLeaf, first), h.FirstKey.data());
  E.bieKeyEngine->CopyKey(LKey(aLeaf, last), h.LastKey.data());
  h.FirstRef = LeafRef(aLeaf, first);
  h.LastRef = LeafRef(aLeaf, last);
  h.Leftmost = Prev(aLeaf) == zfIndexNoBlock;
  h.Rightmost = Next(aLeaf) == zfIndexNoBlock;
  h.Incarnation = static_cast<uint32_t>(static_cast<uint64_t>(Counter(aLeaf)) >> 32);
  h.Block = aBlock;
  // During a split this runs before a new root is set. The hint then names the old root and the
  // next insert descends normally.
  h.Root = S.GetRootNode();
  h.LSN = S.LSN();
}

// ---- Operation: delete ----

bool TzfBstarTreeOperation::FindParentNode(int32_t& aSlot, uint32_t& aParent, int64_t aRefNr, const uint8_t* aKey,
                                           uint32_t aTarget) {
  uint32_t block = S.GetRootNode();
  if (block == aTarget) return false;
  const TLocate how = E.ieAddKeyRefsToKeys ? TLocate::WithRef : TLocate::Full;
  for (int32_t depth = 0; depth < zfBstarTreeMaxDepth; ++depth) {
    const uint8_t* n = ReadNode(block, false);
    if (IsLeaf(n)) break;
    int32_t slot = 0;
    Locate(n, how, aKey, aRefNr, slot);
    const uint32_t child = Ptr(n, static_cast<uint32_t>(slot));
    if (child == aTarget) {
      aSlot = slot;
      aParent = block;
      return true;
    }
    block = child;
  }
  zfRaiseNotAnIndexBlock(S, aTarget);  // the node is not where its entries lead
}

// Removes one entry from a leaf, or a separator and the child pointer behind it from an internal
// node, then restores the minimum fill. A merge calls it again for the parent, so one delete can
// work its way up to the root.
void TzfBstarTreeOperation::DeleteEntry(TPath* aPath, int32_t aSlot, uint32_t aBlock) {
  uint8_t* n = ReadNode(aBlock, true);
  const bool leaf = IsLeaf(n);
  const uint32_t ipair = E.ieSizeOfInternalNodeKeyPair, nkl = E.ieNodeKeyLength;
  uint32_t first = First(n);
  uint32_t count = Count(n);
  const uint32_t s = static_cast<uint32_t>(aSlot);
  if (count == 0 || s < first || s >= first + count) zfRaiseNotAnIndexBlock(S, aBlock);
  const uint32_t last = first + count - 1;
  const bool wasLast = s == last;
  uint32_t crackSlot = s;
  if (!wasLast) {
    // The smaller side closes the gap. With entries in 3 to 7, removing slot 4 moves slot 3 to 4
    // and the window begins at 4; the entry that followed stays in slot 5, where the crack goes.
    if (leaf && s < first + (count >> 1)) {
      MoveSlots(n, first, first + 1, s - first);
      SetFirst(n, ++first);
      crackSlot = s + 1;
    } else if (leaf) {
      MoveSlots(n, s + 1, s, last - s);
    } else {
      std::memmove(IKey(n, s), IKey(n, s + 1), (count - 1 - s) * ipair);
    }
  }
  SetCount(n, --count);
  const uint32_t root = S.GetRootNode();
  const bool isRoot = aBlock == root;

  // Separator repair after removing a leaf's last entry (still in the slot behind the window).
  if (leaf && !isRoot && wasLast && count > 0) {
    // The removed entry's bytes are still in slot s, and the old separators still lead from it to
    // this leaf, so it serves to find the parent.
    std::vector<uint8_t> removed(LKey(n, s), LKey(n, s) + E.ieDescKeyLength);
    const int64_t removedRef = LeafRef(n, s);
    int32_t i = 0;
    uint32_t parent = 0;
    if (FindParentNode(i, parent, removedRef, removed.data(), aBlock)) {
      const uint8_t* pn = ReadNode(parent, false, 0);
      uint32_t node = parent;
      // A last child has no separator in its parent; the one above it is in the nearest ancestor
      // where the way down does not take the last pointer. The tree's rightmost leaf has none.
      while (static_cast<uint32_t>(i) == Count(pn) && node != root) {
        if (!FindParentNode(i, node, removedRef, removed.data(), node)) break;
        pn = ReadNode(node, false, 0);
      }
      if (static_cast<uint32_t>(i) < Count(pn) &&
          (node == parent || E.bieKeyEngine->CompareKey(IKey(pn, static_cast<uint32_t>(i)), removed.data(), 0, 0) == 0))
        CopySeparator(n, first + count - 1, IKey(ReadNode(node, true, 0), static_cast<uint32_t>(i)));
    }
  }

  // A path goes to the crack at the removed place.
  if (aPath && leaf && count > 0) {
    // After removing the last entry the path stands behind the new last one, otherwise before the
    // entry that followed the removed one.
    SetPathOn(*aPath, aBlock, n, static_cast<int32_t>(wasLast ? s - 1 : crackSlot),
              wasLast ? ippOnCrackAfter : ippOnCrackBefore);
    aPath->Deleted = true;
  }

  const uint32_t maxCount = leaf ? E.ieMaxLeafNodeKeyCount : E.ieMaxInternalNodeKeyCount;
  // The limit rounds up for internal nodes too: with a maximum of 9, four separators already lead
  // to a try at borrowing or merging.
  if (count >= (maxCount + 1) >> 1) return;
  // Centres the aCount keys of leaf aNode (from aFirst) so that aAdded more fit after them; the
  // path's item follows when the path stands on that leaf.
  auto centreLeaf = [&](uint8_t* aNode, uint32_t& aFirst, uint32_t aCount, uint32_t aAdded, bool aPathHere) {
    // aCount + aAdded must not exceed the maximum, or the unsigned difference wraps. With a
    // maximum of 9, four keys and one to add, f is 2: the keys take 2 to 5 and slot 6 is free for
    // the added one.
    const uint32_t f = (maxCount - aAdded - aCount) >> 1;
    MoveSlots(aNode, aFirst, f, aCount);
    if (aPathHere) aPath->bpipItem += static_cast<int32_t>(f) - static_cast<int32_t>(aFirst);
    aFirst = f;
    SetFirst(aNode, f);
  };
  if (isRoot) {
    // The root may hold any number of entries from one up, so only an empty one is replaced.
    if (count > 0) return;
    if (leaf) {
      S.SetRootNode(zfIndexNoBlock);
      if (S.GetNodeCount() != 1) rtl::AssertionFailure(kUnit, __LINE__);
      S.SetNodeCount(0);
      DiscardNode(aBlock, n);
      if (aPath) aPath->SetToBof();
    } else {
      // Without separators the root has one child left, pointer 0, which becomes the root; it is
      // read before DiscardNode gives the block up. The tree loses a level.
      const uint32_t child = Ptr(n, 0);
      S.SetRootNode(child);
      DiscardNode(aBlock, n);
      S.SetNodeCount(S.GetNodeCount() - 1);
      uint8_t* r = ReadNode(child, true);
      zfPutLE32(r + zfIxOffPrev, zfIndexNoBlock);
      zfPutLE32(r + zfIxOffNext, zfIndexNoBlock);
    }
    return;
  }
  if (count == 0) zfRaiseNotAnIndexBlock(S, aBlock);  // a node other than the root below its minimum

  // Underflow: the parent through the node's last entry, then a sibling.
  std::vector<uint8_t> lastKey(E.ieDescKeyLength);
  int64_t lastRef = 0;
  if (leaf) {
    std::memcpy(lastKey.data(), LKey(n, first + count - 1), lastKey.size());
    lastRef = LeafRef(n, first + count - 1);
  } else {
    std::memcpy(lastKey.data(), IKey(n, count - 1), lastKey.size());
    lastRef = EntryRef(n, count - 1);
  }
  int32_t pi = 0;
  uint32_t parent = 0;
  if (!FindParentNode(pi, parent, lastRef, lastKey.data(), aBlock)) zfRaiseNotAnIndexBlock(S, aBlock);
  uint8_t* pn = ReadNode(parent, true, 0);
  const uint32_t i = static_cast<uint32_t>(pi);
  if (Ptr(pn, i) != aBlock || (i == 0 && Count(pn) == 0)) zfRaiseNotAnIndexBlock(S, parent);
  // The left sibling is preferred; only a first child uses the right one.
  const bool fromLeft = i >= 1;
  const uint32_t siblingBlock = fromLeft ? Ptr(pn, i - 1) : Ptr(pn, i + 1);
  uint8_t* sn = ReadNode(siblingBlock, true, leaf ? 1 : 0);
  const uint32_t sc = Count(sn);
  const bool pathHere = aPath && aPath->IsOnCrack() && aPath->bpipPage == aBlock;

  if (leaf && sc > (maxCount + 1) >> 1) {
    // Evens out the two leaves: with 4 entries here and 8 in the sibling, 2 move and both hold 6.
    // A sibling just above half, 6 of 9, gives 1, leaving 5 and 5.
    const uint32_t move = ((sc + count) >> 1) - count;
    const uint32_t sf = First(sn);
    if (fromLeft) {
      // Makes room in front for the entries to come. Those go before the window, so the path's
      // slot changes only by this shift.
      if (first < move) {
        MoveSlots(n, first, move, count);
        if (pathHere) aPath->bpipItem += static_cast<int32_t>(move - first);
        first = move;
      }
      std::memcpy(LKey(n, first - move), LKey(sn, sf + sc - move), move * E.ieSizeOfLeafNodeKeyPair);
      SetFirst(n, first - move);
      SetCount(n, count + move);
      SetCount(sn, sc - move);
      // The left sibling has lost its largest entries, so the separator between the two becomes
      // its new last entry.
      CopySeparator(sn, sf + sc - move - 1, IKey(pn, i - 1));
    } else {
      if (maxCount - count - first < move) centreLeaf(n, first, count, move, pathHere);
      std::memcpy(LKey(n, first + count), LKey(sn, sf), move * E.ieSizeOfLeafNodeKeyPair);
      SetCount(n, count + move);
      CopySeparator(n, first + count + move - 1, IKey(pn, i));
      // The right sibling gives its smallest entries by moving its window's start; nothing in it
      // is copied.
      SetFirst(sn, sf + move);
      SetCount(sn, sc - move);
    }
    return;
  }
  if (!leaf && sc > (maxCount + 1) >> 1) {
    if (fromLeft) {
      // One separator rotates through the parent. With 10, 20 in the sibling, 30 in the parent and
      // 40 here, the result is 10, then 20, then 30, 40. The parent's separator must come down
      // before the sibling's overwrites it, and the sibling's last child comes along as pointer 0.
      std::memmove(n + zfIxHeaderSize + ipair, n + zfIxHeaderSize, count * ipair + 4);
      SetPtr(n, 0, Ptr(sn, sc));
      std::memcpy(IKey(n, 0), IKey(pn, i - 1), nkl);
      std::memcpy(IKey(pn, i - 1), IKey(sn, sc - 1), nkl);
    } else {
      // The mirror case: the sibling's first child and separator are used before its content moves
      // down over them.
      SetPtr(n, count + 1, Ptr(sn, 0));
      std::memcpy(IKey(n, count), IKey(pn, i), nkl);
      std::memcpy(IKey(pn, i), IKey(sn, 0), nkl);
      std::memmove(sn + zfIxHeaderSize, sn + zfIxHeaderSize + ipair, (sc - 1) * ipair + 4);
    }
    SetCount(n, count + 1);
    SetCount(sn, sc - 1);
    return;
  }

  // Merge the right node into the left one.
  const uint32_t leftBlock = fromLeft ? siblingBlock : aBlock, rightBlock = fromLeft ? aBlock : siblingBlock;
  uint8_t* ln = fromLeft ? sn : n;
  uint8_t* rn = fromLeft ? n : sn;
  // j is the right node's pointer in the parent, so separator j - 1 lies between the two nodes.
  const uint32_t j = fromLeft ? i : i + 1;
  const uint32_t lc = Count(ln), rc = Count(rn);
  if (leaf) {
    if (lc + rc > maxCount) return;
    uint32_t lf = First(ln);
    const uint32_t rf = First(rn);
    const bool pathLeft = aPath && aPath->IsOnCrack() && aPath->bpipPage == leftBlock;
    if (lf + lc + rc > maxCount) centreLeaf(ln, lf, lc, rc, pathLeft);
    std::memcpy(LKey(ln, lf + lc), LKey(rn, rf), rc * E.ieSizeOfLeafNodeKeyPair);
    SetCount(ln, lc + rc);
    const uint32_t after = Next(rn);
    zfPutLE32(ln + zfIxOffNext, after);
    if (after != zfIndexNoBlock) zfPutLE32(ReadNode(after, true, 1) + zfIxOffPrev, leftBlock);
    // A path on the leaf that goes away follows its entry: item 3 with rf = 2, lf = 1 and lc = 5
    // becomes slot 7 of the left leaf.
    if (aPath && aPath->IsOnCrack() && aPath->bpipPage == rightBlock)
      SetPathOn(*aPath, leftBlock, ln,
                aPath->bpipItem - static_cast<int32_t>(rf) + static_cast<int32_t>(lf + lc), aPath->Position);
  } else {
    // The parent's separator comes down as well. With a maximum of 9, nodes of 4 and 5 would need
    // 10 places, so they stay as they are; CheckTree accepts 4.
    if (lc + rc + 1 > maxCount) return;
    std::memcpy(IKey(ln, lc), IKey(pn, j - 1), nkl);
    std::memcpy(ln + E.TreePointerOffset(lc + 1), rn + zfIxHeaderSize, rc * ipair + 4);
    SetCount(ln, lc + rc + 1);
  }
  // Takes the separator and the pointer to the right node out of the parent before that node is
  // discarded. No path is passed, as paths stand on leaves.
  DeleteEntry(nullptr, static_cast<int32_t>(j - 1), parent);
  DiscardNode(rightBlock, rn);
  S.SetNodeCount(S.GetNodeCount() - 1);
}

void TzfBstarTreeOperation::FreeSubtree(uint32_t aBlock, int32_t aDepth, std::set<uint32_t>& aSeen) {
  // A block reached twice or a tree deeper than any sound one is damage: stop before freeing it twice.
  if (aDepth >= zfBstarTreeMaxDepth || !aSeen.insert(aBlock).second) zfRaiseNotAnIndexBlock(S, aBlock);
  uint8_t* n = ReadNode(aBlock, true);
  if (!IsLeaf(n))
    for (uint32_t i = 0; i <= Count(n); ++i) FreeSubtree(Ptr(n, i), aDepth + 1, aSeen);
  // The node goes after its children, because discarding sets the count that the loop reads to 0.
  DiscardNode(aBlock, n);
}

void TzfStaticKeyBstarTreeIndexEngine::SetIndexNumber(TzfIndexNodeStore& aTrans, int32_t aNumber) {
  // A node stores the index number in a single byte.
  if (aNumber < 0 || aNumber > 255) rtl::RaiseRangeError();
  if (aNumber == bieIndexNumber) return;
  // Every node reached from the root, each once, level by level (bounded by the depth limit).
  std::vector<uint32_t> level;
  if (aTrans.GetRootNode() != zfIndexNoBlock) level.push_back(aTrans.GetRootNode());
  std::set<uint32_t> seen;
  for (int32_t depth = 0; !level.empty(); ++depth) {
    if (depth >= zfBstarTreeMaxDepth) zfRaiseNotAnIndexBlock(aTrans, level.front());
    std::vector<uint32_t> next;
    for (uint32_t b : level) {
      // A block reached twice is damage and raises, as does a level beyond the depth limit, so a
      // cycle cannot keep the walk going.
      if (!seen.insert(b).second) zfRaiseNotAnIndexBlock(aTrans, b);
      TzfBstarTreeOperation op(*this, aTrans);
      uint8_t* n = op.ReadNode(b, true);
      if (!TzfBstarTreeOperation::IsLeaf(n))
        for (uint32_t i = 0; i <= TzfBstarTreeOperation::Count(n); ++i) next.push_back(op.Ptr(n, i));
      n[zfIxOffIndexNumber] = static_cast<uint8_t>(aNumber);
    }
    level = std::move(next);
  }
  // The engine takes the new number only when all nodes carry it; if the walk raises, it keeps the
  // old one.
  bieIndexNumber = aNumber;
}

}  // namespace zf
