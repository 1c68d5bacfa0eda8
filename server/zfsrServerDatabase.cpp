#include "server/zfsrServerDatabase.h"

#include <sys/statvfs.h>

#include <cstring>
#include <set>
#include <string>

#include "foundation/zfllErrors.h"
#include "foundation/zfllStreams.h"
#include "foundation/zfllStreamsRW.h"
#include "platform/rtl/rtlStringList.h"
#include "server/zfsrBlobHandlerCaching.h"
#include "server/zfsrBlobLinkHandler.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerFolder.h"
#include "server/zfsrServerLinks.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTableCursor.h"
#include "server/zfsrServerTransaction.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrExceptions.h"
#include "storage/zfsrStreamEngineBase.h"
#include "storage/zfsrTimeoutHandling.h"
#include "storage/zfseJournalEngine.h"

namespace zf {

void zfAssignFieldsAndEncryption(TzfDataDictionary& aTarget, TzfDataDictionary& aSource) {
  aTarget.AssignOnlyFields(&aSource);
  aTarget.EncryptionEngine = aSource.EncryptionEngine;
}

namespace {
UnicodeString Key(const UnicodeString& aName) { return rtl::UpperCase(aName); }
bool Blank(const UnicodeString& aName) { return !aName.empty() && aName[0] == u' '; }

}  // namespace

// ---- TzfServerDatabase ------------------------------------------------------------------------

TzfServerDatabase::TzfServerDatabase(TzfServerSession* aSession, TzfAbstractTransContext* aTransContext,
                                     const UnicodeString& aAlias, TzfServerFolder* aFolder, uint32_t aTimeout,
                                     TzfOpenMode aOpenMode, TzfShareMode aShareMode,
                                     RefPtr<TzfTableMapper> aMapper)
    : TzfAbstractDatabase(aSession, aTransContext, aTimeout),
      sdSession(aSession),
      sdAlias(aAlias),
      sdFolder(aFolder),
      sdTables(aMapper ? std::move(aMapper) : RefPtr<TzfTableMapper>::Create()),
      sdOpenMode(aOpenMode),
      sdShareMode(aShareMode),
      sdLastCheckLSN(aFolder->sfServerEngine->seBufferManager->ReadCurrentLSN()),
      sdBlobLinkHandler(std::make_unique<TzfBlobLinkHandler>(this)) {}

TzfServerDatabase::~TzfServerDatabase() = default;

const rtl::TClassInfo& TzfServerDatabase::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfServerDatabase", &TzfAbstractDatabase::ClassInfo()};
  return info;
}

void TzfServerDatabase::AfterConstruction() {
  TzfAbstractDatabase::AfterConstruction();
  TzfPadlockGuard g(sdFolder->sfDatabasesPadlock);
  sdFolder->sfDatabases.push_back(this);
  sdFolder->sfDatabaseCount.fetch_add(1);
  sdInFolder = true;
  sdFolderStructureGeneration = sdFolder->sfStructureGeneration.load();
  // The first database on a writable folder replays or removes the journals left there by
  // fail-safe commits that did not finish. A check that raises fails this open; the next open
  // checks again.
  // A journal left in place makes the folder look for it at every table open (sfJournalPending).
  if (!sdFolder->sfInMemOnly && !sdFolder->sfReadOnly && !sdFolder->sfJournalChecked && zfJournalEngineClassSetting) {
    std::map<UnicodeString, UnicodeString> failures;
    Tzf1xJournalEngine::Check(*zfJournalEngineClassSetting, sdAlias, sdFolder->sfPath, &failures);
    if (!failures.empty()) {
      sdFolder->sfJournalPending.fetch_add(1);
      // A damaged journal leaves its tables marked half-written (sfMarkDamagedJournal).
      sdFolder->sfMarkDamagedJournals();
    }
    sdFolder->sfJournalChecked = true;
  }
}

void TzfServerDatabase::BeforeDestruction() {
  // The link cursors are cursors of this database: they go before the database frees the rest.
  sdBlobLinkHandler.reset();
  // So do the target cursors of referential-integrity engines: the chain frees from its tail, so
  // a target cursor would otherwise go before the cursor whose engine still names it. The engines
  // are taken under the chain's lock and freed after it.
  // The cache cursors of caching BLOB handlers alike: each goes through its handler, whatever its
  // place in the chain.
  std::vector<std::unique_ptr<TzfBaseRefIntegrityEngine>> engines;
  std::vector<TzfCachingBlobHandler::TCache> caches;
  adCursors.ForEachLive([&](TzfAbstractServerObject* aCursor) {
    auto* c = dynamic_cast<TzfServerTableCursor*>(aCursor);
    if (!c) return;
    if (c->sbcRefIntegrity) engines.push_back(std::move(c->sbcRefIntegrity));
    if (auto* h = dynamic_cast<TzfCachingBlobHandler*>(c->BlobHandler()))
      if (TzfCachingBlobHandler::TCache cache = h->TakeCache(); cache.Cursor) caches.push_back(cache);
  });
  engines.clear();
  for (const TzfCachingBlobHandler::TCache& cache : caches) TzfCachingBlobHandler::FreeCache(cache);
  TzfAbstractDatabase::BeforeDestruction();
  if (!sdFolder || !sdInFolder) return;
  {
    // The mapped temporary tables go with the last database that shares the mapper.
    // (The last owner frees them; nobody else can reach the mapper then, so its lock is not taken.)
    RefPtr<TzfTableMapper> mapper = std::move(sdTables);
    TzfPadlockGuard t(sdFolder->sfTablesPadlock);
    mapper.reset();
  }
  TzfPadlockGuard g(sdFolder->sfDatabasesPadlock);
  auto& list = sdFolder->sfDatabases;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it == this) {
      list.erase(it);
      break;
    }
  sdFolder->sfDatabaseCount.fetch_sub(1);
  sdInFolder = false;
}

void TzfServerDatabase::AddExceptionData(IzfExceptionDataContainer& aContainer) {
  TzfAbstractDatabase::AddExceptionData(aContainer);
  static const char16_t* const openModes[] = {u"omReadOnly", u"omWriteOnly", u"omReadWrite"};
  static const char16_t* const shareModes[] = {u"smExclusive", u"smShared", u"smShareRead"};
  aContainer.AddString(u"Alias", sdAlias);
  aContainer.AddObject(u"Folder", sdFolder);
  aContainer.AddString(u"OpenMode", openModes[sdOpenMode]);
  aContainer.AddString(u"ShareMode", shareModes[sdShareMode]);
}

uint32_t TzfServerDatabase::esoOptionGetParent(const UnicodeString& aName, UnicodeString& aValue) {
  // The folder's options first (a folder has no option parent of its own), then the context's.
  if (sdFolder) {
    const uint32_t r = sdFolder->esoOptionGetEffective(aName, aValue);
    if (r != zfErrObjNotFound) return r;
  }
  return TzfAbstractDatabase::esoOptionGetParent(aName, aValue);
}

uint32_t TzfServerDatabase::esoOptionListParent(rtl::TStrings& aList) {
  if (!sdFolder) return TzfAbstractDatabase::esoOptionListParent(aList);
  if (const uint32_t r = sdFolder->esoOptionList(aList)) return r;
  rtl::TStringList inherited;
  if (const uint32_t r = TzfAbstractDatabase::esoOptionListParent(inherited)) return r;
  return esoOptionListMerge(aList, inherited);
}

uint32_t TzfServerDatabase::Framed(const std::function<uint32_t()>& aWork) {
  TzfOperationFrame frame;
  return PublicOperation(frame, aWork);
}

uint32_t TzfServerDatabase::NotHere() { return zfErrNotSupported; }

TzfServerRootTable* TzfServerDatabase::sdMapped(const UnicodeString& aName) {
  return static_cast<TzfServerRootTable*>(sdTables->FindMapping(aName));
}

uint32_t TzfServerDatabase::sdRefuseWrite() {
  if (sdOpenMode != omReadOnly) return 0;
  if (sdReadOnlyForFolder && sdFolder->sfRegainWritable()) {
    // Writing now, under the share rules of the folder's other databases.
    TzfPadlockGuard g(sdFolder->sfDatabasesPadlock);
    std::vector<std::pair<TzfOpenMode, TzfShareMode>> open;
    for (TzfAbstractDatabase* d : sdFolder->sfDatabases)
      if (auto* sd = dynamic_cast<TzfServerDatabase*>(d); sd && sd != this)
        open.emplace_back(sd->sdOpenMode, sd->sdShareMode);
    if (zfCheckDatabaseShare(omReadWrite, sdShareMode, open) == 0) {
      sdOpenMode = omReadWrite;
      sdReadOnlyForFolder = false;
      return 0;
    }
  }
  return sdReadOnlyRefusal();
}

uint32_t TzfServerDatabase::sdReadOnlyRefusal() {
  if (sdFolder->sfReadOnly) return sdFolder->sfReadOnlyRefusal();
  return EzfBaseException::zfSetMessage(
      zfErrReadOnlyDb, u"Database is read only: it was opened for reading only on the folder \"" + sdFolder->sfPath + u"\"");
}

TzfUnicodeStrings TzfServerDatabase::sdBuildPasswords(const UnicodeString& aPassword) {
  TzfUnicodeStrings list = sdSession ? sdSession->ssPasswordsCopy() : TzfUnicodeStrings();
  if (!aPassword.empty()) list.push_back(aPassword);
  return list;
}

int32_t TzfServerDatabase::GetStructureGeneration() {
  const int32_t folder = sdFolder->sfStructureGeneration.load();
  if (folder != sdFolderStructureGeneration) {
    sdFolderStructureGeneration = folder;
    ++sdStructureGeneration;
  }
  return sdStructureGeneration;
}

void TzfServerDatabase::sdStructureChanged(bool aFolderToo) {
  ++sdStructureGeneration;
  if (aFolderToo) sdFolder->sfStructureGeneration.fetch_add(1);
  sdFolderStructureGeneration = sdFolder->sfStructureGeneration.load();
}

void TzfServerDatabase::sdNoteStructure(const UnicodeString& aName) {
  if (Blank(aName)) return;
  ++sdStructureGeneration;
  sdFolderStructureGeneration = sdFolder->sfStructureGeneration.load();
}

bool TzfServerDatabase::sdIsUnused(TzfServerRootTable* aTable) {
  // The folder's pattern for unused tables: the test counts itself as the one expected lock.
  aTable->sbtLockIsInactive.fetch_add(1);
  const bool inactive = aTable->srtIsInactive(true, true, 1);
  aTable->sbtLockIsInactive.fetch_sub(1);
  return inactive;
}

bool TzfServerDatabase::sdTakeOver(TzfServerRootTable* aTable) {
  if (!sdIsUnused(aTable)) return false;
  aTable->Free();
  return true;
}

// ---- table operations -------------------------------------------------------------------------

uint32_t TzfServerDatabase::TableBuild(bool aOverWrite, const UnicodeString& aTableName, const UnicodeString& aPassword,
                                       TzfDataDictionary* aDictionary, TzfTableScope aTableScope, bool aAllowSystem) {
  if (aDictionary) aDictionary->CheckValid(true);  // its exception reaches the caller
  if (const uint32_t r = zfCheckTableName(aTableName, false, aAllowSystem)) return r;
  return Framed([&] { return sdTableBuild(aOverWrite, aTableName, aPassword, aDictionary, aTableScope); });
}

uint32_t TzfServerDatabase::sdTableBuild(bool aOverWrite, const UnicodeString& aTableName,
                                         const UnicodeString& aPassword, TzfDataDictionary* aDictionary,
                                         TzfTableScope aTableScope) {
  // Without overwrite a table that exists is refused as such before a refusal of the database or
  // its folder as read-only (another process holding the folder, say): letting it go would not let
  // the build through.
  if (!aOverWrite && sdFolder->sfTableExists(aTableName) == 0) return zfErrTableExists;
  if (const uint32_t refused = sdRefuseWrite()) return refused;
  TzfTableScope scope = aTableScope;
  if (scope == tsPersistent) {
    if (sdFolder->sfInMemOnly || zfIsTempGlobalTableName(aTableName))
      scope = tsTempGlobal;
    else if (zfIsTempDatabaseTableName(aTableName))
      scope = tsTempDatabase;
  }
  TzfTableScope* scopeAddress = &scope;
  if (const uint32_t veto = NotifyExtenders(eaTableBuild, true, {aOverWrite, aTableName, aDictionary, scopeAddress}))
    return veto;
  uint32_t code = 0;
  {
    // The folder's table padlock before the mapper, as every worker takes them.
    TzfPadlockGuard tables(sdFolder->sfTablesPadlock);
    TzfTableMapperLock mapper(*sdTables);
    TzfServerRootTable* mapped = sdMapped(aTableName);
    if (mapped && !aOverWrite) return zfErrTableExists;
    if ((scope == tsTempGlobal || scope == tsTempDatabase) && !aOverWrite && sdFolder->sfTableExists(aTableName) == 0)
      return zfErrTableExists;
    if (scope == tsTempDatabase) {
      TzfServerRootTable* table = nullptr;
      code = sdFolder->sfTableCreate(UnicodeString(), aPassword, table, tsTempDatabase, aDictionary, false);
      if (code != 0) return code;
      table->sbtNameInScope = aTableName;
      table->srtDictionary->ddBaseName = aTableName;
      if (mapped && !sdTakeOver(mapped)) {
        table->Free();
        return zfErrTableOpen;
      }
      sdTables->SetMapping(aTableName, table);
    } else {
      if (mapped) {
        if (!sdTakeOver(mapped)) return zfErrTableOpen;
        sdTables->RemoveMapping(aTableName);
      }
      code = sdFolder->sfTableBuild(aOverWrite, aTableName, aPassword, false, aDictionary, scope);
      if (code != 0) return code;
    }
    sdNoteStructure(aTableName);
  }
  return NotifyExtenders(eaTableBuild, false, {aOverWrite, aTableName, aDictionary, scopeAddress});
}

uint32_t TzfServerDatabase::TableDelete(const UnicodeString& aTableName, const UnicodeString& aPassword) {
  if (const uint32_t r = zfCheckTableName(aTableName, true, false)) return r;
  return Framed([&] { return sdTableDelete(aTableName, aPassword); });
}

uint32_t TzfServerDatabase::sdTableDelete(const UnicodeString& aTableName, const UnicodeString& aPassword) {
  const TzfUnicodeStrings passwords = sdBuildPasswords(aPassword);
  if (const uint32_t refused = sdRefuseWrite()) return refused;
  if (const uint32_t veto = NotifyExtenders(eaTableDelete, true, {aTableName})) return veto;
  {
    TzfPadlockGuard tables(sdFolder->sfTablesPadlock);
    TzfTableMapperLock mapper(*sdTables);
    if (TzfServerRootTable* mapped = sdMapped(aTableName)) {
      if (const uint32_t r = mapped->srtCheckPasswords(passwords)) return r;
      if (!sdTakeOver(mapped)) return zfErrTableOpen;
      sdTables->RemoveMapping(aTableName);
    } else if (const uint32_t r = sdFolder->sfTableDelete(aTableName, passwords, false)) {
      return r;
    }
  }
  if (const uint32_t r = NotifyExtenders(eaTableDelete, false, {aTableName})) return r;
  sdNoteStructure(aTableName);
  return 0;
}

uint32_t TzfServerDatabase::TableEmpty(const UnicodeString& aTableName, const UnicodeString& aPassword) {
  if (const uint32_t r = zfCheckTableName(aTableName, true, false)) return r;
  return Framed([&]() -> uint32_t {
    if (const uint32_t refused = sdRefuseWrite()) return refused;
    if (const uint32_t veto = NotifyExtenders(eaTableEmpty, true, {aTableName})) return veto;
    const TzfUnicodeStrings passwords = sdBuildPasswords(aPassword);
    {
      TzfPadlockGuard tables(sdFolder->sfTablesPadlock);
      TzfTableMapperLock mapper(*sdTables);
      if (TzfServerRootTable* mapped = sdMapped(aTableName)) {
        if (const uint32_t r = mapped->srtCheckPasswords(passwords)) return r;
        if (!sdIsUnused(mapped)) return zfErrTableOpen;
        TzfServerRootTable* fresh = nullptr;
        const uint32_t r = sdFolder->sfTableCreate(UnicodeString(), mapped->srtExtractPassword(), fresh,
                                                   mapped->srtTableScope, mapped->srtDictionary.get(),
                                                   mapped->srtForServer);
        if (r != 0) return r;
        fresh->sbtNameInScope = mapped->sbtNameInScope;
        fresh->srtDictionary->ddBaseName = mapped->sbtNameInScope;
        mapped->Free();
        sdTables->SetMapping(aTableName, fresh);
      } else if (const uint32_t r = sdFolder->sfTableEmpty(aTableName, passwords, false)) {
        return r;
      }
    }
    return NotifyExtenders(eaTableEmpty, false, {aTableName});
  });
}

uint32_t TzfServerDatabase::TableRename(const UnicodeString& aOldName, const UnicodeString& aNewName,
                                        const UnicodeString& aPassword) {
  if (const uint32_t r = zfCheckTableName(aOldName, true, false)) return r;
  if (const uint32_t r = zfCheckTableName(aNewName, false, false)) return r;
  return Framed([&] { return sdTableRename(aOldName, aNewName, aPassword, true); });
}

uint32_t TzfServerDatabase::TablePutStoredName(const UnicodeString& aName, const UnicodeString& aPassword) {
  if (const uint32_t r = zfCheckTableName(aName, true, false)) return r;
  return Framed([&]() -> uint32_t {
    if (const uint32_t refused = sdRefuseWrite()) return refused;
    TzfPadlockGuard tables(sdFolder->sfTablesPadlock);
    TzfNameStreamOutcome outcome = TzfNameStreamOutcome::nsoWritten;
    return sdWriteTableName(aName, sdBuildPasswords(aPassword), outcome);
  });
}

uint32_t TzfServerDatabase::sdTableRename(const UnicodeString& aOldName, const UnicodeString& aNewName,
                                          const UnicodeString& aPassword, bool aWhole) {
  const TzfUnicodeStrings passwords = sdBuildPasswords(aPassword);
  if (const uint32_t refused = sdRefuseWrite()) return refused;
  TzfPadlockGuard tables(sdFolder->sfTablesPadlock);
  TzfTableMapperLock mapper(*sdTables);
  if (TzfServerRootTable* mapped = sdMapped(aOldName)) {
    if (sdMapped(aNewName) || sdFolder->sfTableExists(aNewName) == 0) return zfErrTableExists;
    if (const uint32_t r = mapped->srtCheckPasswords(passwords)) return r;
    mapped->sbtNameInScope = aNewName;
    mapped->srtDictionary->ddBaseName = aNewName;
    sdTables->RemoveMapping(aOldName);
    sdTables->SetMapping(aNewName, mapped);
  } else {
    if (const uint32_t veto = NotifyExtenders(eaTableRename, true, {aOldName, aNewName})) return veto;
    if (const uint32_t r = sdFolder->sfTableRename(aOldName, aNewName, passwords, false)) return r;
    if (const uint32_t r = NotifyExtenders(eaTableRename, false, {aOldName, aNewName})) return r;
    // The files are moved; the "$TableName" stream follows. A table that cannot be opened for it
    // (a damaged source the tool renames to its backup name, a file without a write bit) keeps
    // the rename, logged with its cause, so that the renames following it are not stopped; so
    // does every failure of the write when the caller does not ask for the rename whole (a swap
    // putting an old table back under its name must not be stopped by it either).
    TzfNameStreamOutcome outcome = TzfNameStreamOutcome::nsoWritten;
    const uint32_t nameCode = sdWriteTableName(aNewName, passwords, outcome);
    const UnicodeString failure = nameCode != 0 ? zfLastCodeText(nameCode) : UnicodeString();
    if (!aWhole && outcome != TzfNameStreamOutcome::nsoWritten) outcome = TzfNameStreamOutcome::nsoNotOpened;
    switch (outcome) {
      case TzfNameStreamOutcome::nsoWritten:
        break;
      case TzfNameStreamOutcome::nsoNotOpened:
        sdFolder->sfServerEngine->seLogWarning(u"Rename of \"" + aOldName + u"\" to \"" + aNewName +
                                               u"\": the table name stream could not be written: " + failure);
        break;
      case TzfNameStreamOutcome::nsoNotWritten: {
        // Nothing of the table was written: the rename fails as a whole, the files going back.
        const uint32_t back = sdFolder->sfTableRename(aNewName, aOldName, passwords, false);
        if (back == 0) {
          sdNoteStructure(aOldName);
          return EzfBaseException::zfSetMessage(
              nameCode, u"Table \"" + aOldName + u"\" could not be renamed to \"" + aNewName +
                            u"\": its name could not be written (" + failure + u"); it keeps the name \"" +
                            aOldName + u"\"");
        }
        const UnicodeString backText = zfLastCodeText(back);
        sdNoteStructure(aNewName);
        return EzfBaseException::zfSetMessage(
            nameCode, u"Table \"" + aOldName + u"\" was renamed to \"" + aNewName +
                          u"\" but its name could not be written (" + failure +
                          u") and its files could not be moved back (" + backText + u"); it is whole under \"" +
                          aNewName + u"\"");
      }
      case TzfNameStreamOutcome::nsoJournalWaits:
        sdNoteStructure(aNewName);
        return EzfBaseException::zfSetMessage(
            nameCode, u"Table \"" + aOldName + u"\" was renamed to \"" + aNewName +
                          u"\" but the write of its name did not finish: " + failure);
    }
  }
  if (!Blank(aOldName) && !Blank(aNewName)) sdNoteStructure(aNewName);
  return 0;
}

namespace {

// A commit of one table's blocks through its folder's journal (none for a folder without one):
// the journal is complete and synced before any block of the table is overwritten, so a write-out
// that fails part-way leaves the journal for a replay that brings the table forward whole.
class TzfJournalledTableTransaction final : public TzfBaseTransaction {
 public:
  TzfJournalledTableTransaction(TzfBufferManager* aBM, TzfServerRootTable& aTable)
      : TzfBaseTransaction(aBM, nullptr, false, true), jtTable(aTable) {
    TzfBaseJournalEngine* journal = aTable.tltJournalFolder() ? aTable.tltCreateJournal() : nullptr;
    TzfBufferManagerLock lock(btBufferManager);
    btJournal = journal;
  }
  bool Journalled() const { return btJournal != nullptr || jtJournalled; }
  void Commit() override {
    jtJournalled = btJournal != nullptr;
    TzfFlushList list;
    try {
      btBufferManager->CommitTransaction(this, &list, false);
      list.Flush(false);
    } catch (...) {
      jtCommitPointFailed = list.flCommitPointFailed;
      if (list.flJournalKept) {
        jtJournalKept = true;
        jtTable.tltJournalKept();
      }
      throw;
    }
  }
  void Rollback() override { btBufferManager->RollbackTransaction(this); }

  bool jtJournalKept = false;
  bool jtCommitPointFailed = false;

 private:
  TzfServerRootTable& jtTable;
  bool jtJournalled = false;
};

}  // namespace

uint32_t TzfServerDatabase::sdWriteTableName(const UnicodeString& aNewName, const TzfUnicodeStrings& aPasswords,
                                             TzfNameStreamOutcome& aOutcome) {
  aOutcome = TzfNameStreamOutcome::nsoNotOpened;
  try {
    TzfServerRootTable* table = nullptr;
    uint32_t code = sdFolder->sfTableOpen(aNewName, aPasswords, false, omReadWrite, smExclusive, table);
    if (code != 0 || !table || !table->srtStreamEngine) return code;
    {
      // A table that already carries the name (a copy's new table writes it before its swap) is
      // not written again: the swap deletes the old table right after this.
      TzfMemoryStream current;
      if (table->srtStreamEngine->ReadNamedStream(nullptr, u"$TableName", current) == 0) {
        current.SetPosition(0);
        TzfReader reader(current);
        if (reader.ReadString() == aNewName) {
          aOutcome = TzfNameStreamOutcome::nsoWritten;
          return 0;
        }
      }
    }
    // A file without a write bit is opened for reading only: its stream cannot be written, and
    // the cause is the file's, not the write's.
    for (const auto& file : table->srtFiles)
      if (file && file->fiOpenMode == omReadOnly)
        return EzfBaseException::zfSetMessage(
            zfErrTableReadOnly, u"the table file \"" + file->FileName() +
                                    u"\" has no write permission, so it was opened for reading only");
    aOutcome = TzfNameStreamOutcome::nsoNotWritten;
    TzfJournalledTableTransaction trans(sdFolder->sfServerEngine->seBufferManager.get(), *table);
    TzfMemoryStream ms;
    {
      TzfWriter w(ms);
      w.WriteString(aNewName);
    }
    ms.SetPosition(0);
    try {
      code = table->srtStreamEngine->WriteNamedStream(&trans, u"$TableName", ms);
      if (code != 0) {
        trans.Rollback();
        return code;
      }
      trans.Commit();
    } catch (const std::exception& e) {
      code = asoConvertException(e);
      // The name is in the table's files, but a power loss may still replay the journal over
      // it: whether the rename holds is unknown, and the caller is told so.
      if (trans.jtCommitPointFailed) {
        aOutcome = TzfNameStreamOutcome::nsoJournalWaits;
        return code;
      }
      if (trans.jtJournalKept) {
        // The journal holds the whole commit: its replay, now that the failed write is past,
        // brings the table forward. One that fails waits for the next open of the table.
        const UnicodeString failure = zfLastCodeText(code);
        if (sdFolder->sfJournalRefusal(aNewName, true) == 0) {
          sdFolder->sfServerEngine->seLogWarning(u"Table \"" + aNewName + u"\": the write of its name failed (" +
                                                 failure + u") and was completed from the journal");
          aOutcome = TzfNameStreamOutcome::nsoWritten;
          return 0;
        }
        aOutcome = TzfNameStreamOutcome::nsoJournalWaits;
        const uint32_t refusal = sdFolder->sfJournalRefusal(aNewName, false);
        return EzfBaseException::zfSetMessage(code, failure + u"; " + zfLastCodeText(refusal));
      }
      // Without a journal a write-out that failed part-way may have left the table half-written.
      if (!trans.Journalled()) aOutcome = TzfNameStreamOutcome::nsoJournalWaits;
      return code;
    }
    aOutcome = TzfNameStreamOutcome::nsoWritten;
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TzfServerDatabase::sdDropCopyId(const UnicodeString& aName, const std::string& aId,
                                         const UnicodeString& aPassword) {
  try {
    TzfPadlockGuard tables(sdFolder->sfTablesPadlock);
    TzfServerRootTable* table = nullptr;
    uint32_t code =
        sdFolder->sfTableOpen(aName, sdBuildPasswords(aPassword), false, omReadWrite, smExclusive, table);
    if (code != 0 || !table || !table->srtStreamEngine) return code;
    TzfMemoryStream current;
    if (table->srtStreamEngine->ReadNamedStream(nullptr, TzfCopyMarker::kIdStream, current) != 0) return 0;
    // Only the job's own id: a table that carries another was not made by this job.
    if (current.Size() != int64_t(aId.size()) || std::memcmp(current.Memory(), aId.data(), aId.size()) != 0) return 0;
    // Fail-safe: the table has just taken its name whole, and a kill in this write-out must not
    // leave it half-written (its journal puts it back or forward at the folder's next open).
    TzfJournalledTableTransaction trans(sdFolder->sfServerEngine->seBufferManager.get(), *table);
    code = table->srtStreamEngine->DeleteNamedStream(&trans, TzfCopyMarker::kIdStream);
    if (code == 0)
      trans.Commit();
    else
      trans.Rollback();
    return code;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TzfServerDatabase::TableExists(const UnicodeString& aTableName, const UnicodeString& aPassword, bool& aExists,
                                        bool aAllowSystem) {
  aExists = false;
  if (aTableName.empty()) return 0;
  if (const uint32_t r = zfCheckFullTableName(aTableName, true, aAllowSystem)) return r;
  return Framed([&]() -> uint32_t {
    if (const uint32_t veto = NotifyExtenders(eaTableExists, true, {aTableName, &aExists})) return veto;
    const uint32_t r = sdTableExists(aTableName, aPassword, false);
    if (r == 0)
      aExists = true;
    else if (r != zfErrObjNotFound)
      return r;
    return NotifyExtenders(eaTableExists, false, {aTableName, &aExists});
  });
}

uint32_t TzfServerDatabase::sdTableExists(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                          bool aForServer) {
  TzfPadlockGuard tables(sdFolder->sfTablesPadlock);
  TzfTableMapperLock mapper(*sdTables);
  const size_t colon = aTableName.find(u':');
  const UnicodeString root = aTableName.substr(0, colon);
  if (sdMapped(root)) return 0;
  uint32_t r = sdFolder->sfTableExists(root);
  if (r == 0 && colon != UnicodeString::npos) {
    TzfServerRootTable* table = nullptr;
    bool readOnly = false;
    r = sdGetTable(table, root, aPassword, aForServer, readOnly);
    if (r == 0 && table) {
      TzfServerBaseTable* child = nullptr;
      r = table->GetChild(aTableName.substr(colon + 1), child);
    }
  }
  return r == zfErrNoSuchTable ? zfErrObjNotFound : r;
}

uint32_t TzfServerDatabase::sdGetTable(TzfServerRootTable*& aTable, const UnicodeString& aTableName,
                                       const UnicodeString& aPassword, bool aForServer, bool& aIsReadOnly,
                                       bool aInternal) {
  aTable = nullptr;
  aIsReadOnly = false;
  const TzfUnicodeStrings passwords = sdBuildPasswords(aPassword);
  const UnicodeString root = aTableName.substr(0, aTableName.find(u':'));
  TzfPadlockGuard tables(sdFolder->sfTablesPadlock);
  TzfTableMapperLock mapper(*sdTables);
  TzfServerRootTable* table = sdMapped(root);
  if (!table) {
    table = sdFolder->sfFindTable(root);
    // One the folder must open anew (a failed commit's, or opened read-only for the folder) goes
    // through sfTableOpen below.
    if (table && sdFolder->sfMustReopen(table)) table = nullptr;
  }
  if (table) {
    uint32_t r = table->srtCheckPasswords(passwords);
    if (r == 10763) {
      aIsReadOnly = true;
      r = 0;
    }
    if (r != 0) return r;
    aTable = table;
    return 0;
  }
  // What a user is told when the table cannot be had: a name that no table file can carry, a file
  // another process holds, or no such table.
  const auto notFound = [&] {
    if (!sdFolder->sfInMemOnly && !root.empty() && !zfIsValidTableName(root))
      return EzfBaseException::zfSetMessage(
          zfErrInvalidTableName,
          u"\"" + root + u"\" is not a valid table name: a table name holds none of the characters \" * . / : < > ? \\ |");
    if (sdFolder->sfTableFileLocked(root))
      return EzfBaseException::zfSetMessage(zfErrFileLocked, u"Table \"" + root + u"\" is in use by another process");
    const UnicodeString swap = sdFolder->sfUnfinishedSwapText(root);
    if (!swap.empty()) return EzfBaseException::zfSetMessage(zfErrNoSuchTable, swap);
    return EzfBaseException::zfSetMessage(zfErrNoSuchTable, u"Root table \"" + root + u"\" not found");
  };
  if (sdFolder->sfInMemOnly || sdFolder->sfTableExists(root) != 0) return notFound();
  uint32_t r = 0;
  bool heldElsewhere = false;
  if (sdFolder->sfReadOnly) {
    r = sdFolder->sfTableOpen(root, passwords, aForServer, omReadOnly, smShareRead, table);
  } else {
    r = sdFolder->sfTableOpen(root, passwords, aForServer, omReadWrite, smExclusive, table);
    // A file another process holds: the table is opened again for reading only. When that process
    // holds it exclusively, the answer is 10245 "in use", never "not found" (also when it has let
    // go by the time anyone looks again).
    if (r == zfErrNoSuchTable || r == zfErrFileLocked) {
      heldElsewhere = r == zfErrFileLocked || sdFolder->sfTableFileLocked(root);
      r = sdFolder->sfTableOpen(root, passwords, aForServer, omReadOnly, smShareRead, table);
    }
  }
  if (r == zfErrNoSuchTable) return notFound();
  if (r != 0) return r;
  table->srtHeldElsewhere = heldElsewhere;
  if (!aInternal && sdFolder->sfServerEngine->HasOption(seoVerifyTableNames) && table->srtStreamEngine) {
    UnicodeString stored;
    bool found = false;
    try {
      TzfMemoryStream ms;
      if (table->srtStreamEngine->ReadNamedStream(nullptr, u"$TableName", ms) == 0) {
        ms.SetPosition(0);
        TzfReader reader(ms);
        stored = reader.ReadString();
        found = true;
      }
    } catch (const std::exception& e) {
      table->Free();
      return asoConvertException(e);
    }
    if (found && !rtl::SameText(stored, root)) {
      table->Free();
      return EzfBaseException::zfSetMessage(
          zfErrInvalidTableName,
          u"Table file name (\"" + root + u"\") does not match actual table name (\"" + stored + u"\")");
    }
  }
  aTable = table;
  return 0;
}

uint32_t TzfServerDatabase::TableGetDictionary(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                               TzfDataDictionary* aDictionary) {
  if (const uint32_t r = zfCheckTableName(aTableName, true, false)) return r;
  return Framed([&]() -> uint32_t {
    const uint32_t veto = NotifyExtenders(eaTableGetDictionary, true, {aTableName, aDictionary});
    if (veto) return veto;
    const TzfUnicodeStrings passwords = sdBuildPasswords(aPassword);
    uint32_t r = 0;
    {
      TzfPadlockGuard tables(sdFolder->sfTablesPadlock);
      bool mappedHere = false;
      {
        TzfTableMapperLock mapper(*sdTables);
        if (TzfServerRootTable* mapped = sdMapped(aTableName)) {
          mappedHere = true;
          r = mapped->srtCheckPasswords(passwords);
          if (r == 0) aDictionary->Assign(mapped->srtDictionary.get());
          if (r != 0) return r;
        }
      }
      if (!mappedHere) {
        r = sdFolder->sfTableGetDictionary(aTableName, passwords, false, *aDictionary, nullptr);
        if (r != 0) return r;
      }
    }
    return NotifyExtenders(eaTableGetDictionary, false, {aTableName, aDictionary});
  });
}

uint32_t TzfServerDatabase::TableGetList(rtl::TStrings& aList) {
  return Framed([&]() -> uint32_t {
    if (const uint32_t r = sdTableGetList(aList)) return r;
    const bool system = IsSystemTableAccessAllowed();
    for (int32_t i = aList.Count() - 1; i >= 0; --i)
      if (zfCheckTableName(aList[i], false, system) != 0) aList.Delete(i);
    return 0;
  });
}

uint32_t TzfServerDatabase::sdTableGetList(rtl::TStrings& aList) {
  aList.Clear();
  if (const uint32_t veto = NotifyExtenders(eaTableGetList, true, {&aList})) return veto;
  rtl::TStringList folderList;
  TzfPadlockGuard tables(sdFolder->sfTablesPadlock);
  if (const uint32_t r = sdFolder->sfTableGetList(folderList)) return r;
  std::map<UnicodeString, UnicodeString> names;  // sorted, case ignored, first spelling kept
  for (int32_t i = 0; i < folderList.Count(); ++i) names.emplace(Key(folderList[i]), folderList[i]);
  {
    TzfTableMapperLock mapper(*sdTables);
    const rtl::TStringList& mapped = sdTables->MappingList();
    for (int32_t i = 0; i < mapped.Count(); ++i) names.emplace(Key(mapped[i]), mapped[i]);
  }
  for (auto& [key, name] : names) aList.Add(name);
  return NotifyExtenders(eaTableGetList, false, {&aList});
}

uint32_t TzfServerDatabase::GetFreespace(int64_t& aFreeSpace) {
  aFreeSpace = 0;
  return Framed([&]() -> uint32_t {
    struct statvfs st{};
    const std::string path = rtl::u8(sdFolder->sfPath);
    if (path.empty() || ::statvfs(path.c_str(), &st) != 0) return zfErrOSUnknown;
    aFreeSpace = static_cast<int64_t>((static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize) / 1024);
    return 0;
  });
}

uint32_t TzfServerDatabase::GetPath(UnicodeString& aPath) {
  aPath = sdFolder->sfPath;
  return 0;
}

uint32_t TzfServerDatabase::StatementAlloc(TzfAbstractStatement*& aStatement, uint32_t aTimeout) {
  aStatement = nullptr;
  return Framed([&]() -> uint32_t {
    const uint32_t code = zfSqlStatementAlloc(sdFolder->sfServerEngine->SqlEngine(), this, aStatement, aTimeout);
    if (code != 0 && aStatement) {
      aStatement->Free();  // half made
      aStatement = nullptr;
    }
    return code;
  });
}

uint32_t TzfServerDatabase::StatementExecDirect(uint32_t aTimeout, TzfStatementType aStatementType,
                                                const UnicodeString& aQueryText, rtl::TStream* aPrepareStream,
                                                TzfSqlParamList& aParams, rtl::TStream* aSetParamsStream,
                                                TzfAbstractCursor*& aCursor, TzfOpenMode aOpenMode,
                                                rtl::TStream* aExecStream, rtl::TStream* aGetParamsStream,
                                                TzfStatementExecDirectPhase& aPhase) {
  aCursor = nullptr;
  aPhase = sedAlloc;
  TzfOperationFrame frame;
  frame.Timeout = aTimeout;
  return PublicOperation(frame, [&]() -> uint32_t {
    // The statement goes in every case, the cursor unless the whole run succeeded; the thread's
    // timeouts stay suspended for the run.
    struct Run {
      TzfAbstractCursor*& Cursor;
      TzfAbstractStatement* Statement = nullptr;
      bool Done = false;
      explicit Run(TzfAbstractCursor*& aCursor) : Cursor(aCursor) { zfSuspendTimeout(); }
      ~Run() {
        if (Statement) Statement->Free();
        if (!Done && Cursor) {
          Cursor->Free();
          Cursor = nullptr;
        }
        zfResumeTimeout();
      }
    } run(aCursor);
    uint32_t code = zfSqlStatementAlloc(sdFolder->sfServerEngine->SqlEngine(), this, run.Statement, aTimeout);
    if (code != 0) return code;
    if (!run.Statement) return zfErrNotSupported;
    run.Statement->SetExecDirect(true);
    aPhase = sedPrepare;
    if ((code = run.Statement->Prepare(aStatementType, aQueryText, aPrepareStream)) != 0) return code;
    aPhase = sedSetParams;
    if ((code = run.Statement->SetParams(aParams, aSetParamsStream)) != 0) return code;
    aPhase = sedExec;
    if ((code = run.Statement->Exec(aCursor, aOpenMode, aExecStream)) != 0) return code;
    if (aGetParamsStream) {
      aPhase = sedGetParams;
      if ((code = run.Statement->GetParams(aParams, aGetParamsStream)) != 0) return code;
    }
    aPhase = sedFree;
    run.Done = true;
    return 0;
  });
}

TzfIteratorResult TzfServerDatabase::sdIterateDictionaries(const TzfDictionaryIterator& aIterator, void* aCookie) {
  TzfPadlockGuard tables(sdFolder->sfTablesPadlock);
  TzfTableMapperLock mapper(*sdTables);
  rtl::TStringList names;
  if (const uint32_t r = sdTableGetList(names)) throw EzfServerException(r);
  for (int32_t i = 0; i < names.Count(); ++i) {
    TzfServerRootTable* open = sdMapped(names[i]);
    if (!open) open = sdFolder->sfFindTable(names[i]);
    if (open) {
      if (aIterator(open->srtDictionary.get(), aCookie) == irStop) return irStop;
      continue;
    }
    TzfDataDictionary dictionary;
    if (const uint32_t r = sdFolder->sfTableGetDictionary(names[i], sdBuildPasswords(UnicodeString()), false,
                                                          dictionary, nullptr))
      throw EzfServerException(r);
    if (aIterator(&dictionary, aCookie) == irStop) return irStop;
  }
  return irContinue;
}

}  // namespace zf
