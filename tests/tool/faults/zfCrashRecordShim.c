/* A preloaded library (LD_PRELOAD) that records every call of a program that changes the files of one
   folder, with the bytes it writes, so that a test can build from the record the states a power loss
   may leave (tests/server/zfsrCrashStates.h reads the record).

   Environment (nothing is recorded without both):
   - ZF_RECORD_DIR  the folder, as an absolute path without symbolic links; only the files directly in
                    it count (and syncs of the folder itself)
   - ZF_RECORD_LOG  the file the record is appended to

   Each call that succeeded is one entry, in the order the calls returned (every recorded call runs
   under one lock, so a sync that returned is never recorded before a write it covers). An entry is
   a fixed header (struct TEntry) followed by its name, its second name and its bytes:
   - 'c' an open that may create the file: name, inode (Offset 1 when it truncated the file)
   - 'm' a nameless file made in the folder (O_TMPFILE): inode
   - 'w' a write: inode, offset, the bytes written
   - 't' a truncate: inode, the new length in Offset
   - 's' fsync/fdatasync of a file (or a write through a descriptor opened O_DSYNC/O_SYNC): inode
   - 'd' fsync/fdatasync of the folder
   - 'a' sync/syncfs: everything
   - 'l' link: the new name, inode; 'r' rename: old name, new name, inode; 'u' unlink: name
   - 'k' a mark the program set through zfCrashRecordMark (looked up with dlsym): its text as name
   Files are told apart by inode; the reader tells a new file from an old one by its creation. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

struct TEntry {
  uint32_t Kind;
  uint32_t NameLength;
  uint32_t Name2Length;
  uint32_t Reserved;
  uint64_t Inode;
  int64_t Offset;
  uint64_t DataLength;
};

static char gDir[PATH_MAX];
static size_t gDirLength;
static int gLogFd = -1;
static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;

static void* Next(const char* aName) { return dlsym(RTLD_NEXT, aName); }

__attribute__((constructor)) static void RecordInit(void) {
  const char* dir = getenv("ZF_RECORD_DIR");
  const char* log = getenv("ZF_RECORD_LOG");
  if (!dir || !*dir || !log || !*log || strlen(dir) >= sizeof gDir) return;
  strcpy(gDir, dir);
  gDirLength = strlen(gDir);
  while (gDirLength > 1 && gDir[gDirLength - 1] == '/') gDir[--gDirLength] = 0;
  gLogFd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static void WriteAll(const void* aData, size_t aLength) {
  const char* p = (const char*)aData;
  while (aLength > 0) {
    const ssize_t n = (ssize_t)syscall(SYS_write, gLogFd, p, aLength);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    aLength -= (size_t)n;
  }
}

/* Appends one entry (the caller holds gLock). */
static void Log(char aKind, const char* aName, const char* aName2, uint64_t aInode, int64_t aOffset, const void* aData,
                uint64_t aDataLength) {
  const int saved = errno;
  struct TEntry e;
  memset(&e, 0, sizeof e);
  e.Kind = (uint32_t)aKind;
  e.NameLength = aName ? (uint32_t)strlen(aName) : 0;
  e.Name2Length = aName2 ? (uint32_t)strlen(aName2) : 0;
  e.Inode = aInode;
  e.Offset = aOffset;
  e.DataLength = aData ? aDataLength : 0;
  WriteAll(&e, sizeof e);
  if (e.NameLength) WriteAll(aName, e.NameLength);
  if (e.Name2Length) WriteAll(aName2, e.Name2Length);
  if (e.DataLength) WriteAll(aData, (size_t)e.DataLength);
  errno = saved;
}

/* The name in the folder that the absolute path aPath stands for, or NULL when it is not directly in
   the folder; "" for the folder itself. */
static const char* NameInFolder(const char* aPath) {
  if (strncmp(aPath, gDir, gDirLength) != 0) return NULL;
  const char* rest = aPath + gDirLength;
  if (*rest == 0) return "";
  if (*rest != '/') return NULL;
  ++rest;
  if (strchr(rest, '/')) return NULL;
  return rest;
}

/* What a descriptor is open on: 1 a file of the folder (its name in aName, " (deleted)" cut), 2 the
   folder itself, 0 anything else. */
static int Classify(int aFd, char* aName, size_t aSize) {
  if (gLogFd < 0 || aFd < 0 || aFd == gLogFd) return 0;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", aFd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = 0;
  static const char deleted[] = " (deleted)";
  const size_t d = sizeof deleted - 1;
  if ((size_t)n > d && strcmp(path + n - d, deleted) == 0) path[n - d] = 0;
  const char* name = NameInFolder(path);
  if (!name) return 0;
  if (!*name) return 2;
  snprintf(aName, aSize, "%s", name);
  return 1;
}

/* The absolute path that aPath (relative to aDirFd) names, its folder part resolved; 0 when it
   cannot be made. */
static int Absolute(int aDirFd, const char* aPath, char* aOut, size_t aSize) {
  if (!aPath) return 0;
  char joined[PATH_MAX];
  if (aPath[0] == '/') snprintf(joined, sizeof joined, "%s", aPath);
  else {
    char base[PATH_MAX];
    if (aDirFd == AT_FDCWD) {
      if (!getcwd(base, sizeof base)) return 0;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", aDirFd);
      const ssize_t n = readlink(link, base, sizeof base - 1);
      if (n <= 0) return 0;
      base[n] = 0;
    }
    snprintf(joined, sizeof joined, "%s/%s", base, aPath);
  }
  char* slash = strrchr(joined, '/');
  if (!slash) return 0;
  char folder[PATH_MAX], resolved[PATH_MAX];
  if (slash == joined) strcpy(folder, "/");
  else {
    memcpy(folder, joined, (size_t)(slash - joined));
    folder[slash - joined] = 0;
  }
  if (!realpath(folder, resolved)) return 0;
  snprintf(aOut, aSize, "%s/%s", strcmp(resolved, "/") == 0 ? "" : resolved, slash + 1);
  return 1;
}

/* The name in the folder of aPath relative to aDirFd, copied to aName; 0 when not in the folder. */
static int PathName(int aDirFd, const char* aPath, char* aName, size_t aSize) {
  if (gLogFd < 0) return 0;
  char full[PATH_MAX];
  if (!Absolute(aDirFd, aPath, full, sizeof full)) return 0;
  const char* name = NameInFolder(full);
  if (!name || !*name) return 0;
  snprintf(aName, aSize, "%s", name);
  return 1;
}

static uint64_t InodeOfFd(int aFd) {
  struct stat st;
  return fstat(aFd, &st) == 0 ? (uint64_t)st.st_ino : 0;
}

static uint64_t InodeOfName(const char* aName) {
  char full[PATH_MAX];
  snprintf(full, sizeof full, "%s/%s", gDir, aName);
  struct stat st;
  return lstat(full, &st) == 0 ? (uint64_t)st.st_ino : 0;
}

void zfCrashRecordMark(const char* aText) {
  if (gLogFd < 0) return;
  pthread_mutex_lock(&gLock);
  Log('k', aText, NULL, 0, 0, NULL, 0);
  pthread_mutex_unlock(&gLock);
}

/* ---- opens ---- */

static int Opened(int aDirFd, const char* aPath, int aFlags, int aFd) {
  if (aFd < 0) return aFd;
  if (aFlags & __O_TMPFILE) {
    char name[PATH_MAX];
    if (Classify(aFd, name, sizeof name) == 1) Log('m', NULL, NULL, InodeOfFd(aFd), 0, NULL, 0);
    return aFd;
  }
  char name[PATH_MAX];
  if (!(aFlags & (O_CREAT | O_TRUNC)) || !PathName(aDirFd, aPath, name, sizeof name)) return aFd;
  const uint64_t inode = InodeOfFd(aFd);
  if (aFlags & O_CREAT) Log('c', name, NULL, inode, (aFlags & O_TRUNC) ? 1 : 0, NULL, 0);
  else Log('t', name, NULL, inode, 0, NULL, 0);
  return aFd;
}

#define ZF_RECORD_MODE(aFlags)                                       \
  mode_t mode = 0;                                                   \
  if ((aFlags) & (O_CREAT | __O_TMPFILE)) {                          \
    va_list args;                                                    \
    va_start(args, aFlags);                                          \
    mode = va_arg(args, mode_t);                                     \
    va_end(args);                                                    \
  }

#define ZF_RECORD_OPEN(aDirFd, aPath, aFlags, aCall)                 \
  do {                                                               \
    if (gLogFd < 0) return aCall;                                    \
    pthread_mutex_lock(&gLock);                                      \
    const int fd = aCall;                                            \
    const int saved = errno;                                         \
    Opened(aDirFd, aPath, aFlags, fd);                               \
    pthread_mutex_unlock(&gLock);                                    \
    errno = saved;                                                   \
    return fd;                                                       \
  } while (0)

typedef int (*TOpen)(const char*, int, ...);
typedef int (*TOpenAt)(int, const char*, int, ...);
typedef int (*TOpen2)(const char*, int);
typedef int (*TOpenAt2)(int, const char*, int);

int open(const char* aPath, int aFlags, ...) {
  static TOpen next;
  if (!next) next = (TOpen)Next("open");
  ZF_RECORD_MODE(aFlags)
  ZF_RECORD_OPEN(AT_FDCWD, aPath, aFlags, next(aPath, aFlags, mode));
}

int open64(const char* aPath, int aFlags, ...) {
  static TOpen next;
  if (!next) next = (TOpen)Next("open64");
  ZF_RECORD_MODE(aFlags)
  ZF_RECORD_OPEN(AT_FDCWD, aPath, aFlags, next(aPath, aFlags, mode));
}

int openat(int aDir, const char* aPath, int aFlags, ...) {
  static TOpenAt next;
  if (!next) next = (TOpenAt)Next("openat");
  ZF_RECORD_MODE(aFlags)
  ZF_RECORD_OPEN(aDir, aPath, aFlags, next(aDir, aPath, aFlags, mode));
}

int openat64(int aDir, const char* aPath, int aFlags, ...) {
  static TOpenAt next;
  if (!next) next = (TOpenAt)Next("openat64");
  ZF_RECORD_MODE(aFlags)
  ZF_RECORD_OPEN(aDir, aPath, aFlags, next(aDir, aPath, aFlags, mode));
}

int __open_2(const char* aPath, int aFlags) {
  static TOpen2 next;
  if (!next) next = (TOpen2)Next("__open_2");
  ZF_RECORD_OPEN(AT_FDCWD, aPath, aFlags, next(aPath, aFlags));
}

int __open64_2(const char* aPath, int aFlags) {
  static TOpen2 next;
  if (!next) next = (TOpen2)Next("__open64_2");
  ZF_RECORD_OPEN(AT_FDCWD, aPath, aFlags, next(aPath, aFlags));
}

int __openat_2(int aDir, const char* aPath, int aFlags) {
  static TOpenAt2 next;
  if (!next) next = (TOpenAt2)Next("__openat_2");
  ZF_RECORD_OPEN(aDir, aPath, aFlags, next(aDir, aPath, aFlags));
}

int __openat64_2(int aDir, const char* aPath, int aFlags) {
  static TOpenAt2 next;
  if (!next) next = (TOpenAt2)Next("__openat64_2");
  ZF_RECORD_OPEN(aDir, aPath, aFlags, next(aDir, aPath, aFlags));
}

int creat(const char* aPath, mode_t aMode) { return open(aPath, O_CREAT | O_WRONLY | O_TRUNC, aMode); }
int creat64(const char* aPath, mode_t aMode) { return open(aPath, O_CREAT | O_WRONLY | O_TRUNC, aMode); }

/* ---- writes ---- */

/* A write of aCount bytes at aOffset (-1: at the descriptor's position, or its end when appending)
   through aCall, recorded with the bytes it wrote; a descriptor opened for synchronous writes makes
   the write durable at once. */
typedef ssize_t (*TWriteCall)(void* aContext);

static ssize_t RecordedWrite(int aFd, const void* aBuffer, off_t aOffset, TWriteCall aCall, void* aContext) {
  char name[PATH_MAX];
  if (gLogFd < 0 || Classify(aFd, name, sizeof name) != 1) return aCall(aContext);
  pthread_mutex_lock(&gLock);
  const int flags = fcntl(aFd, F_GETFL);
  off_t offset = aOffset;
  if (offset < 0) {
    if (flags >= 0 && (flags & O_APPEND)) {
      struct stat st;
      offset = fstat(aFd, &st) == 0 ? st.st_size : 0;
    } else offset = lseek(aFd, 0, SEEK_CUR);
  }
  const ssize_t n = aCall(aContext);
  const int saved = errno;
  if (n > 0) {
    const uint64_t inode = InodeOfFd(aFd);
    Log('w', NULL, NULL, inode, (int64_t)offset, aBuffer, (uint64_t)n);
    if (flags >= 0 && (flags & (O_DSYNC | O_SYNC))) Log('s', NULL, NULL, inode, 0, NULL, 0);
  }
  pthread_mutex_unlock(&gLock);
  errno = saved;
  return n;
}

typedef ssize_t (*TPWrite)(int, const void*, size_t, off_t);
typedef ssize_t (*TWrite)(int, const void*, size_t);

struct TWriteArgs {
  void* Next;
  int Fd;
  const void* Buffer;
  size_t Count;
  off_t Offset;
};

static ssize_t CallPWrite(void* aContext) {
  struct TWriteArgs* a = (struct TWriteArgs*)aContext;
  return ((TPWrite)a->Next)(a->Fd, a->Buffer, a->Count, a->Offset);
}

static ssize_t CallWrite(void* aContext) {
  struct TWriteArgs* a = (struct TWriteArgs*)aContext;
  return ((TWrite)a->Next)(a->Fd, a->Buffer, a->Count);
}

ssize_t pwrite(int aFd, const void* aBuffer, size_t aCount, off_t aOffset) {
  static void* next;
  if (!next) next = Next("pwrite");
  struct TWriteArgs a = {next, aFd, aBuffer, aCount, aOffset};
  return RecordedWrite(aFd, aBuffer, aOffset, CallPWrite, &a);
}

ssize_t pwrite64(int aFd, const void* aBuffer, size_t aCount, off_t aOffset) {
  static void* next;
  if (!next) next = Next("pwrite64");
  struct TWriteArgs a = {next, aFd, aBuffer, aCount, aOffset};
  return RecordedWrite(aFd, aBuffer, aOffset, CallPWrite, &a);
}

ssize_t write(int aFd, const void* aBuffer, size_t aCount) {
  static void* next;
  if (!next) next = Next("write");
  struct TWriteArgs a = {next, aFd, aBuffer, aCount, -1};
  return RecordedWrite(aFd, aBuffer, -1, CallWrite, &a);
}

/* ---- lengths ---- */

typedef int (*TFTruncate)(int, off_t);
typedef int (*TTruncate)(const char*, off_t);

static int RecordedFTruncate(const char* aNextName, void** aNext, int aFd, off_t aLength) {
  if (!*aNext) *aNext = Next(aNextName);
  char name[PATH_MAX];
  if (gLogFd < 0 || Classify(aFd, name, sizeof name) != 1) return ((TFTruncate)*aNext)(aFd, aLength);
  pthread_mutex_lock(&gLock);
  const int rc = ((TFTruncate)*aNext)(aFd, aLength);
  const int saved = errno;
  if (rc == 0) Log('t', NULL, NULL, InodeOfFd(aFd), (int64_t)aLength, NULL, 0);
  pthread_mutex_unlock(&gLock);
  errno = saved;
  return rc;
}

int ftruncate(int aFd, off_t aLength) {
  static void* next;
  return RecordedFTruncate("ftruncate", &next, aFd, aLength);
}

int ftruncate64(int aFd, off_t aLength) {
  static void* next;
  return RecordedFTruncate("ftruncate64", &next, aFd, aLength);
}

static int RecordedTruncate(const char* aNextName, void** aNext, const char* aPath, off_t aLength) {
  if (!*aNext) *aNext = Next(aNextName);
  char name[PATH_MAX];
  if (!PathName(AT_FDCWD, aPath, name, sizeof name)) return ((TTruncate)*aNext)(aPath, aLength);
  pthread_mutex_lock(&gLock);
  const int rc = ((TTruncate)*aNext)(aPath, aLength);
  const int saved = errno;
  if (rc == 0) Log('t', NULL, NULL, InodeOfName(name), (int64_t)aLength, NULL, 0);
  pthread_mutex_unlock(&gLock);
  errno = saved;
  return rc;
}

int truncate(const char* aPath, off_t aLength) {
  static void* next;
  return RecordedTruncate("truncate", &next, aPath, aLength);
}

int truncate64(const char* aPath, off_t aLength) {
  static void* next;
  return RecordedTruncate("truncate64", &next, aPath, aLength);
}

/* ---- syncs ---- */

typedef int (*TSync)(int);

static int RecordedSync(const char* aNextName, void** aNext, int aFd) {
  if (!*aNext) *aNext = Next(aNextName);
  char name[PATH_MAX];
  const int kind = gLogFd < 0 ? 0 : Classify(aFd, name, sizeof name);
  if (kind == 0) return ((TSync)*aNext)(aFd);
  pthread_mutex_lock(&gLock);
  const int rc = ((TSync)*aNext)(aFd);
  const int saved = errno;
  if (rc == 0) {
    if (kind == 2) Log('d', NULL, NULL, 0, 0, NULL, 0);
    else Log('s', NULL, NULL, InodeOfFd(aFd), 0, NULL, 0);
  }
  pthread_mutex_unlock(&gLock);
  errno = saved;
  return rc;
}

int fsync(int aFd) {
  static void* next;
  return RecordedSync("fsync", &next, aFd);
}

int fdatasync(int aFd) {
  static void* next;
  return RecordedSync("fdatasync", &next, aFd);
}

int syncfs(int aFd) {
  static TSync next;
  if (!next) next = (TSync)Next("syncfs");
  if (gLogFd < 0) return next(aFd);
  pthread_mutex_lock(&gLock);
  const int rc = next(aFd);
  const int saved = errno;
  if (rc == 0) Log('a', NULL, NULL, 0, 0, NULL, 0);
  pthread_mutex_unlock(&gLock);
  errno = saved;
  return rc;
}

void sync(void) {
  static void (*next)(void);
  if (!next) next = (void (*)(void))Next("sync");
  if (gLogFd < 0) {
    next();
    return;
  }
  pthread_mutex_lock(&gLock);
  next();
  Log('a', NULL, NULL, 0, 0, NULL, 0);
  pthread_mutex_unlock(&gLock);
}

/* ---- names ---- */

typedef int (*TLinkAt)(int, const char*, int, const char*, int);
typedef int (*TLink)(const char*, const char*);
typedef int (*TRenameAt2)(int, const char*, int, const char*, unsigned);
typedef int (*TRenameAt)(int, const char*, int, const char*);
typedef int (*TRename)(const char*, const char*);
typedef int (*TUnlinkAt)(int, const char*, int);
typedef int (*TUnlink)(const char*);

int linkat(int aOldDir, const char* aOld, int aNewDir, const char* aNew, int aFlags) {
  static TLinkAt next;
  if (!next) next = (TLinkAt)Next("linkat");
  char name[PATH_MAX];
  if (!PathName(aNewDir, aNew, name, sizeof name)) return next(aOldDir, aOld, aNewDir, aNew, aFlags);
  pthread_mutex_lock(&gLock);
  const int rc = next(aOldDir, aOld, aNewDir, aNew, aFlags);
  const int saved = errno;
  if (rc == 0) Log('l', name, NULL, InodeOfName(name), 0, NULL, 0);
  pthread_mutex_unlock(&gLock);
  errno = saved;
  return rc;
}

int link(const char* aOld, const char* aNew) {
  static TLink next;
  if (!next) next = (TLink)Next("link");
  char name[PATH_MAX];
  if (!PathName(AT_FDCWD, aNew, name, sizeof name)) return next(aOld, aNew);
  pthread_mutex_lock(&gLock);
  const int rc = next(aOld, aNew);
  const int saved = errno;
  if (rc == 0) Log('l', name, NULL, InodeOfName(name), 0, NULL, 0);
  pthread_mutex_unlock(&gLock);
  errno = saved;
  return rc;
}

/* A file that came into the folder from elsewhere: recorded as a nameless file made with the bytes
   it holds (none of them synced as far as the record knows), then linked under aName. */
static void LogArrival(const char* aName) {
  char full[PATH_MAX];
  snprintf(full, sizeof full, "%s/%s", gDir, aName);
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, full, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) syscall(SYS_close, fd);
    Log('l', aName, NULL, InodeOfName(aName), 0, NULL, 0);
    return;
  }
  Log('m', NULL, NULL, (uint64_t)st.st_ino, 0, NULL, 0);
  char buffer[65536];
  int64_t at = 0;
  for (;;) {
    const ssize_t n = (ssize_t)syscall(SYS_pread64, fd, buffer, sizeof buffer, (off_t)at);
    if (n <= 0) break;
    Log('w', NULL, NULL, (uint64_t)st.st_ino, at, buffer, (uint64_t)n);
    at += n;
  }
  syscall(SYS_close, fd);
  Log('l', aName, NULL, (uint64_t)st.st_ino, 0, NULL, 0);
}

/* A rename between two folders of which one is the recorded folder is an unlink there, or the
   arrival of a file with its bytes. */
static void LoggedRename(int aOldDir, const char* aOld, int aNewDir, const char* aNew, int aRc) {
  if (aRc != 0) return;
  char oldName[PATH_MAX], newName[PATH_MAX];
  const int fromHere = PathName(aOldDir, aOld, oldName, sizeof oldName);
  const int toHere = PathName(aNewDir, aNew, newName, sizeof newName);
  if (fromHere && toHere) Log('r', oldName, newName, InodeOfName(newName), 0, NULL, 0);
  else if (fromHere) Log('u', oldName, NULL, 0, 0, NULL, 0);
  else if (toHere) LogArrival(newName);
}

static int RenameTouches(int aOldDir, const char* aOld, int aNewDir, const char* aNew) {
  char name[PATH_MAX];
  return PathName(aOldDir, aOld, name, sizeof name) || PathName(aNewDir, aNew, name, sizeof name);
}

int renameat2(int aOldDir, const char* aOld, int aNewDir, const char* aNew, unsigned aFlags) {
  static TRenameAt2 next;
  if (!next) next = (TRenameAt2)Next("renameat2");
  if (!RenameTouches(aOldDir, aOld, aNewDir, aNew)) return next(aOldDir, aOld, aNewDir, aNew, aFlags);
  pthread_mutex_lock(&gLock);
  const int rc = next(aOldDir, aOld, aNewDir, aNew, aFlags);
  const int saved = errno;
  LoggedRename(aOldDir, aOld, aNewDir, aNew, rc);
  pthread_mutex_unlock(&gLock);
  errno = saved;
  return rc;
}

int renameat(int aOldDir, const char* aOld, int aNewDir, const char* aNew) {
  static TRenameAt next;
  if (!next) next = (TRenameAt)Next("renameat");
  if (!RenameTouches(aOldDir, aOld, aNewDir, aNew)) return next(aOldDir, aOld, aNewDir, aNew);
  pthread_mutex_lock(&gLock);
  const int rc = next(aOldDir, aOld, aNewDir, aNew);
  const int saved = errno;
  LoggedRename(aOldDir, aOld, aNewDir, aNew, rc);
  pthread_mutex_unlock(&gLock);
  errno = saved;
  return rc;
}

int rename(const char* aOld, const char* aNew) {
  static TRename next;
  if (!next) next = (TRename)Next("rename");
  if (!RenameTouches(AT_FDCWD, aOld, AT_FDCWD, aNew)) return next(aOld, aNew);
  pthread_mutex_lock(&gLock);
  const int rc = next(aOld, aNew);
  const int saved = errno;
  LoggedRename(AT_FDCWD, aOld, AT_FDCWD, aNew, rc);
  pthread_mutex_unlock(&gLock);
  errno = saved;
  return rc;
}

int unlinkat(int aDir, const char* aPath, int aFlags) {
  static TUnlinkAt next;
  if (!next) next = (TUnlinkAt)Next("unlinkat");
  char name[PATH_MAX];
  if (!PathName(aDir, aPath, name, sizeof name)) return next(aDir, aPath, aFlags);
  pthread_mutex_lock(&gLock);
  const int rc = next(aDir, aPath, aFlags);
  const int saved = errno;
  if (rc == 0) Log('u', name, NULL, 0, 0, NULL, 0);
  pthread_mutex_unlock(&gLock);
  errno = saved;
  return rc;
}

int unlink(const char* aPath) {
  static TUnlink next;
  if (!next) next = (TUnlink)Next("unlink");
  char name[PATH_MAX];
  if (!PathName(AT_FDCWD, aPath, name, sizeof name)) return next(aPath);
  pthread_mutex_lock(&gLock);
  const int rc = next(aPath);
  const int saved = errno;
  if (rc == 0) Log('u', name, NULL, 0, 0, NULL, 0);
  pthread_mutex_unlock(&gLock);
  errno = saved;
  return rc;
}

int remove(const char* aPath) {
  static TUnlink next;
  if (!next) next = (TUnlink)Next("remove");
  char name[PATH_MAX];
  if (!PathName(AT_FDCWD, aPath, name, sizeof name)) return next(aPath);
  pthread_mutex_lock(&gLock);
  const int rc = next(aPath);
  const int saved = errno;
  if (rc == 0) Log('u', name, NULL, 0, 0, NULL, 0);
  pthread_mutex_unlock(&gLock);
  errno = saved;
  return rc;
}
