// The recovery tool's main window, TfrmMain, and the recover run it drives.
//
// The window starts the engine, shows its statistics in a two-column list refreshed by a 1000 ms
// timer (headless, where no window must be shown first, the first tick comes at once), and on the
// first tick takes the table file (the first parameter, else the open dialog), opens its folder as
// a database and starts the engine's recover of the table. Later ticks poll the task and move the
// progress bar (blocks read of all blocks). A task that ends with an error deletes the partial
// recovered and failed tables it made (see DeletePartialTables). When the task has finished
// without error, the completion pass counts the source's records through its record engine (the
// count takes no key of the damaged table's indexes; a source that cannot be counted, or whose
// stored count cannot be true, has an unknown count), opens the failed and recovered tables, logs
// the counts, copies the failed records back into the recovered table where it can (in fail-safe
// transactions of a few records, each record in a level of its own: a record the table or the
// dataset refuses stays in the failed table only; any other failure, a full disk say, takes back
// the records not yet committed and stops the pass, whose line then counts the recovered table),
// and renames: the failed table to its name + "_" + stamp (or deletes it when empty), the source
// to N + "_Backup_" + stamp (moving its files only when the engine cannot read its dictionary or
// index header), the recovered table to N. The stamp is the time before the walk, or the first
// later second whose two names no file of the folder bears. Before the walk every name the run will
// give a table is checked as a table's name (refused with exit 2, naming it and why), and a table
// of the folder under the recovered or the failed table's name refuses the run (exit 1): the
// engine never builds over it. From the walk to the last rename the folder holds the record of
// the run's tables (zfRecoverRenames), each by name and by file: a run on N that finds N missing
// and the record's two tables there finishes the second rename; one that finds N as the record's
// source deletes the recovered and failed tables of that stopped run first. A rename that fails
// leaves the table under its old name or, when its files moved, the table takes the new one. A
// failed pass logs where each table is left.
//
// Every step is logged (the engine's event log, and each line through the application, which a
// headless run prints); lines marked "box" in the run's table are also shown in a modal box when
// the program has no parameters. Every ending path releases the window; its destruction flushes
// the log and sets the exit code: 0 only after "Recover operation has been finalized successfully.
// Terminating...", which a run says only with the recovered table and the backup carrying their
// files' names and its record of the renames removed (else the error, what the user must do, the
// record kept where it can be, 1), 2 when there is no table file (missing, not of the extension "dvl7", empty, or
// shorter than two blocks, its header's block size or else the smallest) or a name the run would
// give a table is no valid table name, 1 for every other failure, a cancelled task included.
//
// The window refuses to close while the task runs (and cancels it) and while the completion pass
// runs (it has nothing to cancel, and stopping between renames would leave them half done).
//
// A file given as a symbolic link is resolved to the real file first: every table is made and
// renamed beside it. A link whose file is missing stands for the file where its target would be,
// so that a run stopped between its renames is finished through the link too (a line says where
// the link leads).
//
// Everything here runs on the thread of the application's event loop.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/gui/guiForms.h"
#include "platform/rtl/rtlDateTime.h"
#include "tool/zfRecoverEngine.h"
#include "tool/zfRecoverRenames.h"

namespace zf {

inline constexpr int zfRecoverExitSuccess = 0;
inline constexpr int zfRecoverExitFailure = 1;
inline constexpr int zfRecoverExitNoTable = 2;  // missing, wrong extension, empty or too short, nothing to
                                                // ask, or a name the run would make is invalid

// The extension of the table files the tool recovers (the engine's TableExtension).
inline constexpr const char16_t* zfRecoverTableExtension = u"dvl7";

enum TzfRecoverState : uint8_t {
  rsStarting,    // form created, engine not yet started
  rsWaiting,     // engine started, timer on, waiting for the first tick
  rsRunning,     // recover task running
  rsFinalising,  // completion pass
  rsEnding       // window released
};

// The stored look of the main window: caption "zfRecover", client 744 x 572, columns "Name" and
// "Value", 1000 ms timer, the open dialog's filter and default suffix.
gui::TFormResource zfRecoverFormResource();

class TfrmMain {
 public:
  // Creates the main form of aApp from aResource (the stored one; tests shorten its tick) and runs
  // FormCreate. aApp and aEngine outlive the window.
  TfrmMain(gui::TApplication& aApp, TzfRecoverEngine& aEngine,
           const gui::TFormResource& aResource = zfRecoverFormResource());
  TfrmMain(const TfrmMain&) = delete;
  TfrmMain& operator=(const TfrmMain&) = delete;
  ~TfrmMain();

  // Starts the engine and the statistics display; a failure is logged and ends the run.
  void FormCreate();
  // aCanClose := no task and no completion pass running; a running task is cancelled. A close
  // before the first tick ends the run with one line saying nothing was changed.
  void FormCloseQuery(bool& aCanClose);
  // Flushes the event log and hands the exit code to the application.
  void FormDestroy();
  void PrepareStats();
  void RefreshStats();
  void tmrUpdateTimer();

  gui::TForm& Form() const { return FForm; }
  TzfRecoverState State() const { return FState; }
  int ExitCode() const { return FExitCode; }
  bool TaskRunning() const { return FTask != nullptr; }

  // The time of the rename stamp (local time, read before the walk; a test sets a fixed one).
  std::function<TDateTime()> Now = [] { return rtl::Now(); };
  // A sound table of the same kind as the one recovered (--layout), whose header and dictionary
  // stand in for the table's own where those cannot be read; empty: none.
  std::string LayoutDonor;
  // The program's path, from which the event log's name is made.
  static UnicodeString ProgramPath();

 private:
  void FirstTick();
  void PollingTick();
  void CompletionPass(const TzfTaskStatus& aStatus);
  // Counts, puts back and renames (see the header's paragraph); raises on failure. False when every
  // rename is done but a stored name could not be put right (PutTableNameRight, PutBackupNameRight):
  // the run is no success.
  bool Finalize();
  // Puts the failed table's records back into the recovered table, which holds aRecovered, and
  // answers how many, aWithoutBlobs of them records that lost a memo or BLOB (FLostBlobRecords) or
  // come back without one that may be another record's (FDoubtedBlobs); a
  // record the table refuses stays out and the put-back goes on; a slot that held no record that
  // could be read back (FUntrustedRecords) is never put back. On any other failure the put-back
  // stops, its line is logged (LogRecordsPutBack, of aFailed) and the failure is raised again.
  int32_t PutBackFailedRecords(int32_t aRecovered, int32_t aFailed, int32_t& aWithoutBlobs);
  // After a put-back that stopped on a failure: the line saying how many of the aFailed records
  // were put back, counted from the closed recovered table (its records less the aRecovered it
  // held before); when it cannot be counted, a line says why and aCommitted (the records whose
  // commit answered success) stands.
  void LogRecordsPutBack(int32_t aRecovered, int32_t aFailed, int32_t aCommitted);
  // After a failed completion pass: one line per table of the run with the name it has now.
  void LogWhereTablesAre();
  // After a task that ended with an error: the recovered and failed tables it made are deleted
  // (their records are copies of the source's, which the walk never changes, and the next run
  // makes them anew; deleting them gives back the room a full disk needs); the source's name and
  // every table that cannot be deleted are logged.
  void DeletePartialTables();
  // For a table file that is missing: when the record of an earlier run's renames names a backup
  // and a recovered table that are both there, that run stopped between its renames; its second
  // rename is done now and the run ends (0, or 1 when the rename fails). False: no such record.
  bool FinishEarlierRenames(const UnicodeString& aFileName);
  // For a table file under the name: when the record of an earlier run names this very file as its
  // recovered table and its backup is still there, that run stopped after its last rename (the
  // write of the table's name may wait for its journal): the folder is opened, which replays it,
  // the table opened, and the run ends (0, or 1 when the table does not open or another process
  // holds the folder, the record kept). The names stored in the table and the backup are put right
  // where the stopped rename left the old ones (EndEarlierRun). False: no such record.
  bool FinishEarlierLastRename(const UnicodeString& aFileName);
  // Reads the record of renames of table file aFileName: true when it is an earlier run's on that
  // table whose backup, and whose recovered table (the file aFileName with aUnderTheName, else
  // the file under the recovered name the record gives), are the files it names; aStale when the
  // record is one of a run on that table but those files are not.
  bool MatchEarlierRun(const UnicodeString& aFileName, bool aUnderTheName, TzfRecoverRenames& aRenames, bool& aStale);
  // Before this run ends the earlier one: refused (false, the run ended) while another process
  // holds the folder; else logs aLine and where that run's failed table is.
  bool TakeOverEarlierRun(const UnicodeString& aFileName, const TzfRecoverRenames& aRenames,
                          const UnicodeString& aLine);
  // Where another process holds the folder of table file aFileName (a run that wrote the record
  // of renames may still be running): logs so and ends the run (1), touching nothing. True then.
  bool RefusedWhileFolderHeld(const UnicodeString& aFileName);
  // Takes the folder's "zfTrans.cfg" for this run's own (removed when the engine goes) when the
  // record says the earlier run made it and it is still that file.
  void AdoptEarlierConfig(const UnicodeString& aFolder, const TzfRecoverRenames& aRenames);
  // The name stored in table aName (the recovered table, under the name) made its own where it holds
  // another (TzfRecoverEngine::PutStoredTableName). False when it cannot be: the error is logged
  // (the caller says what the user must do, LogRunAgain); the record of the renames is to stay.
  bool PutTableNameRight(const UnicodeString& aName);
  // For the backup aBackup of a run: the name stored in it made the backup's where it
  // holds another (a rename whose write of the name was stopped, or could not be made, leaves the
  // source's). A backup the engine cannot open for its damage (the damaged input, which no program
  // opens) stays as it is, with a line when aSayDamage. False when the name could not be put right
  // for any other cause (its file without a write bit, a failed write, another process holding
  // it): the error is logged (the caller says what the user must do); the record is to stay.
  bool PutBackupNameRight(const UnicodeString& aBackup, bool aSayDamage);
  // Ends an earlier run on table aName (under the name now) that the record aRecord names: the names
  // stored in the table and its backup are put right, its "zfTrans.cfg" goes as this run's own, the
  // record is removed, and this run ends with exit 0; where a name cannot be put right or the record
  // cannot be removed, with exit 1, the record kept where it can be, and what the user must do.
  void EndEarlierRun(const UnicodeString& aFolder, const UnicodeString& aName, const TzfRecoverRenames& aRenames,
                     const UnicodeString& aRecord);
  // After a failure that keeps the record of the renames of table aName (the renames are done, a name
  // or the record could not be put right): the line saying what the user must do.
  void LogRunAgain(const UnicodeString& aName);
  // For a table file that is missing and no record of renames: logs where the recovered table and
  // the backups of an earlier run of the same name are, when there are both.
  void LogTablesOfEarlierRecover(const UnicodeString& aFileName);
  // The record of this run's tables (see zfRecoverRenames): the backup's name and the source's
  // file, the recovered table, and the failed table under aFailedName ("" its unstamped name).
  TzfRecoverRenames RunRecord(const UnicodeString& aFailedName);
  // Renames a table of the run; when the rename raises but the table's files moved all the same
  // (its name waits for a journal's replay), the table takes the new name before the raise goes on.
  void RenameRunTable(TzfRecoverTable& aTable, const UnicodeString& aNewName);
  // For a table file under the name: when the record of an earlier run names this very file as the
  // source it was to rename, that run stopped before its renames, and the recovered and failed
  // tables it names that are still its files (the same identity) are deleted (their records are
  // copies of the source's, which this run makes anew); each is logged. False when one of them
  // could not be deleted (the record is to stay for a later run); aRunning then says what another
  // process holds ("its folder", "its table <name>": a recover of the table that may still run),
  // and nothing was deleted where it is the folder.
  bool DropStoppedRunTables(const UnicodeString& aFileName, UnicodeString& aRunning);
  // Removes the record of the renames; a failure is logged (with aPriority) and answers false.
  // aAtEnd: as the run's last step, once the engine is gone (TzfRecoverEngine::RemoveRecordAtEnd):
  // the timer is stopped first, and nothing of the engine but its log is used after it.
  bool RemoveRenamesRecord(const UnicodeString& aRecord, bool aAtEnd = false, TzfLogPriority aPriority = lpWarn);
  // The last step of a run whose renames are all done and whose names are right: the record of the
  // renames aRecord of table aName removed at the end (RemoveRenamesRecord). False when it is left:
  // the run is no success (a later run on the table would take it for a run that stopped after its
  // last rename); the lines say so and what the user must do, and the run has ended (1).
  bool RemoveRecordOfDoneRun(const UnicodeString& aRecord, const UnicodeString& aName);
  // Writes the line to the event log and through the application; with aBox and no parameters,
  // shows it in a box too.
  void Log(TzfLogPriority aPriority, const UnicodeString& aText, bool aBox);
  // After the walk through a layout donor: the table's reads go to its own file again.
  void DropStandIns();
  // After the walk through a layout donor: the record count of the table's own header, read with
  // the donor's dictionary alone standing in (FOwnCount; -1 where the header does not read whole).
  void CountThroughDonorDictionary();
  // Timer off, the exit code kept, the window released.
  void End(int aExitCode);

  gui::TApplication& FApp;
  TzfRecoverEngine& FEngine;
  gui::TForm& FForm;
  std::unique_ptr<TzfRecoverTask> FTask;  // TaskInfo
  TzfRecoverState FState = rsStarting;
  int FExitCode = zfRecoverExitFailure;
  bool FFailedDeleted = false;  // the empty failed table is gone
  bool FCloseAsked = false;     // a close (the window's button, a signal) cancelled the task
  bool FStandIns = false;       // the walk reads the table with the layout donor's blocks
  // The table file the donor's blocks stand in for, and those blocks (its block 0 first).
  UnicodeString FStandInPath;
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> FStandInBlocks;
  int64_t FOwnCount = -1;  // CountThroughDonorDictionary's count; -1: none
  UnicodeString FFolder;        // the table file's folder (with its trailing '/')
  UnicodeString FStamp;         // the stamp of the backup's and the failed table's names
  // The failed table's records that lost a memo or BLOB the walk could not read whole (their
  // RecordRef, sorted), as the task told at its end.
  std::vector<int64_t> FLostBlobRecords;
  // The failed table's slots of damaged blocks that held no record that could be read back (their
  // RecordRef, sorted): never put back.
  std::vector<int64_t> FUntrustedRecords;
  // The failed table's records' memos and BLOBs that may be another record's (RecordRef and field,
  // sorted): a record put back comes back without them.
  std::vector<std::pair<int64_t, int32_t>> FDoubtedBlobs;
};

}  // namespace zf
