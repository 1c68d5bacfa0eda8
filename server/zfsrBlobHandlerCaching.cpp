/*
 * Keeps a cursor's BLOB changes pending until its record is posted. Each changed BLOB has an entry
 * in a cache table, keyed by BLOB number: bsCreated for a BLOB already in the table's engine,
 * bsDeleted for one still stored there, bsCopied for one whose edits go to a private copy. BLOB
 * operations add or change entries, and the record hooks carry them out and remove them. Finding
 * and adding share cbhCacheRecord and the cache cursor's position, so a removal must directly
 * follow the find it belongs to.
 */
#include "server/zfsrBlobHandlerCaching.h"

#include <functional>
#include <utility>

#include "dictionary/zfsdFieldsDescriptor.h"
#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdKeyDescriptor.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "platform/rtl/rtlException.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerTableCursor.h"
#include "storage/zfsrBlobEngineBase.h"
#include "storage/zfsrDataDictionary.h"
#include "storage/zfsrTimeoutHandling.h"
#include "storage/zfsrTransaction.h"

namespace zf {

namespace {

// These numbers are positions in the cache table and must follow the order of the AddField calls
// in CacheDictionary.
constexpr int32_t kBlobNrField = 0;
constexpr int32_t kStateField = 1;
constexpr int32_t kCachedBlobField = 2;
constexpr int32_t kFieldNoField = 3;
// Passed as the maximum length when a BLOB is to be copied whole.
constexpr uint32_t kAll = 0xFFFFFFFFu;

// The cache table's dictionary; each cache gets its own (the result set's build adjusts it).
std::unique_ptr<TzfServerDataDict> CacheDictionary() {
  auto d = std::make_unique<TzfServerDataDict>();
  d->RemoveIndicesDescriptor();
  TzfFieldsDescriptor& f = *d->tdFieldsDescriptor;
  f.AddField(u"BlobNr", u"", zftInt64, 0, 0, true, nullptr);
  f.AddField(u"BlobStateInfo", u"", zftByte, 0, 0, true, nullptr);
  f.AddField(u"CachedBlob", u"", zftBlob, 0, 0, false, nullptr);
  f.AddField(u"FieldNo", u"", zftInt32, 0, 0, true, nullptr);
  TzfIndexDescriptor* ix = d->EnsureIndicesDescriptor()->AddIndex(u"Default", 0, idNone, u"");
  // The key is the BLOB number alone. The field number is stored beside it and serves only as a
  // cross-check in FindCacheEntry.
  dynamic_cast<TzfCompKeyDescriptor&>(*ix->idKeyDescriptor).Add(kBlobNrField);
  d->AddBlobDescriptor();
  return d;
}

// The thread's deadline is suspended for a scope: cache work never times out half-way.
struct TNoTimeout {
  TNoTimeout() { zfSuspendTimeout(); }
  ~TNoTimeout() { zfResumeTimeout(); }
  // A copy would resume the time-out twice for one suspend. Scopes do nest, as when ModifyRefused
  // holds one and BlobFree opens another.
  TNoTimeout(const TNoTimeout&) = delete;
  TNoTimeout& operator=(const TNoTimeout&) = delete;
};

uint32_t BlobError() { return zfErrBlobGeneral; }

}  // namespace

TzfCachingBlobHandler::TzfCachingBlobHandler(TzfServerTableCursor* aOwner, TzfBaseBlobEngine* aBlobEngine,
                                             TzfBaseBlobLinkHandler* aBlobLinkHandler,
                                             const TzfFieldsDescriptor* aFieldsDescriptor)
    : TzfBaseBlobHandler(aOwner),
      cbhOwner(aOwner),
      cbhBlobEngine(aBlobEngine),
      cbhBlobLinkHandler(aBlobLinkHandler),
      cbhFieldsDescriptor(aFieldsDescriptor),
      cbhBlobFields(BlobFieldsOf(aFieldsDescriptor)) {}

void TzfCachingBlobHandler::BeforeDestruction() {
  TzfBaseBlobHandler::BeforeDestruction();
  // TakeCache clears the handler's fields before the cursor is freed, so a lookup made meanwhile
  // finds no cache rather than a dying one.
  FreeCache(TakeCache());
}

TzfCachingBlobHandler::TCache TzfCachingBlobHandler::TakeCache() {
  return {std::exchange(cbhCache, nullptr), std::exchange(cbhCacheRecord, nullptr)};
}

void TzfCachingBlobHandler::FreeCache(const TCache& aCache) {
  if (!aCache.Cursor) return;
  // The buffer was allocated by this cursor, so it is given back while the cursor still exists.
  if (aCache.Record) aCache.Cursor->RecordBufferFree(aCache.Record);
  aCache.Cursor->Free();
}

const rtl::TClassInfo& TzfCachingBlobHandler::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfCachingBlobHandler", &TzfBaseBlobHandler::ClassInfo()};
  return info;
}

// ---- The cache ----

void TzfCachingBlobHandler::EnsureCache() {
  // The cache is built with the first change. Lookups treat a missing cache as having no entries,
  // so a cursor that merely reads BLOBs never creates the table.
  if (cbhCache) return;
  auto* database = dynamic_cast<TzfServerDatabase*>(cbhOwner->Database());
  if (!database) throw EzfServerEngineException(zfErrInvalidHndl);
  std::unique_ptr<TzfServerDataDict> dict = CacheDictionary();
  TzfServerTableCursor* cache = TzfServerTableCursor::CreateResultSet(database, dict.get(), cbhOwner->atoGetTimeout());
  // FindCacheEntry searches by the key of this index. If the switch fails the cursor is freed and
  // the fields stay null, so a later call can try again.
  if (const uint32_t r = cache->SwitchToIndex(u"Default", 0, false)) {
    cache->Free();
    throw EzfServerEngineException(r);
  }
  cbhCache = cache;
  cbhCacheRecord = cache->RecordBufferAlloc();
}

uint32_t TzfCachingBlobHandler::CacheEntryCount() {
  if (!cbhCache) return 0;
  uint32_t count = 0;
  // A count that fails is answered as 0, the same as no cache.
  return cbhCache->GetRecordCount(count, false) == 0 ? count : 0;
}

bool TzfCachingBlobHandler::FindCacheEntry(int32_t aFieldNo, int64_t aBlobNr, TEntry& aEntry) {
  if (!cbhCache) return false;
  const TzfFieldsDescriptor& f = *cbhCache->acGetTableDescriptor()->tdFieldsDescriptor;
  // The shared buffer first carries the search key and then receives the row found, so a call
  // overwrites whatever it held before.
  f.SetRecordField(kBlobNrField, cbhCacheRecord, &aBlobNr);
  if (cbhCache->SetToKey(skaEqualFirst, 1, 0, false, cbhCacheRecord) != 0) return false;
  if (cbhCache->RecordGetNext(zfltNoLock, cbhCacheRecord) != 0) return false;
  bool isNull = true;
  int64_t stored = 0;
  f.GetRecordField(kBlobNrField, cbhCacheRecord, isNull, &stored);
  // The row's number is compared with the one asked for, so a neighbouring row is not mistaken for
  // the entry.
  if (isNull || stored != aBlobNr) return false;
  uint8_t state = 0;
  f.GetRecordField(kStateField, cbhCacheRecord, isNull, &state);
  int64_t copy = 0;
  f.GetRecordField(kCachedBlobField, cbhCacheRecord, isNull, &copy);
  aEntry.State = static_cast<TState>(state);
  // NULL becomes 0 here, the reverse of AddCacheEntry, which stores a copy number of 0 as NULL.
  aEntry.Copy = isNull ? 0 : copy;
  int32_t field = -1;
  f.GetRecordField(kFieldNoField, cbhCacheRecord, isNull, &field);
  // A field number of -1 on either side means the field is not known and matches any other.
  ZF_ASSERT(aFieldNo == -1 || field == -1 || field == aFieldNo, "zfsrBlobHandlerCaching");
  return true;
}

uint32_t TzfCachingBlobHandler::AddCacheEntry(int32_t aFieldNo, TState aState, int64_t aCachedBlobNr,
                                              int64_t aBlobNr) {
  EnsureCache();
  const TzfFieldsDescriptor& f = *cbhCache->acGetTableDescriptor()->tdFieldsDescriptor;
  const uint8_t state = aState;
  // All four fields are set every time, because the buffer still holds the row of the last lookup.
  // No search for an existing entry is made: callers look first, or remove the old entry, so that
  // a number has one entry.
  f.SetRecordField(kBlobNrField, cbhCacheRecord, &aBlobNr);
  f.SetRecordField(kStateField, cbhCacheRecord, &state);
  if (aCachedBlobNr != 0)
    f.SetRecordField(kCachedBlobField, cbhCacheRecord, &aCachedBlobNr);
  else
    f.SetRecordFieldNull(kCachedBlobField, cbhCacheRecord, true);
  f.SetRecordField(kFieldNoField, cbhCacheRecord, &aFieldNo);
  return cbhCache->RecordInsert(zfltNoLock, cbhCacheRecord);
}

// The cache table is written in the cursor's transaction, so its delete can be refused as any write
// of that transaction is (10255 once it read a write-out's view that has since ended well, say):
// callers pass that code on with its text, not as a BLOB error.
uint32_t TzfCachingBlobHandler::RemoveCacheEntry() { return cbhCache->RecordDelete(nullptr); }

uint32_t TzfCachingBlobHandler::TakeEntry(int32_t aFieldNo, int64_t aBlobNr, std::initializer_list<TState> aStates) {
  // Removes the entry if its state is among those accepted. A missing entry or another state is a
  // BLOB error, and the entry then stays as it was.
  TEntry e{};
  if (!FindCacheEntry(aFieldNo, aBlobNr, e)) return BlobError();
  bool accepted = false;
  for (TState s : aStates) accepted = accepted || e.State == s;
  if (!accepted) return BlobError();
  return RemoveCacheEntry();
}

uint32_t TzfCachingBlobHandler::MakeCopy(int32_t aFieldNo, int64_t aBlobNr, uint32_t aMaxLength, int64_t& aCopy) {
  // The copy is written into the cache table, so that table must exist before the entry is added.
  EnsureCache();
  aCopy = 0;
  if (const uint32_t r = cbhCache->sbcBlobCopyPrim(cbhOwner, aFieldNo, aBlobNr, kCachedBlobField, aCopy, aMaxLength))
    return r;
  return AddCacheEntry(aFieldNo, bsCopied, aCopy, aBlobNr);
}

bool TzfCachingBlobHandler::PostedBlobNr(uint8_t* aRecord, int32_t aField, int64_t& aBlobNr) const {
  bool isNull = true;
  aBlobNr = BlobNrOf(*cbhFieldsDescriptor, aRecord, aField, isNull);
  if (isNull) return false;
  // A number of 0 in a field that is not NULL names no BLOB. The record itself is corrected to
  // NULL, so the value written agrees with what the hooks assume.
  if (aBlobNr == 0) {
    SetNull(aRecord, aField);
    return false;
  }
  return true;
}

void TzfCachingBlobHandler::SetNull(uint8_t* aRecord, int32_t aField) const {
  cbhFieldsDescriptor->SetRecordFieldNull(aField, aRecord, true);
}

// ---- BLOB operations ----

uint32_t TzfCachingBlobHandler::BlobCreate(TzfBaseTransaction* aTrans, int32_t aFieldNo, int64_t& aBlobNr) {
  TNoTimeout nt;
  // The BLOB goes into the table's engine at once, because the caller needs its number for the
  // record. The bsCreated entry lets BlobDelete or BlobFree remove it again; its copy number is 0,
  // as there is no private copy.
  cbhBlobEngine->AddBlob(aTrans, aBlobNr);
  return AddCacheEntry(aFieldNo, bsCreated, 0, aBlobNr);
}

uint32_t TzfCachingBlobHandler::BlobCreateFile(TzfBaseTransaction* aTrans, int32_t aFieldNo,
                                               const UnicodeString& aFileName, int64_t& aBlobNr) {
  TNoTimeout nt;
  cbhBlobEngine->AddFileBlob(aTrans, aFileName, aBlobNr);
  return AddCacheEntry(aFieldNo, bsCreated, 0, aBlobNr);
}

uint32_t TzfCachingBlobHandler::BlobCreateLink(TzfBaseTransaction* aTrans, int32_t aFieldNo,
                                               const UnicodeString& aTableName, int64_t aTableBlobNr,
                                               int64_t& aBlobNr) {
  TNoTimeout nt;
  cbhBlobEngine->AddBlobLink(aTrans, aTableName, aTableBlobNr, aBlobNr);
  // File and link BLOBs get the same entry as plain ones, so the later steps here do not tell the
  // three kinds apart.
  return AddCacheEntry(aFieldNo, bsCreated, 0, aBlobNr);
}

uint32_t TzfCachingBlobHandler::BlobDelete(TzfBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr) {
  TNoTimeout nt;
  TEntry e{};
  // A stored BLOB is only noted as deleted. The engine keeps it until AfterModify sees that the
  // posted record no longer names it, so BlobFree can still take the deletion back.
  if (!FindCacheEntry(aFieldNo, aBlobNr, e)) return AddCacheEntry(aFieldNo, bsDeleted, 0, aBlobNr);
  switch (e.State) {
    case bsCreated:
      cbhBlobEngine->DeleteBlob(aTrans, aBlobNr);
      return RemoveCacheEntry();
    case bsDeleted:
      return BlobError();
    case bsCopied:
      // The pending edits are dropped and the entry is replaced by a bsDeleted one. For BLOB 7 the
      // copied entry must go first, or the number would have two entries.
      if (const uint32_t r = RemoveCacheEntry()) return r;
      return AddCacheEntry(aFieldNo, bsDeleted, 0, aBlobNr);
  }
  return BlobError();
}

uint32_t TzfCachingBlobHandler::BlobFree(TzfBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                         bool& aBlobDeleted) {
  TNoTimeout nt;
  aBlobDeleted = false;
  TEntry e{};
  if (!FindCacheEntry(aFieldNo, aBlobNr, e)) return 0;
  // Only a created BLOB has to leave the engine. For a copied or deleted one, dropping the entry
  // is enough to make the stored BLOB count again, since the engine's BLOB was not touched.
  if (e.State == bsCreated) cbhBlobEngine->DeleteBlob(aTrans, aBlobNr);
  return RemoveCacheEntry();
}

uint32_t TzfCachingBlobHandler::BlobTruncate(TzfBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                             uint32_t aBlobLength) {
  TNoTimeout nt;
  TEntry e{};
  if (!FindCacheEntry(aFieldNo, aBlobNr, e)) {
    // Copying with the new length as the limit does the truncation in one step: cutting a BLOB of
    // 1000000 bytes to 10 copies at most 10 bytes.
    int64_t copy = 0;
    return MakeCopy(aFieldNo, aBlobNr, aBlobLength, copy);
  }
  switch (e.State) {
    case bsCreated:
      cbhBlobEngine->Truncate(aTrans, aBlobNr, aBlobLength);
      return 0;
    case bsDeleted:
      return BlobError();
    case bsCopied:
      return cbhCache->sbcBlobTruncate(kCachedBlobField, e.Copy, aBlobLength);
  }
  return BlobError();
}

uint32_t TzfCachingBlobHandler::BlobWrite(TzfBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                          uint32_t aOffset, uint32_t aLen, const void* aBlob) {
  TNoTimeout nt;
  TEntry e{};
  if (!FindCacheEntry(aFieldNo, aBlobNr, e)) {
    // A write may cover just part of the BLOB, so the first one copies all of it: 3 bytes at
    // offset 5 must leave the rest readable. MakeCopy fills in e.Copy, and the write then goes on
    // as for an existing copy.
    if (const uint32_t r = MakeCopy(aFieldNo, aBlobNr, kAll, e.Copy)) return r;
    e.State = bsCopied;
  }
  switch (e.State) {
    case bsCreated:
      cbhBlobEngine->Write(aTrans, aBlobNr, aOffset, aLen, aBlob);
      return 0;
    case bsDeleted:
      return BlobError();
    case bsCopied:
      return cbhCache->sbcBlobWrite(kCachedBlobField, e.Copy, aOffset, aLen, aBlob);
  }
  return BlobError();
}

uint32_t TzfCachingBlobHandler::BlobGetLength(TzfBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld,
                                              int64_t aBlobNr, uint32_t& aLength) {
  TNoTimeout nt;
  TEntry e{};
  // With aReadOld the cache is passed over and the stored BLOB answers, even one marked deleted,
  // because the engine still has it. A bsCreated entry also falls through to the engine, where its
  // content lives.
  if (!aReadOld && FindCacheEntry(aFieldNo, aBlobNr, e)) {
    if (e.State == bsDeleted) return BlobError();
    if (e.State == bsCopied) return cbhCache->sbcBlobGetLength(kCachedBlobField, e.Copy, aLength, false);
  }
  return cbhBlobEngine->GetBlobLength(aTrans, aBlobNr, zfBlobLinkGetLengthOf(cbhBlobLinkHandler), aLength);
}

bool TzfCachingBlobHandler::BlobIsLink(TzfBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                       UnicodeString& aSrcTableName, int64_t& aSrcTableBlobNr) {
  TNoTimeout nt;
  aSrcTableName.clear();
  TEntry e{};
  if (FindCacheEntry(aFieldNo, aBlobNr, e)) {
    // There is no code to return here, so a deleted BLOB is simply reported as no link.
    if (e.State == bsDeleted) return false;
    if (e.State == bsCopied) return cbhCache->sbcBlobIsLink(kCachedBlobField, e.Copy, aSrcTableName, aSrcTableBlobNr);
  }
  return cbhBlobEngine->IsBlobLink(aTrans, aBlobNr, aSrcTableName, aSrcTableBlobNr);
}

uint32_t TzfCachingBlobHandler::BlobRead(TzfBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld, int64_t aBlobNr,
                                         uint32_t aOffset, uint32_t aLen, rtl::TStream& aStream) {
  TNoTimeout nt;
  TEntry e{};
  // The source is chosen as in BlobGetLength, so length and content come from the same place: the
  // private copy after a change, the engine otherwise.
  if (!aReadOld && FindCacheEntry(aFieldNo, aBlobNr, e)) {
    if (e.State == bsDeleted) return BlobError();
    if (e.State == bsCopied) return cbhCache->sbcBlobRead(kCachedBlobField, e.Copy, aOffset, aLen, aStream, false);
  }
  return cbhBlobEngine->Read(aTrans, aBlobNr, aOffset, aLen, zfBlobLinkReadOf(cbhBlobLinkHandler), aStream);
}

uint32_t TzfCachingBlobHandler::BlobModified(TzfBaseTransaction*, int32_t aFieldNo, int64_t aBlobNr, bool& aChanged) {
  TNoTimeout nt;
  TEntry e{};
  // An entry in any state counts as a change, and asking does not alter it.
  aChanged = FindCacheEntry(aFieldNo, aBlobNr, e);
  return 0;
}

// ---- Record hooks ----

bool TzfCachingBlobHandler::NeedNested() {
  // EachPostedBlob and AfterModify use this same test to skip their work, so without pending
  // entries they do nothing. A count that fails answers false.
  if (!cbhCache) return false;
  uint32_t count = 0;
  return cbhCache->GetRecordCount(count, false) == 0 && count > 0;
}

uint32_t TzfCachingBlobHandler::Hook(TzfBaseTransaction* aTrans, const std::function<uint32_t()>& aWork) {
  TNoTimeout nt;
  return RunRecordHook(aTrans, aWork);
}

uint32_t TzfCachingBlobHandler::EachPostedBlob(TzfBaseTransaction* aTrans, uint8_t* aRecord,
                                               const std::function<uint32_t(int32_t, int64_t)>& aEach) {
  if (!NeedNested()) return 0;
  return Hook(aTrans, [&]() -> uint32_t {
    for (int32_t field : cbhBlobFields) {
      int64_t nr = 0;
      // NULL fields have no BLOB to handle, and a 0 has just been turned into NULL.
      if (!PostedBlobNr(aRecord, field, nr)) continue;
      // The first failure ends the loop. Fields before it have already been worked on, and
      // RunRecordHook marks the transaction corrupted.
      if (const uint32_t r = aEach(field, nr)) return r;
    }
    return 0;
  });
}

uint32_t TzfCachingBlobHandler::BeforeInsert(TzfBaseTransaction* aTrans, uint8_t* aRecord) {
  return EachPostedBlob(aTrans, aRecord, [&](int32_t field, int64_t nr) -> uint32_t {
    TEntry e{};
    const bool found = FindCacheEntry(field, nr, e);
    if (found && e.State != bsCreated) return BlobError();  // a new record may not take a changed BLOB
    const bool deleted = cbhBlobEngine->FreeBlob(aTrans, nr);
    // The entry goes whether or not FreeBlob removed the BLOB: from here on the BLOB belongs to
    // the inserted record and is no longer pending.
    if (found)
      if (const uint32_t r = RemoveCacheEntry()) return r;
    // The field is cleared so that the new record does not name a BLOB that is gone.
    if (deleted) SetNull(aRecord, field);
    return 0;
  });
}

uint32_t TzfCachingBlobHandler::BeforeModify(TzfBaseTransaction* aTrans, uint8_t* aRecord) {
  return EachPostedBlob(aTrans, aRecord, [&](int32_t field, int64_t nr) -> uint32_t {
    TEntry e{};
    if (!FindCacheEntry(field, nr, e)) {
      // An unchanged BLOB that FreeBlob removes needs no entry: AfterModify then meets an old
      // number, a NULL field and no entry, and passes on.
      if (cbhBlobEngine->FreeBlob(aTrans, nr)) SetNull(aRecord, field);
      return 0;
    }
    switch (e.State) {
      case bsCreated:
        // If the BLOB stays, its entry must stay too, because AfterModify requires a bsCreated
        // entry for a number new to the field. If it is gone, both the entry and the number in the
        // record go with it.
        if (cbhBlobEngine->FreeBlob(aTrans, nr)) {
          if (const uint32_t r = RemoveCacheEntry()) return r;
          SetNull(aRecord, field);
        }
        break;
      case bsCopied: {
        uint32_t length = 0;
        if (const uint32_t r = cbhCache->sbcBlobGetLength(kCachedBlobField, e.Copy, length, false)) return r;
        if (length == 0) {
          // The emptied BLOB goes when the modify is posted.
          if (const uint32_t r = RemoveCacheEntry()) return r;
          // AfterModify does the actual delete. If BLOB 7 was truncated to 0 bytes, the old record
          // has 7, the new one NULL and the entry says bsDeleted, which is the case in which it
          // deletes the old BLOB.
          if (const uint32_t r = AddCacheEntry(field, bsDeleted, 0, nr)) return r;
          SetNull(aRecord, field);
        }
        break;
      }
      case bsDeleted:
        // The record being posted still names a BLOB the client has deleted.
        return BlobError();
    }
    return 0;
  });
}

uint32_t TzfCachingBlobHandler::AfterModify(TzfBaseTransaction* aTrans, const uint8_t* aOldRecord,
                                            const uint8_t* aNewRecord) {
  // Cleared before the early return, so that a later ModifyRefused acts only on a refusal made by
  // this very modify.
  cbhGiveUpPending = false;
  if (!NeedNested()) return 0;
  return Hook(aTrans, [&]() -> uint32_t {
    for (int32_t field : cbhBlobFields) {
      bool isNull = true;
      const int64_t oldNr = BlobNrOf(*cbhFieldsDescriptor, aOldRecord, field, isNull);
      const int64_t newNr = BlobNrOf(*cbhFieldsDescriptor, aNewRecord, field, isNull);
      // BlobNrOf answers 0 for NULL, so the numbers alone decide the case and isNull is not looked
      // at.
      if (oldNr == 0 && newNr == 0) continue;
      if (oldNr == 0) {
        // The field had no BLOB before. The new one must have been created through this handler,
        // and removing its entry makes it the record's own.
        if (const uint32_t r = TakeEntry(field, newNr, {bsCreated})) return r;
        continue;
      }
      TEntry e{};
      const bool found = FindCacheEntry(field, oldNr, e);
      if (newNr == 0) {
        if (!found) continue;
        // The field was emptied, so an entry still present has to say bsDeleted. A created or
        // copied entry contradicts the posted record.
        if (e.State != bsDeleted) return BlobError();
        cbhBlobEngine->DeleteBlob(aTrans, oldNr);
        if (const uint32_t r = RemoveCacheEntry()) return r;
        continue;
      }
      if (newNr == oldNr) {
        if (!found) continue;
        if (e.State != bsCopied) return BlobError();
        // The private copy becomes the table's BLOB.
        if (const uint32_t r = cbhOwner->sbcBlobCopyContentPrim(cbhCache, kCachedBlobField, e.Copy, field, oldNr, kAll))
          return r;
        // The cache cursor served as the source of the copy in between, so the entry is looked up
        // again to put the cursor on the row that RemoveCacheEntry deletes.
        if (!FindCacheEntry(field, oldNr, e)) return BlobError();
        if (const uint32_t r = RemoveCacheEntry()) return r;
        continue;
      }
      // A replacement needs two entries. When a field goes from 7 to 12, 7 must be bsDeleted and
      // 12 bsCreated; then 7 leaves the engine and both entries are removed.
      if (!found || e.State != bsDeleted) return ReplacedWithoutDelete(field);
      cbhBlobEngine->DeleteBlob(aTrans, oldNr);
      // This must come before TakeEntry, whose lookup moves the cache cursor from the old BLOB's
      // entry to the new one's.
      if (const uint32_t r = RemoveCacheEntry()) return r;
      if (const uint32_t r = TakeEntry(field, newNr, {bsCreated})) return r;
    }
    return 0;
  });
}

uint32_t TzfCachingBlobHandler::ReplacedWithoutDelete(int32_t aField) {
  // Only this refusal asks for the pending changes to be given up. ModifyRefused does so later,
  // and after the other errors it leaves the entries alone.
  cbhGiveUpPending = true;
  return EzfBaseException::zfSetMessage(
      zfErrBlobGeneral,
      UnicodeString(zfOrgMarker) + u"\r\rField \"%s\" was given a new BLOB while its old BLOB was not deleted: "
                                   u"delete the old BLOB through the cursor first, then put the new one into the "
                                   u"field. The record's pending BLOB changes were given up.",
      {cbhFieldsDescriptor->Field(aField)->fdName});
}

uint32_t TzfCachingBlobHandler::ModifyRefused(TzfBaseTransaction* aTrans, const uint8_t* aOldRecord,
                                              const uint8_t* aNewRecord) {
  // Reading the flag also clears it, so a second call does nothing.
  if (!std::exchange(cbhGiveUpPending, false) || !cbhCache) return 0;
  TNoTimeout nt;
  try {
    for (int32_t field : cbhBlobFields)
      for (const uint8_t* record : {aOldRecord, aNewRecord}) {
        bool isNull = true;
        const int64_t nr = BlobNrOf(*cbhFieldsDescriptor, record, field, isNull);
        if (isNull || nr == 0) continue;
        bool deleted = false;
        // In a refused change from 7 to 12, an edited copy of 7 is dropped and the created 12 is
        // deleted from the engine. If both records hold the same number, the second call finds no
        // entry and answers 0.
        if (const uint32_t r = BlobFree(aTrans, field, nr, deleted)) return r;
      }
    return 0;
  } catch (const std::exception& e) {
    // Hook is not used here, so a failure is answered as a code without marking aTrans corrupted.
    return asoConvertException(e);
  }
}

uint32_t TzfCachingBlobHandler::AfterDelete(TzfBaseTransaction* aTrans, const uint8_t* aRecord) {
  // Unlike the other hooks this one does not ask NeedNested first, because the record's stored
  // BLOBs must go even when no change is pending.
  return Hook(aTrans, [&]() -> uint32_t {
    for (int32_t field : cbhBlobFields) {
      bool isNull = true;
      const int64_t nr = BlobNrOf(*cbhFieldsDescriptor, aRecord, field, isNull);
      if (isNull || nr == 0) continue;
      TEntry e{};
      // A pending change to a deleted record's BLOB has no further use, whatever its state. The
      // entry goes first, so a refused removal ends the work before this BLOB is touched.
      if (FindCacheEntry(field, nr, e))
        if (const uint32_t r = RemoveCacheEntry()) return r;
      cbhBlobEngine->DeleteBlob(aTrans, nr);
    }
    return 0;
  });
}

}  // namespace zf
