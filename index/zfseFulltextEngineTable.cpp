/*
 * Builds the tree of run-time engines for a table's full-text indexes from a matching tree of
 * descriptors, and stores sets of bit numbers in blobs. The table engine opens its own index and
 * blob engines first, then one engine per full-text index, which in turn builds hubs of token
 * extractors, filters and indexes. The CreateFor functions hand a descriptor's class name to a
 * shared factory, and the unit's start routine registers the concrete engine classes. Parents own
 * their children, while children keep plain pointers upward to reach the shared engines, so
 * teardown runs in reverse order of creation.
 */
#include "index/zfseFulltextEngineTable.h"

#include <vector>

#include "foundation/zfllErrors.h"
#include "foundation/zfllStreams.h"
#include "index/zfseIndicesEngineKind.h"
#include "index/zfsrIndexEngineBase.h"
#include "platform/rtl/rtlException.h"
#include "storage/zfsrBlobEngineBase.h"
#include "storage/zfsrBlock.h"

namespace zf {

namespace {


template <class T>
T& ItemAt(const std::vector<std::unique_ptr<T>>& aList, int32_t aIndex) {
  // The negative test has to come before the cast to size_t, where -1 would become a huge index.
  // With an empty list every index fails the second test.
  if (aIndex < 0 || aIndex >= static_cast<int32_t>(aList.size())) rtl::RaiseRangeError();
  return *aList[static_cast<size_t>(aIndex)];
}

}  // namespace

// ---- TzfFulltextTableEngine ----

ZF_FT_CONCRETE(TzfFulltextTableEngine, TzfBaseFulltextTableEngine)

TzfFulltextTableEngine::TzfFulltextTableEngine(TzfFulltextDescriptor& aDescriptor, const TzfBlockAccessList& aFiles,
                                               TzfBaseIndicesEngine* aMainIndicesEngine, TzfBaseTransaction* aTrans)
    : ftteFulltextDescriptor(&aDescriptor), ftteFiles(aFiles), ftteMainIndicesEngine(aMainIndicesEngine) {
  // The index and blob engines must exist before the loop below. Constructors deep in the tree
  // read ftteIndicesEngine and ftteBlobEngine through their parent pointers and throw if an engine
  // they need is null. Each of the two stays unset when the table has no descriptor for it.
  if (aDescriptor.ftdIndicesDescriptor)
    ftteIndicesEngine = TzfBaseIndicesEngine::CreateEngine(aDescriptor.ftdIndicesDescriptor.get(), aFiles, aTrans, false);
  if (aDescriptor.ftdBlobDescriptor)
    ftteBlobEngine = TzfBaseBlobEngine::CreateEngine(aDescriptor.ftdBlobDescriptor.get(), aFiles, aTrans);
  for (const auto& index : aDescriptor.ftdFulltextIndices)
    ftteFulltextIndices.push_back(TzfFulltextIndexTableEngine::CreateFor(this, *index, aTrans));
}

// Full-text indexes go first, last one created first, because their bit-array engines hold plain
// pointers into the indices and blob engines released below. The main indices engine was passed in
// by the caller and is not released here.
TzfFulltextTableEngine::~TzfFulltextTableEngine() {
  while (!ftteFulltextIndices.empty()) ftteFulltextIndices.pop_back();
  ftteIndicesEngine.reset();
  ftteBlobEngine.reset();
}

// Passes the rollback on to the blob engine alone; for a table without a blob descriptor this does
// nothing.
void TzfFulltextTableEngine::Rollback(TzfBaseTransaction* aTrans) {
  if (ftteBlobEngine) ftteBlobEngine->Rollback(aTrans);
}

// ---- TzfFulltextIndexTableEngine ----

ZF_FT_ENGINE_CLASS(TzfFulltextIndexTableEngine, TzfBaseRegisterableEngine, &zfFamilyList<TzfFulltextIndexTableEngine>,
                   &TClass::template New<TzfFulltextIndexTableEngine>)

std::unique_ptr<TzfFulltextIndexTableEngine> TzfFulltextIndexTableEngine::CreateFor(
    TzfFulltextTableEngine* aParent, TzfFulltextIndexDescriptor& aDescriptor, TzfBaseTransaction* aTrans) {
  // The concrete class is picked at run time: the factory gets the descriptor's class name
  // together with the suffixes "Descriptor" and "TableEngine". The other CreateFor functions
  // follow the same pattern with their own family name, so descriptor and engine class names have
  // to stay in step.
  return zfMakeFulltextEngine<TzfFulltextIndexTableEngine>(u"FulltextIndex", aDescriptor.ClassName(), u"Descriptor",
                                                           u"TableEngine", aParent, aDescriptor, aTrans);
}

// The parent link is set in the initializer list because engines created in the body already
// follow it up to the table engine while this object is still under construction. Anything else
// they read from here must likewise be set before the hubs are built.
TzfFulltextIndexTableEngine::TzfFulltextIndexTableEngine(TzfFulltextTableEngine* aParent,
                                                         TzfFulltextIndexDescriptor& aDescriptor,
                                                         TzfBaseTransaction* aTrans)
    : fiteParentFulltextTableEngine(aParent), fiteFulltextIndexDescriptor(&aDescriptor) {
  auto extractors = TzfBaseTokenExtractorTableEngine::CreateFor(this, *aDescriptor.fidTokenExtractorHub, aTrans);
  // For a moment both smart pointers refer to the same object; nothing between a successful cast
  // and release() can throw, so it is not freed twice. When the cast yields null, the hub pointer
  // stays empty and extractors still owns the object, which is freed as the exception leaves.
  fiteTokenExtractorHub.reset(dynamic_cast<TzfTokenExtractorHubTableEngine*>(extractors.get()));
  if (!fiteTokenExtractorHub) throw rtl::EInvalidCast(u"Invalid class typecast");
  extractors.release();
  fiteTokenFilterHub = TzfTokenFilterHubTableEngine::CreateHubFor(this, *aDescriptor.fidTokenFilterHub, aTrans);
  // The token index hub comes last, and the same hand-over of ownership is used as for the
  // extractor hub: cast, check, then release.
  auto indexes = TzfBaseTokenIndexTableEngine::CreateFor(this, *aDescriptor.fidTokenIndexHub, aTrans);
  fiteTokenIndexHub.reset(dynamic_cast<TzfTokenIndexHubTableEngine*>(indexes.get()));
  if (!fiteTokenIndexHub) throw rtl::EInvalidCast(u"Invalid class typecast");
  indexes.release();
}

// Releases the hubs in the reverse of the order in which the constructor made them.
TzfFulltextIndexTableEngine::~TzfFulltextIndexTableEngine() {
  fiteTokenIndexHub.reset();
  fiteTokenFilterHub.reset();
  fiteTokenExtractorHub.reset();
}

// The three counts use the hubs without a null check, since the constructor throws if it cannot
// obtain any one of them.
int32_t TzfFulltextIndexTableEngine::TokenExtractorCount() const { return fiteTokenExtractorHub->TokenExtractorCount(); }
int32_t TzfFulltextIndexTableEngine::TokenFilterCount() const { return fiteTokenFilterHub->TokenFilterCount(); }
int32_t TzfFulltextIndexTableEngine::TokenIndexCount() const { return fiteTokenIndexHub->TokenIndexCount(); }

// ---- Token extractors ----

ZF_FT_ABSTRACT(TzfBaseTokenExtractorTableEngine, TzfBaseRegisterableEngine,
               &zfFamilyList<TzfBaseTokenExtractorTableEngine>)

std::unique_ptr<TzfBaseTokenExtractorTableEngine> TzfBaseTokenExtractorTableEngine::CreateFor(
    TzfFulltextIndexTableEngine* aParent, TzfBaseTokenExtractorDescriptor& aDescriptor, TzfBaseTransaction* aTrans) {
  return zfMakeFulltextEngine<TzfBaseTokenExtractorTableEngine>(u"TokenExtractor", aDescriptor.ClassName(),
                                                                u"Descriptor", u"TableEngine", aParent, aDescriptor,
                                                                aTrans);
}

std::unique_ptr<TzfBaseTokenExtractorTableEngine> TzfBaseTokenExtractorTableEngine::CreateFor(
    TzfTokenExtractorHubTableEngine* aParent, TzfBaseTokenExtractorDescriptor& aDescriptor,
    TzfBaseTransaction* aTrans) {
  // A hub's child is created with the full-text index engine as its parent, not the hub. The link
  // to the hub is filled in afterwards, so the child's constructor cannot use it yet.
  auto r = CreateFor(aParent->btsteParentFulltextIndexTableEngine, aDescriptor, aTrans);
  r->bteteParentTokenExtractorHubTableEngine = aParent;
  return r;
}

TzfBaseTokenExtractorTableEngine::TzfBaseTokenExtractorTableEngine(TzfFulltextIndexTableEngine* aParent,
                                                                   TzfBaseTokenExtractorDescriptor& aDescriptor,
                                                                   TzfBaseTransaction* aTrans)
    : TzfBaseTokenSourceTableEngine(aParent), bteteTokenExtractorDescriptor(&aDescriptor) {
  // A filter hub of the extractor's own is made only when its descriptor lists filters. Otherwise
  // the pointer stays null, so code using it has to test for that, as TokenFilterCount does. The
  // full-text index engine differs here: it creates its filter hub even for an empty list.
  if (aDescriptor.btedTokenFilterHub->Count() > 0)
    bteteTokenFilterHub = TzfTokenFilterHubTableEngine::CreateHubFor(aParent, *aDescriptor.btedTokenFilterHub, aTrans);
}

TzfBaseTokenExtractorTableEngine::~TzfBaseTokenExtractorTableEngine() = default;

int32_t TzfBaseTokenExtractorTableEngine::TokenFilterCount() const {
  return bteteTokenFilterHub ? bteteTokenFilterHub->TokenFilterCount() : 0;
}

ZF_FT_CONCRETE(TzfTokenExtractorHubTableEngine, TzfBaseTokenExtractorTableEngine)

TzfTokenExtractorHubTableEngine::TzfTokenExtractorHubTableEngine(TzfFulltextIndexTableEngine* aParent,
                                                                 TzfBaseTokenExtractorDescriptor& aDescriptor,
                                                                 TzfBaseTransaction* aTrans)
    : TzfBaseTokenExtractorTableEngine(aParent, aDescriptor, aTrans),
      tehteTokenExtractorHubDescriptor(&dynamic_cast<TzfTokenExtractorHubDescriptor&>(aDescriptor)) {
  // Children are added in descriptor order, so TokenExtractor(i) belongs to descriptor Item(i).
  // Passing this selects the CreateFor overload that records the hub. That overload reads the
  // hub's own parent link, which the base constructor has already set. A descriptor of the wrong
  // class has by then thrown std::bad_cast from the reference cast above.
  for (int32_t i = 0; i < tehteTokenExtractorHubDescriptor->Count(); ++i)
    tehteTokenExtractors.push_back(CreateFor(this, *tehteTokenExtractorHubDescriptor->Item(i), aTrans));
}

// Popping from the back destroys the children in reverse order of creation, an order that the
// vector's own destructor does not promise.
TzfTokenExtractorHubTableEngine::~TzfTokenExtractorHubTableEngine() {
  while (!tehteTokenExtractors.empty()) tehteTokenExtractors.pop_back();
}

TzfBaseTokenExtractorTableEngine& TzfTokenExtractorHubTableEngine::TokenExtractor(int32_t aIndex) const {
  return ItemAt(tehteTokenExtractors, aIndex);
}

ZF_FT_CONCRETE(TzfFieldTokenExtractorTableEngine, TzfBaseTokenExtractorTableEngine)

TzfFieldTokenExtractorTableEngine::TzfFieldTokenExtractorTableEngine(TzfFulltextIndexTableEngine* aParent,
                                                                     TzfBaseTokenExtractorDescriptor& aDescriptor,
                                                                     TzfBaseTransaction* aTrans)
    : TzfBaseTokenExtractorTableEngine(aParent, aDescriptor, aTrans),
      fteteFieldTokenExtractorDescriptor(&dynamic_cast<TzfFieldTokenExtractorDescriptor&>(aDescriptor)) {}

// ---- Token filters ----

ZF_FT_ABSTRACT(TzfBaseTokenFilterTableEngine, TzfBaseRegisterableEngine, &zfFamilyList<TzfBaseTokenFilterTableEngine>)

std::unique_ptr<TzfBaseTokenFilterTableEngine> TzfBaseTokenFilterTableEngine::CreateFor(
    TzfFulltextIndexTableEngine* aParent, TzfBaseTokenFilterDescriptor& aDescriptor, TzfBaseTransaction* aTrans) {
  return zfMakeFulltextEngine<TzfBaseTokenFilterTableEngine>(u"TokenFilter", aDescriptor.ClassName(), u"Descriptor",
                                                             u"TableEngine", aParent, aDescriptor, aTrans);
}

std::unique_ptr<TzfBaseTokenFilterTableEngine> TzfBaseTokenFilterTableEngine::CreateFor(
    TzfTokenFilterHubTableEngine* aParent, TzfBaseTokenFilterDescriptor& aDescriptor, TzfBaseTransaction* aTrans) {
  // Works like the extractor version: the filter is built against the full-text index engine and
  // learns its hub only after construction.
  auto r = CreateFor(aParent->btsteParentFulltextIndexTableEngine, aDescriptor, aTrans);
  r->btfteParentTokenFilterHubTableEngine = aParent;
  return r;
}

ZF_FT_CONCRETE(TzfTokenFilterHubTableEngine, TzfBaseTokenFilterTableEngine)

std::unique_ptr<TzfTokenFilterHubTableEngine> TzfTokenFilterHubTableEngine::CreateHubFor(
    TzfFulltextIndexTableEngine* aParent, TzfTokenFilterHubDescriptor& aDescriptor, TzfBaseTransaction* aTrans) {
  // Goes through the same factory as any other filter, then narrows the result to the hub type.
  // Until the cast has been checked, r keeps ownership, so a wrong class is freed on the throw.
  // After release() the returned pointer is the sole owner.
  auto r = TzfBaseTokenFilterTableEngine::CreateFor(aParent, aDescriptor, aTrans);
  auto* hub = dynamic_cast<TzfTokenFilterHubTableEngine*>(r.get());
  if (!hub) throw rtl::EInvalidCast(u"Invalid class typecast");
  r.release();
  return std::unique_ptr<TzfTokenFilterHubTableEngine>(hub);
}

TzfTokenFilterHubTableEngine::TzfTokenFilterHubTableEngine(TzfFulltextIndexTableEngine* aParent,
                                                           TzfBaseTokenFilterDescriptor& aDescriptor,
                                                           TzfBaseTransaction* aTrans)
    : TzfBaseTokenFilterTableEngine(aParent, aDescriptor, aTrans),
      tfhteTokenFilterHubDescriptor(&dynamic_cast<TzfTokenFilterHubDescriptor&>(aDescriptor)) {
  // Filters keep the order of the descriptor's items, so TokenFilter(i) matches Item(i).
  for (int32_t i = 0; i < tfhteTokenFilterHubDescriptor->Count(); ++i)
    tfhteTokenFilters.push_back(CreateFor(this, *tfhteTokenFilterHubDescriptor->Item(i), aTrans));
}

TzfTokenFilterHubTableEngine::~TzfTokenFilterHubTableEngine() {
  while (!tfhteTokenFilters.empty()) tfhteTokenFilters.pop_back();
}

TzfBaseTokenFilterTableEngine& TzfTokenFilterHubTableEngine::TokenFilter(int32_t aIndex) const {
  return ItemAt(tfhteTokenFilters, aIndex);
}

// The abstract classes in this group pass nullptr where TzfBaseTokenFilterTableEngine passes its
// family list, so the family root is the one that names a list. The concrete classes among them
// must also appear in the table used by Start, or they are not registered.
ZF_FT_ABSTRACT(TzfBaseSeparatorTokenFilterTableEngine, TzfBaseTokenFilterTableEngine, nullptr)
ZF_FT_CONCRETE(TzfWideCharSeparatorTokenFilterTableEngine, TzfBaseSeparatorTokenFilterTableEngine)
ZF_FT_CONCRETE(TzfCategorySeparatorTokenFilterTableEngine, TzfBaseSeparatorTokenFilterTableEngine)
ZF_FT_ABSTRACT(TzfBaseLocaleMappingTokenFilterTableEngine, TzfBaseTokenFilterTableEngine, nullptr)
ZF_FT_CONCRETE(TzfLowercaseLocaleMappingTokenFilterTableEngine, TzfBaseLocaleMappingTokenFilterTableEngine)
ZF_FT_CONCRETE(TzfUppercaseLocaleMappingTokenFilterTableEngine, TzfBaseLocaleMappingTokenFilterTableEngine)
ZF_FT_CONCRETE(TzfCustomLocaleMappingTokenFilterTableEngine, TzfBaseLocaleMappingTokenFilterTableEngine)
ZF_FT_ABSTRACT(TzfBaseFoldStringTokenFilterTableEngine, TzfBaseTokenFilterTableEngine, nullptr)
ZF_FT_CONCRETE(TzfPreComposeFoldStringTokenFilterTableEngine, TzfBaseFoldStringTokenFilterTableEngine)
ZF_FT_CONCRETE(TzfDecomposeFoldStringTokenFilterTableEngine, TzfBaseFoldStringTokenFilterTableEngine)
ZF_FT_CONCRETE(TzfCustomFoldStringTokenFilterTableEngine, TzfBaseFoldStringTokenFilterTableEngine)

// ---- Token indexes ----

ZF_FT_ABSTRACT(TzfBaseTokenIndexTableEngine, TzfBaseRegisterableEngine, &zfFamilyList<TzfBaseTokenIndexTableEngine>)

std::unique_ptr<TzfBaseTokenIndexTableEngine> TzfBaseTokenIndexTableEngine::CreateFor(
    TzfFulltextIndexTableEngine* aParent, TzfBaseTokenIndexDescriptor& aDescriptor, TzfBaseTransaction* aTrans) {
  return zfMakeFulltextEngine<TzfBaseTokenIndexTableEngine>(u"TokenIndex", aDescriptor.ClassName(), u"Descriptor",
                                                            u"TableEngine", aParent, aDescriptor, aTrans);
}

std::unique_ptr<TzfBaseTokenIndexTableEngine> TzfBaseTokenIndexTableEngine::CreateFor(
    TzfTokenIndexHubTableEngine* aParent, TzfBaseTokenIndexDescriptor& aDescriptor, TzfBaseTransaction* aTrans) {
  // As with extractors and filters, the hub link is set after construction, so a token index
  // constructor can rely on its full-text index parent but not on its hub.
  auto r = CreateFor(aParent->btiteParentFulltextIndexTableEngine, aDescriptor, aTrans);
  r->btiteParentTokenIndexHubTableEngine = aParent;
  return r;
}

TzfBaseTokenIndexTableEngine::TzfBaseTokenIndexTableEngine(TzfFulltextIndexTableEngine* aParent,
                                                           TzfBaseTokenIndexDescriptor& aDescriptor,
                                                           TzfBaseTransaction* aTrans)
    : btiteParentFulltextIndexTableEngine(aParent), btiteTokenIndexDescriptor(&aDescriptor) {
  // Same rule as for extractors: no filters in the descriptor means no hub, and TokenFilterCount
  // then answers 0.
  if (aDescriptor.btidTokenFilterHub->Count() > 0)
    btiteTokenFilterHub = TzfTokenFilterHubTableEngine::CreateHubFor(aParent, *aDescriptor.btidTokenFilterHub, aTrans);
}

TzfBaseTokenIndexTableEngine::~TzfBaseTokenIndexTableEngine() = default;

int32_t TzfBaseTokenIndexTableEngine::TokenFilterCount() const {
  return btiteTokenFilterHub ? btiteTokenFilterHub->TokenFilterCount() : 0;
}

ZF_FT_CONCRETE(TzfTokenIndexHubTableEngine, TzfBaseTokenIndexTableEngine)

TzfTokenIndexHubTableEngine::TzfTokenIndexHubTableEngine(TzfFulltextIndexTableEngine* aParent,
                                                         TzfBaseTokenIndexDescriptor& aDescriptor,
                                                         TzfBaseTransaction* aTrans)
    : TzfBaseTokenIndexTableEngine(aParent, aDescriptor, aTrans),
      tihteTokenIndexHubDescriptor(&dynamic_cast<TzfTokenIndexHubDescriptor&>(aDescriptor)) {
  // TokenIndex(i) matches descriptor Item(i), because the children are appended in item order.
  for (int32_t i = 0; i < tihteTokenIndexHubDescriptor->Count(); ++i)
    tihteTokenIndexs.push_back(CreateFor(this, *tihteTokenIndexHubDescriptor->Item(i), aTrans));
}

TzfTokenIndexHubTableEngine::~TzfTokenIndexHubTableEngine() {
  while (!tihteTokenIndexs.empty()) tihteTokenIndexs.pop_back();
}

TzfBaseTokenIndexTableEngine& TzfTokenIndexHubTableEngine::TokenIndex(int32_t aIndex) const {
  return ItemAt(tihteTokenIndexs, aIndex);
}

ZF_FT_CONCRETE(TzfBitArrayTokenIndexTableEngine, TzfBaseTokenIndexTableEngine)

TzfBitArrayTokenIndexTableEngine::TzfBitArrayTokenIndexTableEngine(TzfFulltextIndexTableEngine* aParent,
                                                                   TzfBaseTokenIndexDescriptor& aDescriptor,
                                                                   TzfBaseTransaction* aTrans)
    : TzfBaseTokenIndexTableEngine(aParent, aDescriptor, aTrans),
      batiteBitArrayTokenIndexDescriptor(&dynamic_cast<TzfBitArrayTokenIndexDescriptor&>(aDescriptor)) {
  // The storage handler's constructor walks from this engine up to the table's blob engine. That
  // works here because the base constructor has already set the parent link. The result is null
  // when the descriptor has no storage handler.
  batiteBitArrayStorageHandlerTableEngine = TzfBaseBitArrayStorageHandlerTableEngine::CreateFor(
      this, batiteBitArrayTokenIndexDescriptor->batidBitArrayStorageHandler.get(), aTrans);
  // This is the table's own indices engine, not the main one, and it is borrowed: the table engine
  // outlives this object and releases it after the full-text indexes.
  TzfBaseIndicesEngine* indices = aParent->fiteParentFulltextTableEngine->ftteIndicesEngine.get();
  // Both index descriptors are optional and are looked up separately by idNumber. A missing
  // descriptor is accepted and leaves its engine pointer alone, but a descriptor that names an
  // index while the table has no indices engine raises a range error.
  if (TzfIndexDescriptor* d = batiteBitArrayTokenIndexDescriptor->IndexDescriptor()) {
    if (!indices) rtl::RaiseRangeError();
    batiteIndexEngine = &indices->GetIndexEngine(d->idNumber);
  }
  if (TzfIndexDescriptor* d = batiteBitArrayTokenIndexDescriptor->ReverseIndexDescriptor()) {
    if (!indices) rtl::RaiseRangeError();
    batiteReverseIndexEngine = &indices->GetIndexEngine(d->idNumber);
  }
}

TzfBitArrayTokenIndexTableEngine::~TzfBitArrayTokenIndexTableEngine() = default;

ZF_FT_CONCRETE(TzfMainIndexTokenIndexTableEngine, TzfBaseTokenIndexTableEngine)

TzfMainIndexTokenIndexTableEngine::TzfMainIndexTokenIndexTableEngine(TzfFulltextIndexTableEngine* aParent,
                                                                     TzfBaseTokenIndexDescriptor& aDescriptor,
                                                                     TzfBaseTransaction* aTrans)
    : TzfBaseTokenIndexTableEngine(aParent, aDescriptor, aTrans),
      mititeMainIndexTokenIndexDescriptor(&dynamic_cast<TzfMainIndexTokenIndexDescriptor&>(aDescriptor)) {
  // Uses the indices engine that the caller gave the table engine, instead of the one built from
  // the full-text descriptor. A null pointer is accepted when the table engine is constructed, so
  // its absence first shows up here, as zfErrNoSuchIndex.
  TzfBaseIndicesEngine* main = aParent->fiteParentFulltextTableEngine->ftteMainIndicesEngine;
  if (!main) throw EzfBaseFulltextEngineException(zfErrNoSuchIndex);
  mititeMainIndexEngine = &main->GetIndexEngine(mititeMainIndexTokenIndexDescriptor->mitidMainIndexNumber);
}

// ---- Bit-array storage ----

ZF_FT_ABSTRACT(TzfBaseBitArrayStorageHandlerTableEngine, TzfBaseRegisterableEngine,
               &zfFamilyList<TzfBaseBitArrayStorageHandlerTableEngine>)

std::unique_ptr<TzfBaseBitArrayStorageHandlerTableEngine> TzfBaseBitArrayStorageHandlerTableEngine::CreateFor(
    TzfBitArrayTokenIndexTableEngine* aParent, TzfBaseBitArrayStorageHandlerDescriptor* aDescriptor,
    TzfBaseTransaction* aTrans) {
  // Having no storage handler is a valid setup, so null is returned instead of an error, and the
  // owner must allow for it.
  if (!aDescriptor) return nullptr;
  return zfMakeFulltextEngine<TzfBaseBitArrayStorageHandlerTableEngine>(
      u"BitArrayStorageHandler", aDescriptor->ClassName(), u"Descriptor", u"TableEngine", aParent, *aDescriptor, aTrans);
}

ZF_FT_CONCRETE(TzfSimpleBitArrayStorageHandlerTableEngine, TzfBaseBitArrayStorageHandlerTableEngine)

TzfSimpleBitArrayStorageHandlerTableEngine::TzfSimpleBitArrayStorageHandlerTableEngine(
    TzfBitArrayTokenIndexTableEngine* aParent, TzfBaseBitArrayStorageHandlerDescriptor& aDescriptor,
    TzfBaseTransaction*)
    : TzfBaseBitArrayStorageHandlerTableEngine(aDescriptor),
      sbashBlobEngine(aParent->btiteParentFulltextIndexTableEngine->fiteParentFulltextTableEngine->ftteBlobEngine.get()) {
  // Every operation of this handler goes through the borrowed blob engine, so a table without one
  // is refused at construction. The methods below can then use the pointer without testing it.
  if (!sbashBlobEngine) throw EzfSimpleBitArrayStorageHandlerTableEngineException(zfErrInvalidDesc);
}

namespace {
// Shared exit for bad blobs and for bit operations that contradict the stored state, so callers
// see one error code for both.
[[noreturn]] void KeyViolation() { throw EzfSimpleBitArrayStorageHandlerTableEngineException(zfErrKeyViol); }
}  // namespace

// A non-zero result code and a standard exception from the blob engine both end up as a key
// violation. The first handler lets this class's own exception through unchanged, including the
// one thrown inside the try block.
uint32_t TzfSimpleBitArrayStorageHandlerTableEngine::Length(TzfBaseTransaction* aTrans, int64_t aRefNr) {
  uint32_t length = 0;
  try {
    if (sbashBlobEngine->GetBlobLength(aTrans, aRefNr, {}, length) != 0) KeyViolation();
  } catch (const EzfSimpleBitArrayStorageHandlerTableEngineException&) {
    throw;
  } catch (const std::exception&) {
    KeyViolation();
  }
  return length;
}

// Returns exactly aLen bytes or throws, so callers can index the result without checking its size.
// Failures are translated in the same way as in Length.
std::vector<uint8_t> TzfSimpleBitArrayStorageHandlerTableEngine::ReadBytes(TzfBaseTransaction* aTrans,
                                                                          int64_t aRefNr, uint32_t aOffset,
                                                                          uint32_t aLen) {
  TzfMemoryStream ms;
  try {
    if (sbashBlobEngine->Read(aTrans, aRefNr, aOffset, aLen, {}, ms) != 0) KeyViolation();
  } catch (const EzfSimpleBitArrayStorageHandlerTableEngineException&) {
    throw;
  } catch (const std::exception&) {
    KeyViolation();
  }
  // A read can report success and still deliver fewer bytes, for instance past the end of the
  // blob; that counts as a key violation too.
  if (ms.Size() != static_cast<int64_t>(aLen)) KeyViolation();
  const auto* p = static_cast<const uint8_t*>(ms.Memory());
  return std::vector<uint8_t>(p, p + aLen);
}

uint8_t TzfSimpleBitArrayStorageHandlerTableEngine::ReadByte(TzfBaseTransaction* aTrans, int64_t aRefNr,
                                                             uint32_t aOffset) {
  return ReadBytes(aTrans, aRefNr, aOffset, 1)[0];
}

uint32_t TzfSimpleBitArrayStorageHandlerTableEngine::ReadCount(TzfBaseTransaction* aTrans, int64_t aRefNr) {
  // The first four bytes of each blob hold the number of set bits, low byte first: 1, 0, 0, 0
  // means one bit. The bit bytes start at offset 4.
  return zfGetLE32(ReadBytes(aTrans, aRefNr, 0, 4).data());
}

void TzfSimpleBitArrayStorageHandlerTableEngine::WriteCount(TzfBaseTransaction* aTrans, int64_t aRefNr,
                                                            uint32_t aCount) {
  // Overwrites just the four header bytes, leaving the bit bytes where they are.
  uint8_t c[4];
  zfPutLE32(c, aCount);
  sbashBlobEngine->Write(aTrans, aRefNr, 0, 4, c);
}

// Builds a blob holding a single bit and returns its reference number. For aBit 10, b is 10 >> 3 =
// 1, so the buffer has 4 + 1 + 1 = 6 bytes; byte 0 becomes 1 as the count, and byte 5 becomes 1 <<
// 2 = 4.
int64_t TzfSimpleBitArrayStorageHandlerTableEngine::CreateNew(TzfBaseTransaction* aTrans, uint32_t aBit) {
  const uint32_t b = aBit >> 3;
  std::vector<uint8_t> bytes(4 + static_cast<size_t>(b) + 1, 0);
  bytes[0] = 1;
  bytes[4 + b] = static_cast<uint8_t>(1u << (aBit & 7));
  int64_t blob = 0;
  // AddBlob supplies the reference number before any data exists. If the write then throws, the
  // empty blob is deleted again so that no unreferenced blob stays behind, and the original
  // exception goes on to the caller.
  sbashBlobEngine->AddBlob(aTrans, blob);
  try {
    sbashBlobEngine->Write(aTrans, blob, 0, static_cast<uint32_t>(bytes.size()), bytes.data());
  } catch (...) {
    sbashBlobEngine->DeleteBlob(aTrans, blob);
    throw;
  }
  return blob;
}

// Adds a bit to an existing array, growing the blob if needed. The byte position is the bit number
// divided by 8, plus 4 for the header, and the mask picks the bit inside that byte: bit 10 gives p
// = 5 and m = 4.
void TzfSimpleBitArrayStorageHandlerTableEngine::SetBit(TzfBaseTransaction* aTrans, int64_t aRefNr, uint32_t aBit) {
  const uint32_t p = (aBit >> 3) + 4;
  const uint8_t m = static_cast<uint8_t>(1u << (aBit & 7));
  const uint32_t length = Length(aTrans, aRefNr);
  // A blob shorter than four bytes cannot even hold the count, so it is not a bit array.
  if (length < 4) KeyViolation();
  uint8_t byte = 0;
  if (p < length) {
    byte = ReadByte(aTrans, aRefNr, p);
    // Setting a bit twice is an error, not a no-op; otherwise the count would rise without a new
    // bit and no longer match the number of set bits.
    if (byte & m) KeyViolation();
  } else if (p > length) {
    // Fills the gap between the old end and the target byte, so the skipped bits read as clear.
    // With length 6 and bit 40, p is 9, so three zero bytes go to offsets 6 to 8 and the new byte
    // follows at 9. When p equals length there is no gap, and the write below simply appends.
    const std::vector<uint8_t> zeros(p - length, 0);
    sbashBlobEngine->Write(aTrans, aRefNr, length, static_cast<uint32_t>(zeros.size()), zeros.data());
  }
  byte = static_cast<uint8_t>(byte | m);
  sbashBlobEngine->Write(aTrans, aRefNr, p, 1, &byte);
  // The count is raised only after the duplicate check has passed, which keeps it equal to the
  // number of set bits.
  WriteCount(aTrans, aRefNr, ReadCount(aTrans, aRefNr) + 1);
}

// Removes a bit and returns true if that emptied the array. In that case the blob is gone, so the
// caller must stop using aRefNr. A bit beyond the end of the blob is a key violation, just like
// one that is not set.
bool TzfSimpleBitArrayStorageHandlerTableEngine::ClearBit(TzfBaseTransaction* aTrans, int64_t aRefNr, uint32_t aBit) {
  const uint32_t p = (aBit >> 3) + 4;
  const uint8_t m = static_cast<uint8_t>(1u << (aBit & 7));
  if (Length(aTrans, aRefNr) <= p) KeyViolation();
  // The bit is looked at before anything changes: clearing a bit that is not set must neither
  // drop the whole array (count 1) nor leave a lowered count behind.
  uint8_t byte = ReadByte(aTrans, aRefNr, p);
  if (!(byte & m)) KeyViolation();
  const uint32_t count = ReadCount(aTrans, aRefNr);
  // The bit is known to be set by now, so a count of 1 means it is the last one. Deleting the blob
  // avoids keeping an array with no bits; a new one then has to come from CreateNew.
  if (count <= 1) {
    sbashBlobEngine->DeleteBlob(aTrans, aRefNr);
    return true;
  }
  WriteCount(aTrans, aRefNr, count - 1);
  // The mask is inverted as an int, so the cast brings the result back to one byte: 0x14 with m =
  // 4 becomes 0x10. The blob keeps its length even if its last byte is now zero.
  byte = static_cast<uint8_t>(byte & ~m);
  sbashBlobEngine->Write(aTrans, aRefNr, p, 1, &byte);
  return false;
}

// Unlike SetBit and ClearBit, this treats a bit past the end as simply not set. The length test
// must stand first, because reading a byte outside the blob would throw.
bool TzfSimpleBitArrayStorageHandlerTableEngine::HasBit(TzfBaseTransaction* aTrans, int64_t aRefNr, uint32_t aBit) {
  const uint32_t p = (aBit >> 3) + 4;
  return Length(aTrans, aRefNr) > p && (ReadByte(aTrans, aRefNr, p) & (1u << (aBit & 7))) != 0;
}

// ---- Unit ----

namespace {

// Lists the concrete engine classes and ends with nullptr in place of a count. Abstract bases are
// left out since they cannot be created. A new concrete engine has to be added before the nullptr.
// The array is static, so the returned pointer stays valid after the call.
const TzfRegisterableClass* const* TableEngineClasses() {
  static const TzfRegisterableClass* const classes[] = {
      &TzfFulltextTableEngine::ClassInfo(),
      &TzfFulltextIndexTableEngine::ClassInfo(),
      &TzfTokenExtractorHubTableEngine::ClassInfo(),
      &TzfFieldTokenExtractorTableEngine::ClassInfo(),
      &TzfTokenFilterHubTableEngine::ClassInfo(),
      &TzfWideCharSeparatorTokenFilterTableEngine::ClassInfo(),
      &TzfCategorySeparatorTokenFilterTableEngine::ClassInfo(),
      &TzfLowercaseLocaleMappingTokenFilterTableEngine::ClassInfo(),
      &TzfUppercaseLocaleMappingTokenFilterTableEngine::ClassInfo(),
      &TzfCustomLocaleMappingTokenFilterTableEngine::ClassInfo(),
      &TzfPreComposeFoldStringTokenFilterTableEngine::ClassInfo(),
      &TzfDecomposeFoldStringTokenFilterTableEngine::ClassInfo(),
      &TzfCustomFoldStringTokenFilterTableEngine::ClassInfo(),
      &TzfTokenIndexHubTableEngine::ClassInfo(),
      &TzfSimpleBitArrayStorageHandlerTableEngine::ClassInfo(),
      &TzfBitArrayTokenIndexTableEngine::ClassInfo(),
      &TzfMainIndexTokenIndexTableEngine::ClassInfo(),
      nullptr};
  return classes;
}

void Start() {
  zfRegisterFulltextEngines(TableEngineClasses());
}

// Uses the same array as Start, so what is unregistered is exactly what was registered.
void Stop() { zfUnregisterFulltextEngines(TableEngineClasses()); }

}  // namespace

rtl::TUnitInit& zfseFulltextEngineTableUnit() {
  // The function-local static is constructed on the first call, and later calls return the same
  // object, so Start and Stop are tied to a single unit entry.
  static rtl::TUnitInit unit("zfseFulltextEngineTable", &Start, &Stop);
  return unit;
}

}  // namespace zf
