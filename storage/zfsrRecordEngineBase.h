// What every record engine shares: the iterator through which scans and salvage hand records on,
// and the per-block salvage report.
//
// Salvage contract (both record engines): `RecoverIterate` takes one raw block as read from disk
// (decrypted, never from the cache) and hands every record it can vouch for to the iterator with
// reference number 0. It never raises for anything the block holds: a block of another kind or
// number passes nothing; a damaged block is judged by its structure's checker and only records
// that lie wholly inside the block and decode exactly are passed; a record that cannot be decoded
// is skipped and counted. Only the iterator and a cancel (zfCheckTimeout) raise.
//
// `TzfBaseRecordEngine` is the record kind of sub-engines: the table's record descriptor names the
// engine ("zf1xDefault" and "Static": the static engine). Records are addressed by a 64-bit
// reference the engine hands out; every operation runs in the caller's storage transaction under
// the table's content lock. Scans take a filter as `IzfFilterEvaluation` (an inactive one counts as
// none).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "dictionary/zfsdFieldsDescriptor.h"
#include "dictionary/zfsdStorageDescriptor.h"
#include "storage/zfsrBlock.h"
#include "storage/zfsrBlockAccess.h"
#include "storage/zfsrFilterEvaluation.h"
#include "storage/zfsrSubEngineBase.h"

namespace zf {

enum class TzfRecordIteratorResult : uint8_t { rirContinue, rirStop };

// Called with the cookie, the record's reference (0 in salvage) and the record's bytes.
using TzfRecordIterator =
    std::function<TzfRecordIteratorResult(void* aCookie, int64_t aRefNr, const uint8_t* aRecord)>;

// What the salvage of one block found, for the caller's report.
struct TzfRecoverStats {
  uint32_t Records = 0;       // records handed to the iterator
  uint32_t Skipped = 0;       // records or segments that could not be vouched for or decoded
  bool BlockValid = false;    // the block passed its structure's checker
  bool Recognised = false;    // signature and number matched: the block is of this engine
  uint32_t Slot = 0;          // the slot of the record being handed on (for reports)
  // The record being handed on lies in a slot its damaged block cannot tell from a free one: no
  // record the caller can vouch for.
  bool Doubted = false;
  // Where the record being handed on is stored in the block: its first byte's offset and its
  // stored bytes (a slot's record length, a segment's size), so that a caller can tell which of
  // the block's sectors it lies in.
  uint32_t Offset = 0;
  uint32_t Bytes = 0;
  // The records the block's header says it holds (forwards the walk met not counted); -1 when the
  // block was not recognised or its header cannot say.
  int64_t Held = -1;
};

// Static engine references: block number in the high 32 bits, slot (1-based) in the low.
constexpr int64_t zfMakeRefNr(uint32_t aBlock, uint32_t aSlot) { return (int64_t(aBlock) << 32) | aSlot; }
constexpr uint32_t zfRefBlock(int64_t aRefNr) { return uint32_t(uint64_t(aRefNr) >> 32); }
constexpr uint32_t zfRefSlot(int64_t aRefNr) { return uint32_t(uint64_t(aRefNr) & 0xFFFFFFFFu); }

ZF_DECLARE_ENGINE_EXCEPTION(EzfBaseRecordEngineException, EzfBaseSubEngineException)

class TzfBaseRecordEngine;

// A cursor's place for its steps in storage order: the record it stands on (or beside), and the
// engine's own note of that record's block, kept between the cursor's steps. Through the note the
// engine knows where the block stood in storage order when the cursor was there, also after the
// block left the chain of blocks or came back elsewhere. A place whose reference is set without a
// note (Reset) is taken where the reference's block stands now, or where it stood when it left the
// order after the place was set (SetAt).
// The block of a place's last step, remembered so that a step that goes on in the same block finds
// it without a look-up. No reference is kept between the steps (a cursor that waits pins nothing
// in the cache); the block is taken again only while the cache's change serial is still the one
// read before the block was fetched (TzfBufferManager::Retake): then nothing in the cache has
// changed since, so the memory still holds the block's committed content. Reads of committed
// content (no transaction) only.
struct TzfPlaceBlock {
  const void* Engine = nullptr;
  TzfBlockNumber Number = 0;
  PzfBlock Block = nullptr;
  TzfReleaseMethod Release;  // the fetch's, naming the block object to take again
  uint64_t Serial = 0;
};

struct TzfStoragePlace {
  int64_t RefNr = 0;
  std::shared_ptr<void> Note;
  // The engine's count of changes to its notes when a step without a transaction last found the
  // note standing (0: not known); while the count is still this, the next such step needs no second
  // look at the note.
  uint64_t NoteSeen = 0;
  // Stands for its block number whatever the reference, so Reset leaves it.
  TzfPlaceBlock Held;
  // For a place set without a note (a bookmark, a key, another cursor): the transaction serial
  // current when it was set (zfCurrentTransactionSerial; 0: not known). An engine whose blocks leave
  // their order takes the place where its block stood when it first left after that.
  uint64_t SetAt = 0;
  void Reset(int64_t aRefNr = 0, uint64_t aSetAt = 0) {
    RefNr = aRefNr;
    Note.reset();
    NoteSeen = 0;
    SetAt = aSetAt;
  }
};

// A record met in storage order (its reference, the record); false: no more.
using TzfStorageOrderVisit = std::function<bool(int64_t aRefNr, const uint8_t* aRecord)>;

// Rewrites a record in place; answers an error code (0 = success).
using TzfGetRecordCallback = std::function<uint32_t(uint8_t* aRecord)>;

struct TzfRecordEngineClass : TzfSubEngineClass {
  using TCreate = std::unique_ptr<TzfBaseRecordEngine> (*)(TzfBaseRecordDescriptor* aDescriptor,
                                                          TzfFieldsDescriptor* aFields, TzfBaseTransaction* aTrans,
                                                          const TzfBlockAccessList& aFiles);
  using TCheckValidEngineDescriptor = void (*)(TzfBaseTableDescriptor& aTable);
  constexpr TzfRecordEngineClass(const char16_t* aName, const TzfRegisterableClass* aParent, TzfGetListProc aGetList,
                                 TCheckValidDescriptor aCheckValidDescriptor, TCreate aCreate,
                                 TCheckValidEngineDescriptor aCheckValidEngineDescriptor = nullptr)
      : TzfSubEngineClass(aName, aParent, aGetList, u"Record", aCheckValidDescriptor),
        Create(aCreate),
        CheckValidEngineDescriptor(aCheckValidEngineDescriptor) {}

  TCreate Create;
  TCheckValidEngineDescriptor CheckValidEngineDescriptor;
};

class TzfBaseRecordEngine : public TzfBaseSubEngine {
 public:
  // The data file is aFiles[brdFileNumber] (a range error outside the list); the record length is
  // the fields descriptor's (65536 or more is refused with 10003).
  TzfBaseRecordEngine(TzfBaseRecordDescriptor* aDescriptor, TzfFieldsDescriptor* aFields,
                      TzfBaseTransaction* aTrans, const TzfBlockAccessList& aFiles);

  static const TzfRecordEngineClass& ClassInfo();
  const TzfRecordEngineClass& ClassType() const override { return ClassInfo(); }

  // The engine of the table's record descriptor (nil without one); 15503 "Unknown Record engine".
  static std::unique_ptr<TzfBaseRecordEngine> CreateEngine(TzfBaseTableDescriptor& aTable,
                                                           const TzfBlockAccessList& aFiles, TzfBaseTransaction* aTrans);
  // The kind's check: the named engine exists (15503) and accepts the table.
  static void CheckValidDescriptor(TzfBaseTableDescriptor& aTable);

  // Stores a copy of the record; aRefNr receives its reference.
  virtual void AddRecord(TzfBaseTransaction* aTrans, int64_t& aRefNr, const uint8_t* aRecData) = 0;
  virtual void DeleteRecord(TzfBaseTransaction* aTrans, int64_t aRefNr) = 0;
  // aRecData nil: only checks that the record exists.
  virtual void ReadRecord(TzfBaseTransaction* aTrans, int64_t aRefNr, uint8_t* aRecData) = 0;
  // A hint from a read that walks records in a known order (an index): aRefs[i] is the record it
  // reads i + 1 reads from now (0: none). The engine readies a part of each one's way through the
  // cache, more of it the nearer the record, so that by its read its memory is there. Nothing is
  // read, checked or raised; the base does nothing.
  virtual void PrefetchRecords(const int64_t* aRefs, uint32_t aCount) {}
  // Copies the stored record into aOldRecord when given, then stores aNewRecord.
  virtual void UpdateRecord(TzfBaseTransaction* aTrans, int64_t aRefNr, const uint8_t* aNewRecord,
                            uint8_t* aOldRecord) = 0;
  // The record after / before aFromRefNr in storage order (0: the first / last); aRefNr 0: none.
  virtual void ReadNextRecord(TzfBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr, uint8_t* aRecData) = 0;
  virtual void ReadPrevRecord(TzfBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr, uint8_t* aRecData) = 0;
  // A cursor's step in storage order: the record after (aBackward: before) aPlace, or, with
  // aInclusive, the one at aPlace itself while it is still stored (a cursor beside its record, or on
  // the crack a delete left); aPlace 0: the first (last) record. aRefNr 0: none, and aPlace stays;
  // else aPlace moves to the record. Every record that stays stored from a pass's first step to its
  // last is met once, whatever happens to the blocks around; a place the engine can no longer find
  // raises 8709, never answers the end. The base steps by the reference alone, for engines whose
  // blocks never leave their order.
  virtual void StepInStorageOrder(TzfBaseTransaction* aTrans, TzfStoragePlace& aPlace, bool aBackward,
                                  bool aInclusive, int64_t& aRefNr, uint8_t* aRecData);
  // The steps of StepInStorageOrder one after another, each record decoded into aRecData and handed
  // to aVisit until it answers false or the order ends: aPlace is then on the last record handed on
  // (also when a later step raised). For a run of reads in one hold of the table's content lock,
  // where no other writer changes the order meanwhile. The base takes single steps.
  virtual void StepsInStorageOrder(TzfBaseTransaction* aTrans, TzfStoragePlace& aPlace, bool aBackward,
                                   bool aInclusive, uint8_t* aRecData, const TzfStorageOrderVisit& aVisit);
  virtual uint32_t GetRecordCount(TzfBaseTransaction* aTrans) = 0;
  // The fewest bytes of the file one record takes (the record's length where records are stored
  // whole): a file of n bytes holds at most n / this many records.
  virtual uint32_t MinStoredRecordBytes() const { return breRecordLength; }
  // Every record the filter accepts, in storage order (backward: reverse). aData: when *aData is
  // a buffer the record is copied there, else *aData receives the record's address in the block.
  // aRefNr: the record the iterator stopped at, 0 when the walk ran to the end.
  virtual TzfRecordIteratorResult Iterate(TzfBaseTransaction* aTrans, int64_t& aRefNr, uint8_t** aData,
                                          const TzfRecordIterator& aIterator, void* aCookie,
                                          IzfFilterEvaluation* aFilter) = 0;
  virtual TzfRecordIteratorResult IterateBackward(TzfBaseTransaction* aTrans, int64_t& aRefNr, uint8_t** aData,
                                                  const TzfRecordIterator& aIterator, void* aCookie,
                                                  IzfFilterEvaluation* aFilter) = 0;
  // 1-based position of a record among those the filter accepts (aFlipOrder: from the end): 0,
  // 8706 when the walk ends first, 8709 when the record is absent or rejected.
  virtual uint32_t RecNoGet(TzfBaseTransaction* aTrans, int64_t aRefNr, IzfFilterEvaluation* aFilter,
                            uint32_t& aRecNo, bool aFlipOrder) = 0;
  virtual uint32_t RecNoSet(TzfBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                            IzfFilterEvaluation* aFilter, bool aFlipOrder) = 0;
  // The owner ID under which a recovery hands raw blocks to this engine.
  virtual int32_t GetRecoverID() = 0;
  // Salvage of one raw block (see the contract above).
  virtual TzfRecordIteratorResult RecoverIterate(const uint8_t* aBlock, TzfBlockNumber aBlockNumber,
                                                 const uint8_t** aData, const TzfRecordIterator& aIterator,
                                                 void* aCookie, TzfRecoverStats* aStats = nullptr) = 0;
  // For a salvage that judges the memo and BLOB roots of a file left half-written: hands to the
  // iterator (reference 0) what each deleted record of one raw block still holds in its place, in
  // a buffer of the record's length; bytes the engine's own bookkeeping wrote over read as zero.
  // Only a block sound by its structure's checker gives anything, and only places no live record
  // of the block overlaps and that hold no older place of a record the engine keeps elsewhere.
  // Never raises for anything the block holds; the default gives nothing.
  virtual void RecoverDeletedIterate(const uint8_t* aBlock, TzfBlockNumber aBlockNumber,
                                     const TzfRecordIterator& aIterator) {}
  // Whether the place of a record a commit deletes may go to a record the same commit adds, so that
  // nothing of the deleted record is left for RecoverDeletedIterate to give (false: the base).
  virtual bool DeletedPlacesTakenAtOnce() const { return false; }
  // Whether aBlock, by its own bytes alone (signature, number, layout), is one of this engine's
  // record blocks: a recovery walks such a block whatever its owner word holds. aSoundOnly: the
  // owner word names another owner of the file, so a block whose signature other owners share
  // counts only when its structure is sound as this engine's. Never raises.
  virtual bool IsOwnRecordBlock(const uint8_t* aBlock, TzfBlockNumber aBlockNumber, bool aSoundOnly = false) {
    return false;
  }
  // One record through the filter and the iterator (a deleted one raises 8708).
  virtual TzfRecordIteratorResult ReadRecordForIterate(TzfBaseTransaction* aTrans, int64_t aRefNr, uint8_t** aData,
                                                       const TzfRecordIterator& aIterator, void* aCookie,
                                                       IzfFilterEvaluation* aFilter) = 0;
  // Calls the callback once per record, in its block fetched for change; a non-zero result raises.
  virtual void ReplaceAllRecords(TzfBaseTransaction* aTrans, const TzfGetRecordCallback& aCallback) = 0;
  // After the storage rollback of aTrans's current level (or, with none left, of the whole of it).
  virtual void Rollback(TzfBaseTransaction* aTrans) {}
  // aTrans ended (committed or rolled back at its outermost level). Every end must be told: until
  // then an engine may keep what the transaction changed in the storage order for its rollback, and
  // for the other transactions' places, which read the order as committed.
  virtual void EndTransaction(TzfBaseTransaction* aTrans) {}
  // The write-out of aTrans's commit failed after aTrans ended: the cache holds the blocks as the
  // files do, from before the commit. The engine forgets what it kept in memory of the commit's
  // changes, as a rollback does (the base: Rollback).
  virtual void WriteOutFailed(TzfBaseTransaction* aTrans) { Rollback(aTrans); }

  TzfBlockAccess* breDataFile;
  uint32_t breRecordLength;
  std::vector<uint8_t> TempRecBuf;

 protected:
  // The memory of aBlock the place remembers, referenced again (aRelease gives it back), when it
  // may still be read as aTrans's: nil otherwise.
  PzfBlock HeldBlock(const TzfStoragePlace& aPlace, const TzfBaseTransaction* aTrans, TzfBlockNumber aBlock,
                     TzfReleaseMethod& aRelease) const;
  // Runs aRead on the memory of aBlock the place remembers, without referencing it again, when it
  // may still be read as committed content (no transaction) and nothing in the cache changed since
  // it was fetched (TzfBufferManager::ReadUnchanged, whose rules aRead keeps: it must not raise,
  // fetch or keep the address). False when aRead did not run.
  template <class TRead>
  bool ReadHeld(const TzfStoragePlace& aPlace, const TzfBaseTransaction* aTrans, TzfBlockNumber aBlock,
                TRead&& aRead) const {
    return ReadHeldWith(aPlace, aTrans, aBlock, [](void* aContext, PzfBlock aMemory) {
      (*static_cast<std::remove_reference_t<TRead>*>(aContext))(aMemory);
    }, &aRead);
  }
  // After a step that arrived in aBlock: the place remembers that block for the next step (reads
  // without a transaction only; a place that remembers it still keeps it). aFetch fetches it; it
  // is wrapped (and called) only when the place does not keep the block already.
  template <class TFetch>
  void HoldBlock(TzfStoragePlace& aPlace, const TzfBaseTransaction* aTrans, TzfBlockNumber aBlock, TFetch&& aFetch) {
    if (!StillHeld(aPlace, aTrans, aBlock)) HoldFetched(aPlace, aTrans, aBlock, aFetch);
  }
  // The cache's change serial now (0 without a cache), read by a step before it fetches the block
  // it may arrive in.
  uint64_t HoldSerial() const;
  // The same as HoldBlock for a block the step fetched itself (aMemory with aRelease, still the
  // caller's to give back) after it read aSerial (HoldSerial): no second fetch.
  void HoldTaken(TzfStoragePlace& aPlace, const TzfBaseTransaction* aTrans, TzfBlockNumber aBlock, PzfBlock aMemory,
                 const TzfReleaseMethod& aRelease, uint64_t aSerial);

 private:
  bool ReadHeldWith(const TzfStoragePlace& aPlace, const TzfBaseTransaction* aTrans, TzfBlockNumber aBlock,
                    void (*aRead)(void*, PzfBlock), void* aContext) const;
  bool StillHeld(const TzfStoragePlace& aPlace, const TzfBaseTransaction* aTrans, TzfBlockNumber aBlock) const;
  void HoldFetched(TzfStoragePlace& aPlace, const TzfBaseTransaction* aTrans, TzfBlockNumber aBlock,
                   const std::function<PzfBlock(TzfReleaseMethod&)>& aFetch);
};

// For the engines' descriptor checks: finds the smallest block size whose usable size (the table
// dictionary's) holds aNeeded bytes and raises the record file's block size to it when smaller;
// none raises 15495 "Maximum record size has been exceeded".
void zfFitRecordFileBlockSize(TzfBaseTableDescriptor& aTable, uint32_t aNeeded);

// True when the filter is given and active and rejects the record.
inline bool zfFilterRejects(IzfFilterEvaluation* aFilter, const uint8_t* aRecord) {
  return aFilter && aFilter->IsActive() && !aFilter->MatchesBuffer(aRecord);
}

rtl::TUnitInit& zfsrRecordEngineBaseUnit();

}  // namespace zf
