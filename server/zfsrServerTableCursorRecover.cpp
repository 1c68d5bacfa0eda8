// The table cursor's part of the table recover: placing one salvaged record.
//
// The walk holds one outer transaction on the private database's context (level 1) and one nested
// level per block (2). A record without BLOBs is inserted straight into the block's level when
// nothing can go wrong half-way: a refusal by the validation or a unique key writes nothing, and
// any other failure sends the whole block through the road below again. On that road (and for
// records with BLOBs) each record gets a nested level of its own: it is copied into the recovered
// table's buffer, its BLOBs are copied each in a level of their own, and it is inserted with
// validation only. When a BLOB cannot be
// copied or the insert fails, level 2 is rolled back and the record goes, in a new level, into the
// failed table with the BLOBs that could be copied and NULL for the others. A record that neither
// table takes is rolled back, logged and skipped. The walk stops only when a level cannot be
// started or committed or the storage layer marked the transaction broken.
//
// Every record is judged once, before either insert, by what its bytes can be for the layout
// (FindUnreadableValues: values that do not read back, a Boolean other than 0, 1 or $FF, bytes
// of a NULL value, filler and spare bitmap bits no writer leaves) and by the sector of the block
// it lies in (a sector that holds such a record, or all zeros where records lie, was replaced by
// the device's damage). A slot that fails is no record the walk can vouch for: it goes to the
// failed table only, its values that would not read NULL, its memos and BLOBs copied as far as
// they can be read whole, and is remembered by its reference there so that the tool never puts it
// back; the walk counts the records with values set to NULL and logs their number once at its
// end. A record placed in the failed table without a memo or BLOB it named (it could not be read
// whole) is remembered by its reference there, so that the tool can say which records came back
// without it.
#include <algorithm>
#include <cstring>

#include "foundation/zfllConvertException.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllStreams.h"
#include "index/zfseIndicesEngineHandle.h"
#include "platform/rtl/rtlException.h"
#include "server/zfsrServerRecover.h"
#include "server/zfsrServerTable.h"
#include "storage/zfsrAutoIncEngineBase.h"
#include "storage/zfsrBlobEngineBase.h"
#include "storage/zfsrBlock.h"

namespace zf {

namespace {

// Copies one whole BLOB of aSource into aTarget's table: 0 and the new BLOB's number, or a code.
uint32_t CopyBlob(TzfServerTableCursor* aTarget, TzfServerTableCursor* aSource, int32_t aField, int64_t aBlobNr,
                  int64_t& aNewBlobNr) {
  aNewBlobNr = 0;
  return aTarget->sbcBlobCopyPrim(aSource, aField, aBlobNr, aField, aNewBlobNr, 0xFFFFFFFFu);
}

// aRecord (the source's record, aLength bytes) into aBuffer; a shorter source leaves the rest 0.
void FillBuffer(std::vector<uint8_t>& aBuffer, const uint8_t* aRecord, uint32_t aLength) {
  const size_t n = std::min<size_t>(aBuffer.size(), aLength);
  std::memcpy(aBuffer.data(), aRecord, n);
  if (n < aBuffer.size()) std::memset(aBuffer.data() + n, 0, aBuffer.size() - n);
}

// A refusal of an insert that wrote nothing (the validation runs before the record is written) or
// took its record out again (a refused key).
bool zfIsCleanRefusal(uint32_t aCode) {
  switch (aCode) {
    case zfErrKeyViol:
    case zfErrMinValErr:
    case zfErrMaxValErr:
    case zfErrRequiredErr:
    case zfErrFieldIsBlank:
    case zfErrExprValErr:
      return true;
    default:
      return false;
  }
}

}  // namespace

TzfRecordIteratorResult TzfServerTableCursor::stcRecoverRecord(void* aCookie, int64_t, const uint8_t* aRecord) {
  auto& c = *static_cast<TzfRecoverCookie*>(aCookie);
  const int32_t base = c.rcBaseLevel;
  if (c.rcTransLevel != base) rtl::AssertionFailure("zfsrServerEngine", __LINE__);
  TzfServerTransContext* context = c.rcTargetCursor->stcContext;
  TzfFieldsDescriptor& sourceFields = *stcTable->sbtFieldsDescriptor;
  const uint32_t length = stcTable->sbtRecordEngine->breRecordLength;
  auto noteAutoInc = [&] {
    if (c.rcAutoIncField < 0 || sourceFields.IsRecordFieldNullFast(c.rcAutoIncField, aRecord)) return;
    const TzfFieldDescriptor& f = *sourceFields.Field(c.rcAutoIncField);
    if (f.fdLength < 4 || uint32_t(f.fdOffset) + 4 > length) return;
    const uint8_t* p = aRecord + f.fdOffset;
    const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    c.rcMaxAutoInc = std::max(c.rcMaxAutoInc, v);
  };
  // A slot whose values do not all read back, or that holds what no writer makes, is no record the
  // walk can vouch for: it goes to the failed table only, without the memos or BLOBs it names, and
  // is never put back. A value whose stored bytes would not read back (a time stamp that is no
  // time, a text without its end) is NULL there, so that every record of both tables reads.
  TzfServerRecoverNode* const node = c.rcNode;
  bool trusted = true;
  const size_t unreadable = node ? node->FindUnreadableValues(aRecord, length, trusted) : 0;
  // A record that lies in a sector the device's damage may have replaced is no record either.
  if (trusted && node && c.rcStats && node->InDamagedSector(c.rcStats->Offset, c.rcStats->Bytes)) trusted = false;
  // Nor is one cut where a write of a half-written file may have been torn.
  if (trusted && node && c.rcStats && node->MayHoldTwoVersions(c.rcStats->Offset, c.rcStats->Bytes)) {
    trusted = false;
    ++node->srnTwoVersionRecords;
  }
  // Nor is a slot its damaged block cannot tell from a free one.
  if (c.rcStats && c.rcStats->Doubted) trusted = false;
  // Its memos and BLOBs go with it, also to the failed table: one that cannot be copied whole is
  // NULL there and counted.
  bool hasBlob = false;
  for (const int32_t field : *c.rcBlobFields)
    if (!sourceFields.IsRecordFieldNullFast(field, aRecord)) hasBlob = true;
  auto fill = [&](TzfServerTableCursor* aTo, std::vector<uint8_t>& aBuffer) {
    FillBuffer(aBuffer, aRecord, length);
    if (trusted) return;
    const TzfFieldsDescriptor& to = *aTo->stcTable->sbtFieldsDescriptor;
    for (size_t k = 0; k < unreadable; ++k) to.SetRecordField(node->srnUnreadable[k], aBuffer.data(), nullptr);
  };
  auto notePlaced = [&](int64_t aFailedRef) {
    if (trusted) noteAutoInc();
    if (unreadable != 0) ++node->srnNulledRecords;
    if (!trusted && node) node->srnUntrustedRefs.push_back(aFailedRef);
  };

  if (base == 2 && !hasBlob) {
    // Inside the block's level: a refusal by the validation or a unique key leaves nothing behind
    // (the validation runs before the record is written, a refused key takes its record out
    // again), so such a record goes on to the failed table in the same level. Any other failure
    // may have left writes: the block is salvaged again record by record.
    try {
      uint32_t code = zfErrKeyViol;  // an untrusted slot: as refused by the recovered table
      if (trusted) {
        std::vector<uint8_t>& target = *c.rcTargetBuffer;
        fill(c.rcTargetCursor, target);
        code = c.rcTargetCursor->sbcRecordInsert(zfltNoLock, TzfInsertOptions{ioValidate}, target.data());
      }
      int64_t failedRef = 0;
      if (code != 0 && zfIsCleanRefusal(code)) {
        std::vector<uint8_t>& failed = *c.rcFailedBuffer;
        fill(c.rcFailedCursor, failed);
        code = c.rcFailedCursor->sbcRecordInsert(zfltNoLock, TzfInsertOptions{}, failed.data());
        if (code == 0) failedRef = c.rcFailedCursor->RefNr();
      }
      if (code == 0) {
        notePlaced(failedRef);
        return TzfRecordIteratorResult::rirContinue;
      }
    } catch (const std::exception&) {
    }
    c.rcRedo = true;
    return TzfRecordIteratorResult::rirStop;
  }

  // A record in a nested level of its own (one above the base).
  auto start = [&]() -> bool {
    c.rcErrorCode = context->stcTransactionStart(false, false, false, false, false);
    if (c.rcErrorCode != 0) return false;
    ++c.rcTransLevel;
    return true;
  };
  auto rollback = [&] {
    context->stcTransactionRollback();
    --c.rcTransLevel;
  };
  if (!start()) return TzfRecordIteratorResult::rirStop;

  // Copies the non-NULL BLOBs of aRecord into aTo's table, each in a level of its own; a BLOB
  // that fails is NULL in aBuffer. aStopAtFirst ends at the first failure. True when one failed.
  // A BLOB the walk cannot vouch for (see below) fails without aDoubted; with it, it is copied and
  // its field noted there.
  std::vector<int32_t> doubted;
  auto copyBlobs = [&](TzfServerTableCursor* aTo, std::vector<uint8_t>& aBuffer, bool aStopAtFirst,
                       std::vector<int32_t>* aDoubted) -> bool {
    bool anyFailed = false;
    TzfFieldsDescriptor& toFields = *aTo->stcTable->sbtFieldsDescriptor;
    for (const int32_t field : *c.rcBlobFields) {
      if (sourceFields.IsRecordFieldNullFast(field, aRecord)) continue;
      const TzfFieldDescriptor& from = *sourceFields.Field(field);
      const TzfFieldDescriptor& to = *toFields.Field(field);
      if (from.fdLength < 8 || to.fdLength < 8 || uint32_t(from.fdOffset) + 8 > length ||
          size_t(to.fdOffset) + 8 > aBuffer.size()) {
        toFields.SetRecordField(field, aBuffer.data(), nullptr);
        anyFailed = true;
        if (aStopAtFirst) break;
        continue;
      }
      if (!start()) {
        toFields.SetRecordField(field, aBuffer.data(), nullptr);
        return true;  // the walk stops (rcErrorCode)
      }
      uint32_t code = 0;
      int64_t newBlob = 0;
      try {
        const int64_t blobNr = static_cast<int64_t>(zfGetLE64(aRecord + from.fdOffset));
        TzfBaseBlobEngine* engine = stcTable->sbtBlobEngine.get();
        // In a file left half-written, a root in a block of a later commit than every block of
        // records: none of that commit's record writes is there, and the root's place may be one
        // it freed (deleting this record) and gave to a BLOB of a record the file does not hold.
        // The format keeps no check of a BLOB's bytes: such a BLOB is not vouched for.
        // Likewise a root another record names too: the engine never lets two records share one,
        // so one of them names a place such a commit gave from one to the other.
        // Likewise a root a deleted record names where it lies, in a block older than both the block
        // that deleted that record and this record's own block: a commit that gave the deleted
        // record's place to this one writes the place, and the place's block does not show it. (A
        // place given by an earlier commit, both blocks of records rewritten by a later one, looks
        // the same: nothing dates the deletion, and such a sound BLOB is doubted too.)
        // Likewise a root whose tree lies in a block, older than this record's own block, that
        // holds a live part no record reaches and no deleted record names: a commit freed places
        // there (deleting a record whose slot it then gave away) without its write of the block,
        // and may have given one of them to this record. (A record written before that commit
        // looks the same, and its sound BLOB is doubted too.)
        const char16_t* doubt = nullptr;
        const int64_t deletedLSN = node ? node->DeletedRootLSN(blobNr) : 0;
        const int64_t rootLSN = engine && node && (node->srnNewestRecordLSN > 0 || deletedLSN > 0)
                                    ? engine->RootBlockLSN(CurrentTrans(), blobNr)
                                    : 0;
        if (node && node->RootOfLaterCommit(rootLSN))
          doubt = u"holds a record whose memo or BLOB lies in a block of a later commit than every block of records "
                  u"(a commit whose records did not reach the disk): it may be another record's, and the record "
                  u"goes to the failed table";
        else if (node && node->IsSharedRoot(blobNr))
          doubt = u"holds a record whose memo or BLOB another record names too (a commit that did not reach the "
                  u"disk whole gave its place from one to the other): it may be the other's, and the record goes "
                  u"to the failed table";
        else if (deletedLSN > 0 && rootLSN < deletedLSN && rootLSN < node->srnSalvagedBlockLSN)
          doubt = u"holds a record whose memo or BLOB a deleted record names too, in a block older than the block "
                  u"that deleted it (a commit that gave the deleted record's place to this one did not reach the "
                  u"disk whole): it may be the deleted record's, and the record goes to the failed table";
        else if (node && node->StaleBlockRootLSN(blobNr) < node->srnSalvagedBlockLSN)
          doubt = u"holds a record whose memo or BLOB lies in a block older than the record's own that also holds a "
                  u"memo or BLOB no record names (a commit that did not reach the disk whole freed it there and may "
                  u"have given its place to this one): it may be another record's, and the record goes to the "
                  u"failed table";
        else if (node && node->SalvagedBlockAfterBlobFile())
          doubt = u"holds a record of a later commit than every block of the file that holds its memos and BLOBs (the "
                  u"table's files are not of one commit): its memo or BLOB may be a deleted record's, and the record "
                  u"goes to the failed table";
        if (doubt) {
          if (aDoubted) {
            aDoubted->push_back(field);
          } else {
            code = zfErrBlobGeneral;
            if (c.rcContainer) c.rcContainer->LogBlock(c.rcFileIndex, c.rcBlockNr, code, doubt);
          }
        }
        // A BLOB that names an external file is copied as that name: only while the file can be
        // read, so that the copy reads back (damage may have made any block look like one).
        UnicodeString fileName;
        if (code == 0 && engine)
          if (engine->IsFileBlob(CurrentTrans(), blobNr, fileName)) {
            TzfMemoryStream first;
            code = engine->ReadExternalFile(fileName, 0, first, 1);
          }
        if (code == 0) code = CopyBlob(aTo, this, field, blobNr, newBlob);
      } catch (const std::exception& e) {
        // A damaged BLOB is this field's own failure, handled here: its code is all it leaves.
        code = zfExceptionCode(e);
      }
      if (code == 0) {
        zfPutLE64(aBuffer.data() + to.fdOffset, static_cast<uint64_t>(newBlob));
        code = context->stcTransactionCommit();
        if (code == 0) {
          --c.rcTransLevel;
          continue;
        }
      }
      toFields.SetRecordField(field, aBuffer.data(), nullptr);
      rollback();
      anyFailed = true;
      if (aStopAtFirst) break;
    }
    return anyFailed;
  };

  uint32_t placeCode = 0;
  // Placed in the failed table without a memo or BLOB the record named: its reference there.
  bool lostBlob = false;
  int64_t failedRef = 0;
  try {
    std::vector<uint8_t>& target = *c.rcTargetBuffer;
    bool blobFailed = false;
    if (trusted) {
      fill(c.rcTargetCursor, target);
      blobFailed = hasBlob && copyBlobs(c.rcTargetCursor, target, true, nullptr);
    }
    if (c.rcErrorCode == 0) {
      if (!blobFailed && trusted)
        placeCode = c.rcTargetCursor->sbcRecordInsert(zfltNoLock, TzfInsertOptions{ioValidate}, target.data());
      if (blobFailed || placeCode != 0 || !trusted) {
        rollback();
        if (start()) {
          std::vector<uint8_t>& failed = *c.rcFailedBuffer;
          fill(c.rcFailedCursor, failed);
          doubted.clear();
          if (hasBlob) lostBlob = copyBlobs(c.rcFailedCursor, failed, false, trusted ? &doubted : nullptr);
          if (c.rcErrorCode == 0) {
            placeCode = c.rcFailedCursor->sbcRecordInsert(zfltNoLock, TzfInsertOptions{}, failed.data());
            if (placeCode == 0) failedRef = c.rcFailedCursor->RefNr();
          }
        }
      }
    }
  } catch (const std::exception& e) {
    placeCode = asoConvertException(e);
    if (placeCode == 0) placeCode = zfErrRecoveryFailed;
  }

  if (c.rcErrorCode == 0 && placeCode != 0) {
    // Neither table took the record. A transaction the storage layer marked broken (a write error
    // of the target files) ends the walk; anything else is this record's own problem.
    if (TzfServerTransaction* trans = CurrentTrans())
      if (const uint32_t state = trans->CheckState()) c.rcErrorCode = state;
  }
  if (c.rcTransLevel > base) {
    if (c.rcErrorCode == 0 && placeCode == 0) {
      c.rcErrorCode = context->stcTransactionCommit();
      if (c.rcErrorCode == 0) {
        --c.rcTransLevel;
        notePlaced(failedRef);
        if (lostBlob && node) node->srnLostBlobRefs.push_back(failedRef);
        if (node)
          for (const int32_t field : doubted) node->srnDoubtedBlobs.push_back({failedRef, field});
      }
    }
    while (c.rcTransLevel > base) rollback();
  }
  if (c.rcErrorCode == 0 && placeCode != 0 && c.rcContainer)
    c.rcContainer->LogBlock(c.rcFileIndex, c.rcBlockNr, placeCode, u"holds a record neither table takes; skipped");
  return c.rcErrorCode != 0 ? TzfRecordIteratorResult::rirStop : TzfRecordIteratorResult::rirContinue;
}

uint32_t TzfServerTableCursor::stcRaiseAutoInc(uint32_t aAtLeast) {
  if (!stcTable->sbtAutoIncEngine) return 0;
  return InWrite([&](TzfServerTransaction* aTrans) -> uint32_t {
    TzfBaseAutoIncEngine& engine = *stcTable->sbtAutoIncEngine;
    if (engine.ReadAutoIncValue(aTrans) < aAtLeast) engine.SetAutoIncValue(aTrans, aAtLeast);
    return 0;
  });
}

void TzfServerTableCursor::stcDeferKeys(int64_t aRecords, int64_t aMaxBytes, int64_t aExpected) {
  if (TzfBaseIndicesEngine* ix = stcTable->sbtIndicesEngine.get()) zfIndicesDeferKeys(*ix, aRecords, aMaxBytes, aExpected);
}

uint32_t TzfServerTableCursor::stcBuildKeysInWrite(
    const std::function<void(TzfBaseIndicesEngine&, TzfServerTransaction*)>& aBuild) {
  TzfBaseIndicesEngine* ix = stcTable->sbtIndicesEngine.get();
  if (!ix) return 0;
  return InWrite([&](TzfServerTransaction* aTrans) -> uint32_t {
    try {
      aBuild(*ix, aTrans);
    } catch (const std::exception& e) {
      // Converted here, so that the task's status carries the failure's text with its code (a run
      // that cannot be read back names its folder and the system's error).
      return asoConvertException(e);
    }
    return 0;
  });
}

uint32_t TzfServerTableCursor::stcBuildDeferredKeys(const std::function<void()>& aRead) {
  const uint32_t r = stcBuildKeysInWrite([&](TzfBaseIndicesEngine& aIndices, TzfServerTransaction* aTrans) {
    zfIndicesBuildDeferredKeys(aIndices, aTrans, aRead);
  });
  if (TzfBaseIndicesEngine* ix = stcTable->sbtIndicesEngine.get()) zfIndicesEndDeferral(*ix);
  return r;
}

bool TzfServerTableCursor::stcPlacedKeysPastBound() {
  TzfBaseIndicesEngine* ix = stcTable->sbtIndicesEngine.get();
  return ix && zfIndicesPlacedKeysPastBound(*ix);
}

uint32_t TzfServerTableCursor::stcBuildPlacedKeys(const std::function<void()>& aRead) {
  return stcBuildKeysInWrite([&](TzfBaseIndicesEngine& aIndices, TzfServerTransaction* aTrans) {
    zfIndicesBuildPlacedKeys(aIndices, aTrans, aRead);
  });
}

void TzfServerTableCursor::stcEndDeferral() {
  if (TzfBaseIndicesEngine* ix = stcTable->sbtIndicesEngine.get()) zfIndicesEndDeferral(*ix);
}

}  // namespace zf
