/*
 * Runs a table dataset that works through an index: it selects the index, holds search keys and
 * ranges, follows a master dataset and answers locate requests. A key buffer is a
 * TzfKeyBufferHeader followed by key data, either a whole record image or, for a direct-key index,
 * the raw key. SetupIndex derives the field map and key flags from the index chosen, and
 * AllocKeyBuffers sizes the buffers from them, so a switch of index has to run in that order.
 * Values enter through SetKeyFields or a dsSetKey edit. GotoKey and GotoNearest read the kbiKey
 * buffer, while ApplyRangeToCursor sends the range pair to the cursor and remembers it as the
 * applied pair. LocateRecord uses the current index, a cached second cursor on another index, or
 * the inherited scan.
 */
#include "client/zfdbIndexDataset.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "dictionary/zfsdDataDictionaryFulltext.h"
#include "dictionary/zfsdDefaultValueEngine.h"
#include "dictionary/zfsdFieldsDescriptor.h"
#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdKeyDescriptor.h"
#include "dictionary/zfsdTableDescriptor.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllMemoryManager.h"
#include "platform/rtl/rtlText.h"

namespace zf {

namespace {

// Key parts on these types carry a case flag: AddIndexDefToDictionary gives them a text key field,
// and GetLookupCursor compares that flag with the case option of the search.
bool IsTextEngineType(TzfFieldType aType) {
  return aType == zftChar || aType == zftWideChar || aType == zftShortString || aType == zftNullString ||
         aType == zftWideString;
}

// A sorted, case-insensitive set of the names of a field list.
std::vector<UnicodeString> NameSet(rtl::UnicodeStringView aFields) {
  std::vector<UnicodeString> names;
  // Upper-casing before the sort is what makes the set case-insensitive: "Name;City;NAME" ends as
  // CITY, NAME.
  for (const UnicodeString& n : db::ExtractFieldNames(aFields))
    if (!n.empty()) names.push_back(rtl::UpperCase(n));
  std::sort(names.begin(), names.end());
  // std::unique removes neighbouring equals only, so it depends on the sort just before.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// aSet must come from NameSet: the binary search needs sorted, upper-cased entries, and just the
// name sought is upper-cased here.
bool InSet(const std::vector<UnicodeString>& aSet, const UnicodeString& aName) {
  return std::binary_search(aSet.begin(), aSet.end(), rtl::UpperCase(aName));
}

}  // namespace

TzfIndexDataSet::TzfIndexDataSet(rtl::TComponent* aOwner)
    : TzfDataset(aOwner), idIndexDefs(this), idMasterLink(std::make_unique<db::TMasterDataLink>(this)) {
  // The callbacks capture this without a guard because the link is owned by this object and does
  // not outlive it.
  idMasterLink->OnMasterChange = [this] { MasterChanged(); };
  idMasterLink->OnMasterDisable = [this] { MasterDisabled(); };
}

TzfIndexDataSet::~TzfIndexDataSet() {
  // Close while the derived object stands, so the key buffers and the lookup cursor go with it.
  try {
    // An exception must not leave a destructor, so a failing close is swallowed; the two releases
    // below then cover what that close did not reach.
    Close();
  } catch (...) {
  }
  FreeKeyBuffers();
  DropLookupCursor();
  idMasterLink->SetDataSource(nullptr);
}

// ---- master/detail ----

void TzfIndexDataSet::SetMasterSource(db::TDataSource* aValue) {
  // Circular when the source's dataset, or a master up its chain, is this dataset.
  std::vector<const db::TDataSet*> seen;
  for (db::TDataSource* s = aValue; s && s->DataSet();) {
    const db::TDataSet* d = s->DataSet();
    if (d == this)
      throw EzfDatabaseError(TzfErrorSource(this), u"Circular data link with data source [%s]", {aValue->Name()});
    // A loop among other datasets that does not include this one would keep the walk going
    // forever. Meeting a dataset a second time ends it.
    if (std::find(seen.begin(), seen.end(), d) != seen.end()) break;
    seen.push_back(d);
    s = d->GetDataSource();
  }
  // Reached only once the whole chain has been checked, so a refused source leaves the former link
  // in place.
  idMasterLink->SetDataSource(aValue);
}

// Builds a range that holds just the detail records of the current master record. Master field i
// goes to index field i, so the linked fields must follow the order of the index. With one linked
// field on an index of two, kbFieldCount is 1 and the second index field stays free.
void TzfIndexDataSet::SetLinkRange(const std::vector<db::TField*>& aMasterFields) {
  PzfKeyBuffer saved = idKeyBuffer;
  // Puts idKeyBuffer back even when an assignment throws, so a key edit that was under way keeps
  // its buffer.
  struct TRestore {
    PzfKeyBuffer& B;
    PzfKeyBuffer Saved;
    ~TRestore() { B = Saved; }
  } restore{idKeyBuffer, saved};
  // During dsSetKey the fields work on the key: GetKeyEditBuffer hands out the record area behind
  // idKeyBuffer, and SetFieldData refuses fields outside the index.
  db::TTempState temp(*this, db::dsSetKey);
  idKeyBuffer = InitKeyBuffer(idKeyBuffers[kbiRangeStart]);
  auto& h = *reinterpret_cast<TzfKeyBufferHeader*>(idKeyBuffer);
  // Set by hand so that the bound counts as given; with 0 here ApplyRangeToCursor would pass a
  // null key and leave that side open.
  h.kbModified = 1;
  for (size_t i = 0; i < aMasterFields.size(); ++i) IndexFieldAt(static_cast<int32_t>(i))->Assign(aMasterFields[i]);
  h.kbFieldCount = static_cast<int32_t>(aMasterFields.size());
  // Start and end become the same key, and the header cleared by InitKeyBuffer makes both
  // inclusive, which leaves exactly the records equal to the master values.
  std::memcpy(idKeyBuffers[kbiRangeEnd], idKeyBuffers[kbiRangeStart], static_cast<size_t>(idKeyBufferSize));
}

void TzfIndexDataSet::MasterChanged() {
  CheckBrowseMode();
  SetLinkRange(idMasterLink->Fields());
  ApplyRange();
}

void TzfIndexDataSet::MasterDisabled() { CancelRange(); }

// Sets the range on the cursor without moving the dataset, unlike MasterChanged, whose ApplyRange
// goes to the first record. The callers position afterwards: InternalOpen with InternalFirst,
// SetIndex with Resync.
void TzfIndexDataSet::LinkToMaster() {
  if (!idMasterLink->Active() || idMasterLink->Fields().empty()) return;
  SetLinkRange(idMasterLink->Fields());
  ApplyRangeToCursor();
}

void TzfIndexDataSet::DoOnNewRecord() {
  // A new detail record takes the master's values in the linked index fields, so it falls inside
  // the linked range. This comes before the inherited call, which therefore finds them filled in.
  if (idMasterLink->Active() && !idMasterLink->Fields().empty()) {
    const std::vector<db::TField*>& master = idMasterLink->Fields();
    for (size_t i = 0; i < master.size(); ++i) IndexFieldAt(static_cast<int32_t>(i))->Assign(master[i]);
  }
  TzfDataset::DoOnNewRecord();
}

// ---- index selection ----

UnicodeString TzfIndexDataSet::IndexName() const {
  // ActivateIndex stores the resolved name in idIndexName even when the index was picked by a
  // field list or by default, so the getter hides it in those cases.
  return (idFieldsIndex || idDefaultIndex) ? UnicodeString() : idIndexName;
}

UnicodeString TzfIndexDataSet::IndexFieldNames() const {
  return (idFieldsIndex && !idDefaultIndex) ? idIndexFieldNames : UnicodeString();
}

void TzfIndexDataSet::GetIndexNames(rtl::TStrings& aList) {
  idIndexDefs.Update();
  aList.Clear();
  for (int32_t i = 0; i < idIndexDefs.Count(); ++i) aList.Add(idIndexDefs[i].Name());
}

void TzfIndexDataSet::SetIndex(const UnicodeString& aName, bool aFieldsIndex) {
  // An unchanged choice is ignored, with one exception: an empty name still goes through while the
  // default flag is off, because the flag has yet to be turned on.
  if (aFieldsIndex == idFieldsIndex && aName == (aFieldsIndex ? idIndexFieldNames : idIndexName) &&
      !(aName.empty() && !idDefaultIndex))
    return;
  const bool byDefault = aName.empty();
  if (Active()) {
    CheckBrowseMode();
    // The switch comes before the flags are changed, so if it raises, idDefaultIndex,
    // idFieldsIndex and idIndexFieldNames still describe the former choice.
    ActivateIndex(ResolveIndexName(aName, aFieldsIndex));
    idDefaultIndex = byDefault;
    // ActivateIndex dropped the range and the key buffers, so the master link range has to be
    // built again, now on the fields of the new index.
    LinkToMaster();
  } else {
    // While closed the choice is only recorded. A field list leaves idIndexName empty, since it
    // has not been resolved to an index yet.
    idDefaultIndex = byDefault;
    idIndexName = aFieldsIndex ? UnicodeString() : aName;
  }
  idFieldsIndex = aFieldsIndex;
  idIndexFieldNames = aFieldsIndex ? aName : UnicodeString();
  if (Active()) Resync({});
}

// Turns a choice into an index name. An empty name means the default index of the table, or stays
// empty when there is no cursor, no index descriptor or no default number within range. A field
// list is matched against the definitions, and a plain name has to be among them or
// zfErrNoSuchIndex is raised.
UnicodeString TzfIndexDataSet::ResolveIndexName(const UnicodeString& aName, bool aFieldsIndex) {
  idIndexDefs.Update();
  if (aName.empty()) {
    if (!dsAbstractCursor) return {};
    TzfBaseTableDescriptor* td = dsAbstractCursor->acGetTableDescriptor();
    TzfMainIndicesDescriptor* ix = td ? td->tdIndicesDescriptor.get() : nullptr;
    if (!ix || ix->midDefaultIndex < 0 || ix->midDefaultIndex >= ix->IndexCount()) return {};
    return ix->IndexDescriptor[static_cast<size_t>(ix->midDefaultIndex)]->idName;
  }
  if (aFieldsIndex) return idIndexDefs.FindIndexForFields(aName).Name();
  if (idIndexDefs.IndexOf(aName) < 0) RaiseError(zfErrNoSuchIndex);
  return aName;
}

// Moves the open cursor to another index and rebuilds what depends on it. The range goes first, as
// its keys belong to the old index; then the key buffers go, since their size may change.
void TzfIndexDataSet::ActivateIndex(const UnicodeString& aIndexName) {
  ResetRange();
  // Puts the cursor on the dataset's current record, so the switch starts from that record and not
  // from wherever the last read left it.
  UpdateCursorPos();
  FreeKeyBuffers();
  const int32_t bufferCount = BufferCount();
  // The key buffers come back whatever happens; a failure to get them is raised unless an
  // earlier failure is already on its way.
  struct TRealloc {
    TzfIndexDataSet* D;
    // A destructor is noexcept by default, and throwing from it would end the program;
    // noexcept(false) lets an allocation failure reach the caller. It runs on leaving the
    // function, after SetupIndex, so the buffers get the size the new index needs.
    ~TRealloc() noexcept(false) {
      if (std::uncaught_exceptions() == 0) {
        D->AllocKeyBuffers();
        return;
      }
      try {
        D->AllocKeyBuffers();
      } catch (...) {
      }
    }
  } realloc{this};
  uint32_t code = dsAbstractCursor->SwitchToIndex(aIndexName, -1, true);
  // These codes mean there is no record to stay on, for example in an empty table or after a
  // deletion. The switch is then repeated without asking to keep the position.
  if (code == zfErrBOF || code == zfErrEOF || code == zfErrKeyOrRecDeleted || code == zfErrNoCurrRec)
    code = dsAbstractCursor->SwitchToIndex(aIndexName, -1, false);
  Check(code);
  idIndexName = aIndexName;
  // The record buffers are dropped before SetupIndex changes the bookmark size, because their
  // layout depends on it; ComputeBufferLayout works out the new one.
  SetBufListSize(0);
  SetupIndex();
  ComputeBufferLayout();
  try {
    // The list is one longer than the former row count and has at least two entries: 10 rows give
    // 11, 0 rows give 2.
    SetBufListSize(std::max(bufferCount, 1) + 1);
  } catch (...) {
    // Without record buffers the dataset cannot stay open, so it is made inactive and its cursor
    // closed before the error goes on.
    SetState(db::dsInactive);
    CloseCursor();
    throw;
  }
}

void TzfIndexDataSet::SetupIndex() {
  // Cleared first because of the early returns below: with no descriptor or an unknown name,
  // nothing of the previous index may remain.
  idIndexFieldMap.clear();
  idIndexFieldMapNC.clear();
  idIndexDirectKey = false;
  idIndexTokenKey = false;
  idIndexKeySize = 0;
  TzfDataset::SetupIndex();
  TzfBaseTableDescriptor* td = dsAbstractCursor->acGetTableDescriptor();
  TzfMainIndicesDescriptor* ix = td ? td->tdIndicesDescriptor.get() : nullptr;
  if (!ix) return;
  const int32_t k = ix->GetIndexFromName(idIndexName);
  if (k < 0) return;
  TzfIndexDescriptor& index = *ix->IndexDescriptor[static_cast<size_t>(k)];
  SetBookmarkSize(td->GetBookmarkSize(k));
  idIndexKeySize = index.idKeyDescriptor->GetKeyLength();
  // Reference-number and token keys are not made of table fields, so the field map stays empty and
  // the key bytes are written directly. A composite key is described by its fields instead.
  if (dynamic_cast<TzfRefKeyDescriptor*>(index.idKeyDescriptor.get())) {
    idIndexDirectKey = true;
  } else if (dynamic_cast<TzfMainIndexTokenKeyDescriptor*>(index.idKeyDescriptor.get())) {
    idIndexDirectKey = true;
    idIndexTokenKey = true;
  } else if (auto* comp = dynamic_cast<TzfCompKeyDescriptor*>(index.idKeyDescriptor.get())) {
    for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i) {
      TzfKeyFieldDescriptor* kf = comp->GetKeyField(i);
      // The engine counts fields from 0 and the dataset's FieldNo from 1, so engine field 0 is
      // stored as 1. Both vectors grow together, and entry i of each belongs to key field i.
      idIndexFieldMap.push_back(kf->kfdFieldNumber + 1);
      auto* text = dynamic_cast<TzfTextKeyFieldDescriptor*>(kf);
      idIndexFieldMapNC.push_back(text && text->tkfIgnoreCase);
    }
  }
}

void TzfIndexDataSet::UpdateIndexDefs() {
  if (idIndexDefs.Updated()) return;
  struct TDone {
    db::TIndexDefs& Defs;
    // Runs on each way out, including the early returns and exceptions, so BeginUpdate is always
    // matched.
    ~TDone() {
      Defs.EndUpdate();
      Defs.SetUpdated(true);
    }
  } done{idIndexDefs};
  idIndexDefs.BeginUpdate();
  if (!dsAbstractCursor) {
    // Closed: the cursor is opened for information only, which fills the definitions.
    OpenCursor(true);
    // Declared after OpenCursor, so it closes only a cursor that did open. It is destroyed before
    // the outer guard, which means the definitions are marked as updated after the cursor has
    // closed.
    struct TClose {
      TzfIndexDataSet* D;
      ~TClose() {
        try {
          D->CloseCursor();
        } catch (...) {
        }
      }
    } close{this};
    return;
  }
  idIndexDefs.Clear();
  TzfBaseTableDescriptor* td = dsAbstractCursor->acGetTableDescriptor();
  TzfMainIndicesDescriptor* ix = td ? td->tdIndicesDescriptor.get() : nullptr;
  if (!ix) return;
  TzfFieldsDescriptor& fields = dsAbstractCursor->acFields();
  for (int32_t i = 0; i < ix->IndexCount(); ++i) {
    TzfIndexDescriptor& index = *ix->IndexDescriptor[static_cast<size_t>(i)];
    UnicodeString names, caseIns, desc;
    if (auto* comp = dynamic_cast<TzfCompKeyDescriptor*>(index.idKeyDescriptor.get())) {
      for (int32_t f = 0; f < comp->GetKeyFieldCount(); ++f) {
        TzfKeyFieldDescriptor* kf = comp->GetKeyField(f);
        const UnicodeString name =
            (kf->kfdFieldNumber >= 0 && kf->kfdFieldNumber < fields.GetFieldCount()) ? fields.Field(kf->kfdFieldNumber)->fdName
                                                                                    : UnicodeString();
        // The lists are built with a trailing separator that is cut off after the loop. For a key
        // on Last, ignoring case, and No, descending, they end as "Last;No", "Last" and "No".
        names += name + u";";
        auto* text = dynamic_cast<TzfTextKeyFieldDescriptor*>(kf);
        if (text && text->tkfIgnoreCase) caseIns += name + u";";
        if (!kf->kfdAscend) desc += name + u";";
      }
      for (UnicodeString* s : {&names, &caseIns, &desc})
        if (!s->empty()) s->pop_back();
    }
    db::TIndexOptions options;
    // Any duplicate rule other than idAll is reported as unique.
    if (index.idDups != idAll) options.Include(db::ixUnique);
    if (i == ix->midDefaultIndex) options.Include(db::ixPrimary);
    // For a composite key the option stands for the whole index, so it is set when the list equals
    // the full field list. A key with just some such fields is described by the lists passed on
    // below.
    if (caseIns == names) options.Include(db::ixCaseInsensitive);
    if (desc == names) options.Include(db::ixDescending);
    db::TIndexDef& def = idIndexDefs.Add(index.idName, names, options);
    def.SetCaseInsFields(caseIns);
    def.SetDescFields(desc);
  }
}

void TzfIndexDataSet::DataEvent(db::TDataEvent aEvent, intptr_t aInfo) {
  // Marks the definitions stale, so the next Update builds them again.
  if (aEvent == db::dePropertyChange) idIndexDefs.SetUpdated(false);
  TzfDataset::DataEvent(aEvent, aInfo);
}

void TzfIndexDataSet::InternalOpen() {
  TzfDataset::InternalOpen();
  // Has to follow the inherited open, which provides the cursor and the record length that the
  // buffers are sized and initialised from.
  AllocKeyBuffers();
  if (idMasterLink->Active() && !idMasterLink->Fields().empty()) {
    LinkToMaster();
    // The link range was set after the inherited open had positioned the cursor, so it is sent to
    // the start again, now within the range.
    InternalFirst();
  }
}

void TzfIndexDataSet::InternalClose() {
  FreeKeyBuffers();
  // The lookup cursor is a duplicate of the main one and is released before the inherited close
  // ends the main cursor.
  DropLookupCursor();
  TzfDataset::InternalClose();
  idIndexDefs.SetUpdated(false);
}

void TzfIndexDataSet::AddIndexDefsToDictionary(const db::TIndexDefs& aIndexDefs,
                                               TzfMainIndicesDescriptor& aIndicesDescriptor) {
  for (int32_t i = 0; i < aIndexDefs.Count(); ++i) {
    const db::TIndexDef& def = aIndexDefs[i];
    // The sequential access entry and definitions without fields have no field key that could be
    // built.
    if (rtl::SameText(def.Name(), zfSequentialAccessIndexName) || def.Fields().empty()) continue;
    AddIndexDefToDictionary(def, aIndicesDescriptor);
  }
}

void TzfIndexDataSet::AddIndexDefToDictionary(const db::TIndexDef& aDef, TzfMainIndicesDescriptor& aIndicesDescriptor) {
  auto* fields = aIndicesDescriptor.GetRelated<TzfFieldsDescriptor>();
  if (!fields) throw EzfDatabaseError(zfErrInvalidFieldName);
  std::vector<int32_t> numbers;
  // Names are resolved before AddIndex is called, so an unknown field raises while the dictionary
  // is still unchanged.
  for (const UnicodeString& name : db::ExtractFieldNames(aDef.Fields())) {
    const int32_t n = fields->GetFieldFromName(name);
    if (n < 0) throw EzfDatabaseError(zfErrInvalidFieldName);
    numbers.push_back(n);
  }
  const std::vector<UnicodeString> caseIns = NameSet(aDef.CaseInsFields());
  const std::vector<UnicodeString> desc = NameSet(aDef.DescFields());
  TzfIndexDescriptor* index =
      aIndicesDescriptor.AddIndex(aDef.Name(), 0, !aDef.Options().Contains(db::ixUnique), UnicodeString(),
                                  &TzfCompKeyDescriptor::ClassInfo());
  auto& key = dynamic_cast<TzfCompKeyDescriptor&>(*index->idKeyDescriptor);
  for (int32_t n : numbers) {
    TzfFieldDescriptor& fd = *fields->Field(n);
    TzfKeyFieldDescriptor* kf;
    if (IsTextEngineType(fd.fdType)) {
      kf = key.Add(n, &TzfExtTextKeyFieldDescriptor::ClassInfo());
      // Either the option for the whole index or an entry in the field list turns case off for
      // this key field.
      static_cast<TzfTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(aDef.Options().Contains(db::ixCaseInsensitive) ||
                                                                InSet(caseIns, fd.fdName));
    } else {
      kf = key.Add(n);
    }
    // Descending works the same way: with DescFields "Date" and no ixDescending, a key on Name and
    // Date sorts Name upwards and Date downwards.
    kf->SetAscend(!aDef.Options().Contains(db::ixDescending) && !InSet(desc, fd.fdName));
  }
  // The counterpart of UpdateIndexDefs, which reports the default index as ixPrimary.
  if (aDef.Options().Contains(db::ixPrimary)) aIndicesDescriptor.SetDefaultIndex(index->idNumber);
}

// ---- key buffers ----

TzfKeyBufferHeader& TzfIndexDataSet::Header(TzfKeyBufferIndex aIndex) const {
  // The buffers exist only while the dataset is open, so a null one is reported as a closed
  // dataset.
  if (!idKeyBuffers[aIndex]) db::DatabaseError(db::kSDataSetClosed, this);
  return *reinterpret_cast<TzfKeyBufferHeader*>(idKeyBuffers[aIndex]);
}

TzfKeyBufferHeader TzfIndexDataSet::KeyBufferHeader(TzfKeyBufferIndex aIndex) const { return Header(aIndex); }

TzfKeyBufferHeader& TzfIndexDataSet::EditedHeader() const {
  // Checked before idKeyBuffer is used, because outside a key edit that pointer is normally null.
  CheckSetKeyMode();
  return *reinterpret_cast<TzfKeyBufferHeader*>(idKeyBuffer);
}

void TzfIndexDataSet::AllocKeyBuffers() {
  // A direct key needs room for its own bytes only; a field key is kept as a whole record, so that
  // ordinary field access can fill it.
  idKeyBufferSize = static_cast<int32_t>(sizeof(TzfKeyBufferHeader)) + (idIndexDirectKey ? idIndexKeySize : RecordLength());
  try {
    // The pointers are overwritten, so earlier buffers must have been freed. If one allocation
    // fails, those already made are released before the error goes on.
    for (PzfKeyBuffer& b : idKeyBuffers) b = InitKeyBuffer(static_cast<PzfKeyBuffer>(zfGetMem(static_cast<size_t>(idKeyBufferSize))));
  } catch (...) {
    FreeKeyBuffers();
    throw;
  }
}

void TzfIndexDataSet::FreeKeyBuffers() {
  for (PzfKeyBuffer& b : idKeyBuffers) zfFreeMemAndNil(b);
  // idKeyBuffer merely points at one of the buffers just freed and owns nothing, so it is cleared
  // and not freed.
  idKeyBuffer = nullptr;
}

PzfKeyBuffer TzfIndexDataSet::InitKeyBuffer(PzfKeyBuffer aBuffer) {
  if (!aBuffer) return aBuffer;
  std::memset(aBuffer, 0, sizeof(TzfKeyBufferHeader));
  uint8_t* key = aBuffer + sizeof(TzfKeyBufferHeader);
  if (idIndexDirectKey) {
    std::memset(key, 0, static_cast<size_t>(idIndexKeySize));
  } else {
    // A record image needs the engine's own form of an empty record, not plain zeros; the insert
    // defaults are then put on top where there is a handler.
    dsAbstractCursor->acFields().InitRecord(key);
    if (dsDefaultValueHandler) dsDefaultValueHandler->SetDefaultValuesInsert(key);
  }
  return aBuffer;
}

std::vector<uint8_t> TzfIndexDataSet::KeyBufferCopy(TzfKeyBufferIndex aIndex) const {
  if (!idKeyBuffers[aIndex]) return {};
  return std::vector<uint8_t>(idKeyBuffers[aIndex], idKeyBuffers[aIndex] + idKeyBufferSize);
}

void TzfIndexDataSet::KeyBufferRestore(TzfKeyBufferIndex aIndex, const std::vector<uint8_t>& aCopy) {
  // A copy of another size was taken under a different key layout, for instance before a switch of
  // index, and is ignored.
  if (!idKeyBuffers[aIndex] || aCopy.size() != static_cast<size_t>(idKeyBufferSize)) return;
  std::memcpy(idKeyBuffers[aIndex], aCopy.data(), aCopy.size());
}

bool TzfIndexDataSet::GetKeyEditBuffer(db::TRecordBuffer& aBuffer) const {
  // A direct key has no record image, so there is nothing that fields could be read from or
  // written to.
  if (idIndexDirectKey || !idKeyBuffer) return false;
  aBuffer = idKeyBuffer + sizeof(TzfKeyBufferHeader);
  return true;
}

void TzfIndexDataSet::CheckSetKeyMode() const {
  if (State() != db::dsSetKey) db::DatabaseError(db::kSNotEditing, this);
}

// Starts a key edit on one of the buffers. The former content is saved before any clearing, so
// Cancel brings back the old key even after SetKey has emptied the buffer.
void TzfIndexDataSet::BeginKeyEdit(TzfKeyBufferIndex aIndex, bool aClear) {
  CheckBrowseMode();
  idKeyBuffer = idKeyBuffers[aIndex];
  std::memcpy(idKeyBuffers[kbiSave], idKeyBuffer, static_cast<size_t>(idKeyBufferSize));
  if (aClear) InitKeyBuffer(idKeyBuffer);
  SetState(db::dsSetKey);
  // Takes over the flag kept in the buffer: a cleared key starts as unmodified, while an edited
  // one that was set before stays set if it is posted without a change.
  SetModified(Header(aIndex).kbModified != 0);
  DataEvent(db::deDataSetChange, 0);
}

void TzfIndexDataSet::EndKeyEdit(bool aCommit) {
  // Sent while the state is still dsSetKey and the buffer still attached, so whatever linked
  // objects write in response goes into the key.
  DataEvent(db::deCheckBrowseMode, 0);
  auto& h = *reinterpret_cast<TzfKeyBufferHeader*>(idKeyBuffer);
  // A key posted with nothing assigned gets kbModified 0, which ApplyRangeToCursor treats as an
  // open bound.
  if (aCommit)
    h.kbModified = Modified() ? 1 : 0;
  else
    std::memcpy(idKeyBuffer, idKeyBuffers[kbiSave], static_cast<size_t>(idKeyBufferSize));
  SetState(db::dsBrowse);
  idKeyBuffer = nullptr;
  DataEvent(db::deDataSetChange, 0);
}

// The Set forms begin with an emptied buffer, the Edit forms with what it holds. A range edited
// this way takes effect only at ApplyRange.
void TzfIndexDataSet::SetKey() { BeginKeyEdit(kbiKey, true); }
void TzfIndexDataSet::EditKey() { BeginKeyEdit(kbiKey, false); }
void TzfIndexDataSet::SetRangeStart() { BeginKeyEdit(kbiRangeStart, true); }
void TzfIndexDataSet::SetRangeEnd() { BeginKeyEdit(kbiRangeEnd, true); }
void TzfIndexDataSet::EditRangeStart() { BeginKeyEdit(kbiRangeStart, false); }
void TzfIndexDataSet::EditRangeEnd() { BeginKeyEdit(kbiRangeEnd, false); }

void TzfIndexDataSet::Post() {
  TzfDataset::Post();
  // In dsSetKey, Post and Cancel end the key edit: Post keeps the new key, Cancel restores the
  // saved one.
  if (State() == db::dsSetKey) EndKeyEdit(true);
}

void TzfIndexDataSet::Cancel() {
  TzfDataset::Cancel();
  if (State() == db::dsSetKey) EndKeyEdit(false);
}

bool TzfIndexDataSet::KeyExclusive() const { return EditedHeader().kbExclusive != 0; }
void TzfIndexDataSet::SetKeyExclusive(bool aValue) { EditedHeader().kbExclusive = aValue ? 1 : 0; }
int32_t TzfIndexDataSet::KeyFieldCount() const { return EditedHeader().kbFieldCount; }
// 0 stands for all fields of the index, as EngineFieldCount reads it.
void TzfIndexDataSet::SetKeyFieldCount(int32_t aValue) { EditedHeader().kbFieldCount = aValue; }
int32_t TzfIndexDataSet::KeyPartialLen() const { return EditedHeader().kbPartialLen; }
void TzfIndexDataSet::SetKeyPartialLen(int32_t aValue) { EditedHeader().kbPartialLen = aValue; }

bool TzfIndexDataSet::GetIsIndexField(const db::TField& aField) const {
  return std::find(idIndexFieldMap.begin(), idIndexFieldMap.end(), aField.FieldNo()) != idIndexFieldMap.end();
}

void TzfIndexDataSet::SetFieldData(db::TField* aField, const void* aBuffer) {
  // A key takes values for index fields only, and a field with a negative number is not stored in
  // the table at all. With an empty field map the index check is skipped.
  if (State() == db::dsSetKey &&
      (aField->FieldNo() < 0 || (!idIndexFieldMap.empty() && !GetIsIndexField(*aField))))
    db::DatabaseErrorFmt(db::kSNotIndexField, {aField->DisplayName()}, this);
  TzfDataset::SetFieldData(aField, aBuffer);
}

db::TField* TzfIndexDataSet::IndexFieldAt(int32_t aIndex) {
  if (aIndex < 0 || static_cast<size_t>(aIndex) >= idIndexFieldMap.size()) db::DatabaseError(db::kSFieldIndexError, this);
  const int32_t no = idIndexFieldMap[static_cast<size_t>(aIndex)];
  if (db::TField* f = Fields().FieldByNumber(no)) return f;
  // The index field exists in the table but has no field object in this dataset; its name is
  // looked up in the definitions for the message.
  UnicodeString name;
  for (int32_t i = 0; i < FieldDefs().Count(); ++i)
    if (FieldDefs()[i].FieldNo() == no) name = FieldDefs()[i].Name();
  db::DatabaseErrorFmt(db::kSIndexFieldMissing, {name}, this);
}

// Fills one key buffer from values, aValues1 first and aValues2 continuing at the next index
// field. Returns false when a field could not hold its value exactly, which tells FindKey that no
// record can match; for direct keys it returns true.
bool TzfIndexDataSet::SetKeyFields(TzfKeyBufferIndex aIndex, const TzfValues& aValues1, const TzfValues& aValues2,
                                   TzfSetKeyOptions aOptions) {
  if (idIndexDirectKey) {
    db::TTempState temp(*this, db::dsSetKey);
    idKeyBuffer = idKeyBuffers[aIndex];
    struct TReset {
      PzfKeyBuffer& B;
      // The buffer is attached only while it is being filled, and is detached again even when a
      // value is refused.
      ~TReset() { B = nullptr; }
    } reset{idKeyBuffer};
    if (idIndexTokenKey)
      SetTokenKeyFields(aValues1, aValues2, aOptions);
    else
      SetRefNrKeyFields(aValues1, aValues2, aOptions);
    return true;
  }
  if (idIndexFieldMap.empty()) db::DatabaseError(db::kSNoFieldIndexes, this);
  db::TTempState temp(*this, db::dsSetKey);
  idKeyBuffer = InitKeyBuffer(idKeyBuffers[aIndex]);
  struct TReset {
    PzfKeyBuffer& B;
    ~TReset() { B = nullptr; }
  } reset{idKeyBuffer};
  int32_t i = 0;
  // A value finer than its field (or past its range) is taken by the field rounded or cut; a range
  // keeps only values inside the bound given, a nearest search goes to the first record on the
  // far side of the value given: the key ends at that field, and whether the field's value itself
  // lies on that side decides whether the key is exclusive.
  int32_t inexact = -1, order = 0;
  for (const TzfValues* values : {&aValues1, &aValues2})
    for (const rtl::Variant& v : *values) {
      db::TField* f = IndexFieldAt(i++);
      f->SetAsVariant(SoughtValue(*f, v));
      // Only the first inexact value counts, since the key is cut after that field; later values
      // are still assigned but lie beyond the field count.
      if (inexact < 0 && !LocatesNull(*f, v) && (order = GivenValueOrder(*f, v)) != 0) inexact = i - 1;
    }
  auto& h = *reinterpret_cast<TzfKeyBufferHeader*>(idKeyBuffer);
  h.kbFieldCount = i;
  h.kbExclusive = aOptions.Contains(skoExclusive) ? 1 : 0;
  if (inexact >= 0) {
    // i is moved back too, because the partial-match test below looks at the last field that is
    // still part of the key.
    i = inexact + 1;
    h.kbFieldCount = i;
    // A lower bound below the value given leaves its own value out; one above takes it in. An
    // upper bound the other way round. The start (and a searched key) is the lower bound unless
    // the order is flipped (then the engine takes the end buffer as the range's start).
    const bool lower = (aIndex != kbiRangeEnd) != FlipOrder();
    // Say an integer field takes 2.5 as 2, so order is below 0: as a lower bound 2 is left out and
    // the range starts at 3, as an upper bound 2 is taken in. Were it taken as 3, a lower bound
    // would include 3 and an upper bound exclude it.
    h.kbExclusive = (lower ? order < 0 : order > 0) ? 1 : 0;
  }
  h.kbModified = Modified() ? 1 : 0;
  // Only the last field can be matched in part, and only if it is text; otherwise the option has
  // no effect.
  h.kbPartialLen =
      (aOptions.Contains(skoPartialMatch) && i > 0 && zfIsTextFieldType(IndexFieldAt(i - 1)->DataType())) ? zfPartialWholeText : 0;
  return inexact < 0;
}

void TzfIndexDataSet::SetRefNrKeyFields(const TzfValues& aValues1, const TzfValues& aValues2, TzfSetKeyOptions) {
  const rtl::Variant* value = nullptr;
  // The single value may come from either list, so both a shared value and a separate bound work.
  // No value at all is accepted too and leaves the key empty.
  if (aValues1.size() == 1 && aValues2.empty())
    value = &aValues1[0];
  else if (aValues1.empty() && aValues2.size() == 1)
    value = &aValues2[0];
  else if (!aValues1.empty() || !aValues2.empty())
    db::DatabaseErrorFmt(db::kSInvalidFieldValue, {UnicodeString(u"<RefNr>")}, this);
  InitKeyBuffer(idKeyBuffer);
  int64_t refNr = 0;
  if (value && !value->IsEmptyOrNull()) {
    if (value->VarType() == rtl::varInt64) {
      refNr = value->AsInt64();
    } else if (value->IsStr()) {
      const UnicodeString text = value->AsString();
      if (!text.empty() && !rtl::TryStrToInt64(text, refNr))
        db::DatabaseErrorFmt(db::kSInvalidFieldValue, {UnicodeString(u"<RefNr>")}, this);
    } else {
      db::DatabaseErrorFmt(db::kSInvalidFieldValue, {UnicodeString(u"<RefNr>")}, this);
    }
  }
  auto& h = *reinterpret_cast<TzfKeyBufferHeader*>(idKeyBuffer);
  // Null, an empty string and 0 alike leave the key unmodified, which makes it an open bound in a
  // range.
  h.kbModified = refNr != 0 ? 1 : 0;
  uint8_t* key = idKeyBuffer + sizeof(TzfKeyBufferHeader);
  const auto v = static_cast<uint64_t>(refNr);
  // The number is written lowest byte first whatever the byte order of the machine: 258 gives 02
  // 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(v >> (8 * i));
}

void TzfIndexDataSet::SetTokenKeyFields(const TzfValues& aValues1, const TzfValues& aValues2,
                                        TzfSetKeyOptions aOptions) {
  const rtl::Variant* value = nullptr;
  if (aValues1.size() == 1 && aValues2.empty())
    value = &aValues1[0];
  else if (aValues1.empty() && aValues2.size() == 1)
    value = &aValues2[0];
  else if (!aValues1.empty() || !aValues2.empty())
    db::DatabaseErrorFmt(db::kSInvalidFieldValue, {UnicodeString(u"<Token>")}, this);
  InitKeyBuffer(idKeyBuffer);
  UnicodeString text;
  if (value && !value->IsEmptyOrNull()) {
    // Numbers are accepted and searched by their text; a boolean is refused although it counts as
    // ordinal.
    if (value->IsStr() || (value->IsOrdinal() && value->VarType() != rtl::varBoolean))
      text = value->AsString();
    else
      db::DatabaseErrorFmt(db::kSInvalidFieldValue, {UnicodeString(u"<Token>")}, this);
  }
  // The key holds at most (key size div 2) - 1 units and never ends on a high surrogate.
  size_t kept = std::min<size_t>(text.size(), static_cast<size_t>(std::max(0, idIndexKeySize / 2 - 1)));
  // With a key of 64 bytes 31 units fit. If the 31st is a high surrogate, its other half would be
  // cut off, so 30 are kept.
  if (kept > 0 && text[kept - 1] >= 0xD800 && text[kept - 1] <= 0xDBFF) --kept;
  auto& h = *reinterpret_cast<TzfKeyBufferHeader*>(idKeyBuffer);
  h.kbModified = kept > 0 ? 1 : 0;
  // An empty token leaves the cleared header as it is, so a range sees no bound here.
  if (kept == 0) return;
  h.kbFieldCount = 1;
  h.kbExclusive = aOptions.Contains(skoExclusive) ? 1 : 0;
  if (aOptions.Contains(skoPartialMatch)) h.kbPartialLen = zfPartialWholeText;
  uint8_t* key = idKeyBuffer + sizeof(TzfKeyBufferHeader);
  // The key starts with the number of units in two bytes, followed by the units, low byte first.
  // "AB" becomes 02 00 41 00 42 00.
  key[0] = static_cast<uint8_t>(kept);
  key[1] = static_cast<uint8_t>(kept >> 8);
  for (size_t i = 0; i < kept; ++i) {
    key[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    key[3 + 2 * i] = static_cast<uint8_t>(text[i] >> 8);
  }
}

int32_t TzfIndexDataSet::EngineFieldCount(const TzfKeyBufferHeader& aHeader) const {
  // The engine is given the number of fields to match whole: 0 means all index fields, and a
  // partly matched last field is not counted. Two fields with a partial second one give 1.
  int32_t n = aHeader.kbFieldCount != 0 ? aHeader.kbFieldCount : static_cast<int32_t>(idIndexFieldMap.size());
  if (aHeader.kbPartialLen > 0) --n;
  return n;
}

// ---- searches ----

uint32_t TzfIndexDataSet::GetRecordForKey(TzfAbstractCursor* aCursor, int32_t aFieldCount, int32_t aPartialLen,
                                          bool aDirectKey, const uint8_t* aKeyData, uint8_t* aData) {
  TzfKeyBufferHeader h{0, 0, aFieldCount, aPartialLen};
  const int32_t count = EngineFieldCount(h);
  uint32_t code = aCursor->RecordGetForKey(count, aPartialLen, aDirectKey, aKeyData, aData, !FlipOrder(), true);
  // A filter time-out is not a result, so the same search is continued, with the last argument now
  // false, until another code comes or ServerFilterTimedOut says to give up.
  while (code == zfErrFilterTimeout && !ServerFilterTimedOut())
    code = aCursor->RecordGetForKey(count, aPartialLen, aDirectKey, aKeyData, aData, !FlipOrder(), false);
  return code;
}

bool TzfIndexDataSet::GotoKey() {
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  // Declared before the search, because the cursor may be moved even if nothing is found and then
  // no longer stands on the dataset's current row.
  CursorPosChanged();
  const TzfKeyBufferHeader& h = Header(kbiKey);
  const uint32_t code =
      GetRecordForKey(dsAbstractCursor, h.kbFieldCount, h.kbPartialLen, idIndexDirectKey, KeyData(kbiKey), nullptr);
  // A missing key is an ordinary answer and gives false; other codes are raised. Nothing is
  // resynchronised in either case.
  if (code != 0 && code != zfErrRecNotFound) RaiseError(code);
  if (code != 0) return false;
  Resync({db::rmExact, db::rmCenter});
  DoAfterScroll();
  return true;
}

void TzfIndexDataSet::GotoNearest() {
  CheckBiDirectional();
  CheckBrowseMode();
  CursorPosChanged();
  if (IsWriteOnly()) return;
  const TzfKeyBufferHeader& h = Header(kbiKey);
  // For key 5 in normal order this finds the first record from 5 up, or above 5 if exclusive. With
  // the order flipped it looks downwards, from 5 or from below 5.
  const TzfSearchKeyAction action = !FlipOrder() ? (h.kbExclusive ? skaGreater : skaGreaterEqual)
                                                 : (h.kbExclusive ? skaSmaller : skaSmallerEqual);
  uint32_t code = dsAbstractCursor->SetToKey(action, EngineFieldCount(h), h.kbPartialLen, idIndexDirectKey, KeyData(kbiKey));
  // After a filter time-out the search goes on by stepping in the direction of the order, until a
  // record or another code comes or the time limit is reached.
  if (code == zfErrFilterTimeout && !ServerFilterTimedOut()) {
    do {
      code = FlipOrder() ? dsAbstractCursor->RecordGetPrior(zfltNoLock, nullptr)
                         : dsAbstractCursor->RecordGetNext(zfltNoLock, nullptr);
    } while (code == zfErrFilterTimeout && !ServerFilterTimedOut());
  }
  Check(code);
  Resync({db::rmCenter});
}

void TzfIndexDataSet::GotoNearestBackward() {
  struct TFlip {
    TzfIndexDataSet* D;
    ~TFlip() { D->SetFlipOrderRaw(!D->FlipOrder()); }
  };
  SetFlipOrderRaw(!FlipOrder());
  // Created after the flip, so it turns the order back exactly once, also when the search raises.
  TFlip back{this};
  GotoNearest();
}

bool TzfIndexDataSet::FindKey(const TzfValues& aValues, TzfSetKeyOptions aOptions) {
  CheckBiDirectional();
  CheckBrowseMode();
  // No record holds a value its field took rounded or cut.
  if (!SetKeyFields(kbiKey, aValues, {}, aOptions)) return false;
  return GotoKey();
}

void TzfIndexDataSet::FindNearest(const TzfValues& aValues, TzfSetKeyOptions aOptions) {
  CheckBiDirectional();
  CheckBrowseMode();
  // The result is not needed: for an inexact value SetKeyFields has already cut the key and set
  // its exclusive flag so that the nearest record is right.
  SetKeyFields(kbiKey, aValues, {}, aOptions);
  GotoNearest();
}

// ---- ranges ----

bool TzfIndexDataSet::RangeActive() const {
  // Looks at the applied pair, so a range that was set but not yet applied does not count. The
  // null test comes first because Header raises on a closed dataset.
  return idKeyBuffers[kbiAppliedRangeStart] &&
         (Header(kbiAppliedRangeStart).kbModified || Header(kbiAppliedRangeEnd).kbModified);
}

void TzfIndexDataSet::SetRange(const TzfValues& aStartValues, const TzfValues& aEndValues,
                               TzfSetKeyOptions aStartOptions, TzfSetKeyOptions aEndOptions) {
  SetRangeShared({}, aStartValues, aEndValues, aStartOptions, aEndOptions);
}

// The shared values lead both keys: shared 7 with start 1 and end 3 covers the records from (7, 1)
// to (7, 3). An inexact bound needs no special handling here, as SetKeyFields keeps it inside the
// value given.
void TzfIndexDataSet::SetRangeShared(const TzfValues& aSharedValues, const TzfValues& aStartValues,
                                     const TzfValues& aEndValues, TzfSetKeyOptions aStartOptions,
                                     TzfSetKeyOptions aEndOptions) {
  CheckBrowseMode();
  SetKeyFields(kbiRangeStart, aSharedValues, aStartValues, aStartOptions);
  SetKeyFields(kbiRangeEnd, aSharedValues, aEndValues, aEndOptions);
  ApplyRange();
}

void TzfIndexDataSet::SetRangeSimple(const TzfValues& aValues, TzfSetKeyOptions aOptions) {
  SetRangeShared(aValues, {}, {}, aOptions, aOptions);
}

bool TzfIndexDataSet::ApplyRangeToCursor() {
  if (dsWriteOnly) return false;
  const size_t size = static_cast<size_t>(idKeyBufferSize);
  // Comparing whole buffers, headers included, also notices a change of the exclusive flag or
  // field count. An equal pair is not sent again, and ApplyRange then leaves the current row
  // alone.
  if (std::memcmp(idKeyBuffers[kbiRangeStart], idKeyBuffers[kbiAppliedRangeStart], size) == 0 &&
      std::memcmp(idKeyBuffers[kbiRangeEnd], idKeyBuffers[kbiAppliedRangeEnd], size) == 0)
    return false;
  TzfKeyBufferIndex lo = kbiRangeStart, hi = kbiRangeEnd;
  // With the order flipped, the start the user gave is the upper end for the engine.
  if (FlipOrder()) std::swap(lo, hi);
  const TzfKeyBufferHeader& l = Header(lo);
  const TzfKeyBufferHeader& h = Header(hi);
  // A bound that was not modified goes as a null key, which leaves that side of the range open.
  Check(dsAbstractCursor->RangeSet(EngineFieldCount(l), l.kbPartialLen, idIndexDirectKey,
                                   l.kbModified ? KeyData(lo) : nullptr, !l.kbExclusive, EngineFieldCount(h),
                                   h.kbPartialLen, idIndexDirectKey, h.kbModified ? KeyData(hi) : nullptr,
                                   !h.kbExclusive));
  // Recorded after the cursor has accepted the range; if RangeSet fails, the applied pair still
  // shows the former one and a later call tries again.
  std::memcpy(idKeyBuffers[kbiAppliedRangeStart], idKeyBuffers[kbiRangeStart], size);
  std::memcpy(idKeyBuffers[kbiAppliedRangeEnd], idKeyBuffers[kbiRangeEnd], size);
  DropLookupCursor();
  return true;
}

void TzfIndexDataSet::ApplyRange() {
  CheckBrowseMode();
  if (ApplyRangeToCursor()) First();
}

bool TzfIndexDataSet::ResetRange() {
  if (dsWriteOnly || !RangeActive()) return false;
  Check(dsAbstractCursor->RangeReset());
  // Only the applied pair is emptied. The range keys themselves stay, so ApplyRange can put the
  // same range back.
  InitKeyBuffer(idKeyBuffers[kbiAppliedRangeStart]);
  InitKeyBuffer(idKeyBuffers[kbiAppliedRangeEnd]);
  DropLookupCursor();
  return true;
}

void TzfIndexDataSet::CancelRange() {
  CheckBrowseMode();
  // Sets the cursor on the current record before the range is lifted, so the resync can stay on
  // that row.
  UpdateCursorPos();
  if (ResetRange()) Resync({});
}

// ---- Locate and Lookup through an index ----

bool TzfIndexDataSet::IsIndexForFields(const std::vector<db::TField*>& aFields, bool aCaseInsensitive) const {
  // The fields must be the leading ones of the index, in the same order: an index on Last, First,
  // City serves "Last;First" but not "First;Last". Text fields must also agree on case; for other
  // types it makes no difference.
  if (idIndexFieldMap.size() < aFields.size()) return false;
  for (size_t i = 0; i < aFields.size(); ++i) {
    if (aFields[i]->FieldNo() != idIndexFieldMap[i]) return false;
    if (zfIsTextFieldType(aFields[i]->DataType()) && idIndexFieldMapNC[i] != aCaseInsensitive) return false;
  }
  return true;
}

TzfAbstractCursor* TzfIndexDataSet::GetLookupCursor(const UnicodeString& aKeyFields,
                                                    const std::vector<db::TField*>& aFields, bool aCaseInsensitive) {
  // The outcome is cached by field names and case, including the outcome that no index fits, so
  // repeated searches on the same fields do not scan the indexes again.
  if (aKeyFields != idLookupFieldNames || aCaseInsensitive != idLookupCaseIns) {
    DropLookupCursor();
    // Leaves before the names are stored, so the indexes are looked through once the range is
    // gone.
    if (RangeActive()) return nullptr;
    TzfBaseTableDescriptor* td = dsAbstractCursor->acGetTableDescriptor();
    TzfMainIndicesDescriptor* ix = td ? td->tdIndicesDescriptor.get() : nullptr;
    TzfFieldsDescriptor& fields = dsAbstractCursor->acFields();
    for (int32_t k = 0; ix && k < ix->IndexCount(); ++k) {
      auto* comp = dynamic_cast<TzfCompKeyDescriptor*>(ix->IndexDescriptor[static_cast<size_t>(k)]->idKeyDescriptor.get());
      if (!comp || comp->GetKeyFieldCount() < static_cast<int32_t>(aFields.size())) continue;
      bool fits = true;
      for (size_t i = 0; fits && i < aFields.size(); ++i) {
        TzfKeyFieldDescriptor* kf = comp->GetKeyField(static_cast<int32_t>(i));
        if (kf->kfdFieldNumber + 1 != aFields[i]->FieldNo()) fits = false;
        else if (IsTextEngineType(fields.Field(kf->kfdFieldNumber)->fdType)) {
          auto* text = dynamic_cast<TzfTextKeyFieldDescriptor*>(kf);
          fits = (text && text->tkfIgnoreCase) == aCaseInsensitive;
        }
      }
      if (!fits) continue;
      TzfAbstractCursor* c = nullptr;
      // Works on a read-only duplicate, so switching its index leaves the order and position of
      // the main cursor alone.
      Check(dsAbstractCursor->Duplicate(omReadOnly, c));
      const uint32_t code = c->SwitchToIndex(ix->IndexDescriptor[static_cast<size_t>(k)]->idName, -1, false);
      if (code != 0) {
        // Not yet stored in the member, so it has to be released here before the error is raised.
        c->Free();
        RaiseError(code);
      }
      idLookupCursorID = c;
      break;
    }
    idLookupFieldNames = aKeyFields;
    idLookupCaseIns = aCaseInsensitive;
  } else if (RangeActive()) {
    return nullptr;
  }
  return idLookupCursorID;
}

void TzfIndexDataSet::DropLookupCursor() {
  if (idLookupCursorID) {
    TzfAbstractCursor* c = idLookupCursorID;
    idLookupCursorID = nullptr;
    c->Free();
  }
  // Empty names make the cache entry invalid, so the next request searches the indexes afresh.
  idLookupFieldNames.clear();
}

bool TzfIndexDataSet::LocateRecord(const UnicodeString& aKeyFields, const rtl::Variant& aKeyValues,
                                   db::TLocateOptions aOptions, bool aNoRead) {
  CheckBrowseMode();
  CursorPosChanged();
  if (dsWriteOnly) return false;
  std::vector<db::TField*> fields;
  GetFieldList(fields, aKeyFields);
  const std::vector<rtl::Variant> values = LocateKeyValues(aKeyValues, fields.size());
  const bool ci = aOptions.Contains(db::loCaseInsensitive);
  // The main cursor serves when its own index fits; otherwise the cached one on another index
  // does. With neither, the inherited search takes over.
  TzfAbstractCursor* cursor = IsIndexForFields(fields, ci) ? dsAbstractCursor : GetLookupCursor(aKeyFields, fields, ci);
  if (!cursor) return TzfDataset::LocateRecord(aKeyFields, aKeyValues, aOptions, aNoRead);
  db::TRecordBuffer work = Buffer(BufferedRecordCount());
  uint32_t code;
  {
    // The fields are directed to the work buffer inside this block only, so they are back in place
    // before the inherited search may run.
    TFieldsOnRecord on(*this, work);
    FillLocateRecord(work, fields, values);
    // A value that its field cannot hold exactly is in no record, so there is nothing to search
    // for.
    if (!HoldGivenValues(fields, values)) return false;
    const int32_t partial =
        (aOptions.Contains(db::loPartialKey) && zfIsTextFieldType(fields.back()->DataType())) ? zfPartialWholeText : 0;
    // The work buffer supplies the key and receives the record found.
    code = GetRecordForKey(cursor, static_cast<int32_t>(fields.size()), partial, false, work, work);
  }
  // A cursor that cannot read by key is searched by the scan of the dataset core.
  if (code == zfErrNotSupported) return TzfDataset::LocateRecord(aKeyFields, aKeyValues, aOptions, aNoRead);
  // A hit on the lookup cursor leaves the main cursor where it was; with aNoRead the main cursor
  // is brought to the same record.
  if (code == 0 && aNoRead && cursor == idLookupCursorID) code = dsAbstractCursor->SetToCursor(idLookupCursorID);
  if (code == zfErrNoCurrRec || code == zfErrRecNotFound) return false;
  Check(code);
  return true;
}

}  // namespace zf
