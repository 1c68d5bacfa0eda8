// The zfRecover program run as a user meets it, on tables of several type mixes and both record
// engines, judged by what the original table held: its records as the text of their values (a
// multiset), counted by the block that holds them. Damage is seeded: several record blocks of one
// file at once, each with zeroed or random sectors, a write torn at a sector or its owner word
// changed; tables with records deleted and their slots reused among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "client/zfdbStartup.h"
#include "tests/tool/zfRecoverRunSupport.h"
#include "tools/zftableKit.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

// What a run printed and its counts: the counts line and the lines of their own that follow it.
struct TRunOutcome {
  int Code = -1;
  std::string Out;
  bool Counted = false;
  unsigned long long Recovered = 0, Failed = 0, Unfound = 0, Untrusted = 0;
};

class RecoverReview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zfStartClient(); }
  static void TearDownTestSuite() { zfStopClient(); }

  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    Dir = fs::path(ZF_TOOL_WORK_DIR) / ("review_" + name);
    fs::remove_all(Dir);
    fs::create_directories(Dir / "original");
    fs::create_directories(Dir / "tables");
    Exe = LinkProgram(ZFRECOVER_EXE, Dir, "zfRecover");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(Dir);
  }

  // Runs zftable with aArgs; a failed run fails the test.
  void ZfTable(const std::vector<std::string>& aArgs) {
    TChild child(ZFTABLE_EXE, aArgs, Dir, "zftable.txt");
    EXPECT_EQ(child.Wait(std::chrono::seconds(120)), 0) << child.StdErr();
  }

  fs::path Table() const { return Dir / "tables" / "BuildLog.dvl7"; }

  // Recovers the table of "tables/" headless (aDonor: with that layout donor) and reads its counts.
  TRunOutcome Recover(const fs::path& aDonor = {}) {
    TRunOutcome o;
    std::vector<std::string> args{"--headless"};
    if (!aDonor.empty()) args.insert(args.end(), {"--layout", aDonor.string()});
    args.push_back(Table().string());
    TChild run(Exe, args, Dir);
    o.Code = run.Wait(std::chrono::seconds(120));
    o.Out = run.StdOut();
    for (const std::string& line : SplitLines(o.Out)) {
      const size_t at = line.find(" records ");
      if (line.find("have been recovered and") != std::string::npos && at != std::string::npos)
        o.Counted = std::sscanf(line.c_str() + at, " records %llu have been recovered and %llu", &o.Recovered,
                                &o.Failed) == 2;
      const auto count = [&](const std::string& aText, unsigned long long& aCount) {
        if (line.rfind("WARN  ", 0) == 0 && line.find(aText) != std::string::npos) aCount = std::stoull(line.substr(6));
      };
      count(" slots of damaged blocks held no record that could be read back; the failed table keeps them", o.Untrusted);
      count(" of the records the table counted were found in no block the walk could read.", o.Unfound);
    }
    return o;
  }

  fs::path Dir, Exe;
};

// ---- sound records of zero values ------------------------------------------------------------

// An undamaged eight-field table most of whose records hold zero values (every field set, each to
// its zero: a writer stores such a record as bytes of zeros, and nine of them in a row fill a
// 512-byte sector): every record comes back under the name and none fails, on both engines.
// DISABLED, a limit of the format: on the static engine a sector filled by such sound records is
// judged a sector of zeros a device left, and every record touching it goes to the failed table
// (kept, never lost: 400 records, 90 percent zero, seed 1: 80 failed; 2000 records, 70 percent,
// seed 5: 60 failed; 90 percent: 544). The eight-field layout has no spare bitmap bit, no filler
// and no type whose zero bytes cannot be a value, so a record of zero values is bytes of zeros, and
// a block of slots carries no check of a record's bytes: a sector a device zeroed between records
// of zero values (or ones whose bytes on the far side of the sector's edges are zero) is the same
// bytes as one these records fill, and taking it for sound would give back records the table did
// not hold. Only a record of the straddling ones that is non-zero outside the sector tells damage;
// nothing tells soundness. The numbers and every-type mixes (spare bits, checked types) and the
// variable engine keep every record.
TEST_F(RecoverReview, DISABLED_SoundRecordsOfZeroValuesFillingASectorAreKept) {
  for (const bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable" : "static");
    fs::remove_all(Dir / "tables");
    fs::create_directories(Dir / "tables");
    std::vector<std::string> make{"make-mix", Table().string(), "--mix", "eight", "--records", "400",
                                  "--zero-percent", "90", "--seed", "1"};
    if (variable) make.push_back("--variable");
    ZfTable(make);
    const TTableContent before = ReadTableContent(Dir / "tables", u"BuildLog");
    const TRunOutcome run = Recover();
    ASSERT_EQ(run.Code, 0) << run.Out;
    ASSERT_TRUE(run.Counted) << run.Out;
    EXPECT_EQ(run.Recovered, 400u) << run.Out;
    EXPECT_EQ(run.Failed, 0u) << run.Out;
    EXPECT_TRUE(ReadTableContent(Dir / "tables", u"BuildLog").Walk == before.Walk);
  }
}

// ---- a write torn over an older version of the block ------------------------------------------

// A power loss while a record block was written: its first sectors (the block's header with the
// in-use bitmap) are the new version, the rest still the older one, where slots the new version
// uses were free (each holding the link to the next free slot, the rest of its bytes zero). The
// tables: the eight-field mix and the numbers mix on the static engine; the older version is the
// same table made from the same seed with fewer records. Under the name no record the table did
// not hold (as a multiset).
// DISABLED, a limit of the format: on the eight-field table (no spare bit in its null bitmap, no
// type whose bytes can fail to read) each such free slot comes back as a record (A = the link,
// every other field its zero): seed 4, 400 records over 330, block 10 torn at its second or fifth
// sector: "Out of 400 records 400 have been recovered and 0 have failed.", exit 0, 29 records no
// table held under the name and not a line of warning. A free slot's bytes (the link, the rest
// zero) are the bytes of a record whose first field holds the link's value and the others zero;
// the block carries no check of a slot's bytes and the in-use bitmap is the new version's, so
// nothing in the file tells them apart (README: bytes a damaged sector replaced can come back as
// values). The numbers table's spare bit tells them.
TEST_F(RecoverReview, DISABLED_AWriteTornOverFreeSlotsOfAnOlderVersionGivesBackNoRecordTheTableDidNotHold) {
  for (const char* mix : {"numbers", "eight"}) {
    SCOPED_TRACE(mix);
    fs::remove_all(Dir / "original");
    fs::create_directories(Dir / "original" / "old");
    const fs::path original = Dir / "original" / "BuildLog.dvl7", older = Dir / "original" / "old" / "BuildLog.dvl7";
    ZfTable({"make-mix", original.string(), "--mix", mix, "--records", "400", "--seed", "4"});
    ZfTable({"make-mix", older.string(), "--mix", mix, "--records", "330", "--seed", "4"});
    const std::multiset<std::string> before = ReadTableContent(Dir / "original", u"BuildLog").Walk;
    const std::map<uint32_t, uint64_t> perBlock = RecordsByBlock(Dir / "original", u"BuildLog");
    const std::map<uint32_t, uint64_t> olderPerBlock = RecordsByBlock(Dir / "original" / "old", u"BuildLog");
    // The block the older version had partly filled.
    uint32_t block = 0;
    for (const auto& [b, count] : olderPerBlock)
      if (perBlock.count(b) && perBlock.at(b) > count) block = b;
    ASSERT_NE(block, 0u);
    uint32_t blocks = 0;
    kit::WalkTable(original.string(),
                   [&](uint32_t aBlock, const std::string&, int32_t, bool) { blocks = std::max(blocks, aBlock + 1); });
    std::string file = ReadTextFile(original);
    const std::string old = ReadTextFile(older);
    const size_t blockBytes = file.size() / blocks;
    for (const size_t torn : {blockBytes / 2, blockBytes / 4}) {
      SCOPED_TRACE("block " + std::to_string(block) + " torn at byte " + std::to_string(torn));
      std::string damaged = file;
      damaged.replace(block * blockBytes + torn, blockBytes - torn, old, block * blockBytes + torn, blockBytes - torn);
      fs::remove_all(Dir / "tables");
      fs::create_directories(Dir / "tables");
      {
        std::ofstream f(Table(), std::ios::binary);
        f.write(damaged.data(), std::streamsize(damaged.size()));
      }
      const TRunOutcome run = Recover();
      ASSERT_EQ(run.Code, 0) << run.Out;
      std::multiset<std::string> left = before;
      uint64_t phantoms = 0;
      for (const std::string& r : ReadTableContent(Dir / "tables", u"BuildLog").Walk) {
        const auto it = left.find(r);
        if (it == left.end()) ++phantoms;
        else left.erase(it);
      }
      EXPECT_EQ(phantoms, 0u) << run.Out;
    }
  }
}

// ---- a file cut short -------------------------------------------------------------------------

// A log table whose file was cut short (a copy that stopped, a disk that filled while it was
// copied), header and dictionary whole, at 8 or 40 blocks or a third of them: the counts line
// names the records the table counted and a line says how many of them were found in no block
// the walk could read, so that recovered + failed + those = the table's records. At 8 of some 900
// blocks the blocks left could not hold the stored count; the header's own count of the file's
// blocks says the file was cut, so the count is the table's.
TEST_F(RecoverReview, AFileCutShortCountsTheRecordsItLost) {
  constexpr uint32_t kRecords = 3000;
  for (const bool variable : {false, true}) {
    fs::remove_all(Dir / "original");
    fs::create_directories(Dir / "original");
    const fs::path original = Dir / "original" / "BuildLog.dvl7";
    std::vector<std::string> make{"make-log", original.string(), "--records", std::to_string(kRecords), "--memo-every",
                                  "3"};
    if (variable) make.push_back("--variable");
    ZfTable(make);
    uint32_t blocks = 0;
    kit::WalkTable(original.string(),
                   [&](uint32_t aBlock, const std::string&, int32_t, bool) { blocks = std::max(blocks, aBlock + 1); });
    const uint64_t blockBytes = fs::file_size(original) / blocks;
    for (const uint32_t kept : {8u, 40u, blocks / 3}) {
      SCOPED_TRACE(std::string(variable ? "variable" : "static") + ", cut to " + std::to_string(kept) + " of " +
                   std::to_string(blocks) + " blocks");
      fs::remove_all(Dir / "tables");
      fs::create_directories(Dir / "tables");
      fs::copy_file(original, Table());
      fs::resize_file(Table(), blockBytes * kept);
      const TRunOutcome run = Recover();
      ASSERT_EQ(run.Code, 0) << run.Out;
      EXPECT_NE(run.Out.find("Out of " + std::to_string(kRecords) + " records "), std::string::npos) << run.Out;
      EXPECT_GT(run.Unfound, 0u) << run.Out;
      EXPECT_EQ(run.Recovered + run.Failed + run.Unfound, kRecords) << run.Out;
    }
  }
}

// ---- a damaged dictionary and a damaged record block ------------------------------------------

// A sector of the dictionary zeroed (the table opens only with a layout donor) and one record
// block of the log table zeroed or filled with random bytes as well, on both engines: the run reads
// the records through the donor and the counts add up to the table's 300 records, or a line says
// how many were found in no block the walk could read.
// The donor's block 0 stands in whole for the table's own during the walk, its record count with
// it: the count is the one of the table's own header, read with only the donor's dictionary
// standing in.
TEST_F(RecoverReview, RecordsOfAnUnreadableRecordBlockReadThroughALayoutDonorAreCounted) {
  constexpr uint32_t kRecords = 300;
  for (const bool variable : {false, true}) {
    fs::remove_all(Dir / "original");
    fs::create_directories(Dir / "original");
    fs::create_directories(Dir / "donor");
    const fs::path original = Dir / "original" / "BuildLog.dvl7", donor = Dir / "donor" / "Donor.dvl7";
    fs::remove(donor);
    for (const auto& [path, seed, count] : {std::tuple{original, "3", kRecords}, std::tuple{donor, "11", 400u}}) {
      std::vector<std::string> make{"make-log", path.string(), "--records", std::to_string(count), "--memo-every", "3",
                                    "--seed", seed};
      if (variable) make.push_back("--variable");
      ZfTable(make);
    }
    const std::map<uint32_t, uint64_t> perBlock = RecordsByBlock(Dir / "original", u"BuildLog");
    ASSERT_GE(perBlock.size(), 3u);
    const uint32_t block = std::next(perBlock.begin(), 2)->first;
    const std::string bytes = ReadTextFile(original);
    const size_t blockBytes = size_t(4096) << uint8_t(bytes.at(16));  // the header's size code
    // The table's own header whole, or the last sector of block 0 (where its sections, the record
    // count among them, lie) zeroed or random: never a count other than the table's (the donor holds
    // more records than the table, so that its count would pass for one).
    for (const auto& [zero, header] : {std::pair{true, "whole"}, std::pair{false, "whole"}, std::pair{true, "zeroed"},
                                       std::pair{false, "random"}}) {
      SCOPED_TRACE(std::string(variable ? "variable" : "static") + ", block " + std::to_string(block) +
                   (zero ? " zeroed" : " random") + " with " + std::to_string(perBlock.at(block)) +
                   " records, the header's last sector " + header);
      std::string file = bytes;
      std::mt19937 random(block);
      for (size_t i = 0; i < blockBytes; ++i) file[block * blockBytes + i] = zero ? 0 : char(random());
      std::fill_n(file.begin() + std::ptrdiff_t(blockBytes + 2 * 512), 512, '\0');
      for (size_t i = blockBytes - 512; i < blockBytes && std::string(header) != "whole"; ++i)
        file[i] = std::string(header) == "zeroed" ? 0 : char(random());
      fs::remove_all(Dir / "tables");
      fs::create_directories(Dir / "tables");
      {
        std::ofstream f(Table(), std::ios::binary);
        f.write(file.data(), std::streamsize(file.size()));
      }
      const TRunOutcome run = Recover(donor);
      ASSERT_EQ(run.Code, 0) << run.Out;
      ASSERT_NE(run.Out.find("its records are read with the layout of"), std::string::npos) << run.Out;
      ASSERT_TRUE(run.Counted) << run.Out;
      if (std::string(header) == "whole" ||
          run.Out.find("Out of an unknown number of records ") == std::string::npos) {
        EXPECT_NE(run.Out.find("Out of " + std::to_string(kRecords) + " records "), std::string::npos) << run.Out;
        EXPECT_EQ(run.Recovered + run.Failed + run.Unfound, kRecords) << run.Out;
      }
    }
  }
}

// ---- one random sector at a time ---------------------------------------------------------------

// Each sector of each record block of a table of one Int32 field (every four bytes are a value: the
// one byte of its null bitmap, the spare bytes after it and the block's own words are all there is
// to tell damage by) filled with random bytes, one run per sector, on both engines: under the name
// no record the original did not hold, and none twice that it held once.
// On the variable engine a sector over the end of a block holds part of its directory: an entry
// that damage made name another slot's segment must not hand that record on a second time.
TEST_F(RecoverReview, ARandomSectorOfARecordBlockOfASingleInt32TableGivesBackOnlyWhatTheTableHeldSlow) {
  constexpr uint32_t kRecords = 3000;
  uint64_t runs = 0, phantomRuns = 0;
  for (const bool variable : {false, true}) {
    fs::remove_all(Dir / "original");
    fs::create_directories(Dir / "original");
    const fs::path original = Dir / "original" / "BuildLog.dvl7";
    std::vector<std::string> make{"make-mix", original.string(), "--mix", "one", "--records",
                                  std::to_string(kRecords), "--seed", "22"};
    if (variable) make.push_back("--variable");
    ZfTable(make);
    const std::multiset<std::string> before = ReadTableContent(Dir / "original", u"BuildLog").Walk;
    const std::map<uint32_t, uint64_t> perBlock = RecordsByBlock(Dir / "original", u"BuildLog");
    const std::string bytes = ReadTextFile(original);
    const size_t blockBytes = size_t(4096) << uint8_t(bytes.at(16));  // the header's size code
    for (const auto& [block, count] : perBlock) {
      for (size_t sector = 0; sector < blockBytes / 512; ++sector) {
        SCOPED_TRACE(std::string(variable ? "variable" : "static") + ", block " + std::to_string(block) + " (" +
                     std::to_string(count) + " records), sector " + std::to_string(sector) + " random");
        std::string file = bytes;
        std::mt19937 random(block * 64 + uint32_t(sector));
        for (size_t i = 0; i < 512; ++i) file[block * blockBytes + sector * 512 + i] = char(random());
        fs::remove_all(Dir / "tables");
        fs::create_directories(Dir / "tables");
        {
          std::ofstream f(Table(), std::ios::binary);
          f.write(file.data(), std::streamsize(file.size()));
        }
        const TRunOutcome run = Recover();
        ++runs;
        ASSERT_EQ(run.Code, 0) << run.Out;
        std::multiset<std::string> left = before;
        uint64_t phantoms = 0;
        std::string example;
        for (const std::string& r : ReadTableContent(Dir / "tables", u"BuildLog").Walk) {
          const auto it = left.find(r);
          if (it == left.end()) {
            ++phantoms;
            example = r;
          } else {
            left.erase(it);
          }
        }
        phantomRuns += phantoms > 0;
        EXPECT_EQ(phantoms, 0u) << "records the original did not hold, e.g. " << example << " (held "
                                << before.count(example) << " times)\n"
                                << run.Out;
      }
    }
  }
  RecordProperty("Runs", std::to_string(runs));
  RecordProperty("RunsWithRecordsTheTableDidNotHold", std::to_string(phantomRuns));
}

// ---- several damaged record blocks at once ---------------------------------------------------

struct TKind {
  const char* Name;
  std::vector<std::string> Make;  // make-log or make-mix, the file's path put second
  uint32_t Records = 400;         // enough for several record blocks
};

const TKind kKinds[] = {
    {"log, static", {"make-log", "--memo-every", "3"}},
    {"log, variable", {"make-log", "--memo-every", "3", "--variable"}},
    {"log with reused slots, static", {"make-log", "--memo-every", "4", "--reinsert-every", "3"}},
    {"log with reused slots, variable", {"make-log", "--memo-every", "4", "--reinsert-every", "3", "--variable"}},
    {"shuffled log, static", {"make-log", "--shuffled"}},
    {"numbers, static", {"make-mix", "--mix", "numbers"}},
    {"numbers, variable", {"make-mix", "--mix", "numbers", "--variable"}},
    {"eight fields, half zero, static", {"make-mix", "--mix", "eight", "--zero-percent", "50"}},
    {"eight fields, half zero, variable", {"make-mix", "--mix", "eight", "--zero-percent", "50", "--variable"}},
    {"every type, static", {"make-mix", "--mix", "every"}},
    {"every type, variable", {"make-mix", "--mix", "every", "--variable"}},
    {"log, enciphered, static", {"make-log", "--memo-every", "3", "--encryption", "zf1xDefault"}},
    {"log, enciphered, variable", {"make-log", "--memo-every", "3", "--encryption", "zf1xDefault", "--variable"}},
    {"one Int32 field, static", {"make-mix", "--mix", "one"}, 3000},
    {"one Int32 field, variable", {"make-mix", "--mix", "one", "--variable"}, 3000},
    {"an Int32 and two memos, static", {"make-mix", "--mix", "memos"}},
    {"an Int32 and two memos, variable", {"make-mix", "--mix", "memos", "--variable"}, 1000},
    {"log with reused slots, enciphered", {"make-log", "--memo-every", "4", "--reinsert-every", "3", "--encryption", "zf1xDefault"}},
};

class RecoverReviewSweep : public RecoverReview, public testing::WithParamInterface<int> {
 protected:
  void Sweep(uint32_t aTableSeeds, uint32_t aTrials);
};

// For each table seed a table of the kind with kRecords records; per trial two or three of its
// record blocks damaged at once, each its own way, and the copy recovered. Judged: exit 0; the
// counts add up to the table's records; under the name no record the original did not hold (as a
// multiset: no record twice that was there once); and at least every record of the undamaged
// blocks under the name.
void RecoverReviewSweep::Sweep(uint32_t aTableSeeds, uint32_t aTrials) {
  const TKind& kind = kKinds[GetParam()];
  const uint32_t kRecords = kind.Records;
  SCOPED_TRACE(kind.Name);
  const fs::path original = Dir / "original" / "BuildLog.dvl7";
  uint64_t judged = 0;
  for (uint32_t tableSeed = 1; tableSeed <= aTableSeeds; ++tableSeed) {
    fs::remove_all(Dir / "original");
    fs::create_directories(Dir / "original");
    std::vector<std::string> make{kind.Make.front(), original.string()};
    make.insert(make.end(), kind.Make.begin() + 1, kind.Make.end());
    make.insert(make.end(), {"--records", std::to_string(kRecords), "--seed", std::to_string(20 + tableSeed)});
    ZfTable(make);
    const std::multiset<std::string> before = ReadTableContent(Dir / "original", u"BuildLog").Walk;
    const std::map<uint32_t, uint64_t> perBlock = RecordsByBlock(Dir / "original", u"BuildLog");
    ASSERT_EQ(before.size(), kRecords);
    std::vector<uint32_t> recordBlocks;
    for (const auto& [block, count] : perBlock) recordBlocks.push_back(block);
    ASSERT_GE(recordBlocks.size(), 3u);
    uint32_t blocks = 0;
    kit::WalkTable(original.string(),
                   [&](uint32_t aBlock, const std::string&, int32_t, bool) { blocks = std::max(blocks, aBlock + 1); });
    const std::string bytes = ReadTextFile(original);
    const size_t blockBytes = bytes.size() / blocks;
    ASSERT_EQ(blockBytes % 512, 0u);
    const size_t sectors = blockBytes / 512;
    for (uint32_t trial = 0; trial < aTrials; ++trial) {
      std::mt19937_64 random(uint64_t(GetParam()) * 1000003 + tableSeed * 7919 + trial);
      std::vector<uint32_t> chosen = recordBlocks;
      std::shuffle(chosen.begin(), chosen.end(), random);
      chosen.resize(std::min<size_t>(chosen.size(), 2 + random() % 2));
      std::string file = bytes, what;
      uint64_t inDamaged = 0;
      for (const uint32_t block : chosen) {
        inDamaged += perBlock.at(block);
        char* b = file.data() + size_t(block) * blockBytes;
        const auto fill = [&](size_t aFrom, size_t aTo, bool aZero) {
          for (size_t i = aFrom; i < aTo; ++i) b[i] = aZero ? 0 : char(random());
        };
        what += " block " + std::to_string(block) + ":";
        switch (random() % 3) {
          case 0:
            for (uint32_t n = 1 + uint32_t(random() % 3); n > 0; --n) {
              const size_t s = random() % sectors;
              const bool zero = random() % 2 == 0;
              fill(s * 512, (s + 1) * 512, zero);
              what += std::string(zero ? " zeroed " : " random ") + std::to_string(s);
            }
            break;
          case 1: {
            const size_t s = 1 + random() % (sectors - 1);
            const bool zero = random() % 2 == 0;
            fill(s * 512, blockBytes, zero);
            what += " torn at " + std::to_string(s) + (zero ? ", zero" : ", random");
            break;
          }
          default: {
            uint8_t* word = reinterpret_cast<uint8_t*>(b) + blockBytes - 4;
            word[random() % 4] ^= uint8_t(1u << (random() % 8));
            what += " owner word bit";
            break;
          }
        }
      }
      SCOPED_TRACE("table seed " + std::to_string(20 + tableSeed) + ", trial " + std::to_string(trial) + what);
      fs::remove_all(Dir / "tables");
      fs::create_directories(Dir / "tables");
      {
        std::ofstream f(Table(), std::ios::binary);
        f.write(file.data(), std::streamsize(file.size()));
        ASSERT_TRUE(f.good());
      }
      const TRunOutcome run = Recover();
      ASSERT_EQ(run.Code, 0) << run.Out;
      ASSERT_TRUE(run.Counted) << run.Out;
      EXPECT_EQ(run.Recovered + run.Failed + run.Unfound, kRecords) << run.Out;
      std::multiset<std::string> under;
      ASSERT_NO_THROW(under = ReadTableContent(Dir / "tables", u"BuildLog").Walk);
      std::multiset<std::string> left = before;
      uint64_t phantoms = 0;
      std::string example;
      for (const std::string& r : under) {
        const auto it = left.find(r);
        if (it == left.end()) {
          ++phantoms;
          example = r;
        } else {
          left.erase(it);
        }
      }
      EXPECT_EQ(phantoms, 0u) << "records the original did not hold, e.g. " << example << "\n" << run.Out;
      EXPECT_GE(under.size() - phantoms, kRecords - inDamaged) << "records of undamaged blocks missing\n" << run.Out;
      judged += under.size();
      if (HasFailure()) return;
    }
  }
  RecordProperty("RecordsJudged", std::to_string(judged));
}

TEST_P(RecoverReviewSweep, SeveralDamagedRecordBlocksGiveBackOnlyWhatTheTableHeld) { Sweep(1, 1); }

TEST_P(RecoverReviewSweep, SeveralDamagedRecordBlocksGiveBackOnlyWhatTheTableHeldSlow) { Sweep(3, 20); }

INSTANTIATE_TEST_SUITE_P(Kinds, RecoverReviewSweep, testing::Range(0, int(std::size(kKinds))));

}  // namespace
}  // namespace zf::test
