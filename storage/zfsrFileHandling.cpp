/*
 * Deletes and renames files, turning a failed call into EzfFileManagementException with errno
 * recorded first, and builds path names purely as text.
 */
#include "storage/zfsrFileHandling.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "platform/os/osSystem.h"
#include "storage/zfsrFileImpl.h"

namespace zf {

namespace {
std::string Native(const rtl::UnicodeString& aName) { return rtl::u8(aName); }
}  // namespace

void zfDeleteFile(const rtl::UnicodeString& aFileName) {
  if (zfFileSystemCalls().Unlink(Native(aFileName).c_str()) != 0) {
    // Stored before the message is built, since later library calls may overwrite errno.
    os::SetLastError(errno);
    throw zfCreateOSErrorException<EzfFileManagementException>(zfErrFileDeleteFailed, u"DeleteFile (\"%s\")",
                                                               {aFileName});
  }
}

void zfMoveFile(const rtl::UnicodeString& aOldName, const rtl::UnicodeString& aNewName) {
  // An existing target file is replaced, unlike in zfRenameFileNoReplace; a move to another file
  // system fails with EXDEV.
  if (std::rename(Native(aOldName).c_str(), Native(aNewName).c_str()) != 0) {
    os::SetLastError(errno);
    throw zfCreateOSErrorException<EzfFileManagementException>(
        zfErrFileRenameFailed, u"RenameFile (from \"%s\" to \"%s\")", {aOldName, aNewName});
  }
}

rtl::UnicodeString zfCombinePath(const rtl::UnicodeString& aDirectory, const rtl::UnicodeString& aFileName) {
  // The empty test comes first because back() on an empty string is undefined.
  if (aDirectory.empty() || aDirectory.back() == u'/' || aDirectory.back() == u'\\') return aDirectory + aFileName;
  return aDirectory + kzfPathDelim + aFileName;
}

// An extension already there stays: "a.db" and "bak" give "a.db.bak".
rtl::UnicodeString zfAddExtension(const rtl::UnicodeString& aFileName, const rtl::UnicodeString& aExtension) {
  return aFileName + u"." + aExtension;
}

rtl::TUnitInit& zfsrFileHandlingUnit() {
  static rtl::TUnitInit unit("zfsrFileHandling", nullptr, nullptr);
  return unit;
}

}  // namespace zf
