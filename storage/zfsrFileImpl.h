// Table files on operating-system files (POSIX), the write-out of committed blocks, the
// process-wide flush thread and the largest file a volume allows.
//
// - TzfDualWin32File is the class of every table file: all writes go through one descriptor, all
//   block reads through a second one. TzfBaseWin32File (one descriptor) is the class of every
//   other engine file (transaction configuration, journals, external BLOB files). The classes keep
//   the engine's established names; nothing in them is specific to one system but the calls of
//   TzfFileSystemCalls.
// - Positioned transfers are pread/pwrite loops that finish short transfers and retry EINTR; an
//   exact transfer that still moves fewer bytes (end of file, a full disk) raises its error, so no
//   block is ever half-written without an error. Write-through opens with O_DSYNC; a flush is
//   fdatasync. A created file's folder is synced so the new name is durable.
// - Share modes are advisory locks (flock) on the write descriptor: smExclusive takes an exclusive
//   lock, the other modes a shared one; a conflicting open fails with 9221.
// - The flush thread flushes queued files to the device: it wakes 500 ms after a file was queued
//   and every 5000 ms in any case. A deferred flush that fails is written to the storage event log
//   (zfSetStorageEventLog) and marks the file failed: its next operation raises that failure
//   (9218) instead of going on as if the committed data were on the device. A test seam turns the
//   timed flushes off (kzfUntimedFlushThreadVariable, below).
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/zfllComponent.h"
#include "foundation/zfllSync.h"
#include "foundation/zfllThread.h"
#include "storage/zfsrFile.h"

namespace zf {

class TzfBaseLog;

ZF_DECLARE_ENGINE_EXCEPTION(EzfBaseWin32FileException, EzfServerException)
ZF_DECLARE_ENGINE_EXCEPTION(EzfDualWin32FileException, EzfBaseWin32FileException)

// Process-wide settings.
inline constexpr bool zfFlushThreadEnabled = true;
inline constexpr uint32_t zfFlushMaxInterval = 5000;
inline constexpr uint32_t zfFlushMinDelay = 500;
inline constexpr uint32_t zfReopenRetryDelay = 25;

// ---------------------------------------------------------------------------------------------
// The system calls the file classes make. Tests install their own table to inject short
// transfers, EINTR, a full disk or failing flushes; every entry follows the POSIX contract
// (-1 with errno on failure).

struct TzfFileSystemCalls {
  int (*Open)(const char* aPath, int aFlags, mode_t aMode);
  int (*Close)(int aFd);
  ssize_t (*PRead)(int aFd, void* aBuffer, size_t aCount, off_t aOffset);
  ssize_t (*PWrite)(int aFd, const void* aBuffer, size_t aCount, off_t aOffset);
  int (*FDataSync)(int aFd);
  int (*FTruncate)(int aFd, off_t aLength);
  // The identity (st_dev, st_ino), kind and size of an open file; its times are not asked (zeros).
  int (*FStat)(int aFd, struct stat* aStat);
  int (*Flock)(int aFd, int aOperation);
  // renameat2 of two paths (relative to the working folder) with its flags (RENAME_NOREPLACE).
  int (*Rename)(const char* aOldPath, const char* aNewPath, unsigned aFlags);
  int (*Link)(const char* aOldPath, const char* aNewPath);
  int (*Unlink)(const char* aPath);
};

// The table in use (the system's own unless a test installed another).
const TzfFileSystemCalls& zfFileSystemCalls();
// Installs aCalls (nullptr: the system's own); the table must outlive its use.
void zfSetFileSystemCalls(const TzfFileSystemCalls* aCalls);
// The system's own table.
const TzfFileSystemCalls& zfSystemFileCalls();

// The log that deferred-flush failures are written to (not owned; nullptr: standard error).
void zfSetStorageEventLog(TzfBaseLog* aLog);
// Writes aMessage to that log (standard error without one), at ERROR in the category "Storage"
// unless told otherwise; never raises.
void zfWriteStorageLog(const rtl::UnicodeString& aMessage, uint32_t aCode, TzfLogPriority aPriority = lpError,
                       const char16_t* aCategory = u"Storage");

// The largest file size the volume of aPath allows: the file system's own limit (ext2/3/4 by their
// block size, FAT 4294967295, others by the size bits the system reports); 0 when the volume
// cannot be asked.
int64_t zfMaxFileSizeForPath(const rtl::UnicodeString& aPath);

// Makes a new name durable: fsync of the folder of aFileName. False when the sync failed (an I/O
// error: the name may not be on the device; it is kept among the write-back failures below); a
// folder that cannot be opened, or a file system that cannot sync folders, counts as synced.
bool zfSyncFolderOf(const rtl::UnicodeString& aFileName);

// A failure of the device to take what the process wrote that no caller may have been answered
// with: a deferred flush of a file (its name) or a sync of a folder (its name, with its trailing
// '/'). The system reports such an error to one sync only, so a later sync of the same file on a
// descriptor of its own may succeed: a program that counts on its files being on the device asks
// for these too before it does.
struct TzfWriteBackFailure {
  rtl::UnicodeString Path;
  uint32_t Code = 0;
  rtl::UnicodeString Message;
};
// The failures of the process so far, oldest first (the last 256 are kept).
std::vector<TzfWriteBackFailure> zfWriteBackFailures();
// Keeps a failure among them: a sync of the file or folder aPath whose error no caller is answered
// with.
void zfNoteWriteBackFailure(const rtl::UnicodeString& aPath, uint32_t aCode, const rtl::UnicodeString& aMessage);
// Ends the flush thread's pending work on the calling thread (TzfFlushThread::FlushQueuedNow):
// the deferred flushes of commits answered so far are made, a failure among them kept above.
void zfEndBackgroundFlushes();
// Blocks that stand in for a file's own bytes when it is read (the recovery's layout donor: a
// table whose header or dictionary is damaged is read with a sound table's): the raw bytes at
// their offsets replace what reads of the file named aPath (its real path) get there. One file at
// a time; an empty list takes the stand-ins away. Writes are not affected.
void zfSetReadStandIns(const rtl::UnicodeString& aPath, std::vector<std::pair<int64_t, std::vector<uint8_t>>> aBlocks);
// Renames or moves a file without ever replacing an existing one: 15394 with the OS error when
// aNewName exists or the rename fails; syncs both folders afterwards, and when a sync fails the
// file takes its old name again (the new one may not be on the device) and 15394 is raised too.
void zfRenameFileNoReplace(const rtl::UnicodeString& aOldName, const rtl::UnicodeString& aNewName);
// Renames each pair (old name, new name) in order with zfRenameFileNoReplace. When one fails, the
// files renamed before it get their old names back, the last first, and the failure goes on.
void zfRenameFilesNoReplace(const std::vector<std::pair<rtl::UnicodeString, rtl::UnicodeString>>& aRenames);

// Exclusive advisory locks (flock) on a table's files, taken without waiting and held until the
// holder is destroyed: renaming or deleting a table's files needs them, so that no file another
// process (or another open of this one) holds with a share lock is moved or removed under it.
class TzfExclusiveFileLocks {
 public:
  TzfExclusiveFileLocks() = default;
  TzfExclusiveFileLocks(const TzfExclusiveFileLocks&) = delete;
  TzfExclusiveFileLocks& operator=(const TzfExclusiveFileLocks&) = delete;
  // Releases every lock held.
  ~TzfExclusiveFileLocks();
  // Locks aFileName exclusively; a file that does not exist is passed over. Raises 10245 "File is
  // locked." when any other open of the file holds a lock, 9221 when it cannot be opened.
  void Lock(const rtl::UnicodeString& aFileName);
  // True when aFileName exists and another open holds a lock on it (nothing is kept).
  static bool IsLocked(const rtl::UnicodeString& aFileName);
  // The id of a process holding a lock on aFileName, read from the system's list of locks
  // (/proc/locks); 0 when none is listed or the list cannot be read.
  static int32_t Holder(const rtl::UnicodeString& aFileName);

 private:
  std::vector<int> FDescriptors;
};

// ---------------------------------------------------------------------------------------------

// Why this process may not write the file aFile (one without any write permission bit, or one the
// system refuses to let it write: another user's, a read-only file system): "has no write
// permission bit", "cannot be written by this process (Permission denied)"; empty when it may, or
// when the file cannot be looked at.
rtl::UnicodeString zfFileWriteRefusal(const rtl::UnicodeString& aFile);

class TzfBaseWin32File : public TzfBaseFile {
 public:
  TzfBaseWin32File();
  ~TzfBaseWin32File() override;
  static const TzfFileClass& ClassInfo();
  const TzfFileClass& ClassType() const override { return ClassInfo(); }

  void CloseFile() override;
  bool FileIsOpen() override { return dfiHandle >= 0; }
  void PrepareFlushFile() override;
  void FlushFile(bool aFailSafe, TzfBaseReplicationLog* aReplicationLog) override;
  // A file it creates has its name synced by its maker once the name must last (no folder sync here).
  void OpenFile(TzfOpenMode aOpenMode, TzfShareMode aShareMode, bool aWriteThru, bool aCreateFile) override;
  int64_t PositionFileEOF() override;
  // Not available on single-descriptor files.
  int64_t FileSize() override;
  uint32_t ReadFile(uint32_t aToRead, void* aBuffer) override;
  void ReadFileExact(uint32_t aToRead, void* aBuffer) override;
  uint32_t ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) override;
  void ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) override;
  void WriteFileExact(uint32_t aToWrite, const void* aBuffer) override;
  void WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) override;
  int64_t CalcMaxFileSize() override;
  void ReadDecryptFileExactAt(int64_t aOffset, uint32_t aToRead, uint8_t* aBuffer, TzfByteDynArray& aCookie) override;
  void WriteEncryptFileExactAt(int64_t aOffset, uint32_t aToWrite, uint8_t* aBuffer, TzfByteDynArray& aCookie) override;
  void ReadBlock(TzfBaseCachedBlock& aBlock) override;
  void WriteBlock(TzfBaseCachedBlock& aBlock) override;
  void RollbackUnwritten() override;
  bool HasQueuedWrites() const override { return !dfiWriteRequest.empty(); }
  void QueuedOverwrites(std::vector<TzfBlockNumber>& aBlocks, uint32_t& aBlocksBefore) const override;
  bool KeepsBeforeImages() const override;
  bool KnownBlockZero(uint8_t* aOut) override;
  void NoteBlockZero(const uint8_t* aBlock0) override;
  void KeepBeforeImage(TzfBlockNumber aBlock, const uint8_t* aContent) override;
  void KeptBeforeImages(const std::vector<TzfBlockNumber>& aBlocks, std::vector<const uint8_t*>& aImages) override;

  // Opens a descriptor: mode, share lock, O_DSYNC for write-through writers, O_CREAT|O_TRUNC
  // when creating. Failure: dfiOpenError and 9221 "INTERNAL: File could not be opened [...]".
  virtual int CreateFileHandle(const rtl::UnicodeString& aName, TzfOpenMode aOpenMode, TzfShareMode aShareMode,
                               bool aWriteThru, bool aCreate, int aExtraFlags);
  // Closes the write descriptor and opens it again with the stored modes (one retry after
  // zfReopenRetryDelay ms; a second failure leaves the file failed).
  virtual void ReopenFile();

  // The file is queued for the flush thread.
  bool FlushQueued() const { return dfiFlushRequestAdded; }
  // Blocks waiting for write-out, in list order.
  const std::vector<TzfBaseCachedBlock*>& WriteRequests() const { return dfiWriteRequest; }
  // Takes the file off the flush queue and waits for a flush of it the flush thread runs. A file
  // that was still queued, or that carries the unsynced mark, is flushed here (its commit was
  // reported done, and once the file is closed nothing would flush it) and the mark cleared; a
  // failure is logged as the flush thread logs it.
  void EndBackgroundFlush();
  // Flushes the write descriptor to the device now (the flush thread's work); raises 9218.
  void FlushToDevice() override;
  // Marks the file failed by a deferred flush: every later operation raises aFailure's code and
  // message until the file is closed.
  void MarkFlushFailed(uint32_t aCode, const rtl::UnicodeString& aMessage) override;

  int dfiHandle = -1;
  // The device and inode of dfiHandle once asked for (the key of zfsrHeaderLSN): known while
  // dfiKeyHandle is dfiHandle; forgotten when the file is opened or closed.
  mutable std::atomic<int> dfiKeyHandle{-1};
  mutable std::atomic<uint64_t> dfiKeyDevice{0};
  mutable std::atomic<uint64_t> dfiKeyInode{0};
  std::vector<TzfBaseCachedBlock*> dfiWriteRequest;
  // Queued for the flush thread (changed under its queue lock; read anywhere).
  std::atomic<bool> dfiFlushRequestAdded{false};
  TzfBaseWin32File* dfiFlushRequestPrev = nullptr;
  TzfBaseWin32File* dfiFlushRequestNext = nullptr;
  TzfPadlock dfiFlushingPadlock;
  // Set while no background flush of this file runs (manual reset, created set).
  TzfThreadEvent dfiFlushingEvent{true};
  int dfiOpenError = 0;
  // A deferred flush failed (code and message), 0 when none.
  uint32_t dfiFlushFailure = 0;
  rtl::UnicodeString dfiFlushFailureMessage;
  // Position of the sequential transfers.
  int64_t dfiPosition = 0;
  // Blocks the file held when PrepareFlushFile ran: the write-out's blocks below this number
  // overwrite what the file held before the commit.
  uint32_t dfiBlocksBeforeWriteOut = 0;
  // The blocks PrepareFlushFile grows the file to when its write-out begins (0: none).
  uint64_t dfiGrowTo = 0;
  // The before-images kept for the queued write-out (KeepBeforeImage): the blocks' numbers with
  // the offsets of their bytes in dfiKeptBytes. Emptied with the queue.
  std::vector<std::pair<TzfBlockNumber, size_t>> dfiKept;
  std::vector<uint8_t> dfiKeptBytes;
  void DropKeptImages();
  // Block 0 as the file holds it (dfiZeroKnown), kept up by every write and cut of this object.
  std::mutex dfiZeroLock;
  std::vector<uint8_t> dfiZero;
  bool dfiZeroKnown = false;
  // A write of aBytes at aOffset went to the write descriptor (aWhole: it returned whole; else it
  // may have written any part of them), or (aBytes 0) the file was cut to aOffset.
  void NoteWrite(int64_t aOffset, uint32_t aBytes, const void* aData, bool aWhole);

 protected:
  // (True) the file must be open: 9221 after a failed open, 9218 after a failed deferred flush,
  // else 15360; (False) it must be closed: 15360.
  void CheckFileState(bool aMustBeOpen);
  [[noreturn]] void RaiseOpenError(int aError);
  [[noreturn]] void RaiseIOError(uint32_t aCode, const char16_t* aFormat, int aError, int64_t aOffset = -1);
  // Exact positioned transfers on a descriptor (loops over short counts and EINTR).
  uint32_t ReadAt(int aFd, int64_t aOffset, uint32_t aToRead, void* aBuffer, uint32_t aErrorCode);
  void WriteExactAt(int aFd, int64_t aOffset, uint32_t aToWrite, const void* aBuffer);
  void WriteExactAtFd(int aFd, int64_t aOffset, uint32_t aToWrite, const void* aBuffer);
  void CloseHandle(int& aFd);
  void SetFileBlocks(uint64_t aBlocks);
  int64_t DescriptorSize(int aFd, uint32_t aErrorCode);
  void WaitForBackgroundFlush();
  // Closes the descriptors (the dual file closes both).
  virtual void CloseDescriptors();
  // The open without the descriptors: state check, long name, read-only attribute.
  TzfOpenMode PrepareOpen(TzfOpenMode aOpenMode, bool aCreateFile);
  void OpenWithRetry(int& aFd, TzfOpenMode aMode, TzfShareMode aShare, int aExtraFlags);

  std::mutex dfiFailureLock;
};

class TzfDualWin32File : public TzfBaseWin32File {
 public:
  TzfDualWin32File() = default;
  ~TzfDualWin32File() override;
  static const TzfFileClass& ClassInfo();
  const TzfFileClass& ClassType() const override { return ClassInfo(); }

  void CloseFile() override;
  void OpenFile(TzfOpenMode aOpenMode, TzfShareMode aShareMode, bool aWriteThru, bool aCreateFile) override;
  // Sequential transfers are not supported: 9217/9218 with OS error 50.
  int64_t PositionFileEOF() override;
  int64_t FileSize() override;
  uint32_t ReadFile(uint32_t aToRead, void* aBuffer) override;
  void ReadFileExact(uint32_t aToRead, void* aBuffer) override;
  uint32_t ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) override;
  void ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) override;
  void WriteFileExact(uint32_t aToWrite, const void* aBuffer) override;
  void ReopenFile() override;

 protected:
  void CloseDescriptors() override;

 public:
  // The read descriptor.
  int ofiHandle = -1;
};

// ---------------------------------------------------------------------------------------------
// The flush thread: one per process ("FlushThread").

// Test seam: when this environment variable is "1" as the flush thread starts (read once, in its
// constructor), the thread makes no timed flush; it only waits to be stopped. Queued files are then
// flushed where the program itself asks: when they are closed or destroyed (rule 9 of
// storage/README.md) and by zfEndBackgroundFlushes. A program run by a test that records its calls
// to the files (the crash-state tests) sets it, so that its syncs fall at the same places on a
// loaded machine as on an idle one: a timed flush falls wherever a slow commit gives it 500 ms.
// Nothing else may set it: without the timed flushes a committed plain change stays off the device
// until its file is closed.
inline constexpr const char* kzfUntimedFlushThreadVariable = "ZF_FLUSH_THREAD_UNTIMED";

class TzfFlushThread : public TzfThread {
 public:
  TzfFlushThread();
  // Whether the thread makes timed flushes (false under kzfUntimedFlushThreadVariable).
  bool Timed() const { return ftTimed; }
  const char* ClassName() const override { return "TzfFlushThread"; }

  // Appends a file that is not yet queued and arms the one-shot wake-up (zfFlushMinDelay).
  void Enqueue(TzfBaseWin32File& aFile);
  // Unlinks a queued file; false when it was not queued.
  bool Remove(TzfBaseWin32File& aFile);
  // Flushes every queued file on the calling thread, after the flush the thread runs now (if
  // any): when it returns, every commit answered before the call is on the device, or its
  // failure is logged, kept among the write-back failures and marks its file failed.
  void FlushQueuedNow();
  // Files flushed / failed since start (for tests and statistics).
  uint64_t FlushCount() const { return ftFlushCount.load(); }
  uint64_t FailureCount() const { return ftFailureCount.load(); }

  TzfPadlock ftFileListPadlock;
  TzfBaseWin32File* ftFileListHead = nullptr;
  TzfBaseWin32File* ftFileListTail = nullptr;

 protected:
  void ThreadMain() override;
  void WakeUp() override;

 private:
  TzfBaseWin32File* TakeHead();
  // Takes the head of the queue and flushes it (under ftFlushingLock); false when none was queued.
  bool FlushHead();
  void FlushTaken(TzfBaseWin32File& aFile);
  void ResetMaxTimer();
  void ResetMinTimer();
  void Wait();

  const bool ftTimed;
  // Held through each flush of a queued file, by the thread or by FlushQueuedNow.
  std::mutex ftFlushingLock;
  std::mutex ftTimerLock;
  std::condition_variable ftTimerCond;
  int64_t ftMaxDue = 0;  // tick of the periodic wake-up
  int64_t ftMinDue = 0;  // tick of the one-shot wake-up, 0 when not armed
  bool ftWake = false;
  std::atomic<uint64_t> ftFlushCount{0};
  std::atomic<uint64_t> ftFailureCount{0};
};

// The process's flush thread (nullptr while the file unit is stopped).
TzfFlushThread* zfFlushThread();

rtl::TUnitInit& zfsrFileImplUnit();

}  // namespace zf
