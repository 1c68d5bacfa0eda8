// The database's operations that stand on table cursors: opening a cursor under the share rules
// of the table's existing cursors, the auto-increment value and the password change through a
// cursor of their own, and the tables changed since the database last asked.
#include <set>

#include "foundation/zfllErrors.h"
#include "platform/rtl/rtlStringList.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerFolder.h"
#include "server/zfsrServerLinks.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTableCursor.h"
#include "server/zfsrServerTransaction.h"

namespace zf {

// Answers 0 when a cursor with these modes may join the open ones, else zfErrNeedExclAccess. Only
// the first open cursor is tested for smExclusive: this check admits an exclusive cursor to an
// empty list alone and then refuses whatever follows, so such a cursor stands at the front.
uint32_t zfCheckCursorShare(TzfOpenMode aOpenMode, TzfShareMode aShareMode,
                            const std::vector<std::pair<TzfOpenMode, TzfShareMode>>& aOpen) {
  if (aOpen.empty()) return 0;
  if (aOpen.front().second == smExclusive) return zfErrNeedExclAccess;
  const bool writes = aOpenMode != omReadOnly;
  switch (aShareMode) {
    case smExclusive:
      return zfErrNeedExclAccess;
    case smShared:
      // A fully sharing reader conflicts only with an exclusive cursor, which was ruled out above.
      if (!writes) return 0;
      // A sharing writer is stopped by a smShareRead cursor. Meeting a sharing writer first
      // settles it early, because the rules never let those two kinds stand together.
      for (const auto& [mode, share] : aOpen) {
        if (share == smShareRead) return zfErrNeedExclAccess;
        if (share == smShared && mode != omReadOnly) return 0;  // already shared with a writer
      }
      return 0;
    case smShareRead:
      // smShareRead tolerates readers but no writer, and a second smShareRead cursor only if the
      // new one just reads. For example, a new omReadWrite cursor passes beside (omReadOnly,
      // smShared) but is refused beside (omReadOnly, smShareRead).
      for (const auto& [mode, share] : aOpen) {
        if (mode != omReadOnly) return zfErrNeedExclAccess;
        if (writes && share == smShareRead) return zfErrNeedExclAccess;
      }
      return 0;
  }
  return 0;
}

namespace {

// The open and share modes of the table's cursors, in chain order (under sbtCursorsPadlock).
std::vector<std::pair<TzfOpenMode, TzfShareMode>> CursorModes(TzfServerBaseTable* aTable) {
  std::vector<std::pair<TzfOpenMode, TzfShareMode>> modes;
  // Cursors of other kinds in the chain fail the cast, so they have no say in the share rules.
  for (TzfAbstractCursor* c : aTable->sbtCursors)
    if (auto* tc = dynamic_cast<TzfServerTableCursor*>(c)) modes.emplace_back(tc->OpenMode(), tc->ShareMode());
  return modes;
}

// The share refusal naming the table and who holds it: the users (and where they connected
// from) of the sessions whose cursors have it open (under sbtCursorsPadlock).
uint32_t ShareRefusal(uint32_t aCode, const UnicodeString& aTableName, TzfServerBaseTable* aTable) {
  // A set, so a user holding several cursors from one place is named once, while the count below
  // still takes in each cursor.
  std::set<UnicodeString> holders;
  size_t cursors = 0;
  for (TzfAbstractCursor* c : aTable->sbtCursors) {
    auto* tc = dynamic_cast<TzfServerTableCursor*>(c);
    if (!tc) continue;
    // Counted before the session is looked up: a cursor without a session adds to the number
    // though nobody can be named for it.
    ++cursors;
    const TzfServerDatabase* db = tc->ServerDatabase();
    const TzfServerSession* session = db ? db->sdSession : nullptr;
    if (!session) continue;
    UnicodeString who = u"user \"" + session->UserName() + u"\"";
    if (!session->ConnectedFrom().empty()) who += u" from \"" + session->ConnectedFrom() + u"\"";
    holders.insert(who);
  }
  UnicodeString text = zfErrorCodeToText(aCode) + u" Table \"" + aTableName + u"\" is open in " +
                       rtl::IntToStr(static_cast<int64_t>(cursors)) + (cursors == 1 ? u" cursor" : u" cursors");
  if (!holders.empty()) {
    text += u" of ";
    bool first = true;
    for (const UnicodeString& h : holders) {
      if (!first) text += u", ";
      text += h;
      first = false;
    }
  }
  return EzfBaseException::zfSetMessage(aCode, text + u".");
}

}  // namespace

// Opens a cursor on a table or, for a name like "Orders:Items", on the child Items of the root
// table Orders. Failures come back as codes with aCursor null, exceptions included.
uint32_t TzfServerDatabase::sdCursorOpen(TzfServerTableCursor*& aCursor, const UnicodeString& aTableName,
                                         const UnicodeString& aPassword, bool aForServer, TzfOpenMode aOpenMode,
                                         TzfShareMode aShareMode, bool aIgnoreExcl, uint32_t aTimeout,
                                         bool aInternal, bool aBlobCache) {
  aCursor = nullptr;
  TzfOpenMode mode = aOpenMode == omWriteOnly ? omReadWrite : aOpenMode;
  if (mode != omReadOnly)
    if (const uint32_t refused = sdRefuseWrite()) return refused;
  try {
    // The locks are taken in the order folder tables, table mapper, table cursors, and held until
    // the cursor exists. Otherwise another open could slip in between the share check and the
    // creation.
    TzfPadlockGuard tables(sdFolder->sfTablesPadlock);
    TzfTableMapperLock mapper(*sdTables);
    TzfServerRootTable* root = nullptr;
    bool readOnly = false;
    // With no colon, npos makes the substr below take the whole name as the root table's.
    const size_t colon = aTableName.find(u':');
    if (const uint32_t r = sdGetTable(root, aTableName.substr(0, colon), aPassword, aForServer, readOnly, aInternal))
      return r;
    if (!root) return zfErrObjNotFound;
    TzfServerBaseTable* table = root;
    if (colon != UnicodeString::npos)
      if (const uint32_t r = root->GetChild(aTableName.substr(colon + 1), table)) return r;
    if (!table->sbtRecordEngine) return zfErrNotSupported;
    // Lowered before the share check, so a caller whose password grants only reading is judged as
    // a reader and not refused for a write it cannot do.
    if (readOnly) mode = omReadOnly;  // the passwords grant only reading
    TzfPadlockGuard cursors(table->sbtCursorsPadlock);
    if (!aIgnoreExcl && zfCheckCursorShare(mode, aShareMode, CursorModes(table)) != 0) {
      // Cursors that close on request may go; the second answer is final.
      sdIsUnused(root);
      // The modes are collected afresh, since sdIsUnused may have shortened the chain.
      if (const uint32_t r = zfCheckCursorShare(mode, aShareMode, CursorModes(table)))
        return ShareRefusal(r, aTableName, table);
    }
    // Reached with the mode already lowered, so readers pass. The recorded causes are tried in
    // turn, and the bare code remains for a table with none.
    if (mode != omReadOnly && root->srtOpenMode == omReadOnly) {
      if (root->srtHeldElsewhere)
        return EzfBaseException::zfSetMessage(
            zfErrTableReadOnly, u"Table \"" + root->srtName + u"\" is in use by another process and can only be read");
      if (root->srtReadOnlyForFolder)
        return EzfBaseException::zfSetMessage(
            zfErrTableReadOnly, u"Table \"" + root->srtName +
                                    u"\" is read only: it was opened for reading only while its folder was, and a "
                                    u"cursor still has it open; it opens for writing once no cursor has it open");
      if (!root->srtReadOnlyCause.empty())
        return EzfBaseException::zfSetMessage(
            zfErrTableReadOnly, u"Table \"" + root->srtName + u"\" is read only: " + root->srtReadOnlyCause +
                                    u". Once this process may write its files, the table opens for writing at its "
                                    u"next open while no cursor has it open");
      return zfErrTableReadOnly;
    }
    aCursor = zfCreateServerObject<TzfServerTableCursor>(this, table, mode, aShareMode, mode == omReadOnly, aTimeout,
                                                          aBlobCache);
    return 0;
  } catch (const std::exception& e) {
    // The guards were released by unwinding before this handler runs.
    if (aCursor) {
      aCursor->Free();
      aCursor = nullptr;
    }
    return asoConvertException(e);
  }
}

uint32_t TzfServerDatabase::CursorOpen(TzfAbstractCursor*& aCursor, const UnicodeString& aTableName,
                                       const UnicodeString& aPassword, TzfOpenMode aOpenMode, TzfShareMode aShareMode,
                                       uint32_t aTimeout, bool aAllowSystem) {
  aCursor = nullptr;
  if (const uint32_t r = zfCheckFullTableName(aTableName, true, aAllowSystem)) return r;
  return Framed([&]() -> uint32_t {
    // A local of the derived type is needed, because sdCursorOpen takes a reference to that
    // pointer type and aCursor's type cannot bind to it.
    TzfServerTableCursor* cursor = nullptr;
    // The engine's own clients (version 20000 and later) get record-level BLOB changes.
    const uint32_t r = sdCursorOpen(cursor, aTableName, aPassword, false, aOpenMode, aShareMode, false, aTimeout, false,
                                    sdSession && sdSession->asGetClientVersion() >= 20000);
    aCursor = cursor;
    return r;
  });
}

// Lends aWork a cursor for the length of one call and frees it on return and on any exception.
// aWork must neither free the pointer nor keep it.
uint32_t TzfServerDatabase::sdWithCursor(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                         TzfOpenMode aOpenMode, TzfShareMode aShareMode,
                                         const std::function<uint32_t(TzfServerTableCursor*)>& aWork) {
  TzfServerTableCursor* cursor = nullptr;
  if (const uint32_t r =
          sdCursorOpen(cursor, aTableName, aPassword, false, aOpenMode, aShareMode, false, atoTimeout, false))
    return r;
  uint32_t r = 0;
  try {
    r = aWork(cursor);
  } catch (...) {
    cursor->Free();
    throw;
  }
  cursor->Free();
  return r;
}

// The value is zeroed first, so a refused name or a failed open leaves 0. A shared read-only
// cursor is enough, and it works beside writers.
uint32_t TzfServerDatabase::TableAutoIncGet(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                            uint32_t& aValue) {
  aValue = 0;
  if (const uint32_t r = zfCheckFullTableName(aTableName, true, false)) return r;
  return Framed([&] {
    return sdWithCursor(aTableName, aPassword, omReadOnly, smShared,
                        [&](TzfServerTableCursor* aCursor) { return aCursor->AutoIncGet(aValue); });
  });
}

// The old password opens the table. If it grants only reading, sdCursorOpen lowers the mode
// instead of failing, so ChangePassword may be handed a read-only cursor.
uint32_t TzfServerDatabase::TableChangePassword(const UnicodeString& aTableName, const UnicodeString& aOldPassword,
                                                const UnicodeString& aNewPassword) {
  if (const uint32_t r = zfCheckTableName(aTableName, true, false)) return r;
  return Framed([&] {
    return sdWithCursor(aTableName, aOldPassword, omReadWrite, smShared,
                        [&](TzfServerTableCursor* aCursor) { return aCursor->ChangePassword(aNewPassword); });
  });
}

// Adds to aTables, without clearing it, the tables open in this database's cursors whose LSN is
// above sdLastCheckLSN.
uint32_t TzfServerDatabase::GetChangedTables(rtl::TStrings& aTables) {
  return Framed([&]() -> uint32_t {
    if (const uint32_t veto = NotifyExtenders(eaGetChangedTables, true, {&aTables})) return veto;
    TzfBufferManager* bm = sdFolder->sfServerEngine->seBufferManager.get();
    auto* context = dynamic_cast<TzfServerTransSlot*>(TransContext());
    TzfServerTransaction* trans = context ? context->Transaction() : nullptr;
    // Fixed before the scan, so a change made meanwhile lies above the bound and is reported next
    // time, not lost. Inside a transaction with btLSN 500 the bound is 499, and a table at 500
    // still counts at the next call.
    const TzfLSN bound = trans ? trans->btLSN - 1 : bm->ReadCurrentLSN();
    {
      std::set<UnicodeString> seen;  // upper-cased full names: each table is looked at once
      aTables.BeginUpdate();
      try {
        adCursors.ForEachLive([&](TzfAbstractServerObject* aObject) {
          auto* cursor = dynamic_cast<TzfServerTableCursor*>(aObject);
          if (!cursor) return;
          const UnicodeString name = cursor->acGetFullName();
          if (!seen.insert(rtl::UpperCase(name)).second) return;
          if (cursor->Table()->sbtGetLSN(trans) > sdLastCheckLSN) aTables.Add(name);
        });
      } catch (...) {
        // BeginUpdate must be matched even when the scan throws.
        aTables.EndUpdate();
        throw;
      }
      aTables.EndUpdate();
    }
    if (const uint32_t r = NotifyExtenders(eaGetChangedTables, false, {&aTables})) return r;
    // Moved on only after both notices passed: a refusal by an extender leaves the old mark, and
    // the next call reports the same tables again.
    sdLastCheckLSN = bound;
    return 0;
  });
}

}  // namespace zf
