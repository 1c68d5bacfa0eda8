/*
 * Holds what index engines share: the path that marks a place in an index, the index header access
 * and the engine's own settings. A path combines position, reference number, key buffer and
 * deleted flag. Setters that choose a new place start from Clear, while the crack and deleted
 * setters adjust the present place; CheckCurrentState turns the result into an error code, and
 * bookmarks save and restore it. Key buffer and bookmark handler come from the index engine, so a
 * path must go before its engine does. A path without an engine works by reference number alone.
 */
#include "index/zfsrIndexEngineBase.h"

#include "dictionary/zfsdIndexDescriptor.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllExceptionData.h"
#include "storage/zfsrFile.h"

namespace zf {

// ---- Records behind an index ----

void TzfIndexRecordSource::IterateRecords(const std::function<bool(int64_t, const uint8_t*)>&) {
  throw EzfBaseIndexEngineException(zfErrNotSupported, u"%s requires a RecordEngine",
                                    {UnicodeString(u"IterateRecords")});
}

// ---- Index header access ----

TzfBaseIndexHeaderAccess::TzfBaseIndexHeaderAccess(TzfBaseTransaction* aTrans, TzfBaseIndexEngine& aIndex,
                                                   int32_t aID, bool aFileMarkDirty, bool aIndexMarkDirty)
    : bhaTrans(aTrans),
      bhaFileMarkDirty(aFileMarkDirty),
      bhaIndexMarkDirty(aIndexMarkDirty),
      bhaID(aID),
      bhaIndex(aIndex) {}

TzfBaseIndexHeaderAccess::~TzfBaseIndexHeaderAccess() = default;

TzfBaseFileHeaderAccess* TzfBaseIndexHeaderAccess::FileHeaderAccess() {
  // A separate flag records the attempt, so a nil answer is remembered too and not asked for
  // again. If making the access raises, the flag stays false and the next call tries anew.
  if (!bhaFileHeaderMade) {
    bhaFileHeader = MakeFileHeaderAccess();
    bhaFileHeaderMade = true;
  }
  return bhaFileHeader.get();
}

void TzfBaseIndexHeaderAccess::CheckWritable() const {
  // Only the index flag decides; bhaFileMarkDirty is not consulted here.
  if (!bhaIndexMarkDirty) throw EzfBaseIndexEngineException(zfErrWriteErr, u"Write failure.");
}

// ---- Index path ----

TzfBaseIndexPath::TzfBaseIndexPath(TzfBaseIndexEngine* aIndexEngine)
    : bipIndexEngine(aIndexEngine),
      bipBookmarkHandler(aIndexEngine ? aIndexEngine->bieBookmarkHandler.get() : &zfStandaloneBookmarkHandler()) {
  // The buffer belongs to this path and goes back to the same key engine in the destructor.
  if (bipIndexEngine) Key = bipIndexEngine->bieKeyEngine->AllocKey();
}

TzfBaseIndexPath::~TzfBaseIndexPath() {
  if (bipIndexEngine && Key) bipIndexEngine->bieKeyEngine->FreeKey(Key);
}

std::unique_ptr<TzfBaseIndexPath> TzfBaseIndexPath::CreateStandalone() {
  return std::make_unique<TzfBaseIndexPath>(nullptr);
}

std::unique_ptr<TzfBaseIndexPath> TzfBaseIndexPath::NewOfSameClass() const {
  return std::make_unique<TzfBaseIndexPath>(bipIndexEngine);
}

std::unique_ptr<TzfBaseIndexPath> TzfBaseIndexPath::Duplicate() const {
  std::unique_ptr<TzfBaseIndexPath> p = NewOfSameClass();
  p->Assign(*this);
  return p;
}

void TzfBaseIndexPath::Assign(const TzfBaseIndexPath& aSource) {
  // Without this test, assigning a path to itself would clear the source before it is copied.
  if (&aSource == this) return;
  // Key buffers are only interchangeable within one engine. Two standalone paths both have a nil
  // engine and so pass.
  if (aSource.bipIndexEngine != bipIndexEngine)
    throw rtl::EConvertError(u"Cannot assign a " + UnicodeString(aSource.ClassName()) + u" to a " +
                             UnicodeString(ClassName()));
  // AheadCount is reset here and not copied from the source.
  Clear();
  RefNr = aSource.RefNr;
  Position = aSource.Position;
  KeyValid = aSource.KeyValid;
  // An invalid key is not copied; the buffer then keeps its old bytes, which KeyValid = false
  // marks as meaningless.
  if (KeyValid && bipIndexEngine) bipIndexEngine->bieKeyEngine->CopyKey(aSource.Key, Key);
  Deleted = aSource.Deleted;
}

void TzfBaseIndexPath::AddExceptionData(IzfExceptionDataContainer& aContainer) {
  TzfPersistent::AddExceptionData(aContainer);
  aContainer.AddObject(u"IndexEngine", bipIndexEngine);
  aContainer.AddInteger(u"RefNr", RefNr);
  aContainer.AddBoolean(u"KeyValid", KeyValid);
  if (KeyValid && bipIndexEngine) {
    TzfExceptionDataRef key = aContainer.AddContainer(u"Key");
    if (key) bipIndexEngine->bieKeyEngine->KeyAsExceptionData(Key, *key);
  }
  aContainer.AddString(u"Position", zfIndexPathPositionName(Position));
  aContainer.AddBoolean(u"Deleted", Deleted);
}

void TzfBaseIndexPath::Clear() {
  RefNr = 0;
  // The key buffer itself is not wiped, so Key must not be read unless KeyValid is true.
  KeyValid = false;
  Position = ippUnknown;
  Deleted = false;
  AheadCount = 0;
}

void TzfBaseIndexPath::SetToEof() {
  Clear();
  Position = ippEof;
}

void TzfBaseIndexPath::SetToBof() {
  Clear();
  Position = ippBof;
}

void TzfBaseIndexPath::SetToCrackBefore() {
  // At the beginning, at the end or in an unknown position the path stays as it is. RefNr and key
  // are kept, so the path still tells which entry the crack belongs to.
  if (IsOnCrack() || IsOnKey()) {
    Position = ippOnCrackBefore;
    Deleted = false;
  }
}

void TzfBaseIndexPath::SetToCrackAfter() {
  if (IsOnCrack() || IsOnKey()) {
    Position = ippOnCrackAfter;
    Deleted = false;
  }
}

void TzfBaseIndexPath::SetToDeleted() {
  // Only a path on a key can become deleted; one already on a crack is left alone. RefNr and key
  // survive the change.
  if (IsOnKey()) {
    Position = ippOnCrackBefore;
    Deleted = true;
  }
}

uint32_t TzfBaseIndexPath::SetToRecord(const uint8_t* aRecord, int64_t aRefNr) {
  Clear();
  if (bipIndexEngine) {
    const uint32_t e = bipIndexEngine->bieKeyEngine->BuildKey(aRecord, Key, aRefNr, true);
    KeyValid = e == zfErrNone;
    // zfErrInvalidParam is tolerated: the path is still placed on the record, but with KeyValid
    // false and only RefNr to go by. After other errors the path stays cleared, with RefNr 0 and
    // an unknown position.
    if (e != zfErrNone && e != zfErrInvalidParam) return e;
  }
  RefNr = aRefNr;
  Position = ippOnKey;
  return zfErrNone;
}

void TzfBaseIndexPath::SetToRefNr(int64_t aRefNr) {
  Clear();
  // Reference number 0 stands for no record, so the path stays cleared and CheckCurrentState
  // answers zfErrNoCurrRec.
  if (aRefNr == 0) return;
  RefNr = aRefNr;
  Position = ippOnKey;
}

uint32_t TzfBaseIndexPath::CheckCurrentState() const {
  // This must come before the position: SetToDeleted leaves the path on a crack, which the switch
  // would report as zfErrNoCurrRec.
  if (Deleted) return zfErrKeyOrRecDeleted;
  switch (Position) {
    case ippBof: return zfErrBOF;
    case ippOnKey: return zfErrNone;
    case ippEof: return zfErrEOF;
    default: return zfErrNoCurrRec;
  }
}

uint32_t TzfBaseIndexPath::GetBookmark(uint8_t* aBookmark, uint32_t aSize) const {
  if (!aBookmark || aSize < BookmarkSize()) return zfErrInvalidParam;
  bipBookmarkHandler->WriteBookmark(aBookmark, Position, KeyValid, Deleted, RefNr, Key);
  return zfErrNone;
}

uint32_t TzfBaseIndexPath::SetToBookmark(const uint8_t* aBookmark, uint32_t aSize) {
  // The check comes before Clear, so a rejected bookmark leaves the path unchanged.
  if (uint32_t e = CheckBookmark(aBookmark, aSize)) return e;
  Clear();
  // The offsets must agree with what the bookmark handler writes: position at 8, key validity at
  // 9, deleted flag at 10, reference number in the eight bytes from 12, and the key after the
  // header.
  Position = static_cast<TzfIndexPathPosition>(aBookmark[8]);
  RefNr = static_cast<int64_t>(zfGetLE64(aBookmark + 12));
  Deleted = aBookmark[10] != 0;
  KeyValid = aBookmark[9] != 0;
  if (bipIndexEngine) {
    if (KeyValid)
      bipIndexEngine->bieKeyEngine->CopyKey(aBookmark + zfBookmarkHeaderSize, Key);
    else
      bipIndexEngine->bieKeyEngine->ClearKey(Key);
  }
  return zfErrNone;
}

// ---- Index engine ----

TzfIndexEngineParams TzfIndexEngineParams::FromDescriptor(TzfIndexDescriptor& aDescriptor) {
  TzfIndexEngineParams p;
  p.IndexNumber = aDescriptor.idNumber;
  p.IndexName = aDescriptor.idName;
  p.Dups = aDescriptor.idDups;
  // The type of the key descriptor decides. Without a key descriptor the cast gives nil, and this
  // flag and the next are both false. FileName is not set here.
  p.KeysAreRefs = dynamic_cast<TzfRefKeyDescriptor*>(aDescriptor.idKeyDescriptor.get()) != nullptr;
  p.KeyCanContainNulls = aDescriptor.idKeyDescriptor && aDescriptor.idKeyDescriptor->CanContainNulls();
  return p;
}

TzfBaseIndexEngine::TzfBaseIndexEngine(const TzfIndexEngineParams& aParams,
                                       std::unique_ptr<TzfBaseKeyEngine> aKeyEngine)
    : bieKeyEngine(std::move(aKeyEngine)),
      bieIndexFileName(aParams.FileName),
      bieIndexNumber(aParams.IndexNumber),
      bieIndexName(aParams.IndexName),
      bieDups(aParams.Dups != idNone),
      bieDupsNullOnly(aParams.Dups == idNull),
      bieKeysAreRefs(aParams.KeysAreRefs) {
  // Duplicates allowed for null keys only mean nothing when the key cannot hold nulls, so such an
  // index becomes a unique one. For idNull both flags start true and end false here; with idNone
  // they are false from the start.
  if (aParams.Dups == idNull && !aParams.KeyCanContainNulls) bieDups = bieDupsNullOnly = false;
  // The handler gets a bare pointer to the key engine, which this object owns, so it is made once
  // bieKeyEngine is set.
  bieBookmarkHandler = std::make_unique<TzfBookmarkHandler>(bieIndexNumber, bieKeyEngine.get());
}

TzfBaseIndexEngine::~TzfBaseIndexEngine() = default;

void TzfBaseIndexEngine::AddExceptionData(IzfExceptionDataContainer& aContainer) {
  TzfPersistent::AddExceptionData(aContainer);
  aContainer.AddInteger(u"IndexNumber", bieIndexNumber);
  aContainer.AddString(u"IndexName", bieIndexName);
  aContainer.AddBoolean(u"Dups", bieDups);
  aContainer.AddBoolean(u"DupsNullOnly", bieDupsNullOnly);
  aContainer.AddBoolean(u"KeysAreRefs", bieKeysAreRefs);
  aContainer.AddObject(u"KeyEngine", bieKeyEngine.get());
}

uint32_t TzfBaseIndexEngine::GetKeyError(TzfKeyErrorType aErrorType, const uint8_t* aKey, int64_t aRefNr) {
  // The error type is used directly as an index, so these texts must stay in the order of
  // TzfKeyErrorType and grow with it.
  static const char16_t* const kOperation[] = {u"Insert", u"Delete", u"Modify/Delete", u"Modify/Insert",
                                               u"BulkCreate"};
  UnicodeString text = zfOrgMarker;
  text += u"Operation: " + UnicodeString(kOperation[static_cast<int>(aErrorType)]) + u"\r\n";
  text += u"File: \"" + bieIndexFileName + u"\"\r\n";
  text += u"Index: \"" + bieIndexName + u"\"\r\n";
  text += u"Key: " + bieKeyEngine->KeyAsString(aKey) + u"\r\n";
  text += u"RefNr: " + rtl::IntToStr(aRefNr);
  // The violation is answered as a code and not raised here; callers such as the default bulk
  // builder pass it on.
  return EzfBaseException::zfSetMessage(zfErrKeyViol, text);
}

}  // namespace zf
