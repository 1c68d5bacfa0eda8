/*
 * Carries out what a client session asks of the server engine: alias upkeep, session passwords,
 * closing idle folders and tables, and opening databases and transaction contexts. Public methods
 * pass their work as a lambda to PublicOperation, directly or through NoLock and AliasWork, and
 * get back a code where 0 means success. Alias and close requests call NotifyExtenders before and
 * after the engine call, and a nonzero first answer stops the work. Opening a database takes
 * seFoldersPadlock first and the folder's sfDatabasesPadlock second. Sessions come from a factory
 * that zfRegisterServerSession must hand to the engine first.
 */
#include "server/zfsrServerSession.h"

#include <algorithm>

#include "foundation/zfllErrors.h"
#include "platform/rtl/rtlUnits.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerFolder.h"
#include "server/zfsrServerTransaction.h"
#include "storage/zfsrTimeoutHandling.h"

namespace zf {

namespace {
uint32_t NeedsAliasHandler(const UnicodeString& aWhat) {
  return EzfBaseException::zfSetMessage(zfErrNotSupported, aWhat + u" requires an AliasHandler");
}
}  // namespace

// Decides whether a new open request can live beside the databases in aOpen, given as mode and
// share pairs. A read-only smShared request passes unless the first entry is exclusive. For
// example, omReadWrite with smShared against an open omReadOnly with smShareRead is refused, while
// omReadOnly with smShareRead against an open omReadOnly with smShared returns 0.
uint32_t zfCheckDatabaseShare(TzfOpenMode aOpenMode, TzfShareMode aShareMode,
                              const std::vector<std::pair<TzfOpenMode, TzfShareMode>>& aOpen) {
  if (aOpen.empty()) return 0;
  // Testing the first entry is enough for a list built through this check: an exclusive request is
  // accepted only when the list is empty, and later requests are then refused.
  if (aOpen.front().second == smExclusive || aShareMode == smExclusive) return zfErrNeedExclAccess;
  const bool writes = aOpenMode != omReadOnly;
  for (const auto& [mode, share] : aOpen) {
    if (aShareMode == smShared && writes && share == smShareRead) return zfErrNeedExclAccess;
    if (aShareMode == smShareRead) {
      if (writes && share == smShareRead) return zfErrNeedExclAccess;
      // A request that shares only reading is refused while a database of the folder writes.
      if (mode != omReadOnly) return zfErrNeedExclAccess;
    }
  }
  return 0;
}

// The engine goes to the base class and is also kept here as TzfServerEngine, so the methods below
// reach its alias handler, folders and buffer manager without a cast.
TzfServerSession::TzfServerSession(TzfServerEngine* aServerEngine, uint32_t aTimeout, const UnicodeString& aUserName,
                                   const UnicodeString& aPassword, const UnicodeString& aConnectedFrom,
                                   int32_t aClientVersion)
    : TzfAbstractSession(aServerEngine, aTimeout, aUserName, aPassword, aConnectedFrom),
      ssServerEngine(aServerEngine),
      ssClientVersion(aClientVersion) {}

const rtl::TClassInfo& TzfServerSession::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfServerSession", &TzfAbstractSession::ClassInfo()};
  return info;
}

// Clears only TakeLock and leaves the rest of the frame at its defaults. Work passed here must not
// count on PublicOperation's lock, so DatabaseOpen takes its own padlocks.
uint32_t TzfServerSession::NoLock(const std::function<uint32_t()>& aWork) {
  TzfOperationFrame frame;
  frame.TakeLock = false;
  return PublicOperation(frame, aWork);
}

// The handler is tested before the operation starts, so without one the extenders are not notified
// and the lambdas can use AliasHandler() without a null test.
uint32_t TzfServerSession::AliasWork(const char16_t* aOperation, const std::function<uint32_t()>& aWork) {
  if (!ssServerEngine->AliasHandler()) return NeedsAliasHandler(aOperation);
  return NoLock(aWork);
}

uint32_t TzfServerSession::AliasAdd(const UnicodeString& aAlias, const UnicodeString& aPath, bool aEnforce) {
  if (const uint32_t r = zfCheckAliasName(aAlias, false)) return r;
  return AliasWork(u"AliasAdd", [&]() -> uint32_t {
    if (const uint32_t veto = NotifyExtenders(eaAliasAdd, true, {aAlias, aPath, aEnforce})) return veto;
    if (const uint32_t r = ssServerEngine->AliasHandler()->Add(aAlias, aPath, aEnforce)) return r;
    // A nonzero code from this second notification reaches the caller although the alias has
    // already been added; nothing is rolled back.
    return NotifyExtenders(eaAliasAdd, false, {aAlias, aPath, aEnforce});
  });
}

uint32_t TzfServerSession::AliasDelete(const UnicodeString& aAlias) {
  if (const uint32_t r = zfCheckAliasName(aAlias, true)) return r;
  return AliasWork(u"AliasDelete", [&]() -> uint32_t {
    if (const uint32_t veto = NotifyExtenders(eaAliasDelete, true, {aAlias})) return veto;
    if (const uint32_t r = ssServerEngine->AliasHandler()->Delete(aAlias)) return r;
    return NotifyExtenders(eaAliasDelete, false, {aAlias});
  });
}

uint32_t TzfServerSession::AliasModify(const UnicodeString& aAlias, const UnicodeString& aNewName,
                                       const UnicodeString& aNewPath, bool aEnforce) {
  if (const uint32_t r = zfCheckAliasName(aAlias, true)) return r;
  return AliasWork(u"AliasModify", [&]() -> uint32_t {
    const TzfActionArgs args{aAlias, aNewName, aNewPath, aEnforce};
    if (const uint32_t veto = NotifyExtenders(eaAliasModify, true, args)) return veto;
    if (const uint32_t r = ssServerEngine->AliasHandler()->Modify(aAlias, aNewName, aNewPath, aEnforce)) return r;
    return NotifyExtenders(eaAliasModify, false, args);
  });
}

uint32_t TzfServerSession::AliasGetList(std::vector<std::pair<UnicodeString, UnicodeString>>& aList) {
  return AliasWork(u"AliasGetList", [&]() -> uint32_t {
    if (const uint32_t veto = NotifyExtenders(eaAliasGetList, true, {&aList})) return veto;
    std::vector<TzfAliasDescriptor> list;
    // The code is held back until the list is filled, so the caller gets whatever entries the
    // handler delivered even when it reports an error. Names that fail the identifier check are
    // left out.
    const uint32_t r = ssServerEngine->AliasHandler()->GetList(list);
    aList.clear();
    for (const auto& a : list)
      if (zfCheckIdentifier(a.adAlias, 10067, false, true) == 0) aList.emplace_back(a.adAlias, a.adPath);
    if (r != 0) return r;
    return NotifyExtenders(eaAliasGetList, false, {&aList});
  });
}

uint32_t TzfServerSession::AliasGetPath(const UnicodeString& aAlias, UnicodeString& aPath) {
  // Cleared before the name check, so a rejected name leaves an empty path and not the caller's
  // old value.
  aPath.clear();
  if (const uint32_t r = zfCheckAliasName(aAlias, true)) return r;
  return AliasWork(u"AliasGetPath", [&]() -> uint32_t {
    if (const uint32_t veto = NotifyExtenders(eaAliasGetPath, true, {aAlias, &aPath})) return veto;
    if (const uint32_t r = ssServerEngine->AliasHandler()->GetPath(aAlias, aPath)) return r;
    return NotifyExtenders(eaAliasGetPath, false, {aAlias, &aPath});
  });
}

uint32_t TzfServerSession::PasswordAdd(const UnicodeString& aPassword) {
  TzfOperationFrame frame;
  return PublicOperation(frame, [&] { return ssPasswordAdd(aPassword); });
}
uint32_t TzfServerSession::PasswordRemove(const UnicodeString& aPassword) {
  TzfOperationFrame frame;
  return PublicOperation(frame, [&] { return ssPasswordRemove(aPassword); });
}
uint32_t TzfServerSession::PasswordRemoveAll() {
  TzfOperationFrame frame;
  return PublicOperation(frame, [&] { return ssPasswordRemoveAll(); });
}

// Works on ssPasswords without entering PublicOperation; PasswordAdd supplies that frame. An empty
// password is refused, and so is an exact duplicate.
uint32_t TzfServerSession::ssPasswordAdd(const UnicodeString& aPassword) {
  if (aPassword.empty()) return zfErrInvalidParam;
  if (std::find(ssPasswords.begin(), ssPasswords.end(), aPassword) != ssPasswords.end()) return zfErrNameNotUnique;
  ssPasswords.push_back(aPassword);
  return 0;
}

uint32_t TzfServerSession::ssPasswordRemove(const UnicodeString& aPassword) {
  if (aPassword.empty()) return zfErrInvalidParam;
  auto it = std::find(ssPasswords.begin(), ssPasswords.end(), aPassword);
  if (it == ssPasswords.end()) return zfErrObjNotFound;
  // Erasing one match is enough, because ssPasswordAdd lets no password in twice.
  ssPasswords.erase(it);
  return 0;
}

uint32_t TzfServerSession::ssPasswordRemoveAll() {
  ssPasswords.clear();
  return 0;
}

uint32_t TzfServerSession::CloseInactiveFolders() {
  return NoLock([&]() -> uint32_t {
    if (const uint32_t veto = NotifyExtenders(eaCloseInactiveFolders, true, {})) return veto;
    if (const uint32_t r = ssServerEngine->seCloseInactiveFolders()) return r;
    return NotifyExtenders(eaCloseInactiveFolders, false, {});
  });
}

uint32_t TzfServerSession::CloseInactiveTables() {
  return NoLock([&]() -> uint32_t {
    if (const uint32_t veto = NotifyExtenders(eaCloseInactiveTables, true, {})) return veto;
    if (const uint32_t r = ssServerEngine->seCloseInactiveTables()) return r;
    return NotifyExtenders(eaCloseInactiveTables, false, {});
  });
}

uint32_t TzfServerSession::DatabaseOpen(TzfAbstractDatabase*& aDatabase, const UnicodeString& aAliasType,
                                        const UnicodeString& aAlias, TzfAbstractTransContext* aTransContext,
                                        TzfOpenMode aOpenMode, TzfShareMode aShareMode, uint32_t aTimeout) {
  aDatabase = nullptr;
  const uint32_t code = NoLock([&]() -> uint32_t {
    UnicodeString aliasName, path;
    if (rtl::SameText(aAliasType, u"Name")) {
      if (const uint32_t r = zfCheckAliasName(aAlias, true)) return r;
      if (!ssServerEngine->AliasHandler()) return NeedsAliasHandler(u"AliasType = 'Name'");
      if (const uint32_t r = ssServerEngine->AliasHandler()->GetPath(aAlias, path)) return r;
      aliasName = aAlias;
    } else if (rtl::SameText(aAliasType, u"Path")) {
      // A path is used as given and aliasName stays empty, so no alias handler is needed for this
      // type.
      path = aAlias;
    } else {
      return EzfBaseException::zfSetMessage(zfErrNotSupported, u"AliasType '" + aAliasType + u"' not supported");
    }
    // The folder lookup, its creation and the new database happen under the engine's folder padlock.
    TzfPadlockGuard folders(ssServerEngine->seFoldersPadlock);
    TzfServerFolder* folder = nullptr;
    if (const uint32_t r = ssServerEngine->seFolderOpen(path, folder)) return r;
    return ssDatabaseOpen(aDatabase, aliasName, aTransContext, folder, aOpenMode, aShareMode, false, aTimeout);
  });
  // ssDatabaseOpen resets the pointer when it fails itself. This covers a nonzero code that
  // arrives with the database still set, so the caller never holds an object together with an
  // error.
  if (code != 0 && aDatabase) {
    aDatabase->Free();
    aDatabase = nullptr;
  }
  return code;
}

// Creates the database in a folder already found. The share check uses the adjusted mode: two
// omReadWrite requests with smShareRead both succeed in a read-only folder, because both become
// omReadOnly, while in a writable folder the second is refused. aIgnoreShare skips that check.
uint32_t TzfServerSession::ssDatabaseOpen(TzfAbstractDatabase*& aDatabase, const UnicodeString& aAlias,
                                          TzfAbstractTransContext* aTransContext, TzfServerFolder* aFolder,
                                          TzfOpenMode aOpenMode, TzfShareMode aShareMode, bool aIgnoreShare,
                                          uint32_t aTimeout) {
  aDatabase = nullptr;
  TzfOpenMode mode = aOpenMode == omWriteOnly ? omReadWrite : aOpenMode;
  if (aFolder->sfReadOnly) mode = omReadOnly;
  // A null context is accepted; one of another class is rejected before any padlock is taken.
  if (aTransContext && !dynamic_cast<TzfServerTransContext*>(aTransContext)) return zfErrInvalidHndl;
  try {
    // Held from reading the open databases until the new one exists, so two requests taking this
    // padlock cannot both pass the check against the same old list.
    TzfPadlockGuard g(aFolder->sfDatabasesPadlock);
    if (!aIgnoreShare) {
      std::vector<std::pair<TzfOpenMode, TzfShareMode>> open;
      for (TzfAbstractDatabase* d : aFolder->sfDatabases)
        if (auto* sd = dynamic_cast<TzfServerDatabase*>(d)) open.emplace_back(sd->sdOpenMode, sd->sdShareMode);
      if (const uint32_t r = zfCheckDatabaseShare(mode, aShareMode, open)) return r;
    }
    aDatabase = zfCreateServerObject<TzfServerDatabase>(this, aTransContext, aAlias, aFolder, aTimeout, mode,
                                                        aShareMode);
    // Set only when the folder forced the mode down: a request for omReadWrite in a read-only
    // folder gives true, a request for omReadOnly gives false.
    static_cast<TzfServerDatabase*>(aDatabase)->sdReadOnlyForFolder = mode == omReadOnly && aOpenMode != omReadOnly;
    return 0;
  } catch (const std::exception& e) {
    // The padlock guard has already left its scope here, so Free runs without sfDatabasesPadlock
    // held by this function.
    if (aDatabase) {
      aDatabase->Free();
      aDatabase = nullptr;
    }
    return asoConvertException(e);
  }
}

uint32_t TzfServerSession::TransContextCreate(TzfAbstractTransContext*& aTransContext, uint32_t aTimeout) {
  aTransContext = nullptr;
  TzfOperationFrame frame;
  frame.TakeLock = false;
  // Unlike NoLock, this frame also switches off SetDeadline, which is why it is built here.
  frame.SetDeadline = false;
  return PublicOperation(frame, [&] {
    // The context gets a plain pointer to the buffer manager, which the engine goes on owning.
    aTransContext =
        zfCreateServerObject<TzfServerTransContext>(this, aTimeout, ssServerEngine->seBufferManager.get());
    return 0u;
  });
}

// Installs the function through which the engine creates sessions. The lambda captures nothing, so
// it depends on no object that could end before it is called.
void zfRegisterServerSession() {
  TzfServerEngine::seSetSessionFactory([](TzfServerEngine* aEngine, TzfAbstractSession*& aSession,
                                          const UnicodeString& aUserName, const UnicodeString& aPassword,
                                          const UnicodeString& aConnectedFrom, uint32_t aTimeout,
                                          int32_t aClientVersion) -> uint32_t {
    aSession = zfCreateServerObject<TzfServerSession>(aEngine, aTimeout, aUserName, aPassword, aConnectedFrom,
                                                      aClientVersion);
    return 0;
  });
}

// Replaces the factory with null; sessions already created are not touched here.
void zfUnregisterServerSession() { TzfServerEngine::seSetSessionFactory(nullptr); }

}  // namespace zf
