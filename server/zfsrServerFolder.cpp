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
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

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
#include "storage/zfseHeaderAccess.h"
#include "storage/zfseJournalEngine.h"

namespace zf {

namespace {

std::string Native(const UnicodeString& aText) { return rtl::u8(aText); }

UnicodeString OSText(int aError) { return rtl::u16(zf::os::SysErrorMessage(aError)); }

// Makes the names of aFile's folder durable; raises a write error naming aFolder when that fails.
void SyncFolderOrRaise(const UnicodeString& aFile, const UnicodeString& aFolder) {
  if (zfSyncFolderOf(aFile)) return;
  zf::os::SetLastError(errno);
  throw zfCreateOSErrorException<EzfServerException>(zfErrWriteErr, u"sync of %s", {aFolder});
}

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
    // A FIFO, a device or a socket of the name is no table, and opening one could wait without end.
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    aEach(full, name, st);
  }
  ::closedir(d);
}

// The LSN a "zfTrans.cfg" stores, when it may be trusted: one at or above half the range no folder
// reaches (one LSN per commit), and a negative one, are damage; 0 then.
TzfLSN TrustedStoredLSN(const uint8_t* aBytes) {
  const uint64_t value = zfGetLE64(aBytes);
  return value < (uint64_t(1) << 62) ? static_cast<TzfLSN>(value) : 0;
}

// Bytes 8..15 of a table file; 0 when short or unreadable.
TzfLSN ReadFileLSN(const std::string& aFile) {
  // Non-blocking: the file found regular may have been replaced by a FIFO since.
  const int fd = ::open(aFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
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

bool zfFolderIdentity(const UnicodeString& aPath, uint64_t& aDevice, uint64_t& aInode) {
  if (aPath.empty() || aPath[0] == u'#') return false;
  struct stat st {};
  if (::stat(Native(aPath).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  aDevice = uint64_t(st.st_dev);
  aInode = uint64_t(st.st_ino);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TzfServerTransactionMgr

TzfServerTransactionMgr::TzfServerTransactionMgr(TzfServerFolder* aFolder)
    : TzfBaseTransactionMgr(aFolder->sfServerEngine->seBufferManager.get()), stmFolder(aFolder) {
  stmLoadConfig();
}

TzfServerTransactionMgr::~TzfServerTransactionMgr() {
  // The journals not in use go while the folder is still held.
  {
    std::lock_guard<std::mutex> g(stmWriteOutLock);
    stmWriteOut.reset();
    stmFailSafeFiles.reset();
  }
  try {
    stmSaveConfig(true);
  } catch (...) {
  }
}

bool TzfServerTransactionMgr::stmOpenForWriting(TzfLSN& aValue, TzfReadOnlyCause& aCause, UnicodeString& aReason) {
  TzfServerFolder* f = stmFolder;
  const UnicodeString ext = f->sfServerEngine->TableExtension();
  const UnicodeString name = f->sfPath + kConfigName;
  const auto refuse = [&](TzfReadOnlyCause aWhy, const UnicodeString& aWhat) {
    try {
      if (stmConfigFile->FileIsOpen()) stmConfigFile->CloseFile();
    } catch (...) {
    }
    aCause = aWhy;
    aReason = u"the folder \"" + f->sfPath + u"\" cannot be written (" + aWhat +
              u"), so it is open for reading only";
    return false;
  };
  // No journal and no table could be made in a folder that cannot be written.
  if (::access(Native(f->sfPath).c_str(), W_OK) != 0) return refuse(TzfReadOnlyCause::rocCannotWrite, OSText(errno));
  struct stat st {};
  const bool exists = ::stat(Native(name).c_str(), &st) == 0;
  try {
    // An existing file is opened without truncating it: another open may hold it.
    stmConfigFile->OpenFile(omReadWrite, smExclusive, true, !exists);
  } catch (const std::exception&) {
    const auto* file = dynamic_cast<TzfBaseWin32File*>(stmConfigFile.get());
    const int error = file ? file->dfiOpenError : 0;
    if (error == EWOULDBLOCK || !ConfigHolder(name).empty()) {
      aCause = TzfReadOnlyCause::rocHeld;
      aReason.clear();
      return false;
    }
    return refuse(TzfReadOnlyCause::rocCannotWrite,
                  u"its \"zfTrans.cfg\": " + (error != 0 ? OSText(error) : UnicodeString(u"it cannot be opened")));
  }
  // A file without a write permission bit opens for reading only: the LSN could never be saved.
  if (stmConfigFile->fiOpenMode != omReadWrite)
    return refuse(TzfReadOnlyCause::rocCannotWrite, u"its \"zfTrans.cfg\" has no write permission");
  aValue = 0;
  if (exists && zfTransConfigIsCurrent(name, ext)) {
    uint8_t b[8];
    try {
      stmConfigFile->ReadFileExactAt(0, 8, b);
      aValue = TrustedStoredLSN(b);
    } catch (...) {
    }
  } else if (exists && st.st_size != 8) {
    // Not a valid file: it becomes exactly the 8 bytes the next save writes.
    if (const auto* file = dynamic_cast<TzfBaseWin32File*>(stmConfigFile.get()))
      zfFileSystemCalls().FTruncate(file->dfiHandle, 0);
  }
  // A stored value is never trusted below what a table file already holds.
  aValue = std::max(aValue, zfScanTableLSN(f->sfPath, ext));
  return true;
}

void TzfServerTransactionMgr::stmLoadConfig() {
  TzfServerFolder* f = stmFolder;
  TzfLSN value = 1;
  if (!f->sfInMemOnly) {
    const UnicodeString ext = f->sfServerEngine->TableExtension();
    const UnicodeString name = f->sfPath + kConfigName;
    stmConfigFile = TzfBaseFile::Alloc(false, name, btmBufferManager);
    if (!f->sfReadOnly) {
      TzfReadOnlyCause cause = TzfReadOnlyCause::rocNone;
      UnicodeString reason;
      if (!stmOpenForWriting(value, cause, reason)) {
        f->sfReadOnlyCause = cause;
        f->sfReadOnlyReason = reason;
        f->sfReadOnly = true;
      }
    }
    if (f->sfReadOnly) {
      bool read = false;
      if (zfTransConfigIsCurrent(name, ext)) {
        try {
          stmConfigFile->OpenFile(omReadOnly, smShared, false, false);
          uint8_t b[8];
          stmConfigFile->ReadFileExactAt(0, 8, b);
          value = TrustedStoredLSN(b);
          read = value > 0;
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
  // A journal left in the folder (one that waits for its replay, or a damaged one the check keeps)
  // keeps its name: the commit takes the next free one.
  // The folder's journal files are kept from one fail-safe commit to the next.
  std::shared_ptr<TzfFailSafeJournalFiles> kept;
  {
    std::lock_guard<std::mutex> g(stmWriteOutLock);
    if (!stmFailSafeFiles) stmFailSafeFiles = std::make_shared<TzfFailSafeJournalFiles>();
    kept = stmFailSafeFiles;
  }
  // With a kept file waiting, the commit takes it and the name goes unused: it is not looked up
  // (should the file be gone by then, the journal steps past a taken name itself).
  const bool probe = !kept->HasIdle();
  UnicodeString name;
  std::error_code ec;
  do {
    const uint32_t nr = stmJournalNumber.fetch_add(1) + 1;
    name = stmFolder->sfPath + rtl::UIntToStr(nr) + u"." + kzfJournalExtension;
  } while (probe && std::filesystem::exists(rtl::u8(name), ec));
  std::unique_ptr<Tzf1xJournalEngine> journal = zfJournalEngineClassSetting->Create(name);
  journal->jeKeptFiles = std::move(kept);
  return journal.release();
}

std::shared_ptr<TzfWriteOutJournals> TzfServerTransactionMgr::stmWriteOutJournals() {
  if (stmFolder->sfInMemOnly || !zfJournalEngineClassSetting) return nullptr;
  std::lock_guard<std::mutex> g(stmWriteOutLock);
  if (!stmWriteOut) {
    TzfServerFolder* folder = stmFolder;
    stmWriteOut = std::make_shared<TzfWriteOutJournalPool>(
        [this, folder] {
          return folder->sfPath + rtl::UIntToStr(stmJournalNumber.fetch_add(1) + 1) + u"." + kzfJournalExtension;
        },
        [folder] { folder->sfJournalPending.fetch_add(1); });
  }
  return stmWriteOut;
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
  sfHasIdentity = !sfInMemOnly && zfFolderIdentity(aPath, sfDevice, sfInode);
  sfReadOnly = !sfInMemOnly && aServerEngine->HasOption(seoReadOnly);
  if (sfReadOnly) {
    sfReadOnlyCause = TzfReadOnlyCause::rocEngineOption;
    sfReadOnlyReason = u"the engine is read only (option seoReadOnly), so the folder \"" + aPath +
                       u"\" is open for reading only";
  }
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
  SyncFolderOrRaise(zfCombinePath(aFolder.sfPath, aSwap.NewBase), aFolder.sfPath);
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
  // Not relied on: a marker back after a power loss finds its swap done, or its new table gone
  // and the old one under the name, and leaves every file as it is.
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

bool TzfServerFolder::sfReadClosedTableStream(const UnicodeString& aBase, const UnicodeString& aStream,
                                              TzfMemoryStream& aContent, uint32_t& aCode) {
  TzfServerRootTable* t = TzfServerRootTable::Create(this, aBase, omReadOnly, smShared, tsPersistent);
  struct Freer {
    TzfServerRootTable* t;
    ~Freer() { t->Free(); }
  } freer{t};
  bool ro = false;
  aCode = t->srtOpen(nullptr, TzfUnicodeStrings(), false, 0, ro);
  if (aCode == 0 && !t->srtStreamEngine) aCode = zfErrNotSupported;
  if (aCode != 0) return false;
  aCode = t->srtStreamEngine->ReadNamedStream(nullptr, aStream, aContent);
  return true;
}

bool TzfServerFolder::sfStoredTableName(const UnicodeString& aBase, UnicodeString& aStored) {
  aStored.clear();
  TzfMemoryStream ms;
  uint32_t code = 0;
  if (!sfReadClosedTableStream(aBase, u"$TableName", ms, code))
    return code == zfErrInvalidPassword || code == zfErrInvalidUserPassword;
  if (code != 0) return true;
  ms.SetPosition(0);
  TzfReader reader(ms);
  aStored = reader.ReadString();
  return true;
}

namespace {

bool HasExt(const std::vector<UnicodeString>& aExts, const UnicodeString& aExt) {
  return std::find(aExts.begin(), aExts.end(), aExt) != aExts.end();
}

// Whether two existing names are one file (a rename done as a link whose unlink has not come yet).
bool SameFile(const UnicodeString& aOne, const UnicodeString& aOther) {
  struct stat a {}, b {};
  return ::lstat(Native(aOne).c_str(), &a) == 0 && ::lstat(Native(aOther).c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// How far the new table's files of a swap have moved.
struct TSwapProgress {
  // By extension: the file is under the name (and may still be under its working name too, as one
  // file, when its move is a link not yet unlinked).
  std::map<UnicodeString, bool> Moved;
  bool AnyMoved = false;
  bool AllMoved = true;  // every new file under the name only
};

TSwapProgress SwapProgress(const UnicodeString& aFolder, const TzfTableSwap& aSwap) {
  TSwapProgress p;
  for (const UnicodeString& ext : aSwap.NewExts) {
    const UnicodeString from = zfCombinePath(aFolder, zfAddExtension(aSwap.NewBase, ext));
    const UnicodeString to = zfCombinePath(aFolder, zfAddExtension(aSwap.Name, ext));
    const bool atNew = FileExists(from);
    const bool moved = !atNew || (FileExists(to) && SameFile(from, to));
    p.Moved[ext] = moved;
    p.AnyMoved = p.AnyMoved || moved;
    p.AllMoved = p.AllMoved && !atNew;
  }
  return p;
}

// Why the files of aSwap are in a state the swap cannot leave; "" when they are in one it can. The
// swap moves every old file to the backup name, then every new file to the name, then deletes the
// backups, one file at a time (a move may be a link, then an unlink).
UnicodeString SwapStateFault(const UnicodeString& aFolder, const TzfTableSwap& aSwap) {
  const auto file = [&](const UnicodeString& aBase, const UnicodeString& aExt) {
    return zfCombinePath(aFolder, zfAddExtension(aBase, aExt));
  };
  const TSwapProgress p = SwapProgress(aFolder, aSwap);
  // The old table's files under the name itself (its disk base name is the name).
  const bool oldUnderName = !aSwap.OldBase.empty() && aSwap.OldBase == aSwap.Name;
  for (const UnicodeString& ext : aSwap.NewExts) {
    const UnicodeString from = file(aSwap.NewBase, ext), to = file(aSwap.Name, ext);
    const bool atNew = FileExists(from), atName = FileExists(to);
    if (!atNew && !atName) return u"the new table's file \"" + from + u"\" is missing";
    const bool oldFileThere = oldUnderName && HasExt(aSwap.OldExts, ext) && !p.AnyMoved;
    if (atNew && atName && !oldFileThere && !SameFile(from, to))
      return u"\"" + to + u"\" is another file than the new table's \"" + from + u"\"";
  }
  for (const UnicodeString& ext : aSwap.OldExts) {
    const UnicodeString from = file(aSwap.OldBase, ext), to = file(aSwap.Backup, ext);
    // Under the name, a file the new table has moved there is the new table's.
    const bool atOld = FileExists(from) && !(oldUnderName && HasExt(aSwap.NewExts, ext) && p.Moved.at(ext));
    const bool atBackup = FileExists(to);
    if (atOld && atBackup && !SameFile(from, to))
      return u"the old table's file \"" + from + u"\" and \"" + to + u"\" are two files";
    if (atOld && p.AnyMoved)
      return u"the old table's file \"" + from + u"\" was not moved aside before the new table's files moved";
    if (!atOld && !atBackup && !p.AllMoved)
      return u"the old table's file \"" + from + u"\" is gone while the new table is not under the name";
  }
  return UnicodeString();
}

// Moves aFrom to aTo unless it has moved: finishes a move done as a link, does nothing when aFrom
// is gone.
void MoveOn(const UnicodeString& aFrom, const UnicodeString& aTo) {
  if (!FileExists(aFrom)) return;
  if (FileExists(aTo) && SameFile(aFrom, aTo)) {
    // A second name left behind would keep the moved file under its old name too.
    if (zfFileSystemCalls().Unlink(Native(aFrom).c_str()) != 0) {
      zf::os::SetLastError(errno);
      throw zfCreateOSErrorException<EzfServerException>(zfErrFileRenameFailed, u"MoveOn/unlink %s -> %s",
                                                         {aFrom, aTo});
    }
    // The marker goes once every file has moved: the moved file must not keep its working name.
    if (!zfSyncFolderOf(aFrom)) {
      zf::os::SetLastError(errno);
      throw zfCreateOSErrorException<EzfServerException>(zfErrFileRenameFailed, u"MoveOn/sync %s -> %s", {aFrom, aTo});
    }
    return;
  }
  zfRenameFileNoReplace(aFrom, aTo);
}

}  // namespace

void TzfServerFolder::sfFinishSwap(const TzfTableSwap& aSwap) {
  const auto file = [&](const UnicodeString& aBase, const UnicodeString& aExt) {
    return zfCombinePath(sfPath, zfAddExtension(aBase, aExt));
  };
  // Only what the swap itself can have left is finished: anything else (a new table that is
  // missing above all) is not this marker's swap as it stands, and nothing is touched.
  const UnicodeString fault = SwapStateFault(sfPath, aSwap);
  if (!fault.empty())
    throw EzfServerException(zfErrInvalidParam, u"its files are in a state the swap cannot leave (" + fault +
                                                    u"); the files and the marker are left as they are");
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
  const TSwapProgress progress = SwapProgress(sfPath, aSwap);
  if (!aSwap.OldBase.empty()) {
    // The old table's files go aside first. A file under the old name is the new table's once it
    // has moved (the new files move only after every old one has).
    for (const UnicodeString& ext : aSwap.OldExts) {
      if (aSwap.OldBase == aSwap.Name && HasExt(aSwap.NewExts, ext) && progress.Moved.at(ext)) continue;
      MoveOn(file(aSwap.OldBase, ext), file(aSwap.Backup, ext));
    }
  }
  for (const UnicodeString& ext : aSwap.NewExts) MoveOn(file(aSwap.NewBase, ext), file(aSwap.Name, ext));
  if (!aSwap.OldBase.empty()) {
    for (const UnicodeString& ext : aSwap.OldExts) zfFileSystemCalls().Unlink(Native(file(aSwap.Backup, ext)).c_str());
    // The marker stays until the backups are gone from the device, so that none comes back as a
    // table of its own.
    SyncFolderOrRaise(file(aSwap.Backup, aSwap.OldExts.front()), sfPath);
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
        // Not relied on: a marker back after a power loss finds its swap done.
        zfSyncFolderOf(rtl::u16(marker));
      }
    } catch (const std::exception& e) {
      try {
        sfServerEngine->seLogWarning(u"The swap of table \"" + swap.Name + u"\" (marker \"" + rtl::u16(marker) +
                                     u"\") could not be finished: " + rtl::u16(e.what()));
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

// The identity of a file: device and inode, and its birth time where the file system records one
// (a new file that reuses the inode of a deleted one has another).
struct TFileIdentity {
  uint64_t Dev = 0, Ino = 0;
  bool Born = false;
  int64_t BornSeconds = 0;
  uint32_t BornNanoseconds = 0;
  bool operator==(const TFileIdentity&) const = default;
};

// The identity of the regular file aName (false when there is none).
bool FileIdentity(const UnicodeString& aName, TFileIdentity& aIdentity) {
  aIdentity = TFileIdentity{};
  const std::string name = Native(aName);
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  aIdentity.Dev = uint64_t(st.st_dev);
  aIdentity.Ino = uint64_t(st.st_ino);
  struct statx sx {};
  if (::statx(AT_FDCWD, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    aIdentity.Born = true;
    aIdentity.BornSeconds = int64_t(sx.stx_btime.tv_sec);
    aIdentity.BornNanoseconds = sx.stx_btime.tv_nsec;
  }
  return true;
}

// What a copy marker says (see TzfCopyMarker).
struct TCopyMarkerText {
  UnicodeString Base;
  std::vector<UnicodeString> Exts;
  std::string Id;           // empty in a marker of an older engine, which has no id
  bool Identified = false;  // the main file's identity is known
  TFileIdentity File;
};

std::string FormatCopyMarker(const TCopyMarkerText& aCopy) {
  std::string t = "new=" + Native(aCopy.Base) + "\n";
  if (!aCopy.Id.empty()) t += "id=" + aCopy.Id + "\n";
  if (aCopy.Identified) {
    t += "dev=" + std::to_string(aCopy.File.Dev) + "\nino=" + std::to_string(aCopy.File.Ino) + "\n";
    if (aCopy.File.Born)
      t += "born=" + std::to_string(aCopy.File.BornSeconds) + "." + std::to_string(aCopy.File.BornNanoseconds) + "\n";
  }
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
    } else if (key == "id" && aCopy.Id.empty()) {
      if (value.size() != 32 || value.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
      aCopy.Id = value;
    } else if (key == "dev" && !dev) {
      if (!(dev = number(value, aCopy.File.Dev))) return false;
    } else if (key == "ino" && !ino) {
      if (!(ino = number(value, aCopy.File.Ino))) return false;
    } else if (key == "born" && !aCopy.File.Born) {
      const size_t dot = value.find('.');
      uint64_t seconds = 0, nanoseconds = 0;
      if (dot == std::string::npos || !number(value.substr(0, dot), seconds) ||
          !number(value.substr(dot + 1), nanoseconds) || nanoseconds >= 1000000000u)
        return false;
      aCopy.File.Born = true;
      aCopy.File.BornSeconds = int64_t(seconds);
      aCopy.File.BornNanoseconds = uint32_t(nanoseconds);
    } else if (key == "newext" && SwapExtOk(rtl::u16(value))) {
      aCopy.Exts.push_back(rtl::u16(value));
    } else {
      return false;
    }
  }
  aCopy.Identified = dev && ino;
  if (dev != ino || (aCopy.File.Born && !aCopy.Identified)) return false;
  return SwapNameOk(aCopy.Base) && !aCopy.Exts.empty() && (!aCopy.Id.empty() || aCopy.Identified);
}

// 128 random bits as 32 hex digits.
std::string NewCopyId() {
  std::random_device random;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", unsigned(random()));
    id += part;
  }
  return id;
}

// The copy markers this process holds, by file, with the thread of the job that wrote each.
struct THeldCopyMarkers {
  std::mutex Lock;
  std::map<std::string, std::pair<TzfCopyMarker*, std::thread::id>> Markers;
};

THeldCopyMarkers& HeldCopyMarkers() {
  static THeldCopyMarkers held;
  return held;
}

UnicodeString CopyMarkerFile(const UnicodeString& aFolder, const UnicodeString& aBase) {
  return zfCombinePath(aFolder, rtl::u16(kCopyPrefix) + aBase);
}

// Writes aText to the new file aName, locks it and syncs it; the descriptor, or -1 with errno (and
// no file left).
int WriteLockedFile(const UnicodeString& aName, const std::string& aText) {
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  const int fd = calls.Open(Native(aName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (calls.Flock(fd, LOCK_EX | LOCK_NB) != 0 || !WriteAll(fd, aText) || calls.FDataSync(fd) != 0) {
    const int error = errno != 0 ? errno : ENOSPC;
    calls.Close(fd);
    calls.Unlink(Native(aName).c_str());
    errno = error;
    return -1;
  }
  return fd;
}

// Whether the table a copy marker names is the working table it was written for (see TzfCopyMarker).
bool IsMarkedWorkingTable(TzfServerFolder& aFolder, const TCopyMarkerText& aCopy) {
  const auto file = [&](const UnicodeString& aExt) {
    return zfCombinePath(aFolder.sfPath, zfAddExtension(aCopy.Base, aExt));
  };
  if (!FileExists(file(aCopy.Exts.front()))) return false;
  TzfMemoryStream id;
  uint32_t code = 0;
  bool opened = false;
  try {
    opened = aFolder.sfReadClosedTableStream(aCopy.Base, TzfCopyMarker::kIdStream, id, code);
  } catch (const std::exception&) {
    opened = false;  // damaged past opening or reading
  }
  // A table that opens is the working table exactly when it carries the marker's id, which its build
  // wrote with its first blocks: any other was made since under the name.
  if (opened && code == 0)
    return !aCopy.Id.empty() && id.Size() == int64_t(aCopy.Id.size()) &&
           std::memcmp(id.Memory(), aCopy.Id.data(), aCopy.Id.size()) == 0;
  if (opened && code == zfErrObjNotFound) return false;
  // One that does not open or cannot be read (a build or copy cut short, or a password it needs):
  // the working table's main file is the file the marker identifies, birth time included.
  if (aCopy.Identified) {
    TFileIdentity now;
    return FileIdentity(file(aCopy.Exts.front()), now) && now == aCopy.File;
  }
  // A marker that never learnt the files was written before they were made: the build had not
  // written any of them, so they are all empty.
  for (const UnicodeString& ext : aCopy.Exts) {
    struct stat st {};
    if (::lstat(Native(file(ext)).c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size != 0)) return false;
  }
  return true;
}

}  // namespace

bool zfIsTableOwnStream(const UnicodeString& aName) {
  return rtl::SameText(aName, u"DICT") || rtl::SameText(aName, u"$TableName") ||
         rtl::SameText(aName, TzfCopyMarker::kIdStream);
}

TzfCopyMarker::TzfCopyMarker(TzfServerFolder& aFolder, const UnicodeString& aBase,
                             const std::vector<UnicodeString>& aExts)
    : cmFolder(aFolder.sfPath), cmBase(aBase), cmFile(CopyMarkerFile(aFolder.sfPath, aBase)), cmExts(aExts),
      cmId(NewCopyId()) {
  if (aExts.empty() || !SwapNameOk(aBase)) {
    zf::os::SetLastError(EINVAL);
    throw zfCreateOSErrorException<EzfServerException>(zfErrWriteErr, u"copy marker of %s", {aBase});
  }
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  const int fd = calls.Open(Native(cmFile).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    zf::os::SetLastError(errno);
    throw zfCreateOSErrorException<EzfServerException>(zfErrWriteErr, u"copy marker %s", {cmFile});
  }
  const std::string text = FormatCopyMarker(TCopyMarkerText{aBase, aExts, cmId, false, {}});
  // Another process's running copy holds a marker of that name: it is not taken over.
  const bool locked = calls.Flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!locked || calls.FTruncate(fd, 0) != 0 || !WriteAll(fd, text) || calls.FDataSync(fd) != 0) {
    const int error = errno != 0 ? errno : ENOSPC;
    if (locked) calls.Unlink(Native(cmFile).c_str());
    calls.Close(fd);
    zf::os::SetLastError(error);
    throw zfCreateOSErrorException<EzfServerException>(zfErrWriteErr, u"copy marker %s", {cmFile});
  }
  // The build goes on only once the marker that deletes its table after a kill is on the device.
  if (!zfSyncFolderOf(cmFile)) {
    const int error = errno;
    calls.Unlink(Native(cmFile).c_str());
    calls.Close(fd);
    zf::os::SetLastError(error);
    throw zfCreateOSErrorException<EzfServerException>(zfErrWriteErr, u"copy marker %s", {cmFile});
  }
  cmFd = fd;
  THeldCopyMarkers& held = HeldCopyMarkers();
  std::lock_guard<std::mutex> guard(held.Lock);
  held.Markers[Native(cmFile)] = {this, std::this_thread::get_id()};
}

TzfCopyMarker::~TzfCopyMarker() {
  {
    THeldCopyMarkers& held = HeldCopyMarkers();
    std::lock_guard<std::mutex> guard(held.Lock);
    held.Markers.erase(Native(cmFile));
  }
  if (cmFd < 0) return;
  zfFileSystemCalls().Unlink(Native(cmFile).c_str());
  // Not relied on: a marker back after a power loss names a working table that is gone or took
  // its name (and one made since does not carry its id).
  zfSyncFolderOf(cmFile);
  zfFileSystemCalls().Close(cmFd);
}

TzfCopyMarker* TzfCopyMarker::HeldByThisThread(const UnicodeString& aFolderPath, const UnicodeString& aName) {
  THeldCopyMarkers& held = HeldCopyMarkers();
  std::lock_guard<std::mutex> guard(held.Lock);
  const auto it = held.Markers.find(Native(CopyMarkerFile(aFolderPath, aName)));
  return it != held.Markers.end() && it->second.second == std::this_thread::get_id() ? it->second.first : nullptr;
}

void TzfCopyMarker::Identify(TzfServerRootTable& aTable, TzfBaseTransaction& aTrans) {
  if (!aTable.srtStreamEngine) throw EzfServerException(zfErrNotSupported);
  TzfMemoryStream id;
  id.Write(cmId.data(), int32_t(cmId.size()));
  id.SetPosition(0);
  if (const uint32_t r = aTable.srtStreamEngine->WriteNamedStream(&aTrans, kIdStream, id)) throw EzfServerException(r);
  TCopyMarkerText text{cmBase, cmExts, cmId, true, {}};
  if (!FileIdentity(zfCombinePath(cmFolder, zfAddExtension(cmBase, cmExts.front())), text.File)) {
    zf::os::SetLastError(ENOENT);
    throw zfCreateOSErrorException<EzfServerException>(zfErrWriteErr, u"copy marker of %s", {cmBase});
  }
  // The marker is replaced whole, by a rename, so that it is the first text or the second whatever
  // the moment of a kill; the lock goes with the new file.
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  const UnicodeString temporary = cmFile + u"~";
  calls.Unlink(Native(temporary).c_str());
  const int fd = WriteLockedFile(temporary, FormatCopyMarker(text));
  if (fd < 0 || calls.Rename(Native(temporary).c_str(), Native(cmFile).c_str(), 0) != 0) {
    const int error = errno;
    if (fd >= 0) {
      calls.Close(fd);
      calls.Unlink(Native(temporary).c_str());
    }
    zf::os::SetLastError(error);
    throw zfCreateOSErrorException<EzfServerException>(zfErrWriteErr, u"copy marker %s", {cmFile});
  }
  // The build writes its blocks only once the marker that knows its files is on the device. The
  // new marker is held either way: the job removes it.
  const bool synced = zfSyncFolderOf(cmFile);
  const int error = errno;
  calls.Close(cmFd);
  cmFd = fd;
  if (!synced) {
    zf::os::SetLastError(error);
    throw zfCreateOSErrorException<EzfServerException>(zfErrWriteErr, u"copy marker %s", {cmFile});
  }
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
      if (marker.back() == '~' || !ParseCopyMarker(ReadMarker(fd), copy)) {
        // The second text of a marker, cut before it replaced the first (which stays); or a marker
        // cut short while it was first written, before the build of its working table began.
        calls.Unlink(marker.c_str());
        zfSyncFolderOf(rtl::u16(marker));
      } else if (std::none_of(swapping.begin(), swapping.end(),
                              [&](const UnicodeString& aBase) { return rtl::SameText(aBase, copy.Base); })) {
        const auto file = [&](const UnicodeString& aExt) {
          return zfCombinePath(sfPath, zfAddExtension(copy.Base, aExt));
        };
        // Gone (it took its name, or was deleted) or another table made since under its name: no
        // file is touched.
        if (IsMarkedWorkingTable(*this, copy)) {
          TzfExclusiveFileLocks locks;
          for (const UnicodeString& ext : copy.Exts) locks.Lock(file(ext));
          for (const UnicodeString& ext : copy.Exts) calls.Unlink(Native(file(ext)).c_str());
          // The marker stays until the working table is gone from the device.
          SyncFolderOrRaise(file(copy.Exts.front()), sfPath);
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

void TzfServerFolder::sfDropStaleCopyMarkers(const UnicodeString& aTableName) {
  if (sfInMemOnly) return;
  try {
    std::vector<std::string> markers;
    if (!MarkerFiles(sfPath, kCopyPrefix, markers)) return;
    const UnicodeString wanted = rtl::UpperCase(sfStripExtension(aTableName));
    for (const std::string& marker : markers) {
      UnicodeString named = rtl::u16(std::filesystem::path(marker).filename().string().substr(sizeof kCopyPrefix - 1));
      if (!named.empty() && named.back() == u'~') named.pop_back();
      if (rtl::UpperCase(named) != wanted) continue;
      // A running copy's marker (this process's too) is held: it stays.
      const int fd = OpenUnheldMarker(marker);
      if (fd < 0) continue;
      zfFileSystemCalls().Unlink(marker.c_str());
      zfSyncFolderOf(rtl::u16(marker));
      zfFileSystemCalls().Close(fd);
    }
  } catch (...) {
  }
}

uint32_t TzfServerFolder::sfTableCreate(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                        TzfServerRootTable*& aTable, TzfTableScope aTableScope,
                                        TzfDataDictionary* aDictionary, bool aForServer) {
  aTable = nullptr;
  if (aTableScope == tsPersistent || aTableScope == tsTempGlobal)
    if (const uint32_t refused = sfRefuseWrite()) return refused;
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
    if (aTableScope == tsPersistent) sfDropStaleCopyMarkers(aTableName);
    code = table->srtBuild(trans.get(), passwords, aForServer, aDictionary, attributes, nullptr, aTableName);
    // A copy's working table: its marker's id goes out with the build's own blocks, and the marker
    // learns the files before any of them is written.
    if (code == 0 && aTableScope == tsPersistent)
      if (TzfCopyMarker* marker = TzfCopyMarker::HeldByThisThread(sfPath, aTableName)) marker->Identify(*table, *trans);
    if (code == 0) trans->Commit();
    // The table is made once its files' names are on the device: a build reported done must not
    // lose its table at a power loss.
    if (code == 0 && aTableScope == tsPersistent && !sfInMemOnly) SyncFolderOrRaise(table->srtFileName(0), sfPath);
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
    if (const uint32_t refused = sfRefuseWrite()) return refused;
    TzfPadlockGuard g(sfTablesPadlock);
    // Without overwrite a table that exists is refused as such whether or not it is open: closing
    // it would not let the build through.
    if (!aOverWrite && sfTableExists(aTableName) == 0) return zfErrTableExists;
    if (TzfServerRootTable* open = sfFindTable(aTableName))
      if (!sfCloseWhenUnused(open, true, true)) return zfErrTableOpen;
    if (aTableName.empty() || (scope == tsPersistent && !zfIsValidTableName(aTableName))) return zfErrInvalidTableName;
    if (sfTableExists(aTableName) == 0) {
      if (!aOverWrite) return zfErrTableExists;
      TzfUnicodeStrings passwords;
      zfMakeUnicodeStrings(aPassword, passwords);
      // A table a journal waits for is refused with the journal's text, which says what replays
      // it; any other failure of the delete answers "Table is read only." with no other text.
      if (const uint32_t refused = sfJournalRefusal(sfStripExtension(aTableName), true)) return refused;
      const uint32_t deleted = sfTableDelete(aTableName, passwords, aForServer);
      if (deleted != 0) {
        // The real cause goes to the log.
        sfServerEngine->seLogWarning(u"Build with overwrite of \"" + aTableName + u"\": delete answered " +
                                     rtl::UIntToStr(deleted));
        return EzfBaseException::zfSetMessage(zfErrTableReadOnly, UnicodeString());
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
    if (const uint32_t refused = sfRefuseWrite()) return refused;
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
      } else if (code == zfErrInvalidTableName || code == zfErrNoSuchTable || code == zfErrFileLocked) {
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
    sfDropStaleCopyMarkers(base);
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
    if (const uint32_t refused = sfRefuseWrite()) return refused;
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
    if (const uint32_t refused = sfRefuseWrite()) return refused;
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
    for (const UnicodeString& name : {diskOld, newName}) sfDropStaleCopyMarkers(name);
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
      if (!sfMustReopen(open)) {
        aTable = open;
        return 0;
      }
      // A table of a commit whose write-out failed is opened anew from its files, once its journal
      // is replayed; while a cursor still has it, its files answer 9218 and no further open gets it.
      if (!sfCloseWhenUnused(open, true, true)) {
        if (open->srtJournalKept.load()) return sfKeptTableRefusal(name);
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

bool TzfServerFolder::sfMustReopen(TzfServerRootTable* aTable) {
  if (aTable->srtJournalKept.load() || (aTable->srtReadOnlyForFolder && !sfReadOnly)) return true;
  // Opened for reading only because a file could not be written: anew once it can.
  if (aTable->srtReadOnlyCause.empty() || sfReadOnly) return false;
  for (const auto& f : aTable->srtFiles)
    if (f && !zfFileWriteRefusal(f->fiName).empty()) return false;
  return true;
}

uint32_t TzfServerFolder::sfKeptTableRefusal(const UnicodeString& aTableName) {
  if (const uint32_t refused = sfJournalRefusal(aTableName, false)) return refused;
  return EzfBaseException::zfSetMessage(
      zfErrWriteErr, u"Table \"" + aTableName +
                         u"\" cannot be opened: a commit's write-out to it failed part-way and a cursor still has "
                         u"it open; it opens again from its files once no cursor has it open");
}

// ---------------------------------------------------------------------------------------------
// Read-only folders and journals left for replay

namespace {

// The table a file name belongs to: the name before its extension.
UnicodeString TableOfFile(const UnicodeString& aFile) {
  const size_t dot = aFile.rfind(u'.');
  return dot == UnicodeString::npos ? aFile : aFile.substr(0, dot);
}

// Whether the complete journal aJournal names a file of the table aTable (letter case aside): one
// of its whole records does. A damaged journal whose records could not all be read (AnyTable) may
// have written any table of the folder.
bool NamesTable(const TzfCompleteJournal& aJournal, const UnicodeString& aTable) {
  if (!aJournal.Damage.empty() && aJournal.AnyTable) return true;
  return std::any_of(aJournal.Targets.begin(), aJournal.Targets.end(),
                     [&](const UnicodeString& aFile) { return rtl::SameText(TableOfFile(aFile), aTable); });
}

// The tables the whole records of aJournal name, each once, as "T", "U".
UnicodeString JournalTables(const TzfCompleteJournal& aJournal) {
  std::vector<UnicodeString> tables;
  for (const UnicodeString& file : aJournal.Targets) {
    const UnicodeString table = TableOfFile(file);
    if (std::none_of(tables.begin(), tables.end(), [&](const UnicodeString& t) { return rtl::SameText(t, table); }))
      tables.push_back(table);
  }
  UnicodeString out;
  for (const UnicodeString& t : tables) out += (out.empty() ? u"\"" : u", \"") + t + u"\"";
  return out;
}

// The files of journals, as "\"a\", \"b\" and \"c\"".
UnicodeString JournalList(const std::vector<const TzfCompleteJournal*>& aJournals) {
  UnicodeString out;
  for (size_t i = 0; i < aJournals.size(); ++i)
    out += (i == 0 ? u"" : i + 1 == aJournals.size() ? u" and " : u", ") + (u"\"" + aJournals[i]->File + u"\"");
  return out;
}

// What MarkTableFileHalfWritten did with a file.
enum class TMarkOutcome { moMarked, moNoTable, moPassedOver };

// Sets the half-written mark of the table file aFile (see TzfBaseFile::ReadHeader): its table is
// refused until it is recovered. A file that is no table file is left as it is (moNoTable); one that
// another open holds or that this process may not write too (moPassedOver); never raises.
TMarkOutcome MarkTableFileHalfWritten(const UnicodeString& aFile) {
  std::unique_ptr<TzfBaseFile> f;
  try {
    uint8_t head[kzfBlockCommonHeaderSize + 1] = {};
    {
      const int fd = ::open(Native(aFile).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return errno == ENOENT ? TMarkOutcome::moNoTable : TMarkOutcome::moPassedOver;
      const ssize_t got = ::pread(fd, head, sizeof head, 0);
      ::close(fd);
      TzfBlockSignature sig;
      std::memcpy(sig.data(), head, 4);
      if (got != ssize_t(sizeof head) || !TzfBaseFileHeaderAccessFactory::FindFactoryClass(sig) ||
          !zfIsValidBlockSizeCode(head[kzfBlockCommonHeaderSize]))
        return TMarkOutcome::moNoTable;
    }
    f = TzfBaseFile::Alloc(false, aFile, nullptr);
    f->OpenFile(omReadWrite, smExclusive, false, false);
    bool marked = false;
    if (f->fiOpenMode == omReadWrite) {
      {
        TzfHalfWrittenOpen allow;
        bool readOnly = false;
        try {
          if (f->ReadHeader(TzfUnicodeStrings(), readOnly) == 0 && f->fiHeaderAccessFactory) {
            f->WriteHalfWrittenMark(true);
            marked = true;
          }
        } catch (const std::exception&) {
        }
      }
      // A header that does not open without its password: block 0 is stored as it stands, with the
      // mark at its common offset.
      if (!marked) {
        const uint8_t one = 1;
        f->WriteFileExactAt(kzfHdrHalfWritten, 1, &one);
        marked = true;
      }
      f->FlushFile(true, nullptr);
    }
    f->CloseFile();
    return marked ? TMarkOutcome::moMarked : TMarkOutcome::moPassedOver;
  } catch (const std::exception&) {
    try {
      if (f && f->FileIsOpen()) f->CloseFile();
    } catch (...) {
    }
    return TMarkOutcome::moPassedOver;
  }
}

// What keeps a journal from its replay: damage of its own, or files that hold no state of its commit.
UnicodeString JournalFault(const TzfCompleteJournal& aJournal) {
  return (aJournal.FilesDiffer ? u"cannot be replayed over its files (" : u"is damaged (") + aJournal.Damage + u")";
}

}  // namespace

bool TzfServerFolder::sfMarkDamagedJournal(const TzfCompleteJournal& aJournal) {
  if (sfInMemOnly || sfServerEngine->HasOption(seoReadOnly) || aJournal.Damage.empty()) return false;
  TzfPadlockGuard g(sfTablesPadlock);
  if (sfMarkedJournals.count(aJournal.File) != 0) return true;
  // A folder that cannot be written; one another process holds is marked while this one holds its
  // "zfTrans.cfg" (no process writes the folder meanwhile).
  if (sfReadOnly && sfReadOnlyCause.load() != TzfReadOnlyCause::rocHeld) return false;
  TzfExclusiveFileLocks lock;
  if (sfReadOnly) {
    try {
      const UnicodeString config = sfPath + kConfigName;
      if (!FileExists(config)) return false;
      lock.Lock(config);
    } catch (const std::exception&) {
      return false;
    }
  }
  // The files of every table its whole records name.
  int64_t marked = 0, passedOver = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(rtl::u8(sfPath), ec)) {
    std::error_code fileError;
    if (!e.is_regular_file(fileError)) continue;
    const UnicodeString name = rtl::u16(e.path().filename().string());
    const UnicodeString suffix = UnicodeString(u".") + kzfJournalExtension;
    if (rtl::SameText(name, kConfigName) ||
        (name.size() > suffix.size() && rtl::SameText(name.substr(name.size() - suffix.size()), suffix)) ||
        !NamesTable(aJournal, TableOfFile(name)))
      continue;
    const TMarkOutcome outcome = MarkTableFileHalfWritten(sfPath + name);
    if (outcome == TMarkOutcome::moMarked) ++marked;
    if (outcome == TMarkOutcome::moPassedOver) ++passedOver;
  }
  // A file held by another open (or not writable now) is tried again at the next look.
  if (passedOver != 0 || ec) {
    sfServerEngine->seLogWarning(u"The journal \"" + aJournal.File + u"\" " + JournalFault(aJournal) + u": " +
                                 rtl::IntToStr(marked) + u" table files of the folder were marked half-written, " +
                                 rtl::IntToStr(passedOver) + u" could not be (held by another open or not writable)");
    return false;
  }
  sfMarkedJournals.insert(aJournal.File);
  sfServerEngine->seLogWarning(u"The journal \"" + aJournal.File + u"\" " + JournalFault(aJournal) +
                               u": the files of every table it may have written were marked half-written (" +
                               rtl::IntToStr(marked) + u" files)");
  return true;
}

void TzfServerFolder::sfMarkDamagedJournals() {
  if (sfInMemOnly) return;
  for (const TzfCompleteJournal& j : Tzf1xJournalEngine::CompleteJournals(sfPath))
    if (!j.Damage.empty()) sfMarkDamagedJournal(j);
}

uint32_t TzfServerFolder::sfReadOnlyRefusal() {
  UnicodeString reason;
  {
    TzfPadlockGuard g(sfTablesPadlock);
    reason = sfReadOnlyReason;
  }
  if (sfReadOnlyCause.load() == TzfReadOnlyCause::rocHeld) {
    UnicodeString holder = ConfigHolder(sfPath + kConfigName);
    if (holder.empty()) holder = u"another process";
    reason = u"the folder \"" + sfPath + u"\" is held by " + holder +
             u" (its \"zfTrans.cfg\" is locked), so it is open for reading only here; a write here takes the "
             u"folder once that process has let it go (its engine closed the folder or ended)";
  }
  if (reason.empty()) return zfErrReadOnlyDb;
  return EzfBaseException::zfSetMessage(zfErrReadOnlyDb, u"Database is read only: " + reason);
}

bool TzfServerFolder::sfRegainWritable() {
  if (!sfReadOnly) return true;
  if (sfInMemOnly || sfReadOnlyCause.load() == TzfReadOnlyCause::rocEngineOption) return false;
  TzfPadlockGuard g(sfTablesPadlock);
  if (!sfReadOnly) return true;
  TzfLSN value = 1;
  TzfReadOnlyCause cause = TzfReadOnlyCause::rocNone;
  UnicodeString reason;
  TzfServerTransactionMgr& manager = *stTransManager;
  if (!manager.stmConfigFile)
    manager.stmConfigFile = TzfBaseFile::Alloc(false, sfPath + kConfigName, manager.btmBufferManager);
  if (!manager.stmOpenForWriting(value, cause, reason)) {
    manager.stmConfigFile.reset();
    sfReadOnlyCause = cause;
    sfReadOnlyReason = reason;
    return false;
  }
  manager.btmBufferManager->RaiseCurrentLSN(std::max<TzfLSN>(value, 1));
  // The journal check is this one's: a database joining meanwhile does not run it again.
  sfJournalChecked = true;
  sfReadOnlyCause = TzfReadOnlyCause::rocNone;
  sfReadOnlyReason.clear();
  sfReadOnly = false;
  manager.stmSaveConfig(false);
  sfFinishSwaps();
  sfDropKilledCopies();
  if (zfJournalEngineClassSetting) {
    std::map<UnicodeString, UnicodeString> failures;
    try {
      Tzf1xJournalEngine::Check(*zfJournalEngineClassSetting, UnicodeString(), sfPath, &failures);
    } catch (const std::exception&) {
      failures[sfPath] = UnicodeString();
    }
    // A journal left in place is looked for at every open of a table (sfJournalRefusal); a damaged
    // one leaves its tables marked.
    if (!failures.empty()) {
      sfJournalPending.fetch_add(1);
      sfMarkDamagedJournals();
    }
  }
  return true;
}

uint32_t TzfServerFolder::sfRefuseWrite() {
  if (!sfReadOnly || sfRegainWritable()) return 0;
  return sfReadOnlyRefusal();
}

bool TzfServerFolder::sfReplayJournals(std::map<UnicodeString, UnicodeString>* aFailures) {
  if (sfInMemOnly || sfServerEngine->HasOption(seoReadOnly) || !zfJournalEngineClassSetting) return false;
  if (Tzf1xJournalEngine::CompleteJournals(sfPath).empty()) return false;
  TzfPadlockGuard g(sfTablesPadlock);
  // A folder that cannot be written: no replay could write a table file.
  if (sfReadOnly && sfReadOnlyCause.load() != TzfReadOnlyCause::rocHeld) return false;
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
  // Every damaged journal that may name the table is one to move before its recover: all are named.
  std::vector<const TzfCompleteJournal*> damaged;
  for (const TzfCompleteJournal& j : journals)
    if (!j.Damage.empty() && NamesTable(j, aTableName)) damaged.push_back(&j);
  if (!damaged.empty()) {
    bool marked = true, anyTable = false;
    std::vector<UnicodeString> tables;
    UnicodeString named;
    for (size_t i = 0; i < damaged.size(); ++i) {
      const TzfCompleteJournal& j = *damaged[i];
      marked = sfMarkDamagedJournal(j) && marked;
      anyTable = anyTable || j.AnyTable;
      named += (i == 0 ? u"" : i + 1 == damaged.size() ? u" and " : u", ") + (u"\"" + j.File + u"\" (" + j.Damage + u")");
    }
    UnicodeString names;
    for (const TzfCompleteJournal* j : damaged) {
      const UnicodeString these = JournalTables(*j);
      if (!these.empty() && names.find(these) == UnicodeString::npos) names += (names.empty() ? u"" : u", ") + these;
    }
    const bool one = damaged.size() == 1;
    const UnicodeString main =
        zfCombinePath(sfPath, zfAddExtension(sfDiskBaseName(aTableName), sfServerEngine->TableExtension()));
    // A whole journal over files that hold no state of its commit (an older copy put back, writes
    // of earlier commits lost) is not damaged: it cannot be replayed over them.
    const size_t differ = size_t(
        std::count_if(damaged.begin(), damaged.end(), [](const TzfCompleteJournal* j) { return j->FilesDiffer; }));
    const UnicodeString what =
        one ? u"the journal \"" + damaged[0]->File + u"\" of a commit that did not finish writing its files " +
                  JournalFault(*damaged[0])
            : rtl::IntToStr(int64_t(damaged.size())) + u" journals of commits that did not finish writing their files " +
                  (differ == damaged.size() ? u"cannot be replayed over them: "
                   : differ > 0             ? u"are damaged or cannot be replayed over them: "
                                            : u"are damaged: ") +
                  named;
    return EzfBaseException::zfSetMessage(
        zfErrWriteErr,
        u"Table \"" + aTableName + u"\" cannot be opened: " + what +
            (anyTable ? (one ? UnicodeString(u", so which tables it wrote and what they held before cannot be read "
                                             u"from it; any table of the folder may hold part of that commit, and the "
                                             u"journal is never replayed. ")
                             : UnicodeString(u", so which tables they wrote and what they held before cannot be read "
                                             u"from them; any table of the folder may hold part of those commits, and "
                                             u"the journals are never replayed. "))
                      : (one ? UnicodeString(u", so what the tables it names held before cannot be read from it; each "
                                             u"of them may hold part of that commit, and the journal is never replayed. ")
                             : UnicodeString(u", so what the tables they name held before cannot be read from them; "
                                             u"each of them may hold part of those commits, and the journals are never "
                                             u"replayed. "))) +
            (marked ? (anyTable ? UnicodeString(u"Every table file of the folder is marked half-written, so each "
                                                u"table stays refused until it is recovered, also once the journal") +
                                      (one ? u" is gone. " : u"s are gone. ")
                                : (one ? UnicodeString(u"The files of each table it names are marked half-written, so "
                                                       u"each stays refused until it is recovered, also once the "
                                                       u"journal is gone. ")
                                       : UnicodeString(u"The files of each table they name are marked half-written, "
                                                       u"so each stays refused until it is recovered, also once the "
                                                       u"journals are gone. ")))
                    : UnicodeString()) +
            (one ? (anyTable ? UnicodeString(u"Move the journal out of the folder, then recover each table of the folder. ")
                             : u"Move the journal out of the folder, then recover each table it names (" + names + u"). ")
                 : (anyTable ? u"Move the journals " + JournalList(damaged) +
                                   u" out of the folder (every one of them), then recover each table of the folder. "
                             : u"Move the journals " + JournalList(damaged) +
                                   u" out of the folder (every one of them), then recover each table they name (" +
                                   names + u"). ")) +
            zfTableRecoverRemedy(main, aTableName) +
            (marked ? UnicodeString()
                    : one ? UnicodeString(u" The journal moved without that lets the tables open as their files stand, "
                                          u"which may hold part of the commit.")
                          : UnicodeString(u" The journals moved without that let the tables open as their files "
                                          u"stand, which may hold part of those commits.")));
  }
  for (const TzfCompleteJournal& j : journals) {
    if (!NamesTable(j, aTableName)) continue;
    // Another process holds the folder and held the journal when it was read (or still holds it):
    // its commit is being written out (or waits there for its own replay), so the table is in use
    // by that process. A journal held when it was read and let go since is no leftover: its
    // writer clears its count before it lets it go.
    if (sfReadOnly && sfReadOnlyCause.load() != TzfReadOnlyCause::rocEngineOption &&
        sfReadOnlyCause.load() != TzfReadOnlyCause::rocCannotWrite &&
        (j.Held || TzfExclusiveFileLocks::IsLocked(j.File))) {
      const int32_t pid = TzfExclusiveFileLocks::Holder(j.File);
      return EzfBaseException::zfSetMessage(
          zfErrFileLocked, u"Table \"" + aTableName + u"\" is in use by another process: " +
                               (pid != 0 ? u"process " + rtl::IntToStr(pid) : UnicodeString(u"another process")) +
                               u" is writing a commit to it (its journal \"" + j.File + u"\").");
    }
    UnicodeString text = u"Table \"" + aTableName +
                         u"\" cannot be opened: a commit to it did not finish writing its files, which may hold "
                         u"part of it until the journal \"" +
                         j.File + u"\" is replayed. ";
    if (auto f = failures.find(j.File); f != failures.end()) text += u"Its replay failed: " + f->second + u". ";
    const TzfReadOnlyCause cause = sfReadOnlyCause.load();
    if (!sfReadOnly) {
      text += u"This process tries it again at the next open of a table of the folder; it is replayed once no "
              u"cursor (here or in another process) has the table open and the disk takes the writes.";
    } else if (cause == TzfReadOnlyCause::rocEngineOption) {
      text += u"An engine without the read-only option replays it when it opens the folder.";
    } else if (cause == TzfReadOnlyCause::rocCannotWrite) {
      TzfPadlockGuard g(sfTablesPadlock);
      text += u"It cannot be replayed here: " + sfReadOnlyReason +
              u". An engine that may write the folder replays it when it opens the folder.";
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
    if (const uint32_t first = sfReadOnly ? sfJournalRefusal(aName, false) : 0; first != 0) {
      uint32_t firstCode = 0;
      UnicodeString firstText;
      EzfBaseException::GetLastConvertedException(firstCode, firstText);
      t->Free();
      // Replayed where this process may (the first time), then opened again.
      const uint32_t refused = sfJournalRefusal(aName, attempt == 0);
      if (refused != 0) return refused;
      if (attempt < 2) continue;
      // A journal its writer held at the first look (10245) was let go by the second: that
      // process's commits to the table went on while it was opened, so the table is in use; no
      // journal was replayed. Only one left for replay at the first look was put right meanwhile.
      if (first == zfErrFileLocked) {
        EzfBaseException::SetLastConvertedException(firstCode, firstText);
        return first;
      }
      return EzfBaseException::zfSetMessage(
          zfErrWriteErr, u"Table \"" + aName + u"\" was being put right from a journal while it was opened; open it again");
    }
    if (code != 0) {
      t->Free();
      return code;
    }
    t->srtReadOnlyForFolder = sfReadOnly;
    aTable = t;
    return 0;
  }
}

}  // namespace zf
