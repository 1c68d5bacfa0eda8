#include "tool/zfRecoverRenames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include "foundation/zfllUtils.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlFormat.h"
#include "storage/zfsrFileImpl.h"

namespace zf {

namespace {

const std::string kBackup = "backup=";
const std::string kRecovered = "recovered=";
constexpr size_t kMaxRenamesBytes = 65536;
const std::string kFailed = "failed=";
const std::string kBackupId = "backup.id=";
const std::string kRecoveredId = "recovered.id=";
const std::string kFailedId = "failed.id=";
const std::string kCheck = "check=";
const std::string kConfigMade = "config=made";
const std::string kConfigId = "config.id=";

[[noreturn]] void RaiseFileError(const char16_t* aWhat, const UnicodeString& aFile, int aError) {
  throw rtl::Exception(rtl::Format(u"The record of the renames \"%s\" could not be %s: %s",
                                   {aFile, UnicodeString(aWhat), rtl::u16(os::SysErrorMessage(aError))}));
}

// The record's own name: "<N>.zfRecoverRenames" without its folder (and without ".tmp").
std::string RecordName(const UnicodeString& aFile) {
  std::string name = rtl::u8(aFile);
  const size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) name.resize(name.size() - 4);
  return name;
}

}  // namespace

std::string zfRecoverRenamesCheck(const UnicodeString& aFile, const std::string& aLines) {
  // FNV-1a over the record's name, a line feed, then its lines: a record cut, torn or of another
  // table never checks.
  uint64_t h = 0xCBF29CE484222325ull;
  const std::string bytes = RecordName(aFile) + "\n" + aLines;
  for (const unsigned char c : bytes) h = (h ^ c) * 0x100000001B3ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return kCheck + hex + "\n";
}

UnicodeString zfRecoverRenamesFile(const UnicodeString& aFolder, const UnicodeString& aName) {
  UnicodeString folder = aFolder;
  if (!folder.empty() && folder.back() != u'/') folder += u'/';
  return folder + aName + u".zfRecoverRenames";
}

UnicodeString zfRecoverFileId(const UnicodeString& aFile) {
  if (aFile.empty()) return {};
  const std::string file = rtl::u8(aFile);
  struct statx stx {};
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0) {
    // A system without the call (or a sandbox refusing it): device and inode alone.
    struct stat st {};
    if ((errno != ENOSYS && errno != EPERM) || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return rtl::u16(std::to_string(uint64_t(st.st_dev)) + ":" + std::to_string(uint64_t(st.st_ino)));
  }
  if (!S_ISREG(stx.stx_mode)) return {};
  std::string id = std::to_string(uint64_t(makedev(stx.stx_dev_major, stx.stx_dev_minor))) + ":" +
                   std::to_string(uint64_t(stx.stx_ino));
  // The system gives a deleted file's inode to the next file made: the time the file was made
  // (where the file system keeps it) tells the two apart.
  if (stx.stx_mask & STATX_BTIME)
    id += ":" + std::to_string(int64_t(stx.stx_btime.tv_sec)) + "." + std::to_string(stx.stx_btime.tv_nsec);
  return rtl::u16(id);
}

void zfWriteRecoverRenames(const UnicodeString& aFile, const TzfRecoverRenames& aRenames) {
  const std::string file = rtl::u8(aFile);
  const std::string temporary = file + ".tmp";
  std::string text;
  for (const auto& [key, value] : {std::pair{&kBackup, &aRenames.Backup}, std::pair{&kBackupId, &aRenames.BackupId},
                                   std::pair{&kRecovered, &aRenames.Recovered},
                                   std::pair{&kRecoveredId, &aRenames.RecoveredId},
                                   std::pair{&kFailed, &aRenames.Failed}, std::pair{&kFailedId, &aRenames.FailedId}})
    if (!value->empty()) text += *key + rtl::u8(*value) + "\n";
  if (aRenames.ConfigMade) text += kConfigMade + "\n";
  if (aRenames.ConfigMade && !aRenames.ConfigId.empty()) text += kConfigId + rtl::u8(aRenames.ConfigId) + "\n";
  text += zfRecoverRenamesCheck(aFile, text);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) RaiseFileError(u"written", aFile, errno);
  size_t done = 0;
  int error = 0;
  while (done < text.size() && error == 0) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) done += size_t(n);
    else if (n < 0 && errno != EINTR) error = errno;
    else if (n == 0) error = EIO;
  }
  if (error == 0 && ::fdatasync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    RaiseFileError(u"written", aFile, error);
  }
  // The renames begin only once the record is on the device, name and all.
  if (!zfSyncFolderOf(aFile)) RaiseFileError(u"written", aFile, errno);
}

namespace {

// The record in file aFile (see zfReadRecoverRenames); aCheckRequired: only a record that ends with
// its check counts (else one written before records carried it counts too).
bool ReadRecordFile(const UnicodeString& aFile, TzfRecoverRenames& aRenames, bool aCheckRequired) {
  aRenames = {};
  // Only a regular file is a record; a FIFO of the name is never waited on.
  const int fd = ::open(rtl::u8(aFile).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // A record is a few short lines: a file larger than kMaxBytes is none (and is not read further).
  std::string text;
  char buffer[1024];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buffer, size_t(n));
    if (text.size() > kMaxRenamesBytes) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  // Exactly what zfWriteRecoverRenames writes: each of its lines at most once, each ended by a line
  // feed, and nothing else; anything else is no record of a run.
  if (failed || text.empty() || text.back() != '\n') return false;
  // The check, when there is one, is the last line and covers every line before it.
  const size_t lastStart = text.rfind('\n', text.size() - 2);
  const size_t checkAt = lastStart == std::string::npos ? 0 : lastStart + 1;
  if (text.compare(checkAt, kCheck.size(), kCheck) == 0) {
    if (text.substr(checkAt) != zfRecoverRenamesCheck(aFile, text.substr(0, checkAt))) return false;
    text.resize(checkAt);
    if (text.empty()) return false;
  } else if (aCheckRequired) {
    return false;
  }
  const std::pair<const std::string*, UnicodeString*> keys[] = {
      {&kBackup, &aRenames.Backup},     {&kBackupId, &aRenames.BackupId}, {&kRecovered, &aRenames.Recovered},
      {&kRecoveredId, &aRenames.RecoveredId}, {&kFailed, &aRenames.Failed},   {&kFailedId, &aRenames.FailedId},
      {&kConfigId, &aRenames.ConfigId}};
  bool seen[std::size(keys)] = {};
  std::string raw[std::size(keys)];
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line == kConfigMade && !aRenames.ConfigMade) {
      aRenames.ConfigMade = true;
      continue;
    }
    size_t k = 0;
    while (k < std::size(keys) && line.rfind(*keys[k].first, 0) != 0) ++k;
    if (k == std::size(keys) || seen[k]) {
      aRenames = {};
      return false;
    }
    seen[k] = true;
    raw[k] = line.substr(keys[k].first->size());
  }
  // Each name a table name of this folder (no folder in it, nothing a table name cannot hold, no
  // control character) in valid UTF-8; each identity what zfRecoverFileId makes (digits, ':', '.').
  auto name = [](const std::string& aRaw, UnicodeString& aName) {
    aName = rtl::u16(aRaw);
    if (!zfIsValidTableName(aName) || rtl::u8(aName) != aRaw) return false;
    for (const char16_t c : aName)
      if (c < 0x20 || c == 0x7F) return false;
    return true;
  };
  auto id = [](const std::string& aRaw, UnicodeString& aId) {
    if (aRaw.empty() || aRaw.size() > 64) return false;
    for (const char c : aRaw)
      if (!(c >= '0' && c <= '9') && c != ':' && c != '.') return false;
    aId = rtl::u16(aRaw);
    return true;
  };
  // (The config's identity only beside "config=made".)
  bool ok = seen[0] && seen[2] && (!seen[6] || aRenames.ConfigMade);
  for (size_t k = 0; ok && k < std::size(keys); ++k)
    if (seen[k]) ok = (k % 2 == 0 && k < 6) ? name(raw[k], *keys[k].second) : id(raw[k], *keys[k].second);
  if (!ok) aRenames = {};
  else aRenames.ReadFrom = aFile;
  return ok;
}

// The time file aFile was made (where the file system keeps it, else the time it was last written),
// in nanoseconds; false when it cannot be read.
bool MadeAt(const UnicodeString& aFile, bool aBirth, int64_t& aTime) {
  struct statx stx {};
  if (::statx(AT_FDCWD, rtl::u8(aFile).c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) return false;
  const statx_timestamp& t = aBirth ? stx.stx_btime : stx.stx_mtime;
  if (aBirth && !(stx.stx_mask & STATX_BTIME)) return false;
  aTime = int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  return true;
}

}  // namespace

bool zfReadRecoverRenames(const UnicodeString& aFile, TzfRecoverRenames& aRenames) {
  // The temporary file of a write that a kill stopped before its rename is the newer record when
  // it is whole (it was synced before the rename).
  // Only one that checks: a temporary file cut at a line's end would otherwise pass for a record.
  return ReadRecordFile(aFile + u".tmp", aRenames, true) || ReadRecordFile(aFile, aRenames, false);
}

bool zfRecoverFileNotOlder(const UnicodeString& aFile, const UnicodeString& aThan) {
  int64_t file = 0, than = 0;
  if (MadeAt(aFile, true, file) && MadeAt(aThan, true, than)) return file >= than;
  return MadeAt(aFile, false, file) && MadeAt(aThan, false, than) && file >= than;
}

void zfRemoveRecoverRenames(const UnicodeString& aFile) {
  bool removed = false;
  for (const std::string& file : {rtl::u8(aFile) + ".tmp", rtl::u8(aFile)}) {
    if (::unlink(file.c_str()) == 0) removed = true;
    else if (errno != ENOENT) RaiseFileError(u"removed", aFile, errno);
  }
  // Not relied on: a record back after a power loss names tables no longer there, and goes.
  if (removed) zfSyncFolderOf(aFile);
}

}  // namespace zf
