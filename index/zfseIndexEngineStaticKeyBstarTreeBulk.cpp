#include "index/zfseIndexEngineStaticKeyBstarTreeBulk.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <queue>

#include "foundation/zfllErrors.h"
#include "index/zfseIndexEngineStaticKeyBstarTreeOp.h"
#include "storage/zfseTemporaryStorageChunked.h"
#include "storage/zfsrFileImpl.h"
#include "storage/zfsrTimeoutHandling.h"

namespace zf {

namespace {
constexpr const char* kUnit = "zfseIndexEngineStaticKeyBstarTreeBulk";
constexpr uint32_t kContainerBytes = 4194304;
// A run in the temporary store is written and read in blocks of this size.
constexpr TzfBlockSizeAll kRunBlockSize = TzfBlockSizeAll::zfbs64k;
constexpr uint32_t kRunBlockBytes = 65536;
static_assert(zfBlockSizeBytes(kRunBlockSize) == kRunBlockBytes && kContainerBytes % kRunBlockBytes == 0);

// Share j of n items spread evenly over m parts.
uint64_t Share(uint64_t n, uint64_t m, uint64_t j) { return (j + 1) * n / m - j * n / m; }

// Writes the planned tree from entries handed over in ascending order. Nodes are held only while
// open; every node is given back when the builder ends, also when it raises.
class TzfTreeBuilder {
 public:
  TzfTreeBuilder(TzfStaticKeyBstarTreeIndexEngine& aEngine, TzfIndexNodeStore& aStore,
                 const TzfStaticKeyBstarTreeIndexBulkBuilder::TPlan& aPlan, uint64_t aKeyCount)
      : E(aEngine), S(aStore), Op(aEngine, aStore), P(aPlan), K(aKeyCount), Levels(aPlan.Nodes.size()) {}
  ~TzfTreeBuilder() {
    if (Leaf.Data) S.ReleaseBlock(Leaf.Block, Leaf.Data);
    for (TNode& n : Levels)
      if (n.Data) S.ReleaseBlock(n.Block, n.Data);
  }

  void InsertKey(const uint8_t* aEntry, uint32_t aEntrySize) {
    if (Leaf.Data && Leaf.Count == Share(K, P.Leaves, LeafIndex)) {
      // The open leaf is full: a new one, linked to it, and the separator between them goes up.
      TNode closed = Leaf;
      Leaf = {};
      ++LeafIndex;
      OpenLeaf();
      zfPutLE32(closed.Data + zfIxOffNext, Leaf.Block);
      zfPutLE32(Leaf.Data + zfIxOffPrev, closed.Block);
      std::vector<uint8_t> sep(E.ieNodeKeyLength);
      Op.CopySeparator(closed.Data, TzfBstarTreeOperation::First(closed.Data) + closed.Count - 1, sep.data());
      S.ReleaseBlock(closed.Block, closed.Data);
      PushSeparator(0, closed.Block, Leaf.Block, sep.data());
      zfCheckTimeout();
    } else if (!Leaf.Data) {
      OpenLeaf();
    }
    const int64_t ref = static_cast<int64_t>(zfGetLE64(aEntry + aEntrySize - 8));
    Op.WriteLeafEntry(Leaf.Data, TzfBstarTreeOperation::First(Leaf.Data) + Leaf.Count, aEntry, ref);
    TzfBstarTreeOperation::SetCount(Leaf.Data, ++Leaf.Count);
    ++Placed;
  }

  void Finalize() {
    if (!Leaf.Data || LeafIndex + 1 != P.Leaves || Placed != K || Leaf.Count != Share(K, P.Leaves, LeafIndex))
      rtl::AssertionFailure(kUnit, __LINE__);
    uint32_t root = Leaf.Block;
    for (size_t l = 0; l < Levels.size(); ++l) {
      const TNode& n = Levels[l];
      if (!n.Data || n.Index + 1 != P.Nodes[l] || n.Count + 1 != Share(P.Children[l], P.Nodes[l], n.Index))
        rtl::AssertionFailure(kUnit, __LINE__);
      root = n.Block;
    }
    S.SetRootNode(root);
    S.SetStoredKeyCount(static_cast<uint32_t>(K));
  }

 private:
  struct TNode {
    uint32_t Block = 0;
    uint8_t* Data = nullptr;
    uint32_t Count = 0;  // entries (leaf) or keys (internal)
    uint64_t Index = 0;  // position of the node in its level
  };

  void OpenLeaf() {
    Leaf.Data = S.NewBlock(Leaf.Block);
    Op.InitNode(Leaf.Data, Leaf.Block, true);
    Leaf.Index = LeafIndex;
    const uint64_t size = Share(K, P.Leaves, LeafIndex);
    TzfBstarTreeOperation::SetFirst(Leaf.Data, static_cast<uint32_t>((E.ieMaxLeafNodeKeyCount - size) >> 1));
  }

  void OpenInternal(size_t aLevel, uint64_t aIndex, uint32_t aFirstChild) {
    TNode& n = Levels[aLevel];
    n = {};
    n.Data = S.NewBlock(n.Block);
    Op.InitNode(n.Data, n.Block, false);
    n.Index = aIndex;
    Op.SetPtr(n.Data, 0, aFirstChild);
  }

  void PushSeparator(size_t aLevel, uint32_t aLeft, uint32_t aRight, const uint8_t* aSep) {
    if (aLevel >= Levels.size()) rtl::AssertionFailure(kUnit, __LINE__);
    TNode& n = Levels[aLevel];
    if (!n.Data) OpenInternal(aLevel, 0, aLeft);
    if (Op.Ptr(n.Data, n.Count) != aLeft) rtl::AssertionFailure(kUnit, __LINE__);
    if (n.Count + 1 == Share(P.Children[aLevel], P.Nodes[aLevel], n.Index)) {
      // The node has all its children: the next node starts with the right block, the separator
      // goes one level up.
      const uint32_t closed = n.Block;
      uint8_t* data = n.Data;
      const uint64_t next = n.Index + 1;
      n.Data = nullptr;
      S.ReleaseBlock(closed, data);
      OpenInternal(aLevel, next, aRight);
      PushSeparator(aLevel + 1, closed, Levels[aLevel].Block, aSep);
      return;
    }
    std::memcpy(Op.IKey(n.Data, n.Count), aSep, E.ieNodeKeyLength);
    ++n.Count;
    TzfBstarTreeOperation::SetCount(n.Data, n.Count);
    Op.SetPtr(n.Data, n.Count, aRight);
  }

  TzfStaticKeyBstarTreeIndexEngine& E;
  TzfIndexNodeStore& S;
  TzfBstarTreeOperation Op;
  const TzfStaticKeyBstarTreeIndexBulkBuilder::TPlan& P;
  uint64_t K;
  TNode Leaf;
  uint64_t LeafIndex = 0;
  uint64_t Placed = 0;
  std::vector<TNode> Levels;
};
}  // namespace

TzfStaticKeyBstarTreeIndexBulkBuilder::TzfStaticKeyBstarTreeIndexBulkBuilder(TzfIndexNodeStore& aTrans,
                                                                             TzfStaticKeyBstarTreeIndexEngine& aIndexEngine,
                                                                             uint32_t aKeysPerContainer)
    : TzfBaseIndexBulkBuilder(aTrans, aIndexEngine),
      bsibbIndexEngine(aIndexEngine),
      bsibbKeyLength((aIndexEngine.bieKeyEngine->bkeKeyLength + 23) & ~15u),
      bsibbKeysPerContainer(aKeysPerContainer ? aKeysPerContainer : kContainerBytes / bsibbKeyLength) {}

TzfStaticKeyBstarTreeIndexBulkBuilder::TPlan TzfStaticKeyBstarTreeIndexBulkBuilder::Plan(uint64_t aKeyCount) const {
  TPlan p;
  if (aKeyCount == 0) return p;
  const uint64_t maxLeaf = bsibbIndexEngine.ieMaxLeafNodeKeyCount, maxInt = bsibbIndexEngine.ieMaxInternalNodeKeyCount;
  // Target fills: about 80 %, below the maximum, above half.
  uint64_t tl = std::min<uint64_t>(maxLeaf * 8 / 10, maxLeaf - 1);
  if (tl < (maxLeaf >> 1)) tl = (maxLeaf >> 1) + 1;
  uint64_t ti = std::min<uint64_t>(maxInt * 8 / 10, maxInt - 1);
  if (ti <= (maxInt >> 1)) ti = (maxInt >> 1) + 1;
  const uint64_t minLeaf = (maxLeaf + 1) >> 1, minInt = maxInt >> 1;
  uint64_t leaves = (aKeyCount + tl - 1) / tl;
  while (leaves > 1 && aKeyCount < leaves * minLeaf) --leaves;
  p.Leaves = leaves;
  for (uint64_t c = leaves; c >= 2;) {
    uint64_t m = (c + ti) / (ti + 1);
    while (m > 1 && c - m < m * minInt) --m;
    p.Children.push_back(c);
    p.Nodes.push_back(m);
    c = m;
  }
  return p;
}

int TzfStaticKeyBstarTreeIndexBulkBuilder::CompareEntries(const uint8_t* a, const uint8_t* b) {
  if (a == b) return 0;
  TzfBaseKeyEngine& k = *bsibbIndexEngine.bieKeyEngine;
  const int c = k.CompareKey(a, b, 0, 0);
  if (c != 0) return c;
  const int64_t ra = static_cast<int64_t>(zfGetLE64(a + bsibbKeyLength - 8));
  const int64_t rb = static_cast<int64_t>(zfGetLE64(b + bsibbKeyLength - 8));
  const bool dupsAllowed = bsibbIndexEngine.bieDups &&
                           (!bsibbIndexEngine.bieDupsNullOnly || (k.KeyContainsNulls(a) && k.KeyContainsNulls(b)));
  if (!dupsAllowed || ra == rb) throw EzfBaseBulkBuilder(bsibbIndexEngine.GetKeyError(etBulkCreate, a, ra));
  return ra < rb ? -1 : 1;
}

TzfStaticKeyBstarTreeIndexBulkBuilder::~TzfStaticKeyBstarTreeIndexBulkBuilder() = default;

std::atomic<int64_t> TzfStaticKeyBstarTreeIndexBulkBuilder::HeldBytes{int64_t(16) << 20};
std::atomic<uint32_t> TzfStaticKeyBstarTreeIndexBulkBuilder::KeysPerContainer{0};
std::atomic<const TzfTempStorageClass*> TzfStaticKeyBstarTreeIndexBulkBuilder::SpillStoreClass{nullptr};

TzfStaticKeyBstarTreeIndexBulkBuilder::TBuffer TzfStaticKeyBstarTreeIndexBulkBuilder::TakeBuffer() {
  if (FSpare.empty()) return std::make_unique_for_overwrite<uint8_t[]>(ContainerBytes());
  TBuffer b = std::move(FSpare.back());
  FSpare.pop_back();
  return b;
}

uint32_t TzfStaticKeyBstarTreeIndexBulkBuilder::InsertKey(int64_t aRefNr, const uint8_t* aRecord) {
  if (!bsibbKeyByKey && FOpen && FCurrentCount >= bsibbKeysPerContainer) Seal();
  if (bsibbKeyByKey) return InsertOneKey(aRefNr, aRecord);
  if (!FOpen) {
    if (!FCurrent) FCurrent = TakeBuffer();
    FCurrentCount = 0;
    FOpen = true;
    ++bsibbContainerCount;
  }
  // The key's bytes that the key engine leaves alone are zero, as the tree's nodes take them.
  uint8_t* e = FCurrent.get() + static_cast<size_t>(FCurrentCount) * bsibbKeyLength;
  std::memset(e, 0, bsibbKeyLength);
  const uint32_t r = bibbKeyEngine.BuildKey(aRecord, e, aRefNr, false);
  if (r == 1) return 0;
  if (r != 0) return r;
  zfPutLE64(e + bsibbKeyLength - 8, static_cast<uint64_t>(aRefNr));
  ++FCurrentCount;
  ++bsibbTotalKeyCount;
  return 0;
}

void TzfStaticKeyBstarTreeIndexBulkBuilder::Seal() {
  FOpen = false;
  const uint32_t count = FCurrentCount;
  FCurrentCount = 0;
  if (count == 0) {
    --bsibbContainerCount;  // the buffer stays for the next container
    return;
  }
  const uint32_t E = bsibbKeyLength;
  // Keys that arrive in ascending order (records placed in key order) need no sort; the check
  // applies the same rule to equal neighbours as the sort would.
  const uint8_t* base = FCurrent.get();
  bool ascending = true;
  for (uint32_t i = 1; ascending && i < count; ++i)
    ascending = CompareEntries(base + size_t(i - 1) * E, base + size_t(i) * E) < 0;
  TContainer sealed;
  sealed.Count = count;
  if (count >= 2 && !ascending) {
    FOrder.resize(count);
    TzfBaseKeyEngine& k = *bsibbIndexEngine.bieKeyEngine;
    if (k.HasOrderPrefix()) {
      // The keys' order numbers decide wherever they differ; the keys are compared on a tie.
      FPrefixed.resize(count);
      for (uint32_t i = 0; i < count; ++i) FPrefixed[i] = {k.OrderPrefix(base + size_t(i) * E), i};
      std::sort(FPrefixed.begin(), FPrefixed.end(), [&](const auto& x, const auto& y) {
        if (x.first != y.first) return x.first < y.first;
        return x.second != y.second &&
               CompareEntries(base + static_cast<size_t>(x.second) * E, base + static_cast<size_t>(y.second) * E) < 0;
      });
      for (uint32_t i = 0; i < count; ++i) FOrder[i] = FPrefixed[i].second;
    } else {
      std::iota(FOrder.begin(), FOrder.end(), 0u);
      std::sort(FOrder.begin(), FOrder.end(), [&](uint32_t x, uint32_t y) {
        return x != y && CompareEntries(base + static_cast<size_t>(x) * E, base + static_cast<size_t>(y) * E) < 0;
      });
    }
    TBuffer sorted = TakeBuffer();
    for (uint32_t i = 0; i < count; ++i)
      std::memcpy(sorted.get() + static_cast<size_t>(i) * E, base + static_cast<size_t>(FOrder[i]) * E, E);
    sealed.Data = std::move(sorted);
    // The unsorted container's memory serves the next container.
  } else {
    sealed.Data = std::move(FCurrent);
  }
  FSealed.push_back(std::move(sealed));
  if (FHeld + int64_t(ContainerBytes()) <= HeldBytes.load()) {
    FHeld += int64_t(ContainerBytes());
  } else if (!Spill(FSealed.back())) {
    // No store takes the keys: the tree takes those collected so far, later ones go in one by one.
    MergeIntoTree();
    FCurrent.reset();
    FSpare.clear();
    FHeld = 0;
    bsibbKeyByKey = true;
  }
}

uint32_t TzfStaticKeyBstarTreeIndexBulkBuilder::InsertOneKey(int64_t aRefNr, const uint8_t* aRecord) {
  if (!FCurrent) FCurrent = std::make_unique<uint8_t[]>(bsibbKeyLength);
  uint8_t* key = FCurrent.get();
  std::memset(key, 0, bsibbKeyLength);
  const uint32_t r = bibbKeyEngine.BuildKey(aRecord, key, aRefNr, false);
  if (r == 1) return 0;
  if (r != 0) return r;
  if (!bsibbIndexEngine.InsertKey(bibbStore, key, aRefNr, nullptr))
    throw EzfBaseBulkBuilder(bsibbIndexEngine.GetKeyError(etBulkCreate, key, aRefNr));
  ++bsibbTotalKeyCount;
  return 0;
}

bool TzfStaticKeyBstarTreeIndexBulkBuilder::Spill(TContainer& aContainer) {
  const TzfTempStorageClass* cls = SpillStoreClass.load();
  if (!cls) cls = zfTempStorageClass;
  if (!cls) cls = &TzfChunkedTempStorage::ClassInfo();
  if (FStores.empty()) {
    const UnicodeString table = bibbStore.TableFolder();
    if (cls->CreateNameless && !table.empty()) FStores.push_back({table, true, nullptr});
    FStores.push_back({bibbStore.TempFolder(), false, nullptr});
  }
  for (; FStoreAt < FStores.size(); ++FStoreAt) {
    TSpillStore& s = FStores[FStoreAt];
    try {
      if (!s.Store) s.Store = (s.Nameless ? cls->CreateNameless : cls->Create)(s.Folder);
      WriteRun(*s.Store, aContainer);
    } catch (const EzfBaseException& e) {
      // The store keeps the runs it holds; no more are written to it. Giving it up costs time
      // (the next folder, or key by key), so the log says where and why, once per store.
      bsibbStoreFailures.push_back(e.Message());
      zfWriteStorageLog(u"An index build gave up its temporary store in \"" + s.Folder + u"\": " + e.Message(),
                        e.GetErrorCode(), lpWarn);
      continue;
    }
    aContainer.Store = FStoreAt;
    FSpare.push_back(std::move(aContainer.Data));
    ++bsibbSpilledCount;
    return true;
  }
  return false;
}

void TzfStaticKeyBstarTreeIndexBulkBuilder::WriteRun(TzfBaseTempStorage& aStore, TContainer& aContainer) {
  // Whole entries per block; a block that would reach past the container's memory is copied.
  const uint32_t perBlock = kRunBlockBytes / bsibbKeyLength;
  const size_t bytes = ContainerBytes();
  aContainer.Blocks.clear();
  aContainer.Blocks.reserve((aContainer.Count + perBlock - 1) / perBlock);
  try {
    for (uint32_t i = 0; i < aContainer.Count; i += perBlock) {
      const size_t at = size_t(i) * bsibbKeyLength;
      uint8_t* from = aContainer.Data.get() + at;
      if (at + kRunBlockBytes > bytes) {
        if (!FBlock) FBlock = std::make_unique_for_overwrite<uint8_t[]>(kRunBlockBytes);
        std::memcpy(FBlock.get(), from, std::min<size_t>(bytes - at, kRunBlockBytes));
        from = FBlock.get();
      }
      aContainer.Blocks.push_back(aStore.WriteBlock(from, kRunBlockSize));
    }
  } catch (...) {
    for (const TzfBlockTmpNum n : aContainer.Blocks) aStore.ReleaseBlock(n, kRunBlockSize);
    aContainer.Blocks.clear();
    throw;
  }
}

uint32_t TzfStaticKeyBstarTreeIndexBulkBuilder::Finalize() {
  if (!bsibbKeyByKey && FOpen) Seal();
  if (!bsibbKeyByKey) MergeIntoTree();
  return 0;
}

void TzfStaticKeyBstarTreeIndexBulkBuilder::MergeIntoTree() {
  FCurrent.reset();
  // Every container holds sorted entries; a heap of their heads yields all entries in order.
  uint64_t total = 0;
  for (const TContainer& c : FSealed) total += c.Count;
  if (total == 0) return;
  if (total > 0xFFFFFFFFu) rtl::AssertionFailure(kUnit, __LINE__);
  const TPlan plan = Plan(total);
  TzfTreeBuilder tree(bsibbIndexEngine, bibbStore, plan, total);
  const uint32_t E = bsibbKeyLength;
  const uint32_t perBlock = kRunBlockBytes / E;
  // A container in memory is read in place; one in the temporary store one block at a time into a
  // block of memory of its own.
  struct TRun {
    const uint8_t* At = nullptr;  // the current entry
    uint32_t Left = 0;            // entries left in memory or in the current block
    uint32_t Rest = 0;            // entries after those
    size_t NextBlock = 0;
    uint8_t* Block = nullptr;
  };
  std::vector<TRun> runs(FSealed.size());
  FSpare.clear();
  FBlock.reset();
  auto load = [&](uint32_t aContainer) {
    TRun& r = runs[aContainer];
    const TContainer& c = FSealed[aContainer];
    FStores[c.Store].Store->ReadBlock(c.Blocks[r.NextBlock], kRunBlockSize, r.Block);
    ++r.NextBlock;
    r.At = r.Block;
    r.Left = std::min(r.Rest, perBlock);
    r.Rest -= r.Left;
  };
  TBuffer blocks;
  if (bsibbSpilledCount > 0) blocks = std::make_unique_for_overwrite<uint8_t[]>(size_t(bsibbSpilledCount) * kRunBlockBytes);
  size_t spilled = 0;
  for (uint32_t i = 0; i < FSealed.size(); ++i) {
    TContainer& c = FSealed[i];
    TRun& r = runs[i];
    if (c.Data) {
      r.At = c.Data.get();
      r.Left = c.Count;
      continue;
    }
    r.Block = blocks.get() + spilled++ * kRunBlockBytes;
    r.Rest = c.Count;
    load(i);
  }
  struct THead {
    uint32_t Container;
  };
  auto greater = [&](const THead& x, const THead& y) { return CompareEntries(runs[x.Container].At, runs[y.Container].At) > 0; };
  std::priority_queue<THead, std::vector<THead>, decltype(greater)> heads(greater);
  for (uint32_t i = 0; i < FSealed.size(); ++i) heads.push({i});
  // The entry before, copied: a run's next block takes the place of the one it was read from.
  std::vector<uint8_t> previous(E);
  bool first = true;
  uint64_t emitted = 0;
  while (!heads.empty()) {
    THead h = heads.top();
    heads.pop();
    TRun& r = runs[h.Container];
    const uint8_t* e = r.At;
    // Equal neighbours from two containers: the same rule as inside a container.
    if (!first && CompareEntries(previous.data(), e) >= 0) rtl::AssertionFailure(kUnit, __LINE__);
    tree.InsertKey(e, E);
    std::memcpy(previous.data(), e, E);
    first = false;
    if (++emitted % 1000 == 0) zfCheckTimeout();
    if (--r.Left > 0) {
      r.At += E;
      heads.push(h);
    } else if (r.Rest > 0) {
      load(h.Container);
      heads.push(h);
    }
  }
  tree.Finalize();
  FSealed.clear();
  FStores.clear();
}

std::unique_ptr<TzfBaseBulkBuilder> TzfStaticKeyBstarTreeIndexEngine::CreateBulkBuilder(TzfIndexNodeStore& aTrans) {
  return std::make_unique<TzfStaticKeyBstarTreeIndexBulkBuilder>(aTrans, *this,
                                                                 TzfStaticKeyBstarTreeIndexBulkBuilder::KeysPerContainer.load());
}

const TzfIndexEngineClass& TzfStaticKeyBstarTreeIndexEngine::ClassInfo() {
  static const TzfIndexEngineClass info(
      u"TzfStaticKeyBstarTreeIndexEngine", &TzfBaseIndexEngine::KindInfo(), nullptr,
      [](const TzfIndexEngineParams& aParams, std::unique_ptr<TzfBaseKeyEngine> aKeyEngine,
         uint32_t aUsableBlockSize) -> std::unique_ptr<TzfBaseIndexEngine> {
        return std::make_unique<TzfStaticKeyBstarTreeIndexEngine>(aParams, std::move(aKeyEngine), aUsableBlockSize);
      },
      &TzfStaticKeyBstarTreeIndexEngine::CheckValidFromDescriptor);
  return info;
}

namespace {
void Init() { TzfBaseSubEngine::RegisterEngine(TzfStaticKeyBstarTreeIndexEngine::ClassInfo(), zfDefaultEngineName); }
void Fini() { TzfBaseSubEngine::UnregisterEngine(TzfStaticKeyBstarTreeIndexEngine::ClassInfo()); }
}  // namespace

rtl::TUnitInit& zfseIndexEngineStaticKeyBstarTreeUnit() {
  static rtl::TUnitInit unit("zfseIndexEngineStaticKeyBstarTree", &Init, &Fini);
  return unit;
}

}  // namespace zf
