// Table cursor: the physical sort of a table's records and the rebuild of its indexes from them.
//
// A sort takes the table's exclusive lock in a transaction of its own (a level of the caller's when
// one runs), reads every record into a sort engine and writes them back in key order over the
// existing records, under the exclusive content lock, then commits. No other session writes between
// the read and the rewrite. For a stored table the transaction is fail-safe: its commit goes through
// the folder's journal, so a failed commit or a process killed part-way leaves the table as it was
// or sorted whole. A read that reaches fewer records than the table holds (a record chain cut by a
// damaged block) is refused with 8962 before anything is written. The records keep their places in
// storage but change their content, so every key of every index names the wrong record afterwards:
// the sort builds each index again inside the same transaction, so that a failure anywhere rolls
// records and keys back together. A full-text index is kept the same way: every record's entries are
// taken out where the record stands before the rewrite and put in for the record that stands there
// after it (its main-index token keys name reference numbers, which the records change; its keys
// cannot be built from records by the index rebuild).
#include <cstring>
#include <memory>
#include <vector>

#include "dictionary/zfsdDataDictionary.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "index/zfseIndicesEngineHandle.h"
#include "index/zfseIndicesEngineKind.h"
#include "platform/rtl/rtlException.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTableCursor.h"
#include "server/zfsrSortEngineBase.h"
#include "storage/zfsrRecordEngineBase.h"

namespace zf {

namespace {

constexpr uint32_t kRecordsLeftOver = 15520;  // the message table's text for a code it does not list

// 8962 when a walk reached fewer records than the table holds, as the copy tasks refuse a table
// whose records they could not all read.
void RefuseLostRecords(uint32_t aReached, uint32_t aHeld) {
  if (aReached == aHeld) return;
  throw EzfServerEngineException(
      zfErrFileCorrupt,
      rtl::Format(u"The table holds %d records, but only %d could be read; it was left as it was",
                  {int64_t(aHeld), int64_t(aReached)}));
}

}  // namespace

void TzfServerTableCursor::sbcSetToBegin() {
  stcPosition = TzfCursorPosition::cpBOF;
  stcRefNr = 0;
  if (stcIndexPath) stcIndexPath->SetToBof();
}

uint32_t TzfServerTableCursor::sbcRecordGetNext(TzfLockType aLockType, uint8_t* aData) {
  return NotifyRead(aLockType, aData, StepFiltered(true, aLockType, aData, sbcFilter.get()));
}

void TzfServerTableCursor::stcRebuildIndexes(TzfServerTransaction* aTrans, int32_t aIndex,
                                             const std::function<void()>& aAfterRecord) {
  if (!stcTable->sbtIndicesEngine) return;
  TzfBaseIndicesEngine& indices = *stcTable->sbtIndicesEngine;
  indices.SetTransaction(aTrans);
  const int32_t count = indices.IndexEngineCount();
  if (aIndex >= count) throw EzfServerEngineException(zfErrNoSuchIndex);
  const int32_t first = aIndex < 0 ? 0 : aIndex;
  const int32_t last = aIndex < 0 ? count - 1 : aIndex;
  for (int32_t i = first; i <= last; ++i) indices.GetIndexEngine(i).DeleteAllKeys(indices.Indices().Store(i));
  std::vector<uint8_t> key;
  // The records are copied out: an engine handed no buffer points it into its block and then
  // copies every later record there.
  std::vector<uint8_t> record(static_cast<size_t>(stcTable->sbtFieldsDescriptor->GetRecordLength()));
  int64_t ref = 0;
  uint8_t* data = record.data();
  uint32_t reached = 0;
  stcTable->sbtRecordEngine->Iterate(
      aTrans, ref, &data,
      [&](void*, int64_t aRefNr, const uint8_t* aRecord) {
        ++reached;
        for (int32_t i = first; i <= last; ++i) {
          TzfBaseIndexEngine& engine = indices.GetIndexEngine(i);
          key.assign(engine.bieKeyEngine->bkeKeyLength, 0);
          // 1: the record has no key in this (filtered) index.
          const uint32_t built = engine.bieKeyEngine->BuildKey(aRecord, key.data(), aRefNr, false);
          if (built == 1) continue;
          zfRaiseIfError(built);
          if (!engine.InsertKey(indices.Indices().Store(i), key.data(), aRefNr, nullptr))
            zfRaiseIfError(engine.GetKeyError(TzfKeyErrorType::etInsert, key.data(), aRefNr));
        }
        if (aAfterRecord) aAfterRecord();
        return TzfRecordIteratorResult::rirContinue;
      },
      nullptr, nullptr);
  // A walk that reached fewer records than the table counts (a record chain cut by a damaged
  // block) would leave the others without keys: the caller's transaction takes the work back.
  RefuseLostRecords(reached, stcTable->sbtRecordEngine->GetRecordCount(aTrans));
}

uint32_t TzfServerTableCursor::stcFulltextAllRecords(TzfServerTransaction* aTrans, bool aAdd) {
  if (!stcFulltextEngine) return 0;
  std::vector<uint8_t> record(static_cast<size_t>(stcTable->sbtFieldsDescriptor->GetRecordLength()));
  uint8_t* data = record.data();
  int64_t ref = 0;
  uint32_t code = 0;
  stcTable->sbtRecordEngine->Iterate(
      aTrans, ref, &data,
      [&](void*, int64_t aRefNr, const uint8_t* aRecord) {
        code = aAdd ? stcUpdateFulltext(aTrans, nullptr, 0, aRecord, aRefNr)
                    : stcUpdateFulltext(aTrans, aRecord, aRefNr, nullptr, 0);
        return code == 0 ? TzfRecordIteratorResult::rirContinue : TzfRecordIteratorResult::rirStop;
      },
      nullptr, nullptr);
  return code;
}

uint32_t TzfServerTableCursor::stcSortRecords(TzfIndexDescriptor* aIndexDesc) {
  ZF_ASSERT(!stcIndexEngine, "zfsrServerEngine");
  if (!aIndexDesc) return zfErrInvalidParam;
  if (!stcContext) return zfErrNoActiveTran;
  std::unique_ptr<TzfBaseSortEngine> sorter;
  try {
    sorter = zfCreateDefaultSortEngine(stcDatabase, stcRoot->srtDictionary.get(), aIndexDesc);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
  // 1. Every record into the sort engine; 2. the records written back in order, the indexes and the
  // full-text index after them.
  auto sortRecords = [&]() -> uint32_t {
    uint32_t put = 0, read = 0;
    std::vector<uint8_t> record(static_cast<size_t>(stcTable->sbtFieldsDescriptor->GetRecordLength()));
    uint8_t* data = record.data();
    sbcIterate(
        &data,
        [&](void*, int64_t, const uint8_t* aRecord) {
          put = sorter->Put(aRecord);
          if (put == 0) ++read;
          return put == 0 ? TzfRecordIteratorResult::rirContinue : TzfRecordIteratorResult::rirStop;
        },
        false, nullptr);
    if (put != 0) return put;
    TzfServerTransaction* trans = CurrentTrans();
    // The rewrite goes over the records a walk in storage order reaches: when the read reached
    // fewer than the table holds (a cut record chain), the others would lose their index keys.
    RefuseLostRecords(read, stcTable->sbtRecordEngine->GetRecordCount(trans));
    // The first record is read before the content lock is taken: that first read writes and merges
    // the scratch runs, whose tables are made under the folder's table padlock, which is never taken
    // while this table's content is held.
    std::vector<uint8_t> first(sorter->RecordLength());
    const uint32_t firstCode = sorter->Get(first.data());
    bool firstTaken = false;
    uint32_t code = sbcBeginContentLock(true, false);
    if (code != 0) return code;
    TContentLockEnd end{*stcContentLock};
    // The indexes are rebuilt through the engines other sessions' readers use.
    TzfIndexAccessHold indexAccess;
    if ((code = indexAccess.Enter(stcRoot->srtIndexAccess, stcRoot->srtName)) != 0) return code;
    if (const uint32_t f = stcFulltextAllRecords(trans, false)) return f;
    stcTable->sbtRecordEngine->ReplaceAllRecords(trans, [&](uint8_t* aRecord) -> uint32_t {
      if (firstTaken) return sorter->Get(aRecord);
      firstTaken = true;
      if (firstCode == 0) std::memcpy(aRecord, first.data(), first.size());
      return firstCode;
    });
    // An empty table asks for no record: a first read that failed is then the answer.
    if (!firstTaken && firstCode != zfErrEOF) return firstCode;
    if (firstTaken && sorter->Get(nullptr) != zfErrEOF) return kRecordsLeftOver;
    stcRebuildIndexes(trans, -1);
    return stcFulltextAllRecords(trans, true);
  };

  // One transaction (a level of the caller's when one runs) from the first read to the commit, with
  // the table's exclusive lock taken before the read: no other session writes between the read and
  // the rewrite. A stored table's transaction is fail-safe: its commit goes through the folder's
  // journal, so a commit that fails or a process that dies part-way leaves the table as it was or
  // sorted whole (a journal left behind is replayed when the folder is next opened).
  const bool persistent = stcRoot->srtTableScope == tsPersistent;
  const bool nested = stcContext->Transaction() != nullptr;
  if (const uint32_t r = stcContext->stcTransactionStartWith(persistent, false, {this}, !persistent, true, false))
    return r;
  bool committing = false;
  uint32_t code = 0;
  try {
    code = sortRecords();
    if (code == 0) {
      committing = true;
      code = stcContext->stcTransactionCommit();
    }
  } catch (const std::exception& e) {
    code = asoConvertException(e);
  }
  if (code != 0) {
    // A level of the caller's whose commit failed cannot be taken back alone: the caller's commit
    // must fail. Otherwise the work goes back.
    if (committing && nested)
      stcContext->stcTransactionMarkCorrupted();
    else if (stcContext->Transaction())
      stcContext->stcTransactionRollback();
    return code;
  }
  sbcSetToBegin();
  return 0;
}

}  // namespace zf
