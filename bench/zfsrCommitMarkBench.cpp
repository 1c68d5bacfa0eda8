// What the half-written mark costs a commit without a journal: the sample log table made through the
// engine, then, in one run, commits with the mark and without it (zfMarkHalfWrittenFiles off, the
// write-out as it was before the mark) taking turns: small ones (one record changed, or one
// inserted, each a commit of its own, the two modes alternating commit by commit) and large ones
// (the text of every record changed in one transaction, the modes alternating round by round).
// Each figure is the median of its commits, as the caller of the commit sees it; the device flush
// of such commits is deferred to the flush thread and is not in them.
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

}  // namespace

int main(int argc, char** argv) {
  const uint32_t records = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 20000u;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  return bench::RunBench([&] {
    kit::TLogOptions o;
    o.Records = records;
    bench::TLogFolder folder("zfcommitmark_bench_", o);
    TBench b;
    b.Db = folder.Db;
    zfRaiseIfError(b.Db->CursorOpen(b.Cursor, u"Log", u"", omReadWrite, smExclusive, 10000, false));
    b.Record.resize(b.Cursor->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength());
    // [marked][kind]: seconds of each commit of a one-record change, a one-record insert and a
    // change of every record.
    std::vector<double> times[2][3];
    auto small = [&](int aKind) {
      for (int i = 0; i < 2 * kSmallCommits + 2; ++i) {
        const bool marked = i % 2 != 0;
        zfMarkHalfWrittenFiles = marked;
        const double t = Timed([&] { aKind == 0 ? b.ChangeOne() : b.InsertOne(); });
        if (i >= 2) times[marked][aKind].push_back(t);  // the first two warm the cache
      }
    };
    small(0);
    small(1);
    for (int r = 0; r < 2 * rounds + 2; ++r) {
      const bool marked = (r / 2 + r) % 2 != 0;  // off, on, on, off, off, on, ...
      zfMarkHalfWrittenFiles = marked;
      const double t = b.ChangeAll();
      if (r >= 2) times[marked][2].push_back(t);
    }
    zfMarkHalfWrittenFiles = true;
    b.Cursor->Free();
    folder.Close();
    const std::string all = "change_" + std::to_string(records) + "_records";
    const char* names[3] = {"change_1_record", "insert_1_record", all.c_str()};
    const double scale[3] = {1e6, 1e6, 1e3};
    const char* unit[3] = {"us", "us", "ms"};
    std::printf("%u records; medians of %d small commits of each kind and %d large ones, with and without the mark\n",
                records, kSmallCommits, rounds);
    for (int k = 0; k < 3; ++k) {
      const double plain = Median(times[0][k]), marked = Median(times[1][k]);
      std::printf("%-22s without mark %9.1f %s, with mark %9.1f %s (%+.1f %%)\n", names[k], plain * scale[k], unit[k],
                  marked * scale[k], unit[k], (marked / plain - 1) * 100);
      std::printf("figure commit_%s_unmarked %.1f %s\n", names[k], plain * scale[k], unit[k]);
      std::printf("figure commit_%s_marked %.1f %s\n", names[k], marked * scale[k], unit[k]);
      std::printf("ratio commit_%s_mark %.3f\n", names[k], plain / marked);
    }
  });
}
