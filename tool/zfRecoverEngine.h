// The engine side of one recover run, as the recovery tool's main window drives it: the started
// server engine with its statistics, the database on the damaged table's folder, the recover task,
// the three tables of the completion pass and the event log.
//
// The window (frmRecoverMain) knows only these classes; zfRecoverComponents implements them with
// the engine's client components, and the window's tests with fakes that need no table files.
// Every operation raises on failure (the engine's and the client's exceptions pass through); the
// window turns each failure into its log line.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "dictionary/zfsdAbstractSession.h"
#include "foundation/zfllComponent.h"

namespace zf {

// A running recover task. Destroying it frees the engine's task handle (a task still running is
// cancelled and waited for first).
class TzfRecoverTask {
 public:
  TzfRecoverTask() = default;
  TzfRecoverTask(const TzfRecoverTask&) = delete;
  TzfRecoverTask& operator=(const TzfRecoverTask&) = delete;
  virtual ~TzfRecoverTask() = default;

  // The finished flag and a copy of the status; answers the engine's code (a non-zero status code
  // also becomes the calling thread's last converted exception, so raising for it shows its text).
  virtual uint32_t GetStatus(bool& aCompleted, TzfTaskStatus& aStatus) = 0;
  // Asks the task to stop; the answer is not checked.
  virtual uint32_t Cancel() = 0;
  // aProc runs once when the task has finished, possibly on another thread (at once when it
  // already has); nullptr removes it. A task that cannot tell never calls it.
  virtual void SetOnFinished(std::function<void()> aProc) = 0;
  // Once the task has ended without an error: the references (RecordRef) of the failed table's
  // records that lost a memo or BLOB the walk could not read whole, sorted; empty when there are
  // none or the task cannot tell.
  virtual std::vector<int64_t> LostBlobRecords() { return {}; }
  // Likewise, the failed table's records that are slots of damaged blocks holding no record that
  // could be read back: they are never put back.
  virtual std::vector<int64_t> UntrustedRecords() { return {}; }
  // Likewise, the failed table's records (reference, field) whose memo or BLOB may be another
  // record's (a half-written table's BLOB in a block of a later commit than its records): the
  // failed table keeps it, a put-back record comes back without it. Sorted.
  virtual std::vector<std::pair<int64_t, int32_t>> DoubtedBlobs() { return {}; }
};

// One table of the run, as a table dataset: opened by name in the database's folder, read in
// storage order, written through its fields by position.
class TzfRecoverTable {
 public:
  TzfRecoverTable() = default;
  TzfRecoverTable(const TzfRecoverTable&) = delete;
  TzfRecoverTable& operator=(const TzfRecoverTable&) = delete;
  virtual ~TzfRecoverTable() = default;

  virtual UnicodeString TableName() const = 0;
  virtual void SetTableName(const UnicodeString& aName) = 0;
  virtual void Open() = 0;
  // Closing a table that is not open does nothing.
  virtual void Close() = 0;
  // Sets a named option on the open table's engine cursor; the engine's answer is not checked.
  virtual void SetCursorOption(const UnicodeString& aName, const UnicodeString& aValue) = 0;
  virtual int32_t RecordCount() = 0;
  // The closed table's records as its record engine counts them, through a read-only engine
  // cursor of its own: the count takes no key of the table's indexes (a damaged source's indexes
  // cannot be trusted); the open reads the headers of those it can open, and those it cannot stay
  // unused. The count is a stored word: one beyond what the blocks of its record file can hold
  // (past the header, each at most its bytes over the fewest bytes a record takes) raises.
  virtual int32_t CountByRecordEngine() = 0;
  // True when the open table has no current record.
  virtual bool IsEmpty() = 0;
  virtual void First() = 0;
  virtual void Next() = 0;
  virtual bool Eof() = 0;
  // A new record in insert state; Post writes it, Cancel drops it.
  virtual void Insert() = 0;
  virtual void Post() = 0;
  virtual void Cancel() = 0;
  virtual int32_t FieldCount() = 0;
  virtual bool FieldReadOnly(int32_t aIndex) = 0;
  // Assigns field aIndex of aSource's current record to field aIndex of this table's record.
  virtual void AssignField(int32_t aIndex, TzfRecoverTable& aSource) = 0;
  // Sets field aIndex of this table's record (in insert state) to NULL.
  virtual void ClearField(int32_t aIndex) = 0;
  // The open table's current record's reference (its place in the table); 0 without one. Never
  // raises.
  virtual int64_t RecordRef() = 0;
  // Renames the closed table's files; TableName follows.
  virtual void RenameTable(const UnicodeString& aNewName) = 0;
  // Deletes the closed table's files.
  virtual void DeleteTable() = 0;
};

class TzfRecoverEngine {
 public:
  TzfRecoverEngine() = default;
  TzfRecoverEngine(const TzfRecoverEngine&) = delete;
  TzfRecoverEngine& operator=(const TzfRecoverEngine&) = delete;
  virtual ~TzfRecoverEngine() = default;

  // The event log's file (set before Start).
  virtual void SetLogFileName(const UnicodeString& aFileName) = 0;
  // Opens the server engine.
  virtual void Start() = 0;
  virtual void GetStatsCaptions(std::vector<UnicodeString>& aList) = 0;
  virtual void GetStatsValues(std::vector<UnicodeString>& aList) = 0;
  virtual bool DatabaseActive() = 0;
  // Points the database at a folder and opens it (opening its session first).
  virtual void OpenDatabase(const UnicodeString& aAliasPath) = 0;
  // Starts the engine's recover of a table of the open database; never answers nullptr.
  virtual std::unique_ptr<TzfRecoverTask> RecoverTable(const UnicodeString& aTableName,
                                                       const UnicodeString& aPassword) = 0;
  // Renames the files of table aOldName in the database's folder to aNewName without opening it,
  // for a damaged table whose own dictionary cannot be read: its main file, and the further files
  // that the dictionary of aLayoutTable names (a recovered table has its source's dictionary). A
  // file already under a new name is never replaced, a file another process holds is never moved
  // (10245); on failure the files moved are moved back.
  virtual void MoveTableFiles(const UnicodeString& aOldName, const UnicodeString& aNewName,
                              const UnicodeString& aLayoutTable) = 0;
  // Deletes the files of table aName in the database's folder without opening it, for a table
  // whose build was stopped (it may not open): its main file and the further files that the
  // dictionary of aLayoutTable names (the main file alone when that cannot be read). A file
  // another process holds is never deleted (10245, and none is).
  virtual void DeleteTableFiles(const UnicodeString& aName, const UnicodeString& aLayoutTable) = 0;
  // Puts the closed table aName of the database's folder on the device: each of its files (the
  // main file and the further files its dictionary names) synced, then the folder, so that their
  // contents and their names outlast a power loss. Raises with the file and the system's error,
  // also for a write-back of one of those files or of the folder that failed earlier in the process
  // (zfWriteBackFailures: a deferred flush, a folder sync), which the syncs here would not see.
  virtual void SyncTableFiles(const UnicodeString& aName) = 0;
  // For table aName that is to be deleted rather than kept (an empty failed table): raises as
  // SyncTableFiles for a write of its files, or a sync of the folder, that failed earlier in the
  // process (the deferred flushes of its commits made first), without syncing anything. A failed
  // write of a table the run made is an error of the run, whether or not the table is kept.
  virtual void CheckTableWrites(const UnicodeString& aName) = 0;
  // Writes aName into the "$TableName" stream of the closed table aName of the database's folder
  // where it holds another name (a rename stopped before its journalled write of the name was
  // complete leaves the old one, which a program that verifies table names refuses); nothing when
  // it holds aName.
  virtual void PutStoredTableName(const UnicodeString& aName) = 0;
  // Closes the tables of the database's folder that no cursor holds (their cached blocks go).
  virtual void CloseInactiveTables() {}
  // A transaction of the open database whose commit goes through its folder's journal: a commit
  // whose write-out fails part-way leaves the tables to the journal's replay, which puts them back
  // whole (as before the commit, or as after it), never with part of its changes.
  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;
  // Rolls the running transaction back; with none running it does nothing.
  virtual void Rollback() = 0;
  virtual TzfRecoverTable& Source() = 0;
  virtual TzfRecoverTable& Failed() = 0;
  virtual TzfRecoverTable& Recovered() = 0;
  // Whether the database's open made its folder's "zfTrans.cfg" (removed once the engine is gone).
  virtual bool MadeFolderConfig() { return false; }
  // Takes the folder's "zfTrans.cfg", which an earlier run's open made, for this engine's own: it is
  // removed as the engine's own is.
  virtual void AdoptFolderConfig(const UnicodeString& aFolder) {}
  // Removes the record of renames aRecord (zfRemoveRecoverRenames) as the run's last step: once the
  // engine is gone and its "zfTrans.cfg" removed, so that a run killed before then is known to the
  // next one by its record; nothing but the log is used after it. Raises when the record cannot be
  // removed (the window then fails the run). Here: at once.
  virtual void RemoveRecordAtEnd(const UnicodeString& aRecord);
  // One line of the event log: message number 0, category "default", now, the log's own bias.
  virtual void Log(TzfLogPriority aPriority, const UnicodeString& aText) = 0;
  // Switches the event log's cache off, which writes out every pending line.
  virtual void FlushLog() = 0;
};

}  // namespace zf
