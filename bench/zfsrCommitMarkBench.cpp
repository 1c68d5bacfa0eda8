// What a commit without a fail-safe journal pays for being put back when it is cut short: the sample
// log table made through the engine, plain and enciphered, then, in one run, commits in three modes
// taking turns: "unmarked" (neither the half-written mark nor the rollback journal: the write-out
// alone), "marked" (the mark alone, zfJournalPlainCommits off: the commit as it was before the
// journal) and "journalled" (the before-images into the folder's journal first, and the mark: the
// engine's default). Small commits (one record changed, or one inserted, each a commit of its own,
// the modes alternating commit by commit) and large ones (the text of every record changed in one
// transaction, the modes alternating round by round). Each figure is the median of its commits, as
// the caller of the commit sees it; the device flush of such commits is deferred to the flush
// thread and is not in them.
//
//   zfsrCommitMarkBench [RECORDS [ROUNDS]]   (default 20000 records, 9 large commits of each mode,
//                                            2000 small ones of each kind and mode; e.g. 3000 3 for
//                                            a quick run)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/zfBenchLogFolder.h"
#include "storage/zfsrTransaction.h"

namespace {

using namespace zf;
using Clock = std::chrono::steady_clock;

constexpr int32_t kTextField = 3;
constexpr int32_t kSmallCommits = 2000;  // of each kind and mode
constexpr int kModes = 3;
const char* const kModeNames[kModes] = {"unmarked", "marked", "journalled"};

double Median(std::vector<double> aValues) {
  std::sort(aValues.begin(), aValues.end());
  return aValues.empty() ? 0 : aValues[aValues.size() / 2];
}

// Seconds aWork takes.
double Timed(const std::function<void()>& aWork) {
  const auto t0 = Clock::now();
  aWork();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void SetMode(int aMode) {
  zfMarkHalfWrittenFiles = aMode != 0;
  zfJournalPlainCommits = aMode == 2;
}

struct TBench {
  TzfAbstractDatabase* Db = nullptr;
  TzfAbstractCursor* Cursor = nullptr;
  std::vector<uint8_t> Record;
  uint32_t Changes = 0;

  // One record's text changed, outside a transaction: a commit of its own.
  void ChangeOne() {
    zfRaiseIfError(Cursor->SetToBegin());
    zfRaiseIfError(Cursor->RecordGetNext(zfltNoLock, Record.data()));
    Cursor->SetFieldFromVariant(Record.data(), kTextField, rtl::Variant(u"text " + rtl::IntToStr(++Changes)));
    zfRaiseIfError(Cursor->RecordModify(Record.data(), true));
  }
  // One record inserted, outside a transaction.
  void InsertOne() {
    Cursor->acGetTableDescriptor()->tdFieldsDescriptor->InitRecord(Record.data());
    Cursor->SetFieldFromVariant(Record.data(), 2, rtl::Variant(1));
    Cursor->SetFieldFromVariant(Record.data(), kTextField, rtl::Variant(u"inserted " + rtl::IntToStr(++Changes)));
    zfRaiseIfError(Cursor->RecordInsert(zfltNoLock, Record.data()));
  }
  // The text of every record changed in one transaction; answers the seconds of its commit alone.
  double ChangeAll() {
    zfRaiseIfError(Db->TransactionStart(false, false));
    zfRaiseIfError(Cursor->SetToBegin());
    while (Cursor->RecordGetNext(zfltNoLock, Record.data()) == 0) {
      Cursor->SetFieldFromVariant(Record.data(), kTextField, rtl::Variant(u"bulk " + rtl::IntToStr(++Changes)));
      zfRaiseIfError(Cursor->RecordModify(Record.data(), true));
    }
    return Timed([&] { zfRaiseIfError(Db->TransactionCommit()); });
  }
};

// Runs the commits on a table made with aEncryption ("" for none) and prints its figures, named
// with aTable.
void RunTable(uint32_t aRecords, int aRounds, const std::u16string& aEncryption, const std::string& aTable) {
  kit::TLogOptions o;
  o.Records = aRecords;
  o.Encryption = aEncryption;
  bench::TLogFolder folder("zfcommitmark_bench_", o);
  TBench b;
  b.Db = folder.Db;
  zfRaiseIfError(b.Db->CursorOpen(b.Cursor, u"Log", u"", omReadWrite, smExclusive, 10000, false));
  b.Record.resize(b.Cursor->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength());
  // [mode][kind]: seconds of each commit of a one-record change, a one-record insert and a change
  // of every record.
  std::vector<double> times[kModes][3];
  auto small = [&](int aKind) {
    for (int i = 0; i < kModes * (kSmallCommits + 1); ++i) {
      const int mode = i % kModes;
      SetMode(mode);
      const double t = Timed([&] { aKind == 0 ? b.ChangeOne() : b.InsertOne(); });
      if (i >= kModes) times[mode][aKind].push_back(t);  // the first round warms the cache
    }
  };
  small(0);
  small(1);
  for (int r = 0; r < kModes * (aRounds + 1); ++r) {
    const int mode = (r + r / kModes) % kModes;  // each round starts with another mode
    SetMode(mode);
    const double t = b.ChangeAll();
    if (r >= kModes) times[mode][2].push_back(t);
  }
  SetMode(2);
  b.Cursor->Free();
  folder.Close();
  const std::string all = "change_" + std::to_string(aRecords) + "_records";
  const char* names[3] = {"change_1_record", "insert_1_record", all.c_str()};
  const double scale[3] = {1e6, 1e6, 1e3};
  const char* unit[3] = {"us", "us", "ms"};
  std::printf("%s table, %u records; medians of %d small commits of each kind and %d large ones per mode\n",
              aTable.c_str(), aRecords, kSmallCommits, aRounds);
  for (int k = 0; k < 3; ++k) {
    double m[kModes];
    for (int mode = 0; mode < kModes; ++mode) m[mode] = Median(times[mode][k]);
    std::printf("%-24s unmarked %9.1f %s, marked %9.1f %s, journalled %9.1f %s (%+.1f %% on marked)\n", names[k],
                m[0] * scale[k], unit[k], m[1] * scale[k], unit[k], m[2] * scale[k], unit[k], (m[2] / m[1] - 1) * 100);
    for (int mode = 0; mode < kModes; ++mode)
      std::printf("figure commit_%s_%s_%s %.1f %s\n", aTable.c_str(), names[k], kModeNames[mode], m[mode] * scale[k],
                  unit[k]);
    std::printf("ratio commit_%s_%s_journal %.3f\n", aTable.c_str(), names[k], m[1] / m[2]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t records = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 20000u;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  return bench::RunBench([&] {
    RunTable(records, rounds, u"", "plain");
    RunTable(records, rounds, u"zf1xDefault", "enciphered");
  });
}
