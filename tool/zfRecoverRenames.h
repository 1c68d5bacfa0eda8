// The record of a recover run's tables, kept in the table's folder from the start of the walk until
// the run's renames are done.
//
// The run builds N_Recovered and N_Failed, walks the source N into them, renames the failed table
// to its stamped name, the source N to its backup name, then the recovered table to N. A run that
// stops between the two last renames (killed, or the second rename refused) leaves no table under
// N; the record tells the next run which two tables were being swapped, so that it can finish the
// second rename instead of reporting N as missing. A run stopped before the source's rename leaves
// N in place and its own recovered and failed tables beside it: the record tells the next run that
// they are that run's, not a user's. The record is the text file "<N>.zfRecoverRenames" beside the
// table, lines "backup=", "recovered=" and "failed=" with the names, and "backup.id=",
// "recovered.id=" and "failed.id=" with the identity of each table's file (device, inode and the
// time it was made: a rename keeps it), so that the record names exactly the tables of its run,
// ("config=made" when the run's open of the folder made its "zfTrans.cfg", and "config.id=" with
// that file's identity),
// whatever else comes to bear their names or their inodes (UTF-8), and a last line "check=" with a
// check of the record's own name and its other lines. It is written durably (through
// a temporary file renamed into place, both synced) before the recovered and failed tables are
// built (naming them without identities: a table under such a name made after the record is the
// run's), again once they are built and before the failed table's rename, and removed after the
// last rename.
#pragma once
#include <string>

#include "foundation/zfllComponent.h"

namespace zf {

struct TzfRecoverRenames {
  UnicodeString Backup;     // the source's name after its rename
  UnicodeString Recovered;  // the recovered table's name before its rename
  UnicodeString Failed;     // the failed table's name (its stamped one once its rename is under way)
  UnicodeString BackupId, RecoveredId, FailedId;  // the files' identities (zfRecoverFileId); "" unknown
                                                  // (the table not yet built)
  // The run's open of the folder made its "zfTrans.cfg" (line "config=made"): the run that
  // finishes or cleans up after it removes the file once its own engine is gone.
  bool ConfigMade = false;
  // The identity of that "zfTrans.cfg" (line "config.id="): a file under its name with another is
  // not the run's (a user's program made it since), and stays. "" unknown.
  UnicodeString ConfigId;
  UnicodeString ReadFrom;  // the file zfReadRecoverRenames read it from
};

// The identity of the file aFile ("<device>:<inode>", and ":<birth time>" where the file system
// keeps it, so that a file given a deleted file's inode is another; all kept by a rename); "" when
// it cannot be read.
UnicodeString zfRecoverFileId(const UnicodeString& aFile);

// The record's file for table aName of folder aFolder (with or without its trailing '/').
UnicodeString zfRecoverRenamesFile(const UnicodeString& aFolder, const UnicodeString& aName);
// Writes the record through a temporary file renamed into place, file and folder synced; raises
// with the system's text on failure (no temporary file is left; when only the folder's sync failed
// the record is in place, but may not be on the device).
void zfWriteRecoverRenames(const UnicodeString& aFile, const TzfRecoverRenames& aRenames);
// The last line of a record of file aFile whose other lines are aLines: "check=" and 16 hex digits
// of a check of the record's name (without folder) and aLines.
std::string zfRecoverRenamesCheck(const UnicodeString& aFile, const std::string& aLines);
// Reads the record; false when there is none or it is not exactly such a record (each line at most
// once, line-fed, nothing else, at most 64 KiB) naming a backup and a recovered table by valid table
// names (and the failed table's, and identities, where it has them), ending with its check (a record
// under the name without one, as written before records carried it, is read too). A record in the
// temporary file of a write that was stopped before its rename is the record when its check holds.
bool zfReadRecoverRenames(const UnicodeString& aFile, TzfRecoverRenames& aRenames);
// Whether file aFile was made no earlier than file aThan (by the times the file system keeps of
// their making, else of their last writes); false when either cannot be read.
bool zfRecoverFileNotOlder(const UnicodeString& aFile, const UnicodeString& aThan);
// Removes the record and a temporary file of its write that a kill left (and syncs the folder); a
// missing file is no failure, others raise.
void zfRemoveRecoverRenames(const UnicodeString& aFile);

}  // namespace zf
