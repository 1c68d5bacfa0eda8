// TzfDataset: its session and alias, the wanted Active state, and the table services that need
// only an open engine cursor (auto-increment value, named streams, following another dataset).
#include "client/zfdbCursor.h"
#include "client/zfdbDataset.h"
#include "foundation/zfllConst.h"
#include "foundation/zfllErrors.h"
#include "platform/rtl/rtlFormat.h"

namespace zf {

// ---- session, database and alias ----

TzfBaseSession* TzfDataset::Session() const {
  // The database's session takes precedence; dsSession counts only while there is no database or
  // the database has no session.
  if (dsDatabase && dsDatabase->Session()) return dsDatabase->Session();
  return dsSession;
}

void TzfDataset::SetSession(TzfBaseSession* aValue) {
  if (aValue == Session()) return;
  if (dsDatabase && aValue && aValue == dsDatabase->Session()) {
    LinkSession(aValue);
  } else {
    // Moving to another session replaces the database too, so the dataset has to be closed first.
    CheckInactive();
    LinkSession(aValue);
    // With an alias set, or with a null session, the database becomes null. The alias text is
    // kept, so ResolveAliasDatabase can look it up in the new session.
    TzfDatabase* database = (aValue && dsAliasName.empty()) ? aValue->DefaultDatabase() : nullptr;
    dsCursor->SetDatabase(database);
    dsDatabase = database;
    // This point is reached only with an empty alias: an implicit database supplies its own, an
    // explicit one leaves it empty.
    if (database) dsAliasName = database->Implicit() ? database->AliasName() : UnicodeString();
  }
  DataEvent(db::dePropertyChange, 0);
}

void TzfDataset::SetAliasName(const UnicodeString& aValue) {
  const UnicodeString name = rtl::Trim(aValue);
  // A change in letter case or outer blanks alone, such as "Data" to " data ", needs no closed
  // dataset and keeps the database; the trimmed new spelling is still stored.
  if (!rtl::SameText(name, dsAliasName)) {
    CheckInactive();
    // Clearing the alias leaves the current database linked.
    if (!name.empty()) {
      dsCursor->SetDatabase(nullptr);
      dsDatabase = nullptr;
    }
  }
  dsAliasName = name;
  DataEvent(db::dePropertyChange, 0);
}

void TzfDataset::AssignDefaultConnection() {
  // A session already set, directly or through the database, is left alone together with its
  // database.
  if (Session()) return;
  LinkSession(TzfBaseSession::DefaultSession());
  if (dsSession && dsAliasName.empty() && !dsDatabase) {
    if (TzfDatabase* database = dsSession->DefaultDatabase()) {
      dsCursor->SetDatabase(database);
      dsDatabase = database;
    }
  }
}

void TzfDataset::LinkSession(TzfBaseSession* aValue) {
  dsSession = aValue;
  dsCursor->LinkSession(aValue);
}

void TzfDataset::ResolveAliasDatabase() {
  TzfBaseSession* session = Session();
  if (dsAliasName.empty() || !session) return;
  // A database that already carries this alias, ignoring case, is kept, so repeated calls do not
  // look it up again.
  if (dsDatabase && rtl::SameText(dsDatabase->AliasName(), dsAliasName)) return;
  TzfDatabase* database = session->GetImplicitDatabase(dsAliasName, true);
  dsCursor->LinkDatabase(database);
  dsDatabase = database;
}

// ---- wanted Active state ----

void TzfDataset::SetActiveRuntime(bool aValue) {
  // The wish is stored even when it cannot be applied now: during loading Loaded acts on it, and
  // in the designer it is merely kept.
  dsActiveRuntime = aValue;
  if (!IsDesigning() && !IsLoading()) SetActive(aValue);
}

void TzfDataset::SetActiveDesigntime(bool aValue) {
  dsActiveDesigntime = aValue;
  if (IsDesigning() && !IsLoading()) SetActive(aValue);
}

void TzfDataset::Loaded() {
  db::TDataSet::Loaded();
  // The session must be in place before SetActive may open the dataset.
  AssignDefaultConnection();
  if (IsDesigning()) {
    try {
      SetActive(dsActiveDesigntime);
    } catch (const std::exception&) {
      // At design time a dataset that cannot open stays closed; the designer shows no error here.
    }
  } else {
    // Unlike at design time, a failed open reaches the caller here.
    SetActive(dsActiveRuntime);
  }
}

void TzfDataset::NoteWantedActive() {
  // While loading, Active() does not yet reflect the wanted state; copying it would overwrite the
  // value Loaded is about to apply.
  if (IsLoading()) return;
  if (IsDesigning()) {
    dsActiveDesigntime = Active();
  } else {
    dsActiveRuntime = Active();
  }
}

// ---- table services ----

uint32_t TzfDataset::GetAutoIncValue() {
  CheckActive();
  uint32_t value = 0;
  Check(dsAbstractCursor->AutoIncGet(value));
  return value;
}

void TzfDataset::SetAutoIncValue(uint32_t aValue) {
  CheckActive();
  Check(dsAbstractCursor->AutoIncSet(aValue));
}

void TzfDataset::GetStreamList(rtl::TStrings& aStreams) {
  CheckActive();
  Check(dsAbstractCursor->TableStreamGetList(aStreams));
}

uint32_t TzfDataset::ReadStreamEx(const UnicodeString& aName, rtl::TStream& aStream) {
  CheckActive();
  // The engine's code is returned unchecked so callers can handle a failure themselves; ReadStream
  // passes it to Check.
  return dsAbstractCursor->TableStreamRead(aName, aStream);
}

void TzfDataset::ReadStream(const UnicodeString& aName, rtl::TStream& aStream) { Check(ReadStreamEx(aName, aStream)); }

void TzfDataset::WriteStream(const UnicodeString& aName, rtl::TStream& aStream) {
  CheckActive();
  Check(dsAbstractCursor->TableStreamWrite(aName, aStream));
}

void TzfDataset::DeleteStream(const UnicodeString& aName) {
  CheckActive();
  Check(dsAbstractCursor->TableStreamDelete(aName));
}

void TzfDataset::GotoCurrent(TzfDataset* aDataSet) {
  CheckBrowseMode();
  if (!aDataSet) RaiseError(zfErrInvalidParam);
  aDataSet->CheckBrowseMode();
  if (IsWriteOnly()) return;
  if (aDataSet != this) {
    TzfBaseSession* mine = Session();
    // Two datasets without a session do not match either: null is refused before the comparison.
    if (!mine || mine != aDataSet->Session()) RaiseError(zfErrDifferentTables);
    aDataSet->CheckActive();
    // The source cursor is positioned first, because SetToCursor takes its position from that
    // cursor.
    aDataSet->PositionOnActive();
    Check(dsAbstractCursor->SetToCursor(aDataSet->dsAbstractCursor));
  } else {
    PositionOnActive();
  }
  DoBeforeScroll();
  db::TResyncMode mode;
  // The cursor has already moved, so the buffers are rebuilt around exactly that record, centred
  // among the visible rows.
  mode.Include(db::rmExact);
  mode.Include(db::rmCenter);
  Resync(mode);
  DoAfterScroll();
}

UnicodeString TzfDataset::Version() {
  // The last four digits become decimals: 51234 would print as 5.1234, followed by the suffix.
  return rtl::Format(u"%5.4f %s", {static_cast<double>(zfEngineVersion) / 10000.0, UnicodeString(zfBuildSuffix)});
}

void TzfDataset::CloseBlob(db::TField* aField) {
  if (!aField || !Active()) return;
  db::TRecordBuffer buffer = ActiveBuffer();
  // Field numbers start at 1 here while FreeBlobField counts from 0; fields numbered below 1 have
  // no place in the engine record.
  if (!buffer || aField->FieldNo() < 1) return;
  const uint32_t code = FreeBlobField(buffer, aField->FieldNo() - 1);
  if (code != 0) throw EzfDatabaseError(TzfErrorSource(aField), code);
}

}  // namespace zf
