/*
 * Brings the token indexes of a full-text index up to date when a record is inserted, changed or
 * deleted. The token sources of the old and the new record are read into sorted lists without
 * duplicates; then either only the difference of the two is applied, or the old tokens all go out
 * before the new ones go in. The remaining tokens reach bpticeProcessToken one by one, which
 * builds the key and changes the B*-trees, and for bit arrays the arrays behind them. A hub hands
 * the same change to its child indexes in turn. Key buffers, index paths and the current location
 * are members reused from token to token, so an engine can work on only one update at a time.
 */
#include "index/zfseFulltextTokenIndex.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "dictionary/zfsdFieldDescriptor.h"
#include "dictionary/zfsdFieldsDescriptor.h"
#include "foundation/zfllErrors.h"
#include "index/zfsdKeyEngineToken.h"
#include "index/zfseIndicesEngineKind.h"
#include "index/zfsrIndexEngineBase.h"
#include "platform/rtl/rtlException.h"
#include "storage/zfsrFileImpl.h"

namespace zf {

namespace {

// Cannot collide with a real segment: those are a 32-bit location shifted right by 19, so 8191 at
// most.
constexpr uint16_t kSegmentIndexSegment = 0xFFFF;

// The first half of a UTF-16 pair; at the end of a token it means that the pair was cut in two.
bool IsHighSurrogate(char16_t aUnit) { return aUnit >= 0xD800 && aUnit <= 0xDBFF; }

// Cuts a token as its key does (zfTokenKeyUnits), and on until no high surrogate is left at its
// end: the key of the cut token is the cut token itself, so the token lists hold one entry per key
// (two tokens that build the same key are one token). A token of high surrogates alone becomes
// empty: no key holds it, and the engines leave it out.
class TzfTokenKeyCutTransformer : public TzfInterfacedObject, public IzfWideStringTransformer {
 public:
  explicit TzfTokenKeyCutTransformer(int32_t aMaxTokenSize) : tkctMaxTokenSize(aMaxTokenSize) {}
  // Both calls go on to the counter of TzfInterfacedObject, so references taken through the
  // interface and through the object keep the same instance alive.
  int32_t _AddRef() override { return TzfInterfacedObject::_AddRef(); }
  int32_t _Release() override { return TzfInterfacedObject::_Release(); }
  void Transform(const TzfWideString& aSource, TzfWideString& aResult) override {
    // If zfTokenKeyUnits keeps 3 units of an "a" followed by two high surrogates, the loop below
    // goes back to 1 and the result is "a".
    size_t units = aSource.empty() ? 0 : static_cast<size_t>(zfTokenKeyUnits(aSource, tkctMaxTokenSize));
    while (units > 0 && IsHighSurrogate(aSource[units - 1])) --units;
    aResult.assign(aSource.begin(), aSource.begin() + static_cast<std::ptrdiff_t>(units));
  }

 private:
  int32_t tkctMaxTokenSize;
};

// Whether no key holds aToken: an empty one (a word of high surrogates alone, once cut) or one
// whose key would keep no unit.
bool NoKeyHolds(const TzfWideString& aToken, int32_t aMaxTokenSize) {
  return aToken.empty() || zfTokenKeyUnits(aToken, aMaxTokenSize) <= 0;
}

// For failures that must stop the update, such as a key that was just found but cannot be deleted.
// A key that is merely missing goes to bpticeKeyNotStored instead, which lets the update go on.
[[noreturn]] void KeyViolation() { throw EzfBaseTokenIndexCursorEngineException(zfErrKeyViol); }

// The node store of an index engine of aIndices, inside aTrans.
TzfIndexNodeStore& StoreOf(TzfBaseIndicesEngine& aIndices, TzfBaseTransaction* aTrans, TzfBaseIndexEngine& aIndex) {
  // The indices engine belongs to the table and not to this cursor, so the transaction is set anew
  // each time before the store is taken.
  aIndices.SetTransaction(aTrans);
  return aIndices.Indices().Store(aIndex.bieIndexNumber);
}

}  // namespace

// ---- TzfUniqueTokenContainer ----

TzfUniqueTokenContainer::TzfUniqueTokenContainer(TzfBaseTokenSourceCursorEngine& aTokenSource,
                                                 PzfWideStringComparer aComparer, PzfWideStringTransformer aTransformer,
                                                 bool aCombined, bool aPerField,
                                                 const TzfFormerKeyTokens& aFormerKeyTokens)
    : utcComparer(std::move(aComparer)), utcTransformer(std::move(aTransformer)) {
  // Made even if no token follows. Two containers built with the same settings thus both have the
  // list or both lack it, and an old record with no tokens still compares as an empty list.
  if (aCombined) utcCombined = utcNewList();
  std::vector<TzfWideString> formers;
  // The same source may have been read before, since a hub gives one source to all its children;
  // without the reset a later child could miss tokens.
  aTokenSource.Reset();
  for (PzfToken t = aTokenSource.NextToken(); t; t = aTokenSource.NextToken()) {
    if (t->Token().empty()) continue;  // an empty token names nothing that a key could hold
    utcAdd(t->Token(), t->Field(), aCombined, aPerField);
    // Former keys are collected only if the caller passes a function for them, which the update
    // methods do for the old record alone: new tokens are stored under present keys only.
    if (!aFormerKeyTokens) continue;
    formers.clear();
    aFormerKeyTokens(t->Token(), formers);
    // Made at the first former token, so a null utcFormer means that there is nothing of the kind
    // to remove.
    if (!formers.empty() && !utcFormer)
      utcFormer.reset(new TzfUniqueTokenContainer(utcComparer, aCombined));
    for (const TzfWideString& f : formers) utcFormer->utcAdd(f, t->Field(), aCombined, aPerField);
  }
  // With both settings on, utcAdd has filled only the field lists, so the combined list is built
  // from them here. A token without a valid field is therefore in neither.
  if (aPerField && aCombined) {
    utcCombine();
    if (utcFormer) utcFormer->utcCombine();
  }
}

// Builds the container of former tokens, deliberately without a transformer: these tokens end in
// high surrogates, which the cutting transformer would strip again, and the old keys would not be
// found.
TzfUniqueTokenContainer::TzfUniqueTokenContainer(PzfWideStringComparer aComparer, bool aCombined)
    : utcComparer(std::move(aComparer)) {
  if (aCombined) utcCombined = utcNewList();
}

// Adds a token to its field's list or, without field lists, to the combined one. Field lists take
// precedence; the combined list is then left to utcCombine. A negative field names no list, so its
// token is dropped.
void TzfUniqueTokenContainer::utcAdd(const TzfWideString& aToken, int32_t aField, bool aCombined, bool aPerField) {
  if (aPerField) {
    if (aField < 0) return;
    // Slots are made up to the field's number: field 5 in an empty container gives six slots, of
    // which the first five stay null until a token of theirs arrives.
    if (static_cast<size_t>(aField) >= utcPerField.size()) utcPerField.resize(static_cast<size_t>(aField) + 1);
    auto& list = utcPerField[static_cast<size_t>(aField)];
    if (!list) list = utcNewList();
    list->Add(aToken);
  } else if (aCombined) {
    utcCombined->Add(aToken);
  }
}

// A token found in fields 2 and 4 enters the combined list once, because that list ignores
// duplicates. It must run after the last utcAdd.
void TzfUniqueTokenContainer::utcCombine() {
  for (const auto& list : utcPerField)
    if (list)
      for (int32_t i = 0; i < list->Count(); ++i) utcCombined->Add(list->Get(i));
}

TzfUniqueTokenContainer::~TzfUniqueTokenContainer() = default;

// The order by utcComparer is what the merge in bpticeProcessListDifference relies on, and
// ignoring duplicates gives one index change per distinct token, however often the word occurs in
// the record.
std::unique_ptr<TzfWideStringList> TzfUniqueTokenContainer::utcNewList() const {
  auto list = std::make_unique<TzfWideStringList>(utcComparer, utcTransformer);
  list->SetSorted(true);
  list->SetDuplicates(rtl::dupIgnore);
  return list;
}

// Null for a field outside the slots and for one without tokens; callers take null as "no tokens".
// The list stays the container's own.
TzfWideStringList* TzfUniqueTokenContainer::utcFieldList(int32_t aField) const {
  if (aField < 0 || static_cast<size_t>(aField) >= utcPerField.size()) return nullptr;
  return utcPerField[static_cast<size_t>(aField)].get();
}

// ---- TzfBaseTokenIndexCursorEngine ----

ZF_FT_ABSTRACT(TzfBaseTokenIndexCursorEngine, TzfBaseRegisterableEngine, &zfFamilyList<TzfBaseTokenIndexCursorEngine>)

std::unique_ptr<TzfBaseTokenIndexCursorEngine> TzfBaseTokenIndexCursorEngine::CreateFor(
    TzfFulltextIndexCursorEngine* aParent, TzfBaseTokenIndexTableEngine& aTableEngine,
    TzfBaseTokenSourceCursorEngine* aTokenSourceOld, TzfBaseTokenSourceCursorEngine* aTokenSourceNew) {
  // The choice goes by the table engine's class name with the endings TableEngine and
  // CursorEngine, so a new pair of classes has to keep to that naming and be listed in
  // TokenIndexEngineClasses.
  return zfMakeFulltextEngine<TzfBaseTokenIndexCursorEngine>(u"TokenIndex", aTableEngine.ClassName(), u"TableEngine",
                                                             u"CursorEngine", aParent, aTableEngine, aTokenSourceOld,
                                                             aTokenSourceNew);
}

TzfBaseTokenIndexCursorEngine::TzfBaseTokenIndexCursorEngine(TzfFulltextIndexCursorEngine* aParent,
                                                             TzfBaseTokenIndexTableEngine& aTableEngine,
                                                             TzfBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                             TzfBaseTokenSourceCursorEngine* aTokenSourceNew)
    : bticeParentFulltextIndexCursorEngine(aParent),
      bticeTokenIndexTableEngine(&aTableEngine),
      bticeTokenSourceOld(aTokenSourceOld),
      bticeTokenSourceNew(aTokenSourceNew) {
  // An index with filters of its own puts one filter chain over each source. Old and new get
  // separate chains because the two records are read independently.
  if (aTableEngine.btiteTokenFilterHub) {
    bticeTokenFilterHubOld =
        TzfTokenFilterHubCursorEngine::CreateHubFor(aParent, aTokenSourceOld, *aTableEngine.btiteTokenFilterHub);
    bticeTokenFilterHubNew =
        TzfTokenFilterHubCursorEngine::CreateHubFor(aParent, aTokenSourceNew, *aTableEngine.btiteTokenFilterHub);
    // From here on the members name the filtered sources, owned by the hubs above; the caller's
    // sources are still read through them and must outlive this engine.
    bticeTokenSourceOld = bticeTokenFilterHubOld.get();
    bticeTokenSourceNew = bticeTokenFilterHubNew.get();
  }
}

// Released in the reverse order of their creation. The source pointers may refer to these hubs, so
// nothing may read tokens after this.
TzfBaseTokenIndexCursorEngine::~TzfBaseTokenIndexCursorEngine() {
  bticeTokenFilterHubNew.reset();
  bticeTokenFilterHubOld.reset();
}

// The answer for a class that does not override the method: an error code is returned rather than
// thrown, and a hub passes it up as its own result.
uint32_t TzfBaseTokenIndexCursorEngine::bticeUpdateIndex(TzfBaseTransaction*, const uint8_t*, int64_t, const uint8_t*,
                                                         int64_t) {
  return EzfBaseException::zfSetMessage(zfErrNotSupported, u"bticeUpdateIndex is not supported by %s",
                                        {UnicodeString(ClassName())});
}

// ---- TzfTokenIndexHubCursorEngine ----

ZF_FT_CONCRETE(TzfTokenIndexHubCursorEngine, TzfBaseTokenIndexCursorEngine)

std::unique_ptr<TzfTokenIndexHubCursorEngine> TzfTokenIndexHubCursorEngine::CreateHubFor(
    TzfFulltextIndexCursorEngine* aParent, TzfTokenIndexHubTableEngine& aTableEngine,
    TzfBaseTokenSourceCursorEngine* aTokenSourceOld, TzfBaseTokenSourceCursorEngine* aTokenSourceNew) {
  auto r = TzfBaseTokenIndexCursorEngine::CreateFor(aParent, aTableEngine, aTokenSourceOld, aTokenSourceNew);
  // The cast is checked while r still owns the engine, so a wrong class is freed when the
  // exception leaves. Only after the check does ownership move to the narrower pointer.
  auto* hub = dynamic_cast<TzfTokenIndexHubCursorEngine*>(r.get());
  if (!hub) throw rtl::EInvalidCast(u"Invalid class typecast");
  r.release();
  return std::unique_ptr<TzfTokenIndexHubCursorEngine>(hub);
}

TzfTokenIndexHubCursorEngine::TzfTokenIndexHubCursorEngine(TzfFulltextIndexCursorEngine* aParent,
                                                           TzfBaseTokenIndexTableEngine& aTableEngine,
                                                           TzfBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                           TzfBaseTokenSourceCursorEngine* aTokenSourceNew)
    : TzfBaseTokenIndexCursorEngine(aParent, aTableEngine, aTokenSourceOld, aTokenSourceNew),
      tihceTokenIndexHubTableEngine(&dynamic_cast<TzfTokenIndexHubTableEngine&>(aTableEngine)) {
  // The children get the member sources, not the constructor's arguments, so the hub's own filters
  // run before those of a child.
  for (int32_t i = 0; i < tihceTokenIndexHubTableEngine->TokenIndexCount(); ++i) {
    tihceTokenIndexs.push_back(CreateFor(aParent, tihceTokenIndexHubTableEngine->TokenIndex(i), bticeTokenSourceOld,
                                         bticeTokenSourceNew));
    // Set only after the child is built, so a child's constructor still sees no parent hub.
    tihceTokenIndexs.back()->bticeParentTokenIndexHubCursorEngine = this;
  }
}

// Children go from the last to the first, and before the base class frees the filter hubs their
// sources may point to.
TzfTokenIndexHubCursorEngine::~TzfTokenIndexHubCursorEngine() {
  while (!tihceTokenIndexs.empty()) tihceTokenIndexs.pop_back();
}

uint32_t TzfTokenIndexHubCursorEngine::bticeUpdateIndex(TzfBaseTransaction* aTrans, const uint8_t* aOldRecord,
                                                        int64_t aOldRefNr, const uint8_t* aNewRecord,
                                                        int64_t aNewRefNr) {
  // The first code other than 0 ends the run and is returned; the children after it are not
  // called, and what those before it changed stays in aTrans.
  for (auto& index : tihceTokenIndexs)
    if (const uint32_t r = index->bticeUpdateIndex(aTrans, aOldRecord, aOldRefNr, aNewRecord, aNewRefNr)) return r;
  return 0;
}

// ---- TzfBaseProcessingTokenIndexCursorEngine ----

ZF_FT_ABSTRACT(TzfBaseProcessingTokenIndexCursorEngine, TzfBaseTokenIndexCursorEngine, nullptr)

void TzfBaseProcessingTokenIndexCursorEngine::bpticeSetUp() {
  // Chooses how tokens are compared and cut. It must run at the end of a derived constructor,
  // since bpticeMaxTokenSize reads the key engines set there.
  TzfLocaleDescriptor* locale = bticeTokenIndexTableEngine->btiteTokenIndexDescriptor->GetUsedLocaleDescriptor();
  const int32_t max = bpticeMaxTokenSize();
  // The size is 0 when a bit-array index has no key engine at all; the lower bound of 1 keeps the
  // transformer valid in that case.
  auto cut = PzfWideStringTransformer(RefPtr<TzfTokenKeyCutTransformer>::Create(std::max(1, max)));
  if (locale && locale->ldLocale != 0) {
    // The index's own flags and those of the locale are joined, so either one can turn a
    // comparison option on. bpticePreCut stays null here, as tokens are not precomposed under a
    // locale.
    bpticeComparer = PzfWideStringComparer(RefPtr<TzfWideStringCompareStringWComparer>::Create(
        locale->ldLocale, bpticeCompareFlags() | static_cast<uint32_t>(locale->GetFlags())));
    bpticeTransformer = cut;
  } else {
    bpticeComparer = PzfWideStringComparer(RefPtr<TzfWideStringByteComparer>::Create());
    bpticePreCut = PzfWideStringTransformer(RefPtr<TzfWideStringPreComposeTransformer>::Create());
    // The order counts. With a limit of 4 units, "cafe" followed by the combining accent U+0301
    // has 5: composed first it is "café" with 4 units and stays whole, while cutting first would
    // lose the accent.
    bpticeTransformer = PzfWideStringTransformer(
        RefPtr<TzfWideStringTransformerHub>::Create(std::vector<PzfWideStringTransformer>{bpticePreCut, cut}));
  }
}

// Works out the longer forms under which a token ending in several high surrogates may stand in an
// index from earlier cuts, and appends them to aTokens. The present form is not among them; it is
// in the normal lists.
void TzfBaseProcessingTokenIndexCursorEngine::bpticeFormerKeyTokens(const TzfWideString& aToken,
                                                                    std::vector<TzfWideString>& aTokens) const {
  // Two high surrogates side by side are what a word needs for such keys; precomposing makes none.
  const auto twoHighs = std::adjacent_find(aToken.begin(), aToken.end(), [](char16_t a, char16_t b) {
    return IsHighSurrogate(a) && IsHighSurrogate(b);
  });
  if (twoHighs == aToken.end()) return;
  TzfWideString word = aToken;
  // Repeats the steps of the present transformer up to the cut, so that the former forms start
  // from the same text.
  if (bpticePreCut) bpticePreCut->Transform(aToken, word);
  const auto max = static_cast<size_t>(std::max(1, bpticeMaxTokenSize()));
  // A plain cut by length, which leaves high surrogates at the end; they are what the count below
  // looks for.
  if (word.size() > max) word.resize(max);
  size_t highs = 0;
  while (highs < word.size() && IsHighSurrogate(word[word.size() - 1 - highs])) ++highs;
  // For an "a" and three high surrogates with a limit of 4, highs is 3 and the loop adds two
  // forms, of 4 and of 3 units. A single high surrogate at the end adds none.
  for (size_t dropped = 0; dropped + 1 < highs; ++dropped)
    aTokens.emplace_back(word.begin(), word.end() - static_cast<std::ptrdiff_t>(dropped));
}

// Takes out the present keys first and then the former ones, if there are any. Former forms are
// only candidates, so a miss among them is expected and must not fill the log.
void TzfBaseProcessingTokenIndexCursorEngine::bpticeRemoveContainer(TzfBaseTransaction* aTrans,
                                                                    const TzfUniqueTokenContainer& aContainer,
                                                                    int64_t aContext) {
  bpticeProcessContainer(aTrans, aContainer, false, aContext);
  if (!aContainer.utcFormer) return;
  bpticeFormerKeys = true;
  try {
    bpticeProcessContainer(aTrans, *aContainer.utcFormer, false, aContext);
  } catch (...) {
    // The flag has to be reset on an exception too, or later misses of present keys would go
    // unreported by this engine.
    bpticeFormerKeys = false;
    throw;
  }
  bpticeFormerKeys = false;
}

// Reports a key that was expected but not found, or a reverse key that was not stored, as a
// warning and returns, so a gap in the index does not block the change of the record itself.
// Silent while former keys are being removed.
void TzfBaseProcessingTokenIndexCursorEngine::bpticeKeyNotStored(const UnicodeString& aWhat) const {
  if (bpticeFormerKeys) return;
  const UnicodeString index =
      bticeParentFulltextIndexCursorEngine->ficeFulltextIndexTableEngine->fiteFulltextIndexDescriptor->fidName;
  zfWriteStorageLog(u"Full-text index \"" + index + u"\": " + aWhat + u"; the record's change goes on without it",
                    zfErrKeyViol, lpWarn, u"Fulltext");
}

// Either lookup may give null; bpticeLocation then answers false for any record.
void TzfBaseProcessingTokenIndexCursorEngine::bpticeFindLocationField() {
  TzfFulltextIndexDescriptor* index =
      bticeParentFulltextIndexCursorEngine->ficeFulltextIndexTableEngine->fiteFulltextIndexDescriptor;
  bpticeFieldsDescriptor = index->FindRelated<TzfFieldsDescriptor>();
  bpticeLocationField = index->LocationField();
}

// Reads the record's location number. On False aLocation is 0: the bit-array index then treats
// that side as having no tokens, while the main index ignores the answer and uses the 0.
bool TzfBaseProcessingTokenIndexCursorEngine::bpticeLocation(const uint8_t* aRecord, uint32_t& aLocation) const {
  aLocation = 0;
  if (!aRecord || !bpticeFieldsDescriptor || !bpticeLocationField) return false;
  const uint8_t* data = bpticeFieldsDescriptor->GetRecordFieldForFilter(bpticeLocationField->fdNumber, aRecord);
  if (!data) return false;
  // Little-endian. The top byte is converted before the shift, since shifting a value of 128 or
  // more by 24 would not fit a signed int. Bytes 01 00 08 00 give $00080001, which is 524289.
  aLocation = static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16) | static_cast<uint32_t>(data[3]) << 24;
  return true;
}

void TzfBaseProcessingTokenIndexCursorEngine::bpticeProcessList(TzfBaseTransaction* aTrans,
                                                                const TzfWideStringList* aList, bool aInsert,
                                                                int64_t aContext, int32_t aField) {
  if (!aList) return;
  for (int32_t i = 0; i < aList->Count(); ++i) bpticeProcessToken(aTrans, aList->Get(i), aInsert, aContext, aField);
}

void TzfBaseProcessingTokenIndexCursorEngine::bpticeProcessListDifference(TzfBaseTransaction* aTrans,
                                                                          const TzfWideStringList* aOld,
                                                                          const TzfWideStringList* aNew,
                                                                          int64_t aContext, int32_t aField) {
  // With one list missing, the other side is handled whole: a field with tokens only in the old
  // record has them all removed, one with tokens only in the new record has them all inserted.
  if (!aOld || !aNew) {
    bpticeProcessList(aTrans, aOld, false, aContext, aField);
    bpticeProcessList(aTrans, aNew, true, aContext, aField);
    return;
  }
  // Merges two lists sorted by bpticeComparer. Old "a", "c" against new "b", "c" removes "a",
  // inserts "b" and leaves "c" alone, so unchanged words cost no index access. A comparer other
  // than the one that sorted the lists would break this.
  int32_t i = 0, j = 0;
  while (i < aOld->Count() && j < aNew->Count()) {
    const int8_t c = bpticeComparer->CompareWideStrings(aOld->Get(i), aNew->Get(j));
    if (c < 0) {
      bpticeProcessToken(aTrans, aOld->Get(i++), false, aContext, aField);
    } else if (c > 0) {
      bpticeProcessToken(aTrans, aNew->Get(j++), true, aContext, aField);
    } else {
      ++i;
      ++j;
    }
  }
  // At most one of these two loops has anything left to do.
  for (; i < aOld->Count(); ++i) bpticeProcessToken(aTrans, aOld->Get(i), false, aContext, aField);
  for (; j < aNew->Count(); ++j) bpticeProcessToken(aTrans, aNew->Get(j), true, aContext, aField);
}

void TzfBaseProcessingTokenIndexCursorEngine::bpticeProcessDifference(TzfBaseTransaction* aTrans,
                                                                      const TzfUniqueTokenContainer& aOld,
                                                                      const TzfUniqueTokenContainer& aNew,
                                                                      int64_t aContext) {
  // Field -1 stands for the combined list, whose keys belong to no single field.
  bpticeProcessListDifference(aTrans, aOld.utcCombined.get(), aNew.utcCombined.get(), aContext, -1);
  const int32_t highest = std::max(aOld.HighestField(), aNew.HighestField());
  // A bit-array key takes the field as a 16-bit number, so the highest field is checked before the
  // loop starts.
  if (highest > INT16_MAX) rtl::RaiseRangeError();
  for (int32_t f = 0; f <= highest; ++f)
    bpticeProcessListDifference(aTrans, aOld.utcFieldList(f), aNew.utcFieldList(f), aContext, f);
}

// Inserts or removes all tokens of one record without comparing: first the combined list, then the
// fields in rising order, as bpticeProcessDifference does.
void TzfBaseProcessingTokenIndexCursorEngine::bpticeProcessContainer(TzfBaseTransaction* aTrans,
                                                                     const TzfUniqueTokenContainer& aContainer,
                                                                     bool aInsert, int64_t aContext) {
  bpticeProcessList(aTrans, aContainer.utcCombined.get(), aInsert, aContext, -1);
  if (aContainer.HighestField() > INT16_MAX) rtl::RaiseRangeError();
  for (int32_t f = 0; f <= aContainer.HighestField(); ++f)
    bpticeProcessList(aTrans, aContainer.utcFieldList(f), aInsert, aContext, f);
}

// ---- TzfBitArrayTokenIndexCursorEngine ----

ZF_FT_CONCRETE(TzfBitArrayTokenIndexCursorEngine, TzfBaseProcessingTokenIndexCursorEngine)

TzfBitArrayTokenIndexCursorEngine::TzfBitArrayTokenIndexCursorEngine(TzfFulltextIndexCursorEngine* aParent,
                                                                     TzfBaseTokenIndexTableEngine& aTableEngine,
                                                                     TzfBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                                     TzfBaseTokenSourceCursorEngine* aTokenSourceNew)
    : TzfBaseProcessingTokenIndexCursorEngine(aParent, aTableEngine, aTokenSourceOld, aTokenSourceNew),
      baticeBitArrayTokenIndexTableEngine(&dynamic_cast<TzfBitArrayTokenIndexTableEngine&>(aTableEngine)) {
  const TzfBitArrayTokenIndexDescriptor& d = *baticeBitArrayTokenIndexTableEngine->batiteBitArrayTokenIndexDescriptor;
  baticePerFieldIndex = d.batidPerFieldIndex;
  baticePerLocationIndex = d.batidPerLocationIndex;
  baticeSegmentIndex = d.batidSegmentIndex;
  bpticeFindLocationField();
  // With neither setting on, no engine is taken and the storage handler stays null, which makes
  // bticeUpdateIndex return at once.
  if (baticePerFieldIndex || baticePerLocationIndex) {
    baticeIndexEngine = baticeBitArrayTokenIndexTableEngine->batiteIndexEngine;
    baticeReverseIndexEngine = baticeBitArrayTokenIndexTableEngine->batiteReverseIndexEngine;
    if (baticeIndexEngine || baticeReverseIndexEngine)
      baticeBitArrayStorageHandlerTableEngine =
          baticeBitArrayTokenIndexTableEngine->batiteBitArrayStorageHandlerTableEngine.get();
    if (baticeIndexEngine) {
      baticeIndexPath = baticeIndexEngine->CreateIndexPath();
      baticeKeyEngine = dynamic_cast<TzfBitArrayTokenKeyEngine*>(baticeIndexEngine->bieKeyEngine.get());
      if (!baticeKeyEngine) throw rtl::EInvalidCast(u"Invalid class typecast");
      // The buffer comes from this key engine and has to go back to the same one, as the
      // destructor does.
      baticeKeyBuffer = baticeKeyEngine->AllocKey();
    }
    if (baticeReverseIndexEngine) {
      baticeReverseIndexPath = baticeReverseIndexEngine->CreateIndexPath();
      baticeReverseKeyEngine = dynamic_cast<TzfBitArrayTokenKeyEngine*>(baticeReverseIndexEngine->bieKeyEngine.get());
      if (!baticeReverseKeyEngine) throw rtl::EInvalidCast(u"Invalid class typecast");
      baticeReverseKeyBuffer = baticeReverseKeyEngine->AllocKey();
    }
  }
  // Last, because the token size it asks for comes from the key engines found above.
  bpticeSetUp();
}

TzfBitArrayTokenIndexCursorEngine::~TzfBitArrayTokenIndexCursorEngine() {
  baticeIndexPath.reset();
  baticeReverseIndexPath.reset();
  if (baticeKeyBuffer) baticeKeyEngine->FreeKey(baticeKeyBuffer);
  if (baticeReverseKeyBuffer) baticeReverseKeyEngine->FreeKey(baticeReverseKeyBuffer);
}

// Takes the limit from the forward tree if there is one, otherwise from the reverse tree; 0 means
// that there is no tree and no update will be done.
int32_t TzfBitArrayTokenIndexCursorEngine::bpticeMaxTokenSize() const {
  if (baticeKeyEngine) return baticeKeyEngine->batkeMaxTokenSize;
  if (baticeReverseKeyEngine) return baticeReverseKeyEngine->batkeMaxTokenSize;
  return 0;
}

uint32_t TzfBitArrayTokenIndexCursorEngine::bticeUpdateIndex(TzfBaseTransaction* aTrans, const uint8_t* aOldRecord,
                                                             int64_t, const uint8_t* aNewRecord, int64_t) {
  if (!baticeBitArrayStorageHandlerTableEngine) return 0;
  uint32_t oldLocation = 0, newLocation = 0;
  // The location field alone says which bit stands for a record; the record numbers passed in are
  // not used. A side without a readable location gets no container and so no index change.
  const bool hasOld = bpticeLocation(aOldRecord, oldLocation);
  const bool hasNew = bpticeLocation(aNewRecord, newLocation);
  std::unique_ptr<TzfUniqueTokenContainer> oldTokens, newTokens;
  if (hasOld)
    oldTokens = std::make_unique<TzfUniqueTokenContainer>(*bticeTokenSourceOld, bpticeComparer, bpticeTransformer,
                                                          baticePerLocationIndex, baticePerFieldIndex,
                                                          bpticeFormerKeyTokensOf());
  if (hasNew)
    newTokens = std::make_unique<TzfUniqueTokenContainer>(*bticeTokenSourceNew, bpticeComparer, bpticeTransformer,
                                                          baticePerLocationIndex, baticePerFieldIndex);
  // Keys of earlier cuts may stand where the difference expects the keys of now: all out, all in.
  if (hasOld && hasNew && oldLocation == newLocation && !oldTokens->HasFormerKeyTokens()) {
    // Same location on both sides means the same bit, so only tokens that came or went need work.
    bpticeProcessDifference(aTrans, *oldTokens, *newTokens, oldLocation);
  } else {
    // Removal must come first. If the location is unchanged, a token in both lists would otherwise
    // find its bit already set, which SetBit answers with a key violation.
    if (oldTokens) bpticeRemoveContainer(aTrans, *oldTokens, oldLocation);
    if (newTokens) bpticeProcessContainer(aTrans, *newTokens, true, newLocation);
  }
  return 0;
}

// Sets or clears one bit in the token's array for a segment. aIndex is the tree that is searched;
// aOther, if given, is a second tree whose key refers to the same array. The answer is True only
// when an array was created or deleted, which tells the caller to update the segment array as
// well.
bool TzfBitArrayTokenIndexCursorEngine::ProcessBit(TzfBaseTransaction* aTrans, TzfBaseIndexEngine* aIndex,
                                                   TzfBitArrayTokenKeyEngine* aKeyEngine, uint8_t* aKey,
                                                   TzfBaseIndexPath* aPath, TzfBaseIndexEngine* aOther,
                                                   TzfBitArrayTokenKeyEngine* aOtherKeyEngine, uint8_t* aOtherKey,
                                                   TzfBaseIndexPath* aOtherPath, uint16_t aSegment,
                                                   const TzfWideString& aToken, int16_t aField, uint32_t aBit,
                                                   bool aInsert) {
  TzfBaseIndicesEngine& indices =
      *baticeBitArrayTokenIndexTableEngine->btiteParentFulltextIndexTableEngine->fiteParentFulltextTableEngine
           ->ftteIndicesEngine;
  TzfBaseBitArrayStorageHandlerTableEngine& storage = *baticeBitArrayStorageHandlerTableEngine;
  // Looks for the first equal key and leaves its position and array number in the path, which the
  // later insert and delete calls use.
  const auto find = [&](TzfBaseIndexEngine& aEngine, const uint8_t* aSought, TzfBaseIndexPath& aAt) {
    return aEngine.FindKey(StoreOf(indices, aTrans, aEngine), aSought, 0, 0, 0, aAt, skaEqualFirst, nullptr);
  };
  // The buffer still holds the previous token's key, so it is cleared before the new one is built.
  aKeyEngine->ClearKey(aKey);
  aKeyEngine->InternalBuildKey(aSegment, aToken, aField, aKey);
  if (aOther) {
    aOtherKeyEngine->ClearKey(aOtherKey);
    aOtherKeyEngine->InternalBuildKey(aSegment, aToken, aField, aOtherKey);
  }
  const bool found = find(*aIndex, aKey, *aPath);
  if (aInsert) {
    if (found) {
      // The array exists, so both trees already refer to it and only the bit changes.
      storage.SetBit(aTrans, aPath->RefNr, aBit);
      return false;
    }
    // The token's first bit in this segment: a new array, entered in both trees under the same
    // number.
    const int64_t blob = storage.CreateNew(aTrans, aBit);
    if (!aIndex->InsertKey(StoreOf(indices, aTrans, *aIndex), aKey, blob, aPath)) KeyViolation();
    // A reverse key another array holds can only be one stored before reverse keys told every
    // token apart (the other token's): it stays that token's, and this token goes without one.
    if (aOther && !aOther->InsertKey(StoreOf(indices, aTrans, *aOther), aOtherKey, blob, aOtherPath))
      bpticeKeyNotStored(u"the reverse key " + aOtherKeyEngine->KeyAsString(aOtherKey) + u" of array " +
                         rtl::IntToStr(blob) + u" is another array's");
    return true;
  }
  // The array that holds the bit: under the key, or for a reverse-only index under the key a
  // reverse tree once shared with another token.
  bool holds = found && storage.HasBit(aTrans, aPath->RefNr, aBit);
  // This overwrites aKey on purpose: if the bit is found under the shared key, aKey and aPath
  // describe that entry, and the deletion below removes the right one.
  if (!holds && aKeyEngine->InternalBuildSharedReverseKey(aSegment, aToken, aField, aKey))
    holds = find(*aIndex, aKey, *aPath) && storage.HasBit(aTrans, aPath->RefNr, aBit);
  // With no array holding the bit there is nothing to clear. False also keeps the caller from
  // touching the segment array.
  if (!holds) {
    bpticeKeyNotStored(u"no array of token \"" + zfWideStringToUnicodeString(aToken) + u"\" (segment " +
                       rtl::IntToStr(aSegment) + u", field " + rtl::IntToStr(aField) + u") holds bit " +
                       rtl::IntToStr(aBit));
    return false;
  }
  // Kept aside because the path is handed on to DeleteKey, while the number is still needed for
  // the other tree.
  const int64_t blob = aPath->RefNr;
  // While other bits remain, the array and its keys stay. Only when the last bit goes, and the
  // array with it, are the keys deleted too.
  if (!storage.ClearBit(aTrans, blob, aBit)) return false;
  if (!aIndex->DeleteKey(StoreOf(indices, aTrans, *aIndex), aKey, blob, aPath)) KeyViolation();
  if (aOther) {
    // The reverse key of the same array: the token's own, or the one it once shared.
    bool own = find(*aOther, aOtherKey, *aOtherPath) && aOtherPath->RefNr == blob;
    // The array number is compared as well, because an equal reverse key may belong to another
    // token's array and must then be left alone.
    if (!own && aOtherKeyEngine->InternalBuildSharedReverseKey(aSegment, aToken, aField, aOtherKey))
      own = find(*aOther, aOtherKey, *aOtherPath) && aOtherPath->RefNr == blob;
    if (!own)
      bpticeKeyNotStored(u"no reverse key of token \"" + zfWideStringToUnicodeString(aToken) + u"\" refers to array " +
                         rtl::IntToStr(blob));
    else if (!aOther->DeleteKey(StoreOf(indices, aTrans, *aOther), aOtherKey, blob, aOtherPath))
      KeyViolation();
  }
  return true;
}

void TzfBitArrayTokenIndexCursorEngine::bpticeProcessToken(TzfBaseTransaction* aTrans, const TzfWideString& aToken,
                                                           bool aInsert, int64_t aContext, int32_t aField) {
  const auto location = static_cast<uint32_t>(aContext);
  // The upper 13 bits of the location choose the array and the lower 19 the bit in it. Location
  // 1500000 gives segment 2 and bit 451424. An array thus has at most 524288 bits, or 65540 bytes
  // with its count.
  uint16_t segment = static_cast<uint16_t>(location >> 19);
  uint32_t bit = location & 0x7FFFF;
  // Checked before the cast to 16 bits, so that a field out of range cannot turn into another
  // field's key; -1 for the combined list passes.
  if (aField < INT16_MIN || aField > INT16_MAX) rtl::RaiseRangeError();
  const auto field = static_cast<int16_t>(aField);
  // A token the keys cannot hold (high surrogates alone) is left out on both sides alike.
  if (NoKeyHolds(aToken, bpticeMaxTokenSize())) return;
  // Runs twice at most. If the first record of a token in segment 2 creates that array, the second
  // pass sets bit 2 in the token's array of segment $FFFF; emptying the array later clears it
  // again.
  for (;;) {
    bool again = false;
    // One call serves both trees, since they share the array; a second call for the reverse tree
    // would set the same bit twice. The reverse tree leads only when it is the only one.
    if (baticeIndexEngine)
      again = ProcessBit(aTrans, baticeIndexEngine, baticeKeyEngine, baticeKeyBuffer, baticeIndexPath.get(),
                         baticeReverseIndexEngine, baticeReverseKeyEngine, baticeReverseKeyBuffer,
                         baticeReverseIndexPath.get(), segment, aToken, field, bit, aInsert);
    else if (baticeReverseIndexEngine)
      again = ProcessBit(aTrans, baticeReverseIndexEngine, baticeReverseKeyEngine, baticeReverseKeyBuffer,
                         baticeReverseIndexPath.get(), nullptr, nullptr, nullptr, nullptr, segment, aToken, field, bit,
                         aInsert);
    // The segment's array came or went: its bit in the token's array of segment $FFFF follows.
    if (!again || !baticeSegmentIndex || segment == kSegmentIndexSegment) return;
    bit = segment;
    segment = kSegmentIndexSegment;
  }
}

// ---- TzfMainIndexTokenIndexCursorEngine ----

ZF_FT_CONCRETE(TzfMainIndexTokenIndexCursorEngine, TzfBaseProcessingTokenIndexCursorEngine)

TzfMainIndexTokenIndexCursorEngine::TzfMainIndexTokenIndexCursorEngine(TzfFulltextIndexCursorEngine* aParent,
                                                                       TzfBaseTokenIndexTableEngine& aTableEngine,
                                                                       TzfBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                                       TzfBaseTokenSourceCursorEngine* aTokenSourceNew)
    : TzfBaseProcessingTokenIndexCursorEngine(aParent, aTableEngine, aTokenSourceOld, aTokenSourceNew),
      miticeMainIndexTokenIndexTableEngine(&dynamic_cast<TzfMainIndexTokenIndexTableEngine&>(aTableEngine)),
      miticeIndexEngine(miticeMainIndexTokenIndexTableEngine->mititeMainIndexEngine) {
  // The path, the key engine and the buffer must be in place before bpticeSetUp at the end, which
  // asks the key engine for the token size.
  miticeIndexPath = miticeIndexEngine->CreateIndexPath();
  miticeKeyEngine = dynamic_cast<TzfMainIndexTokenKeyEngine*>(miticeIndexEngine->bieKeyEngine.get());
  if (!miticeKeyEngine) throw rtl::EInvalidCast(u"Invalid class typecast");
  miticeKeyBuffer = miticeKeyEngine->AllocKey();
  // Without a location in the keys the field is not looked up, and miticeCurrentLocation is 0 in
  // every update.
  if (miticeKeyEngine->mitkeIncludeLocation) bpticeFindLocationField();
  bpticeSetUp();
}

TzfMainIndexTokenIndexCursorEngine::~TzfMainIndexTokenIndexCursorEngine() {
  miticeIndexPath.reset();
  if (miticeKeyBuffer) miticeKeyEngine->FreeKey(miticeKeyBuffer);
}

// Has an effect only with a locale: bpticeSetUp does not pass these flags to the byte comparer.
uint32_t TzfMainIndexTokenIndexCursorEngine::bpticeCompareFlags() const {
  return miticeMainIndexTokenIndexTableEngine->mititeMainIndexTokenIndexDescriptor->mitidIgnoreCase ? 1u : 0u;
}

int32_t TzfMainIndexTokenIndexCursorEngine::bpticeMaxTokenSize() const { return miticeKeyEngine->mitkeMaxTokenSize; }

// Inserts or deletes the key of one token. Here aContext is the record number, so the location, if
// the keys include it, comes from miticeCurrentLocation, which has to be set beforehand. The field
// is ignored, as this index uses only the combined list.
void TzfMainIndexTokenIndexCursorEngine::bpticeProcessToken(TzfBaseTransaction* aTrans, const TzfWideString& aToken,
                                                            bool aInsert, int64_t aContext, int32_t) {
  if (NoKeyHolds(aToken, miticeKeyEngine->mitkeMaxTokenSize)) return;
  miticeKeyEngine->ClearKey(miticeKeyBuffer);
  miticeKeyEngine->InternalBuildKey(aToken, miticeCurrentLocation, miticeKeyBuffer);
  TzfBaseIndicesEngine& indices =
      *miticeMainIndexTokenIndexTableEngine->btiteParentFulltextIndexTableEngine->fiteParentFulltextTableEngine
           ->ftteMainIndicesEngine;
  TzfIndexNodeStore& store = StoreOf(indices, aTrans, *miticeIndexEngine);
  if (aInsert) {
    // A refused insert stops the update, while a key missing on deletion is only logged: the
    // record is leaving that key anyway.
    if (!miticeIndexEngine->InsertKey(store, miticeKeyBuffer, aContext, miticeIndexPath.get())) KeyViolation();
  } else if (!miticeIndexEngine->DeleteKey(store, miticeKeyBuffer, aContext, miticeIndexPath.get())) {
    bpticeKeyNotStored(u"no key " + miticeKeyEngine->KeyAsString(miticeKeyBuffer) + u" of record " +
                       rtl::IntToStr(aContext) + u" in its index");
  }
}

uint32_t TzfMainIndexTokenIndexCursorEngine::bticeUpdateIndex(TzfBaseTransaction* aTrans, const uint8_t* aOldRecord,
                                                              int64_t aOldRefNr, const uint8_t* aNewRecord,
                                                              int64_t aNewRefNr) {
  // A record number of 0 or a null record means that this side does not exist, so an insertion has
  // no old side and a deletion no new one.
  bool hasOld = aOldRefNr != 0 && aOldRecord;
  bool hasNew = aNewRefNr != 0 && aNewRecord;
  // The index holds only records that match its filter. A change that moves a record out of the
  // filter thus becomes a plain removal, and one that moves it in a plain insertion.
  if (TzfBaseFilterEngine* filter = miticeKeyEngine->bkeFilter.get()) {
    if (hasOld && !filter->MatchesBuffer(aOldRecord)) hasOld = false;
    if (hasNew && !filter->MatchesBuffer(aNewRecord)) hasNew = false;
  }
  uint32_t oldLocation = 0, newLocation = 0;
  if (miticeKeyEngine->mitkeIncludeLocation) {
    // The answer is not needed: an unreadable location counts as 0 when the key is stored and
    // again when it is removed, so both build the same key.
    if (hasOld) bpticeLocation(aOldRecord, oldLocation);
    if (hasNew) bpticeLocation(aNewRecord, newLocation);
  }
  std::unique_ptr<TzfUniqueTokenContainer> oldTokens, newTokens;
  if (hasOld)
    oldTokens = std::make_unique<TzfUniqueTokenContainer>(*bticeTokenSourceOld, bpticeComparer, bpticeTransformer, true,
                                                          false, bpticeFormerKeyTokensOf());
  if (hasNew)
    newTokens = std::make_unique<TzfUniqueTokenContainer>(*bticeTokenSourceNew, bpticeComparer, bpticeTransformer, true,
                                                          false);
  // Record number and location are part of each entry. If either differs, even unchanged words
  // need new entries, and the shortcut by difference does not apply.
  if (hasOld && hasNew && aOldRefNr == aNewRefNr && oldLocation == newLocation && !oldTokens->HasFormerKeyTokens()) {
    miticeCurrentLocation = newLocation;
    bpticeProcessDifference(aTrans, *oldTokens, *newTokens, aNewRefNr);
  } else {
    if (oldTokens) {
      // The old keys were built with the old location, so it has to be in place before the
      // removal, and the new one before the insertion. Removing first also avoids inserting an
      // entry that still stands.
      miticeCurrentLocation = oldLocation;
      bpticeRemoveContainer(aTrans, *oldTokens, aOldRefNr);
    }
    if (newTokens) {
      miticeCurrentLocation = newLocation;
      bpticeProcessContainer(aTrans, *newTokens, true, aNewRefNr);
    }
  }
  return 0;
}

// ---- Unit ----

namespace {

// Ends with a null pointer in place of a count. The abstract classes are not listed, as no engine
// is made from them. The array is built on the first call, so ClassInfo is not needed during
// static initialisation.
const TzfRegisterableClass* const* TokenIndexEngineClasses() {
  static const TzfRegisterableClass* const classes[] = {&TzfTokenIndexHubCursorEngine::ClassInfo(),
                                                        &TzfBitArrayTokenIndexCursorEngine::ClassInfo(),
                                                        &TzfMainIndexTokenIndexCursorEngine::ClassInfo(), nullptr};
  return classes;
}

// Start and Stop use the same list, so exactly what was registered is taken out again.
void Start() { zfRegisterFulltextEngines(TokenIndexEngineClasses()); }
void Stop() { zfUnregisterFulltextEngines(TokenIndexEngineClasses()); }

}  // namespace

// The unit object is made on the first call and is the same one afterwards. CreateFor can find
// these cursor engines only once Start has run.
rtl::TUnitInit& zfseFulltextTokenIndexUnit() {
  static rtl::TUnitInit unit("zfseFulltextTokenIndex", &Start, &Stop);
  return unit;
}

}  // namespace zf
