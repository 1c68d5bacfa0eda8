// Which tables a damaged fail-safe journal refuses in a fresh process: a commit wrote "T" and "U"
// of a folder that also holds "V", and stopped once its journal was complete, its write-out begun
// (the files marked as journalled). A record torn inside (its check fails, its length still read)
// leaves every file named by the records around it: "T" and "U" are refused, "V", which the commit
// never wrote, opens. A journal cut short after the first table's records cannot say which files
// the rest named: every table of the folder is refused, so that none the commit may have written
// is read as its files stand. The same damage beside files no write-out touched is what a power
// loss leaves of the journal's one write (header and records under one sync): stale, every table
// opens as its files stand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/zfllErrors.h"
#include "storage/zfseHeaderAccess.h"
#include "storage/zfseJournalEngine.h"
#include "storage/zfsrFile.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(const fs::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Put(const fs::path& aFile, const std::vector<uint8_t>& aBytes) {
  std::ofstream out(aFile, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(aBytes.data()), std::streamsize(aBytes.size()));
}

// One record of a journal as read: where it starts, its length and the table its file belongs to.
struct TRecordAt {
  size_t At, Length;
  std::string Table;
};

std::vector<TRecordAt> Records(const std::vector<uint8_t>& aJournal) {
  std::vector<TRecordAt> out;
  const uint32_t count = zfGetLE32(aJournal.data() + 4);
  size_t at = kzfJournalHeaderSize;
  for (uint32_t r = 0; r < count && at + kzfJournalRecordHeaderSize <= aJournal.size(); ++r) {
    const uint8_t* h = aJournal.data() + at;
    const std::string name(reinterpret_cast<const char*>(h + 13), h[12]);
    const size_t length = zfJournalRecordBytes(zfGetLE32(aJournal.data() + 8), h);
    out.push_back({at, length, name.substr(0, name.find('.'))});
    at += length;
  }
  return out;
}

TEST(DamagedJournalTables, ATornRecordRefusesTheTablesNamedAroundItACutJournalEveryTable) {
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  TempDir dir;
  const TChildRun built = RunInChild([&] {
    TChildEngine engine(dir.Path);
    for (const char16_t* t : {u"T", u"U", u"V"})
      if (const uint32_t r = BuildSampleTable(*engine.Db, t, 20)) return "build " + std::to_string(r);
    // One fail-safe commit to T and U, stopped once its journal is complete.
    zfJournalCrashHook = [](TzfJournalCrashPoint aPoint, int32_t) {
      return aPoint == TzfJournalCrashPoint::jcpFinalized;
    };
    if (const uint32_t r = engine.Db->TransactionStart(true, false)) return "start " + std::to_string(r);
    for (const char16_t* t : {u"T", u"U"}) {
      TzfAbstractCursor* c = nullptr;
      if (const uint32_t r = engine.Db->CursorOpen(c, t, u"", omReadWrite, smShared, 5000, false))
        return "open " + std::to_string(r);
      const uint32_t r = InsertSampleRecords(*c, 500, 520);
      c->Free();
      if (r != 0) return "insert " + std::to_string(r);
    }
    const uint32_t stopped = engine.Db->TransactionCommit();
    zfJournalCrashHook = {};
    return std::string(stopped != 0 ? "stopped" : "committed");
  });
  ASSERT_TRUE(built.Succeeded()) << built.Describe();
  ASSERT_EQ(built.Output, "stopped");
  fs::path journal;
  for (const auto& e : fs::directory_iterator(dir.Path))
    if (e.path().extension() == ".z$2" && Bytes(e.path()).size() > kzfJournalHeaderSize &&
        zfGetLE32(Bytes(e.path()).data() + 4) != 0)
      journal = e.path();
  ASSERT_FALSE(journal.empty()) << "the commit left its journal complete";
  const std::vector<uint8_t> whole = Bytes(journal);
  const std::vector<TRecordAt> records = Records(whole);
  ASSERT_GT(records.size(), 4u);
  // The last record of the first table whose image lies behind its first record.
  size_t last = 0;
  while (last + 1 < records.size() && records[last + 1].Table == records[0].Table) ++last;
  ASSERT_GT(last, 0u);
  ASSERT_LT(last + 1, records.size()) << "both tables in the journal";
  ASSERT_NE(records[last + 1].Table, records[0].Table);

  struct TCase {
    const char* Name;
    std::function<void(std::vector<uint8_t>&)> Damage;
    bool WriteOutBegun;
    const char* Refused;  // the tables refused, in the order T U V ("-" where one opens)
  } cases[] = {
      {"an image of the first table torn",
       [&](std::vector<uint8_t>& j) {
         std::fill(j.begin() + long(records[last].At + kzfJournalRecordHeaderSize),
                   j.begin() + long(records[last].At + kzfJournalRecordHeaderSize + 512), 0xA5);
       },
       true, "TU-"},
      {"cut behind the first table's records", [&](std::vector<uint8_t>& j) { j.resize(records[last + 1].At); },
       true, "TUV"},
      {"cut inside the first table's last record",
       [&](std::vector<uint8_t>& j) { j.resize(records[last].At + kzfJournalRecordHeaderSize + 100); }, true, "TUV"},
      {"an image torn, no write-out begun",
       [&](std::vector<uint8_t>& j) {
         std::fill(j.begin() + long(records[last].At + kzfJournalRecordHeaderSize),
                   j.begin() + long(records[last].At + kzfJournalRecordHeaderSize + 512), 0xA5);
       },
       false, "---"},
      {"cut behind the first table's records, no write-out begun",
       [&](std::vector<uint8_t>& j) { j.resize(records[last + 1].At); }, false, "---"},
  };
  // Each damage in a copy of its own, all opened by one fresh process.
  std::vector<std::unique_ptr<TempDir>> copies;
  for (const TCase& c : cases) {
    copies.push_back(std::make_unique<TempDir>());
    fs::copy(dir.Path, copies.back()->Path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::vector<uint8_t> damaged = whole;
    c.Damage(damaged);
    Put(copies.back()->Path / journal.filename(), damaged);
    if (!c.WriteOutBegun) continue;
    // What the write-out writes first: the journalled mark in block 0 of each file it overwrites.
    for (const char* t : {"T", "U"})
      for (const auto& e : fs::directory_iterator(copies.back()->Path))
        if (e.path().stem() == t && e.path().extension() != ".z$2") {
          std::vector<uint8_t> file = Bytes(e.path());
          ASSERT_GT(file.size(), size_t(kzfHdrHalfWritten));
          file[kzfHdrHalfWritten] = kzfMarkJournalled;
          Put(e.path(), file);
        }
  }
  const TChildRun opened = RunInChild([&] {
    TChildEngine engine(copies[0]->Path);
    std::string out;
    for (const auto& copy : copies) {
      TzfAbstractDatabase* db = nullptr;
      if (const uint32_t r = engine.Session->DatabaseOpen(db, u"Path", rtl::u16(copy->Path.string()), nullptr,
                                                          omReadWrite, smShared, 10000))
        return "database " + std::to_string(r);
      std::string refused, texts;
      for (const char16_t* t : {u"T", u"U", u"V"}) {
        TzfAbstractCursor* cursor = nullptr;
        const uint32_t r = db->CursorOpen(cursor, t, u"", omReadOnly, smShared, 5000, false);
        if (r != 0) texts += MessageOf(r).substr(0, 300) + "\n";
        if (cursor) cursor->Free();
        refused += r == 0 ? "-" : rtl::u8(UnicodeString(t));
      }
      db->Free();
      out += refused + "\n" + texts + "\x01";
    }
    return out;
  });
  ASSERT_TRUE(opened.Succeeded()) << opened.Describe();
  std::istringstream in(opened.Output);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string read;
    std::getline(in, read, '\x01');
    EXPECT_EQ(read.substr(0, 3), c.Refused) << read;
  }
  // A damaged journal is kept (the refusal of a marked file alone would not show the judge's word);
  // a stale one goes.
  for (size_t i = 0; i < copies.size(); ++i)
    EXPECT_EQ(fs::exists(copies[i]->Path / journal.filename()), cases[i].WriteOutBegun) << cases[i].Name;
}

}  // namespace
}  // namespace zf::test
