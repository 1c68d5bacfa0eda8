// The variable record engine's record segments and their salvage. Each record is one segment of
// the record heap; its first byte holds flags:
//
// | bit  | meaning                                                                          |
// |------|----------------------------------------------------------------------------------|
// | 0x01 | moved: the record of another segment's reference, which forwards here            |
// | 0x02 | raw: bytes 1 .. L are the record buffer                                          |
// | 0x04 | forward: exactly 9 bytes; bytes 1..8 the heap reference now holding the record  |
// | 0x08 | padded: the data was shorter than 9 bytes and padded to 9                       |
//
// Raw record: flags 0x02 (+0x08), the L record bytes, and when L < 9 another 9 - L padding bytes.
// Compressed record: flags 0x00 (+0x08), the compressed bytes; fewer than 9 (c) are padded to 9 and
// the last byte of the segment holds 9 - c. Every segment holding record data is at least 10 bytes,
// so it can later become a forward in place.
//
// Heap data blocks of the record heap ("ZFHD") carry a 24-byte owner header: the common block
// header, then the next (16) and previous (20) data block of the engine's chain; the block heap's
// data area starts at 28. The BLOB heap's blocks carry only the common header (data at 20), which
// is how the salvage tells the two apart where owner IDs cannot (version 1 files).
//
// Decoding is bounded on both sides: a raw segment must be exactly 1 + max(L, 9) bytes, a padded
// compressed one exactly 10 with a pad count of 1..8, and the compression engine must consume its
// input exactly; anything else is a damaged segment, never a half-decoded record. A damaged block
// whose directory shows more live entries than its live count gives nothing: one of them is a
// deleted segment whose entry was flipped live, and it cannot be told from the others.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "storage/zfseBlockHeapEngineNonfragmenting.h"
#include "storage/zfseHeapEngineCached.h"
#include "storage/zfsrHeapEngineBase.h"
#include "storage/zfsrRecordCompressionEngineBase.h"
#include "storage/zfsrRecordEngineBase.h"
#include "storage/zfseRecordEngineStatic.h"

namespace zf {

ZF_DECLARE_ENGINE_EXCEPTION(EzfVariableRecordEngineException, EzfBaseRecordEngineException)

inline constexpr TzfBlockSignature kzfHeapDataBlockSignature{'Z', 'F', 'H', 'D'};
inline constexpr TzfBlockSignature kzfHeapManagementBlockSignature{'Z', 'F', 'H', 'M'};
inline constexpr uint16_t kzfVariableOwnerHeaderSize = 24;
inline constexpr uint16_t kzfBlobHeapOwnerHeaderSize = 16;

inline constexpr uint8_t kzfSegMoved = 0x01;
inline constexpr uint8_t kzfSegRaw = 0x02;
inline constexpr uint8_t kzfSegForward = 0x04;
inline constexpr uint8_t kzfSegPadded = 0x08;

// Room a segment of a record of length aL needs at most: flags and max(aL, 9) bytes.
constexpr uint32_t zfVariableSegmentRoom(uint32_t aL) { return 1 + (aL < 9 ? 9 : aL); }

// Writes the segment of a record (flags | aExtraFlags, then the data) into aSegment (room:
// zfVariableSegmentRoom) and answers its size. aCompression may be nil (raw).
uint32_t zfVariableEncodeRecord(const uint8_t* aRecord, uint32_t aL, TzfBaseRecordCompressionEngine* aCompression,
                                uint8_t* aSegment, uint8_t aExtraFlags = 0);

// Decodes a segment that holds record data (not a forward) into aRecord (aL bytes). False when the
// segment is damaged; reads nothing beyond aSize bytes.
bool zfVariableDecodeSegment(const uint8_t* aSegment, uint32_t aSize, uint32_t aL,
                             TzfBaseRecordCompressionEngine* aCompression, uint8_t* aRecord);

// Whether a heap data block of usable size aU is sound as a block of the BLOB heap that holds a
// segment: such a block is never a record block.
bool zfSoundBlobHeapBlock(const uint8_t* aBlock, uint32_t aU);

// Salvage of one raw heap data block of usable size aU (see zfsrRecordEngineBase.h): every live,
// sound segment that is neither a forward nor damaged is decoded into aRecordBuffer (aL bytes,
// required) and handed on; aData, when given, receives the buffer's address.
TzfRecordIteratorResult zfVariableRecoverBlock(const uint8_t* aBlock, uint32_t aU, TzfBlockNumber aBlockNumber,
                                               uint32_t aL, TzfBaseRecordCompressionEngine* aCompression,
                                               uint8_t* aRecordBuffer, const uint8_t** aData,
                                               const TzfRecordIterator& aIterator, void* aCookie,
                                               TzfRecoverStats* aStats);

// The variable-length record engine ("Variable"): each record one segment of the record heap,
// raw or compressed; the reference is the segment's heap reference and never changes. A record
// that outgrows its segment moves to a new one ("moved") and its own segment becomes a 9-byte
// forward. Header section (24 bytes): record count (0), first (4) and last (8) heap data block of
// the engine's chain, first management block of the heap (12), unused (16..23).
class TzfVariableRecordEngine : public TzfBaseRecordEngine {
 public:
  // The descriptor must be a TzfHeapRecordDescriptor with a heap descriptor (10004 otherwise).
  TzfVariableRecordEngine(TzfBaseRecordDescriptor* aDescriptor, TzfFieldsDescriptor* aFields,
                          TzfBaseTransaction* aTrans, const TzfBlockAccessList& aFiles);
  ~TzfVariableRecordEngine() override;

  static const TzfRecordEngineClass& ClassInfo();
  const TzfRecordEngineClass& ClassType() const override { return ClassInfo(); }
  static void CheckValidEngineDescriptor(TzfBaseTableDescriptor& aTable);

  // A record whose segment would exceed the heap's largest segment is refused with 15495.
  void AddRecord(TzfBaseTransaction* aTrans, int64_t& aRefNr, const uint8_t* aRecData) override;
  void PrefetchRecords(const int64_t* aRefs, uint32_t aCount) override;
  void DeleteRecord(TzfBaseTransaction* aTrans, int64_t aRefNr) override;
  void ReadRecord(TzfBaseTransaction* aTrans, int64_t aRefNr, uint8_t* aRecData) override;
  void UpdateRecord(TzfBaseTransaction* aTrans, int64_t aRefNr, const uint8_t* aNewRecord,
                    uint8_t* aOldRecord) override;
  // From a reference alone: its block must still be in the chain (8709 otherwise).
  void ReadNextRecord(TzfBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr, uint8_t* aRecData) override;
  void ReadPrevRecord(TzfBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr, uint8_t* aRecData) override;
  // The place's note is the block's node (see TPlaceNode): a step from a block still in the chain
  // goes on inside it, one from a block that left goes on at the neighbour it had then.
  void StepInStorageOrder(TzfBaseTransaction* aTrans, TzfStoragePlace& aPlace, bool aBackward, bool aInclusive,
                          int64_t& aRefNr, uint8_t* aRecData) override;
  // One walk of the chain from the place for the whole run: the place's node and block are looked at
  // once, at its start and at its end.
  void StepsInStorageOrder(TzfBaseTransaction* aTrans, TzfStoragePlace& aPlace, bool aBackward, bool aInclusive,
                           uint8_t* aRecData, const TzfStorageOrderVisit& aVisit) override;
  uint32_t GetRecordCount(TzfBaseTransaction* aTrans) override;
  // A segment: compressed, at least 10 bytes whatever the record's length.
  uint32_t MinStoredRecordBytes() const override {
    return reCompressionEngine ? zfVariableSegmentRoom(0) : zfVariableSegmentRoom(breRecordLength);
  }
  TzfRecordIteratorResult Iterate(TzfBaseTransaction* aTrans, int64_t& aRefNr, uint8_t** aData,
                                  const TzfRecordIterator& aIterator, void* aCookie,
                                  IzfFilterEvaluation* aFilter) override;
  TzfRecordIteratorResult IterateBackward(TzfBaseTransaction* aTrans, int64_t& aRefNr, uint8_t** aData,
                                          const TzfRecordIterator& aIterator, void* aCookie,
                                          IzfFilterEvaluation* aFilter) override;
  uint32_t RecNoGet(TzfBaseTransaction* aTrans, int64_t aRefNr, IzfFilterEvaluation* aFilter, uint32_t& aRecNo,
                    bool aFlipOrder) override;
  uint32_t RecNoSet(TzfBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr, IzfFilterEvaluation* aFilter,
                    bool aFlipOrder) override;
  // The heap's ID; 0 in a version-1 file, where every block answers owner 0, so that the record
  // heap's blocks still reach this engine (BLOB heap blocks are told apart by their layout).
  int32_t GetRecoverID() override;
  TzfRecordIteratorResult RecoverIterate(const uint8_t* aBlock, TzfBlockNumber aBlockNumber, const uint8_t** aData,
                                         const TzfRecordIterator& aIterator, void* aCookie,
                                         TzfRecoverStats* aStats = nullptr) override;
  // Every deleted segment of a sound record heap block that still decodes as a record where its
  // entry points, overlapping no live segment and the free run: a deleted place of a moved record
  // is left out (the record may live on at another place, or back in its own).
  void RecoverDeletedIterate(const uint8_t* aBlock, TzfBlockNumber aBlockNumber,
                             const TzfRecordIterator& aIterator) override;
  // A heap data block of its number that is not a sound BLOB heap block holding a segment (the two
  // heaps share the signature; a freed block never keeps it).
  bool IsOwnRecordBlock(const uint8_t* aBlock, TzfBlockNumber aBlockNumber, bool aSoundOnly = false) override;
  TzfRecordIteratorResult ReadRecordForIterate(TzfBaseTransaction* aTrans, int64_t aRefNr, uint8_t** aData,
                                               const TzfRecordIterator& aIterator, void* aCookie,
                                               IzfFilterEvaluation* aFilter) override;
  // Raises 12289.
  void ReplaceAllRecords(TzfBaseTransaction* aTrans, const TzfGetRecordCallback& aCallback) override;
  // Also takes back what the rolled-back level did to the chain from the places' nodes.
  void Rollback(TzfBaseTransaction* aTrans) override;
  void EndTransaction(TzfBaseTransaction* aTrans) override;
  // Rolls back what aTrans keeps, and puts the chain's changes of the last commit that changed it
  // back into the places' nodes when aTrans made them.
  void WriteOutFailed(TzfBaseTransaction* aTrans) override;

  // The chain, every data block by its checker, forwards and moved segments pairing up, the count
  // and the heap's directory. Empty when sound. For tests.
  rtl::UnicodeString CheckTable(TzfBaseTransaction* aTrans);

  uint16_t reHeaderSection = 0;
  std::vector<uint8_t> reRecordBuffer;
  std::unique_ptr<TzfBaseHeapEngine> reHeap;
  TzfCachedHeapEngine* reHeapEngine = nullptr;  // the cached heap inside reHeap
  std::unique_ptr<TzfBaseRecordCompressionEngine> reCompressionEngine;
  bool reFileIsV1 = false;
  // Segments the storage-order walks have stepped over (for tests and benchmarks).
  std::atomic<uint64_t> reSegmentsWalked{0};

 private:
  friend class TzfVariableRecordHeapHeaderHandler;
  // Decodes the record of aRef into aRecord, following one forward at most.
  void ReadInto(TzfBaseTransaction* aTrans, int64_t aRef, uint8_t* aRecord);
  // Frees the moved segment a forward names.
  void FreeTarget(TzfBaseTransaction* aTrans, int64_t aTarget);
  // Every record in storage order (backward: reverse) until aVisit answers false; with aStart, from
  // the segment after (backward: before) aStartSlot in the chain block aStart. Records are decoded
  // into aInto (the record's length) when given. aStartMemory: aStart's memory, held by the caller.
  // aStoppedIn (when given): the block aVisit stopped the walk in, when the walk fetched it, handed
  // over instead of given back.
  void Walk(TzfBaseTransaction* aTrans, bool aBackward, const std::function<bool(int64_t, const uint8_t*)>& aVisit,
            TzfBlockNumber aStart = 0, uint32_t aStartSlot = 0, uint8_t* aInto = nullptr,
            PzfBlock aStartMemory = nullptr, TzfHeldBlock* aStoppedIn = nullptr);
  // The record after (backward: before) aSlot in the block aPlace remembers, read without
  // referencing the block again (ReadHeld), decoded into aInto: its reference, or 0 when the block
  // cannot be read so, the next segment is not a whole record of its own, or the block ends first
  // (the walk then finds what lies there).
  int64_t PeekHeld(const TzfStoragePlace& aPlace, TzfBlockNumber aBlock, uint32_t aSlot, bool aBackward,
                   uint8_t* aInto);
  // True when aBlock is a data block of this heap that its chain still links to; aSlot (when not 0)
  // a slot that may hold a record, which settles it at once.
  bool InChain(TzfBaseTransaction* aTrans, TzfBlockNumber aBlock, uint32_t aSlot = 0);
  [[noreturn]] void RaiseDamaged(int64_t aRefNr) const;
  [[noreturn]] void RaisePlaceLost(TzfBlockNumber aBlock) const;
  uint32_t SectionWord(TzfBaseTransaction* aTrans, uint32_t aOffset);
  std::vector<uint8_t> FWalkBuffer;

  // Where a cursor's block stands in storage order. A node stands for one stay of a block in the
  // chain, from its joining (or from the first cursor that came to it) to its leaving: a block that
  // leaves and joins again (at the chain's end) gets a new node. A node that left holds the nodes of
  // the neighbours the block had then; a node whose leaving went unseen is lost. Until the
  // transaction that took a block out ends, its node still stands for the other transactions, which
  // read the chain as committed. Nodes live as long as a cursor's place (or a node that left, or the
  // open transaction's change) holds them; the engine keeps weak links to the nodes of the blocks in
  // the chain, and to those of blocks that left in open transactions. Under FPlacesLock.
  struct TPlaceNode;
  using PPlaceNode = std::shared_ptr<TPlaceNode>;
  // A change of the chain in an open transaction, for its rollback and its end: a block that joined
  // (after the chain's last block aPrev), or a block that left (its node).
  struct TChainChange {
    TzfBaseTransaction* Trans;
    uint64_t Serial;
    TzfBlockNumber Block;
    TzfBlockNumber Prev;
    PPlaceNode Left;
    bool Added;
  };
  // The node standing for aBlock in aTrans's chain (nil when none does yet).
  PPlaceNode FindLive(const TzfBaseTransaction* aTrans, TzfBlockNumber aBlock);
  // The same, made when none stands for it yet.
  PPlaceNode LiveNode(const TzfBaseTransaction* aTrans, TzfBlockNumber aBlock);
  // A data block left the chain; its neighbours were aPrev and aNext.
  void NoteRemovedBlock(TzfBaseTransaction* aTrans, TzfBlockNumber aBlock, TzfBlockNumber aPrev, TzfBlockNumber aNext);
  // A data block joined the chain at its end, after aPrev.
  void NoteAddedBlock(TzfBaseTransaction* aTrans, TzfBlockNumber aBlock, TzfBlockNumber aPrev);
  void NoteChange(const TChainChange& aChange);
  // Takes aChange back from the nodes (under FPlacesLock): a block that joined leaves again, one
  // that left is back at its place.
  void TakeBack(const TChainChange& aChange);
  // The serial of aTrans's outermost level (0: none).
  static uint64_t FirstSerial(const TzfBaseTransaction* aTrans);
  std::mutex FPlacesLock;
  // Counts the changes of nodes (under FPlacesLock, from 1): a step without a transaction whose
  // place saw its node standing at the count still read (TzfStoragePlace::NoteSeen) goes on in that
  // block without the lock.
  std::atomic<uint64_t> FNodesChanged{1};
  void NodesChanged() { FNodesChanged.store(FNodesChanged.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  std::unordered_map<TzfBlockNumber, std::weak_ptr<TPlaceNode>> FLiveNodes;
  std::unordered_map<TzfBlockNumber, std::weak_ptr<TPlaceNode>> FLeftNodes;
  // The blocks that left the chain, oldest first, each with its node and the transaction serial
  // taken when it left: a place set without a note (SetAt) finds where its block stood when it
  // first left after that. The last kDepartedKept are kept.
  struct TDeparture {
    uint64_t At;
    TzfBlockNumber Block;
    PPlaceNode Node;
  };
  static constexpr size_t kDepartedKept = 4096;
  std::deque<TDeparture> FDeparted;
  // The node of aBlock's first leaving after aSetAt (aSetAt 0: its last leaving); nil when none is kept.
  PPlaceNode Departed(TzfBlockNumber aBlock, uint64_t aSetAt) const;
  size_t FPruneLiveAt = 256;
  std::vector<TChainChange> FChanges;
  size_t FPruneChangesAt = 256;
  // The changes of the last transaction that ended with changes of the chain, kept until the next
  // one ends: its commit's write-out may still fail, and the chain in the files is then the one
  // before them (FEndedTrans with its outermost level's serial FEndedSerial).
  std::vector<TChainChange> FEnded;
  const TzfBaseTransaction* FEndedTrans = nullptr;
  uint64_t FEndedSerial = 0;
  // Tells this engine's nodes from those of an engine that stood before it at the same address.
  uint64_t FPlaceOwner;
};

rtl::TUnitInit& zfseRecordEngineVariableUnit();

}  // namespace zf
