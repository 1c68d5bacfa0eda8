// The engine's everyday paths beside SQLite, on the same records, in one run.
//
// Records: the sample log table's layout (tools/zftableLog.h): ID Int32 under the unique index
// "ByID", Stamp DateTime, Level Int32, Text NullString(60), Memo BlobMemo; the IDs 1 .. N inserted
// in a random order, so that storage order is not ID order. With memos, one record in five gets a
// memo of 40 to 6000 bytes (as `zftable make-log`). This engine: a table file through the server
// engine (a session, a database of the folder, one cursor opened read-write and exclusive), the
// static or the variable record engine ("Smart" compression). SQLite: a rowid table
// t(id, stamp, level, text, memo) with a unique index on id, journal_mode=DELETE and synchronous=OFF
// (a plain commit of this engine flushes nothing to the device either), locking_mode=EXCLUSIVE (the
// counterpart of this engine's exclusive open: the file lock is kept, not taken and checked at every
// statement), one prepared statement per path. Both sides get the same cache budget: the engine's memory limit (MaxRAM; CACHE_MIB in the
// environment, else the engine's default for this machine) is set on the engine and, as its
// cache_size, on SQLite.
//
// Paths, each timed on both sides:
//   insert-1, insert-100, insert-10000  N records in commits of 1, 100 and 10,000 records (each on
//                                       a fresh table; the last one's table serves the rest)
//   read-storage                        every record in storage order (a cursor on no index;
//                                       SELECT * FROM t), memos read too
//   read-index                          every record through ByID (SELECT * FROM t ORDER BY id)
//   read-storage-batch, read-index-batch the same two reads through batch reads of 256 KiB (memos
//                                       carried in the batch, as the client's datasets read);
//                                       SQLite runs the same query again
//   lookup                              100,000 random lookups by ID
//   modify, delete                      10,000 random records found by ID and modified (Level and
//                                       Text), then 10,000 others deleted, in commits of 100
// Each path runs on both sides back to back, the side that goes first alternating from path to path.
// Every read is folded into an order-sensitive digest of what it met (ID, Level, Text, the memo's
// length and its first and last 16 bytes), and after the deletes each side's table is read once more
// through its index (untimed); each digest is compared with the one the records themselves give
// (insertion order for the storage-order reads; another order of the same records, the same in both
// of a side's storage-order reads, is only noted), and a difference is printed as
// "mismatch <side> <path>" and ends the program with 2.
// Output: per path "figure <engine>-<path> <ns> ns/record", "figure sqlite-<path> ...", and
// "ratio <path> <sqlite ns / engine ns>" (above 1: this engine is faster) by wall time; then the
// same by the processor time of the whole process (every thread): "cpu <engine>-<path> <ns>
// ns/record", "cpu sqlite-<path> ...", "cpuratio <path> <sqlite / engine>".
//
//   zfEngineVsSqlite [RECORDS] [static|variable] [memo|nomemo] [FOLDER]
// Defaults: 100000 static nomemo, a fresh folder under $TMPDIR. INSERT1 (environment) caps the
// records of the commit-of-1 insert (default: RECORDS); CACHE_MIB sets both sides' cache budget.
// FAILSAFE=1 (environment) times the durable commit instead: this engine's fail-safe commit
// beside SQLite at synchronous=FULL (SQLITE_SYNC=EXTRA: at EXTRA, which also syncs the folder once
// the journal is deleted, the promise of this engine's fail-safe commit), on the paths insert-1
// and insert-100 alone; insert-1's commits then go by turns (ten on one side, ten on the other, each
// commit timed), and beside the usual figures come the medians per commit ("median <engine>-insert-1
// <ns> ns/commit", "median sqlite-...", "cpumedian ..."), their ratio ("ratio median-...") and the
// median over the rounds of each round's own ratio ("ratio rounds-...", "cpuratio rounds-..."), and
// each side's processor time per commit split into its own code's and the system's ("cpusplit").
// PREFILL=K (with FAILSAFE=1) first gives each side's fresh table the first K
// records in commits of 10,000 (this engine's plain commits), untimed, so that the durable commits
// that follow are timed on a table their own path did not lay out, of K records and more; the
// timed paths then insert the records after them (insert-1: INSERT1 of them, insert-100: the rest).
// EXISTING=1 (environment) reads the table Bench that FOLDER holds already (made by another
// program, such as `zftable make-log FOLDER/Bench.dvl7`, with the log layout) instead: the four
// reads on this engine alone, each twice and the second timed (the blocks then cached), RECORDS
// the table's record count, each with the count and digest of what it
// met ("digest <path> <count> <hash>", to compare builds); nothing is inserted.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "foundation/zfllStreams.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerStartup.h"
#include "server/zfsrServerTableCursor.h"
#include "storage/zfsrTimeoutHandling.h"
#include "tools/zftableLog.h"

using namespace zf;
using Clock = std::chrono::steady_clock;

namespace {

// Durable commits on both sides (FAILSAFE=1), SQLite's at this level of synchronous.
bool gFailSafe = false;
std::string gSqliteSync = "FULL";
// Ends this engine's side early (the fail-safe run times the inserts alone).
struct TDone {};

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The processor time the process has used in its own code and in the system's, in seconds (as
// the system accounts it: fine only over many commits).
struct TUserSystem {
  double User = 0, System = 0;
};
TUserSystem UserSystem() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) * 1e-6,
          double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) * 1e-6};
}

// The processor time the process (every thread of it) has used, in seconds.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void Check(uint32_t aCode, const char* aWhat) {
  if (aCode != 0) {
    std::fprintf(stderr, "engine: %s failed with %u\n", aWhat, aCode);
    std::exit(1);
  }
}

void SqlCheck(int aRc, sqlite3* aDb, int aExpect = SQLITE_OK) {
  if (aRc != aExpect) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(aDb));
    std::exit(1);
  }
}

const char* const kWords[] = {"build", "step", "compile", "link", "test", "deploy", "agent",
                              "queue", "finished", "started", "warning", "artifact"};

// One generated record, the same on both sides.
struct TRow {
  int32_t ID = 0;
  double Stamp = 0;
  int32_t Level = 0;
  std::string Text;
  rtl::UnicodeString Text16;  // the same text as this engine's client hands it over
  std::string Memo;
};

TRow MakeRow(int32_t aID, bool aMemo, std::mt19937_64& aRandom) {
  TRow r;
  r.ID = aID;
  r.Stamp = 46000.0 + double(aID) / 86400.0;
  r.Level = int32_t(aRandom() % 6);
  const size_t words = 2 + aRandom() % 6;
  for (size_t w = 0; w < words; ++w) {
    const std::string word = kWords[aRandom() % std::size(kWords)];
    if (r.Text.size() + 1 + word.size() > 60) break;
    if (!r.Text.empty()) r.Text += ' ';
    r.Text += word;
  }
  r.Text16 = rtl::u16(r.Text);
  if (aMemo && aID % 5 == 0) {
    const size_t size = 40 + aRandom() % 5960;
    while (r.Memo.size() < size) r.Memo += std::string(kWords[aRandom() % std::size(kWords)]) + " ";
    r.Memo.resize(size);
  }
  return r;
}

// An order-sensitive digest of the records a read met.
class TDigest {
 public:
  void Add(int32_t aID, int32_t aLevel, std::string_view aText, std::string_view aMemo) {
    uint64_t r = kSeed;
    Mix(r, uint32_t(aID));
    Mix(r, uint32_t(aLevel));
    Mix(r, std::hash<std::string_view>{}(aText));
    Mix(r, aMemo.size());
    // The memo's ends: a wrong or shifted memo shows there, at a cost that does not swamp the read.
    const size_t edge = std::min<size_t>(16, aMemo.size());
    Mix(r, std::hash<std::string_view>{}(aMemo.substr(0, edge)));
    Mix(r, std::hash<std::string_view>{}(aMemo.substr(aMemo.size() - edge)));
    Mix(FHash, r);
    FSet += r;
    ++FCount;
  }
  void Add(const TRow& aRow) { Add(aRow.ID, aRow.Level, aRow.Text, aRow.Memo); }
  bool operator==(const TDigest& aOther) const { return FHash == aOther.FHash && FCount == aOther.FCount; }
  // The same records, whatever their order.
  bool SameRecords(const TDigest& aOther) const { return FSet == aOther.FSet && FCount == aOther.FCount; }
  uint64_t Count() const { return FCount; }
  uint64_t Hash() const { return FHash; }

 private:
  static void Mix(uint64_t& aHash, uint64_t aValue) {
    aHash ^= aValue * 0x9E3779B97F4A7C15ull;
    aHash = ((aHash << 31) | (aHash >> 33)) * 0xBF58476D1CE4E5B9ull;
  }
  static constexpr uint64_t kSeed = 0x243F6A8885A308D3ull;
  uint64_t FHash = kSeed;
  uint64_t FSet = 0;  // the sum of the records' own hashes
  uint64_t FCount = 0;
};

struct TFigures {
  std::map<std::string, double> Ns;     // path -> ns per record
  std::map<std::string, double> CpuNs;  // path -> processor ns per record
  std::map<std::string, TDigest> Seen;  // path -> what its reads met
};

template <class T>
struct TFreeing {
  T* P = nullptr;
  ~TFreeing() {
    if (P) P->Free();
  }
};

// ---- this engine ----

class TEngineSide {
 public:
  TEngineSide(const std::string& aFolder, bool aVariable, bool aMemo, int32_t aCacheMiB)
      : FVariable(aVariable), FMemo(aMemo) {
    FEngine.SetName(u"bench");
    FEngine.SetTableExtension(u"dvl7");
    FEngine.SetTempStoreSize(0);
    FEngine.SetMaxRAM(aCacheMiB);
    FEngine.Open();
    Check(FEngine.SessionOpen(FSession.P, u"bench", u"", u"bench", 10000), "session");
    Check(FSession.P->DatabaseOpen(FDb.P, u"Path", rtl::u16(aFolder), nullptr, omReadWrite, smExclusive, 10000),
          "database");
  }
  ~TEngineSide() {
    CloseCursor();
    if (FDb.P) FDb.P->Free();
    FDb.P = nullptr;
    if (FSession.P) FSession.P->Free();
    FSession.P = nullptr;
    FEngine.Close();
  }

  void OpenExisting() {
    CloseCursor();
    Check(Db().CursorOpen(FCursor, u"Bench", u"", omReadWrite, smExclusive, 10000, false), "open");
    FRec = FCursor->RecordBufferAlloc();
  }

  void Build() {
    CloseCursor();
    auto dict = kit::LogDictionary(false, true, FVariable);
    Check(Db().TableBuild(true, u"Bench", u"", dict.get(), tsPersistent, false), "build");
    Check(Db().CursorOpen(FCursor, u"Bench", u"", omReadWrite, smExclusive, 10000, false), "open");
    FRec = FCursor->RecordBufferAlloc();
  }

  // aRows in commits of aCommit records (fail-safe ones when the run times them, unless aPlain).
  void Insert(const std::vector<TRow>& aRows, uint32_t aCommit, bool aPlain = false) {
    TzfAbstractTransContext* context = Db().TransContext();
    uint32_t in = 0;
    for (const TRow& r : aRows) {
      if (in == 0) Check(context->TransactionStart(gFailSafe && !aPlain, false), "start");
      Fill(r);
      Check(FCursor->RecordInsert(zfltNoLock, FRec), "insert");
      if (++in == aCommit) {
        Check(context->TransactionCommit(), "commit");
        in = 0;
      }
    }
    if (in != 0) Check(context->TransactionCommit(), "commit");
  }

  // Every record through the cursor's index (empty: storage order), into aSeen.
  void ReadAll(const char16_t* aIndex, TDigest& aSeen) {
    Check(FCursor->SwitchToIndex(aIndex, -1, false), "switch");
    Check(FCursor->SetToBegin(), "begin");
    uint32_t r;
    while ((r = FCursor->RecordGetNext(zfltNoLock, FRec)) == 0) Visit(aSeen);
    if (r != zfErrEOF) Check(r, "next");
  }

  // The same through batch reads of about kBatchBytes each (memos carried in the batch), as the
  // client's datasets read.
  void ReadBatched(const char16_t* aIndex, TDigest& aSeen) {
    Check(FCursor->SwitchToIndex(aIndex, -1, false), "switch");
    Check(FCursor->SetToBegin(), "begin");
    const TzfRecordGetBatchExOptions options = FMemo ? TzfRecordGetBatchExOptions(1u << gboBlobs) : 0;
    const auto cardinal = [](const uint8_t* aAt) {
      uint32_t v = 0;
      std::memcpy(&v, aAt, 4);
      return v;
    };
    for (;;) {
      Check(FCursor->RecordGetBatch(kBatchBytes, options, FBatch, -1, true), "batch");
      const uint8_t* b = static_cast<const uint8_t*>(FBatch.Memory());
      const uint32_t last = cardinal(b), count = cardinal(b + 4);
      size_t at = 8;
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* rec = b + at + 4;
        std::string_view memo;
        if (FMemo) {
          // The memo field holds the place of its image in the batch: a length, then the bytes.
          bool isNull = false;
          int64_t image = 0;
          FCursor->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordField(4, rec, isNull, &image);
          if (!isNull) memo = std::string_view(reinterpret_cast<const char*>(b + image + 4), cardinal(b + image));
        }
        Digest(rec, memo, aSeen);
        at += 4 + cardinal(b + at);
      }
      if (last == zfErrEOF) break;
      Check(last, "batch step");
    }
  }

  void Lookup(const std::vector<int32_t>& aIDs, TDigest& aSeen) {
    Check(FCursor->SwitchToIndex(u"ByID", -1, false), "switch");
    for (int32_t id : aIDs) {
      Find(id);
      Visit(aSeen);
    }
  }

  // The records of aRows found by ID and given their Level and Text.
  void Modify(const std::vector<TRow>& aRows) {
    Check(FCursor->SwitchToIndex(u"ByID", -1, false), "switch");
    TzfAbstractTransContext* context = Db().TransContext();
    for (size_t i = 0; i < aRows.size(); ++i) {
      if (i % 100 == 0) Check(context->TransactionStart(false, false), "start");
      const TRow& row = aRows[i];
      Find(row.ID);
      FCursor->SetFieldFromVariant(FRec, 2, rtl::Variant(row.Level));
      FCursor->SetFieldFromVariant(FRec, 3, rtl::Variant(row.Text16));
      Check(FCursor->RecordModify(FRec, true), "modify");
      if (i % 100 == 99 || i + 1 == aRows.size()) Check(context->TransactionCommit(), "commit");
    }
  }

  void Delete(const std::vector<int32_t>& aIDs) {
    Check(FCursor->SwitchToIndex(u"ByID", -1, false), "switch");
    TzfAbstractTransContext* context = Db().TransContext();
    for (size_t i = 0; i < aIDs.size(); ++i) {
      if (i % 100 == 0) Check(context->TransactionStart(false, false), "start");
      Find(aIDs[i]);
      Check(FCursor->RecordDelete(FRec), "delete");
      if (i % 100 == 99 || i + 1 == aIDs.size()) Check(context->TransactionCommit(), "commit");
    }
  }

 private:
  TzfServerDatabase& Db() { return static_cast<TzfServerDatabase&>(*FDb.P); }
  void CloseCursor() {
    if (!FCursor) return;
    FCursor->RecordBufferFree(FRec);
    FCursor->Free();
    FCursor = nullptr;
  }
  void Fill(const TRow& aRow) {
    FCursor->RecordBufferFree(FRec);
    FRec = FCursor->RecordBufferAlloc();
    FCursor->SetFieldFromVariant(FRec, 0, rtl::Variant(aRow.ID));
    FCursor->SetFieldFromVariant(FRec, 1, rtl::Variant::FromDate(aRow.Stamp));
    FCursor->SetFieldFromVariant(FRec, 2, rtl::Variant(aRow.Level));
    FCursor->SetFieldFromVariant(FRec, 3, rtl::Variant(aRow.Text16));
    if (!aRow.Memo.empty()) {
      int64_t blob = 0;
      Check(FCursor->BlobCreate(4, blob), "blob");
      Check(FCursor->BlobWrite(4, blob, 0, uint32_t(aRow.Memo.size()), aRow.Memo.data()), "blob write");
      FCursor->acGetTableDescriptor()->tdFieldsDescriptor->SetRecordField(4, FRec, &blob);
    }
  }
  void Find(int32_t aID) {
    std::vector<uint8_t> key(FRec, FRec + FCursor->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength());
    FCursor->SetFieldFromVariant(key.data(), 0, rtl::Variant(aID));
    Check(FCursor->RecordGetForKey(0, 0, false, key.data(), FRec, true, true), "find");
  }
  void Digest(const uint8_t* aRec, std::string_view aMemo, TDigest& aSeen) {
    const TzfFieldsDescriptor& f = *FCursor->acGetTableDescriptor()->tdFieldsDescriptor;
    bool isNull = false;
    int32_t id = 0, level = 0;
    f.GetRecordField(0, aRec, isNull, &id);
    f.GetRecordField(2, aRec, isNull, &level);
    char text[64] = {};
    f.GetRecordField(3, aRec, isNull, text);
    aSeen.Add(id, level, std::string_view(text, strnlen(text, sizeof text)), aMemo);
  }
  // The record's fields plus, with memos, the memo's bytes read through the cursor.
  void Visit(TDigest& aSeen) {
    const TzfFieldsDescriptor& f = *FCursor->acGetTableDescriptor()->tdFieldsDescriptor;
    bool isNull = false;
    std::string_view memo;
    if (FMemo) {
      int64_t blob = 0;
      f.GetRecordField(4, FRec, isNull, &blob);
      if (!isNull && blob != 0) {
        uint32_t length = 0;
        Check(FCursor->BlobGetLength(4, blob, length, false), "blob length");
        // One stream for every memo, as a reader that keeps its buffer does: a stream of its own
        // per memo costs a reservation of address space and its release each time.
        FStream.SetSize(0);
        Check(FCursor->BlobRead(4, blob, 0, length, FStream, false), "blob read");
        memo = std::string_view(static_cast<const char*>(FStream.Memory()), size_t(FStream.Size()));
      }
    }
    Digest(FRec, memo, aSeen);
  }

  bool FVariable, FMemo;
  TzfServerEngine FEngine;
  TFreeing<TzfAbstractSession> FSession;
  TFreeing<TzfAbstractDatabase> FDb;
  TzfAbstractCursor* FCursor = nullptr;
  uint8_t* FRec = nullptr;
  TzfMemoryStream FStream;
  static constexpr int32_t kBatchBytes = 256 * 1024;
  TzfMemoryStream FBatch;
};

// ---- SQLite ----

class TSqliteSide {
 public:
  TSqliteSide(const std::string& aFolder, bool aMemo, int32_t aCacheMiB)
      : FPath(aFolder + "/bench.db"), FMemo(aMemo), FCacheMiB(aCacheMiB) {}
  ~TSqliteSide() { Close(); }

  void Build() {
    Close();
    std::filesystem::remove(FPath);
    SqlCheck(sqlite3_open(FPath.c_str(), &FDb), FDb);
    // A negative cache_size is a budget in KiB.
    Exec(("PRAGMA cache_size=-" + std::to_string(int64_t(FCacheMiB) * 1024) + ";").c_str());
    Exec(("PRAGMA journal_mode=DELETE; PRAGMA synchronous=" + (gFailSafe ? gSqliteSync : std::string("OFF")) + ";")
             .c_str());
    // This engine's side opens its database exclusive: SQLite's counterpart keeps its file lock
    // from the first read on instead of taking and checking it at every statement.
    Exec("PRAGMA locking_mode=EXCLUSIVE;");
    Exec(
         "CREATE TABLE t(id INTEGER NOT NULL, stamp REAL, level INTEGER, text TEXT, memo TEXT);"
         "CREATE UNIQUE INDEX t_id ON t(id);");
  }

  void Insert(const std::vector<TRow>& aRows, uint32_t aCommit) {
    sqlite3_stmt* s = Prepare("INSERT INTO t VALUES(?,?,?,?,?)");
    uint32_t in = 0;
    for (const TRow& r : aRows) {
      if (in == 0) Exec("BEGIN");
      sqlite3_bind_int(s, 1, r.ID);
      sqlite3_bind_double(s, 2, r.Stamp);
      sqlite3_bind_int(s, 3, r.Level);
      sqlite3_bind_text(s, 4, r.Text.data(), int(r.Text.size()), SQLITE_STATIC);
      if (r.Memo.empty()) sqlite3_bind_null(s, 5);
      else sqlite3_bind_text(s, 5, r.Memo.data(), int(r.Memo.size()), SQLITE_STATIC);
      SqlCheck(sqlite3_step(s), FDb, SQLITE_DONE);
      sqlite3_reset(s);
      if (++in == aCommit) {
        Exec("COMMIT");
        in = 0;
      }
    }
    if (in != 0) Exec("COMMIT");
    sqlite3_finalize(s);
  }

  void ReadAll(bool aByIndex, TDigest& aSeen) {
    sqlite3_stmt* s = Prepare(aByIndex ? "SELECT * FROM t ORDER BY id" : "SELECT * FROM t");
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) Visit(s, aSeen);
    SqlCheck(rc, FDb, SQLITE_DONE);
    sqlite3_finalize(s);
  }

  void Lookup(const std::vector<int32_t>& aIDs, TDigest& aSeen) {
    sqlite3_stmt* s = Prepare("SELECT * FROM t WHERE id = ?");
    for (int32_t id : aIDs) {
      sqlite3_bind_int(s, 1, id);
      SqlCheck(sqlite3_step(s), FDb, SQLITE_ROW);
      Visit(s, aSeen);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
  }

  void Modify(const std::vector<TRow>& aRows) {
    sqlite3_stmt* s = Prepare("UPDATE t SET level = ?, text = ? WHERE id = ?");
    for (size_t i = 0; i < aRows.size(); ++i) {
      if (i % 100 == 0) Exec("BEGIN");
      const TRow& row = aRows[i];
      sqlite3_bind_int(s, 1, row.Level);
      sqlite3_bind_text(s, 2, row.Text.data(), int(row.Text.size()), SQLITE_STATIC);
      sqlite3_bind_int(s, 3, row.ID);
      SqlCheck(sqlite3_step(s), FDb, SQLITE_DONE);
      sqlite3_reset(s);
      if (i % 100 == 99 || i + 1 == aRows.size()) Exec("COMMIT");
    }
    sqlite3_finalize(s);
  }

  void Delete(const std::vector<int32_t>& aIDs) {
    sqlite3_stmt* s = Prepare("DELETE FROM t WHERE id = ?");
    for (size_t i = 0; i < aIDs.size(); ++i) {
      if (i % 100 == 0) Exec("BEGIN");
      sqlite3_bind_int(s, 1, aIDs[i]);
      SqlCheck(sqlite3_step(s), FDb, SQLITE_DONE);
      sqlite3_reset(s);
      if (i % 100 == 99 || i + 1 == aIDs.size()) Exec("COMMIT");
    }
    sqlite3_finalize(s);
  }

 private:
  void Close() {
    if (FDb) sqlite3_close(FDb);
    FDb = nullptr;
  }
  void Exec(const char* aSql) { SqlCheck(sqlite3_exec(FDb, aSql, nullptr, nullptr, nullptr), FDb); }
  sqlite3_stmt* Prepare(const char* aSql) {
    sqlite3_stmt* s = nullptr;
    SqlCheck(sqlite3_prepare_v2(FDb, aSql, -1, &s, nullptr), FDb);
    return s;
  }
  // Every column is read, as the engine's cursor hands over the whole record.
  void Visit(sqlite3_stmt* aS, TDigest& aSeen) {
    const int32_t id = sqlite3_column_int(aS, 0);
    (void)sqlite3_column_double(aS, 1);
    const int32_t level = sqlite3_column_int(aS, 2);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(aS, 3));
    const std::string_view textView(text ? text : "", text ? size_t(sqlite3_column_bytes(aS, 3)) : 0);
    std::string_view memo;
    if (FMemo && sqlite3_column_type(aS, 4) != SQLITE_NULL) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(aS, 4));
      memo = std::string_view(bytes, size_t(sqlite3_column_bytes(aS, 4)));
    }
    aSeen.Add(id, level, textView, memo);
  }

  std::string FPath;
  bool FMemo;
  int32_t FCacheMiB;
  sqlite3* FDb = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 100000;
  const bool variable = argc > 2 && std::string(argv[2]) == "variable";
  const bool memo = argc > 3 && std::string(argv[3]) == "memo";
  std::string folder;
  if (argc > 4) {
    folder = argv[4];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    folder = std::string(tmp ? tmp : "/tmp") + "/zfEngineVsSqlite." + std::to_string(::getpid());
  }
  std::filesystem::create_directories(folder);
  gFailSafe = std::getenv("FAILSAFE") && std::string(std::getenv("FAILSAFE")) == "1";
  const uint32_t prefill =
      gFailSafe && std::getenv("PREFILL") ? std::min<uint32_t>(n - 1, uint32_t(std::atoi(std::getenv("PREFILL")))) : 0;
  const uint32_t n1 = std::getenv("INSERT1") ? std::min<uint32_t>(n - prefill, uint32_t(std::atoi(std::getenv("INSERT1"))))
                                             : n - prefill;
  if (const char* sync = std::getenv("SQLITE_SYNC"); sync && std::string(sync) == "EXTRA") gSqliteSync = sync;
  const std::string tag = std::string(variable ? "variable" : "static") + (memo ? "-memo" : "") + (gFailSafe ? "-failsafe" : "");

  zfStartServer();
  zfSetTimeout(0, true);
  // The rows, the order of insertion and the probes: the same for both sides.
  std::mt19937_64 random(42);
  std::vector<int32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = int32_t(i + 1);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<TRow> rows;
  rows.reserve(n);
  for (int32_t id : order) rows.push_back(MakeRow(id, memo, random));
  const std::vector<TRow> prefilled(rows.begin(), rows.begin() + prefill);
  const std::vector<TRow> rows1(rows.begin() + prefill, rows.begin() + prefill + n1);
  const std::vector<TRow> rows100(rows.begin() + prefill, rows.end());
  std::vector<int32_t> probes(100000);
  for (int32_t& p : probes) p = int32_t(1 + random() % n);
  const uint32_t changes = std::min<uint32_t>(10000, n / 4);
  std::vector<int32_t> modified(order.begin(), order.begin() + changes);
  std::vector<int32_t> deleted(order.begin() + changes, order.begin() + 2 * changes);
  std::shuffle(modified.begin(), modified.end(), random);
  std::shuffle(deleted.begin(), deleted.end(), random);
  std::vector<TRow> modifiedRows;
  {
    std::mt19937_64 r1(7);
    for (int32_t id : modified) modifiedRows.push_back(MakeRow(id, false, r1));
  }
  // What each read should meet: storage order is the order of insertion on both sides (a fresh
  // table, nothing moved before the read), the index order that of the IDs.
  std::map<std::string, TDigest> expect;
  std::map<int32_t, const TRow*> byID;
  for (const TRow& r : rows) {
    expect["read-storage"].Add(r);
    byID[r.ID] = &r;
  }
  for (const auto& [id, r] : byID) expect["read-index"].Add(*r);
  expect["read-storage-batch"] = expect["read-storage"];
  expect["read-index-batch"] = expect["read-index"];
  for (int32_t id : probes) expect["lookup"].Add(*byID[id]);
  {
    std::map<int32_t, TRow> left;
    for (const auto& [id, r] : byID) left.emplace(id, *r);
    for (const TRow& m : modifiedRows) {
      left[m.ID].Level = m.Level;
      left[m.ID].Text = m.Text;
    }
    for (int32_t id : deleted) left.erase(id);
    for (const auto& [id, r] : left) expect["left"].Add(r);
  }
  int32_t cacheMiB = int32_t(std::min<int64_t>(INT32_MAX, zfDefaultMaxRAM(zfTotalMemoryMiB())));
  if (const char* c = std::getenv("CACHE_MIB")) cacheMiB = std::max(1, std::atoi(c));

  if (prefill) std::printf("prefilled: %u records in each table before its timed inserts\n", prefill);
  std::printf("records: %u (commit-of-1 insert: %u); engine %s; memos %s; sqlite %s; cache %d MiB each; folder %s\n",
              n, n1, variable ? "variable (Smart)" : "static", memo ? "one record in five" : "none",
              sqlite3_libversion(), int(cacheMiB), folder.c_str());
  std::fflush(stdout);

  std::vector<std::pair<std::string, uint64_t>> per = {
      {"insert-1", n1}, {"insert-100", n - prefill}, {"insert-10000", n}, {"read-storage", n}, {"read-index", n},
      {"read-storage-batch", n}, {"read-index-batch", n},
      {"lookup", probes.size()}, {"modify", changes}, {"delete", changes}};
  if (gFailSafe) per.resize(2);
  TFigures eng, sql;
  // With ZF_PERF_CTL (a sampler's control fifo, as `perf record -D -1 --control fifo:F`), sampling
  // runs only while this engine's path ZF_PERF_PATH does.
  const char* perfCtl = std::getenv("ZF_PERF_CTL");
  const char* perfPath = std::getenv("ZF_PERF_PATH");
  auto perf = [&](const std::string& aPath, const char* aCommand) {
    if (!perfCtl || !perfPath || aPath != perfPath) return;
    if (FILE* f = std::fopen(perfCtl, "w")) {
      std::fputs(aCommand, f);
      std::fclose(f);
    }
  };
  auto timed = [](TFigures& aF, const std::string& aPath, uint64_t aRecords, const std::function<void()>& aRun) {
    const double ca = CpuSeconds();
    const auto a = Clock::now();
    aRun();
    const auto b = Clock::now();
    const double cb = CpuSeconds();
    aF.Ns[aPath] = Seconds(a, b) * 1e9 / double(aRecords ? aRecords : 1);
    aF.CpuNs[aPath] = (cb - ca) * 1e9 / double(aRecords ? aRecords : 1);
  };
  auto engTimed = [&](const std::string& aPath, uint64_t aRecords, const std::function<void()>& aRun) {
    perf(aPath, "enable\n");
    timed(eng, aPath, aRecords, aRun);
    perf(aPath, "disable\n");
    // The sampler takes a command from its fifo a moment later: the next path waits for it.
    if (perfCtl && perfPath && aPath == perfPath) usleep(300000);
  };
  if (std::getenv("EXISTING")) {
    try {
      TEngineSide e(folder, variable, memo, cacheMiB);
      e.OpenExisting();
      for (const char* path : {"read-storage", "read-index", "read-storage-batch", "read-index-batch"}) {
        const std::string p = path;
        const bool batched = p.find("batch") != std::string::npos;
        const char16_t* index = p.rfind("read-index", 0) == 0 ? u"ByID" : u"";
        // Twice: the first pass reads the file into the cache, the second (timed) finds it there.
        for (int pass = 0; pass < 2; ++pass) {
          eng.Seen[p] = TDigest();
          timed(eng, p, n, [&] { batched ? e.ReadBatched(index, eng.Seen[p]) : e.ReadAll(index, eng.Seen[p]); });
        }
        std::printf("figure %s-%s %.0f ns/record\n", tag.c_str(), path, eng.Ns[p]);
        // What the read met, to be compared between builds.
        std::printf("digest %s %llu %016llx\n", path, static_cast<unsigned long long>(eng.Seen[p].Count()),
                    static_cast<unsigned long long>(eng.Seen[p].Hash()));
      }
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "engine: %s\n", ex.what());
      return 1;
    }
    return 0;
  }
  // Each path runs on both sides one right after the other (the side that goes first alternates
  // from path to path), so that both meet the machine in the same state: on a shared host the
  // speed of a processor can change by half from one second to the next.
  std::error_code ec;
  // The interleaved durable commits of insert-1: each commit's wall and processor ns, and each
  // turn's sums.
  struct TTurns {
    std::vector<double> Wall, Cpu, RoundWall, RoundCpu;
    double User = 0, System = 0;  // seconds, over all the turns
  } engTurns, sqlTurns;
  {
    std::unique_ptr<TEngineSide> e;
    std::unique_ptr<TSqliteSide> s;  // none in a sampled run: this engine's side only
    size_t step = 0;
    auto both = [&](const std::string& aPath, uint64_t aRecords, const std::function<void()>& aEngine,
                    const std::function<void()>& aSqlite) {
      const bool engineFirst = step++ % 2 == 0;
      if (engineFirst) engTimed(aPath, aRecords, aEngine);
      if (s) timed(sql, aPath, aRecords, aSqlite);
      if (!engineFirst) engTimed(aPath, aRecords, aEngine);
    };
    try {
      e = std::make_unique<TEngineSide>(folder, variable, memo, cacheMiB);
      if (!perfCtl) s = std::make_unique<TSqliteSide>(folder, memo, cacheMiB);
      for (uint32_t commit : {1u, 100u, 10000u}) {
        if (gFailSafe && commit == 10000) break;
        e->Build();
        if (s) s->Build();
        if (prefill) {
          e->Insert(prefilled, 10000, true);
          if (s) s->Insert(prefilled, 10000);
        }
        const std::string path = "insert-" + std::to_string(commit);
        const std::vector<TRow>& batch = commit == 1 ? rows1 : prefill ? rows100 : rows;
        if (gFailSafe && commit == 1 && s) {
          // A durable commit waits for the device, whose speed on a shared host drifts within
          // seconds: the two sides take turns every kRound commits (the side that goes first
          // alternating), and every commit is timed on its own.
          constexpr size_t kRound = 10;
          TTurns& te = engTurns;
          TTurns& ts = sqlTurns;
          for (size_t at = 0, round = 0; at < batch.size(); at += kRound, ++round) {
            const size_t end = std::min(batch.size(), at + kRound);
            auto turn = [&](TTurns& aTurns, const std::function<void(const std::vector<TRow>&)>& aInsert) {
              double wall = 0, cpu = 0;
              const TUserSystem before = UserSystem();
              for (size_t i = at; i < end; ++i) {
                const std::vector<TRow> one(1, batch[i]);
                const double ca = CpuSeconds();
                const auto a = Clock::now();
                aInsert(one);
                const auto b = Clock::now();
                const double cb = CpuSeconds();
                aTurns.Wall.push_back(Seconds(a, b) * 1e9);
                aTurns.Cpu.push_back((cb - ca) * 1e9);
                wall += aTurns.Wall.back();
                cpu += aTurns.Cpu.back();
              }
              aTurns.RoundWall.push_back(wall);
              aTurns.RoundCpu.push_back(cpu);
              const TUserSystem after = UserSystem();
              aTurns.User += after.User - before.User;
              aTurns.System += after.System - before.System;
            };
            auto engineTurn = [&] { turn(te, [&](const std::vector<TRow>& aRows) { e->Insert(aRows, 1); }); };
            auto sqliteTurn = [&] { turn(ts, [&](const std::vector<TRow>& aRows) { s->Insert(aRows, 1); }); };
            if (round % 2 == 0) {
              engineTurn();
              sqliteTurn();
            } else {
              sqliteTurn();
              engineTurn();
            }
          }
          auto mean = [](const std::vector<double>& aValues) {
            double sum = 0;
            for (double v : aValues) sum += v;
            return aValues.empty() ? 0 : sum / double(aValues.size());
          };
          eng.Ns[path] = mean(te.Wall);
          eng.CpuNs[path] = mean(te.Cpu);
          sql.Ns[path] = mean(ts.Wall);
          sql.CpuNs[path] = mean(ts.Cpu);
          continue;
        }
        both(path, batch.size(), [&] { e->Insert(batch, commit); }, [&] { s->Insert(batch, commit); });
      }
      if (gFailSafe) throw TDone();
      both("read-storage", n, [&] { e->ReadAll(u"", eng.Seen["read-storage"]); },
           [&] { s->ReadAll(false, sql.Seen["read-storage"]); });
      both("read-index", n, [&] { e->ReadAll(u"ByID", eng.Seen["read-index"]); },
           [&] { s->ReadAll(true, sql.Seen["read-index"]); });
      // The batch paths' peer is the same query once more: a statement already hands its rows on
      // from the page it stands on.
      both("read-storage-batch", n, [&] { e->ReadBatched(u"", eng.Seen["read-storage-batch"]); },
           [&] { s->ReadAll(false, sql.Seen["read-storage-batch"]); });
      both("read-index-batch", n, [&] { e->ReadBatched(u"ByID", eng.Seen["read-index-batch"]); },
           [&] { s->ReadAll(true, sql.Seen["read-index-batch"]); });
      both("lookup", probes.size(), [&] { e->Lookup(probes, eng.Seen["lookup"]); },
           [&] { s->Lookup(probes, sql.Seen["lookup"]); });
      both("modify", changes, [&] { e->Modify(modifiedRows); }, [&] { s->Modify(modifiedRows); });
      both("delete", changes, [&] { e->Delete(deleted); }, [&] { s->Delete(deleted); });
      e->ReadAll(u"ByID", eng.Seen["left"]);
      if (s) s->ReadAll(true, sql.Seen["left"]);
    } catch (const TDone&) {
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "engine: %s\n", ex.what());
      return 1;
    }
  }
  if (perfCtl) {
    std::filesystem::remove_all(folder, ec);
    for (const auto& [path, records] : per)
      std::printf("figure %s-%s %.0f ns/record\n", tag.c_str(), path.c_str(), eng.Ns[path]);
    return 0;
  }
  std::filesystem::remove_all(folder, ec);
  // "left": what the modifies and deletes left, read through the index.
  bool mismatch = false;
  if (!gFailSafe) {
    for (const auto& [path, want] : expect)
      for (const auto* side : {&eng, &sql}) {
        const TDigest& got = side->Seen.at(path);
        if (got == want) continue;
        // A storage order other than that of insertion is the engine's to choose, as long as the
        // same records are met and both storage-order reads meet them in the same order.
        const bool storage = path.rfind("read-storage", 0) == 0;
        if (storage && got.SameRecords(want) && side->Seen.at("read-storage") == side->Seen.at("read-storage-batch")) {
          std::printf("note: %s %s met the records in another order than that of insertion\n",
                      side == &eng ? "engine" : "sqlite", path.c_str());
          continue;
        }
        mismatch = true;
        std::printf("mismatch %s %s: %llu records, digest %016llx; expected %llu, %016llx (%s)\n",
                    side == &eng ? "engine" : "sqlite", path.c_str(), (unsigned long long)got.Count(),
                    (unsigned long long)got.Hash(), (unsigned long long)want.Count(), (unsigned long long)want.Hash(),
                    got.SameRecords(want) ? "the same records in another order" : "other records");
      }
  }
  for (const auto& [path, records] : per) {
    std::printf("figure %s-%s %.0f ns/record\n", tag.c_str(), path.c_str(), eng.Ns[path]);
    std::printf("figure sqlite-%s-%s %.0f ns/record\n", tag.c_str(), path.c_str(), sql.Ns[path]);
    std::printf("ratio %s-%s %.2f\n", tag.c_str(), path.c_str(), sql.Ns[path] / eng.Ns[path]);
    std::printf("cpu %s-%s %.0f ns/record\n", tag.c_str(), path.c_str(), eng.CpuNs[path]);
    std::printf("cpu sqlite-%s-%s %.0f ns/record\n", tag.c_str(), path.c_str(), sql.CpuNs[path]);
    std::printf("cpuratio %s-%s %.2f\n", tag.c_str(), path.c_str(),
                eng.CpuNs[path] > 0 ? sql.CpuNs[path] / eng.CpuNs[path] : 0.0);
  }
  if (!engTurns.Wall.empty() && !sqlTurns.Wall.empty()) {
    // The medians of the commits, and the median over the rounds of the round's own ratio (both
    // sides' turns of one round meet the device in much the same state).
    auto median = [](std::vector<double> aValues) {
      std::sort(aValues.begin(), aValues.end());
      return aValues[aValues.size() / 2];
    };
    std::vector<double> wallRatios, cpuRatios;
    for (size_t r = 0; r < std::min(engTurns.RoundWall.size(), sqlTurns.RoundWall.size()); ++r) {
      wallRatios.push_back(sqlTurns.RoundWall[r] / engTurns.RoundWall[r]);
      if (engTurns.RoundCpu[r] > 0) cpuRatios.push_back(sqlTurns.RoundCpu[r] / engTurns.RoundCpu[r]);
    }
    const std::string path = tag + "-insert-1";
    std::printf("median %s %.0f ns/commit\n", path.c_str(), median(engTurns.Wall));
    std::printf("median sqlite-%s %.0f ns/commit\n", path.c_str(), median(sqlTurns.Wall));
    std::printf("cpumedian %s %.0f ns/commit\n", path.c_str(), median(engTurns.Cpu));
    std::printf("cpumedian sqlite-%s %.0f ns/commit\n", path.c_str(), median(sqlTurns.Cpu));
    std::printf("ratio median-%s %.2f\n", path.c_str(), median(sqlTurns.Wall) / median(engTurns.Wall));
    std::printf("ratio rounds-%s %.2f (%zu rounds of 10 commits)\n", path.c_str(), median(wallRatios), wallRatios.size());
    if (!cpuRatios.empty()) std::printf("cpuratio rounds-%s %.2f\n", path.c_str(), median(cpuRatios));
    for (const auto* side : {&engTurns, &sqlTurns})
      std::printf("cpusplit %s%s user %.0f system %.0f ns/commit\n", side == &engTurns ? "" : "sqlite-", path.c_str(),
                  side->User * 1e9 / double(side->Wall.size()), side->System * 1e9 / double(side->Wall.size()));
  }
  return mismatch ? 2 : 0;
}
