#include "tool/zfRecoverRenames.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

[[noreturn]] void RaiseFileError(const char16_t* aWhat, const UnicodeString& aFile, int aError) {
  throw rtl::Exception(rtl::Format(u"The record of the renames \"%s\" could not be %s: %s",
                                   {aFile, UnicodeString(aWhat), rtl::u16(os::SysErrorMessage(aError))}));
}

}  // namespace

UnicodeString zfRecoverRenamesFile(const UnicodeString& aFolder, const UnicodeString& aName) {
  UnicodeString folder = aFolder;
  if (!folder.empty() && folder.back() != u'/') folder += u'/';
  return folder + aName + u".zfRecoverRenames";
}

void zfWriteRecoverRenames(const UnicodeString& aFile, const TzfRecoverRenames& aRenames) {
  const std::string file = rtl::u8(aFile);
  const std::string temporary = file + ".tmp";
  const std::string text = kBackup + rtl::u8(aRenames.Backup) + "\n" + kRecovered + rtl::u8(aRenames.Recovered) + "\n";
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
  zfSyncFolderOf(aFile);
}

bool zfReadRecoverRenames(const UnicodeString& aFile, TzfRecoverRenames& aRenames) {
  aRenames = {};
  const int fd = ::open(rtl::u8(aFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A record is two short lines: a file larger than kMaxBytes is none (and is not read further).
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
  // Exactly what zfWriteRecoverRenames writes: each of the two lines once, each ended by a line
  // feed, and nothing else; anything else is no record of a run.
  if (failed || text.empty() || text.back() != '\n') return false;
  bool backup = false, recovered = false;
  std::string backupName, recoveredName;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind(kBackup, 0) == 0 && !backup) {
      backup = true;
      backupName = line.substr(kBackup.size());
    } else if (line.rfind(kRecovered, 0) == 0 && !recovered) {
      recovered = true;
      recoveredName = line.substr(kRecovered.size());
    } else {
      return false;
    }
  }
  // Each a table name of this folder (no folder in it, nothing a table name cannot hold, no control
  // character) in valid UTF-8.
  auto name = [](const std::string& aRaw, UnicodeString& aName) {
    aName = rtl::u16(aRaw);
    if (!zfIsValidTableName(aName) || rtl::u8(aName) != aRaw) return false;
    for (const char16_t c : aName)
      if (c < 0x20 || c == 0x7F) return false;
    return true;
  };
  if (!backup || !recovered || !name(backupName, aRenames.Backup) || !name(recoveredName, aRenames.Recovered)) {
    aRenames = {};
    return false;
  }
  return true;
}

void zfRemoveRecoverRenames(const UnicodeString& aFile) {
  const std::string file = rtl::u8(aFile);
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return;
    RaiseFileError(u"removed", aFile, errno);
  }
  zfSyncFolderOf(aFile);
}

}  // namespace zf
