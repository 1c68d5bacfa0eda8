// The recovery tool's engine components, as its form stores them, behind the window's engine
// interface (zfRecoverEngine): the server engine (table extension "dvl7", no temporary store, no
// options), a session on it, a database on the session, the event log they all write to (no
// rotations, rotation size 32, no size limit) and the three table datasets "tblSource",
// "tblFailed" and "tblRecovered" on the database. Building them opens nothing.
//
// The client layer must be started (zfStartClient) while these exist.
#pragma once
#include <memory>
#include <vector>

#include "tool/zfRecoverEngine.h"

namespace zf {

class TzfServerEngine;
class TzfSession;
class TzfDatabase;
class TzfEventLog;

// One table dataset of the run on aDatabase, named aName (the component name).
std::unique_ptr<TzfRecoverTable> zfCreateRecoverTable(TzfDatabase* aDatabase, const UnicodeString& aName);

class TzfRecoverComponents final : public TzfRecoverEngine {
 public:
  TzfRecoverComponents();
  // Frees the tables, the database, the session and the engine, removes the folder's "zfTrans.cfg"
  // when the database's open made it (and no other process holds the folder), then frees the event
  // log (which writes out what it still holds).
  ~TzfRecoverComponents() override;

  void SetLogFileName(const UnicodeString& aFileName) override;
  void Start() override;
  void GetStatsCaptions(std::vector<UnicodeString>& aList) override;
  void GetStatsValues(std::vector<UnicodeString>& aList) override;
  bool DatabaseActive() override;
  void OpenDatabase(const UnicodeString& aAliasPath) override;
  std::unique_ptr<TzfRecoverTask> RecoverTable(const UnicodeString& aTableName,
                                               const UnicodeString& aPassword) override;
  void MoveTableFiles(const UnicodeString& aOldName, const UnicodeString& aNewName,
                      const UnicodeString& aLayoutTable) override;
  void DeleteTableFiles(const UnicodeString& aName, const UnicodeString& aLayoutTable) override;
  void SyncTableFiles(const UnicodeString& aName) override;
  void CheckTableWrites(const UnicodeString& aName) override;
  void PutStoredTableName(const UnicodeString& aName) override;
  void CloseInactiveTables() override;
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;
  TzfRecoverTable& Source() override { return *FSource; }
  TzfRecoverTable& Failed() override { return *FFailed; }
  TzfRecoverTable& Recovered() override { return *FRecovered; }
  bool MadeFolderConfig() override { return !FMadeConfig.empty(); }
  void AdoptFolderConfig(const UnicodeString& aFolder) override;
  // Frees the engine (FreeEngine), then removes the record; raises when it cannot be removed. Only
  // the event log is used after it.
  void RemoveRecordAtEnd(const UnicodeString& aRecord) override;
  void Log(TzfLogPriority aPriority, const UnicodeString& aText) override;
  void FlushLog() override;

  TzfServerEngine& ServerEngine() const { return *FServerEngine; }
  TzfDatabase& Database() const { return *FDatabase; }
  TzfEventLog& EventLog() const { return *FEventLog; }

 private:
  // The files of table aName in the database's folder, the main file first: then each further file
  // that the dictionary of aLayoutTable names and that is there.
  std::vector<UnicodeString> TableFiles(const UnicodeString& aName, const UnicodeString& aLayoutTable);
  // Makes the engine's deferred flushes and raises for a write-back failure of the process (a
  // deferred flush, a folder sync) of one of aFiles or of the database's folder.
  void RaiseForWriteBackFailures(const std::vector<UnicodeString>& aFiles);
  // Removes FMadeConfig once the engine is gone, unless another process holds the folder.
  void RemoveMadeConfig();
  // Frees the tables, the database, the session and the engine (each once), then RemoveMadeConfig.
  void FreeEngine();

  UnicodeString FMadeConfig;  // the folder's "zfTrans.cfg" when this engine's open made it

  // Declared in the order of destruction backwards: the log goes last.
  std::unique_ptr<TzfEventLog> FEventLog;
  std::unique_ptr<TzfServerEngine> FServerEngine;
  std::unique_ptr<TzfSession> FSession;
  std::unique_ptr<TzfDatabase> FDatabase;
  std::unique_ptr<TzfRecoverTable> FSource;
  std::unique_ptr<TzfRecoverTable> FFailed;
  std::unique_ptr<TzfRecoverTable> FRecovered;
};

}  // namespace zf
