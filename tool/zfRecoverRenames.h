// The record of a recover run's two renames, kept in the table's folder while they are under way.
//
// The run renames the source N to its backup name, then the recovered table to N. A run that stops
// between the two (killed, or the second rename refused) leaves no table under N; the record tells
// the next run which two tables were being swapped, so that it can finish the second rename
// instead of reporting N as missing. The record is the text file "<N>.zfRecoverRenames" beside the
// table: a line "backup=<name>" and a line "recovered=<name>" (UTF-8). It is written durably (the
// file and its folder entry synced) before the first rename and removed after the second.
#pragma once
#include "foundation/zfllComponent.h"

namespace zf {

struct TzfRecoverRenames {
  UnicodeString Backup;     // the source's name after the first rename
  UnicodeString Recovered;  // the recovered table's name before the second rename
};

// The record's file for table aName of folder aFolder (with or without its trailing '/').
UnicodeString zfRecoverRenamesFile(const UnicodeString& aFolder, const UnicodeString& aName);
// Writes the record through a temporary file renamed into place, file and folder synced; raises
// with the system's text on failure (no temporary file is left).
void zfWriteRecoverRenames(const UnicodeString& aFile, const TzfRecoverRenames& aRenames);
// Reads the record; false when there is none or it is not exactly such a record (each line once,
// line-fed, nothing else, at most 64 KiB) naming two valid table names.
bool zfReadRecoverRenames(const UnicodeString& aFile, TzfRecoverRenames& aRenames);
// Removes the record (and syncs the folder); a missing file is no failure, others raise.
void zfRemoveRecoverRenames(const UnicodeString& aFile);

}  // namespace zf
