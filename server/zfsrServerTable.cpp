/*
 * Runs a table on the server: its files, nested tables, engines, cursors and commit steps. A root
 * table owns the files, the dictionary and the stream engine; each nested table has its own block
 * accesses, engines, locks and cursor list and reaches the files through sbtRoot. Building and
 * opening both link the files, create block accesses, set the descriptor, then create engines and
 * children; srtCloseFiles takes this down, files last. A commit enters through srtBeginCommit,
 * leaves the content portal through srtEndCommit or srtAbortCommit, and gives back the commit
 * padlock through srtUnlockCommit.
 */
#include "server/zfsrServerTable.h"

#include "server/zfsrServerTableCursor.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <set>

#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "foundation/zfllList.h"
#include "foundation/zfllStreams.h"
#include "foundation/zfllStreamsRW.h"
#include "index/zfseIndicesEngineHandle.h"
#include "platform/os/osSystem.h"
#include "server/zfsrContentLock.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerFolder.h"
#include "server/zfsrServerTransaction.h"
#include "storage/zfsrAutoIncEngineBase.h"
#include "storage/zfsrBlobEngineBase.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrEncryptionEngineBase.h"
#include "storage/zfsrFileHandling.h"
#include "storage/zfsrFileImpl.h"
#include "storage/zfsrHeaderLSN.h"
#include "storage/zfsrRecordEngineBase.h"
#include "storage/zfsrStreamEngineBase.h"

namespace zf {

namespace {

// Numbers the unnamed tables. The address of a freed table can be used again, so the address alone
// would not keep their names apart.
std::atomic<int32_t> gUnnamedCounter{0};

UnicodeString Upper(const UnicodeString& aText) { return rtl::UpperCase(aText); }

std::string Native(const UnicodeString& aText) { return rtl::u8(aText); }

}  // namespace

// The scope's value is the array index, so the names must stay in the order of the TzfTableScope
// values, and a new scope needs its entry here.
const char16_t* zfTableScopeName(TzfTableScope aScope) {
  static const char16_t* const names[] = {u"tsPersistent", u"tsTempGlobal", u"tsTempDatabase", u"tsTempUnnamed"};
  return names[static_cast<int>(aScope)];
}

// The exact name wins without a directory scan. Otherwise one match is returned in its letter case
// on disk, none gives an empty string, and several give an empty string with aAmbiguous set. If
// "Orders" and "ORDERS" exist, asking for "orders" is ambiguous, while asking for "Orders" returns
// that file.
UnicodeString zfFindFileIgnoringCase(const UnicodeString& aFileName, bool& aAmbiguous) {
  aAmbiguous = false;
  struct stat st {};
  if (::stat(Native(aFileName).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return aFileName;
  const UnicodeString dir = rtl::ExtractFilePath(aFileName);
  const UnicodeString wanted = Upper(rtl::ExtractFileName(aFileName));
  // A name without a directory part is searched in the current directory. The result is still
  // built from the empty dir, so it stays as relative as the name that came in.
  DIR* d = ::opendir(Native(dir.empty() ? UnicodeString(u".") : dir).c_str());
  if (!d) return UnicodeString();
  UnicodeString found;
  int matches = 0;
  while (dirent* e = ::readdir(d)) {
    const UnicodeString name = rtl::u16(e->d_name);
    if (Upper(name) != wanted) continue;
    const UnicodeString full = dir + name;
    // Only regular files count. A directory whose name differs only in case is no match and does
    // not make the name ambiguous.
    if (::stat(Native(full).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found = full;
    ++matches;
  }
  ::closedir(d);
  if (matches > 1) {
    aAmbiguous = true;
    return UnicodeString();
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// TzfServerBaseTable

const rtl::TClassInfo& TzfServerBaseTable::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfServerBaseTable", &TzfLockedOptionsExtendableServerObject::ClassInfo()};
  return info;
}

TzfServerBaseTable::TzfServerBaseTable(TzfExtendableServerObject* aParent, const UnicodeString& aName,
                                       TzfBaseTableDescriptor* aTableDescriptor)
    : TzfLockedOptionsExtendableServerObject(aParent) {
  // The parent of a root table is a folder, so the cast gives null and sbtRoot is left for the
  // root's own constructor to set. A nested table takes the root from its parent, at whatever
  // depth it lies.
  sbtParent = dynamic_cast<TzfServerBaseTable*>(aParent);
  sbtTableDescriptor = aTableDescriptor;
  if (sbtParent) sbtRoot = sbtParent->sbtRoot;
  sbtLocks = std::make_unique<TzfTableLockContainer>();
  sbtNameInScope = aName;
  sbtFieldsDescriptor = aTableDescriptor ? aTableDescriptor->tdFieldsDescriptor.get() : nullptr;
}

TzfServerBaseTable::~TzfServerBaseTable() {
  // Cursors still in the chain belong to their databases; the cursor unit frees them before a
  // table goes. The lists are gone with the object.
}

void TzfServerBaseTable::AfterConstruction() {
  TzfLockedOptionsExtendableServerObject::AfterConstruction();
  // Done here and not in the constructor because asoGetServerEngine is virtual: while the base
  // constructor runs, a root table would not yet answer with its folder's engine. sbtLockedIncDone
  // records that the table was counted, so BeforeDestruction takes off only what was added.
  if (auto* engine = dynamic_cast<TzfServerEngine*>(asoGetServerEngine())) {
    engine->seTableCount.fetch_add(1);
    sbtLockedIncDone = true;
  }
}

void TzfServerBaseTable::BeforeDestruction() {
  if (sbtLockedIncDone) {
    if (auto* engine = dynamic_cast<TzfServerEngine*>(asoGetServerEngine())) engine->seTableCount.fetch_sub(1);
    sbtLockedIncDone = false;
  }
  TzfLockedOptionsExtendableServerObject::BeforeDestruction();
}

TzfBaseServerEngine* TzfServerBaseTable::asoGetServerEngine() {
  // A root table overrides this method, but while its base destructor runs the call lands here
  // again. Without the comparison with this, sbtRoot would then call itself without end.
  return sbtRoot && sbtRoot != this ? sbtRoot->asoGetServerEngine() : nullptr;
}

// Joins the names from the root down with colons: a table "Lines" nested in "Orders" is
// "Orders:Lines". GetChild splits its path at the same character.
UnicodeString TzfServerBaseTable::FullName() {
  if (!sbtParent) return sbtNameInScope;
  return sbtParent->FullName() + u":" + sbtNameInScope;
}

void TzfServerBaseTable::AddExceptionData(IzfExceptionDataContainer& aContainer) {
  TzfLockedOptionsExtendableServerObject::AddExceptionData(aContainer);
  aContainer.AddString(u"FullName", FullName());
  TzfPadlockGuard g(sbtCursorsPadlock);
  aContainer.AddString(u"OpenCursors", sbtCursors.empty()       ? u"None"
                                       : sbtCursors.size() == 1 ? u"One"
                                                                : u"Multiple");
}

// Walks a colon-separated path from this table: "." stays, ".." goes to the parent, anything else
// names a child. From "Orders", the path "Lines:..:Lines" goes down, up and down again and ends at
// "Lines". An empty path gives this table, and a trailing colon is ignored. On an error aTable
// stays null.
uint32_t TzfServerBaseTable::GetChild(const UnicodeString& aChildName, TzfServerBaseTable*& aTable) {
  aTable = nullptr;
  TzfServerBaseTable* current = this;
  UnicodeString rest = aChildName;
  // Iterative, so a long path of "." parts cannot exhaust the stack.
  while (!rest.empty()) {
    const size_t colon = rest.find(u':');
    const UnicodeString head = colon == UnicodeString::npos ? rest : rest.substr(0, colon);
    rest = colon == UnicodeString::npos ? UnicodeString() : rest.substr(colon + 1);
    if (head == u".") continue;
    if (head == u"..") {
      if (!current->sbtParent) {
        const UnicodeString root = current->sbtRoot ? current->sbtRoot->FullName() : current->FullName();
        return EzfBaseException::zfSetMessage(zfErrNoSuchTable,
                                              UnicodeString(zfOrgMarker) + u" No parent for table " + root + u"\"");
      }
      current = current->sbtParent;
      continue;
    }
    // The keys were upper-cased by sbtCreateChilds, so the lookup ignores case only as long as
    // both places convert the name alike.
    auto it = current->sbtChildNames.find(Upper(head));
    if (it == current->sbtChildNames.end())
      return EzfBaseException::zfSetMessage(zfErrNoSuchTable, UnicodeString(zfOrgMarker) +
                                                                  u" No child table called \"" + head +
                                                                  u"\" in table \"" + current->FullName() + u"\"");
    current = it->second;
  }
  aTable = current;
  return 0;
}

// Caches what the record code asks for often: the BLOB field numbers and the auto-increment and
// revision fields, with -1 for a table without one. aDescriptor must not be null. The values are a
// snapshot, so a descriptor that changes has to be set again.
void TzfServerBaseTable::sbtSetTableDescriptor(TzfBaseTableDescriptor* aDescriptor) {
  sbtTableDescriptor = aDescriptor;
  sbtFieldsDescriptor = aDescriptor->tdFieldsDescriptor.get();
  TzfList blobs;
  sbtHasBlobFields = sbtFieldsDescriptor->HasBlobFields(&blobs);
  sbtBlobFields.clear();
  // The list carries field numbers in its pointer slots, not addresses, which is why each item is
  // converted to an integer and never dereferenced.
  for (int32_t i = 0; i < blobs.Count(); ++i)
    sbtBlobFields.push_back(static_cast<int32_t>(reinterpret_cast<intptr_t>(blobs.GetItem(i))));
  int32_t f = -1;
  sbtAutoIncField = sbtFieldsDescriptor->HasAutoIncField(f) ? f : -1;
  sbtRecRevField = sbtFieldsDescriptor->HasRecRevField(f) ? f : -1;
}

// Adds only the accesses still missing, so it can be called again when more files have arrived.
// For a table of three files srtOpen calls it first with the main file alone, which makes access
// 0, and again after opening the others, which makes 1 and 2. A nested table links each access to
// the root's access for the same file and carries its descriptor's diID; the root uses 0.
void TzfServerBaseTable::sbtCreateBlockAccess() {
  TzfServerRootTable* root = sbtRoot;
  const int32_t id = sbtParent ? sbtTableDescriptor->diID : 0;
  const UnicodeString name = FullName();
  for (size_t i = sbtBlockAccess.size(); i < root->srtFiles.size(); ++i) {
    TzfBlockAccess* main = root != this && i < root->sbtBlockAccess.size() ? root->sbtBlockAccess[i] : nullptr;
    sbtBlockAccessOwned.push_back(std::make_unique<TzfBlockAccess>(root->srtFiles[i].get(), main, name, id));
    sbtBlockAccess.push_back(sbtBlockAccessOwned.back().get());
  }
}

void TzfServerBaseTable::sbtFreeBlockAccess() {
  // The bare pointers go first, because sbtBlockAccessOwned owns the objects they point to.
  sbtBlockAccess.clear();
  sbtBlockAccessOwned.clear();
}

void TzfServerBaseTable::sbtCreateEngines(TzfBaseTransaction* aTrans) {
  // Each engine by the name its descriptor carries; nil where the descriptor declares none.
  sbtBlobEngine = TzfBaseBlobEngine::CreateEngine(*sbtTableDescriptor, sbtBlockAccess, aTrans);
  sbtRecordEngine = TzfBaseRecordEngine::CreateEngine(*sbtTableDescriptor, sbtBlockAccess, aTrans);
  sbtAutoIncEngine = TzfBaseAutoIncEngine::CreateEngine(*sbtTableDescriptor, sbtBlockAccess, aTrans);
  if (!zfInIndexTolerantOpen()) {
    // The order of creation is fixed: the indices engine is given the record engine, and the
    // full-text engine is given the indices engine. An exception on this path goes up to srtBuild
    // or srtOpen, which turn it into a code and close the files.
    sbtIndicesEngine = zfCreateIndicesEngine(*sbtTableDescriptor, sbtBlockAccess, sbtRecordEngine.get(), aTrans);
    sbtFulltextEngine = TzfBaseFulltextTableEngine::CreateFor(*sbtTableDescriptor, sbtBlockAccess,
                                                              sbtIndicesEngine.get(), aTrans);
    return;
  }
  // A table opened to be salvaged: its indexes may be damaged, and the salvage needs none. A
  // failure is logged, the indexes stay unused, and the whole table is only read from then on.
  try {
    sbtIndicesEngine = zfCreateIndicesEngine(*sbtTableDescriptor, sbtBlockAccess, sbtRecordEngine.get(), aTrans);
    sbtFulltextEngine = TzfBaseFulltextTableEngine::CreateFor(*sbtTableDescriptor, sbtBlockAccess,
                                                              sbtIndicesEngine.get(), aTrans);
  } catch (const std::exception& e) {
    // Both are dropped, even if the indices engine was made and only the full-text engine failed,
    // so no half set stays in use. The full-text engine goes first because it was created on the
    // other.
    sbtFulltextEngine.reset();
    sbtIndicesEngine.reset();
    const uint32_t code = asoConvertException(e);
    if (sbtRoot) {
      // Set on the root even when the failing index belongs to a nested table, because srtOpen
      // looks there once to make the whole table read-only.
      sbtRoot->srtIndexesUnused = true;
      if (auto* engine = dynamic_cast<TzfServerEngine*>(sbtRoot->asoGetServerEngine()))
        engine->seLogWarning(u"The indexes of \"" + FullName() + u"\" could not be opened and stay unused (" +
                             rtl::IntToStr(int64_t(code)) + u")");
    }
  }
}

namespace {
// A count, so that one tolerant scope inside another does not end the outer one. Being per thread,
// it leaves tables that other threads open at the same time under the strict rule.
thread_local int32_t tIndexTolerantOpens = 0;
}
TzfIndexTolerantOpen::TzfIndexTolerantOpen() { ++tIndexTolerantOpens; }
TzfIndexTolerantOpen::~TzfIndexTolerantOpen() { --tIndexTolerantOpens; }
bool zfInIndexTolerantOpen() { return tIndexTolerantOpens > 0; }

void TzfServerBaseTable::sbtFreeEngines() {
  // The full-text engine holds index engines of the indices engine; the indices engine reads
  // records through the record engine: they go first.
  sbtFulltextEngine.reset();
  sbtIndicesEngine.reset();
  sbtBlobEngine.reset();
  sbtRecordEngine.reset();
  sbtAutoIncEngine.reset();
}

// Builds the nested tables depth first, each one complete before its own children. The root must
// already have its block accesses, because those of each child are linked to them.
void TzfServerBaseTable::sbtCreateChilds(TzfBaseTransaction* aTrans) {
  TzfTablesDescriptor* tables = sbtTableDescriptor->tdTablesDescriptor.get();
  if (!tables || tables->TableCount() <= 0) return;
  for (int32_t i = 0; i < tables->TableCount(); ++i) {
    TzfNestedTableDescriptor* nd = tables->TableDescriptor[static_cast<size_t>(i)].get();
    auto* child = new TzfServerBaseTable(this, nd->ntdName, nd);
    child->AfterConstruction();
    // Registered before its engines are created: if one of them throws, srtCloseFiles still finds
    // the child through sbtChilds and frees it with what it has so far.
    sbtChilds.push_back(child);
    sbtChildNames[Upper(nd->ntdName)] = child;
    child->sbtSetTableDescriptor(nd);
    child->sbtCreateBlockAccess();
    child->sbtCreateEngines(aTrans);
    child->sbtCreateChilds(aTrans);
  }
}

// Takes each child down in the reverse of its creation: its own children, its engines, then the
// block accesses those engines were created on. The maps are cleared last, so between Free and
// clear they hold pointers that must not be followed.
void TzfServerBaseTable::sbtFreeChilds() {
  for (TzfServerBaseTable* child : sbtChilds) {
    child->sbtFreeChilds();
    child->sbtFreeEngines();
    child->sbtFreeBlockAccess();
    child->Free();
  }
  sbtChilds.clear();
  sbtChildNames.clear();
}

// Goes through the whole table tree twice: first for the locks, then for the notes of the record
// engines. The halves are separate because srtEndCommit needs only the first, while srtAbortCommit
// runs both.
void TzfServerBaseTable::sbtEndTransaction(TzfBaseTransaction* aTrans) {
  sbtEndLockBindings(aTrans);
  sbtEndEngineNotes(aTrans);
}

void TzfServerBaseTable::sbtEndLockBindings(TzfBaseTransaction* aTrans) {
  sbtLocks->EndTransaction(aTrans);
  for (TzfServerBaseTable* child : sbtChilds) child->sbtEndLockBindings(aTrans);
}

void TzfServerBaseTable::sbtEndEngineNotes(TzfBaseTransaction* aTrans) {
  if (sbtRecordEngine) sbtRecordEngine->EndTransaction(aTrans);
  for (TzfServerBaseTable* child : sbtChilds) child->sbtEndEngineNotes(aTrans);
}

// Transaction levels concern only the lock containers here. Unlike sbtEndTransaction, neither this
// method nor sbtCommitTransactionLevel calls the record engines.
void TzfServerBaseTable::sbtEndTransactionLevel(TzfBaseTransaction* aTrans, int32_t aLevel) {
  sbtLocks->EndTransactionLevel(aTrans, aLevel);
  for (TzfServerBaseTable* child : sbtChilds) child->sbtEndTransactionLevel(aTrans, aLevel);
}

void TzfServerBaseTable::sbtCommitTransactionLevel(TzfBaseTransaction* aTrans, int32_t aLevel) {
  sbtLocks->CommitTransactionLevel(aTrans, aLevel);
  for (TzfServerBaseTable* child : sbtChilds) child->sbtCommitTransactionLevel(aTrans, aLevel);
}

// True means that neither this table nor any nested one has a cursor left. Cursors closed on the
// way stay closed even if a later one makes the answer false. aIgnoreKeepInMemory and
// aExpectedLocks are only handed down and do not affect the result here.
bool TzfServerBaseTable::sbtCloseCursors(bool aIgnoreKeepInMemory, bool aRequestClose, int32_t aExpectedLocks) {
  {
    TzfPadlockGuard g(sbtCursorsPadlock);
    // Internal cursors (BLOB links) go when asked; any other cursor keeps the table active.
    while (!sbtCursors.empty()) {
      TzfAbstractCursor* head = sbtCursors.front();
      // Without aRequestClose, or for a cursor of another class, tc is null and the first cursor
      // found already keeps the table active.
      auto* tc = aRequestClose ? dynamic_cast<TzfServerTableCursor*>(head) : nullptr;
      if (!tc) return false;
      tc->sbcRequestClose();
      // A cursor that agrees to close leaves the list during the call. One still at the front has
      // declined, and asking it again would loop forever.
      if (!sbtCursors.empty() && sbtCursors.front() == head) return false;
    }
  }
  for (TzfServerBaseTable* child : sbtChilds)
    if (!child->sbtCloseCursors(aIgnoreKeepInMemory, aRequestClose, aExpectedLocks)) return false;
  return true;
}

void TzfServerBaseTable::sbtAddCursor(TzfAbstractCursor* aCursor) {
  TzfPadlockGuard g(sbtCursorsPadlock);
  sbtCursors.push_back(aCursor);
}

void TzfServerBaseTable::sbtRemoveCursor(TzfAbstractCursor* aCursor) {
  TzfPadlockGuard g(sbtCursorsPadlock);
  // A cursor that is not in the list is no error; the list then stays as it is.
  sbtCursors.erase(std::remove(sbtCursors.begin(), sbtCursors.end(), aCursor), sbtCursors.end());
}

int32_t TzfServerBaseTable::sbtCursorCountLocked() {
  TzfPadlockGuard g(sbtCursorsPadlock);
  return static_cast<int32_t>(sbtCursors.size());
}

// File data comes from the root, the block counts and the signature from the first file's header
// through this table's own access, and the cursor figures from this table's list alone, without
// those of nested tables.
TzfServerTableStats TzfServerBaseTable::sbtGetStats(TzfBaseTransaction* aTrans) {
  TzfServerTableStats s;
  TzfServerRootTable* root = sbtRoot;
  if (root->srtMainFile) {
    s.stsMainFileName = root->srtMainFile->fiName;
    s.stsMainFileSize = root->srtMainFile->FileSize();
    s.stsFileVersion = static_cast<uint32_t>(root->srtMainFile->fiZofrinVersion);
  }
  if (!sbtBlockAccess.empty() && sbtBlockAccess[0]) {
    // The header block as the transaction sees it: its block counts and its own signature.
    std::unique_ptr<TzfBaseFileHeaderAccess> header(sbtBlockAccess[0]->HeaderAccess(aTrans, false));
    s.stsUsedBlocks = header->UsedBlockCount();
    s.stsAvailableBlocks = header->FreeBlockCount();
    if (header->Header) s.stsHeaderSignature = zfGetBlockSignature(header->Header);
  }
  {
    TzfPadlockGuard g(sbtCursorsPadlock);
    // Sets count each database and session once. Two cursors of one database and a third of
    // another database in the same session give 3 open cursors, 2 databases and 1 session. A
    // cursor without a database counts only as an open cursor.
    std::set<const void*> databases, sessions;
    for (TzfAbstractCursor* c : sbtCursors) {
      ++s.stsOpenCursors;
      if (c->Database()) {
        databases.insert(c->Database());
        sessions.insert(c->Database()->asoSession);
      }
    }
    s.stsOpenByDatabases = static_cast<uint32_t>(databases.size());
    s.stsOpenBySessions = static_cast<uint32_t>(sessions.size());
  }
  if (root->srtStreamEngine) root->srtStreamEngine->GetNamedStreamCount(aTrans, s.stsNamedStreamCount);
  return s;
}

// Reads the header inside the content portal, so no commit that holds the portal's write side
// changes it meanwhile. Failing to enter is reported by an exception. The answer is 0 for a table
// without block accesses, which means it is not open.
TzfLSN TzfServerBaseTable::sbtGetLSN(TzfBaseTransaction* aTrans) {
  TzfContentPortal& portal = sbtRoot->srtContentPortal;
  if (const uint32_t r = zfBeginContentRead(portal, sbtRoot->srtName)) throw EzfServerEngineException(r);
  // Declared only after the read has begun, so EndRead is never called for a read that was
  // refused, but does run if reading the header throws.
  struct TEnd {
    TzfContentPortal& Portal;
    ~TEnd() { Portal.EndRead(); }
  } end{portal};
  return sbtBlockAccess.empty() ? 0 : sbtBlockAccess[0]->ReadHeaderLSN(aTrans);
}

// Gives a null revision field the value 0 and leaves a value already there alone. Tables without a
// revision field and null records are passed over.
void TzfServerBaseTable::sbtInitRecRev(uint8_t* aRecord) {
  if (sbtRecRevField < 0 || !aRecord) return;
  bool isNull = false;
  uint32_t v = 0;
  sbtFieldsDescriptor->GetRecordField(sbtRecRevField, aRecord, isNull, &v);
  if (isNull) {
    v = 0;
    sbtFieldsDescriptor->SetRecordField(sbtRecRevField, aRecord, &v);
  }
}

// Detects that a record changed since the caller read it. With 7 stored and 7 given, the new
// record gets 8 and the answer is 0. If someone saved in between, 8 is stored and 7 given: the
// answer is zfErrRecChanged and the new record is left untouched. A null on either side counts as
// 0.
uint32_t TzfServerBaseTable::sbtCheckRecRev(const uint8_t* aStoredRecord, uint8_t* aNewRecord) {
  if (sbtRecRevField < 0 || !aStoredRecord || !aNewRecord) return 0;
  bool n1 = false, n2 = false;
  uint32_t stored = 0, given = 0;
  sbtFieldsDescriptor->GetRecordField(sbtRecRevField, aStoredRecord, n1, &stored);
  sbtFieldsDescriptor->GetRecordField(sbtRecRevField, aNewRecord, n2, &given);
  if (n1) stored = 0;
  if (n2) given = 0;
  if (stored != given) return zfErrRecChanged;
  const uint32_t next = given + 1;  // wraps at 32 bits
  sbtFieldsDescriptor->SetRecordField(sbtRecRevField, aNewRecord, &next);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// TzfServerRootTable

const rtl::TClassInfo& TzfServerRootTable::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfServerRootTable", &TzfServerBaseTable::ClassInfo()};
  return info;
}

// The base constructor finds no parent table, so the root is set to this here. The table starts
// with an empty dictionary of its own as its descriptor, which srtBuild or srtOpen fills later. It
// joins the folder last, because the folder enters it under srtName and that name must be settled
// first.
TzfServerRootTable::TzfServerRootTable(TzfServerFolder* aFolder, const UnicodeString& aName, TzfOpenMode aOpenMode,
                                       TzfShareMode aShareMode, TzfTableScope aTableScope)
    : TzfServerBaseTable(aFolder, aName, nullptr),
      srtFolder(aFolder),
      srtTableScope(aTableScope),
      srtOpenMode(aOpenMode),
      srtShareMode(aShareMode) {
  sbtRoot = this;
  if (aName.empty()) {
    srtName = rtl::Format(u" UnnamedTable_%s_%d", {rtl::IntToStr(static_cast<int64_t>(reinterpret_cast<intptr_t>(this))),
                                                   gUnnamedCounter.fetch_add(1) + 1});
  } else {
    srtName = aName;
  }
  sbtNameInScope = srtName;
  srtDictionary = std::make_unique<TzfServerDataDict>();
  sbtTableDescriptor = srtDictionary.get();
  sbtFieldsDescriptor = srtDictionary->tdFieldsDescriptor.get();
  srtAddToFolder();
}

// Runs AfterConstruction as part of making the table. If that throws, Free runs the destructor,
// which also takes the table out of the folder it joined in the constructor.
TzfServerRootTable* TzfServerRootTable::Create(TzfServerFolder* aFolder, const UnicodeString& aName,
                                               TzfOpenMode aOpenMode, TzfShareMode aShareMode,
                                               TzfTableScope aTableScope) {
  auto* t = new TzfServerRootTable(aFolder, aName, aOpenMode, aShareMode, aTableScope);
  try {
    t->AfterConstruction();
  } catch (...) {
    t->Free();
    throw;
  }
  return t;
}

TzfServerRootTable::~TzfServerRootTable() {
  // Leaves the folder before the files are closed, so that a lookup there cannot find a table that
  // is being taken down. Whatever the closing throws ends here, since it must not leave a
  // destructor.
  srtRemoveFromFolder();
  try {
    srtCloseFiles();
  } catch (...) {
  }
}

TzfBaseServerEngine* TzfServerRootTable::asoGetServerEngine() { return srtFolder->sfServerEngine; }

void TzfServerRootTable::AddExceptionData(IzfExceptionDataContainer& aContainer) {
  TzfServerBaseTable::AddExceptionData(aContainer);
  aContainer.AddBoolean(u"ForServer", srtForServer);
  aContainer.AddString(u"TableScope", zfTableScopeName(srtTableScope));
  aContainer.AddString(u"OpenMode", srtOpenMode == omReadOnly    ? u"omReadOnly"
                                    : srtOpenMode == omWriteOnly ? u"omWriteOnly"
                                                                 : u"omReadWrite");
  aContainer.AddString(u"ShareMode", srtShareMode == smExclusive ? u"smExclusive" : srtShareMode == smShared ? u"smShared" : u"smShareRead");
}

void TzfServerRootTable::srtAddToFolder() {
  TzfPadlockGuard g(srtFolder->sfTablesPadlock);
  srtFolder->sfAddTable(srtName, this);
  srtInFolder = true;
}

// srtInFolder makes a second removal do nothing. srtAddToFolder and this method must see the same
// srtName, so a rename has to remove the table first, change the name and then add it again.
void TzfServerRootTable::srtRemoveFromFolder() {
  TzfPadlockGuard g(srtFolder->sfTablesPadlock);
  if (srtInFolder) srtFolder->sfRemoveTable(srtName, this);
  srtInFolder = false;
}

// File 0 takes the engine's table extension, so its name is known before anything has been read.
// Any other index takes its extension from the dictionary, which must be loaded by then and have a
// descriptor at that index.
UnicodeString TzfServerRootTable::srtFileName(int32_t aIndex) {
  const UnicodeString ext = aIndex == 0 ? srtFolder->sfServerEngine->TableExtension()
                                        : srtDictionary->ddFilesDescriptor->FileDescriptor[static_cast<size_t>(aIndex)]->fdExtension;
  return zfCombinePath(srtFolder->sfPath, zfAddExtension(srtName, ext));
}

// Takes down what srtOpen or srtBuild set up, users before what they use: the links between files,
// the stream engine, nested tables, engines, block accesses and finally the files. On a table with
// nothing open there is nothing to undo and the answer is 0, so both methods begin with it.
uint32_t TzfServerRootTable::srtCloseFiles() {
  try {
    srtLinkTableFiles(false);
    srtStreamEngine.reset();
    sbtFreeChilds();
    sbtFreeEngines();
    sbtFreeBlockAccess();
    // Goes backwards, so the main file closes last. Slots can be null after an open or build that
    // stopped half way. Each file has its own try blocks, so one that fails to close does not keep
    // the others open; its error is converted but does not change the result.
    for (size_t i = srtFiles.size(); i-- > 0;) {
      TzfBaseFile* f = srtFiles[i].get();
      if (f) {
        try {
          if (f->FileIsOpen()) f->CloseFile();
        } catch (const std::exception& e) {
          asoConvertException(e);
        }
        // The file's cached blocks go also when its close failed (a write-back error the close
        // reports): they point at the file object, which goes next.
        try {
          if (f->fiBufMgr) f->fiBufMgr->RemoveFile(f);
        } catch (const std::exception& e) {
          asoConvertException(e);
        }
      }
      srtFiles[i].reset();
    }
    srtFiles.clear();
    srtMainFile = nullptr;
    return 0;
  } catch (const std::exception& e) {
    return asoConvertException(e);
  }
}

// Creates one file and writes its header. For index 0 the file object already exists, set up by
// srtBuild; for the others it is made here with the settings of the main file and the sizes of its
// own descriptor, so the main file must come first.
uint32_t TzfServerRootTable::srtCreateFile(int32_t aIndex, TzfBaseTransaction* aTrans, TzfBaseTempStorage* aTempStore,
                                           TzfFileAttributes aAttributes, bool aForServer,
                                           const TzfUnicodeStrings& aPasswords) {
  TzfFileDescriptor* fd = srtDictionary->ddFilesDescriptor->FileDescriptor[static_cast<size_t>(aIndex)].get();
  if (aIndex > 0) {
    srtFiles[static_cast<size_t>(aIndex)] =
        TzfBaseFile::Alloc(true, srtFileName(aIndex), srtFolder->sfServerEngine->seBufferManager.get());
    TzfBaseFile* f = srtFiles[static_cast<size_t>(aIndex)].get();
    srtLinkJournals(*f);
    f->fiSnapshotBlockCount = &srtSnapshotBlockCount;
    f->fiAttributes = aAttributes;
    f->fiForServer = aForServer;
    f->fiEncryptionEngineName = srtDictionary->EncryptionEngine;
    f->fiStreamEngineName = srtMainFile->fiStreamEngineName;
    f->fiTempStore = aTempStore;
    f->fiInitialSize = fd->fdInitialSize;
    f->fiGrowSize = fd->fdGrowSize;
    f->fiMaxID = srtDictionary->ddCurrentID;
  }
  TzfBaseFile* f = srtFiles[static_cast<size_t>(aIndex)].get();
  f->OpenFile(srtOpenMode, srtShareMode, true, true);
  // One file that opens only for reading makes the whole table read-only.
  if (f->fiOpenMode == omReadOnly) srtOpenMode = omReadOnly;
  // Removes the cached blocks before the file closes, because they refer to the file object.
  // Errors are swallowed so that the first failure is the one reported. The slot of file 0 is
  // kept, since srtMainFile points to it; srtBuild's own clean-up frees it.
  const auto cleanUp = [&] {
    try {
      f->fiBufMgr->RemoveFile(f);
    } catch (...) {
    }
    try {
      f->CloseFile();
    } catch (...) {
    }
    if (aIndex > 0) srtFiles[static_cast<size_t>(aIndex)].reset();
  };
  try {
    f->fiBlockSize = fd->fdBlockSize;
    f->fiZofrinVersion = 30000;
    const int64_t maxBlocks = f->CalcMaxFileSize() / static_cast<int64_t>(f->PhysicalBlockBytes());
    // fiMaxBlocks has 32 bits, so the quotient is limited. A largest size of 2^45 bytes with
    // physical blocks of 4096 bytes gives 2^33 blocks, which is cut to 4294967295; a negative
    // result becomes 0.
    f->fiMaxBlocks = maxBlocks > int64_t(0xFFFFFFFF) ? 0xFFFFFFFFu : static_cast<uint32_t>(maxBlocks < 0 ? 0 : maxBlocks);
    const uint32_t code = f->AddHeader(aTrans, aPasswords, srtDictionary->HeaderSignature);
    if (code != 0) {
      cleanUp();
      return code;
    }
  } catch (...) {
    cleanUp();
    throw;
  }
  return 0;
}

// Creates the table from a copy of aDictionary: every file with its header first, then the
// dictionary through the stream engine, then engines and nested tables. aTableName, if given, is
// stored as a named stream at the end. A code or an exception on the way leads to the same
// clean-up below.
uint32_t TzfServerRootTable::srtBuild(TzfBaseTransaction* aTrans, const TzfUnicodeStrings& aPasswords, bool aForServer,
                                      TzfDataDictionary* aDictionary, TzfFileAttributes aAttributes,
                                      TzfBaseTempStorage* aTempStore, const UnicodeString& aTableName) {
  uint32_t code = srtCloseFiles();
  if (code != 0) return code;
  try {
    srtForServer = aForServer;
    srtFiles.resize(static_cast<size_t>(std::max<int32_t>(1, aDictionary->ddFilesDescriptor->FileCount)));
    srtFiles[0] = TzfBaseFile::Alloc(true, srtFileName(0), srtFolder->sfServerEngine->seBufferManager.get());
    srtLinkJournals(*srtFiles[0]);
    srtMainFile = srtFiles[0].get();
    srtDictionary->ForceOffReadOnly();
    srtDictionary->Assign(aDictionary);
    // Passwords are only checked where the main file has an encryption engine, so a table built
    // with passwords and no engine named gets the default one. It has to be set before the name is
    // copied to the files.
    if (!aPasswords.empty() && srtDictionary->EncryptionEngine.empty()) srtDictionary->EncryptionEngine = u"zf1xDefault";
    srtDictionary->CheckValid(true);
    // The array was sized from the caller's dictionary. The count is compared again once the copy
    // has been assigned and checked, because the loop below reads one descriptor for each slot.
    if (static_cast<size_t>(srtDictionary->ddFilesDescriptor->FileCount) != srtFiles.size())
      srtFiles.resize(static_cast<size_t>(std::max<int32_t>(1, srtDictionary->ddFilesDescriptor->FileCount)));
    TzfFileDescriptor* fd0 = srtDictionary->ddFilesDescriptor->FileDescriptor[0].get();
    srtMainFile->fiSnapshotBlockCount = &srtSnapshotBlockCount;
    srtMainFile->fiAttributes = aAttributes;
    srtMainFile->fiForServer = aForServer;
    srtMainFile->fiEncryptionEngineName = srtDictionary->EncryptionEngine;
    srtMainFile->fiStreamEngineName = srtDictionary->ddStreamDescriptor->bsdStreamEngine;
    srtMainFile->fiTempStore = aTempStore;
    srtMainFile->fiInitialSize = fd0->fdInitialSize;
    srtMainFile->fiGrowSize = fd0->fdGrowSize;
    srtMainFile->fiMaxID = srtDictionary->ddCurrentID;
    for (int32_t i = 0; i < static_cast<int32_t>(srtFiles.size()) && code == 0; ++i)
      code = srtCreateFile(i, aTrans, aTempStore, aAttributes, aForServer, aPasswords);
    if (code == 0) {
      srtLinkTableFiles(true);
      sbtCreateBlockAccess();
      srtStreamEngine = TzfBaseStreamEngine::CreateEngine(*srtDictionary, sbtBlockAccess[0], aTrans);
      srtDictionary->WriteToFile(*srtStreamEngine, aTrans, 30900);
      sbtSetTableDescriptor(srtDictionary.get());
      sbtCreateEngines(aTrans);
      sbtCreateChilds(aTrans);
      if (!aTableName.empty()) {
        TzfMemoryStream ms;
        {
          // The inner block ends the writer before the stream is rewound and read.
          TzfWriter w(ms);
          w.WriteString(aTableName);
        }
        ms.SetPosition(0);
        code = srtStreamEngine->WriteNamedStream(aTrans, u"$TableName", ms);
      }
    }
  } catch (const std::exception& e) {
    code = asoConvertException(e);
  }
  // code keeps the first failure; the result of the closing is not looked at. Files are closed
  // before they are deleted, and only a persistent table has its files deleted here.
  if (code != 0) {
    srtCloseFiles();
    if (srtTableScope == tsPersistent) srtDeleteFiles();
  }
  return code;
}

// Opens in two stages, because only the main file can tell which others exist: the main file is
// opened and its dictionary read, then the files listed there are opened and the engines built.
// Failures in either stage end with the files closed. The open mode can only drop to read-only on
// the way, and aIsReadOnly reports what the buffer manager found for the main file.
uint32_t TzfServerRootTable::srtOpen(TzfBaseTransaction* aTrans, const TzfUnicodeStrings& aPasswords, bool aForServer,
                                     TzfFileAttributes aAttributes, bool& aIsReadOnly) {
  aIsReadOnly = false;
  uint32_t code = srtCloseFiles();
  if (code != 0) return code;
  srtForServer = aForServer;
  try {
    TzfBufferManager* bm = srtFolder->sfServerEngine->seBufferManager.get();
    // The main file: the exact name, else the one file that differs only in letter case.
    UnicodeString name = srtFileName(0);
    bool ambiguous = false;
    const UnicodeString onDisk = zfFindFileIgnoringCase(name, ambiguous);
    if (ambiguous)
      return EzfBaseException::zfSetMessage(zfErrNoSuchTable, UnicodeString(zfOrgMarker) +
                                                                  u" Several files match root table \"" + FullName() +
                                                                  u"\" only without regard to case");
    if (!onDisk.empty()) name = onDisk;
    srtFiles.resize(1);
    srtFiles[0] = TzfBaseFile::Alloc(true, name, bm);
    srtLinkJournals(*srtFiles[0]);
    srtMainFile = srtFiles[0].get();
    srtMainFile->fiSnapshotBlockCount = &srtSnapshotBlockCount;
    srtMainFile->fiAttributes = aAttributes;
    srtMainFile->fiForServer = aForServer;
    srtMainFile->fiLogTable = srtName;
    srtMainFile->fiLogFile.clear();
    srtMainFile->OpenFile(srtOpenMode, srtShareMode, aForServer, false);
    if (srtMainFile->fiOpenMode == omReadOnly) srtOpenMode = omReadOnly;
    code = NotifyExtenders(eaOpenFile, false, {std::any(srtMainFile)});
    if (code == 0) {
      // The name in the letter case on disk.
      const UnicodeString diskBase = rtl::ChangeFileExt(rtl::ExtractFileName(name), u"");
      // Asked for "orders" with "Orders" on disk, the table goes on as "Orders". The folder enters
      // tables by name, so it is taken out under the old name and added under the new one. The
      // padlock is held across both steps, so no other thread finds the table missing; the two
      // calls take it again, so it must let one thread in twice.
      if (diskBase != srtName && Upper(diskBase) == Upper(srtName)) {
        TzfPadlockGuard g(srtFolder->sfTablesPadlock);
        srtRemoveFromFolder();
        // Compared before srtName changes. A name in scope that is something else altogether is
        // kept, and the dictionary's base name with it.
        const bool scopeName = Upper(sbtNameInScope) == Upper(srtName);
        srtName = diskBase;
        if (scopeName) {
          sbtNameInScope = diskBase;
          srtDictionary->ddBaseName = diskBase;
        }
        srtAddToFolder();
      }
      TzfReleaseMethod rm;
      PzfBlock b0 = nullptr;
      bool ro = false;
      code = bm->AddFile(srtMainFile, aTrans, aPasswords, false, rm, b0, ro);
      if (code == 0) {
        // The buffer manager can hand back block 0 still held, together with the method that
        // releases it. Nothing here needs the block, and keeping it would pin it in the cache.
        if (b0) rm(b0);
        if (ro) {
          aIsReadOnly = true;
          srtOpenMode = omReadOnly;
        }
        sbtCreateBlockAccess();
        // Made without a dictionary, since the dictionary is itself read through this engine.
        // Initialize then passes on the stream descriptor that was just read.
        srtStreamEngine = TzfBaseStreamEngine::CreateEngine(nullptr, sbtBlockAccess[0], aTrans);
        srtDictionary->ReadFromFile(*srtStreamEngine, aTrans);
        srtStreamEngine->Initialize(srtDictionary->ddStreamDescriptor.get());
        TzfFilesDescriptor& files = *srtDictionary->ddFilesDescriptor;
        // A bad count ends the open like every other failure: the main file is closed again.
        if (files.FileCount < 1 || files.FileCount > 255) {
          srtCloseFiles();
          return EzfBaseException::zfSetMessage(zfErrNoSuchTable, u"Bad file count in the data dictionary");
        }
        TzfFileDescriptor* fd0 = files.FileDescriptor[0].get();
        srtMainFile->fiInitialSize = fd0->fdInitialSize;
        srtMainFile->fiGrowSize = fd0->fdGrowSize;
        srtMainFile->fiMaxID = srtDictionary->ddCurrentID;
        srtFiles.resize(static_cast<size_t>(files.FileCount));
        for (int32_t i = 1; i < files.FileCount; ++i) {
          srtFiles[static_cast<size_t>(i)] = TzfBaseFile::Alloc(true, srtFileName(i), bm);
          srtLinkJournals(*srtFiles[static_cast<size_t>(i)]);
          srtFiles[static_cast<size_t>(i)]->fiLogTable = srtName;
          srtFiles[static_cast<size_t>(i)]->fiLogFile = files.FileDescriptor[static_cast<size_t>(i)]->fdExtension;
          srtFiles[static_cast<size_t>(i)]->fiSnapshotBlockCount = &srtSnapshotBlockCount;
        }
        for (int32_t i = 1; i < files.FileCount && code == 0; ++i) {
          TzfBaseFile* f = srtFiles[static_cast<size_t>(i)].get();
          // Uses the mode the main file actually got, not the one asked for, so the other files
          // are not opened for writing beside a main file that is read-only.
          f->OpenFile(srtMainFile->fiOpenMode, srtShareMode, srtMainFile->fiWriteThru, false);
          // A file of the table that this process may not write: nothing of the table is written.
          if (f->fiOpenMode == omReadOnly) srtOpenMode = omReadOnly;
          code = NotifyExtenders(eaOpenFile, false, {std::any(f)});
          if (code != 0) break;
          bool fro = false;
          PzfBlock fb0 = nullptr;
          code = bm->AddFile(f, aTrans, aPasswords, false, rm, fb0, fro);
          if (code == 0 && fb0) rm(fb0);
          // The buffer manager must give the same read-only answer for each file as for the main
          // one. A mix is refused, since a commit could then write only part of the table.
          if (code == 0 && fro != ro) code = zfErrTableReadOnly;
        }
        if (code == 0) {
          srtLinkTableFiles(true);
          sbtCreateBlockAccess();
          // Stands after the second sbtCreateBlockAccess because it reads the header of each file,
          // and before the engines so that none is built on files that do not belong together.
          srtCheckFilesOfOneCommit(aTrans);
          sbtSetTableDescriptor(srtDictionary.get());
          sbtCreateEngines(nullptr);
          sbtCreateChilds(nullptr);
          if (srtIndexesUnused) srtOpenMode = omReadOnly;  // nothing may write without its indexes
          code = NotifyExtenders(eaOpenFiles, false, {});
        }
      }
    }
  } catch (const std::exception& e) {
    code = asoConvertException(e);
    // The general busy code is replaced by the precise cause. This has to happen before
    // srtCloseFiles below, because the system's error is kept in the file objects that it frees.
    if (code == zfErrFileBusy) code = srtOpenFailure();
  }
  if (code == 0) srtNoteReadOnlyCause();
  if (code != 0) srtCloseFiles();
  return code;
}

// Answers for the first file that recorded an error: a lock conflict gives zfErrFileLocked, ENOENT
// gives zfErrNoSuchTable, and anything else, such as EACCES, gives zfErrCantOpenFile. If no file
// recorded one, the answer is zfErrNoSuchTable without a file name.
uint32_t TzfServerRootTable::srtOpenFailure() {
  // The file whose open failed, with the system's error.
  UnicodeString file;
  int error = 0;
  for (const auto& f : srtFiles)
    if (const auto* w = dynamic_cast<const TzfBaseWin32File*>(f.get()); w && w->dfiOpenError != 0) {
      file = w->fiName;
      error = w->dfiOpenError;
      break;
    }
  if (error == 0)
    return EzfBaseException::zfSetMessage(zfErrNoSuchTable,
                                          u"Error opening files for root table \"" + FullName() + u"\"");
  const UnicodeString why = rtl::u16(zf::os::SysErrorMessage(error));
  // A lock another open holds (another process's, or another open of this one): the table is
  // there and in use, never missing.
  if (error == EWOULDBLOCK || error == EAGAIN)
    return EzfBaseException::zfSetMessage(
        zfErrFileLocked, u"Table \"" + FullName() + u"\" is in use by another process (its file \"" + file +
                             u"\" is locked)");
  // A file that is not there answers 10024, as a table that is not there does.
  return EzfBaseException::zfSetMessage(error == ENOENT ? zfErrNoSuchTable : zfErrCantOpenFile,
                                        u"Error opening files for root table \"" + FullName() + u"\": the file \"" +
                                            file + u"\" cannot be opened (" + why + u")");
}

// Takes the first file that gives a reason and leaves out temporary files. The text stays empty if
// the table is writable or no file explains it, for example when only srtIndexesUnused made it
// read-only.
void TzfServerRootTable::srtNoteReadOnlyCause() {
  srtReadOnlyCause.clear();
  if (srtOpenMode != omReadOnly) return;
  // A file this process may not write opens for reading only (TzfBaseWin32File::PrepareOpen): a
  // writer is told which one and why.
  for (const auto& f : srtFiles) {
    if (!f || f->fiOpenMode != omReadOnly || f->HasAttribute(zffaTemporary)) continue;
    const UnicodeString why = zfFileWriteRefusal(f->fiName);
    if (why.empty()) continue;
    srtReadOnlyCause = u"its file \"" + f->fiName + u"\" " + why;
    return;
  }
}

// Needs the dictionary still filled, because the names of the files beyond the first come from it.
// File 0 is tried even if the file count is 0, and a file that is already gone is no error.
void TzfServerRootTable::srtDeleteFiles() {
  TzfFilesDescriptor& files = *srtDictionary->ddFilesDescriptor;
  for (int32_t i = 0; i < std::max<int32_t>(1, files.FileCount); ++i) {
    try {
      // After a failed build the count can be larger than the list of descriptors, and srtFileName
      // would then index past its end.
      if (i > 0 && static_cast<size_t>(i) >= files.FileDescriptor.size()) break;
      ::unlink(Native(srtFileName(i)).c_str());
    } catch (...) {
    }
  }
}

bool TzfServerRootTable::srtCommitsDone() {
  // A table whose links belong to a live transaction stays active: the links are that
  // transaction's to free, never another thread's.
  if (!srtTransLinksEmpty()) return false;
  // A commit gives its links back before it writes its files out and holds the commit padlock
  // until that write-out (and the queueing of its files for the flush thread) is done: the table
  // stays while any commit holds it. Taken and given back at once, the padlock is free of every
  // commit, and no new one can begin on a table without links.
  if (!srtCommitPadlock.try_lock()) return false;
  srtCommitPadlock.unlock();
  // A write-out's list of files outlives the padlock by a little; a storage transaction of the
  // table's own (a build, an empty) holds its files without a link.
  for (const auto& f : srtFiles)
    if (f && f->fiBufMgr && f->fiBufMgr->FileHeld(f.get())) return false;
  return true;
}

// Tells whether the table can be closed. The checks without lasting effect on its users come
// first; sbtCloseCursors, which may really close cursors, runs only after they have passed. The
// lock count must equal aExpectedLocks exactly: a caller that holds one itself passes 1, and a
// count of 2 then means another holder.
bool TzfServerRootTable::srtIsInactive(bool aIgnoreKeepInMemory, bool aRequestClose, int32_t aExpectedLocks) {
  const int32_t n = sbtLockIsInactive.load();
  if (!srtCommitsDone()) return false;
  // (The pre-images of ended write-out views that no reader holds any more go first.)
  if (srtMainFile && srtMainFile->fiBufMgr) srtMainFile->fiBufMgr->FreeRetiredViews();
  if (static_cast<int32_t>(srtSnapshotBlockCount) > 0) return false;
  if (n != aExpectedLocks) return false;
  // Global and database temporary tables stay in memory even without users, unless the caller
  // overrides that. Persistent and unnamed ones may go as soon as they are idle.
  if (!aIgnoreKeepInMemory && srtTableScope != tsPersistent && srtTableScope != tsTempUnnamed) return false;
  if (!sbtCloseCursors(aIgnoreKeepInMemory, aRequestClose, aExpectedLocks)) return false;
  // Looked at again now that no cursor is left. A user of the table passes from its cursor to its
  // transaction link, from the link to the commit padlock and from the padlock to the write-out's
  // hold on the files, each taken before the one before is given back, and no cursor can be opened
  // while the caller holds the folder's table padlock: looked at in that order, a user that was
  // between two of them when the first look passed is seen now.
  return srtCommitsDone();
}

// Without an encryption engine on the main file the answer is 0 for any list, an empty one
// included; the same 0 comes back if no main file is open.
uint32_t TzfServerRootTable::srtCheckPasswords(const TzfUnicodeStrings& aPasswords) {
  if (!srtMainFile || !srtMainFile->fiEncryptionEngine) return 0;
  return srtMainFile->fiEncryptionEngine->AuthenticatePassword(aPasswords);
}

UnicodeString TzfServerRootTable::srtExtractPassword() {
  if (!srtMainFile || !srtMainFile->fiEncryptionEngine) return UnicodeString();
  return srtMainFile->fiEncryptionEngine->ExtractPassword();
}

// Each file carries its own copy of the highest ID, so this must follow a change of the
// dictionary's current ID.
void TzfServerRootTable::srtUpdateMaxID() {
  for (auto& f : srtFiles)
    if (f) f->fiMaxID = srtDictionary->ddCurrentID;
}

// Takes the commit padlock first and the portal's write side second. On success the caller holds
// both and must end with srtCancelCommit, or with srtEndCommit or srtAbortCommit followed by
// srtUnlockCommit. On failure it holds neither.
uint32_t TzfServerRootTable::srtBeginCommit(TzfBaseTransaction*) {
  // The commit padlock is held by the table's previous commit until its files are written (for a
  // sort, the whole table); the portal's write side waits for the readers of one operation each.
  const uint32_t wait = zfDeadlineWaitMs(true);
  if (wait == TzfContentPortal::kInfinite)
    srtCommitPadlock.lock();
  else if (!srtCommitPadlock.try_lock_for(std::chrono::milliseconds(wait)))
    return zfDeadlinePassed(u"another commit writing out ", srtName);
  // The remaining time is asked for again, because the wait for the padlock has used some of it:
  // of 500 ms with 300 spent there, 200 are left for the readers.
  const uint32_t r = srtContentPortal.TryBeginWrite(zfDeadlineWaitMs(true));
  if (r == 0) return 0;
  srtCommitPadlock.unlock();
  return r == zfErrLockTimeout ? zfDeadlinePassed(u"the readers of ", srtName) : r;
}

// For a commit that began but changed nothing: both holds go back in the reverse order of
// srtBeginCommit, while lock bindings and engine notes stay as they are.
void TzfServerRootTable::srtCancelCommit(TzfBaseTransaction*) {
  srtContentPortal.EndWrite();
  srtCommitPadlock.unlock();
}

// Lets the readers in again once the transaction's lock bindings are gone. The commit padlock
// stays held for the write-out and is given back by srtUnlockCommit; the engine notes are left for
// a later sbtEndEngineNotes.
void TzfServerRootTable::srtEndCommit(TzfBaseTransaction* aTrans) {
  sbtEndLockBindings(aTrans);
  srtContentPortal.EndWrite();
}

// Unlike srtEndCommit this also ends the notes of the record engines. It too keeps the commit
// padlock, so srtUnlockCommit must still follow.
void TzfServerRootTable::srtAbortCommit(TzfBaseTransaction* aTrans) {
  sbtEndTransaction(aTrans);
  srtContentPortal.EndWrite();
}

bool TzfServerRootTable::srtHoldReaders() {
  // Readers outside transactions hold the portal for one operation each. The commit goes on without
  // it when its thread reads the table itself (10255) or a reader keeps it past the thread's deadline
  // or a second (a reader that waits for this commit's padlock, say).
  return srtContentPortal.TryBeginWrite(std::min<uint32_t>(zfDeadlineWaitMs(true), 1000)) == 0;
}

void TzfServerRootTable::srtReleaseReaders() { srtContentPortal.EndWrite(); }

void TzfServerRootTable::srtUnlockCommit(TzfBaseTransaction*) { srtCommitPadlock.unlock(); }

// Waits for the current commit's write-out by taking the padlock and giving it back at once.
// Nothing is held on return, so the next commit may begin straight away; a 0 speaks only for
// commits that held the padlock before.
uint32_t TzfServerRootTable::srtAwaitWriteOut() {
  const uint32_t wait = zfDeadlineWaitMs(true);
  if (wait == TzfContentPortal::kInfinite)
    srtCommitPadlock.lock();
  else if (!srtCommitPadlock.try_lock_for(std::chrono::milliseconds(wait)))
    return zfDeadlinePassed(u"another commit writing out ", srtName);
  srtCommitPadlock.unlock();
  return 0;
}

namespace {
// aWriteOutFailed: the transaction ended and its commit's write-out failed.
void RollbackTableEngines(TzfServerBaseTable* aTable, TzfBaseTransaction* aTrans, bool aWriteOutFailed = false) {
  // Only the record engine tells the two cases apart; the BLOB and full-text engines are rolled
  // back either way. The indices and auto-increment engines get no call here. The flag goes down
  // to nested tables unchanged.
  if (aTable->sbtRecordEngine) {
    if (aWriteOutFailed)
      aTable->sbtRecordEngine->WriteOutFailed(aTrans);
    else
      aTable->sbtRecordEngine->Rollback(aTrans);
  }
  if (aTable->sbtBlobEngine) aTable->sbtBlobEngine->Rollback(aTrans);
  if (aTable->sbtFulltextEngine) aTable->sbtFulltextEngine->Rollback(aTrans);
  for (TzfServerBaseTable* child : aTable->sbtChilds) RollbackTableEngines(child, aTrans, aWriteOutFailed);
}
}  // namespace

const void* TzfServerRootTable::tltJournalFolder() {
  // Null means that the table takes no part in a journal, which holds for temporary tables and for
  // folders kept in memory. The folder's address serves as the key, so tables of one folder give
  // the same answer.
  return srtTableScope == tsPersistent && srtFolder && !srtFolder->sfInMemOnly ? srtFolder : nullptr;
}

TzfBaseJournalEngine* TzfServerRootTable::tltCreateJournal() {
  return srtFolder && srtFolder->stTransManager ? srtFolder->stTransManager->CreateJournal() : nullptr;
}

void TzfServerRootTable::srtLinkJournals(TzfBaseFile& aFile) {
  // Called right after each file object is allocated and before it is opened. A file of a table
  // without a journal folder keeps whatever fiWriteOutJournals it was created with.
  if (tltJournalFolder() && srtFolder->stTransManager) aFile.fiWriteOutJournals = srtFolder->stTransManager->stmWriteOutJournals();
}

// Links the files in a star around the main one. With three files, each has file 0 as fiTableMain,
// file 0 itself included, and file 0 lists files 1 and 2. Old lists are cleared first, so linking
// again makes no duplicates. The links are bare pointers, which is why srtCloseFiles removes them
// before it frees any file.
void TzfServerRootTable::srtLinkTableFiles(bool aLink) {
  TzfBaseFile* main = aLink && !srtFiles.empty() ? srtFiles[0].get() : nullptr;
  for (const auto& f : srtFiles)
    if (f) {
      f->fiTableMain = main;
      f->fiTableFiles.clear();
    }
  if (main && srtFiles.size() > 1)
    for (size_t i = 1; i < srtFiles.size(); ++i) main->fiTableFiles.push_back(srtFiles[i].get());
}

namespace {
// The blocks 0 of the table's files through their block accesses (the main file's first).
void ReadTableHeaders(const TzfBlockAccessList& aAccess, TzfBaseTransaction* aTrans,
                      std::vector<std::unique_ptr<TzfBaseFileHeaderAccess>>& aHeaders,
                      std::vector<const uint8_t*>& aOthers) {
  // Three files give three entries in aHeaders and two in aOthers. The pointers in aOthers point
  // into blocks that aHeaders holds, so aHeaders must live for as long as they are used.
  for (TzfBlockAccess* a : aAccess) {
    aHeaders.emplace_back(a->HeaderAccess(aTrans, false));
    if (aHeaders.size() > 1) aOthers.push_back(aHeaders.back()->Header);
  }
}
}  // namespace

// A table with one file has nothing to compare. The answer is not a return value, so a mismatch
// can only stop srtOpen by an exception; srtFilesOfOneCommit makes the same comparison and answers
// with a bool.
void TzfServerRootTable::srtCheckFilesOfOneCommit(TzfBaseTransaction* aTrans) {
  if (sbtBlockAccess.size() < 2) return;
  std::vector<std::unique_ptr<TzfBaseFileHeaderAccess>> headers;
  std::vector<const uint8_t*> others;
  ReadTableHeaders(sbtBlockAccess, aTrans, headers, others);
  zfCheckTableFilesOfOneCommit(*srtMainFile, headers[0]->Header, others);
}

bool TzfServerRootTable::srtFilesOfOneCommit(TzfBaseTransaction* aTrans) {
  if (sbtBlockAccess.size() < 2) return true;
  std::vector<std::unique_ptr<TzfBaseFileHeaderAccess>> headers;
  std::vector<const uint8_t*> others;
  ReadTableHeaders(sbtBlockAccess, aTrans, headers, others);
  return zfTableFilesOfOneCommit(headers[0]->Header, others);
}

// Marks the table and raises the folder's count of pending journals, which is atomic because
// tables of one folder can commit on different threads.
void TzfServerRootTable::tltJournalKept() {
  srtJournalKept = true;
  if (srtFolder) srtFolder->sfJournalPending.fetch_add(1);
}

void TzfServerRootTable::sbtRollbackEngines(TzfBaseTransaction* aTrans) { RollbackTableEngines(this, aTrans); }

void TzfServerRootTable::sbtWriteOutFailed(TzfBaseTransaction* aTrans) { RollbackTableEngines(this, aTrans, true); }

}  // namespace zf
