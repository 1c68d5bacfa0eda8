/*
 * Enforces references between tables while records of a source cursor are inserted, changed or
 * deleted. TzfRefIntegrityEngine passes each event to its TzfReferenceEngine objects. A reference
 * turns the record's fields into a key range on its target cursor and runs the actions mapped to
 * that event on the range, to block, cascade, clear, set defaults or require a match. BeginAction
 * and EndAction bracket the events, so that a close request cannot free a target cursor in use.
 * Descriptors choose the engine classes through registries filled by StartRefIntEngines. Results
 * travel as error codes, setup failures as exceptions.
 */
#include "server/zfseRefIntEngine.h"

#include <array>
#include <atomic>
#include <utility>

#include "dictionary/zfsdAbstractCursor.h"
#include "dictionary/zfsdFieldsDescriptor.h"
#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdKeyDescriptor.h"
#include "dictionary/zfsdTableDescriptor.h"
#include "foundation/zfllErrors.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTableCursor.h"

namespace zf {

namespace {

// The engine class of a descriptor in aFamily's registry, kept in aCache once found. None
// registered raises TException 15503 with the family word.
template <class TClass, class TException>
const TClass& CachedClass(std::atomic<const TzfRegisterableClass*>& aCache, const TzfRegisterableClass& aFamily,
                          const char16_t* aDescriptorClassName, const char16_t* aFamilyWord) {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the finished class object. Threads that meet here on an empty cache each do the lookup
  // and store their result. An empty cache gives nullptr, which dynamic_cast passes through as
  // nullptr.
  if (const auto* cached = dynamic_cast<const TClass*>(aCache.load(std::memory_order_acquire))) return *cached;
  const UnicodeString name = zfEngineNameForDescriptor(aDescriptorClassName);
  const TClass* cls = zfFindEngineClass<TClass>(aFamily, name);
  // A class without a Create function, such as the family bases registered with nullptr, counts as
  // not found because it cannot build an engine.
  if (!cls || !cls->Create)
    throw TException(zfErrSubEngineNotSupported, u"Unknown %s engine: \"%s\"", {UnicodeString(aFamilyWord), name});
  aCache.store(cls, std::memory_order_release);
  return *cls;
}

// Gives nullptr when the cursor, its table descriptor or the fields descriptor is absent. The
// callers test for that instead of failing here.
TzfFieldsDescriptor* FieldsOf(TzfAbstractCursor* aCursor) {
  TzfBaseTableDescriptor* table = aCursor ? aCursor->acGetTableDescriptor() : nullptr;
  return table ? table->tdFieldsDescriptor.get() : nullptr;
}

// Joins the names with a comma and a space, in the order of the sources: two sources A and B give
// "A, B", and an empty list gives an empty text.
UnicodeString JoinNames(const std::vector<std::unique_ptr<TzfBaseSourceEngine>>& aSources, bool aTarget) {
  UnicodeString r;
  for (size_t i = 0; i < aSources.size(); ++i) {
    if (i > 0) r += u", ";
    r += aTarget ? aSources[i]->GetTargetName() : aSources[i]->GetSourceName();
  }
  return r;
}

// The class reference of engine class T of a reference-level family whose class-info type is
// TInfo.
template <class TInfo, class T>
const TInfo& PartInfo(const char16_t* aName, const TzfRegisterableClass* aParent) {
  // There is one static object for each pair of TInfo and T, so aName and aParent count only on
  // the first call for that pair. Later calls return the same reference, which lets the address
  // serve as the identity of the class.
  static const TInfo info(aName, aParent,
                          [](TzfReferenceEngine& aOwner, typename TInfo::TDescriptorBase& aDescriptor)
                              -> std::unique_ptr<typename TInfo::TEngineBase> {
                            return std::make_unique<T>(aOwner, aDescriptor);
                          });
  return info;
}

}  // namespace

namespace {
// How deeply the actions of references may nest on one thread, and how deeply they do now.
constexpr int32_t kMaxActionDepth = 128;
// Counts per thread because nested actions run inside the writes of the actions around them, on
// the same thread. Writes on other threads have their own count.
thread_local int32_t tActionDepth = 0;
}  // namespace

// ---- TzfRefIntegrityEngine ----

const TzfRefIntegrityEngineClass& TzfRefIntegrityEngine::Info() {
  static const TzfRefIntegrityEngineClass info(
      u"TzfRefIntegrityEngine", &TzfBaseRefIntegrityEngine::ClassInfo(),
      [](TzfRefIntegrityDescriptor& aDescriptor, TzfAbstractCursor* aCursor) -> std::unique_ptr<TzfBaseRefIntegrityEngine> {
        return std::make_unique<TzfRefIntegrityEngine>(aDescriptor, aCursor);
      });
  return info;
}

// Building a reference engine also enters its actions into rieActions of this object, so this loop
// fills both the list of references and the sets that Notify, BeginAction and EndAction test
// first.
TzfRefIntegrityEngine::TzfRefIntegrityEngine(TzfRefIntegrityDescriptor& aDescriptor, TzfAbstractCursor* aCursor)
    : rieDescriptor(aDescriptor), rieCursor(aCursor) {
  for (auto& ref : aDescriptor.ridReferences) rieReferences.push_back(TzfReferenceEngine::CreateFor(*this, *ref));
}

TzfRefIntegrityEngine::~TzfRefIntegrityEngine() = default;

// Runs the references from last to first and stops at the first nonzero code, which goes back to
// the writer. Index 1 of rieActions holds the actions watched before the write, index 0 those
// watched after it, so a write that no reference watches costs one set test.
uint32_t TzfRefIntegrityEngine::Notify(TzfEngineAction aAction, bool aBefore, const uint8_t* aOldRecord,
                                       const uint8_t* aNewRecord) {
  if (!rieActions[aBefore ? 1 : 0].Contains(aAction)) return 0;
  for (size_t i = rieReferences.size(); i-- > 0;)
    if (const uint32_t r = rieReferences[i]->Notify(aAction, aBefore, aOldRecord, aNewRecord)) return r;
  return 0;
}

// Marks the target cursors of all watching references as in use and prepares them before the write
// starts. It returns 0 in every case that returns; a target that cannot be opened or prepared
// leaves as an exception, after the uses begun so far are ended again.
uint32_t TzfRefIntegrityEngine::BeginAction(TzfEngineAction aAction) {
  if (!rieActions[0].Contains(aAction) && !rieActions[1].Contains(aAction)) return 0;
  size_t begun = 0;
  try {
    // The counter lives outside the try block so that the handler knows how far the loop came. If
    // the reference at index 2 throws, the handler ends the uses of 0, 1 and 2, leaving out those
    // that do not watch the action.
    for (; begun < rieReferences.size(); ++begun) {
      TzfReferenceEngine& ref = *rieReferences[begun];
      if (!ref.Watches(aAction)) continue;
      // The use must begin before the preparation. Otherwise a close request could free the cursor
      // between its opening and the moment its descriptors are read.
      ref.reTargetCursor->BeginUse();
      ref.PrepareTargetCursor();
    }
  } catch (...) {
    // The reference that failed has begun its use too.
    for (size_t i = 0; i <= begun && i < rieReferences.size(); ++i)
      if (rieReferences[i]->Watches(aAction)) rieReferences[i]->reTargetCursor->EndUse();
    throw;
  }
  return 0;
}

// Repeats the tests of BeginAction, so that exactly the uses begun there are ended. It must follow
// a BeginAction that returned; one that threw has already ended its uses.
void TzfRefIntegrityEngine::EndAction(TzfEngineAction aAction) {
  if (!rieActions[0].Contains(aAction) && !rieActions[1].Contains(aAction)) return;
  for (auto& ref : rieReferences)
    if (ref->Watches(aAction)) ref->reTargetCursor->EndUse();
}

// ---- TzfReferenceEngine ----

const TzfReferenceEngineClass& TzfReferenceEngine::ClassInfo() {
  static const TzfReferenceEngineClass info(
      u"TzfReferenceEngine", &TzfBaseRegisterableEngine::ClassInfo(),
      [](TzfRefIntegrityEngine& aParent, TzfReferenceDescriptor& aDescriptor) {
        return std::make_unique<TzfReferenceEngine>(aParent, aDescriptor);
      },
      &zfFamilyList<TzfReferenceEngine>);
  return info;
}

// The class found is cached in the descriptor, so later engines for the same descriptor skip the
// search in the registry.
std::unique_ptr<TzfReferenceEngine> TzfReferenceEngine::CreateFor(TzfRefIntegrityEngine& aParent,
                                                                  TzfReferenceDescriptor& aDescriptor) {
  const auto& cls = CachedClass<TzfReferenceEngineClass, EzfReferenceEngineException>(
      aDescriptor.rdCachedEngineClass, ClassInfo(), aDescriptor.ClassName(), u"Reference");
  return cls.Create(aParent, aDescriptor);
}

// RegisterActions comes last because it asks the finished action engines which events they need.
// The target cursor engine is only created here; the cursor itself is opened on first use.
TzfReferenceEngine::TzfReferenceEngine(TzfRefIntegrityEngine& aParent, TzfReferenceDescriptor& aDescriptor)
    : reParent(aParent), reDescriptor(aDescriptor) {
  if (!aDescriptor.rdTargetCursor)
    throw EzfReferenceEngineException(zfErrInvalidDesc, u"The reference descriptor has no target");
  reTargetCursor = TzfBaseTargetCursorEngine::CreateFor(*this, *aDescriptor.rdTargetCursor);
  for (auto& s : aDescriptor.rdSources) reSources.push_back(TzfBaseSourceEngine::CreateFor(*this, *s));
  for (auto& a : aDescriptor.rdActions) reActions.push_back(TzfBaseActionEngine::CreateFor(*this, *a));
  RegisterActions();
}

TzfReferenceEngine::~TzfReferenceEngine() {
  // The target cursor goes first: its request-close handler reaches this reference.
  reTargetCursor.reset();
}

void TzfReferenceEngine::RegisterActions() {
  for (auto& a : reActions) {
    RegisterAction(a.get(), a->RequiredBeforeActions(), true);
    RegisterAction(a.get(), a->RequiredAfterActions(), false);
  }
}

// Enters one action engine under each event in its set. The parent's set is widened as well, since
// the parent drops an event that is missing there before any reference sees it.
void TzfReferenceEngine::RegisterAction(TzfBaseActionEngine* aActionEngine, TzfEngineActions aActions, bool aBefore) {
  if (aActions.Empty()) return;
  for (int action = 0; action < zfEngineActionCount; ++action) {
    if (!aActions.Contains(action)) continue;
    reParent.rieActions[aBefore ? 1 : 0].Include(action);
    // The mapping holds plain pointers owned by reActions, so the engines must stay in reActions
    // as long as the mapping is used. Actions of one event run in the order of the descriptor's
    // list.
    reActionMapping[aBefore ? 1 : 0][action].push_back(aActionEngine);
  }
}

// True when an action is mapped to the event on either side of the write. BeginAction and
// EndAction both rely on this answer to pair their uses, so it must not change between them.
bool TzfReferenceEngine::Watches(TzfEngineAction aAction) const {
  return !reActionMapping[0][aAction].empty() || !reActionMapping[1][aAction].empty();
}

// May open the cursor and therefore may throw. Hold a use while working with the result, or a
// close request can free it.
TzfAbstractCursor* TzfReferenceEngine::TargetCursor() { return reTargetCursor->GetCursor(); }

// Binds the reference to the open target: record length, key buffers, index key and source fields.
// The flag is set only at the end, so a call that throws midway is repeated in full by the next
// one, apart from the parts guarded by their own tests.
void TzfReferenceEngine::PrepareTargetCursor() {
  if (reTargetCursorPrepared) return;
  TzfAbstractCursor* target = TargetCursor();
  TzfBaseTableDescriptor* table = target->acGetTableDescriptor();
  reFieldsDescriptor = table->tdFieldsDescriptor.get();
  reTargetRecordLength = static_cast<uint32_t>(reFieldsDescriptor->GetRecordLength());
  if (reTargetRecordBuffer1.empty()) {
    reTargetRecordBuffer1.assign(reTargetRecordLength, 0);
    reTargetRecordBuffer2.assign(reTargetRecordLength, 0);
  }
  if (!reTargetKeyDescriptor) {
    TzfIndexDescriptor* index =
        table->tdIndicesDescriptor ? table->tdIndicesDescriptor->GetDescriptorFromName(reDescriptor.rdTargetIndex)
                                   : nullptr;
    if (!index) throw EzfReferenceEngineException(zfErrNoSuchIndex);
    // The sources are matched to single key fields by position, which needs a key made of
    // separately addressable fields.
    auto* key = dynamic_cast<TzfCompKeyDescriptor*>(index->idKeyDescriptor.get());
    if (!key) throw EzfReferenceEngineException(zfErrInvalidIndexDesc, u"A composite index is required");
    // Fewer sources than key fields are allowed and leave the rest of the key open. With an index
    // of three fields, two sources work on the first two, while four sources raise this exception.
    if (key->GetKeyFieldCount() < static_cast<int32_t>(reSources.size()))
      throw EzfReferenceEngineException(zfErrInvalidDesc,
                                        u"The reference descriptor has more fields than the target index.");
    // Source i feeds key field i, so the order of the sources in the descriptor must follow the
    // order of the index fields.
    for (size_t i = 0; i < reSources.size(); ++i)
      reSources[i]->Initialize(key->GetKeyField(static_cast<int32_t>(i))->kfdFieldNumber, target);
    // Stored only after every source is initialized. If one of them throws, the pointer stays null
    // and the next preparation initializes all sources again.
    reTargetKeyDescriptor = key;
  }
  reTargetCursorPrepared = true;
}

// Called by RequestClose when the target cursor is given up. The buffers and the key belong to the
// table just left, so they are dropped, and the next preparation binds everything to the newly
// opened cursor.
void TzfReferenceEngine::UnprepareTargetCursor() {
  reTargetRecordBuffer1.clear();
  reTargetRecordBuffer2.clear();
  reTargetKeyDescriptor = nullptr;
  reTargetCursorPrepared = false;
}

// Limits the target cursor to the records whose leading key fields match the values taken from
// aRecord. It returns false when the reference does not apply to the record; the range is then not
// set and the caller must not run actions. aHasNull reports a NULL source that did not end the
// call.
bool TzfReferenceEngine::SetRange(const uint8_t* aRecord, bool& aHasNull) {
  aHasNull = false;
  PrepareTargetCursor();
  uint8_t* start = reTargetRecordBuffer1.data();
  uint8_t* end = reTargetRecordBuffer2.data();
  // Both buffers may hold values from an earlier comparison, range or walk, so they start from an
  // initialized record each time.
  reFieldsDescriptor->InitRecord(start);
  reFieldsDescriptor->InitRecord(end);
  for (auto& source : reSources) {
    bool isNull = false;
    if (const uint32_t r = source->SetValueTo(vutRangeStart, start, aRecord, &isNull))
      throw EzfReferenceEngineException(r);
    if (const uint32_t r = source->SetValueTo(vutRangeEnd, end, aRecord, &isNull))
      throw EzfReferenceEngineException(r);
    if (isNull) {
      // The reference does not apply to a record whose skip-on-null source is NULL.
      if (source->bseDescriptor.bsdSkipOnNull) return false;
      aHasNull = true;
    }
  }
  const auto count = static_cast<int32_t>(reSources.size());
  // Both ends carry the same field values and count as many fields as there are sources. With two
  // sources on a three-field index, the range holds every record with these two values, whatever
  // its third field is.
  if (const uint32_t r = TargetCursor()->RangeSet(count, 0, false, start, true, count, 0, false, end, true))
    throw EzfReferenceEngineException(r);
  return true;
}

// Tells whether a modification touched the reference at all, by converting both records to target
// keys and comparing those. It overwrites the same two buffers as SetRange, so it has to run
// before the range is set.
bool TzfReferenceEngine::KeysDiffer(const uint8_t* aNew, const uint8_t* aOld) {
  PrepareTargetCursor();
  uint8_t* key1 = reTargetRecordBuffer1.data();
  uint8_t* key2 = reTargetRecordBuffer2.data();
  reFieldsDescriptor->InitRecord(key1);
  reFieldsDescriptor->InitRecord(key2);
  for (auto& source : reSources) {
    if (const uint32_t r = source->SetValueTo(vutCompare, key1, aNew, nullptr)) throw EzfReferenceEngineException(r);
    if (const uint32_t r = source->SetValueTo(vutCompare, key2, aOld, nullptr)) throw EzfReferenceEngineException(r);
  }
  TValueRelationship rel = 0;
  // The target cursor compares the keys, not a byte comparison of the source records. Only as many
  // key fields as there are sources take part, and changes to other source fields do not count.
  if (const uint32_t r =
          TargetCursor()->CompareKeys(static_cast<int32_t>(reSources.size()), 0, false, key1, false, key2, rel))
    throw EzfReferenceEngineException(r);
  return rel != 0;
}

// Chooses the record that supplies the key, sets the range on the target and runs the mapped
// actions until one returns a nonzero code. That code is returned after FormatViolation has put
// the names of the reference into the thread's message.
uint32_t TzfReferenceEngine::Notify(TzfEngineAction aAction, bool aBefore, const uint8_t* aOldRecord,
                                    const uint8_t* aNewRecord) {
  const std::vector<TzfBaseActionEngine*>& mapped = reActionMapping[aBefore ? 1 : 0][aAction];
  if (mapped.empty()) return 0;
  // An action may write records whose references act in turn (a cascade through a
  // self-reference goes one level deeper per level of the data, each level with a cursor of its
  // own): past kMaxActionDepth the write is refused, and the levels of the writes around it take
  // the whole action back.
  if (tActionDepth >= kMaxActionDepth) {
    EzfBaseException::SetLastConvertedException(
        zfErrNotSupported,
        u"Referential integrity actions nested deeper than " + rtl::IntToStr(kMaxActionDepth) + u" levels");
    return FormatViolation(zfErrNotSupported);
  }
  // With a limit of 128, a call that finds 127 raises the count to 128 and runs; a call nested
  // inside it finds 128 and is refused above. The guard object lowers the count on each way out,
  // exceptions included.
  ++tActionDepth;
  struct TDepth {
    ~TDepth() { --tActionDepth; }
  } depth;
  // This use nests in the one held by BeginAction: the count goes from 1 to 2 and back to 1. It
  // also protects the cursor when no use is held around this call. The guard ends it on early
  // returns and exceptions.
  reTargetCursor->BeginUse();
  struct TEndUse {
    TzfBaseTargetCursorEngine& Engine;
    ~TEndUse() { Engine.EndUse(); }
  } endUse{*reTargetCursor};

  const uint8_t* from = nullptr;
  switch (aAction) {
    case eaRecordInsert: from = aNewRecord; break;
    // The key of the record being deleted identifies the targets that belong to it.
    case eaRecordDelete: from = aOldRecord; break;
    case eaRecordModify:
      if (aBefore) {
        from = aNewRecord;
      } else {
        // An unchanged reference key leaves the targets as they are.
        if (!KeysDiffer(aNewRecord, aOldRecord)) return 0;
        // The first mapped action decides which range is set first, so that the range need not be
        // set twice when the actions agree. The loop below changes it for an action that wants the
        // other record.
        from = mapped.front()->WantsNewOnAfterModify() ? aNewRecord : aOldRecord;
      }
      break;
    default: return EzfBaseException::zfSetMessage(zfErrNotSupported, u"Action not supported");
  }
  if (!from) return EzfBaseException::zfSetMessage(zfErrInvalidParam, u"No record to take the reference from");
  bool hasNull = false;
  // A false result means a skip-on-null source is NULL, so the reference does not apply and the
  // write passes without running an action.
  if (!SetRange(from, hasNull)) return 0;
  for (TzfBaseActionEngine* action : mapped) {
    // Actions after a modification may need different keys. If the first asks for the new record
    // and the second for the old one, the range is set again for the second, and hasNull is then
    // recalculated from the old record.
    if (aAction == eaRecordModify && !aBefore) {
      const uint8_t* wanted = action->WantsNewOnAfterModify() ? aNewRecord : aOldRecord;
      if (wanted != from) {
        from = wanted;
        if (!SetRange(from, hasNull)) return 0;
      }
    }
    // Skips only this action, unlike a skip-on-null source, which ends the whole reference. The
    // following actions still run.
    if (hasNull && action->baeDescriptor.badSkipOnNull) continue;
    if (const uint32_t r = action->Execute(aAction, aBefore, aOldRecord, aNewRecord)) return FormatViolation(r);
  }
  return 0;
}

// Builds the message from both ends of the reference and returns the code unchanged, so callers
// can return its result directly. With source table A, field X, target B and field Y the text is
// "Referential Integrity Violation. A(X) -> B(Y): " followed by the cause.
uint32_t TzfReferenceEngine::FormatViolation(uint32_t aErrorCode) {
  uint32_t code = 0;
  UnicodeString text;
  EzfBaseException::GetLastConvertedException(code, text);
  // The thread's last message is taken as the cause only when it belongs to the same code.
  // Otherwise it would describe some earlier error.
  if (code != aErrorCode || text.empty()) text = zfOrgMarker;
  // A violation found by the writes of an action already names its own reference: it stays the
  // message, once, however deeply the actions nested.
  static constexpr UnicodeStringView kPrefix = u"Referential Integrity Violation. ";
  if (text.starts_with(kPrefix)) return aErrorCode;
  TzfAbstractCursor* source = SourceCursor();
  const UnicodeString message = UnicodeString(kPrefix) +
                                (source ? source->acGetFullName() : UnicodeString()) + u"(" +
                                JoinNames(reSources, false) + u") -> " +
                                reDescriptor.rdTargetCursor->ReferencedTableName() + u"(" +
                                JoinNames(reSources, true) + u"): " + text;
  EzfBaseException::SetLastConvertedException(aErrorCode, message);
  return aErrorCode;
}

// ---- Target cursors ----

const TzfTargetCursorEngineClass& TzfBaseTargetCursorEngine::ClassInfo() {
  static const TzfTargetCursorEngineClass info(u"TzfBaseTargetCursorEngine", &TzfBaseRegisterableEngine::ClassInfo(),
                                               nullptr, &zfFamilyList<TzfBaseTargetCursorEngine>);
  return info;
}

std::unique_ptr<TzfBaseTargetCursorEngine> TzfBaseTargetCursorEngine::CreateFor(
    TzfReferenceEngine& aParent, TzfBaseTargetCursorDescriptor& aDescriptor) {
  const auto& cls = CachedClass<TzfTargetCursorEngineClass, EzfBaseTargetCursorEngineException>(
      aDescriptor.btcCachedEngineClass, ClassInfo(), aDescriptor.ClassName(), u"TargetCursor");
  return cls.Create(aParent, aDescriptor);
}

TzfBaseTargetCursorEngine::TzfBaseTargetCursorEngine(TzfReferenceEngine& aParent,
                                                     TzfBaseTargetCursorDescriptor& aDescriptor)
    : btceParent(aParent), btceDescriptor(aDescriptor) {}

// Takes the cursor out under the padlock and frees it outside. Clearing the handler can wait for a
// thread whose close request is itself waiting for btcePadlock, so holding the padlock here could
// block both.
TzfBaseTargetCursorEngine::~TzfBaseTargetCursorEngine() {
  TzfAbstractCursor* cursor = nullptr;
  {
    TzfPadlockGuard g(btcePadlock);
    cursor = std::exchange(btceCursor, nullptr);
  }
  if (!cursor) return;
  // Clearing the handler waits for a close request running on another thread (it holds the
  // target table's cursor padlock while its handler runs), so none reaches this engine later.
  if (auto* tc = dynamic_cast<TzfServerTableCursor*>(cursor)) tc->sbcSetOnRequestClose(nullptr);
  cursor->Free();
}

// Uses are counted, not flagged, because BeginAction and Notify nest. RequestClose frees the
// cursor only at a count of zero.
void TzfBaseTargetCursorEngine::BeginUse() {
  TzfPadlockGuard g(btcePadlock);
  ++btceInUse;
}

void TzfBaseTargetCursorEngine::EndUse() {
  TzfPadlockGuard g(btcePadlock);
  // An unmatched end must not leave a count that lets a close free a cursor in use later.
  if (btceInUse > 0) --btceInUse;
}

// Returns the cursor kept from an earlier call or opens one, switches it to the target index and
// keeps it. Failures raise an exception and leave btceCursor unset, so a later call tries again.
TzfAbstractCursor* TzfBaseTargetCursorEngine::GetCursor() {
  {
    TzfPadlockGuard g(btcePadlock);
    if (btceCursor) return btceCursor;
  }
  // Opened outside the padlock: the open takes the folder's table padlock and the target table's
  // cursor padlock, which a close request holds while it takes btcePadlock.
  TzfAbstractCursor* opened = nullptr;
  if (const uint32_t r = OpenCursor(btceParent.SourceCursor(), opened)) {
    // OpenCursor can fail with a cursor already made, as when the clone is duplicated but its
    // filters cannot be removed. That cursor is owned here and must be freed.
    if (opened) opened->Free();
    throw EzfBaseTargetCursorEngineException(btceParent.FormatViolation(r));
  }
  // The range and the key comparison address the fields of this index, so the cursor must be on it
  // before anyone else gets it.
  if (const uint32_t r = opened->SwitchToIndex(btceParent.reDescriptor.rdTargetIndex, -1, false)) {
    // The exception is built before the cursor is freed, so that the freeing does not come between
    // the failure and its capture.
    const EzfBaseTargetCursorEngineException failure(r);
    opened->Free();
    throw failure;
  }
  // Only server table cursors offer this handler. A cursor of another kind stays open until this
  // engine is destroyed.
  if (auto* tc = dynamic_cast<TzfServerTableCursor*>(opened))
    tc->sbcSetOnRequestClose([this](TzfServerTableCursor* aSender) { RequestClose(aSender); });
  TzfPadlockGuard g(btcePadlock);
  btceCursor = opened;
  return opened;
}

// Gives up the target cursor when its table asks for a close. A cursor in use, or one this engine
// no longer holds, is left alone, so the request has no effect during a write.
void TzfBaseTargetCursorEngine::RequestClose(TzfServerTableCursor* aSender) {
  TzfAbstractCursor* doomed = nullptr;
  {
    TzfPadlockGuard g(btcePadlock);
    if (btceInUse > 0 || btceCursor != aSender) return;
    doomed = std::exchange(btceCursor, nullptr);
    // Done under the padlock together with the exchange, so that BeginUse cannot come between
    // losing the cursor and dropping the state bound to it.
    btceParent.UnprepareTargetCursor();
  }
  aSender->sbcSetOnRequestClose(nullptr);
  doomed->Free();
}

const TzfTargetCursorEngineClass& TzfCloneTargetCursorEngine::Info() {
  return PartInfo<TzfTargetCursorEngineClass, TzfCloneTargetCursorEngine>(u"TzfCloneTargetCursorEngine", &TzfBaseTargetCursorEngine::ClassInfo());
}

// Serves references whose target is the source table itself. The duplicate has its own position
// and range, so the actions do not move the source cursor.
uint32_t TzfCloneTargetCursorEngine::OpenCursor(TzfAbstractCursor* aSourceCursor, TzfAbstractCursor*& aCursor) {
  aCursor = nullptr;
  if (!aSourceCursor) return zfErrInvalidHndl;
  if (const uint32_t r = aSourceCursor->Duplicate(omReadWrite, aCursor)) return r;
  // A duplicate keeps the source's record filters: the references must see every record.
  return aCursor->FilterRemove(0);
}

const TzfTargetCursorEngineClass& TzfTableTargetCursorEngine::Info() {
  return PartInfo<TzfTargetCursorEngineClass, TzfTableTargetCursorEngine>(u"TzfTableTargetCursorEngine", &TzfBaseTargetCursorEngine::ClassInfo());
}

// Opens the named table through the source cursor's database and with its timeout, so the target's
// writes belong to the same database object as the write that caused them.
uint32_t TzfTableTargetCursorEngine::OpenCursor(TzfAbstractCursor* aSourceCursor, TzfAbstractCursor*& aCursor) {
  aCursor = nullptr;
  if (!aSourceCursor) return zfErrInvalidHndl;
  auto& d = static_cast<TzfTableTargetCursorDescriptor&>(btceDescriptor);
  return aSourceCursor->Database()->CursorOpen(aCursor, d.ttcTableName, d.ttcPassword, omReadWrite, smShared,
                                               aSourceCursor->atoGetTimeout(), false);
}

const TzfTargetCursorEngineClass& TzfRelativeTargetCursorEngine::Info() {
  return PartInfo<TzfTargetCursorEngineClass, TzfRelativeTargetCursorEngine>(u"TzfRelativeTargetCursorEngine", &TzfBaseTargetCursorEngine::ClassInfo());
}

// Finds a table by a path within the source's table. With root R and source R:S, the path "T"
// opens "R:T", while ".T" opens "R:S:.T", because the dot chooses the source's own name as the
// start and stays in the path. The root's password is used in both cases.
uint32_t TzfRelativeTargetCursorEngine::OpenCursor(TzfAbstractCursor* aSourceCursor, TzfAbstractCursor*& aCursor) {
  aCursor = nullptr;
  auto* source = dynamic_cast<TzfServerTableCursor*>(aSourceCursor);
  if (!source) return zfErrInvalidHndl;
  const UnicodeString& path = static_cast<TzfRelativeTargetCursorDescriptor&>(btceDescriptor).rtcTableName;
  TzfServerRootTable* root = source->Table()->sbtRoot;
  const UnicodeString from = !path.empty() && path[0] == u'.' ? source->acGetFullName() : root->FullName();
  return source->Database()->CursorOpen(aCursor, from + u":" + path, root->srtExtractPassword(), omReadWrite,
                                        smShared, source->atoGetTimeout(), false);
}

// ---- Sources ----

const TzfSourceEngineClass& TzfBaseSourceEngine::ClassInfo() {
  static const TzfSourceEngineClass info(u"TzfBaseSourceEngine", &TzfBaseRegisterableEngine::ClassInfo(), nullptr,
                                         &zfFamilyList<TzfBaseSourceEngine>);
  return info;
}

std::unique_ptr<TzfBaseSourceEngine> TzfBaseSourceEngine::CreateFor(TzfReferenceEngine& aParent,
                                                                    TzfBaseSourceDescriptor& aDescriptor) {
  const auto& cls = CachedClass<TzfSourceEngineClass, EzfBaseSourceEngineException>(
      aDescriptor.bsdCachedEngineClass, ClassInfo(), aDescriptor.ClassName(), u"Source");
  return cls.Create(aParent, aDescriptor);
}

TzfBaseSourceEngine::TzfBaseSourceEngine(TzfReferenceEngine& aParent, TzfBaseSourceDescriptor& aDescriptor)
    : bseParent(aParent), bseDescriptor(aDescriptor), bseSourceFields(FieldsOf(aParent.SourceCursor())) {}

TzfFieldSourceEngine::TzfFieldSourceEngine(TzfReferenceEngine& aParent, TzfBaseSourceDescriptor& aDescriptor)
    : TzfBaseSourceEngine(aParent, aDescriptor) {
  // Named before the target is prepared, so that a target that cannot be opened is reported with
  // the source fields.
  const int32_t field = static_cast<TzfFieldSourceDescriptor&>(aDescriptor).fsdFieldNumber;
  // A field number outside the descriptor leaves the name empty instead of failing, since the name
  // serves only for messages at this point.
  if (bseSourceFields && field >= 0 && field < bseSourceFields->FieldCount)
    fseSourceName = bseSourceFields->Field(field)->fdName;
}

// Ties the source to one target key field and keeps that field's offset, so that conversions need
// no lookup per record. Either fields descriptor missing raises an exception. It runs again
// whenever a target cursor is bound anew.
void TzfBaseSourceEngine::Initialize(int32_t aTargetField, TzfAbstractCursor* aTargetCursor) {
  bseTargetFields = FieldsOf(aTargetCursor);
  if (!bseTargetFields || !bseSourceFields) throw EzfBaseSourceEngineException(zfErrInvalidHndl);
  bseTargetField = aTargetField;
  bseTargetOffset = bseTargetFields->Field(aTargetField)->fdOffset;
}

// Changes only the record buffer; the caller writes the record. The kind of use makes no
// difference here.
uint32_t TzfBaseSourceEngine::ClearField(TzfValueUseType, PzfByteArray aTargetBuffer) {
  bseTargetFields->SetRecordFieldNull(bseTargetField, aTargetBuffer, true);
  return 0;
}

// Returns 0 when the target's default value handler supplied a value. With no handler, no default
// or a cursor that is not a server table cursor, the field is cleared instead.
uint32_t TzfBaseSourceEngine::SetFieldToDefault(TzfValueUseType aType, TzfAbstractCursor* aTargetCursor,
                                                PzfByteArray aTargetBuffer) {
  // A field without a default on the server side becomes NULL: keeping the value would keep the
  // reference to the record that goes.
  auto* target = dynamic_cast<TzfServerTableCursor*>(aTargetCursor);
  if (target && target->sbcDefaultValueHandler &&
      target->sbcDefaultValueHandler->SetDefaultValue(aTargetBuffer, bseTargetField))
    return 0;
  return ClearField(aType, aTargetBuffer);
}

const TzfSourceEngineClass& TzfFieldSourceEngine::Info() {
  return PartInfo<TzfSourceEngineClass, TzfFieldSourceEngine>(u"TzfFieldSourceEngine", &TzfBaseSourceEngine::ClassInfo());
}

// Reads names, offsets and the converter from both descriptors. The base class must go first,
// because it checks the descriptors that the following lines use.
void TzfFieldSourceEngine::Initialize(int32_t aTargetField, TzfAbstractCursor* aTargetCursor) {
  TzfBaseSourceEngine::Initialize(aTargetField, aTargetCursor);
  const auto& d = static_cast<TzfFieldSourceDescriptor&>(bseDescriptor);
  TzfFieldDescriptor* source = bseSourceFields->Field(d.fsdFieldNumber);
  TzfFieldDescriptor* target = bseTargetFields->Field(aTargetField);
  fseSourceField = d.fsdFieldNumber;
  fseSourceOffset = source->fdOffset;
  fseSourceName = source->fdName;
  fseTargetName = target->fdName;
  // The old mapper object and its entry point are dropped before the new one is made, so nothing
  // keeps pointing into the descriptors of an earlier target.
  fseMapperInst.reset();
  fseMapper.Clear();
  fseMapperInst = TzfBaseFieldMapper::CreateMapper(*source, nullptr, *target, nullptr, nullptr, fseMapper);
}

// Copies the source field into the target buffer, converted to the target's type. It serves range
// ends, comparisons and cascaded changes alike, since the kind of use is ignored. aSourceIsNull
// may be nullptr when the caller does not need the answer.
uint32_t TzfFieldSourceEngine::SetValueTo(TzfValueUseType, PzfByteArray aTargetBuffer, const uint8_t* aSourceBuffer,
                                          bool* aSourceIsNull) {
  const bool isNull = bseSourceFields->IsRecordFieldNull(fseSourceField, aSourceBuffer);
  if (aSourceIsNull) *aSourceIsNull = isNull;
  // The null flag is written in both cases: a value cascaded into a field that was NULL must also
  // clear the flag. A NULL source ends here, without a conversion.
  bseTargetFields->SetRecordFieldNull(bseTargetField, aTargetBuffer, isNull);
  if (isNull) return 0;
  if (!fseMapper.IsSet()) return zfErrInvalidFieldXForm;
  const uint32_t r = fseMapper.Code(fseMapper.Data, aSourceBuffer + fseSourceOffset, aTargetBuffer + bseTargetOffset);
  // A converter result of 1 means that the value becomes NULL, which is a success. Other nonzero
  // results go back as errors.
  if (r == 1) {
    bseTargetFields->SetRecordFieldNull(bseTargetField, aTargetBuffer, true);
    return 0;
  }
  return r;
}

// ---- Actions ----

const TzfActionEngineClass& TzfBaseActionEngine::ClassInfo() {
  static const TzfActionEngineClass info(u"TzfBaseActionEngine", &TzfBaseRegisterableEngine::ClassInfo(), nullptr,
                                         &zfFamilyList<TzfBaseActionEngine>);
  return info;
}

std::unique_ptr<TzfBaseActionEngine> TzfBaseActionEngine::CreateFor(TzfReferenceEngine& aParent,
                                                                    TzfBaseActionDescriptor& aDescriptor) {
  const auto& cls = CachedClass<TzfActionEngineClass, EzfBaseActionEngineException>(
      aDescriptor.badCachedEngineClass, ClassInfo(), aDescriptor.ClassName(), u"Action");
  return cls.Create(aParent, aDescriptor);
}

TzfBaseActionEngine::TzfBaseActionEngine(TzfReferenceEngine& aParent, TzfBaseActionDescriptor& aDescriptor)
    : baeParent(aParent), baeDescriptor(aDescriptor) {}

// Does nothing and reports success; the action engines below override it.
uint32_t TzfBaseActionEngine::Execute(TzfEngineAction, bool, const uint8_t*, const uint8_t*) { return 0; }

// Virtual so that WalkRange, which lives in this base, raises the exception class of the action
// that called it.
void TzfBaseActionEngine::RaiseCode(uint32_t aCode) { throw EzfBaseActionEngineException(aCode); }

// For failures found after records have been written. Marking the transaction keeps it from being
// committed with a half-finished action.
void TzfBaseActionEngine::MarkTransactionCorrupted() {
  // Outside a transaction there is nothing to mark (10257): the write's own level goes anyway.
  baeParent.TargetCursor()->Database()->TransactionCorrupted();
}

// Answers through its code: 0 when the range holds a record, zfErrEOF when it is empty, anything
// else for a failure. The range must have been set before, as Notify does. No lock is taken and no
// buffer filled, as only the existence matters.
uint32_t TzfBaseActionEngine::RangeHasRecord() {
  TzfAbstractCursor* target = baeParent.TargetCursor();
  if (const uint32_t r = target->SetToBegin()) return r;
  return target->RecordGetNext(zfltNoLock, nullptr);
}

// Applies aChange to every key field of every record in the current range and writes each record
// back. An empty range returns 0. Errors of the cursor come back as codes, errors of aChange as
// the action's exception.
uint32_t TzfBaseActionEngine::WalkRange(const std::function<uint32_t(TzfBaseSourceEngine&, PzfByteArray)>& aChange) {
  TzfAbstractCursor* target = baeParent.TargetCursor();
  if (const uint32_t r = target->SetToBegin()) return r;
  // The range keeps its own copy of its ends: the buffer is free for the records.
  PzfByteArray record = baeParent.reTargetRecordBuffer1.data();
  for (;;) {
    // The write lock is taken while reading, so no other writer can change the record between this
    // read and the modification.
    const uint32_t got = target->RecordGetNext(zfltWriteLock, record);
    if (got == zfErrEOF) return 0;
    if (got != 0) return got;
    // All key fields are changed in the buffer before the record is written once. With two
    // sources, the target never holds a record with one new and one old key field.
    for (auto& source : baeParent.reSources)
      if (const uint32_t r = aChange(*source, record)) {
        // The lock has to be released before the exception leaves, since nobody further up knows
        // about it.
        target->RecordLockRelease(false);
        RaiseCode(r);
      }
    // The key fields changed, so the record leaves the range and the next step goes on after it.
    if (const uint32_t r = target->RecordModify(record, true)) {
      target->RecordLockRelease(false);
      return r;
    }
  }
}

namespace {

// An action engine with its exception class; every one but the block-on-delete engine runs the
// source cursor's record writes in levels of their own, so that a violation found after the fact
// takes the whole write back.
template <class TException, bool NestedWrites = true>
class TzfActionEngineOf : public TzfBaseActionEngine {
 public:
  TzfActionEngineOf(TzfReferenceEngine& aParent, TzfBaseActionDescriptor& aDescriptor)
      : TzfBaseActionEngine(aParent, aDescriptor) {
    if (NestedWrites)
      if (TzfAbstractCursor* source = aParent.SourceCursor()) source->RequestNestedTransactions();
  }

 protected:
  [[noreturn]] void RaiseCode(uint32_t aCode) override { throw TException(aCode); }
  // A code of the action's own finding, with its own text as the thread's message (an older
  // message of the same code must not become this violation's text).
  static uint32_t Violation(uint32_t aCode) { return EzfBaseException::zfSetMessage(aCode, zfOrgMarker); }
  // Builds the set from a list, so that {eaRecordInsert, eaRecordModify} gives a set with both
  // events and {} an empty one, which RegisterAction skips.
  static TzfEngineActions Of(std::initializer_list<TzfEngineAction> aActions) {
    TzfEngineActions s;
    for (TzfEngineAction a : aActions) s.Include(a);
    return s;
  }
};


// Gives each action class its name from the macro argument and a ClassType that leads to the same
// static object as Info. The registry looks classes up by that name, so renaming a class also
// changes the name it is registered under.
#define ZF_ACTION_CLASS_INFO(T)                                                      \
  static const TzfActionEngineClass& Info() {                                        \
    return PartInfo<TzfActionEngineClass, T>(u"" #T, &TzfBaseActionEngine::ClassInfo()); \
  }                                                                                  \
  const TzfRegisterableClass& ClassType() const override { return Info(); }

// Clear and set default, on delete or modify: every record of the range gets NULL or its default
// in the key fields.
template <class TException, TzfEngineAction Watched, TzfValueUseType Use>
class TzfClearActionEngineOf : public TzfActionEngineOf<TException> {
 public:
  using TzfActionEngineOf<TException>::TzfActionEngineOf;
  TzfEngineActions RequiredAfterActions() override { return this->Of({Watched}); }
  // Needs neither record, because Notify has already set the range from the one that applies.
  uint32_t Execute(TzfEngineAction, bool, const uint8_t*, const uint8_t*) override {
    return this->WalkRange([](TzfBaseSourceEngine& aSource, PzfByteArray aRecord) {
      return aSource.ClearField(Use, aRecord);
    });
  }
};

template <class TException, TzfEngineAction Watched, TzfValueUseType Use>
class TzfSetDefaultActionEngineOf : public TzfActionEngineOf<TException> {
 public:
  using TzfActionEngineOf<TException>::TzfActionEngineOf;
  TzfEngineActions RequiredAfterActions() override { return this->Of({Watched}); }
  uint32_t Execute(TzfEngineAction, bool, const uint8_t*, const uint8_t*) override {
    // The cursor is fetched once and captured, as the default value handler belongs to the cursor
    // and not to the field.
    TzfAbstractCursor* target = this->baeParent.TargetCursor();
    return this->WalkRange([target](TzfBaseSourceEngine& aSource, PzfByteArray aRecord) {
      return aSource.SetFieldToDefault(Use, target, aRecord);
    });
  }
};

// Deletes the target records that match the deleted record. It runs after the delete; references
// watching the target's own deletes act in turn, one level deeper.
class TzfCascadeDeleteActionEngine : public TzfActionEngineOf<EzfCascadeDeleteActionEngineException> {
 public:
  ZF_ACTION_CLASS_INFO(TzfCascadeDeleteActionEngine)
  using TzfActionEngineOf::TzfActionEngineOf;
  TzfEngineActions RequiredAfterActions() override { return Of({eaRecordDelete}); }
  uint32_t Execute(TzfEngineAction, bool, const uint8_t*, const uint8_t*) override {
    const uint32_t r = baeParent.TargetCursor()->DeleteRecords();
    // Some records may be gone already when the deletion fails, so the transaction is marked
    // before the code goes back.
    if (r != 0) MarkTransactionCorrupted();
    return r;
  }
};

// After a delete, sets the key fields of the matching target records to NULL, which keeps the
// records but removes their link.
class TzfClearDeleteActionEngine : public TzfClearActionEngineOf<EzfClearDeleteActionEngineException, eaRecordDelete, vutRecordDelete> {
 public:
  ZF_ACTION_CLASS_INFO(TzfClearDeleteActionEngine)
  using TzfClearActionEngineOf::TzfClearActionEngineOf;
};

// After a delete, points the matching target records at their default key. Fields without a
// default become NULL.
class TzfSetDefaultDeleteActionEngine : public TzfSetDefaultActionEngineOf<EzfSetDefaultDeleteActionEngineException, eaRecordDelete, vutRecordDelete> {
 public:
  ZF_ACTION_CLASS_INFO(TzfSetDefaultDeleteActionEngine)
  using TzfSetDefaultActionEngineOf::TzfSetDefaultActionEngineOf;
};

// Refuses a delete while matching target records exist. It runs before the write, so nothing has
// to be taken back: it requests no nested transactions and marks none as corrupted.
class TzfBlockDeleteActionEngine : public TzfActionEngineOf<EzfBlockDeleteActionEngineException, false> {
 public:
  ZF_ACTION_CLASS_INFO(TzfBlockDeleteActionEngine)
  using TzfActionEngineOf::TzfActionEngineOf;
  TzfEngineActions RequiredBeforeActions() override { return Of({eaRecordDelete}); }
  uint32_t Execute(TzfEngineAction, bool, const uint8_t*, const uint8_t*) override {
    const uint32_t r = RangeHasRecord();
    if (r == 0) return Violation(zfErrDetailRecsExist);
    // The end of the range is the good case here: no matching record, so the delete may go on.
    // Other codes are failures of the search and are passed on.
    return r == zfErrEOF ? 0 : r;
  }
};

// Carries a changed key over to the target records that still hold the old one. Notify skips it
// when the key is unchanged, so edits to other fields do not touch the target.
class TzfCascadeModifyActionEngine : public TzfActionEngineOf<EzfCascadeModifyActionEngineException> {
 public:
  ZF_ACTION_CLASS_INFO(TzfCascadeModifyActionEngine)
  using TzfActionEngineOf::TzfActionEngineOf;
  TzfEngineActions RequiredAfterActions() override { return Of({eaRecordModify}); }
  uint32_t Execute(TzfEngineAction, bool, const uint8_t*, const uint8_t* aNewRecord) override {
    // The new record is captured as the source of the values, while the walk goes over the range
    // Notify has set. A source that is NULL in the new record makes the target field NULL too.
    return WalkRange([aNewRecord](TzfBaseSourceEngine& aSource, PzfByteArray aRecord) {
      return aSource.SetValueTo(vutRecordModify, aRecord, aNewRecord, nullptr);
    });
  }
};

// After a key change, sets the key fields of the matching target records to NULL instead of
// following the new key.
class TzfClearModifyActionEngine : public TzfClearActionEngineOf<EzfClearModifyActionEngineException, eaRecordModify, vutRecordModify> {
 public:
  ZF_ACTION_CLASS_INFO(TzfClearModifyActionEngine)
  using TzfClearActionEngineOf::TzfClearActionEngineOf;
};

// After a key change, gives the matching target records their default key, or NULL where a field
// has none.
class TzfSetDefaultModifyActionEngine : public TzfSetDefaultActionEngineOf<EzfSetDefaultModifyActionEngineException, eaRecordModify, vutRecordModify> {
 public:
  ZF_ACTION_CLASS_INFO(TzfSetDefaultModifyActionEngine)
  using TzfSetDefaultActionEngineOf::TzfSetDefaultActionEngineOf;
};

// Refuses a key change while matching target records exist. It runs after the write, because
// Notify compares the keys only on that side, and edits that leave the key alone have to pass.
class TzfBlockModifyActionEngine : public TzfActionEngineOf<EzfBlockModifyActionEngineException> {
 public:
  ZF_ACTION_CLASS_INFO(TzfBlockModifyActionEngine)
  using TzfActionEngineOf::TzfActionEngineOf;
  TzfEngineActions RequiredAfterActions() override { return Of({eaRecordModify}); }
  uint32_t Execute(TzfEngineAction, bool, const uint8_t*, const uint8_t*) override {
    const uint32_t r = RangeHasRecord();
    if (r == zfErrEOF) return 0;
    if (r != 0) return r;
    // The source record has been written already, so the transaction is marked besides returning
    // the violation.
    MarkTransactionCorrupted();
    return Violation(zfErrDetailRecsExist);
  }
};

// Requires that an inserted or changed record finds its match in the target. Here a record in the
// range is the good case, the reverse of the blocking actions.
class TzfTargetRequiredActionEngine : public TzfActionEngineOf<EzfTargetRequiredActionEngineException> {
 public:
  ZF_ACTION_CLASS_INFO(TzfTargetRequiredActionEngine)
  using TzfActionEngineOf::TzfActionEngineOf;
  TzfEngineActions RequiredAfterActions() override { return Of({eaRecordInsert, eaRecordModify}); }
  // The new key is the one that must exist in the target; the old one no longer matters after the
  // change.
  bool WantsNewOnAfterModify() override { return true; }
  uint32_t Execute(TzfEngineAction, bool, const uint8_t*, const uint8_t*) override {
    if (RangeHasRecord() == 0) return 0;
    MarkTransactionCorrupted();
    return Violation(zfErrMasterMissing);
  }
};

#undef ZF_ACTION_CLASS_INFO

// The fifteen classes, in the order the unit registers them.
std::array<const TzfRegisterableClass*, 15> EngineClasses() {
  return {
    &TzfRefIntegrityEngine::Info(),          &TzfReferenceEngine::ClassInfo(),
    &TzfCloneTargetCursorEngine::Info(),     &TzfTableTargetCursorEngine::Info(),
    &TzfRelativeTargetCursorEngine::Info(),  &TzfFieldSourceEngine::Info(),
    &TzfCascadeDeleteActionEngine::Info(),   &TzfClearDeleteActionEngine::Info(),
    &TzfSetDefaultDeleteActionEngine::Info(), &TzfBlockDeleteActionEngine::Info(),
    &TzfCascadeModifyActionEngine::Info(),   &TzfClearModifyActionEngine::Info(),
    &TzfSetDefaultModifyActionEngine::Info(), &TzfBlockModifyActionEngine::Info(),
    &TzfTargetRequiredActionEngine::Info(),
  };
}

// Makes the classes available to CachedClass. No engine can be created for a descriptor before
// this has run.
void StartRefIntEngines() {
  for (const TzfRegisterableClass* cls : EngineClasses()) TzfBaseRegisterableEngine::RegisterEngine(*cls);
}

// Unregisters in the reverse of the order used at the start.
void StopRefIntEngines() {
  const auto classes = EngineClasses();
  for (size_t i = classes.size(); i-- > 0;) TzfBaseRegisterableEngine::UnregisterEngine(*classes[i]);
}

}  // namespace

// The unit object is created on the first call and shared by all later ones, so code in other
// units can reach it without depending on the order of static initialization.
rtl::TUnitInit& zfseRefIntEngineUnit() {
  static rtl::TUnitInit unit("zfseRefIntEngine", &StartRefIntEngines, &StopRefIntEngines);
  return unit;
}

}  // namespace zf
