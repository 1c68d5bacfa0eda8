#include "tool/zfRecoverComponents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "client/zfdb.h"
#include "dictionary/zfsdDataDictionary.h"
#include "dictionary/zfsdFileDescriptor.h"
#include "foundation/zflgEventLog.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlFormat.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerRecover.h"
#include "server/zfsrTaskInfo.h"
#include "storage/zfsrFileImpl.h"
#include "storage/zfsrTransaction.h"
#include "tool/frmRecoverMain.h"
#include "tool/zfRecoverRenames.h"

namespace zf {

namespace {

// The walk's commits without before-images in the folder's journal, from the build of its tables
// until its task is freed. Those commits write only the recovered and the failed table, which are
// deleted whenever the walk fails and put on the device before any rename: they need no way back.
// The process writes no other table meanwhile (the source is only read, and the completion pass
// starts once the task is freed), and the put-back's transactions carry journals of their own.
class TzfUnjournalledWalk {
 public:
  TzfUnjournalledWalk() : FWas(zfJournalPlainCommits.exchange(false)) {}
  ~TzfUnjournalledWalk() { zfJournalPlainCommits = FWas; }
  TzfUnjournalledWalk(const TzfUnjournalledWalk&) = delete;
  TzfUnjournalledWalk& operator=(const TzfUnjournalledWalk&) = delete;

 private:
  bool FWas;
};

// The engine's task handle; freeing it cancels a task still running and waits for its thread.
class TzfRecoverTaskHandle final : public TzfRecoverTask {
 public:
  TzfRecoverTaskHandle(TzfAbstractTaskInfo* aTaskInfo, std::unique_ptr<TzfUnjournalledWalk> aWalk)
      : FTaskInfo(aTaskInfo), FServerTask(dynamic_cast<TzfServerTaskInfo*>(aTaskInfo)), FWalk(std::move(aWalk)) {}
  ~TzfRecoverTaskHandle() override {
    if (FServerTask) FServerTask->SetOnFinished(nullptr);
    FTaskInfo->Free();
    FWalk.reset();
  }
  uint32_t GetStatus(bool& aCompleted, TzfTaskStatus& aStatus) override {
    return FTaskInfo->GetStatus(aCompleted, aStatus);
  }
  uint32_t Cancel() override { return FTaskInfo->Cancel(); }
  // Only a task of the engine in this process can tell when it ends; any other never calls aProc.
  void SetOnFinished(std::function<void()> aProc) override {
    if (FServerTask) FServerTask->SetOnFinished(std::move(aProc));
  }
  std::vector<int64_t> LostBlobRecords() override {
    const auto* recover = dynamic_cast<TzfServerRecoverTaskInfo*>(FTaskInfo);
    return recover && recover->Container() ? recover->Container()->srcLostBlobRecords : std::vector<int64_t>{};
  }
  std::vector<std::pair<int64_t, int32_t>> DoubtedBlobs() override {
    const auto* recover = dynamic_cast<TzfServerRecoverTaskInfo*>(FTaskInfo);
    return recover && recover->Container() ? recover->Container()->srcDoubtedBlobs
                                           : std::vector<std::pair<int64_t, int32_t>>{};
  }
  std::vector<int64_t> UntrustedRecords() override {
    const auto* recover = dynamic_cast<TzfServerRecoverTaskInfo*>(FTaskInfo);
    return recover && recover->Container() ? recover->Container()->srcUntrustedRecords : std::vector<int64_t>{};
  }

 private:
  TzfAbstractTaskInfo* FTaskInfo;
  TzfServerTaskInfo* FServerTask;  // the same task when it is the engine's own, else nullptr
  std::unique_ptr<TzfUnjournalledWalk> FWalk;
};

}  // namespace

TzfRecoverComponents::TzfRecoverComponents() {
  FServerEngine = std::make_unique<TzfServerEngine>();
  FServerEngine->SetName(u"ServerEngine");
  FSession = std::make_unique<TzfSession>();
  FSession->SetName(u"Session");
  FDatabase = std::make_unique<TzfDatabase>();
  FDatabase->SetName(u"Database");
  FEventLog = std::make_unique<TzfEventLog>();
  FEventLog->SetName(u"EventLog");

  FEventLog->SetNumRotations(0);
  FEventLog->SetRotationSize(32);
  FEventLog->SetMaxSize(0);
  FEventLog->SetEnabled(true);

  FServerEngine->SetEventLog(FEventLog.get());
  FServerEngine->SetEventLogEnabled(true);
  FServerEngine->SetTempStoreSize(0);
  FServerEngine->SetOptions(0);
  FServerEngine->SetTableExtension(zfRecoverTableExtension);

  FSession->SetEventLog(FEventLog.get());
  FSession->SetEventLogEnabled(true);
  FSession->SetServerEngine(FServerEngine.get());

  FDatabase->SetEventLog(FEventLog.get());
  FDatabase->SetEventLogEnabled(true);
  FDatabase->SetSession(FSession.get());

  FSource = zfCreateRecoverTable(FDatabase.get(), u"tblSource");
  FFailed = zfCreateRecoverTable(FDatabase.get(), u"tblFailed");
  FRecovered = zfCreateRecoverTable(FDatabase.get(), u"tblRecovered");
}

TzfRecoverComponents::~TzfRecoverComponents() {
  FreeEngine();
  FEventLog.reset();
}

void TzfRecoverComponents::FreeEngine() {
  zfSetStorageEventLog(nullptr);
  FRecovered.reset();
  FFailed.reset();
  FSource.reset();
  FDatabase.reset();
  FSession.reset();
  FServerEngine.reset();
  // The folder's counter of commits, which the run's engine made where there was none, goes with
  // the engine: the next open of the folder makes it anew from the table files.
  RemoveMadeConfig();
}

void TzfRecoverComponents::RemoveRecordAtEnd(const UnicodeString& aRecord) {
  FreeEngine();
  // Then the record of the run, which names that file for a next run until now.
  zfRemoveRecoverRenames(aRecord);
}

void TzfRecoverComponents::SetLogFileName(const UnicodeString& aFileName) { FEventLog->SetFileName(aFileName); }

void TzfRecoverComponents::Start() {
  FServerEngine->Open();
  // What the storage and index layers log on their own (a write-out that failed after its commit,
  // a temporary store given up) goes into the run's event log too.
  zfSetStorageEventLog(FEventLog.get());
}

void TzfRecoverComponents::GetStatsCaptions(std::vector<UnicodeString>& aList) {
  if (FServerEngine) FServerEngine->GetStatsCaptions(aList);
}

void TzfRecoverComponents::GetStatsValues(std::vector<UnicodeString>& aList) {
  if (FServerEngine) FServerEngine->GetStatsValues(aList);
}

bool TzfRecoverComponents::DatabaseActive() { return FDatabase && FDatabase->IsActive(); }

void TzfRecoverComponents::OpenDatabase(const UnicodeString& aAliasPath) {
  UnicodeString config = aAliasPath;
  if (!config.empty() && config.back() != u'/') config += u'/';
  config += u"zfTrans.cfg";
  std::error_code ec;
  const bool made = !std::filesystem::exists(rtl::u8(config), ec) && !ec;
  FDatabase->SetAliasPath(aAliasPath);
  FDatabase->Open();
  if (made && FMadeConfig.empty() && std::filesystem::exists(rtl::u8(config), ec)) FMadeConfig = config;
}

void TzfRecoverComponents::AdoptFolderConfig(const UnicodeString& aFolder) {
  UnicodeString config = aFolder;
  if (!config.empty() && config.back() != u'/') config += u'/';
  config += u"zfTrans.cfg";
  std::error_code ec;
  if (FMadeConfig.empty() && std::filesystem::exists(rtl::u8(config), ec)) FMadeConfig = config;
}

void TzfRecoverComponents::RemoveMadeConfig() {
  if (FMadeConfig.empty()) return;
  // Only while no other process holds the folder: its holder keeps the file locked.
  try {
    TzfExclusiveFileLocks lock;
    lock.Lock(FMadeConfig);
    if (::unlink(rtl::u8(FMadeConfig).c_str()) == 0) zfSyncFolderOf(FMadeConfig);
  } catch (...) {
  }
  FMadeConfig.clear();
}

std::unique_ptr<TzfRecoverTask> TzfRecoverComponents::RecoverTable(const UnicodeString& aTableName,
                                                                   const UnicodeString& aPassword) {
  auto walk = std::make_unique<TzfUnjournalledWalk>();
  TzfAbstractTaskInfo* task = FDatabase->RecoverTable(aTableName, aPassword);
  if (task == nullptr) throw EzfBaseException(zfErrNotSupported);
  return std::make_unique<TzfRecoverTaskHandle>(task, std::move(walk));
}

std::vector<UnicodeString> TzfRecoverComponents::TableFiles(const UnicodeString& aName,
                                                            const UnicodeString& aLayoutTable) {
  TzfDataDictionary dict;
  FDatabase->GetDataDictionary(aLayoutTable, u"", &dict);
  UnicodeString folder = FDatabase->GetPath();
  if (folder.empty() || folder.back() != u'/') folder += u'/';
  std::vector<UnicodeString> files{folder + aName + u"." + FServerEngine->TableExtension()};
  for (int32_t i = 1; i < dict.ddFilesDescriptor->FileCount; ++i) {
    const UnicodeString file = folder + aName + u"." + dict.ddFilesDescriptor->FileDescriptor[size_t(i)]->fdExtension;
    // A further file the table never made is none of its files.
    std::error_code ec;
    if (std::filesystem::exists(rtl::u8(file), ec)) files.push_back(file);
  }
  return files;
}

void TzfRecoverComponents::MoveTableFiles(const UnicodeString& aOldName, const UnicodeString& aNewName,
                                          const UnicodeString& aLayoutTable) {
  std::vector<std::pair<UnicodeString, UnicodeString>> renames;
  const size_t old = aOldName.size();
  for (const UnicodeString& from : TableFiles(aOldName, aLayoutTable)) {
    const size_t name = from.size() - rtl::ExtractFileName(from).size();
    renames.emplace_back(from, from.substr(0, name) + aNewName + from.substr(name + old));
  }
  // Files another process holds are not moved under it (10245).
  TzfExclusiveFileLocks locks;
  for (const auto& r : renames) locks.Lock(r.first);
  zfRenameFilesNoReplace(renames);
}

void TzfRecoverComponents::DeleteTableFiles(const UnicodeString& aName, const UnicodeString& aLayoutTable) {
  std::vector<UnicodeString> files;
  try {
    files = TableFiles(aName, aLayoutTable);
  } catch (...) {
    UnicodeString folder = FDatabase->GetPath();
    if (folder.empty() || folder.back() != u'/') folder += u'/';
    files = {folder + aName + u"." + FServerEngine->TableExtension()};
  }
  // Files another process holds are not deleted under it (10245).
  TzfExclusiveFileLocks locks;
  for (const UnicodeString& f : files) locks.Lock(f);
  for (const UnicodeString& f : files)
    if (::unlink(rtl::u8(f).c_str()) != 0 && errno != ENOENT)
      throw rtl::Exception(rtl::Format(u"The file \"%s\" could not be deleted: %s",
                                       {f, rtl::u16(os::SysErrorMessage(errno))}));
  zfSyncFolderOf(files.front());
}

void TzfRecoverComponents::RaiseForWriteBackFailures(const std::vector<UnicodeString>& aFiles) {
  // The engine keeps closed tables open, their files' deferred flushes queued on its flush thread:
  // those flushes are made now (the tables stay open), so that a failure among them is in the
  // list below before it is asked, and none comes after it.
  zfEndBackgroundFlushes();
  // The system tells a failed write-back to one sync only: one that a flush of the engine met
  // earlier (a deferred flush of a commit, a sync of the folder) is not seen by a later sync.
  const auto same = [](const UnicodeString& aPath, const UnicodeString& aOther) {
    return std::filesystem::path(rtl::u8(aPath)).lexically_normal() ==
           std::filesystem::path(rtl::u8(aOther)).lexically_normal();
  };
  UnicodeString folder = FDatabase->GetPath();
  if (folder.empty() || folder.back() != u'/') folder += u'/';
  for (const TzfWriteBackFailure& failure : zfWriteBackFailures())
    for (const UnicodeString& path : aFiles)
      if (same(failure.Path, path) || same(failure.Path, folder))
        throw rtl::Exception(rtl::Format(u"The file \"%s\" could not be written to the device: %s",
                                         {failure.Path, failure.Message}));
}

void TzfRecoverComponents::CheckTableWrites(const UnicodeString& aName) {
  RaiseForWriteBackFailures(TableFiles(aName, aName));
}

void TzfRecoverComponents::SyncTableFiles(const UnicodeString& aName) {
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  const std::vector<UnicodeString> files = TableFiles(aName, aName);
  RaiseForWriteBackFailures(files);
  for (const UnicodeString& file : files) {
    const int fd = calls.Open(rtl::u8(file).c_str(), O_RDONLY | O_CLOEXEC, 0);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0 && calls.FDataSync(fd) != 0) error = errno;
    if (fd >= 0) calls.Close(fd);
    if (error != 0)
      throw rtl::Exception(rtl::Format(u"The file \"%s\" could not be written to the device: %s",
                                       {file, rtl::u16(os::SysErrorMessage(error))}));
  }
  // Their names too: the renames that follow count on them.
  if (!zfSyncFolderOf(FDatabase->GetPath() + u"/"))
    throw rtl::Exception(rtl::Format(u"The file \"%s\" could not be written to the device: %s",
                                     {FDatabase->GetPath(), rtl::u16(os::SysErrorMessage(errno))}));
}

void TzfRecoverComponents::PutStoredTableName(const UnicodeString& aName) {
  auto* database = dynamic_cast<TzfServerDatabase*>(FDatabase->AbstractDatabase());
  if (database == nullptr) throw EzfBaseException(zfErrNotSupported);
  zfRaiseIfError(database->TablePutStoredName(aName, u""));
}

void TzfRecoverComponents::CloseInactiveTables() { FSession->CloseInactiveTables(); }

void TzfRecoverComponents::StartTransaction() {
  FDatabase->SetFailSafe(true);
  FDatabase->StartTransaction(false);
}

void TzfRecoverComponents::Commit() { FDatabase->Commit(); }

void TzfRecoverComponents::Rollback() {
  if (FDatabase->InTransaction()) FDatabase->Rollback();
}

void TzfRecoverComponents::Log(TzfLogPriority aPriority, const UnicodeString& aText) {
  FEventLog->WriteString(aText, 0, aPriority, u"default", 0, zfLogBiasDefault);
}

void TzfRecoverComponents::FlushLog() { FEventLog->SetCacheEnabled(false); }

}  // namespace zf
