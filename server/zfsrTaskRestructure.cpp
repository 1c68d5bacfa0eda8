#include "server/zfsrTaskRestructure.h"

#include <cstring>

#include "foundation/zfllErrors.h"
#include "foundation/zfllStreams.h"
#include "foundation/zfllStreamsRW.h"
#include "index/zfseIndicesEngineKind.h"
#include "index/zfseIndicesEngineSimple.h"
#include "index/zfsrIndexBulkBuilder.h"
#include "mapping/zfsdMapperCursor.h"
#include "mapping/zfsdRecordMapperEngineBase.h"
#include "mapping/zfsdTableMapperDescriptor.h"
#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlStringList.h"
#include "platform/rtl/rtlText.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerFolder.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerMapperCursor.h"
#include "server/zfsrServerTransaction.h"
#include "storage/zfsrAutoIncEngineBase.h"
#include "storage/zfsrRecordEngineBase.h"

namespace zf {

namespace {

// Whether the descriptor and every nested one under it carry a record mapper: a table without one
// would be copied empty into the table that takes the name.
bool EveryTableHasARecordMapper(const TzfBaseTableMapperDescriptor& aMapper) {
  if (!aMapper.RecordMapper()) return false;
  for (int32_t i = 0; i < aMapper.TableCount(); ++i)
    if (!EveryTableHasARecordMapper(*aMapper.TableDescriptor(i))) return false;
  return true;
}

constexpr uint32_t kSnapshotEvery = 10;  // records between two snapshots of a copy

void FreeCursor(TzfServerTableCursor*& aCursor) {
  if (aCursor) aCursor->Free();
  aCursor = nullptr;
}

TzfServerDatabase* DatabaseOf(TzfServerTableCursor* aCursor) {
  return static_cast<TzfServerDatabase*>(aCursor->Database());
}

uint32_t CodeOf(const std::exception& aException, TzfAbstractServerObject& aConverter) {
  const uint32_t code = aConverter.asoConvertException(aException);
  return code != 0 ? code : zfErrUnexpectedException;
}

}  // namespace

std::function<void(TzfServerRestructureTaskInfo&, uint32_t)> TzfServerRestructureContainer::OnProgress;

// ---- TzfServerRestructureNode -----------------------------------------------------------------

TzfServerRestructureNode::TzfServerRestructureNode(TzfServerRestructureContainer* aOwner,
                                                   TzfServerTableCursor* aSourceCursor,
                                                   TzfServerTableCursor* aTargetCursor,
                                                   TzfBaseRecordMapperDescriptor* aMapperDesc)
    : srnOwner(aOwner), srnSourceCursor(aSourceCursor), srnTargetCursor(aTargetCursor), srnMapperDesc(aMapperDesc) {
  try {
    if (srnMapperDesc) {
      if (const uint32_t r = srnSourceCursor->sbcGetRecordCount(rcoTotalRecordCount, srnRecordCount, false))
        throw EzfServerEngineException(r);
    }
  } catch (...) {
    FreeCursor(srnTargetCursor);
    FreeCursor(srnSourceCursor);
    throw;
  }
}

TzfServerRestructureNode::~TzfServerRestructureNode() {
  RecordMapper.reset();
  srnSourceMapper.reset();
  srnTargetMapper.reset();
  FreeCursor(srnTargetCursor);
  FreeCursor(srnSourceCursor);
}

bool TzfServerRestructureNode::MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten, uint32_t aErrorCode) {
  return srnOwner->MakeSnapshot(aRecordsRead, aRecordsWritten, aErrorCode);
}

void TzfServerRestructureNode::Execute() {
  if (!srnMapperDesc) return;
  RecordMapper.reset();
  srnError = 0;
  RecordsRead = RecordsWritten = 0;
  TzfServerTransContext* context = srnTargetCursor->stcTransContext();
  TzfServerBaseTable& target = *srnTargetCursor->Table();
  bool locked = false;
  // A backup reads a table other writers may commit to while it runs: its records and the count
  // they are checked against come from one snapshot of the committed table.
  TzfServerTransContext* sourceContext = srnSourceCursor->stcTransContext();
  bool snapshot = false;
  if (srnOwner->srcSourceDatabase != srnOwner->srcTargetDatabase && sourceContext != context) {
    srnError = sourceContext->stcTransactionStart(false, true, true, false, false);
    snapshot = srnError == 0;
  }
  try {
    if (srnError != 0) throw EzfServerEngineException(srnError);
    // Records in the record engine's own order.
    if (const uint32_t r = srnSourceCursor->sbcSwitchToIndex(UnicodeString(), -1, false))
      throw EzfServerEngineException(r);
    srnSourceMapper = std::make_unique<TzfServerMapperCursor>(*srnSourceCursor);
    srnTargetMapper = std::make_unique<TzfServerMapperCursor>(*srnTargetCursor);
    RecordMapper = TzfBaseRecordMapperEngine::CreateFor(*srnMapperDesc, *srnSourceMapper, *srnTargetMapper);
    srnBuffer.assign(size_t(std::max<int32_t>(srnSourceCursor->Table()->sbtFieldsDescriptor->GetRecordLength(), 1)), 0);
    srnTargetBuffer.assign(size_t(std::max<int32_t>(target.sbtFieldsDescriptor->GetRecordLength(), 1)), 0);

    srnError = context->stcTransactionStart(false, false, false, true, false);
    TransactionStarted = srnError == 0;
    if (srnError == 0) {
      if (const uint32_t r = srnTargetCursor->sbcBeginContentLock(true, false)) throw EzfServerEngineException(r);
      locked = true;
      // The new table's indexes are empty: they are built from the copied records in one go.
      if (TzfBaseIndicesEngine* ix = target.sbtIndicesEngine.get()) {
        ix->SetTransaction(context->Transaction());
        srnBulkBuilder = ix->Indices().CreateBulkBuilder();
      }
      RecordMapper->BeforeFirstRecord();
      uint8_t* data = srnBuffer.data();
      try {
        srnSourceCursor->sbcIterate(
            &data, [this](void*, int64_t aRefNr, const uint8_t* aRecord) { return srnCopyRecord(aRefNr, aRecord); },
            false, nullptr);
      } catch (const EzfBaseException& e) {
        if (e.ErrorCode() != zfErrEOF) throw;
      }
    }
  } catch (const std::exception& e) {
    if (srnError == 0) srnError = CodeOf(e, *srnOwner->srcOwner);
  }

  if (srnError == 0) {
    try {
      if (srnBulkBuilder) srnError = srnBulkBuilder->Finalize();
      srnBulkBuilder.reset();
      if (srnError == 0) {
        RecordMapper->BeforeCommit();
        srnError = context->stcTransactionCommit();
        if (srnError == 0) {
          RecordsWritten = RecordsRead;
          TransactionStarted = false;
        }
      }
    } catch (const std::exception& e) {
      if (srnError == 0) srnError = CodeOf(e, *srnOwner->srcOwner);
    }
  }
  srnBulkBuilder.reset();
  if (srnError != 0 && TransactionStarted) {
    if (context->Transaction())
      context->stcTransactionRollback();
    else
      context->stcTransactionMarkCorrupted();
    TransactionStarted = false;
  }
  if (locked) srnTargetCursor->sbcEndContentLock();

  if (srnError == 0) {
    // Every record read must have arrived.
    uint32_t sourceCount = 0, targetCount = 0;
    uint32_t r = srnSourceCursor->sbcGetRecordCount(rcoTotalRecordCount, sourceCount, false);
    if (r == 0) r = srnTargetCursor->sbcGetRecordCount(rcoTotalRecordCount, targetCount, false);
    if (r == 0 && sourceCount != targetCount) r = zfErrFileCorrupt;
    srnError = r;
  }
  if (snapshot) sourceContext->stcTransactionRollback();  // it wrote nothing
  if (MakeSnapshot(RecordsRead, RecordsWritten, 0)) srnError = zfErrUpdateAborted;
  MakeSnapshot(RecordsRead, RecordsWritten, srnError);
  RecordMapper.reset();
  zfRaiseIfError(srnError);
}

TzfRecordIteratorResult TzfServerRestructureNode::srnCopyRecord(int64_t, const uint8_t* aRecord) {
  if (srnError != 0) return TzfRecordIteratorResult::rirStop;
  ++RecordsRead;
  TzfServerBaseTable& target = *srnTargetCursor->Table();
  uint8_t* buffer = srnTargetBuffer.data();
  target.sbtFieldsDescriptor->InitRecord(buffer);
  try {
    srnError = RecordMapper->MapRecord(aRecord, buffer);
  } catch (const std::exception& e) {
    srnError = CodeOf(e, *srnTargetCursor);
  }
  if (srnError == 0 && srnTargetCursor->sbcValidationsHandler) {
    try {
      srnTargetCursor->sbcValidationsHandler->ValidateRecord(nullptr, buffer);
    } catch (const std::exception& e) {
      srnError = CodeOf(e, *srnTargetCursor);
    }
  }
  if (srnError == 0) {
    try {
      TzfServerTransaction* trans = srnTargetCursor->stcTransContext()->Transaction();
      if (target.sbtRecRevField >= 0) target.sbtInitRecRev(buffer);
      int64_t refNr = 0;
      target.sbtRecordEngine->AddRecord(trans, refNr, buffer);
      if (srnBulkBuilder) srnError = srnBulkBuilder->InsertKey(refNr, buffer);
      // The full-text index takes the record as an insert does (the bulk builder gives its
      // main-index token keys none: they come from here).
      if (srnError == 0) srnError = srnTargetCursor->stcUpdateFulltext(trans, nullptr, 0, buffer, refNr);
    } catch (const std::exception& e) {
      srnError = CodeOf(e, *srnTargetCursor);
    }
  }
  if (srnError == 0 && RecordsRead % kSnapshotEvery == 0) {
    if (MakeSnapshot(RecordsRead, RecordsWritten, 0)) srnError = zfErrUpdateAborted;
    if (srnError == 0 && TzfServerRestructureContainer::OnProgress)
      TzfServerRestructureContainer::OnProgress(*srnOwner->srcOwner, srnOwner->srcCurrentRecordsRead);
  }
  return srnError != 0 ? TzfRecordIteratorResult::rirStop : TzfRecordIteratorResult::rirContinue;
}

// ---- TzfServerRestructureContainer ------------------------------------------------------------

TzfServerRestructureContainer::TzfServerRestructureContainer(TzfServerTableCursor* aSourceCursor,
                                                             TzfServerTableCursor* aTargetCursor,
                                                             TzfBaseTableMapperDescriptor& aMapperDesc) {
  try {
    // Without a record mapper for the table itself (or a nested one) the copy would hold no record
    // of it, and the new table would still take the old one's place.
    if (!EveryTableHasARecordMapper(aMapperDesc)) throw EzfServerEngineException(zfErrInvalidParam);
    srcMapperDesc = aMapperDesc.Duplicate();
    srcSourceDatabase = DatabaseOf(aSourceCursor);
    srcTargetDatabase = DatabaseOf(aTargetCursor);
    srcPassword = aSourceCursor->Table()->sbtRoot->srtExtractPassword();
    srcSourceName = aSourceCursor->Table()->sbtRoot->sbtNameInScope;
    srcTargetName = aTargetCursor->Table()->sbtRoot->sbtNameInScope;
    // The target's records reach the disk at its commit, not with a deferred flush.
    TzfServerRootTable* root = aTargetCursor->Table()->sbtRoot;
    if (!root->srtFiles.empty() && root->srtFiles[0] && !root->srtFiles[0]->HasAttribute(zffaTemporary) &&
        !root->srtFiles[0]->HasAttribute(zffaMemTable))
      for (auto& file : root->srtFiles)
        if (file) file->fiAttributes |= zfFileAttr(zffaTransWriteThrough);
    TzfServerTableCursor *source = aSourceCursor, *target = aTargetCursor;
    aSourceCursor = aTargetCursor = nullptr;
    srcNodes.push_back(std::make_unique<TzfServerRestructureNode>(this, source, target, srcMapperDesc->RecordMapper()));
    AddNestedNodes(UnicodeString(), *srcMapperDesc);
  } catch (...) {
    FreeCursor(aTargetCursor);
    FreeCursor(aSourceCursor);
    srcNodes.clear();
    throw;
  }
}

TzfServerRestructureContainer::~TzfServerRestructureContainer() {
  try {
    // A job that never ran (its task was freed or cancelled before it began) leaves no table.
    if (!srcExecuted && srcOwnsDatabases) DropTarget();
  } catch (...) {
  }
  FreeNodes(true);
  FreeDatabases();
}

void TzfServerRestructureContainer::DropTarget() {
  TzfServerDatabase& db = *srcTargetDatabase;
  TzfPadlockGuard tables(db.sdFolder->sfTablesPadlock);
  FreeNodes(true);
  if (const uint32_t r = db.sdTableDelete(srcTargetName, srcPassword))
    Log(u"Copy of \"" + srcSourceName + u"\": the new table could not be deleted and stays as \"" + srcTargetName +
        u"\" in \"" + db.sdFolder->sfPath + u"\" (" + rtl::IntToStr(int64_t(r)) + u")");
}

void TzfServerRestructureContainer::AdoptDatabases() { srcOwnsDatabases = true; }

void TzfServerRestructureContainer::AddNestedNodes(const UnicodeString& aPath, TzfBaseTableMapperDescriptor& aMapper) {
  for (int32_t i = 0; i < aMapper.TableCount(); ++i) {
    TzfBaseTableMapperDescriptor& child = *aMapper.TableDescriptor(i);
    const UnicodeString path = aPath + u":" + child.btmdName;
    const UnicodeString mapTo = child.btmdMapTo.empty() ? UnicodeString(u".") : child.btmdMapTo;
    const UnicodeString targetName =
        mapTo[0] == u'.' ? srcTargetName + path + u":" + mapTo : srcTargetName + u":" + mapTo;
    TzfServerTableCursor* source = nullptr;
    TzfServerTableCursor* target = nullptr;
    uint32_t code = zfOpenTableCursor(srcSourceDatabase, srcSourceName + path, srcPassword, omReadOnly, smExclusive,
                                      srcSourceDatabase->atoGetTimeout(), source);
    // The copy writes into the target: its cursor writes too.
    if (code == 0)
      code = zfOpenTableCursor(srcTargetDatabase, targetName, srcPassword, omReadWrite, smExclusive,
                               srcTargetDatabase->atoGetTimeout(), target);
    if (code != 0) {
      FreeCursor(target);
      FreeCursor(source);
      throw EzfServerEngineException(code);
    }
    srcNodes.push_back(std::make_unique<TzfServerRestructureNode>(this, source, target, child.RecordMapper()));
    AddNestedNodes(path, child);
  }
}

uint32_t TzfServerRestructureContainer::GetRecordCount() const {
  uint64_t total = 0;
  for (const auto& node : srcNodes) total += node->srnRecordCount;
  if (total > UINT32_MAX) throw rtl::EIntOverflow(u"Integer overflow");
  return static_cast<uint32_t>(total);
}

TzfServerSession* TzfServerRestructureContainer::GetSession() const { return srcSourceDatabase->sdSession; }

bool TzfServerRestructureContainer::MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten, uint32_t aErrorCode) {
  const uint64_t read = uint64_t(aRecordsRead) + srcBaseRecordsRead;
  const uint64_t written = uint64_t(aRecordsWritten) + srcBaseRecordsWritten;
  if (read > UINT32_MAX || written > UINT32_MAX) throw rtl::EIntOverflow(u"Integer overflow");
  srcCurrentRecordsRead = static_cast<uint32_t>(read);
  srcCurrentRecordsWritten = static_cast<uint32_t>(written);
  return srcOwner->MakeSnapshot(srcCurrentRecordsRead, srcCurrentRecordsWritten, aErrorCode);
}

void TzfServerRestructureContainer::Log(const UnicodeString& aText) {
  try {
    srcSourceDatabase->sdFolder->sfServerEngine->seLogWarning(aText);
  } catch (...) {
  }
}

uint32_t TzfServerRestructureContainer::CopyTableStreams() {
  // The root table's named streams but its dictionary and name. A stream that cannot be copied
  // fails the job: the finish would otherwise replace the old table by one without it.
  try {
    TzfServerTableCursor* source = srcNodes[0]->srnSourceCursor;
    TzfServerTableCursor* target = srcNodes[0]->srnTargetCursor;
    rtl::TStringList names;
    if (const uint32_t r = source->sbcTableStreamGetList(names, true)) return r;
    for (int32_t i = 0; i < names.Count(); ++i) {
      const UnicodeString name = names[i];
      if (zfIsTableOwnStream(name)) continue;
      TzfMemoryStream ms;
      if (const uint32_t r = source->sbcTableStreamRead(name, ms, true)) return r;
      ms.SetPosition(0);
      if (const uint32_t r = target->sbcTableStreamWrite(name, ms, true)) return r;
    }
  } catch (const std::exception& e) {
    return CodeOf(e, *srcOwner);
  }
  return 0;
}

void TzfServerRestructureContainer::FreeNodes(bool aBackwards) {
  if (aBackwards)
    while (!srcNodes.empty()) srcNodes.pop_back();
  srcNodes.clear();
}

void TzfServerRestructureContainer::FreeDatabases() {
  TzfServerDatabase* source = srcSourceDatabase;
  TzfServerDatabase* target = srcTargetDatabase;
  const bool owns = srcOwnsDatabases;
  srcOwnsDatabases = false;
  if (!owns) return;
  srcSourceDatabase = srcTargetDatabase = nullptr;
  TzfServerFolder* sourceFolder = source ? source->sdFolder : nullptr;
  TzfServerFolder* targetFolder = target ? target->sdFolder : nullptr;
  if (target && target != source) target->Free();
  if (source) source->Free();
  // The job's tables close with it.
  if (sourceFolder) sourceFolder->sfCloseInactiveTables();
  if (targetFolder && targetFolder != sourceFolder) targetFolder->sfCloseInactiveTables();
}

uint32_t TzfServerRestructureContainer::WriteFinalName(const UnicodeString& aName) {
  // The new table carries the name it is about to take before its files move, so that a swap
  // finished at the folder's next open leaves nothing to rewrite.
  try {
    TzfMemoryStream ms;
    {
      TzfWriter w(ms);
      w.WriteString(aName);
    }
    ms.SetPosition(0);
    return srcNodes[0]->srnTargetCursor->sbcTableStreamWrite(u"$TableName", ms, true);
  } catch (const std::exception& e) {
    return CodeOf(e, *srcOwner);
  }
}

std::unique_ptr<TzfTableSwapMarker> TzfServerRestructureContainer::BeginSwap(TzfServerDatabase& aDb,
                                                                             const UnicodeString& aName,
                                                                             const UnicodeString& aBackup) {
  TzfServerFolder& folder = *aDb.sdFolder;
  TzfTableSwap swap;
  swap.Name = aName;
  swap.NewBase = folder.sfDiskBaseName(srcTargetName);
  swap.NewExts = folder.sfFileExtensions(*srcNodes[0]->srnTargetCursor->Table()->sbtRoot->srtDictionary);
  if (!aBackup.empty()) {
    swap.OldBase = folder.sfDiskBaseName(srcSourceName);
    swap.Backup = aBackup;
    swap.OldExts = folder.sfFileExtensions(*srcNodes[0]->srnSourceCursor->Table()->sbtRoot->srtDictionary);
  }
  // The swap's marker answers for the new table from here on (the folder's next open finishes the
  // swap, and a copy's marker does not delete a table a swap marker names). The copy's marker stays
  // until the job ends: a swap given up deletes the working table, and a kill during that delete
  // leaves the copy's marker to finish it; once the table has taken its name, the marker names no
  // file, and a table built since under the working name does not carry its id.
  return std::make_unique<TzfTableSwapMarker>(folder, swap);
}

uint32_t TzfServerRestructureContainer::FinishSameDatabase(uint32_t aError) {
  TzfServerDatabase& db = *srcSourceDatabase;
  TzfPadlockGuard tables(db.sdFolder->sfTablesPadlock);
  const UnicodeString what = u"Copy of \"" + srcSourceName + u"\": ";
  auto deleteTarget = [&] { DropTarget(); };
  // A cancel that came after the copy still stops the job before the source is touched; one that
  // comes later no longer does, and the status reports what the swap did.
  if (aError == 0 && !srcOwner->EnterFinalStep()) aError = zfErrUpdateAborted;
  // Tables with files swap them under a marker (see TzfTableSwapMarker): a kill at any moment
  // leaves the old table or the new one under the name.
  const bool files = !db.sdFolder->sfInMemOnly && !srcNodes.empty() &&
                     srcNodes[0]->srnTargetCursor->Table()->sbtRoot->srtTableScope == tsPersistent &&
                     srcNodes[0]->srnSourceCursor->Table()->sbtRoot->srtTableScope == tsPersistent;
  if (aError == 0 && files) aError = WriteFinalName(srcSourceName);
  if (aError != 0) {
    deleteTarget();
    return aError;
  }
  UnicodeString backup;
  uint32_t r = db.sdFolder->sfTableMakeUniqueName(srcSourceName + u"_Backup", backup);
  std::unique_ptr<TzfTableSwapMarker> marker;
  if (r == 0 && files) {
    try {
      marker = BeginSwap(db, srcSourceName, backup);
    } catch (const std::exception& e) {
      r = CodeOf(e, *srcOwner);
    }
  }
  FreeNodes(false);
  const auto done = [&] {
    if (marker) marker->Done();
  };
  if (r == 0) r = db.sdTableRename(srcSourceName, backup, srcPassword);
  if (r != 0) {
    done();
    deleteTarget();
    return r;
  }
  r = db.sdTableRename(srcTargetName, srcSourceName, srcPassword);
  if (r != 0) {
    // The old table goes back to its name. When even that fails the name holds no table: the
    // marker stays (the new table is complete), so the folder's next open finishes the swap and an
    // open of the name says where both tables are until then.
    const uint32_t back = db.sdTableRename(backup, srcSourceName, srcPassword);
    if (back != 0) {
      Log(what + u"the swap did not finish: the old table stays as \"" + backup + u"\" and the new one as \"" +
          srcTargetName + u"\" (complete) in \"" + db.sdFolder->sfPath + u"\"; the marker \"zfSwap." + srcSourceName +
          u"\" stays for the next open of the folder to finish the swap (" + rtl::IntToStr(int64_t(r)) + u", " +
          rtl::IntToStr(int64_t(back)) + u")");
      return r;
    }
    done();
    deleteTarget();
    return r;
  }
  r = db.sdTableDelete(backup, srcPassword);
  done();
  if (r != 0)
    Log(what + u"the old table could not be deleted and stays as \"" + backup + u"\" (" + rtl::IntToStr(int64_t(r)) +
        u")");
  return r;
}

void TzfServerRestructureContainer::DropCopyId() {
  if (!srcCopyMarker) return;
  const std::string id = srcCopyMarker->Id();
  // The marker goes first: while it is there, the id is what tells the working table from a table
  // made since under its name.
  srcCopyMarker.reset();
  const bool same = srcSourceDatabase == srcTargetDatabase;
  TzfServerDatabase* db = same ? srcSourceDatabase : srcTargetDatabase;
  const UnicodeString& name = same ? srcSourceName : srcFinalName;
  if (!db || name.empty()) return;
  // A table that did not take the name is gone (or is none of this job's): nothing is dropped then.
  if (const uint32_t r = db->sdDropCopyId(name, id, srcPassword); r != 0 && r != zfErrNoSuchTable)
    Log(u"Copy of \"" + srcSourceName + u"\": the job's id stays in the table \"" + name + u"\" (" +
        rtl::IntToStr(int64_t(r)) + u")");
}

uint32_t TzfServerRestructureContainer::FinishBackup() {
  // The complete copy takes the table's name in the target folder; it never replaces a table.
  TzfServerDatabase& db = *srcTargetDatabase;
  TzfPadlockGuard tables(db.sdFolder->sfTablesPadlock);
  const bool files =
      !db.sdFolder->sfInMemOnly && srcNodes[0]->srnTargetCursor->Table()->sbtRoot->srtTableScope == tsPersistent;
  uint32_t r = files ? WriteFinalName(srcFinalName) : 0;
  std::unique_ptr<TzfTableSwapMarker> marker;
  if (r == 0 && files) {
    try {
      marker = BeginSwap(db, srcFinalName, UnicodeString());
    } catch (const std::exception& e) {
      r = CodeOf(e, *srcOwner);
    }
  }
  FreeNodes(true);
  if (r == 0) r = db.sdTableRename(srcTargetName, srcFinalName, srcPassword);
  if (marker) marker->Done();
  return r;
}

void TzfServerRestructureContainer::Execute() {
  srcExecuted = true;
  uint32_t error = CopyTableStreams();
  srcBaseRecordsRead = srcBaseRecordsWritten = 0;
  try {
    for (auto& node : srcNodes) {
      if (error != 0) break;
      node->Execute();
      srcBaseRecordsRead = srcCurrentRecordsRead;
      srcBaseRecordsWritten = srcCurrentRecordsWritten;
    }
  } catch (const std::exception& e) {
    error = CodeOf(e, *srcOwner);
  }
  try {
    if (srcSourceDatabase == srcTargetDatabase) {
      error = FinishSameDatabase(error);
    } else {
      if (error == 0 && !srcOwner->EnterFinalStep()) error = zfErrUpdateAborted;
      if (error == 0) error = FinishBackup();
      FreeNodes(true);
      // A backup that did not complete is no backup: the table it built goes again.
      if (error != 0) DropTarget();
    }
    DropCopyId();
    FreeDatabases();
  } catch (const std::exception& e) {
    if (error == 0) error = CodeOf(e, *srcOwner);
  }
  // The working table has taken the name or is gone: nothing is left to drop.
  srcCopyMarker.reset();
  MakeSnapshot(0, 0, error);
}

// ---- TzfServerRestructureTaskInfo -------------------------------------------------------------

TzfServerRestructureTaskInfo::TzfServerRestructureTaskInfo(TzfServerRestructureContainer* aContainer)
    : TzfServerTaskInfo(aContainer->GetSession(), aContainer->GetRecordCount(), zftpNormal), rtiContainer(aContainer) {
  rtiContainer->srcOwner = this;
}

TzfServerRestructureTaskInfo::~TzfServerRestructureTaskInfo() {
  delete rtiContainer;
  rtiContainer = nullptr;
}

const rtl::TClassInfo& TzfServerRestructureTaskInfo::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfServerRestructureTaskInfo", &TzfServerTaskInfo::ClassInfo()};
  return info;
}

void TzfServerRestructureTaskInfo::Execute() { rtiContainer->Execute(); }

// ---- The database operations that start the jobs ----------------------------------------------

namespace {

// What the preparation of a job holds until the container and the task take it over. Whatever it
// still holds when it goes is given back: the target cursor, the table it built (deleted), the
// source cursor, the private databases.
struct TCopyJob {
  TzfServerDatabase* SourceDb = nullptr;
  TzfServerDatabase* TargetDb = nullptr;  // the source's for restructure and pack
  TzfServerTableCursor* Source = nullptr;
  TzfServerTableCursor* Target = nullptr;
  UnicodeString BuiltName;  // the table built in TargetDb; empty: none
  UnicodeString FinalName;  // backup: the name the complete copy takes
  UnicodeString Password;
  // Marks the table to be built as a working table until the job ends (see TzfCopyMarker).
  std::unique_ptr<TzfCopyMarker> CopyMarker;

  ~TCopyJob() {
    try {
      FreeCursor(Target);
      if (!BuiltName.empty() && TargetDb) TargetDb->sdTableDelete(BuiltName, Password);
      CopyMarker.reset();
      FreeCursor(Source);
      if (TargetDb && TargetDb != SourceDb) TargetDb->Free();
      if (SourceDb) SourceDb->Free();
    } catch (...) {
    }
  }
  // The marker of the table aName that is to be built in TargetDb with aDictionary and aScope,
  // written before the build, so that a kill at any moment of it leaves the marker for the folder's
  // next open to delete the table by; 0 or the code of the failure.
  uint32_t MarkWorkingTable(TzfAbstractServerObject& aConverter, const UnicodeString& aName,
                            TzfDataDictionary& aDictionary, TzfTableScope aScope) {
    try {
      TzfServerFolder& folder = *TargetDb->sdFolder;
      if (folder.sfInMemOnly || aScope != tsPersistent) return 0;
      CopyMarker = std::make_unique<TzfCopyMarker>(folder, aName, folder.sfFileExtensions(aDictionary));
      return 0;
    } catch (const std::exception& e) {
      return CodeOf(e, aConverter);
    }
  }
  // The container over both cursors and the task over the container; the job hands everything
  // over on success.
  uint32_t MakeTask(TzfBaseTableMapperDescriptor& aMapper, TzfAbstractTaskInfo*& aTaskInfo) {
    TzfServerTableCursor *source = Source, *target = Target;
    Source = Target = nullptr;
    auto* container = new TzfServerRestructureContainer(source, target, aMapper);
    try {
      aTaskInfo = zfCreateServerObject<TzfServerRestructureTaskInfo>(container);
    } catch (...) {
      delete container;
      throw;
    }
    container->srcFinalName = FinalName;
    container->srcCopyMarker = std::move(CopyMarker);
    container->AdoptDatabases();
    SourceDb = TargetDb = nullptr;
    BuiltName.clear();
    return 0;
  }
};

// Restructure and pack: the source opened exclusively in a private database, a new table under a
// unique name from aBaseName built there with the dictionary aMakeDictionary gives (the source's
// password and scope), its cursor, and the job over them with the mapper aMakeMapper gives.
uint32_t zfPrepareCopyIntoNewTable(
    TzfServerDatabase& aCaller, const UnicodeString& aTableName, const UnicodeString& aPassword,
    const UnicodeString& aBaseName, bool aAllowSystem, bool aRefuseSnapshots,
    const std::function<TzfDataDictionary*(TzfServerRootTable&)>& aMakeDictionary,
    const std::function<TzfBaseTableMapperDescriptor*(TzfServerRootTable&, TzfDataDictionary&)>& aMakeMapper,
    TzfAbstractTaskInfo*& aTaskInfo) {
  TCopyJob job;
  uint32_t code = aCaller.sdOpenPrivate(nullptr, true, job.SourceDb);
  if (code != 0) return code;
  job.TargetDb = job.SourceDb;
  if (aAllowSystem) job.SourceDb->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1");
  const uint32_t timeout = aCaller.atoGetTimeout();
  code = zfOpenTableCursor(job.SourceDb, aTableName, aPassword, omReadOnly, smExclusive, timeout, job.Source);
  if (code != 0) return code;
  TzfServerRootTable& root = *job.Source->Table()->sbtRoot;
  job.Password = root.srtExtractPassword();
  if (aRefuseSnapshots && root.srtMainFile) root.srtMainFile->fiBufMgr->FreeRetiredViews();
  if (aRefuseSnapshots && root.srtSnapshotBlockCount > 0) return zfErrTableOpen;
  TzfPadlockGuard tables(aCaller.sdFolder->sfTablesPadlock);
  UnicodeString name;
  if ((code = aCaller.sdFolder->sfTableMakeUniqueName(aBaseName, name)) != 0) return code;
  TzfDataDictionary* dictionary = aMakeDictionary(root);
  if ((code = job.MarkWorkingTable(aCaller, name, *dictionary, root.srtTableScope)) != 0) return code;
  if ((code = job.SourceDb->sdTableBuild(false, name, job.Password, dictionary, root.srtTableScope)) != 0) return code;
  job.BuiltName = name;
  code = zfOpenTableCursor(job.SourceDb, name, job.Password, omReadWrite, smExclusive, timeout, job.Target);
  if (code != 0) return code;
  return job.MakeTask(*aMakeMapper(root, *dictionary), aTaskInfo);
}

}  // namespace

uint32_t TzfServerDatabase::TableRestructure(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                             TzfDataDictionary* aDictionary, TzfBaseTableMapperDescriptor* aMapperDesc,
                                             bool aAllowSystem, TzfAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t r = zfCheckTableName(aTableName, true, aAllowSystem)) return r;
  return LaunchTask(
      [&](TzfAbstractTaskInfo*& aTask) {
        return sdTableRestructure(aTableName, aPassword, aDictionary, aMapperDesc, aTask);
      },
      aTaskInfo);
}

uint32_t TzfServerDatabase::sdTableRestructure(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                               TzfDataDictionary* aDictionary,
                                               TzfBaseTableMapperDescriptor* aMapperDesc,
                                               TzfAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (aTableName.find(u':') != UnicodeString::npos) return zfErrInvalidParam;
  if (const uint32_t refused = sdRefuseWrite()) return refused;
  // Without a dictionary there is nothing to build, and without a mapper (or one without a record
  // mapper for the table itself or one of its nested tables) nothing would be copied into that
  // table of the one that replaces the source.
  if (!aDictionary || !aMapperDesc || !EveryTableHasARecordMapper(*aMapperDesc)) return zfErrInvalidParam;
  const TzfActionArgs args{aTableName, aDictionary, aMapperDesc};
  if (const uint32_t veto = sdFolder->NotifyExtenders(eaTableRestructure, true, args)) return veto;
  if (const uint32_t veto = NotifyExtenders(eaTableRestructure, true, args)) return veto;
  try {
    return zfPrepareCopyIntoNewTable(
        *this, aTableName, aPassword, u"_REST", IsSystemTableAccessAllowed(), true,
        [&](TzfServerRootTable&) {
          aDictionary->CheckValid(true);
          return aDictionary;
        },
        [&](TzfServerRootTable&, TzfDataDictionary&) { return aMapperDesc; }, aTaskInfo);
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

uint32_t TzfServerDatabase::TablePack(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                      TzfAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t r = zfCheckTableName(aTableName, true, false)) return r;
  return LaunchTask(
      [&](TzfAbstractTaskInfo*& aTask) -> uint32_t {
        if (const uint32_t refused = sdRefuseWrite()) return refused;
        const TzfActionArgs args{aTableName};
        if (const uint32_t veto = sdFolder->NotifyExtenders(eaTablePack, true, args)) return veto;
        if (const uint32_t veto = NotifyExtenders(eaTablePack, true, args)) return veto;
        TzfServerDataDict copy;
        TzfTableMapperDescriptor mapper;
        return zfPrepareCopyIntoNewTable(
            *this, aTableName, aPassword, u"_PACK", false, false,
            [&](TzfServerRootTable& aRoot) -> TzfDataDictionary* {
              // The same structure; the build records the sorting rules in force now, so locale
              // indexes are made anew under them.
              copy.Assign(aRoot.srtDictionary.get());
              copy.CheckValid(true);
              return &copy;
            },
            [&](TzfServerRootTable& aRoot, TzfDataDictionary&) -> TzfBaseTableMapperDescriptor* {
              mapper.MapAllTablesAndFieldsByName(*aRoot.srtDictionary, *aRoot.srtDictionary,
                                                 TzfDataLossAction::dlaFail);
              return &mapper;
            },
            aTask);
      },
      aTaskInfo);
}

uint32_t TzfServerDatabase::TableBackup(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                        TzfAbstractDatabase* aTargetDatabase, TzfAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t r = zfCheckTableName(aTableName, true, false)) return r;
  auto* targetDb = dynamic_cast<TzfServerDatabase*>(aTargetDatabase);
  if (!targetDb) return zfErrInvalidParam;
  if (targetDb->sdSession != sdSession) return zfErrDifferentSessions;
  if (targetDb->sdFolder == sdFolder) return zfErrSameTable;
  return LaunchTask(
      [&](TzfAbstractTaskInfo*& aTask) -> uint32_t {
        if (const uint32_t refused = targetDb->sdRefuseWrite()) return refused;
        if (const uint32_t veto = NotifyExtenders(eaTableBackup, true, {aTableName, aTargetDatabase})) return veto;
        TCopyJob job;
        // The source is read through a context of the job's own, so the backup holds the committed
        // records: the caller's transaction stays with the caller's thread, which goes on writing,
        // committing or rolling back while the task runs.
        uint32_t r = sdOpenPrivate(nullptr, true, job.SourceDb);
        if (r != 0) return r;
        const uint32_t timeout = atoGetTimeout();
        r = zfOpenTableCursor(job.SourceDb, aTableName, aPassword, omReadOnly, smShared, timeout, job.Source);
        if (r != 0) return r;
        TzfServerRootTable& root = *job.Source->Table()->sbtRoot;
        job.Password = root.srtExtractPassword();
        if ((r = targetDb->sdOpenPrivate(nullptr, false, job.TargetDb)) != 0) return r;
        TzfPadlockGuard tables(targetDb->sdFolder->sfTablesPadlock);
        TzfServerDataDict fields;
        // A backup copies fields only, but its records are the source's data: enciphered as they are.
        zfAssignFieldsAndEncryption(fields, *root.srtDictionary);
        fields.CheckValid(true);
        // The copy is made under a working name and takes the table's name when complete, so that a
        // table under that name is always a whole backup; one already there is never replaced.
        const UnicodeString final = root.sbtNameInScope;
        r = job.TargetDb->sdTableExists(final, job.Password, false);
        if (r == 0) return zfErrTableExists;
        if (r != zfErrObjNotFound) return r;
        UnicodeString name;
        if ((r = targetDb->sdFolder->sfTableMakeUniqueName(u"_BACK", name)) != 0) return r;
        if ((r = job.MarkWorkingTable(*this, name, fields, root.srtTableScope)) != 0) return r;
        if ((r = job.TargetDb->sdTableBuild(false, name, job.Password, &fields, root.srtTableScope)) != 0) return r;
        job.BuiltName = name;
        job.FinalName = final;
        r = zfOpenTableCursor(job.TargetDb, name, job.Password, omReadWrite, smExclusive, targetDb->atoGetTimeout(),
                              job.Target);
        if (r != 0) return r;
        TzfTableMapperDescriptor mapper;
        mapper.MapAllTablesAndFieldsByName(*root.srtDictionary, *job.Target->Table()->sbtRoot->srtDictionary,
                                           TzfDataLossAction::dlaFail);
        return job.MakeTask(mapper, aTask);
      },
      aTaskInfo);
}

}  // namespace zf
