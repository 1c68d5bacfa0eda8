// Server folders and their transaction managers.
//
// A folder stands for one directory of table files; the engine keeps one per directory and every
// database opened on it shares it. It owns the list of open root tables, the chain of databases
// (kept by the database unit) and a transaction manager that keeps "zfTrans.cfg" with the next
// LSN and names the journal files of fail-safe transactions. Its table operations work on files:
// build, delete, empty, rename, exists, list, read a dictionary, unique names, close inactive
// tables. Every operation answers a code; exceptions are converted.
//
// "zfTrans.cfg", one per folder, valid only when exactly 8 bytes long:
//
//   offset 0, size 8: signed 64-bit little-endian next LSN of the buffer manager when written.
//
// A table file's own LSN is bytes 8..15 of the file (its block 0 LSN). On load the file is
// trusted only when no table file was written more than 1000 packed DOS-time units after it
// (the packed local date in the high 16 bits, the time in two-second units in the low 16);
// otherwise, or when it is short or unreadable, the LSN is rebuilt as the largest table-file LSN
// plus 1. The buffer manager's LSN is raised to the value before the file is written again, so
// the file never holds an LSN below one already in a table file.
//
// Folder keys are absolute, normalised directories with a trailing "/"; an empty text or one
// starting with "#" is an in-memory folder. Renames never overwrite (no-replace rename, then a
// directory sync).
//
// Lock order: the engine's seFoldersPadlock, then a folder's sfDatabasesPadlock; separately
// sfTablesPadlock (re-entrant, serialises every table operation of the folder), then tables'
// own locks.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <memory>
#include <mutex>

#include "dictionary/zfsdServerObject.h"
#include "foundation/zfllStreams.h"
#include "foundation/zfllSync.h"
#include "server/zfsrServerTable.h"
#include "storage/zfsrTransaction.h"

namespace zf {

struct TzfCompleteJournal;
class TzfFailSafeJournalFiles;

class TzfServerEngine;
class TzfServerFolder;
class TzfDataDictionary;

// The packed local DOS date-time of a modification time (0 for a time before 1980).
int64_t zfPackedDosTime(int64_t aUnixSeconds);
// The largest LSN in bytes 8..15 of the table files of aDirectory plus 1 (1 without any); files
// whose extension is not exactly "." + aExtension (case ignored) are not table files.
TzfLSN zfScanTableLSN(const UnicodeString& aDirectory, const UnicodeString& aExtension);
// Whether aConfigFile is exactly 8 bytes and no table file of its directory is newer than its
// packed time + 1000 (computed in 64 bits).
bool zfTransConfigIsCurrent(const UnicodeString& aConfigFile, const UnicodeString& aExtension);
// The folder key of a directory text: "" or "#..." as is (in memory); otherwise the absolute,
// normalised path with a trailing "/". 10018 when the directory does not exist.
uint32_t zfNormaliseFolderPath(const UnicodeString& aDirectory, UnicodeString& aPath);
// The identity of the folder a folder key names (device and inode, whatever path leads to it):
// false for an in-memory key or a folder that cannot be asked.
bool zfFolderIdentity(const UnicodeString& aPath, uint64_t& aDevice, uint64_t& aInode);

// Why a folder is open for reading only.
enum class TzfReadOnlyCause : int32_t {
  rocNone,          // it is writable
  rocEngineOption,  // the engine's option seoReadOnly
  rocHeld,          // another open held "zfTrans.cfg" (another engine process has the folder)
  rocCannotWrite,   // the folder or its "zfTrans.cfg" cannot be written (permissions, a read-only volume)
};

class TzfServerTransactionMgr : public TzfBaseTransactionMgr {
 public:
  // Binds the engine's buffer manager and loads "zfTrans.cfg" (it may make the folder read-only).
  explicit TzfServerTransactionMgr(TzfServerFolder* aFolder);
  // Saves and closes "zfTrans.cfg".
  ~TzfServerTransactionMgr() override;
  // A journal of the registered journal class for the next transaction number; nil for an
  // in-memory or read-only folder or without a journal class.
  TzfBaseJournalEngine* CreateJournal() override;

  void stmLoadConfig();
  void stmSaveConfig(bool aClose);
  // Opens "zfTrans.cfg" for writing and exclusively (created when missing, never truncated while
  // another open may hold it) and reads its LSN, or rebuilds it from the table files, into aValue:
  // true when the folder may be written. Otherwise the file is closed and aCause says why (rocHeld
  // or rocCannotWrite, with aReason the text of sfReadOnlyReason).
  bool stmOpenForWriting(TzfLSN& aValue, TzfReadOnlyCause& aCause, UnicodeString& aReason);

  // The folder's rollback journals for commits without a fail-safe journal (made at the first
  // call, shared by the files of its tables); nil for an in-memory folder or without a journal
  // class (nothing would replay them).
  std::shared_ptr<TzfWriteOutJournals> stmWriteOutJournals();

  TzfServerFolder* stmFolder;
  std::unique_ptr<TzfBaseFile> stmConfigFile;
  std::atomic<uint32_t> stmJournalNumber{0};

 private:
  std::mutex stmWriteOutLock;
  std::shared_ptr<TzfWriteOutJournals> stmWriteOut;
  // The journal files of fail-safe commits, kept between them (CreateJournal).
  std::shared_ptr<TzfFailSafeJournalFiles> stmFailSafeFiles;
};

// A swap of table files under one name: the files of a complete new table (the working name
// NewBase) take the name Name; the old table's files under that name (OldBase on disk; none for a
// backup) move aside to Backup first and are deleted last. Extensions: the main file's first.
struct TzfTableSwap {
  UnicodeString Name;
  UnicodeString NewBase;
  std::vector<UnicodeString> NewExts;
  UnicodeString OldBase;  // empty: no old table
  UnicodeString Backup;
  std::vector<UnicodeString> OldExts;
};

// The marker of a running swap, "zfSwap.<Name>" in the folder, written and synced before the first
// rename and removed when the name holds one whole table again. It holds one line per field,
// UTF-8, "<key>=<value>": "name", "new", "newext" (one per file), "old", "backup", "oldext" (one
// per file); at most 64 KiB. While the swap runs its writer holds an exclusive lock on it. A
// folder opened with a marker nobody holds finishes the swap (the new table was complete before
// the marker was written), so a kill at any moment leaves the old table or the new one under the
// name, whole. The finish first checks that the files are in a state the swap itself can leave:
// every new file under its working name or under the name (or under both as one file, a rename
// done as a link that was not unlinked yet); no new file under the name before every old file is
// under the backup name; no old file gone before every new file is under the name. A marker that
// does not read back as such, whose files are in any other state, or whose new table carries
// another name in its "$TableName" stream, is logged and left with the files, none of which is
// touched; an open of a name whose table is missing behind a marker says so
// (sfUnfinishedSwapText).
class TzfTableSwapMarker {
 public:
  // Makes the new table's files and their folder durable, then writes the marker durably and keeps
  // it locked; raises (with nothing left) on failure.
  TzfTableSwapMarker(TzfServerFolder& aFolder, const TzfTableSwap& aSwap);
  // Gives up the lock; a marker not Done stays for the folder's next open to finish the swap.
  ~TzfTableSwapMarker();
  TzfTableSwapMarker(const TzfTableSwapMarker&) = delete;
  TzfTableSwapMarker& operator=(const TzfTableSwapMarker&) = delete;
  // Removes the marker: the name holds one whole table.
  void Done();

  // The marker's text of aSwap and back (false for a text that is not one: keys, names, sizes).
  static std::string Format(const TzfTableSwap& aSwap);
  static bool Parse(const std::string& aText, TzfTableSwap& aSwap);
  static constexpr size_t kMaxBytes = 65536;

 private:
  UnicodeString smFile;
  int smFd = -1;
};

// The marker of a copy job's working table (pack, restructure, backup), "zfCopy.<working name>"
// in the folder. Its text has one line per field: "new" (the working table's base name), "id" (32
// hex digits, random: the job's own), "dev", "ino" and, where the file system records it, "born"
// ("<seconds>.<nanoseconds>") of the working table's main file, "newext" (one per file). It is
// written, synced and locked before the working table is built, with no file identity yet; the
// build, once it has made the files and before it writes any block, puts the id into the table's
// "$CopyID" stream (in the build's own transaction, so that every table that opens after the
// build's write-out carries it) and replaces the marker durably by one with the main file's
// identity. The job removes the marker when the working table is gone or has taken its name, and
// then deletes the "$CopyID" stream of the table that took the name (when it still holds the job's
// id: nothing reads it once the marker is gone, and while the marker is there the stream is what
// tells the working table from one made since under that name). A folder opened
// writable deletes the working table of every marker nobody holds (a killed copy), unless a swap
// marker names it, and only when it is the table the marker was written for: a table that opens
// carries the marker's id; one that does not open (a build or copy cut short, or a table that
// needs its password) has the main file's identity, birth time included; before the marker has
// one, the table's files are all empty. Any other table under the name was made since and stays;
// the marker goes in every case. A table built, deleted or renamed under a name drops the markers
// of that name nobody holds (sfDropStaleCopyMarkers).
class TzfCopyMarker {
 public:
  // The named stream of a working table that holds the marker's id ("$" names are the engine's own:
  // no user can write or list one).
  static constexpr char16_t kIdStream[] = u"$CopyID";
  // Writes the marker of the working table aBase about to be built (files aExts, the main file's
  // first) durably, with a new id, and keeps it locked; raises (with nothing left) on failure.
  TzfCopyMarker(TzfServerFolder& aFolder, const UnicodeString& aBase, const std::vector<UnicodeString>& aExts);
  // Removes the marker and gives up its lock.
  ~TzfCopyMarker();
  TzfCopyMarker(const TzfCopyMarker&) = delete;
  TzfCopyMarker& operator=(const TzfCopyMarker&) = delete;

  // The build of the working table aTable, its files made and none written yet: writes the id into
  // its "$CopyID" stream through aTrans and replaces the marker durably by one with the main file's
  // identity. Raises on failure (the marker is then still the one written first, or, when only
  // its folder's sync failed, the new one, which may not be on the device).
  void Identify(TzfServerRootTable& aTable, TzfBaseTransaction& aTrans);
  // The job's id (what the working table's "$CopyID" stream holds).
  const std::string& Id() const { return cmId; }
  // The marker this thread holds for the table aName of the folder aFolderPath; nullptr when none.
  static TzfCopyMarker* HeldByThisThread(const UnicodeString& aFolderPath, const UnicodeString& aName);

 private:
  UnicodeString cmFolder, cmBase, cmFile;
  std::vector<UnicodeString> cmExts;
  std::string cmId;
  int cmFd = -1;
};

// Whether aName is a named stream a copy of a table's streams leaves out, as the table's own: its
// dictionary ("DICT"), its name ("$TableName") and a working table's id (TzfCopyMarker::kIdStream).
bool zfIsTableOwnStream(const UnicodeString& aName);

class TzfServerFolder : public TzfLockedOptionsExtendableServerObject {
 public:
  // Constructs, enters the engine's list (the caller holds seFoldersPadlock) and runs the second
  // phase; the engine frees it with Free().
  static TzfServerFolder* Create(TzfServerEngine* aServerEngine, const UnicodeString& aPath);
  TzfServerFolder(TzfServerEngine* aServerEngine, const UnicodeString& aPath);
  ~TzfServerFolder() override;
  static const rtl::TClassInfo& ClassInfo();
  const rtl::TClassInfo& ClassType() const override { return ClassInfo(); }
  void AfterConstruction() override;
  void BeforeDestruction() override;
  TzfBaseServerEngine* asoGetServerEngine() override;
  void AddExceptionData(IzfExceptionDataContainer& aContainer) override;

  uint32_t sfTableBuild(bool aOverWrite, const UnicodeString& aTableName, const UnicodeString& aPassword,
                        bool aForServer, TzfDataDictionary* aDictionary, TzfTableScope aTableScope);
  uint32_t sfTableCreate(const UnicodeString& aTableName, const UnicodeString& aPassword, TzfServerRootTable*& aTable,
                         TzfTableScope aTableScope, TzfDataDictionary* aDictionary, bool aForServer);
  uint32_t sfTableDelete(const UnicodeString& aTableName, const TzfUnicodeStrings& aPasswords, bool aForServer);
  uint32_t sfTableEmpty(const UnicodeString& aTableName, const TzfUnicodeStrings& aPasswords, bool aForServer);
  uint32_t sfTableRename(const UnicodeString& aOldName, const UnicodeString& aNewName,
                         const TzfUnicodeStrings& aPasswords, bool aForServer);
  // True when the main file of the closed table aTableName is locked by another open (another
  // process holding the table): an open refused for that is no missing table.
  bool sfTableFileLocked(const UnicodeString& aTableName);
  // 0 when the table exists, else 8712.
  uint32_t sfTableExists(const UnicodeString& aTableName);
  uint32_t sfTableGetDictionary(const UnicodeString& aTableName, const TzfUnicodeStrings& aPasswords, bool aForServer,
                                TzfDataDictionary& aDict, UnicodeString* aPassword);
  uint32_t sfTableGetList(rtl::TStrings& aList);
  uint32_t sfTableMakeUniqueName(const UnicodeString& aBaseName, UnicodeString& aTableName);
  uint32_t sfCloseInactiveTables();
  bool sfIsInactive(bool aIgnoreKeepInMemory, bool aRequestClose);
  // Opens an existing root table of the folder (or answers the open one, pinned by the caller's
  // use): the database unit's seam, used by tests and the fuzz target. A table a complete journal
  // names is refused until the journal is replayed (sfJournalRefusal); an open table of a commit
  // whose write-out failed is closed, when unused, and opened anew.
  uint32_t sfTableOpen(const UnicodeString& aTableName, const TzfUnicodeStrings& aPasswords, bool aForServer,
                       TzfOpenMode aOpenMode, TzfShareMode aShareMode, TzfServerRootTable*& aTable);
  // Whether the open table aTable is to be opened anew from its files when unused: a commit's
  // write-out to it failed and kept its journal, or it was opened for reading only because the
  // folder was and the folder is writable now, or because a file of it could not be written by this
  // process and every file can be now.
  bool sfMustReopen(TzfServerRootTable* aTable);
  // 9218 for an open of aTableName while a cursor still has the table of a failed write-out open:
  // the journal's text when one names it (sfJournalRefusal), else that it opens once unused.
  uint32_t sfKeptTableRefusal(const UnicodeString& aTableName);
  // The extensions of the files of a table of aDictionary, the main file's first.
  std::vector<UnicodeString> sfFileExtensions(TzfDataDictionary& aDictionary);
  // The base name on disk of the table aName (its main file's, letter case as found); aName when
  // there is none.
  UnicodeString sfDiskBaseName(const UnicodeString& aName);
  // Finishes every swap whose marker nobody holds (see TzfTableSwapMarker); never raises.
  void sfFinishSwaps();
  // Deletes the working tables of copies that were killed (see TzfCopyMarker); never raises.
  void sfDropKilledCopies();
  // Removes the copy markers naming the table aTableName that no running copy holds: a table built,
  // deleted or renamed under that name is no working table of theirs. Never raises.
  void sfDropStaleCopyMarkers(const UnicodeString& aTableName);
  // Opens the closed table whose disk base name is aBase read-only, without a password, and reads
  // its named stream aStream into aContent: false when the table does not open (aCode: the open's
  // answer, a password it needs included); true otherwise, aCode being the read's answer (8712:
  // no such stream). A read that raises raises.
  bool sfReadClosedTableStream(const UnicodeString& aBase, const UnicodeString& aStream, TzfMemoryStream& aContent,
                               uint32_t& aCode);
  // What a user is told of a swap of aName that did not finish (its marker is still in the folder):
  // where the old and the new table are; "" when there is no such marker.
  UnicodeString sfUnfinishedSwapText(const UnicodeString& aName);
  // Moves the files of aSwap as far as they are not moved yet and deletes the old table's; raises
  // when a step fails, and before any step when the files are in a state the swap cannot leave or
  // a table it would move under the name does not carry that name in its "$TableName" stream (a
  // marker that is not that swap's).
  void sfFinishSwap(const TzfTableSwap& aSwap);

  // 10501 with the text that says why the folder is read-only: the engine's option, another process
  // holding "zfTrans.cfg" (which one holds it now, when known, and that the next write here takes
  // the folder once it lets go), or a folder that cannot be written (what, and why).
  uint32_t sfReadOnlyRefusal();
  // A folder read-only for any cause but the engine's option decides again: when "zfTrans.cfg" can
  // be had for writing now, the folder becomes writable and does what a writable folder does when
  // it is first opened (finishes swaps, drops the working tables of killed copies, checks the
  // journals). True when the folder is writable.
  bool sfRegainWritable();
  // 0 when the folder may be written (sfRegainWritable), else sfReadOnlyRefusal.
  uint32_t sfRefuseWrite();
  // 0 when no complete journal of the folder names a file of the table aTableName; otherwise 9218
  // with a message naming the table, the journal, what keeps it from being replayed and what will
  // replay it. With aReplay, journals this process may replay are replayed first (sfReplayJournals).
  uint32_t sfJournalRefusal(const UnicodeString& aTableName, bool aReplay);
  // A damaged complete journal (one that is not whole, or does not fit the files it names): the
  // half-written mark is set on every file of each table its whole records name (of every table of
  // the folder when no whole record names a file), once per journal,
  // where this process may write the folder (or may hold it, see sfReplayJournals), so that those
  // tables stay refused until they are recovered, also once the journal is moved away. True when
  // every such file is marked (now or before); a file another open holds, or this process may not
  // write, is passed over (false) and tried again at the next call. Never raises.
  bool sfMarkDamagedJournal(const TzfCompleteJournal& aJournal);
  // sfMarkDamagedJournal for every damaged complete journal of the folder.
  void sfMarkDamagedJournals();
  // Replays the complete journals of the folder where this process may: on a writable folder (after
  // closing the unused tables of a commit whose write-out failed), or on a folder opened read-only
  // because another process held "zfTrans.cfg", when that file can be locked now (never with the
  // engine's read-only option). A journal whose files another open holds stays. True when tried.
  bool sfReplayJournals(std::map<UnicodeString, UnicodeString>* aFailures);

  void LockTables() { sfTablesPadlock.Lock(); }
  void UnlockTables() { sfTablesPadlock.Unlock(); }

  // The table list (under sfTablesPadlock): names compared without regard to case.
  void sfAddTable(const UnicodeString& aName, TzfServerRootTable* aTable);
  void sfRemoveTable(const UnicodeString& aName, TzfServerRootTable* aTable);
  TzfServerRootTable* sfFindTable(const UnicodeString& aName);
  int32_t sfTableCount();
  // The databases open on the folder (the database unit counts them).
  std::atomic<int32_t> sfDatabaseCount{0};
  // The databases open on the folder, in opening order (under sfDatabasesPadlock).
  std::vector<TzfAbstractDatabase*> sfDatabases;

  TzfServerEngine* sfServerEngine;
  UnicodeString sfPath;
  // The folder's device and inode when it was made (sfHasIdentity): another path that leads to the
  // same folder (a symbolic link, "..") finds this object, never a second one.
  bool sfHasIdentity = false;
  uint64_t sfDevice = 0, sfInode = 0;
  bool sfInMemOnly = false;
  // Nothing may be written in the folder. Set at creation; a folder read-only for another cause
  // than the engine's option turns writable when it can take "zfTrans.cfg" (sfRegainWritable),
  // never back.
  std::atomic<bool> sfReadOnly{false};
  std::atomic<TzfReadOnlyCause> sfReadOnlyCause{TzfReadOnlyCause::rocNone};
  // Why the folder is read-only, for the engine's option and a folder that cannot be written (the
  // text of sfReadOnlyRefusal; a held folder's text names the holder of the moment). Changed under
  // sfTablesPadlock once the folder is constructed.
  UnicodeString sfReadOnlyReason;
  bool sfJournalChecked = false;
  // A complete journal of this writable folder is not replayed yet: a fail-safe commit's write-out
  // failed part-way, or the first check left one. Its tables' files may mix old and new blocks until
  // it is replayed, so every open of a table looks for it (sfJournalRefusal) and replays what it
  // can. Not 0 while pending; raised by every journal kept, and cleared only when no complete
  // journal is left and none was kept since the look began. A read-only folder looks at every open.
  std::atomic<uint32_t> sfJournalPending{0};
  // The damaged journals whose tables this process marked half-written (under sfTablesPadlock).
  std::set<UnicodeString> sfMarkedJournals;
  std::unique_ptr<TzfServerTransactionMgr> stTransManager;
  bool sfForceFailSafe = false;
  TzfPadlock sfDatabasesPadlock;
  TzfPadlock sfTablesPadlock;
  bool sfLockedIncDone = false;
  std::atomic<int32_t> sfStructureGeneration{0};

 private:
  // The name in the "$TableName" stream of the table whose disk base name is aBase: true with
  // aStored when it was read, true with aStored empty when the table has none or cannot be read
  // without its password, false when the table does not open.
  bool sfStoredTableName(const UnicodeString& aBase, UnicodeString& aStored);
  // Removes the files a failed build of aTableName made (its dictionary names them); never raises.
  void sfDeleteBuiltFiles(const UnicodeString& aTableName, TzfDataDictionary& aDictionary);
  // Closes an open root table when it is unused; true when it was freed.
  bool sfCloseWhenUnused(TzfServerRootTable* aTable, bool aIgnoreKeepInMemory, bool aRequestClose);
  UnicodeString sfStripExtension(const UnicodeString& aName);
  // Opens the root table aName from its files (a folder opened read-only looks for a journal naming
  // it with the files locked, and again without them when one does; gone at that second look, the
  // table is opened again, at most three times in all, then refused: 10245 when the first look
  // met a journal its writer held, else 9218 that it was being put right); aTable is the open table.
  uint32_t sfOpenFromDisk(const UnicodeString& aName, const TzfUnicodeStrings& aPasswords, bool aForServer,
                          TzfOpenMode aOpenMode, TzfShareMode aShareMode, TzfServerRootTable*& aTable);
  std::map<UnicodeString, std::pair<UnicodeString, TzfServerRootTable*>> sfTables;  // upper-cased key
  bool sfInEngine = false;
};

}  // namespace zf
