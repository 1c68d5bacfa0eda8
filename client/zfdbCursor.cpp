/*
 * Keeps the link's database and session pointers in step with their dependency registrations: a
 * pointer is unlinked before it is replaced or cleared. Opening first makes sure there is a
 * database and then lets the base class open. Stopping runs the base class first and then has the
 * dataset close itself.
 */
#include "client/zfdbCursor.h"

#include "client/zfdbDataset.h"

namespace zf {

TzfCursor::TzfCursor(TzfDataset* aDataSet) : TzfDataAccessStateComponent(nullptr), crDataSet(aDataSet) {}

TzfCursor::~TzfCursor() {
  if (crDatabase) UnlinkDependent(crDatabase);
  if (crSession) UnlinkDependent(crSession);
}

void TzfCursor::SetDatabase(TzfDatabase* aValue) {
  // Tested before the inactive check, so assigning the database already set works on an open
  // dataset too.
  if (aValue == crDatabase) return;
  CheckInactive();
  LinkDatabase(aValue);
}

void TzfCursor::LinkDatabase(TzfDatabase* aValue) {
  if (aValue == crDatabase) return;
  if (crDatabase) UnlinkDependent(crDatabase);
  crDatabase = aValue;
  if (crDatabase) LinkDependent(crDatabase);
}

void TzfCursor::LinkSession(TzfBaseSession* aValue) {
  if (aValue == crSession) return;
  if (crSession) UnlinkDependent(crSession);
  crSession = aValue;
  if (crSession) LinkDependent(crSession);
}

void TzfCursor::CheckInactive() {
  crDataSet->CheckInactiveFromCursor();
  TzfDataAccessStateComponent::CheckInactive();
}

bool TzfCursor::DependsOn(TzfComponent* aComponent) {
  return (aComponent && aComponent == crDatabase) || TzfDataAccessStateComponent::DependsOn(aComponent);
}

void TzfCursor::ReceiveNotification(TzfComponent* aSender, TzfNotificationKind aKind, const void* aData) {
  TzfDataAccessStateComponent::ReceiveNotification(aSender, aKind, aData);
  if (aKind != zfcnDestroying || !aSender || (aSender != crDatabase && aSender != crSession)) return;
  try {
    Close();
  } catch (...) {
    // The database or the session is going whatever the dataset answers.
  }
  UnlinkDependent(aSender);
  if (aSender == crDatabase) {
    crDatabase = nullptr;
    crDataSet->DatabaseGone();
  } else {
    crSession = nullptr;
    crDataSet->SessionGone();
  }
}

void TzfCursor::DoInitializing() {
  // Comes first because resolving the alias can supply the database that the next line demands.
  crDataSet->ResolveAliasDatabase();
  if (!crDatabase) throw EzfDatabaseError(TzfErrorSource(crDataSet), u"DataSet cannot open its database");
  TzfDataAccessStateComponent::DoInitializing();
}

void TzfCursor::DoStopping() {
  // A close begun by the dataset also arrives here; ShutdownFromCursor then returns at once
  // because the dataset has marked itself as closing.
  TzfDataAccessStateComponent::DoStopping();
  crDataSet->ShutdownFromCursor();
}

}  // namespace zf
