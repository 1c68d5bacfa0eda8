/*
 * Finds an indices engine by the name in a descriptor, builds it over the table's files and offers
 * free functions that drive it through a handle. Creation runs from the registered class entry to
 * the sub-engine's constructor, which wraps the files, makes one index engine per index descriptor
 * and gives them to the simple indices engine it owns. The current transaction sits in the file
 * wrappers, the simple engine and the record source, and SetTransaction changes them together.
 * Adding or removing an index expects the descriptor to have been changed first, and an engine is
 * found by name only after the registration unit has run.
 */
#include "index/zfseIndicesEngineKind.h"

#include "index/zfseIndicesEngineHandle.h"

#include "dictionary/zfsdTableDescriptor.h"
#include "index/zfsdKeyEngineBase.h"
#include "storage/zfsrFile.h"
#include "storage/zfsrRecordCompressionEngineBase.h"

namespace zf {

// ---- kind ----

TzfBaseIndicesEngine::TzfBaseIndicesEngine(TzfBaseIndicesDescriptor* aDescriptor, const TzfBlockAccessList& aFiles,
                                           TzfBaseRecordEngine* aRecordEngine)
    : TzfBaseSubEngine(aDescriptor ? aDescriptor->diID : 0,
                       !aFiles.empty() && aFiles[0] ? aFiles[0]->baFile->fiZofrinVersion : 0),
      biseDescriptor(aDescriptor),
      biseFiles(aFiles),
      biseRecordEngine(aRecordEngine) {}

// A negative number, a number past the list and an entry without a block access all end in the
// same range error, so nil is never dereferenced here.
TzfBlockAccess& TzfBaseIndicesEngine::GetFile(int32_t aFile) {
  if (aFile < 0 || aFile >= IndexFileCount() || !biseFiles[static_cast<size_t>(aFile)]) rtl::RaiseRangeError();
  return *biseFiles[static_cast<size_t>(aFile)];
}

const TzfIndicesEngineClass& TzfBaseIndicesEngine::ClassInfo() {
  // The base entry has no create function, so it serves as the root of the name search and cannot
  // itself be built; CreateEngine treats it like an unknown name.
  static const TzfIndicesEngineClass info(u"TzfBaseIndicesEngine", &TzfBaseSubEngine::ClassInfo(),
                                          &zfFamilyList<TzfBaseIndicesEngine>, nullptr, nullptr,
                                          &TzfBaseIndicesEngine::CheckValidDescriptor);
  return info;
}

std::unique_ptr<TzfBaseIndicesEngine> TzfBaseIndicesEngine::CreateEngine(TzfBaseIndicesDescriptor* aDescriptor,
                                                                         const TzfBlockAccessList& aFiles,
                                                                         TzfBaseRecordEngine* aRecordEngine,
                                                                         TzfBaseTransaction* aTrans,
                                                                         bool aAddToExisting) {
  // Nil is a regular answer here: a table without an indices descriptor has no engine, and the
  // caller has to test for it.
  if (!aDescriptor) return nullptr;
  const auto& c =
      zfFindSubEngine<TzfIndicesEngineClass, EzfBaseIndicesEngineException>(ClassInfo(), aDescriptor->IndicesEngine);
  // A name can lead to an entry that has no create function; it is reported with the same
  // exception class instead of calling through a nil pointer.
  if (!c.Create) zfRaiseUnknownSubEngine<EzfBaseIndicesEngineException>(ClassInfo(), aDescriptor->IndicesEngine);
  return c.Create(aDescriptor, aFiles, aRecordEngine, aTrans, aAddToExisting);
}

std::unique_ptr<TzfBaseIndicesEngine> TzfBaseIndicesEngine::CreateEngine(TzfBaseTableDescriptor& aTable,
                                                                         const TzfBlockAccessList& aFiles,
                                                                         TzfBaseRecordEngine* aRecordEngine,
                                                                         TzfBaseTransaction* aTrans,
                                                                         bool aAddToExisting) {
  return CreateEngine(aTable.tdIndicesDescriptor.get(), aFiles, aRecordEngine, aTrans, aAddToExisting);
}

void TzfBaseIndicesEngine::CheckValidDescriptor(TzfBaseTableDescriptor& aTable) {
  CheckValidBaseFromDescriptor(aTable.tdIndicesDescriptor.get());
}

void TzfBaseIndicesEngine::CheckValidBaseFromDescriptor(TzfBaseIndicesDescriptor* aDescriptor) {
  if (!aDescriptor) return;
  const auto& c =
      zfFindSubEngine<TzfIndicesEngineClass, EzfBaseIndicesEngineException>(ClassInfo(), aDescriptor->IndicesEngine);
  // The engine's own check is optional: an entry that registers none accepts a descriptor as soon
  // as its name is found.
  if (c.CheckValidEngineDescriptor) c.CheckValidEngineDescriptor(aDescriptor);
}

// ---- simple ----

TzfSimpleIndicesSubEngine::TzfSimpleIndicesSubEngine(TzfBaseIndicesDescriptor* aDescriptor,
                                                     const TzfBlockAccessList& aFiles,
                                                     TzfBaseRecordEngine* aRecordEngine, TzfBaseTransaction* aTrans,
                                                     bool aAddToExisting)
    : TzfBaseIndicesEngine(aDescriptor, aFiles, aRecordEngine) {
  // Holds plain pointers to the wrappers owned by ineFiles, in the order of aFiles, so that an
  // index descriptor's file number selects the same file in both lists.
  std::vector<TzfIndexFileAccess*> files;
  for (TzfBlockAccess* f : aFiles) {
    ZF_ASSERT(f != nullptr, "zfseIndicesEngineKind");
    ineFiles.push_back(std::make_unique<TzfBlockAccessIndexFile>(*f, aTrans, bseID, aDescriptor->bidHeaderSection));
    files.push_back(ineFiles.back().get());
  }
  std::vector<TzfSimpleIndicesEngine::TIndex> indexes;
  // MakeIndex looks up its file in ineFiles, so the wrappers above have to exist before the first
  // index is made.
  for (const auto& d : aDescriptor->IndexDescriptor) indexes.push_back(MakeIndex(*d));
  // Whether a transaction was given decides the mode: with one the header blocks are made anew,
  // without one the existing headers are verified against the key lengths.
  ineEngine = std::make_unique<TzfSimpleIndicesEngine>(std::move(files), std::move(indexes), aTrans != nullptr, aTrans);
  ineEngine->SetOwnerID(bseID);
  // The source is attached after the simple engine exists, because SetRecordEngine passes it on to
  // each index engine already in the list.
  if (aRecordEngine) {
    ineRecords = std::make_unique<TzfRecordEngineRecordSource>(*aRecordEngine);
    ineRecords->SetTransaction(aTrans);
    ineEngine->SetRecordEngine(ineRecords.get());
  }
  // Has to follow SetRecordEngine: the bulk build returns at once without a record source, and the
  // indexes would stay empty.
  if (aTrans && aAddToExisting) ineEngine->AddExistingRecords(0);
}

TzfSimpleIndicesEngine::TIndex TzfSimpleIndicesSubEngine::MakeIndex(TzfIndexDescriptor& aDescriptor) {
  if (aDescriptor.idFileNumber < 0 || size_t(aDescriptor.idFileNumber) >= ineFiles.size()) {
    throw EzfSimpleIndicesEngineException(zfErrInvalidDesc, u"Index %d names no file of the table [file %d]",
                                          {int64_t(aDescriptor.idNumber), int64_t(aDescriptor.idFileNumber)});
  }
  if (!aDescriptor.idKeyDescriptor)
    throw EzfSimpleIndicesEngineException(zfErrInvalidDesc, u"A key descriptor is required");
  TzfBlockAccessIndexFile& file = *ineFiles[size_t(aDescriptor.idFileNumber)];
  TzfIndexEngineParams params = TzfIndexEngineParams::FromDescriptor(aDescriptor);
  // The file name is taken from the opened file and not from the index descriptor.
  params.FileName = file.FileName();
  TzfSimpleIndicesEngine::TIndex x;
  // Each index gets a key engine of its own, and the usable block size of the file it lives in, so
  // two indexes in different files may work with different node sizes.
  x.Engine = TzfBaseIndexEngine::CreateEngine(aDescriptor.idIndexEngine, params,
                                              TzfBaseKeyEngine::CreateFor(*aDescriptor.idKeyDescriptor),
                                              file.UsableBlockSize());
  x.FileNumber = aDescriptor.idFileNumber;
  return x;
}

void TzfSimpleIndicesSubEngine::AddIndex(TzfBaseTransaction* aTrans, int32_t aIndex, bool aAddToExisting) {
  const auto count = static_cast<int32_t>(biseDescriptor->IndexDescriptor.size());
  // The descriptor must be exactly one index ahead and aIndex must be that one: with three engines
  // and four descriptors only 3 passes; 2 fails, and so does 3 once its engine exists.
  if (aIndex != count - 1 || count != IndexEngineCount() + 1)
    throw EzfBaseIndicesEngineException(zfErrIndexNumberOutOfRange,
                                        u"Index number passed to routine is out of range [%d]",
                                        {static_cast<int64_t>(aIndex)});
  // The transaction is set first, since AddIndex writes header cells and may read records and
  // build nodes at once.
  SetTransaction(aTrans);
  ineEngine->AddIndex(MakeIndex(*biseDescriptor->IndexDescriptor[static_cast<size_t>(aIndex)]), aAddToExisting);
}

void TzfSimpleIndicesSubEngine::RemoveIndex(TzfBaseTransaction* aTrans, int32_t aIndex) {
  const auto count = static_cast<int32_t>(biseDescriptor->IndexDescriptor.size());
  // Here the descriptor must already be one index behind: with four engines and three descriptors
  // 0 to 3 pass. The number refers to the engine list as it was before the removal.
  if (aIndex < 0 || aIndex >= IndexEngineCount() || IndexEngineCount() != count + 1)
    throw EzfBaseIndicesEngineException(zfErrIndexNumberOutOfRange,
                                        u"Index number passed to routine is out of range [%d]",
                                        {static_cast<int64_t>(aIndex)});
  SetTransaction(aTrans);
  ineEngine->RemoveIndex(aIndex);
}

std::unique_ptr<TzfBaseIndexHeaderAccess> TzfSimpleIndicesSubEngine::CreateIndexHeaderAccess(
    TzfBaseTransaction* aTrans, TzfBaseIndexEngine& aIndexEngine, bool aFileMarkDirty, bool aIndexMarkDirty,
    int32_t aFieldCount, int32_t aPartialLen) {
  // The simple engine hands its stored transaction to the header access, so it has to be changed
  // before the access is made.
  SetTransaction(aTrans);
  return ineEngine->CreateIndexHeaderAccess(aIndexEngine, aFileMarkDirty, aIndexMarkDirty, aFieldCount, aPartialLen);
}

// Members are destroyed in reverse order of declaration: the simple engine goes first, then the
// record source and the file wrappers it points to. Changing the order of the fields would leave
// it with dangling pointers during destruction.
TzfSimpleIndicesSubEngine::~TzfSimpleIndicesSubEngine() = default;

const TzfIndicesEngineClass& TzfSimpleIndicesSubEngine::ClassInfo() {
  static const TzfIndicesEngineClass info(
      u"TzfSimpleIndicesEngine", &TzfBaseIndicesEngine::ClassInfo(), nullptr,
      [](TzfBaseIndicesDescriptor* d, const TzfBlockAccessList& f, TzfBaseRecordEngine* r, TzfBaseTransaction* t,
         bool aAddToExisting) -> std::unique_ptr<TzfBaseIndicesEngine> {
        return std::make_unique<TzfSimpleIndicesSubEngine>(d, f, r, t, aAddToExisting);
      },
      &TzfSimpleIndicesSubEngine::CheckValidEngineDescriptor);
  return info;
}

void TzfSimpleIndicesSubEngine::CheckValidEngineDescriptor(TzfBaseIndicesDescriptor* aDescriptor) {
  for (const auto& d : aDescriptor->IndexDescriptor) TzfBaseIndexEngine::CheckValidBaseFromDescriptor(*d);
}

// The three holders must agree, otherwise blocks would be read in one transaction and records in
// another. The record source is missing when the engine was made without a record engine.
void TzfSimpleIndicesSubEngine::SetTransaction(TzfBaseTransaction* aTrans) {
  for (auto& f : ineFiles) f->SetTransaction(aTrans);
  ineEngine->SetTransaction(aTrans);
  if (ineRecords) ineRecords->SetTransaction(aTrans);
}

namespace {
void Init() {
  // The family is registered before its member, and Fini takes the two out in the opposite order.
  zfRegisterSubEngineBase(TzfBaseIndicesEngine::ClassInfo(), &TzfBaseRecordCompressionEngine::ClassInfo());
  TzfBaseSubEngine::RegisterEngine(TzfSimpleIndicesSubEngine::ClassInfo(), zfDefaultEngineName);
}
void Fini() {
  TzfBaseSubEngine::UnregisterEngine(TzfSimpleIndicesSubEngine::ClassInfo());
  zfUnregisterSubEngineBase(TzfBaseIndicesEngine::ClassInfo());
}
}  // namespace

rtl::TUnitInit& zfseIndicesEngineKindUnit() {
  static rtl::TUnitInit unit("zfseIndicesEngineKind", &Init, &Fini);
  return unit;
}

}  // namespace zf

// ---- handle ----

namespace zf {

// Deleting needs the complete class, which is known here but only declared in the handle's header;
// that is why the handle carries its own deleter type.
void TzfIndicesEngineDeleter::operator()(TzfBaseIndicesEngine* aEngine) const { delete aEngine; }

PzfIndicesEngineHandle zfCreateIndicesEngine(TzfBaseTableDescriptor& aTable, const TzfBlockAccessList& aFiles,
                                             TzfBaseRecordEngine* aRecordEngine, TzfBaseTransaction* aTrans,
                                             bool aAddToExisting) {
  // Ownership moves from a pointer with the default deleter to one with the handle's deleter; a
  // nil engine becomes an empty handle.
  return PzfIndicesEngineHandle(
      TzfBaseIndicesEngine::CreateEngine(aTable, aFiles, aRecordEngine, aTrans, aAddToExisting).release());
}

void zfIndicesAddIndex(TzfBaseIndicesEngine& aEngine, TzfBaseTransaction* aTrans, int32_t aIndex,
                       bool aAddToExisting) {
  aEngine.AddIndex(aTrans, aIndex, aAddToExisting);
}

void zfIndicesRemoveIndex(TzfBaseIndicesEngine& aEngine, TzfBaseTransaction* aTrans, int32_t aIndex) {
  aEngine.RemoveIndex(aTrans, aIndex);
}

int32_t zfIndicesEngineIndexCount(TzfBaseIndicesEngine& aEngine) { return aEngine.Indices().IndexEngineCount(); }

uint32_t zfIndicesInsertKeys(TzfBaseIndicesEngine& aEngine, TzfBaseTransaction* aTrans, int64_t aRefNr,
                             const uint8_t* aRecord) {
  // The key calls of the simple engine take no transaction themselves, so naming it first decides
  // where the blocks are changed; the update and delete functions below do the same.
  aEngine.SetTransaction(aTrans);
  return aEngine.Indices().InsertKeys(aRefNr, aRecord, nullptr);
}

bool zfIndicesRefusedKeyDiffers(TzfBaseIndicesEngine& aEngine, const uint8_t* aRecord, const uint8_t* aOther) {
  TzfSimpleIndicesEngine& indices = aEngine.Indices();
  const int32_t refused = indices.RefusedIndex();
  // The number is -1 when no index refused, and it is kept until the next insert, so it is also
  // checked against the present number of indexes.
  if (refused < 0 || refused >= indices.IndexEngineCount()) return false;
  TzfBaseKeyEngine& keys = *indices.GetIndexEngine(refused).bieKeyEngine;
  try {
    return keys.CompareRecord(aRecord, aOther) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

uint32_t zfIndicesUpdateKeys(TzfBaseIndicesEngine& aEngine, TzfBaseTransaction* aTrans, int64_t aRefNr,
                             const uint8_t* aOldRecord, const uint8_t* aNewRecord) {
  aEngine.SetTransaction(aTrans);
  // The record keeps its reference number, so only indexes whose key differs between the two
  // records are changed.
  return aEngine.Indices().UpdateKeys(aRefNr, aOldRecord, aRefNr, aNewRecord, nullptr);
}

uint32_t zfIndicesDeleteKeys(TzfBaseIndicesEngine& aEngine, TzfBaseTransaction* aTrans, int64_t aRefNr,
                             const uint8_t* aRecord) {
  aEngine.SetTransaction(aTrans);
  return aEngine.Indices().DeleteKeys(aRefNr, aRecord, nullptr);
}

// Takes no transaction, because deferring only sets flags and prepares key sets in memory; blocks
// are first written by the builds below.
int32_t zfIndicesDeferKeys(TzfBaseIndicesEngine& aEngine, int64_t aRecords, int64_t aMaxBytes, int64_t aExpected) {
  return aEngine.Indices().DeferKeys(aRecords, aMaxBytes, aExpected);
}

void zfIndicesBuildDeferredKeys(TzfBaseIndicesEngine& aEngine, TzfBaseTransaction* aTrans,
                                const std::function<void()>& aRead) {
  aEngine.SetTransaction(aTrans);
  aEngine.Indices().BuildDeferredKeys(aRead);
}

bool zfIndicesPlacedKeysPastBound(TzfBaseIndicesEngine& aEngine) { return aEngine.Indices().PlacedKeysPastBound(); }

void zfIndicesBuildPlacedKeys(TzfBaseIndicesEngine& aEngine, TzfBaseTransaction* aTrans,
                              const std::function<void()>& aRead) {
  aEngine.SetTransaction(aTrans);
  aEngine.Indices().BuildPlacedKeys(aRead);
}

void zfIndicesEndDeferral(TzfBaseIndicesEngine& aEngine) { aEngine.Indices().EndDeferral(); }

}  // namespace zf
