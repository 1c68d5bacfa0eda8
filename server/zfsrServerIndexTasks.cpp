/*
 * Runs long table jobs as tasks on their own threads: an index rebuild, a checksum check and a
 * record count, plus the database calls that launch the first two. Such a call checks its
 * arguments, opens a private database with an exclusive cursor, passes both to a task object and
 * has LaunchTask start the thread. From then on the task owns the pair and frees it at the end of
 * its run, or in its destructor if it never ran. Execute publishes progress and the final code
 * through MakeSnapshot. The count instead borrows its cursor, so cursor and task point at each
 * other and those links are cut under a lock.
 */
#include "server/zfsrServerIndexTasks.h"

#include <algorithm>
#include <vector>

#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdSimpleLock.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "foundation/zfllUtils.h"
#include "index/zfsdKeyEngineBase.h"
#include "index/zfseIndicesEngineKind.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerFolder.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTableCursor.h"
#include "server/zfsrServerTransaction.h"
#include "storage/zfsrEncryptionEngineBase.h"
#include "storage/zfsrFile.h"
#include "storage/zfsrRecordEngineBase.h"
#include "storage/zfsrTimeoutHandling.h"

namespace zf {

namespace {

constexpr uint32_t kChecksumDeadlineMs = 86400000;  // the checksum run's own deadline: 24 hours
constexpr uint32_t kSnapshotEvery = 10;             // records between two snapshots of a rebuild

// Ends a successful begin of a cursor's content lock when the scope is left.
struct TContentLockScope {
  // Create this only after sbcBeginContentLock returned 0: the destructor ends the lock without
  // asking, also when an exception leaves the scope.
  TzfServerTableCursor& Cursor;
  ~TContentLockScope() { Cursor.sbcEndContentLock(); }
};

// Raised inside a job's walk when the task was cancelled.
[[noreturn]] void RaiseAborted() { throw EzfServerEngineException(zfErrUpdateAborted); }

}  // namespace

// Both links are cleared before anything is freed, so a second call finds null and does nothing.
// The tasks rely on that, as they free at the end of the run and again in the destructor. The
// cursor goes first because it was opened in that database.
void TzfTaskJobLinks::Free() {
  TzfServerTableCursor* cursor = Cursor;
  TzfServerDatabase* database = Database;
  Cursor = nullptr;
  Database = nullptr;
  if (cursor) cursor->Free();
  if (database) database->Free();
}

// ---- index rebuild ----------------------------------------------------------------------------

const rtl::TClassInfo& TzfBaseServerRebuildIndexTaskInfo::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfBaseServerRebuildIndexTaskInfo", &TzfServerTaskInfo::ClassInfo()};
  return info;
}

// The record count read here becomes the total for the progress display. The cursor is
// dereferenced before the body runs, so it must be open and not null.
TzfBaseServerRebuildIndexTaskInfo::TzfBaseServerRebuildIndexTaskInfo(TzfServerTableCursor* aCursor, int32_t aIndexID)
    : TzfServerTaskInfo(aCursor->asoSession, aCursor->Table()->sbtRecordEngine->GetRecordCount(nullptr)),
      riiCursor(aCursor),
      riiIndexID(aIndexID) {}

// Works as a chain in which each step runs only while riiError is 0: start the transaction, lock
// the content, walk the records, enter the final step, commit. Errors and exceptions both end up
// in riiError, so the rollback and the last snapshot have one place to look.
void TzfBaseServerRebuildIndexTaskInfo::Execute() {
  riiError = 0;
  riiRecordsRead = riiRecordsWritten = 0;
  riiTransactionStarted = false;
  // This belongs to the cursor, so it may be used only until AfterRun, where a derived class can
  // free the cursor.
  TzfServerTransContext& context = *riiCursor->stcTransContext();
  try {
    // Fail-safe for a stored table: a commit that fails part-way or a process that dies in it
    // leaves the old index or the whole new one (the folder's journal is replayed at its next open).
    const bool persistent = riiCursor->Table()->sbtRoot->srtTableScope == tsPersistent;
    riiError = context.stcTransactionStart(persistent, false, !persistent, false, false);
    // Remembered apart from riiError, because a later failure needs a rollback while a failed
    // start has nothing to roll back.
    riiTransactionStarted = riiError == 0;
    if (riiError == 0) riiError = riiCursor->sbcBeginContentLock(true, false);
    if (riiError == 0) {
      // The lock ends with this block, thus before the commit, and before the rollback when the
      // walk throws.
      TContentLockScope end{*riiCursor};
      // The records in the record engine's order, through no index.
      riiError = riiCursor->sbcSwitchToIndex(UnicodeString(), -1, false);
      if (riiError == 0)
        riiCursor->stcRebuildIndexes(context.Transaction(), riiIndexID, [this] {
          ++riiRecordsRead;
          // With an interval of 10, snapshots come at records 10, 20, 30 and so on. The callback
          // returns nothing, so a cancel has to leave the walk as an exception, which the catch
          // below turns into a code.
          if (riiRecordsRead % kSnapshotEvery == 0 && MakeSnapshot(riiRecordsRead, riiRecordsWritten, 0))
            RaiseAborted();
        });
    }
    // A cancel that comes from here on no longer stops the rebuild: its status reports the commit.
    if (riiError == 0 && !EnterFinalStep()) riiError = zfErrUpdateAborted;
    if (riiError == 0) {
      // The written count stays 0 during the walk and jumps to the read count once the commit has
      // succeeded. A failed commit leaves riiTransactionStarted true, so the rollback below still
      // runs.
      riiError = context.stcTransactionCommit();
      if (riiError == 0) {
        riiRecordsWritten = riiRecordsRead;
        riiTransactionStarted = false;
      }
    }
  } catch (const std::exception& e) {
    riiError = asoConvertException(e);
  }
  // Whatever stopped the rebuild, the index goes back to what it was.
  if (riiError != 0 && riiTransactionStarted && context.Transaction()) context.stcTransactionRollback();
  if (riiError == 0 && MakeSnapshot(riiRecordsRead, riiRecordsWritten, 0)) riiError = zfErrUpdateAborted;
  // Comes before the last snapshot, so the exclusive cursor is already released when the final
  // code is published.
  AfterRun();
  MakeSnapshot(riiRecordsRead, riiRecordsWritten, riiError);
}

const rtl::TClassInfo& TzfServerRebuildIndexTaskInfo::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfServerRebuildIndexTaskInfo", &TzfBaseServerRebuildIndexTaskInfo::ClassInfo()};
  return info;
}

// Takes over the database and the cursor, so the creator must drop its own links afterwards. If
// the base constructor throws, nothing has been taken over yet and the creator still has to free
// them.
TzfServerRebuildIndexTaskInfo::TzfServerRebuildIndexTaskInfo(TzfServerDatabase* aDatabase,
                                                             TzfServerTableCursor* aCursor, int32_t aIndexID)
    : TzfBaseServerRebuildIndexTaskInfo(aCursor, aIndexID) {
  riiDatabase = aDatabase;
  riiJob.Database = aDatabase;
  riiJob.Cursor = aCursor;
}

// Matters for a task whose thread never ran; after a run the links are already null.
TzfServerRebuildIndexTaskInfo::~TzfServerRebuildIndexTaskInfo() { riiJob.Free(); }

void TzfServerRebuildIndexTaskInfo::AfterRun() { riiJob.Free(); }

// ---- checksum ---------------------------------------------------------------------------------

namespace {

// Gives the total for the checksum's progress. Execute adds up the same fiUsedBlocks file by file,
// so a full run ends exactly at this number.
uint32_t UsedBlocksOf(TzfServerRootTable& aTable) {
  uint32_t total = 0;
  for (auto& f : aTable.srtFiles)
    if (f) total += f->fiUsedBlocks;
  return total;
}

}  // namespace

const rtl::TClassInfo& TzfServerVerifyChecksumTaskInfo::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfServerVerifyChecksumTaskInfo", &TzfServerTaskInfo::ClassInfo()};
  return info;
}

TzfServerVerifyChecksumTaskInfo::TzfServerVerifyChecksumTaskInfo(TzfServerDatabase* aDatabase,
                                                                 TzfServerTableCursor* aCursor, bool aRaw,
                                                                 bool aForceRecheck)
    : TzfServerTaskInfo(aCursor->asoSession, UsedBlocksOf(*aCursor->Table()->sbtRoot)),
      vctiRaw(aRaw),
      vctiForceRecheck(aForceRecheck),
      vctiTable(aCursor->Table()->sbtRoot) {
  vctiJob.Database = aDatabase;
  vctiJob.Cursor = aCursor;
}

TzfServerVerifyChecksumTaskInfo::~TzfServerVerifyChecksumTaskInfo() { vctiJob.Free(); }

// Recomputes the checksum of one file over blocks 1 to used - 1 and compares it with the stored
// one; block 0 is left out. The caller must have set vctiChecksum to zeros of the file's checksum
// size. A mismatch is reported by an exception.
void TzfServerVerifyChecksumTaskInfo::ChecksumFile(TzfBaseFile& aFile) {
  const uint32_t used = aFile.fiUsedBlocks;
  // With at most block 0 in use there is nothing to add up, and the verified mark stays as it was.
  if (used <= 1) return;
  const uint32_t bytes = aFile.PhysicalBlockBytes();
  const TzfEncryptionEngineClass& engine = aFile.fiEncryptionEngine->ClassType();
  TzfBlockNumber last = 0;
  // Shared by both walks: a null aCookie selects the block's own bytes as input, otherwise the
  // cookie is used.
  auto fold = [&](TzfBlockNumber aBlockNr, PzfBlock aBlock, const TzfByteDynArray* aCookie) {
    last = aBlockNr;
    // A block that cannot be read adds nothing: the comparison then fails.
    if (aBlockNr > 0 && aBlock) {
      if (aCookie)
        engine.AddChecksumForCookie(*aCookie, aBlockNr, vctiChecksum);
      else
        engine.AddChecksumForBlock(aBlock, bytes, aBlockNr, vctiChecksum);
    }
    // With 4 used blocks the walk stops at block 3, since 3 + 1 >= 4; blocks past the used range
    // must not enter the sum.
    return aBlockNr + 1 >= used ? birStop : birContinue;
  };
  if (vctiRaw)
    aFile.IterateBlocksRaw(nullptr, [&](void*, TzfBlockNumber n, PzfBlock b, const TzfBlockReadFailure*) {
      return fold(n, b, nullptr);
    });
  else
    aFile.IterateBlockCookies(nullptr, [&](void*, TzfBlockNumber n, PzfBlock b, const TzfByteDynArray& aCookie,
                                           const TzfBlockReadFailure*) { return fold(n, b, &aCookie); });
  // A file shorter than its used blocks did not hand out every block.
  const bool whole = last + 1 >= used;
  // With 4 used blocks and a walk that ended after block 2, 3 >= 4 is false and the file fails
  // whatever the sums say. The result is stored before the throw, so a failed recheck also removes
  // an earlier verified mark.
  aFile.fiCheckSumVerified = whole && zfCompareBytes(vctiChecksum, aFile.fiChecksum) == 0;
  if (!aFile.fiCheckSumVerified) throw EzfServerEngineException(zfErrHeaderCorrupt);
}

void TzfServerVerifyChecksumTaskInfo::Execute() {
  vctiCount = 0;
  vctiError = 0;
  zfSetTimeout(kChecksumDeadlineMs, true);
  // Paired with the resume after the loop. Errors from a file are caught inside the loop, so they
  // cannot skip it.
  zfSuspendTimeout();
  for (auto& f : vctiTable->srtFiles) {
    if (!f) continue;
    TzfBaseFile& file = *f;
    try {
      // Starts from zeros for each file; a remainder of the previous file would spoil the
      // comparison.
      vctiChecksum.assign(file.fiCheckSumSize, 0);
      // Files without a checksum are passed over, and so are those already verified unless a
      // recheck is forced.
      if (file.fiCheckSumSize != 0 && (!file.fiCheckSumVerified || vctiForceRecheck)) ChecksumFile(file);
    } catch (const std::exception& e) {
      vctiError = asoConvertException(e);
    }
    // Skipped and failed files count too, which keeps the progress in line with the total from the
    // constructor.
    vctiCount += file.fiUsedBlocks;
    if (vctiError != 0 || Cancelled()) break;
    MakeSnapshot(vctiCount, vctiCount, vctiError);
  }
  zfResumeTimeout();
  // Must wait until the walk is over, because the files belong to the table the job's cursor
  // opened.
  vctiJob.Free();
  MakeSnapshot(vctiCount, vctiCount, vctiError);
}

// ---- count ------------------------------------------------------------------------------------

const rtl::TClassInfo& TzfServerGetRecCountTaskInfo::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfServerGetRecCountTaskInfo", &TzfServerTaskInfo::ClassInfo()};
  return info;
}

// Links task and cursor in both directions, and a cursor can carry one count at a time. When this
// throws, the destructor does not run, so the link to the count already in progress stays intact.
TzfServerGetRecCountTaskInfo::TzfServerGetRecCountTaskInfo(TzfRecordCountOption aOption, uint32_t aRecordCount,
                                                           TzfServerTableCursor* aCursor)
    : TzfServerTaskInfo(aCursor->asoSession, aRecordCount), rciCursor(aCursor), rciOption(aOption) {
  if (aCursor->sbcTaskInfo)
    throw EzfServerEngineException(zfErrNotSupported, u"The cursor is already being counted");
  aCursor->sbcTaskInfo = this;
}

TzfServerGetRecCountTaskInfo::~TzfServerGetRecCountTaskInfo() {
  std::lock_guard<std::mutex> g(rciLinkLock);
  // The comparison with this keeps the task from clearing a link that belongs to another one.
  if (rciCursor && rciCursor->sbcTaskInfo == this) rciCursor->sbcTaskInfo = nullptr;
  rciCursor = nullptr;
}

// The thread has to end first: Execute uses rciCursor during its walk without holding rciLinkLock.
// Taking the lock before the join could also deadlock, as Execute needs it at its start.
void TzfServerGetRecCountTaskInfo::CursorGone() {
  PrepareDestroy();  // cancels and joins the thread
  std::lock_guard<std::mutex> g(rciLinkLock);
  if (rciCursor && rciCursor->sbcTaskInfo == this) rciCursor->sbcTaskInfo = nullptr;
  rciCursor = nullptr;
}

void TzfServerGetRecCountTaskInfo::Init() {
  // Taken in the thread's start-up step, so the session is the task's before the caller goes on.
  asoSession->atoGetLock()->Lock();
  rciLocked = true;
}

// Releases the session only if Init got it. The flag is cleared first, so a further call does
// nothing.
void TzfServerGetRecCountTaskInfo::Done() {
  if (!rciLocked) return;
  rciLocked = false;
  uint32_t ignored = 0;
  asoSession->atoGetLock()->Unlock(ignored);
}

void TzfServerGetRecCountTaskInfo::Execute() {
  zfSetTimeout(0, false);
  uint32_t count = 0;
  uint32_t code = 0;
  {
    std::lock_guard<std::mutex> g(rciLinkLock);
    // The cursor may have gone before the thread got here; the count then ends as aborted with 0
    // records.
    if (!rciCursor) code = zfErrUpdateAborted;
  }
  if (code == 0) {
    TzfTaskStatus status;
    bool completed = false;
    GetStatus(completed, status);
    // About one snapshot per percent: 2500 records give a step of 25. For 40 records the division
    // gives 0, which is raised to 1 because the callback divides by step.
    const uint32_t step = std::max<uint32_t>(1, status.tsTotalRecs / 100);
    try {
      code = rciCursor->sbcCountByWalking(rciOption, count, [&](uint32_t aCount) {
        return aCount % step == 0 && MakeSnapshot(aCount, aCount, 0);
      });
    } catch (const std::exception& e) {
      code = asoConvertException(e);
    }
  }
  MakeSnapshot(count, count, code);
}

// ---- do-nothing -------------------------------------------------------------------------------

const rtl::TClassInfo& TzfServerDoNothingTaskInfo::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfServerDoNothingTaskInfo", &TzfServerTaskInfo::ClassInfo()};
  return info;
}

TzfServerDoNothingTaskInfo::TzfServerDoNothingTaskInfo(TzfAbstractSession* aSession, uint32_t aCount)
    : TzfServerTaskInfo(aSession, aCount) {}

// ---- database operations ----------------------------------------------------------------------

namespace {

// The private database and an exclusive cursor on aTableName in it, into aJob (freed by the caller).
uint32_t OpenJob(TzfServerDatabase& aDatabase, const UnicodeString& aTableName, const UnicodeString& aPassword,
                 TzfOpenMode aOpenMode, TzfTaskJobLinks& aJob) {
  // If the cursor then fails to open, aJob already holds the database, so callers must free the
  // job on an error too.
  uint32_t r = aDatabase.sdOpenPrivate(nullptr, true, aJob.Database);
  if (r == 0)
    r = zfOpenTableCursor(aJob.Database, aTableName, aPassword, aOpenMode, smExclusive, aDatabase.atoGetTimeout(),
                          aJob.Cursor);
  return r;
}

}  // namespace

// Opens another database through the same session with this one's alias, folder and modes. With
// aShareTables it also takes over sdTables.
uint32_t TzfServerDatabase::sdOpenPrivate(TzfAbstractTransContext* aTransContext, bool aShareTables,
                                          TzfServerDatabase*& aPrivate) {
  TzfAbstractDatabase* db = nullptr;
  const uint32_t r =
      sdSession->ssDatabaseOpen(db, sdAlias, aTransContext, sdFolder, sdOpenMode, sdShareMode, true, atoGetTimeout());
  aPrivate = static_cast<TzfServerDatabase*>(db);
  if (r == 0 && aPrivate && aShareTables) aPrivate->sdTables = sdTables;
  return r;
}

// Lets aWorker build the task, then starts its thread. aTaskInfo is set only after both succeeded,
// so a caller never receives a task that is not running.
uint32_t TzfServerDatabase::LaunchTask(const std::function<uint32_t(TzfAbstractTaskInfo*&)>& aWorker,
                                       TzfAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  TzfAbstractTaskInfo* task = nullptr;
  uint32_t code = 0;
  try {
    code = Framed([&] { return aWorker(task); });
  } catch (const std::exception& e) {
    code = asoConvertException(e);
  }
  if (!task) return code;
  if (code != 0) {
    try {
      // An exception while freeing is dropped so that the caller gets the code of the first
      // failure.
      task->Free();
    } catch (...) {
    }
    return code;
  }
  try {
    // The cast is unchecked: aWorker must deliver a descendant of TzfServerTaskInfo.
    static_cast<TzfServerTaskInfo*>(task)->StartThread(2000);
  } catch (const std::exception& e) {
    // A task that did not start is no task: the caller gets a code, never 0 without a task.
    code = asoConvertException(e);
    try {
      task->Free();
    } catch (...) {
    }
    return code != 0 ? code : zfErrUnexpectedException;
  }
  aTaskInfo = task;
  return 0;
}

// Checks the names before anything is opened. The lambda may capture by reference because
// LaunchTask calls it before returning; the task's thread does not use it.
uint32_t TzfServerDatabase::TableRebuildIndex(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                              const UnicodeString& aIndexName, int32_t aIndexID,
                                              TzfAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t r = zfCheckFullTableName(aTableName, true, false)) return r;
  if (const uint32_t r = zfCheckIdentifier(aIndexName, zfErrInvalidIndexName, true, true)) return r;
  return LaunchTask(
      [&](TzfAbstractTaskInfo*& aTask) { return sdTableRebuildIndex(aTableName, aPassword, aIndexName, aIndexID, aTask); },
      aTaskInfo);
}

// Builds the rebuild task without starting it. Until the task exists, job owns whatever was
// opened.
uint32_t TzfServerDatabase::sdTableRebuildIndex(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                                const UnicodeString& aIndexName, int32_t aIndexID,
                                                TzfAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t refused = sdRefuseWrite()) return refused;
  TzfTaskJobLinks job;
  uint32_t code = 0;
  try {
    code = OpenJob(*this, aTableName, aPassword, omReadWrite, job);
    int32_t index = aIndexID;
    if (code == 0) {
      TzfBaseTableDescriptor& table = *job.Cursor->Table()->sbtTableDescriptor;
      if (!table.tdIndicesDescriptor) {
        code = zfErrNoSuchIndex;
      } else {
        // A name, when given, wins over aIndexID. Both go through the same range check: with 3
        // indexes, 0 to 2 pass, while -1 and 3 give zfErrNoSuchIndex.
        if (!aIndexName.empty()) index = table.tdIndicesDescriptor->GetIndexFromName(aIndexName);
        if (index < 0 || index >= table.tdIndicesDescriptor->IndexCount()) code = zfErrNoSuchIndex;
      }
    }
    if (code == 0) {
      TzfBaseIndicesEngine* indices = job.Cursor->Table()->sbtIndicesEngine.get();
      // The engines are checked separately from the descriptor, as GetIndexEngine is called with
      // this index next.
      if (!indices || index >= indices->IndexEngineCount()) {
        code = zfErrNoSuchIndex;
      } else if (!indices->GetIndexEngine(index).bieKeyEngine->SupportsReindex()) {
        code = EzfBaseException::zfSetMessage(zfErrNotSupported, u"Rebuilding is not supported for this index");
      }
    }
    // The extenders are asked last, folder before database, when the rebuild is known to be
    // possible. The first nonzero code stops it, and only the opened job has to be undone.
    if (code == 0) code = sdFolder->NotifyExtenders(eaTableRebuildIndex, true, {aTableName, index});
    if (code == 0) code = NotifyExtenders(eaTableRebuildIndex, true, {aTableName, index});
    if (code == 0) {
      auto* task = zfCreateServerObject<TzfServerRebuildIndexTaskInfo>(job.Database, job.Cursor, index);
      job = TzfTaskJobLinks{};  // the task owns them now
      aTaskInfo = task;
    }
  } catch (const std::exception& e) {
    code = asoConvertException(e);
  }
  // After the hand-over job is empty and code is 0, so this frees only what no task has taken.
  if (code != 0) job.Free();
  return code;
}

uint32_t TzfServerDatabase::TableVerifyChecksum(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                                bool aRaw, bool aForceRecheck, TzfAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t r = zfCheckTableName(aTableName, true, false)) return r;
  return LaunchTask(
      [&](TzfAbstractTaskInfo*& aTask) {
        return sdTableVerifyChecksum(aTableName, aPassword, aRaw, aForceRecheck, aTask);
      },
      aTaskInfo);
}

// Unlike the rebuild, this asks the extenders before opening anything. They get the addresses of
// aRaw and aForceRecheck, so the task is created with the values they leave there.
uint32_t TzfServerDatabase::sdTableVerifyChecksum(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                                  bool aRaw, bool aForceRecheck, TzfAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (aTableName.find(u':') != UnicodeString::npos) return zfErrInvalidParam;
  if (const uint32_t veto = NotifyExtenders(eaTableVerifyChecksum, true, {aTableName, &aRaw, &aForceRecheck}))
    return veto;
  TzfTaskJobLinks job;
  uint32_t code = 0;
  try {
    code = OpenJob(*this, aTableName, aPassword, omReadOnly, job);
    if (code == 0) {
      TzfServerRootTable& root = *job.Cursor->Table()->sbtRoot;
      // Execute skips files whose checksum size is 0, so without this test a table with no
      // checksums at all would finish with code 0 although nothing was compared.
      if (!root.srtMainFile || root.srtMainFile->fiCheckSumSize == 0)
        code = EzfBaseException::zfSetMessage(
            zfErrNotSupported, rtl::Format(u"Table %s is not using an encryption engine that supports file checksums.",
                                           {aTableName}));
    }
    if (code == 0) {
      auto* task = zfCreateServerObject<TzfServerVerifyChecksumTaskInfo>(job.Database, job.Cursor, aRaw, aForceRecheck);
      // Emptied for the same reason as in the rebuild: the cursor and database must have a single
      // owner.
      job = TzfTaskJobLinks{};
      aTaskInfo = task;
    }
  } catch (const std::exception& e) {
    code = asoConvertException(e);
  }
  if (code != 0) job.Free();
  return code;
}

}  // namespace zf
