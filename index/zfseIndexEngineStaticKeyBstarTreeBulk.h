// The B*-tree's bulk builder: collects the keys in containers, sorts each container, merges them
// and writes the tree once, bottom-up, with evenly filled nodes.
//
// Container entry (memory only): E = key length + 8 rounded up to a multiple of 16 bytes; the key
// (key engine format) at 0, the record's reference number (Int64) in the last 8 bytes. A container
// holds 4 MB div E entries (a test may ask for fewer). Each container is sorted on sealing (introsort
// over an index of its entries: no deep recursion whatever the keys); Finalize merges all sealed
// containers at once (a heap of their heads), so input that arrives sorted is read once and never
// copied. Equal entries where the index allows none raise 9729 "BulkCreate".
//
// The memory of the keys is bounded whatever their number: once the sealed containers held in
// memory reach HeldBytes, every further sealed container is written, sorted, to a private
// temporary store in 64 KB blocks of whole entries, and its memory serves the next container.
// Finalize merges those runs with the containers in memory, reading each run one block at a time
// into a 64 KB block of its own (a stored block is freed once read). Containers and the sort's
// buffers are allocated once and reused, never zero-filled as a whole: each entry is cleared as
// its key is built.
//
// The store goes beside the table the index is built for, as a file that never has a name there
// (the folder is known to take the table, which the index's own blocks fill anyway, and it is a
// disk, where the temporary folder may be memory); where that file cannot be made or written, the
// node store's temporary folder takes the next runs; the runs already written stay where they are.
// When no store takes a container, the keys collected so far go into the tree at once (as
// Finalize would put them) and every later key is inserted on its own: slower, but bounded, and no
// key is lost. Only a run that cannot be read back fails the build: the store's error names its
// folder and the system's error, and the index is left as the caller's rollback finds it.
//
// Tree plan for K keys: leaves L = ceil(K / t) with t about 80 % of a leaf, fewer when that would
// leave leaves under half full; leaf j takes floor((j+1)K/L) - floor(jK/L) keys, centred in its
// slots. Each internal level over c children gets m = ceil(c / (ti + 1)) nodes (fewer when under
// half full), children spread the same way, until one node (the root) remains. Every node other
// than the root is thus at least half full, for every K.
#pragma once
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "index/zfseIndexEngineStaticKeyBstarTree.h"
#include "index/zfsrIndexBulkBuilder.h"
#include "storage/zfsrTempStorage.h"

namespace zf {

class TzfStaticKeyBstarTreeIndexBulkBuilder : public TzfBaseIndexBulkBuilder {
 public:
  // aKeysPerContainer 0: as many as fit in 4 MB.
  TzfStaticKeyBstarTreeIndexBulkBuilder(TzfIndexNodeStore& aTrans, TzfStaticKeyBstarTreeIndexEngine& aIndexEngine,
                                        uint32_t aKeysPerContainer = 0);
  ~TzfStaticKeyBstarTreeIndexBulkBuilder() override;
  uint32_t InsertKey(int64_t aRefNr, const uint8_t* aRecord) override;
  uint32_t Finalize() override;

  // Bytes of sealed containers one builder holds in memory before it writes the next ones to its
  // temporary store (16 MiB; a test makes it small).
  static std::atomic<int64_t> HeldBytes;
  // Entries per container of the builders CreateBulkBuilder makes (0: as many as fit in 4 MB; a
  // test asks for few, so that a small table fills many containers).
  static std::atomic<uint32_t> KeysPerContainer;
  // The class of the builders' temporary stores (nil: the engine's temporary store class, else the
  // chunked store); a test installs one that fails. The table's folder is tried only when the
  // class can make nameless stores.
  static std::atomic<const TzfTempStorageClass*> SpillStoreClass;

  // Leaves and internal node counts per level (0 above the leaves) planned for aKeyCount keys.
  struct TPlan {
    uint64_t Leaves = 0;
    std::vector<uint64_t> Children, Nodes;  // per internal level
  };
  TPlan Plan(uint64_t aKeyCount) const;

  TzfStaticKeyBstarTreeIndexEngine& bsibbIndexEngine;
  uint32_t bsibbKeyLength;          // bytes per entry
  uint32_t bsibbKeysPerContainer;
  uint64_t bsibbTotalKeyCount = 0;  // keys collected
  uint32_t bsibbContainerCount = 0;
  uint32_t bsibbSpilledCount = 0;  // containers written to a temporary store
  // Each temporary store given up, in order: its error (folder and the system's error).
  std::vector<UnicodeString> bsibbStoreFailures;
  // No store took a container: the tree holds the keys collected until then, later ones are
  // inserted one by one.
  bool bsibbKeyByKey = false;

 private:
  using TBuffer = std::unique_ptr<uint8_t[]>;
  // A sealed container: in memory (Data) or written to temporary store Store (Blocks, in order).
  struct TContainer {
    TBuffer Data;
    uint32_t Count = 0;
    size_t Store = 0;
    std::vector<TzfBlockTmpNum> Blocks;
  };
  // A folder for runs, in the order tried, and its store once made.
  struct TSpillStore {
    UnicodeString Folder;
    bool Nameless = false;
    std::unique_ptr<TzfBaseTempStorage> Store;
  };
  int CompareEntries(const uint8_t* a, const uint8_t* b);
  void Seal();
  // A container's memory, from those given back or new (uninitialised).
  TBuffer TakeBuffer();
  // Writes sealed container aContainer to the first store that takes it and frees its memory;
  // false (the container untouched) when none does.
  bool Spill(TContainer& aContainer);
  // Writes aContainer's entries to aStore; a failed write gives back the blocks written and raises.
  void WriteRun(TzfBaseTempStorage& aStore, TContainer& aContainer);
  // Merges every sealed container into the tree and frees them and the stores.
  void MergeIntoTree();
  // Inserts the key of one record into the tree (after the switch to key by key).
  uint32_t InsertOneKey(int64_t aRefNr, const uint8_t* aRecord);
  size_t ContainerBytes() const { return size_t(bsibbKeysPerContainer) * bsibbKeyLength; }
  std::vector<TContainer> FSealed;
  TBuffer FCurrent;
  uint32_t FCurrentCount = 0;
  bool FOpen = false;
  int64_t FHeld = 0;              // bytes of sealed containers in memory
  std::vector<TBuffer> FSpare;    // containers' memory to reuse
  std::vector<std::pair<uint64_t, uint32_t>> FPrefixed;  // the sort's scratch
  std::vector<uint32_t> FOrder;
  TBuffer FBlock;                 // a run's last block, when it reaches past the container
  std::vector<TSpillStore> FStores;
  size_t FStoreAt = 0;            // the store that takes runs now (FStores.size(): none left)
};

}  // namespace zf
