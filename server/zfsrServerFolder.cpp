#include "server/zfsrServerFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "foundation/zfllConvertException.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "foundation/zfllStreams.h"
#include "foundation/zfllStreamsRW.h"
#include "foundation/zfllUtils.h"
#include "platform/os/osSystem.h"
#include "server/zfsrServerEngineComponent.h"
#include "storage/zfsrBlock.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrFileHandling.h"
#include "storage/zfsrFileImpl.h"
#include "storage/zfseJournalEngine.h"

namespace zf {

namespace {

std::string Native(const UnicodeString& aText) { return rtl::u8(aText); }

constexpr char16_t kConfigName[] = u"zfTrans.cfg";

// Who holds the folder's "zfTrans.cfg", for a message: "process <id>", "another process" when the
// lock list does not say, or empty when nobody holds it.
UnicodeString ConfigHolder(const UnicodeString& aConfigFile) {
  if (const int32_t pid = TzfExclusiveFileLocks::Holder(aConfigFile)) return u"process " + rtl::IntToStr(pid);
  return TzfExclusiveFileLocks::IsLocked(aConfigFile) ? UnicodeString(u"another process") : UnicodeString();
}

// Every regular file of aDirectory whose extension is exactly "." + aExtension, case ignored.
template <typename F>
void ForEachTableFile(const UnicodeString& aDirectory, const UnicodeString& aExtension, F aEach) {
  DIR* d = ::opendir(Native(aDirectory).c_str());
  if (!d) return;
  const UnicodeString wanted = u"." + aExtension;
  while (dirent* e = ::readdir(d)) {
    const UnicodeString name = rtl::u16(e->d_name);
    const size_t dot = name.rfind(u'.');
    if (dot == UnicodeString::npos || dot == 0 || !rtl::SameText(name.substr(dot), wanted)) continue;
    const std::string full = Native(aDirectory) + e->d_name;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    aEach(full, name, st);
  }
  ::closedir(d);
}

// Bytes 8..15 of a table file; 0 when short or unreadable.
TzfLSN ReadFileLSN(const std::string& aFile) {
  const int fd = ::open(aFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint8_t b[8];
  const ssize_t n = ::pread(fd, b, 8, 8);
  ::close(fd);
  if (n != 8) return 0;
  return static_cast<TzfLSN>(zfGetLE64(b));
}

// A minimal transaction for the folder's table builds: commits with a flush, rolls back whole.
class TzfFolderTransaction : public TzfBaseTransaction {
 public:
  TzfFolderTransaction(TzfBufferManager* aBM) : TzfBaseTransaction(aBM, nullptr, false, false) {}
  void Commit() override {
    TzfFlushList list;
    btBufferManager->CommitTransaction(this, &list, false);
    list.Flush(false);
  }
  void Rollback() override { btBufferManager->RollbackTransaction(this); }
};

}  // namespace

int64_t zfPackedDosTime(int64_t aUnixSeconds) {
  const time_t t = static_cast<time_t>(aUnixSeconds);
  struct tm lt {};
  if (!::localtime_r(&t, &lt) || lt.tm_year < 80) return 0;
  const int64_t date = (int64_t(lt.tm_year - 80) << 9) | (int64_t(lt.tm_mon + 1) << 5) | lt.tm_mday;
  const int64_t time = (int64_t(lt.tm_hour) << 11) | (int64_t(lt.tm_min) << 5) | (lt.tm_sec / 2);
  return (date << 16) | time;
}

TzfLSN zfScanTableLSN(const UnicodeString& aDirectory, const UnicodeString& aExtension) {
  TzfLSN largest = 0;
  ForEachTableFile(aDirectory, aExtension, [&](const std::string& aFull, const UnicodeString&, const struct stat&) {
    const TzfLSN lsn = ReadFileLSN(aFull);
    if (lsn > largest) largest = lsn;
  });
  return largest == INT64_MAX ? largest : largest + 1;
}

bool zfTransConfigIsCurrent(const UnicodeString& aConfigFile, const UnicodeString& aExtension) {
  struct stat st {};
  if (::stat(Native(aConfigFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 8) return false;
  // 64-bit arithmetic: a 32-bit limit would overflow for dates from 2043 on.
  const int64_t limit = zfPackedDosTime(st.st_mtime) + 1000;
  bool current = true;
  ForEachTableFile(rtl::ExtractFilePath(aConfigFile), aExtension,
                   [&](const std::string&, const UnicodeString&, const struct stat& aSt) {
                     if (zfPackedDosTime(aSt.st_mtime) > limit) current = false;
                   });
  return current;
}

uint32_t zfNormaliseFolderPath(const UnicodeString& aDirectory, UnicodeString& aPath) {
  aPath = rtl::Trim(aDirectory);
  if (aPath.empty() || aPath[0] == u'#') return 0;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(Native(aPath)), ec);
  if (ec) return zfErrDirNotExists;
  p = p.lexically_normal();
  std::string s = p.string();
  if (!std::filesystem::is_directory(p, ec)) return zfErrDirNotExists;
  if (s.size() > 1 && s.back() != '/') s += '/';
  aPath = rtl::u16(s);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// TzfServerTransactionMgr

TzfServerTransactionMgr::TzfServerTransactionMgr(TzfServerFolder* aFolder)
    : TzfBaseTransactionMgr(aFolder->sfServerEngine->seBufferManager.get()), stmFolder(aFolder) {
  stmLoadConfig();
}

TzfServerTransactionMgr::~TzfServerTransactionMgr() {
  try {
    stmSaveConfig(true);
  } catch (...) {
  }
}

void TzfServerTransactionMgr::stmLoadConfig() {
  TzfServerFolder* f = stmFolder;
  TzfLSN value = 1;
  if (!f->sfInMemOnly) {
    const UnicodeString ext = f->sfServerEngine->TableExtension();
    const UnicodeString name = f->sfPath + kConfigName;
    stmConfigFile = TzfBaseFile::Alloc(false, name, btmBufferManager);
    bool have = false;
    if (!f->sfReadOnly) {
      if (zfTransConfigIsCurrent(name, ext)) {
        try {
          stmConfigFile->OpenFile(omReadWrite, smExclusive, true, false);
          uint8_t b[8];
          try {
            stmConfigFile->ReadFileExactAt(0, 8, b);
            value = static_cast<TzfLSN>(zfGetLE64(b));
          } catch (...) {
            value = zfScanTableLSN(f->sfPath, ext);
          }
          have = true;
        } catch (...) {
        }
      }
      if (!have) {
        try {
          if (stmConfigFile->FileIsOpen()) stmConfigFile->CloseFile();
          stmConfigFile->OpenFile(omReadWrite, smExclusive, true, true);
          value = zfScanTableLSN(f->sfPath, ext);
          have = true;
        } catch (...) {
          f->sfReadOnly = true;
          const UnicodeString holder = ConfigHolder(name);
          f->sfReadOnlyReason =
              holder.empty()
                  ? u"the folder \"" + f->sfPath + u"\" cannot be written (its \"zfTrans.cfg\" cannot be opened for "
                                                    u"writing), so it is open for reading only"
                  : u"the folder \"" + f->sfPath + u"\" was held by " + holder +
                        u" (its \"zfTrans.cfg\" is locked) when this engine opened it, so it is open for reading only";
        }
      }
      // A stored value is never trusted below what a table file already holds.
      if (have) value = std::max(value, zfScanTableLSN(f->sfPath, ext));
    }
    if (f->sfReadOnly) {
      if (stmConfigFile->FileIsOpen()) {
        try {
          stmConfigFile->CloseFile();
        } catch (...) {
        }
      }
      bool read = false;
      if (zfTransConfigIsCurrent(name, ext)) {
        try {
          stmConfigFile->OpenFile(omReadOnly, smShared, false, false);
          uint8_t b[8];
          stmConfigFile->ReadFileExactAt(0, 8, b);
          value = static_cast<TzfLSN>(zfGetLE64(b));
          read = true;
        } catch (...) {
        }
        try {
          if (stmConfigFile->FileIsOpen()) stmConfigFile->CloseFile();
        } catch (...) {
        }
      }
      if (!read) value = zfScanTableLSN(f->sfPath, ext);
      stmConfigFile.reset();
    }
  }
  if (value < 1) value = 1;
  // Raised before the file is written, so the file holds at least the value found.
  btmBufferManager->RaiseCurrentLSN(value);
  stmSaveConfig(false);
}

void TzfServerTransactionMgr::stmSaveConfig(bool aClose) {
  if (!stmConfigFile) return;
  if (stmConfigFile->FileIsOpen() && !stmFolder->sfReadOnly && !stmFolder->sfInMemOnly) {
    try {
      uint8_t b[8];
      zfPutLE64(b, static_cast<uint64_t>(btmBufferManager->AllocateLSN()));
      stmConfigFile->WriteFileExactAt(0, 8, b);
    } catch (...) {
      // The next open raises the LSN from the table files again, so a stale file loses nothing;
      // the failure is reported, not dropped.
      const uint32_t code = zfConvertException(std::current_exception(), nullptr, nullptr);
      uint32_t lastCode = 0;
      UnicodeString text;
      EzfBaseException::GetLastConvertedException(lastCode, text);
      zfWriteStorageLog(u"Saving \"zfTrans.cfg\" of " + stmFolder->sfPath + u" failed: " + text, code);
    }
  }
  if (aClose) {
    try {
      if (stmConfigFile->FileIsOpen()) stmConfigFile->CloseFile();
    } catch (...) {
    }
    stmConfigFile.reset();
  }
}

TzfBaseJournalEngine* TzfServerTransactionMgr::CreateJournal() {
  if (stmFolder->sfInMemOnly || stmFolder->sfReadOnly || !zfJournalEngineClassSetting) return nullptr;
  const uint32_t nr = stmJournalNumber.fetch_add(1) + 1;
  const UnicodeString name = stmFolder->sfPath + rtl::UIntToStr(nr) + u"." + kzfJournalExtension;
  return zfJournalEngineClassSetting->Create(name).release();
}

// ---------------------------------------------------------------------------------------------
// TzfServerFolder

const rtl::TClassInfo& TzfServerFolder::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfServerFolder", &TzfLockedOptionsExtendableServerObject::ClassInfo()};
  return info;
}

TzfServerFolder* TzfServerFolder::Create(TzfServerEngine* aServerEngine, const UnicodeString& aPath) {
  auto* f = new TzfServerFolder(aServerEngine, aPath);
  try {
    f->AfterConstruction();
  } catch (...) {
    f->Free();
    throw;
  }
  return f;
}

TzfServerFolder::TzfServerFolder(TzfServerEngine* aServerEngine, const UnicodeString& aPath)
    : TzfLockedOptionsExtendableServerObject(nullptr), sfServerEngine(aServerEngine), sfPath(aPath) {
  sfInMemOnly = aServerEngine->HasOption(seoInMemOnly) || aPath.empty() || aPath[0] == u'#';
  sfReadOnly = !sfInMemOnly && aServerEngine->HasOption(seoReadOnly);
  if (sfReadOnly)
    sfReadOnlyReason = u"the engine is read only (option seoReadOnly), so the folder \"" + aPath +
                       u"\" is open for reading only";
  stTransManager = std::make_unique<TzfServerTransactionMgr>(this);
  sfForceFailSafe = aServerEngine->HasOption(seoForceFailSafe);
  aServerEngine->seAddFolder(sfPath, this);
  sfInEngine = true;
}

TzfServerFolder::~TzfServerFolder() {
  if (sfInEngine) sfServerEngine->seRemoveFolder(sfPath, this);
  {
    TzfPadlockGuard g(sfTablesPadlock);
    while (!sfTables.empty()) {
      TzfServerRootTable* t = std::prev(sfTables.end())->second.second;
      try {
        t->Free();
      } catch (const std::exception& e) {
        asoConvertException(e);
        sfRemoveTable(t->srtName, t);
      }
    }
  }
  stTransManager.reset();
}

void TzfServerFolder::AfterConstruction() {
  TzfLockedOptionsExtendableServerObject::AfterConstruction();
  sfServerEngine->seFolderCount.fetch_add(1);
  sfLockedIncDone = true;
  // A swap of table files a killed process left half done is finished before any table opens.
  // Then the working tables of copies that were killed go.
  if (!sfInMemOnly && !sfReadOnly) {
    sfFinishSwaps();
    sfDropKilledCopies();
  }
}

void TzfServerFolder::BeforeDestruction() {
  if (sfLockedIncDone) sfServerEngine->seFolderCount.fetch_sub(1);
  sfLockedIncDone = false;
  TzfLockedOptionsExtendableServerObject::BeforeDestruction();
}

TzfBaseServerEngine* TzfServerFolder::asoGetServerEngine() { return sfServerEngine; }

void TzfServerFolder::AddExceptionData(IzfExceptionDataContainer& aContainer) {
  TzfLockedOptionsExtendableServerObject::AddExceptionData(aContainer);
  aContainer.AddString(u"Path", sfPath);
  aContainer.AddBoolean(u"InMemOnly", sfInMemOnly);
  aContainer.AddBoolean(u"ReadOnly", sfReadOnly);
  const int32_t dbs = sfDatabaseCount.load();
  aContainer.AddString(u"OpenDatabases", dbs == 0 ? u"None" : dbs == 1 ? u"One" : u"Multiple");
  aContainer.AddInteger(u"OpenTables", sfTableCount());
}

void TzfServerFolder::sfAddTable(const UnicodeString& aName, TzfServerRootTable* aTable) {
  TzfPadlockGuard g(sfTablesPadlock);
  if (!sfTables.emplace(rtl::UpperCase(aName), std::make_pair(aName, aTable)).second)
    throw EzfServerException(zfErrNameNotUnique);
}

void TzfServerFolder::sfRemoveTable(const UnicodeString& aName, TzfServerRootTable* aTable) {
  TzfPadlockGuard g(sfTablesPadlock);
  auto it = sfTables.find(rtl::UpperCase(aName));
  if (it != sfTables.end() && it->second.second == aTable) sfTables.erase(it);
}

TzfServerRootTable* TzfServerFolder::sfFindTable(const UnicodeString& aName) {
  TzfPadlockGuard g(sfTablesPadlock);
  auto it = sfTables.find(rtl::UpperCase(aName));
  return it == sfTables.end() ? nullptr : it->second.second;
}

int32_t TzfServerFolder::sfTableCount() {
  TzfPadlockGuard g(sfTablesPadlock);
  return static_cast<int32_t>(sfTables.size());
}

UnicodeString TzfServerFolder::sfStripExtension(const UnicodeString& aName) {
  const UnicodeString ext = u"." + sfServerEngine->TableExtension();
  if (aName.size() > ext.size() && rtl::SameText(aName.substr(aName.size() - ext.size()), ext))
    return aName.substr(0, aName.size() - ext.size());
  return aName;
}

bool TzfServerFolder::sfCloseWhenUnused(TzfServerRootTable* aTable, bool aIgnoreKeepInMemory, bool aRequestClose) {
  aTable->sbtLockIsInactive.fetch_add(1);
  const bool inactive = aTable->srtIsInactive(aIgnoreKeepInMemory, aRequestClose, 1);
  aTable->sbtLockIsInactive.fetch_sub(1);
  int32_t expected = 0;
  if (!inactive || !aTable->sbtLockIsInactive.compare_exchange_strong(expected, 0)) return false;
  try {
    aTable->Free();
    return true;
  } catch (const std::exception& e) {
    asoConvertException(e);
    return false;
  }
}

uint32_t TzfServerFolder::sfTableExists(const UnicodeString& aTableName) {
  try {
    const UnicodeString name = sfStripExtension(aTableName);
    TzfPadlockGuard g(sfTablesPadlock);
    if (TzfServerRootTable* t = sfFindTable(name))
      return t->srtTableScope == tsTempDatabase || t->srtTableScope == tsTempUnnamed ? zfErrObjNotFound : 0;
    if (sfInMemOnly || zfIsTempGlobalTableName(name) || zfIsTempDatabaseTableName(name)) return zfErrObjNotFound;
    if (name.empty() || !zfIsValidTableName(name)) return zfErrObjNotFound;
    bool ambiguous = false;
    const UnicodeString file = zfFindFileIgnoringCase(
        zfCombinePath(sfPath, zfAddExtension(name, sfServerEngine->TableExtension())), ambiguous);
    return file.empty() ? zfErrObjNotFound : 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// ---------------------------------------------------------------------------------------------
// Table swaps and their markers

namespace {

constexpr char kSwapPrefix[] = "zfSwap.";

bool FileExists(const UnicodeString& aName) {
  struct stat st {};
  return ::lstat(Native(aName).c_str(), &st) == 0;
}

// A name of the marker's: a table name (the working and backup names are table names too).
bool SwapNameOk(const UnicodeString& aName) {
  if (aName.empty() || aName.size() > 255 || !zfIsValidTableName(aName)) return false;
  // Read from a file: a control character (a NUL above all) would cut the path it goes into.
  return std::none_of(aName.begin(), aName.end(), [](char16_t c) { return c < 0x20; });
}

// A file extension of the marker's: no path and no control character.
bool SwapExtOk(const UnicodeString& aExt) {
  if (aExt.empty() || aExt.size() > 32) return false;
  for (char16_t c : aExt)
    if (c < 0x20 || c == u'/' || c == u'\\' || c == u'.' || c == u'=') return false;
  return true;
}

// Writes all of aText at aFd through the storage layer's file calls; false on a failure.
bool WriteAll(int aFd, const std::string& aText) {
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  size_t done = 0;
  while (done < aText.size()) {
    const ssize_t n = calls.PWrite(aFd, aText.data() + done, aText.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

constexpr char kCopyPrefix[] = "zfCopy.";

// The files of aFolder whose names start with aPrefix (full paths); false when it cannot be listed.
bool MarkerFiles(const UnicodeString& aFolder, const char* aPrefix, std::vector<std::string>& aFiles) {
  try {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Native(aFolder), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(aPrefix, 0) == 0) aFiles.push_back(e.path().string());
    }
    return !ec;
  } catch (const std::exception&) {
    return false;
  }
}

// Up to kMaxBytes + 1 bytes of the file at aFd ("" when it cannot be read).
std::string ReadMarker(int aFd) {
  std::string text(TzfTableSwapMarker::kMaxBytes + 1, '\0');
  const ssize_t n = zfFileSystemCalls().PRead(aFd, text.data(), text.size(), 0);
  text.resize(n > 0 ? size_t(n) : 0);
  return text;
}

// The swap marker aFile as read (false when it cannot be opened or read as one).
bool ReadSwapMarker(const std::string& aFile, TzfTableSwap& aSwap) {
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  const int fd = calls.Open(aFile.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool parsed = TzfTableSwapMarker::Parse(ReadMarker(fd), aSwap);
  calls.Close(fd);
  return parsed;
}

// The marker aFile opened and locked exclusively: its descriptor, -1 when it cannot be opened or
// another open holds it (the operation it marks is running).
int OpenUnheldMarker(const std::string& aFile) {
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  const int fd = calls.Open(aFile.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (calls.Flock(fd, LOCK_EX | LOCK_NB) != 0) {
    calls.Close(fd);
    return -1;
  }
  return fd;
}

// Makes the content of aName durable (fdatasync); raises 9218 with the OS error when it cannot.
void SyncFile(const UnicodeString& aName) {
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  int fd;
  do {
    fd = calls.Open(Native(aName).c_str(), O_RDONLY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  int rc = fd < 0 ? -1 : 0;
  if (fd >= 0) {
    do {
      rc = calls.FDataSync(fd);
    } while (rc != 0 && errno == EINTR);
    const int error = errno;
    calls.Close(fd);
    errno = error;
  }
  if (rc != 0) {
    zf::os::SetLastError(errno);
    throw zfCreateOSErrorException<EzfServerException>(zfErrWriteErr, u"sync of %s", {aName});
  }
}

}  // namespace

std::string TzfTableSwapMarker::Format(const TzfTableSwap& aSwap) {
  std::string t = "name=" + Native(aSwap.Name) + "\nnew=" + Native(aSwap.NewBase) + "\n";
  for (const UnicodeString& e : aSwap.NewExts) t += "newext=" + Native(e) + "\n";
  if (!aSwap.OldBase.empty()) {
    t += "old=" + Native(aSwap.OldBase) + "\nbackup=" + Native(aSwap.Backup) + "\n";
    for (const UnicodeString& e : aSwap.OldExts) t += "oldext=" + Native(e) + "\n";
  }
  return t;
}

bool TzfTableSwapMarker::Parse(const std::string& aText, TzfTableSwap& aSwap) {
  aSwap = TzfTableSwap{};
  if (aText.size() > kMaxBytes || aText.empty() || aText.back() != '\n') return false;
  size_t pos = 0;
  while (pos < aText.size()) {
    const size_t end = aText.find('\n', pos);
    const std::string line = aText.substr(pos, end - pos);
    pos = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = line.substr(0, eq);
    const UnicodeString value = rtl::u16(line.substr(eq + 1));
    if (key == "name" && aSwap.Name.empty()) {
      aSwap.Name = value;
    } else if (key == "new" && aSwap.NewBase.empty()) {
      aSwap.NewBase = value;
    } else if (key == "old" && aSwap.OldBase.empty()) {
      aSwap.OldBase = value;
    } else if (key == "backup" && aSwap.Backup.empty()) {
      aSwap.Backup = value;
    } else if (key == "newext" || key == "oldext") {
      if (!SwapExtOk(value)) return false;
      (key == "newext" ? aSwap.NewExts : aSwap.OldExts).push_back(value);
    } else {
      return false;
    }
  }
  if (!SwapNameOk(aSwap.Name) || !SwapNameOk(aSwap.NewBase) || aSwap.NewExts.empty()) return false;
  if (aSwap.OldBase.empty()) return aSwap.Backup.empty() && aSwap.OldExts.empty();
  return SwapNameOk(aSwap.OldBase) && SwapNameOk(aSwap.Backup) && !aSwap.OldExts.empty();
}

TzfTableSwapMarker::TzfTableSwapMarker(TzfServerFolder& aFolder, const TzfTableSwap& aSwap) {
  smFile = zfCombinePath(aFolder.sfPath, rtl::u16(kSwapPrefix) + aSwap.Name);
  const UnicodeString temporary = smFile + u"~";
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  const std::string text = Format(aSwap);
  // The marker promises a complete new table: its files and their folder entries reach the disk
  // before the marker does, or a power loss could leave the marker and the renames durable and the
  // new table's blocks not.
  for (const UnicodeString& ext : aSwap.NewExts)
    SyncFile(zfCombinePath(aFolder.sfPath, zfAddExtension(aSwap.NewBase, ext)));
  zfSyncFolderOf(zfCombinePath(aFolder.sfPath, aSwap.NewBase));
  calls.Unlink(Native(temporary).c_str());
  int fd = calls.Open(Native(temporary).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    zf::os::SetLastError(errno);
    throw zfCreateOSErrorException<EzfServerException>(zfErrWriteErr, u"table swap marker %s", {temporary});
  }
  const auto fail = [&](int aError) {
    calls.Close(fd);
    calls.Unlink(Native(temporary).c_str());
    zf::os::SetLastError(aError);
    throw zfCreateOSErrorException<EzfServerException>(zfErrWriteErr, u"table swap marker %s", {temporary});
  };
  // The lock goes with the file when it is renamed: an open of the folder elsewhere leaves it be.
  if (calls.Flock(fd, LOCK_EX | LOCK_NB) != 0) fail(errno);
  if (!WriteAll(fd, text)) fail(errno != 0 ? errno : ENOSPC);
  if (calls.FDataSync(fd) != 0) fail(errno);
  try {
    zfRenameFileNoReplace(temporary, smFile);
  } catch (...) {
    calls.Close(fd);
    calls.Unlink(Native(temporary).c_str());
    throw;
  }
  smFd = fd;
}

TzfTableSwapMarker::~TzfTableSwapMarker() {
  if (smFd >= 0) zfFileSystemCalls().Close(smFd);
}

void TzfTableSwapMarker::Done() {
  if (smFd < 0) return;
  zfFileSystemCalls().Unlink(Native(smFile).c_str());
  zfSyncFolderOf(smFile);
  zfFileSystemCalls().Close(smFd);
  smFd = -1;
}

std::vector<UnicodeString> TzfServerFolder::sfFileExtensions(TzfDataDictionary& aDictionary) {
  std::vector<UnicodeString> exts{sfServerEngine->TableExtension()};
  TzfFilesDescriptor& files = *aDictionary.ddFilesDescriptor;
  for (int32_t i = 1; i < files.FileCount; ++i) exts.push_back(files.FileDescriptor[size_t(i)]->fdExtension);
  return exts;
}

UnicodeString TzfServerFolder::sfDiskBaseName(const UnicodeString& aName) {
  bool ambiguous = false;
  const UnicodeString main =
      zfFindFileIgnoringCase(zfCombinePath(sfPath, zfAddExtension(aName, sfServerEngine->TableExtension())), ambiguous);
  return main.empty() ? aName : rtl::ChangeFileExt(rtl::ExtractFileName(main), u"");
}

bool TzfServerFolder::sfStoredTableName(const UnicodeString& aBase, UnicodeString& aStored) {
  aStored.clear();
  TzfServerRootTable* t = TzfServerRootTable::Create(this, aBase, omReadOnly, smShared, tsPersistent);
  struct Freer {
    TzfServerRootTable* t;
    ~Freer() { t->Free(); }
  } freer{t};
  bool ro = false;
  const uint32_t code = t->srtOpen(nullptr, TzfUnicodeStrings(), false, 0, ro);
  if (code == zfErrInvalidPassword || code == zfErrInvalidUserPassword) return true;
  if (code != 0 || !t->srtStreamEngine) return false;
  TzfMemoryStream ms;
  if (t->srtStreamEngine->ReadNamedStream(nullptr, u"$TableName", ms) != 0) return true;
  ms.SetPosition(0);
  TzfReader reader(ms);
  aStored = reader.ReadString();
  return true;
}

void TzfServerFolder::sfFinishSwap(const TzfTableSwap& aSwap) {
  const auto file = [&](const UnicodeString& aBase, const UnicodeString& aExt) {
    return zfCombinePath(sfPath, zfAddExtension(aBase, aExt));
  };
  // The table that is to take the name must be the one written for it: the swap writes the name
  // into the new table before its marker. Once the new main file has moved that was checked.
  if (FileExists(file(aSwap.NewBase, aSwap.NewExts.front()))) {
    UnicodeString stored;
    if (!sfStoredTableName(aSwap.NewBase, stored))
      throw EzfServerException(zfErrNoSuchTable, u"the new table \"" + aSwap.NewBase + u"\" does not open");
    if (!stored.empty() && !rtl::SameText(stored, aSwap.Name))
      throw EzfServerException(zfErrInvalidTableName, u"the new table \"" + aSwap.NewBase + u"\" carries the name \"" +
                                                          stored + u"\", not \"" + aSwap.Name + u"\"");
  }
  const auto isNew = [&](const UnicodeString& aExt) {
    for (const UnicodeString& e : aSwap.NewExts)
      if (e == aExt) return true;
    return false;
  };
  if (!aSwap.OldBase.empty()) {
    // The old table's files go aside first. A file under the old name is the new table's once its
    // working file is gone (the new files move only after every old one has).
    for (const UnicodeString& ext : aSwap.OldExts) {
      const UnicodeString old = file(aSwap.OldBase, ext);
      if (!FileExists(old)) continue;
      if (aSwap.OldBase == aSwap.Name && isNew(ext) && !FileExists(file(aSwap.NewBase, ext))) continue;
      zfRenameFileNoReplace(old, file(aSwap.Backup, ext));
    }
  }
  for (const UnicodeString& ext : aSwap.NewExts)
    if (FileExists(file(aSwap.NewBase, ext))) zfRenameFileNoReplace(file(aSwap.NewBase, ext), file(aSwap.Name, ext));
  if (!aSwap.OldBase.empty()) {
    for (const UnicodeString& ext : aSwap.OldExts) zfFileSystemCalls().Unlink(Native(file(aSwap.Backup, ext)).c_str());
    zfSyncFolderOf(file(aSwap.Backup, aSwap.OldExts.front()));
  }
}

void TzfServerFolder::sfFinishSwaps() {
  std::vector<std::string> markers;
  if (!MarkerFiles(sfPath, kSwapPrefix, markers)) return;
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  for (const std::string& marker : markers) {
    const int fd = OpenUnheldMarker(marker);
    if (fd < 0) continue;
    if (marker.back() == '~') {
      // A marker that was never complete: no file had moved yet.
      calls.Unlink(marker.c_str());
      calls.Close(fd);
      continue;
    }
    const std::string text = ReadMarker(fd);
    TzfTableSwap swap;
    try {
      if (!TzfTableSwapMarker::Parse(text, swap)) {
        sfServerEngine->seLogWarning(u"The table swap marker \"" + rtl::u16(marker) +
                                     u"\" cannot be read; the files it names are left as they are");
      } else {
        sfFinishSwap(swap);
        calls.Unlink(marker.c_str());
        zfSyncFolderOf(rtl::u16(marker));
      }
    } catch (const std::exception& e) {
      try {
        sfServerEngine->seLogWarning(u"The swap of table \"" + swap.Name + u"\" could not be finished: " +
                                     rtl::u16(e.what()));
      } catch (...) {
      }
    }
    calls.Close(fd);
  }
}

UnicodeString TzfServerFolder::sfUnfinishedSwapText(const UnicodeString& aName) {
  if (sfInMemOnly) return UnicodeString();
  std::vector<std::string> markers;
  if (!MarkerFiles(sfPath, kSwapPrefix, markers)) return UnicodeString();
  const std::string wanted = Native(rtl::UpperCase(aName));
  for (const std::string& marker : markers) {
    const std::string suffix = std::filesystem::path(marker).filename().string().substr(sizeof kSwapPrefix - 1);
    if (Native(rtl::UpperCase(rtl::u16(suffix))) != wanted) continue;
    const UnicodeString head = u"Table \"" + aName + u"\" is missing: a swap of its files did not finish (marker \"" +
                               rtl::u16(marker) + u"\")";
    TzfTableSwap swap;
    if (!ReadSwapMarker(marker, swap)) return head + u"; the marker cannot be read";
    UnicodeString text = head + u"; the new table is \"" + swap.NewBase + u"\"";
    if (!swap.OldBase.empty()) text += u", the old one \"" + swap.Backup + u"\"";
    return text + u" in \"" + sfPath + u"\"; the swap is finished when the folder is next opened by an engine";
  }
  return UnicodeString();
}

// ---- working tables of copies --------------------------------------------------------------

namespace {

// What a copy marker says: the working table's base name, its files' extensions and the identity
// of its main file.
struct TCopyMarkerText {
  UnicodeString Base;
  std::vector<UnicodeString> Exts;
  uint64_t Dev = 0, Ino = 0;
};

std::string FormatCopyMarker(const TCopyMarkerText& aCopy) {
  std::string t = "new=" + Native(aCopy.Base) + "\ndev=" + std::to_string(aCopy.Dev) +
                  "\nino=" + std::to_string(aCopy.Ino) + "\n";
  for (const UnicodeString& e : aCopy.Exts) t += "newext=" + Native(e) + "\n";
  return t;
}

bool ParseCopyMarker(const std::string& aText, TCopyMarkerText& aCopy) {
  aCopy = TCopyMarkerText{};
  if (aText.size() > TzfTableSwapMarker::kMaxBytes || aText.empty() || aText.back() != '\n') return false;
  bool dev = false, ino = false;
  const auto number = [](const std::string& aValue, uint64_t& aNumber) {
    if (aValue.empty() || aValue.size() > 20 || aValue.find_first_not_of("0123456789") != std::string::npos)
      return false;
    aNumber = std::strtoull(aValue.c_str(), nullptr, 10);
    return true;
  };
  for (size_t pos = 0; pos < aText.size();) {
    const size_t end = aText.find('\n', pos);
    const std::string line = aText.substr(pos, end - pos);
    pos = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "new" && aCopy.Base.empty()) {
      aCopy.Base = rtl::u16(value);
    } else if (key == "dev" && !dev) {
      dev = number(value, aCopy.Dev);
      if (!dev) return false;
    } else if (key == "ino" && !ino) {
      ino = number(value, aCopy.Ino);
      if (!ino) return false;
    } else if (key == "newext" && SwapExtOk(rtl::u16(value))) {
      aCopy.Exts.push_back(rtl::u16(value));
    } else {
      return false;
    }
  }
  return SwapNameOk(aCopy.Base) && dev && ino && !aCopy.Exts.empty();
}

// The identity of a file (false when it does not exist).
bool FileIdentity(const UnicodeString& aName, uint64_t& aDev, uint64_t& aIno) {
  struct stat st {};
  if (::lstat(Native(aName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  aDev = uint64_t(st.st_dev);
  aIno = uint64_t(st.st_ino);
  return true;
}

}  // namespace

TzfCopyMarker::TzfCopyMarker(TzfServerFolder& aFolder, const UnicodeString& aBase,
                             const std::vector<UnicodeString>& aExts) {
  TCopyMarkerText copy{aBase, aExts};
  if (aExts.empty() || !FileIdentity(zfCombinePath(aFolder.sfPath, zfAddExtension(aBase, aExts.front())), copy.Dev,
                                     copy.Ino)) {
    zf::os::SetLastError(ENOENT);
    throw zfCreateOSErrorException<EzfServerException>(zfErrWriteErr, u"copy marker of %s", {aBase});
  }
  cmFile = zfCombinePath(aFolder.sfPath, rtl::u16(kCopyPrefix) + aBase);
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  const int fd = calls.Open(Native(cmFile).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    zf::os::SetLastError(errno);
    throw zfCreateOSErrorException<EzfServerException>(zfErrWriteErr, u"copy marker %s", {cmFile});
  }
  const std::string text = FormatCopyMarker(copy);
  // Another process's running copy holds a marker of that name: it is not taken over.
  const bool locked = calls.Flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!locked || calls.FTruncate(fd, 0) != 0 || !WriteAll(fd, text) || calls.FDataSync(fd) != 0) {
    const int error = errno != 0 ? errno : ENOSPC;
    if (locked) calls.Unlink(Native(cmFile).c_str());
    calls.Close(fd);
    zf::os::SetLastError(error);
    throw zfCreateOSErrorException<EzfServerException>(zfErrWriteErr, u"copy marker %s", {cmFile});
  }
  zfSyncFolderOf(cmFile);
  cmFd = fd;
}

TzfCopyMarker::~TzfCopyMarker() {
  if (cmFd < 0) return;
  zfFileSystemCalls().Unlink(Native(cmFile).c_str());
  zfSyncFolderOf(cmFile);
  zfFileSystemCalls().Close(cmFd);
}

void TzfServerFolder::sfDropKilledCopies() {
  std::vector<std::string> copies, swaps;
  if (!MarkerFiles(sfPath, kCopyPrefix, copies) || copies.empty()) return;
  if (!MarkerFiles(sfPath, kSwapPrefix, swaps)) return;
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  // The working tables a swap still names (its new table): they are the swap's, never dropped. A
  // swap marker that cannot be read could name any of them: nothing is dropped then.
  std::vector<UnicodeString> swapping;
  for (const std::string& marker : swaps) {
    TzfTableSwap swap;
    // A swap marker being written by a running swap ("~") or one that cannot be read.
    if (marker.back() == '~' || !ReadSwapMarker(marker, swap)) return;
    swapping.push_back(swap.NewBase);
  }
  for (const std::string& marker : copies) {
    const int fd = OpenUnheldMarker(marker);
    if (fd < 0) continue;
    TCopyMarkerText copy;
    try {
      if (!ParseCopyMarker(ReadMarker(fd), copy)) {
        // Cut short while it was written: the working table was never named by it, and stays.
        calls.Unlink(marker.c_str());
        zfSyncFolderOf(rtl::u16(marker));
      } else if (std::none_of(swapping.begin(), swapping.end(),
                              [&](const UnicodeString& aBase) { return rtl::SameText(aBase, copy.Base); })) {
        const auto file = [&](const UnicodeString& aExt) {
          return zfCombinePath(sfPath, zfAddExtension(copy.Base, aExt));
        };
        uint64_t dev = 0, ino = 0;
        // Gone (it took its name, or was deleted) or another table made since under its name: no
        // file is touched.
        const bool same = FileIdentity(file(copy.Exts.front()), dev, ino) && dev == copy.Dev && ino == copy.Ino;
        if (same) {
          TzfExclusiveFileLocks locks;
          for (const UnicodeString& ext : copy.Exts) locks.Lock(file(ext));
          for (const UnicodeString& ext : copy.Exts) calls.Unlink(Native(file(ext)).c_str());
          zfSyncFolderOf(file(copy.Exts.front()));
          sfServerEngine->seLogWarning(u"The working table \"" + copy.Base +
                                       u"\" of a copy that did not finish was deleted from \"" + sfPath + u"\"");
        }
        calls.Unlink(marker.c_str());
        zfSyncFolderOf(rtl::u16(marker));
      }
    } catch (const std::exception& e) {
      // A file held elsewhere: the table and its marker stay for a later open.
      try {
        sfServerEngine->seLogWarning(u"The working table \"" + copy.Base +
                                     u"\" of a copy that did not finish could not be deleted: " + rtl::u16(e.what()));
      } catch (...) {
      }
    }
    calls.Close(fd);
  }
}

uint32_t TzfServerFolder::sfTableCreate(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                        TzfServerRootTable*& aTable, TzfTableScope aTableScope,
                                        TzfDataDictionary* aDictionary, bool aForServer) {
  aTable = nullptr;
  if (sfReadOnly && (aTableScope == tsPersistent || aTableScope == tsTempGlobal)) return sfReadOnlyRefusal();
  if (sfInMemOnly && aTableScope == tsPersistent)
    return EzfBaseException::zfSetMessage(zfErrNotSupported,
                                          u"TableScope tsPersistent is not supported for in-memory database");
  TzfServerRootTable* table = TzfServerRootTable::Create(this, aTableName, omReadWrite, smExclusive, aTableScope);
  uint32_t code = 0;
  std::unique_ptr<TzfFolderTransaction> trans;
  try {
    trans = std::make_unique<TzfFolderTransaction>(sfServerEngine->seBufferManager.get());
    TzfFileAttributes attributes = 0;
    if (aTableScope != tsPersistent) attributes |= zfFileAttr(zffaTemporary);
    if (aTableScope == tsTempGlobal || aTableScope == tsTempDatabase) attributes |= zfFileAttr(zffaMemTable);
    TzfUnicodeStrings passwords;
    zfMakeUnicodeStrings(aPassword, passwords);
    code = table->srtBuild(trans.get(), passwords, aForServer, aDictionary, attributes, nullptr, aTableName);
    if (code == 0) trans->Commit();
  } catch (const std::exception& e) {
    code = asoConvertException(e);
  }
  if (code != 0) {
    if (trans) {
      try {
        trans->Rollback();
      } catch (...) {
      }
    }
    trans.reset();
    table->Free();
    // The build made the table's files (the name was free before it began): a table that could not
    // be built leaves none of them, whatever the failure was (a full disk above all).
    if (aTableScope == tsPersistent && aDictionary) sfDeleteBuiltFiles(aTableName, *aDictionary);
    return code;
  }
  aTable = table;
  return 0;
}

void TzfServerFolder::sfDeleteBuiltFiles(const UnicodeString& aTableName, TzfDataDictionary& aDictionary) {
  try {
    std::vector<UnicodeString> names;
    for (const UnicodeString& ext : sfFileExtensions(aDictionary))
      names.push_back(zfCombinePath(sfPath, zfAddExtension(aTableName, ext)));
    // A file another open holds is not this build's: nothing goes then.
    TzfExclusiveFileLocks locks;
    for (const UnicodeString& name : names) locks.Lock(name);
    for (const UnicodeString& name : names) zfFileSystemCalls().Unlink(Native(name).c_str());
    zfSyncFolderOf(names.front());
  } catch (...) {
  }
}

uint32_t TzfServerFolder::sfTableBuild(bool aOverWrite, const UnicodeString& aTableName, const UnicodeString& aPassword,
                                       bool aForServer, TzfDataDictionary* aDictionary, TzfTableScope aTableScope) {
  try {
    TzfTableScope scope = aTableScope;
    uint32_t code = NotifyExtenders(eaTableBuild, true, {aOverWrite, aTableName, aDictionary, &scope});
    if (code != 0) return code;
    if (sfReadOnly) return sfReadOnlyRefusal();
    TzfPadlockGuard g(sfTablesPadlock);
    if (TzfServerRootTable* open = sfFindTable(aTableName))
      if (!sfCloseWhenUnused(open, true, true)) return zfErrTableOpen;
    if (aTableName.empty() || (scope == tsPersistent && !zfIsValidTableName(aTableName))) return zfErrInvalidTableName;
    if (sfTableExists(aTableName) == 0) {
      if (!aOverWrite) return zfErrTableExists;
      TzfUnicodeStrings passwords;
      zfMakeUnicodeStrings(aPassword, passwords);
      const uint32_t deleted = sfTableDelete(aTableName, passwords, aForServer);
      if (deleted != 0) {
        // The answer stays "Table is read only."; the real cause goes to the log.
        sfServerEngine->seLogWarning(u"Build with overwrite of \"" + aTableName + u"\": delete answered " +
                                     rtl::UIntToStr(deleted));
        return zfErrTableReadOnly;
      }
    }
    TzfServerRootTable* table = nullptr;
    code = sfTableCreate(aTableName, aPassword, table, scope, aDictionary, aForServer);
    if (code != 0) return code;
    if (table->srtIsInactive(false, false, 0)) table->Free();
    sfStructureGeneration.fetch_add(1);
    return NotifyExtenders(eaTableBuild, false, {aOverWrite, aTableName, aDictionary, &scope});
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TzfServerFolder::sfTableGetDictionary(const UnicodeString& aTableName, const TzfUnicodeStrings& aPasswords,
                                               bool aForServer, TzfDataDictionary& aDict, UnicodeString* aPassword) {
  try {
    TzfPadlockGuard g(sfTablesPadlock);
    if (TzfServerRootTable* t = sfFindTable(aTableName)) {
      aDict.Assign(t->srtDictionary.get());
      return 0;
    }
    const auto notFound = [&] {
      return EzfBaseException::zfSetMessage(zfErrNoSuchTable, UnicodeString(zfOrgMarker) + u"Root table \"" +
                                                                  aTableName + u"\" not found");
    };
    if (sfInMemOnly) return notFound();
    if (!zfIsValidTableName(aTableName)) return zfErrInvalidTableName;
    bool ambiguous = false;
    if (zfFindFileIgnoringCase(zfCombinePath(sfPath, zfAddExtension(aTableName, sfServerEngine->TableExtension())),
                               ambiguous)
            .empty())
      return notFound();
    TzfServerRootTable* t = nullptr;
    uint32_t code = 0;
    {
      // Only the dictionary is read (for a delete or rename, say): a table a failed commit left
      // half-written still gives it, and is freed before anything else could read it.
      TzfHalfWrittenOpen halfWritten;
      code = sfOpenFromDisk(aTableName, aPasswords, aForServer, omReadOnly, smShared, t);
    }
    if (code != 0) return code;
    struct Freer {
      TzfServerRootTable* t;
      ~Freer() { t->Free(); }
    } freer{t};
    aDict.Assign(t->srtDictionary.get());
    if (aPassword) *aPassword = t->srtExtractPassword();
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

bool TzfServerFolder::sfTableFileLocked(const UnicodeString& aTableName) {
  if (sfInMemOnly || !zfIsValidTableName(aTableName)) return false;
  // The table's files are its name + "." + an extension; without its dictionary every file of the
  // folder named so (letter case aside) is looked at.
  const UnicodeString prefix = rtl::UpperCase(aTableName) + u".";
  try {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(rtl::u8(sfPath), ec)) {
      const UnicodeString file = rtl::u16(e.path().filename().string());
      if (file.size() > prefix.size() && rtl::UpperCase(file.substr(0, prefix.size())) == prefix &&
          TzfExclusiveFileLocks::IsLocked(rtl::u16(e.path().string())))
        return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

uint32_t TzfServerFolder::sfTableDelete(const UnicodeString& aTableName, const TzfUnicodeStrings& aPasswords,
                                        bool aForServer) {
  try {
    uint32_t code = NotifyExtenders(eaTableDelete, true, {aTableName});
    if (code != 0) return code;
    if (sfReadOnly) return sfReadOnlyRefusal();
    if (aTableName.empty()) return zfErrInvalidTableName;
    TzfPadlockGuard g(sfTablesPadlock);
    TzfServerDataDict dict;
    bool haveDict = false;
    UnicodeString name = sfStripExtension(aTableName);
    // A journal's replay needs the files it names: they are neither deleted nor renamed before.
    if (const uint32_t refused = sfJournalRefusal(name, true)) return refused;
    if (TzfServerRootTable* open = sfFindTable(name)) {
      const bool temporary = open->srtTableScope != tsPersistent;
      TzfServerDataDict copy;
      copy.Assign(open->srtDictionary.get());
      name = open->srtName;
      if (!sfCloseWhenUnused(open, true, true)) return zfErrTableOpen;
      if (temporary) return 0;
      dict.Assign(&copy);
      haveDict = true;
    } else {
      code = sfTableGetDictionary(name, aPasswords, aForServer, dict, nullptr);
      if (code == 0) {
        haveDict = true;
      } else if (code == zfErrInvalidTableName || code == zfErrNoSuchTable) {
        if (code == zfErrNoSuchTable && sfTableFileLocked(name)) return zfErrFileLocked;
        return code;
      } else if (code == zfErrTableReadOnly || code == zfErrInvalidUserPassword || code == zfErrInvalidPassword) {
        // A table that is readable with the right password is never destroyed for a wrong one.
        return code;
      }
    }
    const UnicodeString ext = sfServerEngine->TableExtension();
    bool ambiguous = false;
    UnicodeString main = zfFindFileIgnoringCase(zfCombinePath(sfPath, zfAddExtension(name, ext)), ambiguous);
    if (main.empty()) main = zfCombinePath(sfPath, zfAddExtension(name, ext));
    const UnicodeString base = rtl::ChangeFileExt(rtl::ExtractFileName(main), u"");
    // A header that cannot be read: only the main file goes.
    std::vector<UnicodeString> files{main};
    if (haveDict)
      for (int32_t i = 1; i < dict.ddFilesDescriptor->FileCount; ++i)
        files.push_back(
            zfCombinePath(sfPath, zfAddExtension(base, dict.ddFilesDescriptor->FileDescriptor[size_t(i)]->fdExtension)));
    // No file another process holds is deleted: all of them are locked first.
    TzfExclusiveFileLocks locks;
    for (const UnicodeString& f : files) locks.Lock(f);
    for (const UnicodeString& f : files) zfDeleteFile(f);
    sfStructureGeneration.fetch_add(1);
    return NotifyExtenders(eaTableDelete, false, {aTableName});
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TzfServerFolder::sfTableEmpty(const UnicodeString& aTableName, const TzfUnicodeStrings& aPasswords,
                                       bool aForServer) {
  try {
    uint32_t code = NotifyExtenders(eaTableEmpty, true, {aTableName});
    if (code != 0) return code;
    if (sfReadOnly) return sfReadOnlyRefusal();
    if (aTableName.empty()) return zfErrInvalidTableName;
    TzfPadlockGuard g(sfTablesPadlock);
    TzfServerDataDict dict;
    TzfTableScope scope = tsPersistent;
    UnicodeString password;
    if (TzfServerRootTable* open = sfFindTable(aTableName)) {
      dict.Assign(open->srtDictionary.get());
      scope = open->srtTableScope;
      password = open->srtExtractPassword();
      if (!sfCloseWhenUnused(open, true, true)) return zfErrTableOpen;
    } else {
      code = sfTableGetDictionary(aTableName, aPasswords, aForServer, dict, &password);
      if (code != 0) return code;
    }
    dict.ForceOffReadOnly();
    code = sfTableBuild(true, aTableName, password, aForServer, &dict, scope);
    if (code != 0) return code;
    return NotifyExtenders(eaTableEmpty, false, {aTableName});
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TzfServerFolder::sfTableRename(const UnicodeString& aOldName, const UnicodeString& aNewName,
                                        const TzfUnicodeStrings& aPasswords, bool aForServer) {
  try {
    uint32_t code = NotifyExtenders(eaTableRename, true, {aOldName, aNewName});
    if (code != 0) return code;
    if (sfReadOnly) return sfReadOnlyRefusal();
    TzfPadlockGuard g(sfTablesPadlock);
    const UnicodeString oldName = sfStripExtension(aOldName), newName = sfStripExtension(aNewName);
    for (const UnicodeString& name : {oldName, newName})
      if (const uint32_t refused = sfJournalRefusal(name, true)) return refused;
    TzfServerRootTable* open = sfFindTable(oldName);
    if (TzfServerRootTable* target = sfFindTable(newName))
      if (target != open && !sfCloseWhenUnused(target, false, true)) return zfErrTableExists;
    if (sfTableExists(newName) == 0 && !(open && rtl::SameText(oldName, newName))) return zfErrTableExists;
    if (open && open->srtTableScope != tsPersistent) {
      open->srtRemoveFromFolder();
      open->srtName = newName;
      open->sbtNameInScope = newName;
      open->srtDictionary->ddBaseName = newName;
      open->srtAddToFolder();
      return 0;
    }
    TzfServerDataDict dict;
    UnicodeString diskOld = oldName;
    if (open) {
      dict.Assign(open->srtDictionary.get());
      diskOld = open->srtName;
      if (!sfCloseWhenUnused(open, false, true)) return zfErrTableOpen;
    } else {
      code = sfTableGetDictionary(oldName, aPasswords, aForServer, dict, nullptr);
      if (code != 0 && sfTableFileLocked(oldName)) return zfErrFileLocked;
      if (code != 0) return code;
      bool ambiguous = false;
      const UnicodeString main = zfFindFileIgnoringCase(
          zfCombinePath(sfPath, zfAddExtension(oldName, sfServerEngine->TableExtension())), ambiguous);
      if (!main.empty()) diskOld = rtl::ChangeFileExt(rtl::ExtractFileName(main), u"");
    }
    if (!zfIsValidTableName(newName)) return zfErrInvalidTableName;
    std::vector<std::pair<UnicodeString, UnicodeString>> renames;
    for (int32_t i = 0; i < std::max<int32_t>(1, dict.ddFilesDescriptor->FileCount); ++i) {
      const UnicodeString ext = i == 0 ? sfServerEngine->TableExtension()
                                       : dict.ddFilesDescriptor->FileDescriptor[size_t(i)]->fdExtension;
      renames.emplace_back(zfCombinePath(sfPath, zfAddExtension(diskOld, ext)),
                           zfCombinePath(sfPath, zfAddExtension(newName, ext)));
    }
    // No file another process holds is moved: all of them are locked first, and stay locked
    // (under their new names) until the renames are done.
    TzfExclusiveFileLocks locks;
    for (const auto& r : renames) locks.Lock(r.first);
    zfRenameFilesNoReplace(renames);
    sfStructureGeneration.fetch_add(1);
    return NotifyExtenders(eaTableRename, false, {aOldName, aNewName});
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TzfServerFolder::sfTableGetList(rtl::TStrings& aList) {
  try {
    aList.BeginUpdate();
    struct End {
      rtl::TStrings& l;
      ~End() { l.EndUpdate(); }
    } end{aList};
    aList.Clear();
    TzfPadlockGuard g(sfTablesPadlock);
    std::map<UnicodeString, std::pair<UnicodeString, TzfServerRootTable*>> work;
    for (auto& [key, entry] : sfTables) work.emplace(key, entry);
    if (!sfInMemOnly) {
      const UnicodeString ext = sfServerEngine->TableExtension();
      ForEachTableFile(sfPath, ext, [&](const std::string&, const UnicodeString& aName, const struct stat&) {
        const UnicodeString base = aName.substr(0, aName.size() - ext.size() - 1);
        work.emplace(rtl::UpperCase(base), std::make_pair(base, nullptr));
      });
    }
    for (auto& [key, entry] : work) {
      if (entry.second && (entry.second->srtTableScope == tsTempDatabase || entry.second->srtTableScope == tsTempUnnamed))
        continue;
      aList.Add(entry.first);
    }
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TzfServerFolder::sfTableMakeUniqueName(const UnicodeString& aBaseName, UnicodeString& aTableName) {
  try {
    TzfPadlockGuard g(sfTablesPadlock);
    aTableName = aBaseName;
    for (int64_t counter = 1; sfTableExists(aTableName) == 0; ++counter)
      aTableName = aBaseName + rtl::IntToStr(counter);
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TzfServerFolder::sfCloseInactiveTables() {
  try {
    uint32_t code = NotifyExtenders(eaCloseInactiveTables, true, {});
    if (code != 0) return code;
    {
      TzfPadlockGuard g(sfTablesPadlock);
      bool closed = true;
      while (closed) {
        closed = false;
        std::vector<TzfServerRootTable*> tables;
        for (auto& [key, entry] : sfTables) tables.push_back(entry.second);
        for (auto it = tables.rbegin(); it != tables.rend(); ++it)
          if (sfCloseWhenUnused(*it, false, true)) closed = true;
      }
    }
    return NotifyExtenders(eaCloseInactiveTables, false, {});
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

bool TzfServerFolder::sfIsInactive(bool aIgnoreKeepInMemory, bool aRequestClose) {
  if (sfDatabaseCount.load() > 0) return false;
  TzfPadlockGuard g(sfTablesPadlock);
  for (auto it = sfTables.rbegin(); it != sfTables.rend(); ++it)
    if (!it->second.second->srtIsInactive(aIgnoreKeepInMemory, aRequestClose, 0)) return false;
  return true;
}

uint32_t TzfServerFolder::sfTableOpen(const UnicodeString& aTableName, const TzfUnicodeStrings& aPasswords,
                                      bool aForServer, TzfOpenMode aOpenMode, TzfShareMode aShareMode,
                                      TzfServerRootTable*& aTable) {
  aTable = nullptr;
  try {
    TzfPadlockGuard g(sfTablesPadlock);
    const UnicodeString name = sfStripExtension(aTableName);
    if (TzfServerRootTable* open = sfFindTable(name)) {
      // A table of a commit whose write-out failed is opened anew from its files, once its journal
      // is replayed; while it is in use, its files answer 9218.
      if (!open->srtJournalKept.load() || !sfCloseWhenUnused(open, true, true)) {
        aTable = open;
        return 0;
      }
    }
    if (sfInMemOnly) return zfErrNoSuchTable;
    if (!zfIsValidTableName(name)) return zfErrInvalidTableName;
    return sfOpenFromDisk(name, aPasswords, aForServer, aOpenMode, aShareMode, aTable);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// ---------------------------------------------------------------------------------------------
// Read-only folders and journals left for replay

namespace {

// Whether the complete journal aJournal names a file of the table aTable (its name before the
// extension, letter case aside).
bool NamesTable(const TzfCompleteJournal& aJournal, const UnicodeString& aTable) {
  return std::any_of(aJournal.Targets.begin(), aJournal.Targets.end(), [&](const UnicodeString& aFile) {
    const size_t dot = aFile.rfind(u'.');
    return rtl::SameText(dot == UnicodeString::npos ? aFile : aFile.substr(0, dot), aTable);
  });
}

}  // namespace

uint32_t TzfServerFolder::sfReadOnlyRefusal() {
  if (sfReadOnlyReason.empty()) return zfErrReadOnlyDb;
  return EzfBaseException::zfSetMessage(zfErrReadOnlyDb, u"Database is read only: " + sfReadOnlyReason);
}

bool TzfServerFolder::sfReplayJournals(std::map<UnicodeString, UnicodeString>* aFailures) {
  if (sfInMemOnly || sfServerEngine->HasOption(seoReadOnly) || !zfJournalEngineClassSetting) return false;
  if (Tzf1xJournalEngine::CompleteJournals(sfPath).empty()) return false;
  TzfPadlockGuard g(sfTablesPadlock);
  if (!sfReadOnly) {
    // The tables of a failed commit hold its files open: unused ones close, so the replay gets them.
    std::vector<TzfServerRootTable*> kept;
    for (auto& [key, entry] : sfTables)
      if (entry.second->srtJournalKept.load()) kept.push_back(entry.second);
    for (TzfServerRootTable* t : kept) sfCloseWhenUnused(t, true, true);
    Tzf1xJournalEngine::Check(*zfJournalEngineClassSetting, UnicodeString(), sfPath, aFailures);
    return true;
  }
  // Read-only because another process held "zfTrans.cfg": while this process holds it, no process
  // writes the folder, so the journals may be replayed here (they lock the files they write).
  const UnicodeString config = sfPath + kConfigName;
  TzfExclusiveFileLocks lock;
  try {
    if (!FileExists(config)) return false;
    lock.Lock(config);
  } catch (const std::exception&) {
    return false;
  }
  Tzf1xJournalEngine::Check(*zfJournalEngineClassSetting, UnicodeString(), sfPath, aFailures);
  return true;
}

uint32_t TzfServerFolder::sfJournalRefusal(const UnicodeString& aTableName, bool aReplay) {
  if (sfInMemOnly || (!sfReadOnly && sfJournalPending.load() == 0)) return 0;
  uint32_t seen = sfJournalPending.load();
  std::map<UnicodeString, UnicodeString> failures;
  if (aReplay) sfReplayJournals(&failures);
  const std::vector<TzfCompleteJournal> journals = Tzf1xJournalEngine::CompleteJournals(sfPath);
  // Cleared only when no commit kept a journal since it was read: that journal would be listed.
  if (!sfReadOnly && journals.empty()) sfJournalPending.compare_exchange_strong(seen, 0);
  for (const TzfCompleteJournal& j : journals) {
    if (!NamesTable(j, aTableName)) continue;
    UnicodeString text = u"Table \"" + aTableName +
                         u"\" cannot be opened: a commit to it did not finish writing its files, which may hold "
                         u"part of it until the journal \"" +
                         j.File + u"\" is replayed. ";
    if (auto f = failures.find(j.File); f != failures.end()) text += u"Its replay failed: " + f->second + u". ";
    if (!sfReadOnly) {
      text += u"This process replays it at the next open of a table of the folder, once no cursor (here or in "
              u"another process) has the table open and the disk takes the writes.";
    } else if (sfServerEngine->HasOption(seoReadOnly)) {
      text += u"An engine without the read-only option replays it when it opens the folder.";
    } else {
      const UnicodeString holder = ConfigHolder(sfPath + kConfigName);
      text += holder.empty() ? UnicodeString(u"The next open of the table replays it.")
                             : u"The folder is held by " + holder +
                                   u", which replays it at its next open of a table of the folder; once no "
                                   u"process holds the folder, the next open of the table here replays it.";
    }
    return EzfBaseException::zfSetMessage(zfErrWriteErr, text);
  }
  return 0;
}

uint32_t TzfServerFolder::sfOpenFromDisk(const UnicodeString& aName, const TzfUnicodeStrings& aPasswords,
                                         bool aForServer, TzfOpenMode aOpenMode, TzfShareMode aShareMode,
                                         TzfServerRootTable*& aTable) {
  aTable = nullptr;
  TzfPadlockGuard g(sfTablesPadlock);
  // A writable folder replays before the open, which would hold the files the replay writes. Only
  // this process writes journals here, and only for tables it has open: the answer stays true.
  if (!sfReadOnly)
    if (const uint32_t refused = sfJournalRefusal(aName, true)) return refused;
  for (int attempt = 0;; ++attempt) {
    TzfServerRootTable* t =
        TzfServerRootTable::Create(this, aName, sfReadOnly ? omReadOnly : aOpenMode, aShareMode, tsPersistent);
    bool ro = false;
    const uint32_t code = t->srtOpen(nullptr, aPasswords, aForServer, 0, ro);
    // A folder another process holds is looked at with the table's files locked (also when the
    // open failed on what they hold): that process cannot write them meanwhile.
    if (sfReadOnly && sfJournalRefusal(aName, false) != 0) {
      t->Free();
      // Replayed where this process may (the first time), then opened again.
      const uint32_t refused = sfJournalRefusal(aName, attempt == 0);
      if (refused != 0) return refused;
      if (attempt < 2) continue;
      return EzfBaseException::zfSetMessage(
          zfErrWriteErr, u"Table \"" + aName + u"\" was being put right from a journal while it was opened; open it again");
    }
    if (code != 0) {
      t->Free();
      return code;
    }
    aTable = t;
    return 0;
  }
}

}  // namespace zf
