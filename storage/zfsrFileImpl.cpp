#include "storage/zfsrFileImpl.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/zfllComponent.h"
#include "foundation/zfllErrors.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlException.h"
#include "storage/zfsrBlockIndex.h"
#include "storage/zfsrBufferManager.h"

namespace zf {

namespace {

constexpr const char* kUnit = "zfsrFileImpl";
// The descriptor value of a temporary file: open, but no OS file behind it.
constexpr int kTemporaryHandle = INT_MAX;
// CreateFileHandle flag: take no share lock (the dual file's read descriptor).
constexpr int kNoShareLock = 0x40000000;
// The error of the operations a dual file does not support (the request is not supported).
constexpr int kErrNotSupportedRequest = 50;

// ---- system calls ----

int SysOpen(const char* aPath, int aFlags, mode_t aMode) { return ::open(aPath, aFlags, aMode); }
int SysClose(int aFd) { return ::close(aFd); }
ssize_t SysPRead(int aFd, void* aBuffer, size_t aCount, off_t aOffset) { return ::pread(aFd, aBuffer, aCount, aOffset); }
ssize_t SysPWrite(int aFd, const void* aBuffer, size_t aCount, off_t aOffset) {
  return ::pwrite(aFd, aBuffer, aCount, aOffset);
}
int SysFDataSync(int aFd) { return ::fdatasync(aFd); }
int SysFTruncate(int aFd, off_t aLength) { return ::ftruncate(aFd, aLength); }
// The file's identity, kind and size, its times not asked: on a file system of fine-grained times,
// a file whose times were asked gets a time of its own at its next write, which makes its inode
// dirty, so that the next sync writes the inode too (one more device write a commit waits for).
int SysFStat(int aFd, struct stat* aStat) {
  struct statx sx {};
  constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE |
                             STATX_BLOCKS;
  if (::statx(aFd, "", AT_EMPTY_PATH, kMask, &sx) != 0) return errno == ENOSYS ? ::fstat(aFd, aStat) : -1;
  *aStat = {};
  aStat->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  aStat->st_ino = sx.stx_ino;
  aStat->st_mode = sx.stx_mode;
  aStat->st_nlink = sx.stx_nlink;
  aStat->st_uid = sx.stx_uid;
  aStat->st_gid = sx.stx_gid;
  aStat->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  aStat->st_size = off_t(sx.stx_size);
  aStat->st_blksize = blksize_t(sx.stx_blksize);
  aStat->st_blocks = blkcnt_t(sx.stx_blocks);
  return 0;
}
int SysFlock(int aFd, int aOperation) { return ::flock(aFd, aOperation); }
int SysRename(const char* aOldPath, const char* aNewPath, unsigned aFlags) {
  return ::renameat2(AT_FDCWD, aOldPath, AT_FDCWD, aNewPath, aFlags);
}
int SysLink(const char* aOldPath, const char* aNewPath) { return ::link(aOldPath, aNewPath); }
int SysUnlink(const char* aPath) { return ::unlink(aPath); }

const TzfFileSystemCalls kSystemCalls{&SysOpen,   &SysClose,     &SysPRead, &SysPWrite, &SysFDataSync,
                                      &SysFTruncate, &SysFStat, &SysFlock,  &SysRename, &SysLink,
                                      &SysUnlink};

std::atomic<const TzfFileSystemCalls*> gCalls{&kSystemCalls};
std::atomic<TzfBaseLog*> gStorageLog{nullptr};

const TzfFileSystemCalls& Calls() { return *gCalls.load(std::memory_order_acquire); }

// The bytes the write-out puts in one write call at most (at least one block).
constexpr size_t kWriteRunBytes = 256 * 1024;

// The calling thread's buffer for a run of blocks of the write-out (kept for its next write-out).
std::vector<uint8_t>& WriteRunBuffer() {
  thread_local std::vector<uint8_t> buffer;
  return buffer;
}

std::string SysPath(const rtl::UnicodeString& aName) { return rtl::u8(aName); }

rtl::UnicodeString OSText(int aError) { return rtl::u16(zf::os::SysErrorMessage(aError)); }

// ---- the flush thread of the process ----

std::mutex gFlushThreadLock;
TzfThreadPtr<TzfFlushThread> gFlushThreadOwner;
std::atomic<TzfFlushThread*> gFlushThread{nullptr};

std::mutex gWriteBackFailuresLock;
std::vector<TzfWriteBackFailure> gWriteBackFailures;
constexpr size_t kKeptWriteBackFailures = 256;

// ---- blocks read in place of a file's own (zfSetReadStandIns) ----

std::atomic<bool> gStandInsSet{false};
std::mutex gStandInsLock;
rtl::UnicodeString gStandInPath;
std::vector<std::pair<int64_t, std::vector<uint8_t>>> gStandIns;

// Puts the stand-ins of file aPath over the aBytes read at aOffset into aBuffer.
void ApplyStandIns(const rtl::UnicodeString& aPath, int64_t aOffset, uint32_t aBytes, void* aBuffer) {
  if (aBytes == 0 || !gStandInsSet.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(gStandInsLock);
  if (aPath != gStandInPath) return;
  const int64_t end = aOffset + aBytes;
  for (const auto& [offset, bytes] : gStandIns) {
    const int64_t from = std::max(offset, aOffset);
    const int64_t to = std::min(offset + int64_t(bytes.size()), end);
    if (from < to)
      std::memcpy(static_cast<uint8_t*>(aBuffer) + (from - aOffset), bytes.data() + (from - offset), size_t(to - from));
  }
}

void NoteWriteBackFailure(const rtl::UnicodeString& aPath, uint32_t aCode, const rtl::UnicodeString& aMessage) {
  try {
    std::lock_guard<std::mutex> g(gWriteBackFailuresLock);
    if (gWriteBackFailures.size() >= kKeptWriteBackFailures) gWriteBackFailures.erase(gWriteBackFailures.begin());
    gWriteBackFailures.push_back({aPath, aCode, aMessage});
  } catch (...) {  // the log line below still tells it
  }
}

// A device flush owed to a commit that was reported done has failed.
void LogDeferredFlushFailure(const rtl::UnicodeString& aFile, const EzfBaseException& aFailure) {
  NoteWriteBackFailure(aFile, aFailure.ErrorCode(), aFailure.Message());
  zfWriteStorageLog(u"Deferred flush failed: " + aFailure.Message(), aFailure.ErrorCode());
}

}  // namespace

void zfWriteStorageLog(const rtl::UnicodeString& aMessage, uint32_t aCode, TzfLogPriority aPriority,
                       const char16_t* aCategory) {
  if (TzfBaseLog* log = gStorageLog.load(std::memory_order_acquire)) {
    try {
      log->WriteString(aMessage, aCode, aPriority, aCategory);
      return;
    } catch (...) {
      // fall through to standard error: the failure must not be lost
    }
  }
  std::fprintf(stderr, "%s\n", rtl::u8(aMessage).c_str());
}

void zfSetReadStandIns(const rtl::UnicodeString& aPath, std::vector<std::pair<int64_t, std::vector<uint8_t>>> aBlocks) {
  std::lock_guard<std::mutex> g(gStandInsLock);
  gStandInPath = aBlocks.empty() ? rtl::UnicodeString() : aPath;
  gStandIns = std::move(aBlocks);
  gStandInsSet.store(!gStandIns.empty(), std::memory_order_release);
}

const TzfFileSystemCalls& zfFileSystemCalls() { return Calls(); }
void zfSetFileSystemCalls(const TzfFileSystemCalls* aCalls) {
  gCalls.store(aCalls ? aCalls : &kSystemCalls, std::memory_order_release);
}
const TzfFileSystemCalls& zfSystemFileCalls() { return kSystemCalls; }

void zfSetStorageEventLog(TzfBaseLog* aLog) { gStorageLog.store(aLog, std::memory_order_release); }

TzfFlushThread* zfFlushThread() { return gFlushThread.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------------------------
// Volumes and names

int64_t zfMaxFileSizeForPath(const rtl::UnicodeString& aPath) {
  std::string path = SysPath(aPath);
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) {
    path = SysPath(rtl::ExtractFilePath(aPath));
    if (path.empty()) path = ".";
    if (::statfs(path.c_str(), &fs) != 0) return 0;
  }
  switch (static_cast<uint64_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4: 2^32 blocks of the file system
      return static_cast<int64_t>(fs.f_bsize) << 32;
    case MSDOS_SUPER_MAGIC:
      return 4294967294;
    default:
      break;
  }
  errno = 0;
  const long bits = ::pathconf(path.c_str(), _PC_FILESIZEBITS);
  if (bits < 0) return errno == 0 ? INT64_MAX : 0;
  if (bits >= 64) return INT64_MAX;
  if (bits < 2) return 0;
  return (int64_t(1) << (bits - 1)) - 1;
}

bool zfSyncFolderOf(const rtl::UnicodeString& aFileName) {
  rtl::UnicodeString folder = rtl::ExtractFilePath(aFileName);
  if (folder.empty()) folder = u".";
  const TzfFileSystemCalls& calls = Calls();
  int fd = calls.Open(SysPath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return true;
  // Some file systems cannot sync folders (EINVAL, ENOTSUP): the name is written all the same.
  const bool synced = calls.FDataSync(fd) == 0 || errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP;
  const int error = errno;
  calls.Close(fd);
  if (!synced)
    NoteWriteBackFailure(folder, zfErrWriteErr,
                         u"The folder \"" + folder + u"\" could not be written to the device: " + OSText(error));
  errno = error;
  return synced;
}

void zfNoteWriteBackFailure(const rtl::UnicodeString& aPath, uint32_t aCode, const rtl::UnicodeString& aMessage) {
  NoteWriteBackFailure(aPath, aCode, aMessage);
}

std::vector<TzfWriteBackFailure> zfWriteBackFailures() {
  std::lock_guard<std::mutex> g(gWriteBackFailuresLock);
  return gWriteBackFailures;
}

namespace {

// Renames aFrom to aTo unless aTo exists: 0, or -1 with errno.
int RenameNoReplace(const std::string& aFrom, const std::string& aTo) {
  const TzfFileSystemCalls& calls = Calls();
  int rc = calls.Rename(aFrom.c_str(), aTo.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // The file system cannot rename without replacing: a hard link fails when the name exists.
    rc = calls.Link(aFrom.c_str(), aTo.c_str());
    if (rc == 0 && calls.Unlink(aFrom.c_str()) != 0) {
      const int err = errno;
      calls.Unlink(aTo.c_str());
      errno = err;
      rc = -1;
    }
  }
  return rc;
}

}  // namespace

void zfRenameFileNoReplace(const rtl::UnicodeString& aOldName, const rtl::UnicodeString& aNewName) {
  const std::string from = SysPath(aOldName), to = SysPath(aNewName);
  if (RenameNoReplace(from, to) != 0) {
    zf::os::SetLastError(errno);
    throw zfCreateOSErrorException<EzfServerException>(zfErrFileRenameFailed, u"zfRenameFileNoReplace/rename %s -> %s",
                                                       {aOldName, aNewName});
  }
  bool synced = zfSyncFolderOf(aNewName);
  int error = errno;
  if (synced && rtl::ExtractFilePath(aOldName) != rtl::ExtractFilePath(aNewName)) {
    synced = zfSyncFolderOf(aOldName);
    error = errno;
  }
  if (!synced) {
    // The new name may not be on the device: the caller must not go on as if the file had moved
    // (remove what the old name stood for), so the file takes its old name again and the rename
    // fails as any other.
    const int undo = RenameNoReplace(to, from);
    zf::os::SetLastError(error);
    throw zfCreateOSErrorException<EzfServerException>(
        zfErrFileRenameFailed,
        undo == 0 ? u"zfRenameFileNoReplace/sync of the folder %s -> %s"
                  : u"zfRenameFileNoReplace/sync of the folder %s -> %s (the file keeps the new name)",
        {aOldName, aNewName});
  }
}

void zfRenameFilesNoReplace(const std::vector<std::pair<rtl::UnicodeString, rtl::UnicodeString>>& aRenames) {
  size_t done = 0;
  try {
    for (; done < aRenames.size(); ++done) zfRenameFileNoReplace(aRenames[done].first, aRenames[done].second);
  } catch (...) {
    while (done > 0) {
      --done;
      try {
        zfRenameFileNoReplace(aRenames[done].second, aRenames[done].first);
      } catch (...) {
      }
    }
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// TzfExclusiveFileLocks

namespace {

// Opens aFileName and asks for an exclusive lock without waiting: the descriptor holding it, -1
// when the file does not exist; aLocked tells another open holds a lock. Other failures raise 9221.
int LockExclusive(const rtl::UnicodeString& aFileName, bool& aLocked) {
  aLocked = false;
  const TzfFileSystemCalls& calls = Calls();
  const std::string path = SysPath(aFileName);
  int fd;
  do {
    fd = calls.Open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    const int error = errno;
    zf::os::SetLastError(error);
    throw EzfBaseWin32FileException(zfErrFileBusy, u"INTERNAL: File could not be opened [%s, error %d, %s]",
                                    {aFileName, error, OSText(error)});
  }
  int rc;
  do {
    rc = calls.Flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  const int error = errno;
  calls.Close(fd);
  if (error == EWOULDBLOCK) {
    aLocked = true;
    return -1;
  }
  zf::os::SetLastError(error);
  throw EzfBaseWin32FileException(zfErrFileBusy, u"INTERNAL: File could not be opened [%s, error %d, %s]",
                                  {aFileName, error, OSText(error)});
}

}  // namespace

TzfExclusiveFileLocks::~TzfExclusiveFileLocks() {
  for (const int fd : FDescriptors) Calls().Close(fd);
}

void TzfExclusiveFileLocks::Lock(const rtl::UnicodeString& aFileName) {
  bool locked = false;
  const int fd = LockExclusive(aFileName, locked);
  if (locked) throw EzfBaseWin32FileException(zfErrFileLocked);
  if (fd >= 0) FDescriptors.push_back(fd);
}

bool TzfExclusiveFileLocks::IsLocked(const rtl::UnicodeString& aFileName) {
  bool locked = false;
  const int fd = LockExclusive(aFileName, locked);
  if (fd >= 0) Calls().Close(fd);
  return locked;
}

int32_t TzfExclusiveFileLocks::Holder(const rtl::UnicodeString& aFileName) {
  struct stat st {};
  if (::stat(SysPath(aFileName).c_str(), &st) != 0) return 0;
  FILE* list = std::fopen("/proc/locks", "re");
  if (!list) return 0;
  // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>"; a waiter's line has
  // "->" after the number and is passed over.
  int32_t holder = 0;
  char line[256];
  while (holder == 0 && std::fgets(line, sizeof line, list)) {
    char kind[16] = {};
    int pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%llu", kind, &pid, &major, &minor, &inode) == 5 &&
        std::string_view(kind) != "->" && major == ::major(st.st_dev) && minor == ::minor(st.st_dev) &&
        inode == st.st_ino && pid > 0)
      holder = pid;
  }
  std::fclose(list);
  return holder;
}

// ---------------------------------------------------------------------------------------------
// TzfBaseWin32File

const TzfFileClass& TzfBaseWin32File::ClassInfo() {
  static const TzfFileClass info{u"TzfBaseWin32File", [] { return std::unique_ptr<TzfBaseFile>(new TzfBaseWin32File()); }};
  return info;
}

TzfBaseWin32File::TzfBaseWin32File() {
  dfiWriteRequest.reserve(512);
  dfiFlushingEvent.SetEvent();  // created signalled: no background flush runs
}

TzfBaseWin32File::~TzfBaseWin32File() {
  EndBackgroundFlush();
  // A file freed while still open does not keep its descriptors.
  try {
    if (dfiHandle >= 0 && !HasAttribute(zffaTemporary)) CloseDescriptors();
  } catch (...) {
  }
}

void TzfBaseWin32File::RaiseOpenError(int aError) {
  throw EzfBaseWin32FileException(zfErrFileBusy, u"INTERNAL: File could not be opened [%s, error %d, %s]",
                                  {fiName, aError, OSText(aError)});
}

void TzfBaseWin32File::RaiseIOError(uint32_t aCode, const char16_t* aFormat, int aError, int64_t aOffset) {
  zf::os::SetLastError(aError);
  if (aOffset >= 0) throw EzfBaseWin32FileException(aCode, aFormat, {fiName, aOffset, aError, OSText(aError)});
  throw EzfBaseWin32FileException(aCode, aFormat, {fiName, aError, OSText(aError)});
}

void TzfBaseWin32File::CheckFileState(bool aMustBeOpen) {
  if (aMustBeOpen) {
    if (fiName.empty() || dfiHandle < 0) {
      if (dfiOpenError != 0) RaiseOpenError(dfiOpenError);
      throw EzfBaseWin32FileException(zfErrFileInvalidData);
    }
    std::lock_guard<std::mutex> g(dfiFailureLock);
    if (dfiFlushFailure != 0) throw EzfBaseWin32FileException(dfiFlushFailure, dfiFlushFailureMessage);
  } else if (fiName.empty() || dfiHandle >= 0) {
    throw EzfBaseWin32FileException(zfErrFileInvalidData);
  }
}

void TzfBaseWin32File::MarkFlushFailed(uint32_t aCode, const rtl::UnicodeString& aMessage) {
  std::lock_guard<std::mutex> g(dfiFailureLock);
  if (dfiFlushFailure == 0) {
    dfiFlushFailure = aCode;
    dfiFlushFailureMessage = aMessage;
  }
}

int TzfBaseWin32File::CreateFileHandle(const rtl::UnicodeString& aName, TzfOpenMode aOpenMode, TzfShareMode aShareMode,
                                       bool aWriteThru, bool aCreate, int aExtraFlags) {
  int flags = O_CLOEXEC;
  switch (aOpenMode) {
    case omReadOnly: flags |= O_RDONLY; break;
    case omWriteOnly: flags |= O_WRONLY; break;
    case omReadWrite: flags |= O_RDWR; break;
  }
  if (aCreate) flags |= O_CREAT | O_TRUNC;
  if (aWriteThru && aOpenMode != omReadOnly) flags |= O_DSYNC;
  const TzfFileSystemCalls& calls = Calls();
  const std::string path = SysPath(aName);
  int fd;
  do {
    fd = calls.Open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0 && !(aExtraFlags & kNoShareLock)) {
    const int op = (aShareMode == smExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int rc;
    do {
      rc = calls.Flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      error = errno;
      calls.Close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    dfiOpenError = error;
    RaiseOpenError(error);
  }
  return fd;
}

TzfOpenMode TzfBaseWin32File::PrepareOpen(TzfOpenMode aOpenMode, bool aCreateFile) {
  dfiKeyHandle.store(-1, std::memory_order_release);
  CheckFileState(false);
  dfiOpenError = 0;
  {
    std::lock_guard<std::mutex> g(dfiFailureLock);
    dfiFlushFailure = 0;
    dfiFlushFailureMessage.clear();
  }
  if (HasAttribute(zffaTemporary) || aCreateFile) return aOpenMode;
  // The name as stored, and the read-only attribute (no write permission bit at all).
  char resolved[PATH_MAX];
  const std::string path = SysPath(fiName);
  if (::realpath(path.c_str(), resolved)) fiName = rtl::u16(resolved);
  if (aOpenMode != omReadOnly && !zfFileWriteRefusal(fiName).empty()) return omReadOnly;
  return aOpenMode;
}

rtl::UnicodeString zfFileWriteRefusal(const rtl::UnicodeString& aFile) {
  const std::string path = rtl::u8(aFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return rtl::UnicodeString();
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return u"has no write permission bit";
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return rtl::UnicodeString();
  const int error = errno;
  // Only an answer that holds for every open: anything else is left to the open itself.
  if (error != EACCES && error != EPERM && error != EROFS) return rtl::UnicodeString();
  return u"cannot be written by this process (" + OSText(error) + u")";
}

void TzfBaseWin32File::OpenFile(TzfOpenMode aOpenMode, TzfShareMode aShareMode, bool aWriteThru, bool aCreateFile) {
  const TzfOpenMode mode = PrepareOpen(aOpenMode, aCreateFile);
  if (HasAttribute(zffaTemporary)) {
    dfiHandle = kTemporaryHandle;
  } else {
    // A created file's name is not synced here: its only maker, a fail-safe journal, syncs the
    // folder with its header, before the name counts (a sync here would be a second one per commit).
    dfiHandle = CreateFileHandle(fiName, mode, aShareMode, aWriteThru, aCreateFile, 0);
  }
  dfiPosition = 0;
  fiOpenMode = mode;
  fiShareMode = aShareMode;
  fiWriteThru = aWriteThru;
}

void TzfBaseWin32File::EndBackgroundFlush() {
  bool queued = false;
  {
    std::lock_guard<std::mutex> g(gFlushThreadLock);
    if (TzfFlushThread* t = zfFlushThread()) queued = t->Remove(*this);
  }
  WaitForBackgroundFlush();
  const bool unsynced = UnsyncedMarkSet();
  if ((!queued && !unsynced) || dfiHandle < 0 || dfiOpenError != 0 || HasAttribute(zffaTemporary)) return;
  try {
    const uint64_t serial = WriteOutSerial();
    FlushToDevice();
    // Synced: the mark that said its writes might not be goes.
    ClearUnsyncedMark(serial);
  } catch (const EzfBaseException& e) {
    LogDeferredFlushFailure(fiName, e);
  }
}

void TzfBaseWin32File::WaitForBackgroundFlush() {
  TzfPadlockGuard g(dfiFlushingPadlock);
  dfiFlushingEvent.WaitFor(-1);
}

void TzfBaseWin32File::CloseHandle(int& aFd) {
  if (aFd < 0) return;
  // The number may name another file once closed.
  if (&aFd == &dfiHandle) dfiKeyHandle.store(-1, std::memory_order_release);
  const int fd = aFd;
  aFd = -1;
  // A close interrupted by a signal has still released the descriptor on Linux.
  if (Calls().Close(fd) != 0 && errno != EINTR)
    RaiseIOError(zfErrFileCloseFailed, u"INTERNAL: File could not be closed [%s, error %d, %s]", errno);
}

void TzfBaseWin32File::CloseDescriptors() { CloseHandle(dfiHandle); }

void TzfBaseWin32File::CloseFile() {
  EndBackgroundFlush();
  if (dfiOpenError != 0) {
    dfiOpenError = 0;
    return;
  }
  if (fiName.empty() || dfiHandle < 0) throw EzfBaseWin32FileException(zfErrFileInvalidData);
  ZF_ASSERT(dfiWriteRequest.empty(), kUnit);
  dfiKeyHandle.store(-1, std::memory_order_release);
  {
    // Closed, the file may change under other hands.
    std::lock_guard<std::mutex> g(dfiZeroLock);
    dfiZeroKnown = false;
  }
  {
    std::lock_guard<std::mutex> g(dfiFailureLock);
    dfiFlushFailure = 0;
    dfiFlushFailureMessage.clear();
  }
  if (HasAttribute(zffaTemporary)) {
    dfiHandle = -1;
    return;
  }
  CloseDescriptors();
}

uint32_t TzfBaseWin32File::ReadAt(int aFd, int64_t aOffset, uint32_t aToRead, void* aBuffer, uint32_t aErrorCode) {
  const TzfFileSystemCalls& calls = Calls();
  uint8_t* p = static_cast<uint8_t*>(aBuffer);
  uint32_t done = 0;
  while (done < aToRead) {
    const ssize_t n = calls.PRead(aFd, p + done, aToRead - done, static_cast<off_t>(aOffset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseIOError(aErrorCode, u"INTERNAL: Error when reading from file [%s, error %d, %s]", errno);
    }
    if (n == 0) break;  // end of file
    done += static_cast<uint32_t>(n);
  }
  return done;
}

void TzfBaseWin32File::NoteWrite(int64_t aOffset, uint32_t aBytes, const void* aData, bool aWhole) {
  const uint32_t size = PhysicalBlockBytes();
  std::lock_guard<std::mutex> g(dfiZeroLock);
  if (!dfiZeroKnown) return;
  if (aBytes == 0) {
    dfiZeroKnown = aOffset >= int64_t(size);
    return;
  }
  if (aOffset >= int64_t(size)) return;
  if (!aWhole || dfiZero.size() != size) {
    dfiZeroKnown = false;
    return;
  }
  const uint32_t n = uint32_t(std::min<int64_t>(aBytes, int64_t(size) - aOffset));
  std::memcpy(dfiZero.data() + aOffset, aData, n);
}

bool TzfBaseWin32File::KnownBlockZero(uint8_t* aOut) {
  std::lock_guard<std::mutex> g(dfiZeroLock);
  if (!dfiZeroKnown || dfiZero.size() != PhysicalBlockBytes()) return false;
  std::memcpy(aOut, dfiZero.data(), dfiZero.size());
  return true;
}

void TzfBaseWin32File::NoteBlockZero(const uint8_t* aBlock0) {
  std::lock_guard<std::mutex> g(dfiZeroLock);
  dfiZero.assign(aBlock0, aBlock0 + PhysicalBlockBytes());
  dfiZeroKnown = true;
}

void TzfBaseWin32File::WriteExactAt(int aFd, int64_t aOffset, uint32_t aToWrite, const void* aBuffer) {
  if (aFd == dfiHandle && aOffset < int64_t(PhysicalBlockBytes())) {
    try {
      WriteExactAtFd(aFd, aOffset, aToWrite, aBuffer);
    } catch (...) {
      NoteWrite(aOffset, aToWrite, aBuffer, false);
      throw;
    }
    NoteWrite(aOffset, aToWrite, aBuffer, true);
    return;
  }
  WriteExactAtFd(aFd, aOffset, aToWrite, aBuffer);
}

void TzfBaseWin32File::WriteExactAtFd(int aFd, int64_t aOffset, uint32_t aToWrite, const void* aBuffer) {
  const TzfFileSystemCalls& calls = Calls();
  const uint8_t* p = static_cast<const uint8_t*>(aBuffer);
  uint32_t done = 0;
  while (done < aToWrite) {
    const ssize_t n = calls.PWrite(aFd, p + done, aToWrite - done, static_cast<off_t>(aOffset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseIOError(zfErrWriteErr, u"INTERNAL: Error when writing to file [%s, error %d, %s]", errno);
    }
    if (n == 0)
      throw EzfBaseWin32FileException(zfErrWriteErr,
                                      u"INTERNAL: Could not write exact number of bytes to file [%s, %d bytes]",
                                      {fiName, aToWrite});
    done += static_cast<uint32_t>(n);
  }
}

int64_t TzfBaseWin32File::DescriptorSize(int aFd, uint32_t aErrorCode) {
  struct stat st {};
  if (Calls().FStat(aFd, &st) != 0)
    RaiseIOError(aErrorCode, u"INTERNAL: Error when seeking to position in file [%s, offset %d, error %d, %s]", errno, 0);
  return static_cast<int64_t>(st.st_size);
}

void TzfBaseWin32File::SetFileBlocks(uint64_t aBlocks) {
  const off_t size = static_cast<off_t>(aBlocks << BlockShift());
  int rc;
  do {
    rc = Calls().FTruncate(dfiHandle, size);
  } while (rc != 0 && errno == EINTR);
  NoteWrite(size, 0, nullptr, true);
  if (rc != 0) RaiseIOError(zfErrWriteErr, u"INTERNAL: Error when setting end-of-file [%s, error %d, %s]", errno);
}

int64_t TzfBaseWin32File::PositionFileEOF() {
  CheckFileState(true);
  dfiPosition = DescriptorSize(dfiHandle, zfErrReadErr);
  return dfiPosition;
}

int64_t TzfBaseWin32File::FileSize() {
  CheckFileState(true);
  if (HasAttribute(zffaTemporary)) {
    // No file on disk: the blocks the cache holds, in usable bytes. The index belongs to the
    // buffer manager and is read under its padlock.
    uint32_t cached;
    if (fiBufMgr) {
      fiBufMgr->Lock();
      cached = zfCacheBlockCount(this);
      fiBufMgr->Unlock();
    } else {
      cached = zfCacheBlockCount(this);
    }
    return int64_t(cached) * fiBlockSizeBytes;
  }
  return DescriptorSize(dfiHandle, zfErrReadErr);
}

uint32_t TzfBaseWin32File::ReadFile(uint32_t aToRead, void* aBuffer) {
  CheckFileState(true);
  const uint32_t n = ReadAt(dfiHandle, dfiPosition, aToRead, aBuffer, zfErrReadErr);
  ApplyStandIns(fiName, dfiPosition, n, aBuffer);
  dfiPosition += n;
  return n;
}

void TzfBaseWin32File::ReadFileExact(uint32_t aToRead, void* aBuffer) {
  if (ReadFile(aToRead, aBuffer) != aToRead)
    throw EzfBaseWin32FileException(zfErrReadErr,
                                    u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]",
                                    {fiName, aToRead});
}

uint32_t TzfBaseWin32File::ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) {
  CheckFileState(true);
  const uint32_t n = ReadAt(dfiHandle, aOffset, aToRead, aBuffer, zfErrReadErr);
  ApplyStandIns(fiName, aOffset, n, aBuffer);
  return n;
}

void TzfBaseWin32File::ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) {
  if (ReadFileAt(aOffset, aToRead, aBuffer) != aToRead)
    throw EzfBaseWin32FileException(zfErrReadErr,
                                    u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]",
                                    {fiName, aToRead});
}

void TzfBaseWin32File::WriteFileExact(uint32_t aToWrite, const void* aBuffer) {
  CheckFileState(true);
  WriteExactAt(dfiHandle, dfiPosition, aToWrite, aBuffer);
  dfiPosition += aToWrite;
}

void TzfBaseWin32File::WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) {
  CheckFileState(true);
  WriteExactAt(dfiHandle, aOffset, aToWrite, aBuffer);
}

int64_t TzfBaseWin32File::CalcMaxFileSize() {
  CheckFileState(true);
  return zfMaxFileSizeForPath(fiName);
}

void TzfBaseWin32File::ReadDecryptFileExactAt(int64_t aOffset, uint32_t aToRead, uint8_t* aBuffer,
                                              TzfByteDynArray& aCookie) {
  CheckFileState(true);
  aCookie.clear();
  ReadFileExactAt(aOffset, aToRead, aBuffer);
  DecodeReadBlock(aOffset, aToRead, aBuffer, aCookie);
}

void TzfBaseWin32File::WriteEncryptFileExactAt(int64_t aOffset, uint32_t aToWrite, uint8_t* aBuffer,
                                               TzfByteDynArray& aCookie) {
  CheckFileState(true);
  if (!fiEncryptionEngine) {
    WriteFileExactAt(aOffset, aToWrite, aBuffer);
    return;
  }
  if (aOffset == 0) {
    if (!fiChecksum.empty()) fiUpdateTableChecksum(aBuffer);
    fiEncryptionEngine->UpdateHeaderChecksum(aBuffer, aToWrite);
    WriteFileExactAt(aOffset, aToWrite, aBuffer);
    return;
  }
  TzfPooledBlock scratch(zfBlockSizeAllOf(fiBlockSize));
  ZF_ASSERT(aToWrite <= scratch.Size(), kUnit);
  fiEncryptionEngine->CodeBlockEx(aBuffer, scratch.Data(), aToWrite, static_cast<uint32_t>(aOffset / aToWrite), aCookie,
                                  fiChecksum);
  WriteFileExactAt(aOffset, aToWrite, scratch.Data());
}

void TzfBaseWin32File::ReadBlock(TzfBaseCachedBlock& aBlock) {
  CheckFileState(true);
  PzfBlock memory = aBlock.MappedMemory(false);
  ReadDecryptFileExactAt(static_cast<int64_t>(aBlock.CachedBlockNumber()) << BlockShift(), PhysicalBlockBytes(), memory,
                         aBlock.EncryptionCookie());
  aBlock.CountRead();
}

void TzfBaseWin32File::WriteBlock(TzfBaseCachedBlock& aBlock) {
  CheckFileState(true);
  aBlock.SetUnwritten(true);
  dfiWriteRequest.push_back(&aBlock);
}

// Runs also on a failed file: the blocks of a failed commit must be taken back.
void TzfBaseWin32File::RollbackUnwritten() {
  for (TzfBaseCachedBlock* b : dfiWriteRequest) b->RollbackUnwritten();
  dfiWriteRequest.clear();
  DropKeptImages();
  dfiGrowTo = 0;
}

namespace {
// The blocks a file keeps before-images of for one write-out at most (the few blocks of a small
// commit, where a read costs most per block); the journal reads the others from the file, in runs.
// The memory stays with the file for its next write-out.
constexpr size_t kKeptImageBlocks = 16;
}  // namespace

bool TzfBaseWin32File::KeepsBeforeImages() const {
  return !fiEncryptionEngine && fiWriteOutJournals && !HasAttribute(zffaTemporary) &&
         !HasAttribute(zffaTransWriteThrough) && !fiWriteThru;
}

void TzfBaseWin32File::KeepBeforeImage(TzfBlockNumber aBlock, const uint8_t* aContent) {
  // Copies of an earlier queue that was neither written nor taken back never count.
  if (dfiWriteRequest.empty()) DropKeptImages();
  if (aBlock == 0) return;
  const size_t size = PhysicalBlockBytes(), at = dfiKeptBytes.size();
  if (at + size > kKeptImageBlocks * size) return;
  try {
    if (dfiKeptBytes.capacity() == 0) {
      dfiKept.reserve(kKeptImageBlocks);
      dfiKeptBytes.reserve(kKeptImageBlocks * size);
    }
    dfiKeptBytes.resize(at + size);
  } catch (...) {
    dfiKeptBytes.resize(at);
    return;
  }
  std::memcpy(dfiKeptBytes.data() + at, aContent, size);
  dfiKept.emplace_back(aBlock, at);
}

void TzfBaseWin32File::KeptBeforeImages(const std::vector<TzfBlockNumber>& aBlocks,
                                        std::vector<const uint8_t*>& aImages) {
  aImages.assign(aBlocks.size(), nullptr);
  if (dfiKept.empty()) return;
  // A block is kept once per queue (a later commit of it finds it queued), so the first copy of a
  // number is the one taken while the block was clean.
  std::stable_sort(dfiKept.begin(), dfiKept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t k = 0;
  for (size_t i = 0; i < aBlocks.size(); ++i) {
    while (k < dfiKept.size() && dfiKept[k].first < aBlocks[i]) ++k;
    if (k < dfiKept.size() && dfiKept[k].first == aBlocks[i]) aImages[i] = dfiKeptBytes.data() + dfiKept[k].second;
  }
}

void TzfBaseWin32File::DropKeptImages() {
  dfiKept.clear();
  dfiKeptBytes.clear();
}

void TzfBaseWin32File::PrepareFlushFile() {
  CheckFileState(true);
  if (HasAttribute(zffaTemporary) || dfiWriteRequest.empty()) return;
  const uint32_t blocksInFile = rtl::RangeChecked<uint32_t>(DescriptorSize(dfiHandle, zfErrReadErr) >> BlockShift());
  dfiBlocksBeforeWriteOut = blocksInFile;
  auto group = [blocksInFile](TzfBlockNumber n) {
    if (n == 0) return 3;
    if (n <= 2) return 2;
    return n >= blocksInFile ? 0 : 1;
  };
  std::stable_sort(dfiWriteRequest.begin(), dfiWriteRequest.end(),
                   [&](TzfBaseCachedBlock* a, TzfBaseCachedBlock* b) {
                     const TzfBlockNumber na = a->CachedBlockNumber(), nb = b->CachedBlockNumber();
                     const int ga = group(na), gb = group(nb);
                     return ga != gb ? ga < gb : na < nb;
                   });
  uint64_t highest = std::max<uint64_t>(static_cast<uint64_t>(std::max<TzfGrowSize>(fiInitialSize, 0)), 3);
  for (TzfBaseCachedBlock* b : dfiWriteRequest)
    if (group(b->CachedBlockNumber()) == 0) highest = std::max<uint64_t>(highest, b->CachedBlockNumber());
  if (highest < blocksInFile) return;
  const uint64_t grow = std::max<uint64_t>(static_cast<uint64_t>(std::max<TzfGrowSize>(fiGrowSize, 1)), highest / 10);
  const uint64_t newBlocks = (grow > 1 && static_cast<uint64_t>(fiInitialSize) < highest)
                                 ? ((highest / grow) + 1) * grow
                                 : highest + 1;
  // The file grows when its write-out begins (after a commit's journal holds its old length).
  dfiGrowTo = newBlocks;
  // A background flush of this file ends before the write-out goes on. The descriptor stays
  // open: the new size is made durable by the flush that follows the write-out.
  WaitForBackgroundFlush();
}

void TzfBaseWin32File::QueuedOverwrites(std::vector<TzfBlockNumber>& aBlocks, uint32_t& aBlocksBefore) const {
  aBlocks.clear();
  aBlocksBefore = dfiBlocksBeforeWriteOut;
  for (const TzfBaseCachedBlock* b : dfiWriteRequest)
    if (b->CachedBlockNumber() < dfiBlocksBeforeWriteOut) aBlocks.push_back(b->CachedBlockNumber());
  std::sort(aBlocks.begin(), aBlocks.end());
  aBlocks.erase(std::unique(aBlocks.begin(), aBlocks.end()), aBlocks.end());
}

void TzfBaseWin32File::FlushToDevice() {
  int rc;
  do {
    rc = Calls().FDataSync(dfiHandle);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) RaiseIOError(zfErrWriteErr, u"INTERNAL: Error when flushing file [%s, error %d, %s]", errno);
}

void TzfBaseWin32File::FlushFile(bool aFailSafe, TzfBaseReplicationLog* aReplicationLog) {
  CheckFileState(true);
  if (HasAttribute(zffaTemporary)) return;
  bool grown = false;
  if (dfiGrowTo != 0) {
    const uint64_t to = dfiGrowTo;
    dfiGrowTo = 0;
    SetFileBlocks(to);
    grown = true;
  }
  bool overwriting = false;
  // A write-out that fails before it wrote inside the file as it was gives the file its old
  // length back: only blocks past it were written, which nothing counts.
  auto cutBack = [&] {
    if (!grown || overwriting) return;
    int rc;
    do {
      rc = Calls().FTruncate(dfiHandle, off_t(uint64_t(dfiBlocksBeforeWriteOut) << BlockShift()));
    } while (rc != 0 && errno == EINTR);
    NoteWrite(int64_t(uint64_t(dfiBlocksBeforeWriteOut) << BlockShift()), 0, nullptr, true);
  };
  if (!dfiWriteRequest.empty()) try {
    const TzfWriteOutOnThread writing;
    const uint32_t size = PhysicalBlockBytes();
    std::unique_ptr<TzfPooledBlock> scratch;
    if (fiEncryptionEngine) scratch = std::make_unique<TzfPooledBlock>(zfBlockSizeAllOf(fiBlockSize));
    std::unique_ptr<TzfPooledBlock> markedZero;
    TzfBaseReplicationLog* log = HasAttribute(zffaReplicationLog) ? aReplicationLog : nullptr;
    if (log) log->BeginFile(fiLogAlias, fiLogTable, fiLogFile, fiBlockSize);
    // Blocks of adjacent numbers next to each other in the queue go out in one write, gathered in
    // this thread's run buffer; a block alone is written from its own memory.
    const size_t runBlocks = std::max<size_t>(1, kWriteRunBytes / size);
    std::vector<uint8_t>& gather = WriteRunBuffer();
    std::vector<TzfBaseCachedBlock*> run;
    run.reserve(std::min(runBlocks, dfiWriteRequest.size()));
    TzfBlockNumber last = 0xFFFFFFFE;
    for (size_t next = 0; next < dfiWriteRequest.size();) {
      run.clear();
      TzfBlockNumber first = 0;
      for (; next < dfiWriteRequest.size() && run.size() < runBlocks; ++next) {
        const TzfBlockNumber n = dfiWriteRequest[next]->CachedBlockNumber();
        if (n == last) continue;  // a duplicate: written once
        if (!run.empty() && n != first + run.size()) break;
        if (run.empty()) first = n;
        run.push_back(dfiWriteRequest[next]);
        last = n;
      }
      if (run.empty()) continue;
      if (run.size() > 1 && gather.size() < run.size() * size) gather.resize(runBlocks * size);
      const uint8_t* data = nullptr;
      for (size_t k = 0; k < run.size(); ++k) {
        TzfBaseCachedBlock* b = run[k];
        const TzfBlockNumber n = first + TzfBlockNumber(k);
        PzfBlock memory = b->MappedMemory(true);
        if (fiHeaderAccessFactory) fiHeaderAccessFactory->ValidateBlock(memory, n);
        uint8_t* slot = run.size() > 1 ? gather.data() + k * size : nullptr;
        const uint8_t* out = memory;
        if (fiEncryptionEngine) {
          if (n == 0) {
            if (!fiChecksum.empty()) fiUpdateTableChecksum(memory);
            fiEncryptionEngine->UpdateHeaderChecksum(memory, size);
          } else {
            uint8_t* coded = slot ? slot : scratch->Data();
            fiEncryptionEngine->CodeBlockEx(memory, coded, size, n, b->EncryptionCookie(), fiChecksum);
            out = coded;
          }
        }
        if (n == 0 && UnsyncedMarkSet()) {
          // Block 0 keeps the unsynced mark the file carries on the device until it is synced.
          if (!markedZero) markedZero = std::make_unique<TzfPooledBlock>(zfBlockSizeAllOf(fiBlockSize));
          std::memcpy(markedZero->Data(), out, size);
          PatchMark(markedZero->Data(), kzfMarkUnsynced, true);
          if (fiEncryptionEngine) fiEncryptionEngine->UpdateHeaderChecksum(markedZero->Data(), size);
          out = markedZero->Data();
        }
        if (slot && out != slot) std::memcpy(slot, out, size);
        if (log) log->WriteBlock(n, b->LastLSN(), slot ? slot : out);
        data = slot ? gather.data() : out;
      }
      // The first run inside the file as it was: the commit's watch marks its files first.
      // Marks that could not be written are taken back by the watch: until it returns, nothing
      // inside the file is overwritten, and a failure still cuts the file back.
      if (!overwriting && first < dfiBlocksBeforeWriteOut) {
        if (fiWriteOutWatch) fiWriteOutWatch->BeforeOverwrite(*this);
        overwriting = true;
      }
      if (first == 0 && run.size() == 1 && fiWriteOutWatch && fiWriteOutWatch->MarksFiles() &&
          size > kzfMinBlockSizeBytes) {
        // Block 0 of a marked file clears the mark in its first bytes: those go last, so that a
        // write cut short (a kill within the call) never clears the mark with the rest still old.
        WriteExactAt(dfiHandle, kzfMinBlockSizeBytes, size - kzfMinBlockSizeBytes, data + kzfMinBlockSizeBytes);
        WriteExactAt(dfiHandle, 0, kzfMinBlockSizeBytes, data);
      } else {
        WriteExactAt(dfiHandle, static_cast<int64_t>(first) << BlockShift(), uint32_t(run.size() * size), data);
      }
      // Counted written only now that the write returned whole.
      for (TzfBaseCachedBlock* b : run) b->CountWritten();
    }
    // Queued blocks stay unwritten (held in the cache) until every run is out: should a later run
    // fail, the whole queue is taken back, the blocks already written included, and no block of
    // the queue may have left the cache meanwhile.
    for (TzfBaseCachedBlock* b : dfiWriteRequest) b->SetUnwritten(false);
    if (log) log->EndFile();
    dfiWriteRequest.clear();
    DropKeptImages();
  } catch (...) {
    cutBack();
    throw;
  }
  if (aFailSafe) {
    {
      TzfPadlockGuard g(dfiFlushingPadlock);
      FlushToDevice();
    }
    // Synced, but an unsynced mark of earlier commits is cleared only where no write-out runs.
    if (!UnsyncedMarkSet()) return;
  }
  if (HasAttribute(zffaTransWriteThrough) || !zfFlushThreadEnabled) return;
  std::lock_guard<std::mutex> g(gFlushThreadLock);
  if (TzfFlushThread* t = zfFlushThread()) t->Enqueue(*this);
}

void TzfBaseWin32File::OpenWithRetry(int& aFd, TzfOpenMode aMode, TzfShareMode aShare, int aExtraFlags) {
  try {
    aFd = CreateFileHandle(fiName, aMode, aShare, fiWriteThru, false, aExtraFlags);
  } catch (const EzfBaseException&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(zfReopenRetryDelay));
    dfiOpenError = 0;
    aFd = CreateFileHandle(fiName, aMode, aShare, fiWriteThru, false, aExtraFlags);
  }
}

void TzfBaseWin32File::ReopenFile() {
  if (dfiOpenError != 0) RaiseOpenError(dfiOpenError);
  CloseHandle(dfiHandle);
  OpenWithRetry(dfiHandle, fiOpenMode, fiShareMode, 0);
}

// ---------------------------------------------------------------------------------------------
// TzfDualWin32File

const TzfFileClass& TzfDualWin32File::ClassInfo() {
  static const TzfFileClass info{u"TzfDualWin32File", [] { return std::unique_ptr<TzfBaseFile>(new TzfDualWin32File()); }};
  return info;
}

TzfDualWin32File::~TzfDualWin32File() {
  EndBackgroundFlush();
  try {
    if (dfiHandle >= 0 && !HasAttribute(zffaTemporary)) CloseDescriptors();
  } catch (...) {
  }
}

void TzfDualWin32File::CloseDescriptors() {
  int read = ofiHandle;
  ofiHandle = -1;
  try {
    CloseHandle(dfiHandle);
  } catch (...) {
    CloseHandle(read);
    throw;
  }
  CloseHandle(read);
}

void TzfDualWin32File::CloseFile() {
  TzfBaseWin32File::CloseFile();
  if (HasAttribute(zffaTemporary)) ofiHandle = -1;
}

void TzfDualWin32File::OpenFile(TzfOpenMode aOpenMode, TzfShareMode aShareMode, bool aWriteThru, bool aCreateFile) {
  const TzfOpenMode mode = PrepareOpen(aOpenMode, aCreateFile);
  if (HasAttribute(zffaTemporary)) {
    dfiHandle = kTemporaryHandle;
    ofiHandle = kTemporaryHandle;
  } else {
    // The share lock sits on the write descriptor; the read descriptor takes none, so the two
    // descriptors of one file never conflict with each other.
    dfiHandle = CreateFileHandle(fiName, mode == omReadOnly ? omReadOnly : omWriteOnly, aShareMode, aWriteThru,
                                 aCreateFile, 0);
    try {
      ofiHandle = CreateFileHandle(fiName, mode == omWriteOnly ? omWriteOnly : omReadOnly, smShared, aWriteThru, false,
                                   kNoShareLock);
    } catch (...) {
      const int error = dfiOpenError;
      try {
        CloseHandle(dfiHandle);
      } catch (...) {
      }
      dfiOpenError = error;
      throw;
    }
    if (aCreateFile) zfSyncFolderOf(fiName);
  }
  fiOpenMode = mode;
  fiShareMode = aShareMode;
  fiWriteThru = aWriteThru;
}

int64_t TzfDualWin32File::PositionFileEOF() {
  CheckFileState(true);
  RaiseIOError(zfErrWriteErr, u"INTERNAL: Error when setting end-of-file [%s, error %d, %s]", kErrNotSupportedRequest);
}

int64_t TzfDualWin32File::FileSize() { return TzfBaseWin32File::FileSize(); }

uint32_t TzfDualWin32File::ReadFile(uint32_t, void*) {
  CheckFileState(true);
  RaiseIOError(zfErrReadErr, u"INTERNAL: Error when reading from file [%s, error %d, %s]", kErrNotSupportedRequest);
}

void TzfDualWin32File::ReadFileExact(uint32_t aToRead, void* aBuffer) { ReadFile(aToRead, aBuffer); }

uint32_t TzfDualWin32File::ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) {
  CheckFileState(true);
  const uint32_t n = ReadAt(ofiHandle, aOffset, aToRead, aBuffer, zfErrReadErr);
  ApplyStandIns(fiName, aOffset, n, aBuffer);
  return n;
}

void TzfDualWin32File::ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) {
  if (ReadFileAt(aOffset, aToRead, aBuffer) != aToRead)
    throw EzfDualWin32FileException(zfErrReadErr,
                                    u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]",
                                    {fiName, aToRead});
}

void TzfDualWin32File::WriteFileExact(uint32_t, const void*) {
  CheckFileState(true);
  RaiseIOError(zfErrWriteErr, u"INTERNAL: Error when writing to file [%s, error %d, %s]", kErrNotSupportedRequest);
}

void TzfDualWin32File::ReopenFile() {
  if (dfiOpenError != 0) RaiseOpenError(dfiOpenError);
  CloseHandle(dfiHandle);
  try {
    OpenWithRetry(dfiHandle, fiOpenMode == omReadOnly ? omReadOnly : omWriteOnly, fiShareMode, 0);
  } catch (...) {
    try {
      CloseHandle(ofiHandle);
    } catch (...) {
    }
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// TzfFlushThread

namespace {
bool FlushThreadTimed() {
  const char* untimed = std::getenv(kzfUntimedFlushThreadVariable);
  return !(untimed && std::strcmp(untimed, "1") == 0);
}
}  // namespace

TzfFlushThread::TzfFlushThread() : TzfThread(false, zftpNormal, u"FlushThread"), ftTimed(FlushThreadTimed()) {}

void TzfFlushThread::Enqueue(TzfBaseWin32File& aFile) {
  {
    TzfPadlockGuard g(ftFileListPadlock);
    if (!aFile.dfiFlushRequestAdded) {
      aFile.dfiFlushRequestPrev = ftFileListTail;
      aFile.dfiFlushRequestNext = nullptr;
      if (ftFileListTail)
        ftFileListTail->dfiFlushRequestNext = &aFile;
      else
        ftFileListHead = &aFile;
      ftFileListTail = &aFile;
      aFile.dfiFlushRequestAdded = true;
    }
  }
  ResetMinTimer();
}

bool TzfFlushThread::Remove(TzfBaseWin32File& aFile) {
  TzfPadlockGuard g(ftFileListPadlock);
  if (!aFile.dfiFlushRequestAdded) return false;
  if (aFile.dfiFlushRequestPrev)
    aFile.dfiFlushRequestPrev->dfiFlushRequestNext = aFile.dfiFlushRequestNext;
  else
    ftFileListHead = aFile.dfiFlushRequestNext;
  if (aFile.dfiFlushRequestNext)
    aFile.dfiFlushRequestNext->dfiFlushRequestPrev = aFile.dfiFlushRequestPrev;
  else
    ftFileListTail = aFile.dfiFlushRequestPrev;
  aFile.dfiFlushRequestPrev = aFile.dfiFlushRequestNext = nullptr;
  aFile.dfiFlushRequestAdded = false;
  return true;
}

TzfBaseWin32File* TzfFlushThread::TakeHead() {
  TzfPadlockGuard g(ftFileListPadlock);
  TzfBaseWin32File* file = ftFileListHead;
  if (!file) return nullptr;
  TzfPadlockGuard f(file->dfiFlushingPadlock);
  Remove(*file);
  file->dfiFlushingEvent.ResetEvent();
  return file;
}

void TzfFlushThread::ResetMaxTimer() {
  std::lock_guard<std::mutex> g(ftTimerLock);
  ftMaxDue = static_cast<int64_t>(zf::os::GetTickCount64()) + zfFlushMaxInterval;
}

void TzfFlushThread::ResetMinTimer() {
  bool earlier;
  {
    std::lock_guard<std::mutex> g(ftTimerLock);
    // A thread that waits for an earlier due time looks again when it wakes: only one that waits
    // for the longest interval alone must be woken to wait for the new due time instead.
    earlier = ftMinDue == 0;
    ftMinDue = static_cast<int64_t>(zf::os::GetTickCount64()) + zfFlushMinDelay;
  }
  if (earlier) ftTimerCond.notify_all();
}

void TzfFlushThread::WakeUp() {
  {
    std::lock_guard<std::mutex> g(ftTimerLock);
    ftWake = true;
  }
  ftTimerCond.notify_all();
}

void TzfFlushThread::Wait() {
  std::unique_lock<std::mutex> l(ftTimerLock);
  while (!Terminated() && !ftWake) {
    if (!ftTimed) {
      ftTimerCond.wait(l);
      continue;
    }
    const int64_t now = static_cast<int64_t>(zf::os::GetTickCount64());
    int64_t due = ftMaxDue;
    if (ftMinDue != 0 && ftMinDue < due) due = ftMinDue;
    if (now >= due) {
      if (ftMinDue != 0 && now >= ftMinDue) ftMinDue = 0;
      break;
    }
    ftTimerCond.wait_for(l, std::chrono::milliseconds(due - now));
  }
  ftWake = false;
}

void TzfFlushThread::FlushTaken(TzfBaseWin32File& aFile) {
  try {
    const uint64_t serial = aFile.WriteOutSerial();
    aFile.FlushToDevice();
    ftFlushCount.fetch_add(1);
    // Every write-out before the sync is on the device: its unsynced mark goes, unless a
    // write-out began since (it queues the file again). A mark that could not be cleared
    // costs nothing but a refusal after a power loss: the commits are on the device.
    try {
      aFile.ClearUnsyncedMark(serial);
    } catch (const EzfBaseException& e) {
      LogDeferredFlushFailure(aFile.fiName, e);
    }
  } catch (const EzfBaseException& e) {
    // The commit was reported done: the failure must reach the log and the file's next user.
    // Logged first: whoever sees the file failed also sees the log line.
    LogDeferredFlushFailure(aFile.fiName, e);
    ftFailureCount.fetch_add(1);
    aFile.MarkFlushFailed(e.ErrorCode(), e.Message());
  } catch (...) {
    aFile.dfiFlushingEvent.SetEvent();
    throw;
  }
  aFile.dfiFlushingEvent.SetEvent();
}

bool TzfFlushThread::FlushHead() {
  std::lock_guard<std::mutex> g(ftFlushingLock);
  TzfBaseWin32File* file = TakeHead();
  if (!file) return false;
  FlushTaken(*file);
  return true;
}

void TzfFlushThread::FlushQueuedNow() {
  // The lock of each flush also waits for the one the thread runs now.
  while (FlushHead()) {
  }
}

void TzfFlushThread::ThreadMain() {
  ResetMaxTimer();
  Wait();
  while (!Terminated()) {
    try {
      while (FlushHead()) {
      }
    } catch (...) {
      // The round ends; the loop goes on.
    }
    ResetMaxTimer();
    Wait();
  }
}

void zfEndBackgroundFlushes() {
  if (TzfFlushThread* t = zfFlushThread()) t->FlushQueuedNow();
}

// ---------------------------------------------------------------------------------------------

rtl::TUnitInit& zfsrFileImplUnit() {
  static rtl::TUnitInit unit(
      "zfsrFileImpl",
      [] {
        if (!TzfBaseFile::TableFileInfoClass) TzfBaseFile::TableFileInfoClass = &TzfDualWin32File::ClassInfo();
        if (!TzfBaseFile::DefaultFileInfoClass) TzfBaseFile::DefaultFileInfoClass = &TzfBaseWin32File::ClassInfo();
        std::lock_guard<std::mutex> g(gFlushThreadLock);
        gFlushThreadOwner = zfCreateThread<TzfFlushThread>();
        gFlushThread.store(gFlushThreadOwner.get(), std::memory_order_release);
      },
      [] {
        TzfThreadPtr<TzfFlushThread> thread;
        {
          std::lock_guard<std::mutex> g(gFlushThreadLock);
          gFlushThread.store(nullptr, std::memory_order_release);
          thread = std::move(gFlushThreadOwner);
        }
        thread.reset();  // stops and joins
      });
  return unit;
}

}  // namespace zf
