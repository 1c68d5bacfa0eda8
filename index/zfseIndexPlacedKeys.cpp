/*
 * Remembers keys under entry numbers and tells whether an equal key is already there. In hashed
 * mode, AboveAscending guards each search and insert: while it returns true the arena's order is
 * enough, and its first false answer has built the table that HashFind and IntoSlot then use. In
 * ordered mode, Find looks in the run and then in the tree, and File chooses between them for a
 * new entry. Entries are appended and never moved, so run, tree and slots hold only their numbers.
 */
#include "index/zfseIndexPlacedKeys.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/rtl/rtlException.h"

namespace zf {

namespace {
constexpr const char* kUnit = "zfseIndexPlacedKeys";
}  // namespace

// The tree's comparator keeps a pointer to this set, so the set must stay at its address.
TzfPlacedKeySet::TzfPlacedKeySet(TzfBaseKeyEngine& aKeyEngine, uint32_t aMinMerge, bool aHashed)
    : FKeys(aKeyEngine),
      FKeyLength(aKeyEngine.bkeKeyLength),
      FEntrySize(aKeyEngine.bkeKeyLength + 8),
      FMinMerge(aMinMerge),
      FTree(TLess{this}),
      FHashed(aHashed && aKeyEngine.KeysHashable()) {}

// A false answer has a side effect: the table now exists and the caller must go on with the hash
// search. A key equal to the last entry also ends up there, where the search finds it.
bool TzfPlacedKeySet::AboveAscending(const uint8_t* aKey) {
  if (FCount == 0 || FKeys.CompareKey(aKey, Key(FCount - 1), 0, 0) > 0) return true;
  // Every entry into a table of the size reserved, or of room for them all.
  size_t slots = FReserved;
  while (size_t(FCount) * 4 > slots * 3) slots *= 2;
  // Doubling stops once at most three quarters would be full: 1000 entries are too many for 1024
  // slots (4000 > 3072), so 2048 are made.
  FSlots.assign(slots, kNone);
  FTags.assign(slots, 0);
  FAscending = false;
  std::vector<uint32_t> all(FCount);
  for (uint32_t e = 0; e < FCount; ++e) all[e] = e;
  Refile(all);
  return false;
}

uint32_t TzfPlacedKeySet::HashFind(const uint8_t* aKey, uint64_t aHash, size_t& aSlot) {
  const size_t mask = FSlots.size() - 1;
  const uint8_t tag = SlotTag(aHash);
  // The search ends because at least a quarter of the slots are empty. Low hash bits choose the
  // slot and the top byte is the tag, so keys that meet in one slot still tend to differ in tag.
  // Differing tags prove the keys unequal, since equal keys hash alike.
  for (size_t s = size_t(aHash) & mask;; s = (s + 1) & mask) {
    const uint32_t e = FSlots[s];
    if (e == kNone || (FTags[s] == tag && FKeys.CompareKey(Key(e), aKey, 0, 0) == 0)) {
      aSlot = s;
      return e;
    }
  }
}

void TzfPlacedKeySet::IntoSlot(uint32_t aEntry, uint64_t aHash, size_t aSlot) {
  FSlots[aSlot] = aEntry;
  FTags[aSlot] = SlotTag(aHash);
  // FCount already includes the new entry, as Append ran first. With 1024 slots, entry 768 still
  // fits (3072 <= 3072) and entry 769 doubles the table.
  if (size_t(FCount) * 4 <= FSlots.size() * 3) return;
  // Twice the slots, every entry filed again by its key's hash.
  std::vector<uint32_t> old = std::move(FSlots);
  FSlots.assign(old.size() * 2, kNone);
  FTags.assign(FSlots.size(), 0);
  Refile(old);
}

void TzfPlacedKeySet::Reserve(int64_t aEntries) {
  // For 3000 entries, want is 4001 and FReserved doubles from 1024 to 4096. An existing table is
  // only ever enlarged.
  if (!FHashed || aEntries <= 0) return;
  // The table grows once more than three quarters full; never beyond what entry numbers can fill.
  const uint64_t want = std::min<uint64_t>(uint64_t(aEntries), kProbe) * 4 / 3 + 1;
  while (FReserved < want) FReserved *= 2;
  if (FAscending) return;  // made at this size when it is needed
  size_t slots = FSlots.size();
  while (slots < want) slots *= 2;
  if (slots == FSlots.size()) return;
  std::vector<uint32_t> old = std::move(FSlots);
  FSlots.assign(slots, kNone);
  FTags.assign(slots, 0);
  Refile(old);
}

// Slots must be empty and numerous enough beforehand. Keys are not compared, because the entries
// are already known to be of different classes; the first empty slot will do.
void TzfPlacedKeySet::Refile(const std::vector<uint32_t>& aOld) {
  const size_t mask = FSlots.size() - 1;
  for (const uint32_t e : aOld) {
    if (e == kNone) continue;
    const uint64_t h = FKeys.HashKey(Key(e));
    size_t s = size_t(h) & mask;
    while (FSlots[s] != kNone) s = (s + 1) & mask;
    FSlots[s] = e;
    FTags[s] = SlotTag(h);
  }
}

int64_t TzfPlacedKeySet::EntryBytes(uint32_t aKeyLength) {
  // The arena's entry, the run's position (and its growth), a share of the tree's nodes; hashed,
  // the slots instead (5 bytes each, at least three eighths of them in use).
  return int64_t(aKeyLength) + 8 + 8 + 8;
}

int64_t TzfPlacedKeySet::Ref(uint32_t aEntry) const {
  int64_t r;
  // Copied bytewise because a key of odd length leaves the reference unaligned.
  std::memcpy(&r, Key(aEntry) + FKeyLength, 8);
  return r;
}

uint32_t TzfPlacedKeySet::Find(const uint8_t* aKey) {
  if (FHashed) {
    // Even a lookup can end the ascending phase and build the table.
    if (FAscending && AboveAscending(aKey)) return kNone;
    size_t slot;
    return HashFind(aKey, FKeys.HashKey(aKey), slot);
  }
  // Only the pointer is kept, so aKey must stay valid while kProbe is being compared.
  FProbe = aKey;
  auto it = std::lower_bound(FRun.begin(), FRun.end(), kProbe,
                             [&](uint32_t a, uint32_t b) { return Compare(a, b) < 0; });
  if (it != FRun.end() && Compare(*it, kProbe) == 0) return *it;
  auto t = FTree.find(kProbe);
  return t != FTree.end() ? *t : kNone;
}

uint32_t TzfPlacedKeySet::Append(const uint8_t* aKey, int64_t aRefNr) {
  // Numbers stop below kProbe, so neither kProbe nor kNone can ever name a real entry.
  if (FCount >= kProbe) rtl::AssertionFailure(kUnit, __LINE__);
  const uint32_t e = FCount;
  // The low 14 bits are zero at entries 0, 16384, 32768 and so on; the chunk must exist before
  // Key(e) can point into it.
  if ((e & (kChunkEntries - 1)) == 0) FArena.push_back(std::make_unique_for_overwrite<uint8_t[]>(size_t(kChunkEntries) * FEntrySize));
  uint8_t* p = const_cast<uint8_t*>(Key(e));
  std::memcpy(p, aKey, FKeyLength);
  std::memcpy(p + FKeyLength, &aRefNr, 8);
  ++FCount;
  return e;
}

void TzfPlacedKeySet::IntoTree(uint32_t aEntry) {
  // A refused insert means that the tree already holds an equal key.
  if (!FTree.insert(aEntry).second) rtl::AssertionFailure(kUnit, __LINE__);
  // With a run of 80000 the limit is 10000, so the tree's entry 10001 starts a merge; with a run
  // of 10000 an eighth is only 1250 and FMinMerge decides.
  if (FTree.size() > std::max<size_t>(FMinMerge, FRun.size() / 8)) Merge();
}

void TzfPlacedKeySet::File(uint32_t aEntry) {
  // Ascending keys extend the run; any other goes into the tree.
  if ((FRun.empty() || Compare(aEntry, FRun.back()) > 0) && (FTree.empty() || Compare(aEntry, *FTree.rbegin()) > 0))
    FRun.push_back(aEntry);
  else
    IntoTree(aEntry);
}

void TzfPlacedKeySet::Add(const uint8_t* aKey, int64_t aRefNr) {
  if (FHashed) {
    if (FAscending && AboveAscending(aKey)) {
      Append(aKey, aRefNr);
      return;
    }
    const uint64_t h = FKeys.HashKey(aKey);
    size_t slot;
    if (HashFind(aKey, h, slot) != kNone) rtl::AssertionFailure(kUnit, __LINE__);
    IntoSlot(Append(aKey, aRefNr), h, slot);
    return;
  }
  File(Append(aKey, aRefNr));
}

// kNone says that the class was new, whether or not aAdd made an entry. A found entry is left
// unchanged; the caller uses Replace to overwrite it.
uint32_t TzfPlacedKeySet::Place(const uint8_t* aKey, int64_t aRefNr, bool aAdd) {
  if (FHashed) {
    if (FAscending && AboveAscending(aKey)) {
      if (aAdd) Append(aKey, aRefNr);
      return kNone;
    }
    const uint64_t h = FKeys.HashKey(aKey);
    size_t slot;
    const uint32_t found = HashFind(aKey, h, slot);
    if (found == kNone && aAdd) IntoSlot(Append(aKey, aRefNr), h, slot);
    return found;
  }
  FProbe = aKey;
  // Above the run's last key and the tree empty: above every entry.
  if (FTree.empty() && (FRun.empty() || Compare(kProbe, FRun.back()) > 0)) {
    if (aAdd) FRun.push_back(Append(aKey, aRefNr));
    return kNone;
  }
  // The shortcut above needs an empty tree; otherwise a key above the run could still equal one in
  // the tree.
  const uint32_t found = Find(aKey);
  if (found == kNone && aAdd) File(Append(aKey, aRefNr));
  return found;
}

// Nothing is filed again: the entry's place in the run or tree, or its slot and tag, stays right
// only because the new key is of the same class.
void TzfPlacedKeySet::Replace(uint32_t aEntry, const uint8_t* aKey, int64_t aRefNr) {
  if (aEntry >= FCount) rtl::AssertionFailure(kUnit, __LINE__);
  uint8_t* p = const_cast<uint8_t*>(Key(aEntry));
  std::memcpy(p, aKey, FKeyLength);
  std::memcpy(p + FKeyLength, &aRefNr, 8);
}

// Both inputs are sorted by the same comparison and share no class, so one linear pass gives the
// new run.
void TzfPlacedKeySet::Merge() {
  std::vector<uint32_t> merged;
  merged.reserve(FRun.size() + FTree.size());
  std::merge(FRun.begin(), FRun.end(), FTree.begin(), FTree.end(), std::back_inserter(merged),
             [&](uint32_t a, uint32_t b) { return Compare(a, b) < 0; });
  FRun = std::move(merged);
  FTree.clear();
}

std::string TzfPlacedKeySet::Check() {
  if (FHashed && FAscending) {
    if (!FSlots.empty()) return "a table while the entries ascend";
    for (uint32_t e = 1; e < FCount; ++e)
      if (Compare(e - 1, e) >= 0) return "entries out of order or of one class";
    return {};
  }
  if (FHashed) {
    // Every entry in one slot, found there by its own key; no two of one class.
    std::vector<uint32_t> all;
    for (const uint32_t e : FSlots)
      if (e != kNone) all.push_back(e);
    if (all.size() != FCount) return "entries missing from the table";
    for (const uint32_t e : all) {
      size_t slot;
      if (HashFind(Key(e), FKeys.HashKey(Key(e)), slot) != e) return "an entry not found by its own key";
    }
    // The table keeps no order, so a sorted copy brings entries of one class side by side, where
    // comparing neighbours finds them.
    std::sort(all.begin(), all.end(), [&](uint32_t a, uint32_t b) { return Compare(a, b) < 0; });
    for (size_t i = 1; i < all.size(); ++i)
      if (Compare(all[i - 1], all[i]) == 0) return "two entries of one class";
    return {};
  }
  std::vector<uint32_t> all;
  std::merge(FRun.begin(), FRun.end(), FTree.begin(), FTree.end(), std::back_inserter(all),
             [&](uint32_t a, uint32_t b) { return Compare(a, b) < 0; });
  if (all.size() != FCount) return "entries missing from the order";
  for (size_t i = 1; i < all.size(); ++i)
    if (Compare(all[i - 1], all[i]) >= 0) return "entries out of order or of one class";
  for (size_t i = 1; i < FRun.size(); ++i)
    if (Compare(FRun[i - 1], FRun[i]) >= 0) return "run out of order";
  return {};
}

}  // namespace zf
