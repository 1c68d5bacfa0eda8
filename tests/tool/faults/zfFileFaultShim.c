/* A preloaded library (LD_PRELOAD) for the recovery tool's end-to-end tests: a full disk and a kill
   at chosen calls of a real program, on the files whose path holds a chosen text.

   Environment (nothing happens without ZF_SHIM_FILES):
   - ZF_SHIM_FILES        the text a file's path must hold for its calls to count
   - ZF_SHIM_TRACE        a file that gets one line per counted call, in order:
                          "open PATH", "write N PATH", "rename N OLD NEW" (N counts writes or renames),
                          "sync PATH" (an fsync or fdatasync of the file or folder)
   - ZF_SHIM_ENOSPC_FROM  every counted write from the N-th on fails with ENOSPC (N >= 1)
   - ZF_SHIM_ENOSPC_TO    with ZF_SHIM_ENOSPC_FROM: the last counted write that fails (the disk has room
                          again after it)
   - ZF_SHIM_ERRNO        the error number those writes fail with instead of ENOSPC (e.g. 5, EIO)
   - ZF_SHIM_KILL_AT_RENAME  the process is killed (SIGKILL) just before its N-th counted rename
   - ZF_SHIM_KILL_AT_WRITE   the process is killed (SIGKILL) just before its N-th counted write
   - ZF_SHIM_FAIL_FOLDER_SYNC_AT  the N-th counted sync of a folder fails with EIO (the others are made)
   - ZF_SHIM_FAIL_FILE_SYNC_AT    the N-th counted sync of a file that is no folder fails with EIO
                          (the data is written all the same: a later sync of the file succeeds, as
                          the system's does once it has reported a failed write-back)
   - ZF_SHIM_FAIL_SYNC_OF, ZF_SHIM_FAIL_SYNC_NTH  the N-th sync of the file or folder whose path
                          (as traced) is the given one fails with EIO: a sync chosen by its file and
                          its place among that file's syncs, whatever other threads sync meanwhile
   - ZF_SHIM_SYNC_ERRNO   the error number that sync fails with instead of EIO (e.g. 28, ENOSPC)
   - ZF_SHIM_KILL_AT_SYNC with ZF_SHIM_FAIL_SYNC_OF/NTH (value 1): the process is killed (SIGKILL)
                          just before that sync instead
   - ZF_SHIM_FAIL_UNLINK_OF  an unlink of an existing file whose path ends with the given text fails
                          with EIO (the file stays); not limited to ZF_SHIM_FILES

   Writes are pwrite/pwrite64; renames rename/renameat/renameat2 (matched by the old path); unlinks
   unlink/unlinkat (AT_FDCWD or an absolute path); opens
   open/open64/openat/openat64 and their fortified forms; syncs fsync/fdatasync. The path of a write
   or a sync is the descriptor's (/proc/self/fd). Nothing here allocates. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static const char* gFiles;
static int gTraceFd = -1;
static long gEnospcFrom;
static long gEnospcTo;
static int gErrno = ENOSPC;
static long gKillAtRename;
static long gKillAtWrite;
static long gFailFolderSyncAt;
static long gFolderSyncs;
static long gFailFileSyncAt;
static long gFileSyncs;
static const char* gFailSyncOf;
static long gFailSyncNth;
static long gSyncsOf;
static int gSyncErrno = EIO;
static int gKillAtSync;
static const char* gFailUnlinkOf;
static long gWrites;
static long gRenames;

typedef ssize_t (*TPWrite)(int, const void*, size_t, off_t);
typedef int (*TRename)(const char*, const char*);
typedef int (*TRenameAt)(int, const char*, int, const char*);
typedef int (*TRenameAt2)(int, const char*, int, const char*, unsigned);
typedef int (*TOpen)(const char*, int, ...);
typedef int (*TOpenAt)(int, const char*, int, ...);
typedef int (*TOpen2)(const char*, int);
typedef int (*TOpenAt2)(int, const char*, int);

static void* Next(const char* aName) { return dlsym(RTLD_NEXT, aName); }

__attribute__((constructor)) static void ShimInit(void) {
  gFiles = getenv("ZF_SHIM_FILES");
  if (gFiles && !*gFiles) gFiles = NULL;
  const char* v = getenv("ZF_SHIM_ENOSPC_FROM");
  gEnospcFrom = v ? atol(v) : 0;
  v = getenv("ZF_SHIM_ENOSPC_TO");
  gEnospcTo = v ? atol(v) : 0;
  v = getenv("ZF_SHIM_ERRNO");
  if (v && atoi(v) > 0) gErrno = atoi(v);
  v = getenv("ZF_SHIM_KILL_AT_RENAME");
  gKillAtRename = v ? atol(v) : 0;
  v = getenv("ZF_SHIM_KILL_AT_WRITE");
  gKillAtWrite = v ? atol(v) : 0;
  v = getenv("ZF_SHIM_FAIL_FOLDER_SYNC_AT");
  gFailFolderSyncAt = v ? atol(v) : 0;
  v = getenv("ZF_SHIM_FAIL_FILE_SYNC_AT");
  gFailFileSyncAt = v ? atol(v) : 0;
  gFailSyncOf = getenv("ZF_SHIM_FAIL_SYNC_OF");
  v = getenv("ZF_SHIM_FAIL_SYNC_NTH");
  gFailSyncNth = v ? atol(v) : 0;
  v = getenv("ZF_SHIM_SYNC_ERRNO");
  if (v && atoi(v) > 0) gSyncErrno = atoi(v);
  v = getenv("ZF_SHIM_KILL_AT_SYNC");
  gKillAtSync = v && atoi(v) == 1;
  gFailUnlinkOf = getenv("ZF_SHIM_FAIL_UNLINK_OF");
  if (gFailUnlinkOf && !*gFailUnlinkOf) gFailUnlinkOf = NULL;
  v = getenv("ZF_SHIM_TRACE");
  if (gFiles && v && *v) gTraceFd = (int)syscall(SYS_openat, AT_FDCWD, v, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static int Matches(const char* aPath) { return gFiles && aPath && strstr(aPath, gFiles) != NULL; }

static void Trace(const char* aWhat, long aNumber, const char* aPath, const char* aPath2) {
  if (gTraceFd < 0) return;
  char line[8192];
  int n;
  if (aPath2) n = snprintf(line, sizeof line, "%s %ld %s %s\n", aWhat, aNumber, aPath, aPath2);
  else if (aNumber > 0) n = snprintf(line, sizeof line, "%s %ld %s\n", aWhat, aNumber, aPath);
  else n = snprintf(line, sizeof line, "%s %s\n", aWhat, aPath);
  if (n > 0 && n < (int)sizeof line) (void)syscall(SYS_write, gTraceFd, line, (size_t)n);
}

/* The path of descriptor aFd into aPath (4096 bytes); nonzero when it is one of the chosen files. */
static int DescriptorMatches(int aFd, char* aPath) {
  if (!gFiles) return 0;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", aFd);
  const ssize_t n = readlink(link, aPath, 4095);
  if (n <= 0) return 0;
  aPath[n] = 0;
  return Matches(aPath);
}

/* Nonzero when the write must fail; counts it when the descriptor's file matches. */
static int WriteFails(int aFd) {
  char path[4096];
  if (!DescriptorMatches(aFd, path)) return 0;
  const long call = __atomic_add_fetch(&gWrites, 1, __ATOMIC_SEQ_CST);
  Trace("write", call, path, NULL);
  if (gKillAtWrite > 0 && call == gKillAtWrite) kill(getpid(), SIGKILL);
  return gEnospcFrom > 0 && call >= gEnospcFrom && (gEnospcTo <= 0 || call <= gEnospcTo);
}

static void BeforeRename(const char* aOld, const char* aNew) {
  if (!Matches(aOld)) return;
  const long call = __atomic_add_fetch(&gRenames, 1, __ATOMIC_SEQ_CST);
  Trace("rename", call, aOld, aNew);
  if (gKillAtRename > 0 && call == gKillAtRename) kill(getpid(), SIGKILL);
}

static int Opened(int aFd, const char* aPath) {
  if (aFd >= 0 && Matches(aPath)) Trace("open", 0, aPath, NULL);
  return aFd;
}

static ssize_t PWriteThrough(const char* aName, TPWrite* aNext, int aFd, const void* aBuffer, size_t aCount,
                             off_t aOffset) {
  if (!*aNext) *aNext = (TPWrite)Next(aName);
  if (WriteFails(aFd)) {
    errno = gErrno;
    return -1;
  }
  return (*aNext)(aFd, aBuffer, aCount, aOffset);
}

ssize_t pwrite(int aFd, const void* aBuffer, size_t aCount, off_t aOffset) {
  static TPWrite next;
  return PWriteThrough("pwrite", &next, aFd, aBuffer, aCount, aOffset);
}

ssize_t pwrite64(int aFd, const void* aBuffer, size_t aCount, off_t aOffset) {
  static TPWrite next;
  return PWriteThrough("pwrite64", &next, aFd, aBuffer, aCount, aOffset);
}

typedef int (*TSync)(int);

/* The error number the sync must fail with, 0 when it is made; traces it when it counts. */
static int SyncFails(int aFd) {
  char path[4096];
  if (!DescriptorMatches(aFd, path)) return 0;
  Trace("sync", 0, path, NULL);
  if (gFailSyncOf && gFailSyncNth > 0 && strcmp(path, gFailSyncOf) == 0 &&
      __atomic_add_fetch(&gSyncsOf, 1, __ATOMIC_SEQ_CST) == gFailSyncNth) {
    if (gKillAtSync) kill(getpid(), SIGKILL);
    return gSyncErrno;
  }
  struct stat st;
  if ((gFailFolderSyncAt <= 0 && gFailFileSyncAt <= 0) || fstat(aFd, &st) != 0) return 0;
  if (S_ISDIR(st.st_mode))
    return gFailFolderSyncAt > 0 && __atomic_add_fetch(&gFolderSyncs, 1, __ATOMIC_SEQ_CST) == gFailFolderSyncAt ? EIO : 0;
  return gFailFileSyncAt > 0 && __atomic_add_fetch(&gFileSyncs, 1, __ATOMIC_SEQ_CST) == gFailFileSyncAt ? EIO : 0;
}

int fsync(int aFd) {
  static TSync next;
  if (!next) next = (TSync)Next("fsync");
  const int error = SyncFails(aFd);
  if (error) {
    errno = error;
    return -1;
  }
  return next(aFd);
}

int fdatasync(int aFd) {
  static TSync next;
  if (!next) next = (TSync)Next("fdatasync");
  const int error = SyncFails(aFd);
  if (error) {
    errno = error;
    return -1;
  }
  return next(aFd);
}

int rename(const char* aOld, const char* aNew) {
  static TRename next;
  if (!next) next = (TRename)Next("rename");
  BeforeRename(aOld, aNew);
  return next(aOld, aNew);
}

int renameat(int aOldDir, const char* aOld, int aNewDir, const char* aNew) {
  static TRenameAt next;
  if (!next) next = (TRenameAt)Next("renameat");
  BeforeRename(aOld, aNew);
  return next(aOldDir, aOld, aNewDir, aNew);
}

int renameat2(int aOldDir, const char* aOld, int aNewDir, const char* aNew, unsigned aFlags) {
  static TRenameAt2 next;
  if (!next) next = (TRenameAt2)Next("renameat2");
  BeforeRename(aOld, aNew);
  return next(aOldDir, aOld, aNewDir, aNew, aFlags);
}

typedef int (*TUnlink)(const char*);
typedef int (*TUnlinkAt)(int, const char*, int);

/* Nonzero when the unlink of aPath must fail: an existing file whose path ends with the chosen text. */
static int UnlinkFails(const char* aPath) {
  if (!gFailUnlinkOf || !aPath) return 0;
  const size_t n = strlen(aPath), k = strlen(gFailUnlinkOf);
  struct stat st;
  return n >= k && strcmp(aPath + n - k, gFailUnlinkOf) == 0 && lstat(aPath, &st) == 0;
}

int unlink(const char* aPath) {
  static TUnlink next;
  if (!next) next = (TUnlink)Next("unlink");
  if (UnlinkFails(aPath)) {
    errno = EIO;
    return -1;
  }
  return next(aPath);
}

int unlinkat(int aDir, const char* aPath, int aFlags) {
  static TUnlinkAt next;
  if (!next) next = (TUnlinkAt)Next("unlinkat");
  if ((aDir == AT_FDCWD || (aPath && aPath[0] == '/')) && UnlinkFails(aPath)) {
    errno = EIO;
    return -1;
  }
  return next(aDir, aPath, aFlags);
}

#define ZF_SHIM_MODE(aFlags)                                         \
  mode_t mode = 0;                                                   \
  if ((aFlags) & (O_CREAT | __O_TMPFILE)) {                          \
    va_list args;                                                    \
    va_start(args, aFlags);                                          \
    mode = va_arg(args, mode_t);                                     \
    va_end(args);                                                    \
  }

int open(const char* aPath, int aFlags, ...) {
  static TOpen next;
  if (!next) next = (TOpen)Next("open");
  ZF_SHIM_MODE(aFlags)
  return Opened(next(aPath, aFlags, mode), aPath);
}

int open64(const char* aPath, int aFlags, ...) {
  static TOpen next;
  if (!next) next = (TOpen)Next("open64");
  ZF_SHIM_MODE(aFlags)
  return Opened(next(aPath, aFlags, mode), aPath);
}

int openat(int aDir, const char* aPath, int aFlags, ...) {
  static TOpenAt next;
  if (!next) next = (TOpenAt)Next("openat");
  ZF_SHIM_MODE(aFlags)
  return Opened(next(aDir, aPath, aFlags, mode), aPath);
}

int openat64(int aDir, const char* aPath, int aFlags, ...) {
  static TOpenAt next;
  if (!next) next = (TOpenAt)Next("openat64");
  ZF_SHIM_MODE(aFlags)
  return Opened(next(aDir, aPath, aFlags, mode), aPath);
}

int __open_2(const char* aPath, int aFlags) {
  static TOpen2 next;
  if (!next) next = (TOpen2)Next("__open_2");
  return Opened(next(aPath, aFlags), aPath);
}

int __open64_2(const char* aPath, int aFlags) {
  static TOpen2 next;
  if (!next) next = (TOpen2)Next("__open64_2");
  return Opened(next(aPath, aFlags), aPath);
}

int __openat_2(int aDir, const char* aPath, int aFlags) {
  static TOpenAt2 next;
  if (!next) next = (TOpenAt2)Next("__openat_2");
  return Opened(next(aDir, aPath, aFlags), aPath);
}
