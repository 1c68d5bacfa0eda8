// A table's files copied by another process while a writer process commits to them (plain and
// fail-safe commits in turn, every record renamed and one inserted per commit): each copy, opened in
// a folder of its own, must read as one committed state, or be refused with a text that names the
// remedy. A copy that reads as a mix of two commits with no error is a fault.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/zfllErrors.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

constexpr int32_t kBase = 80;         // records 1..kBase before the writer starts
constexpr int32_t kNewFrom = 100000;  // commit k inserts record kNewFrom + k

// Record aId as RecordText renders it in the state after commit aCommit (0: before the writer).
std::string ExpectedRecord(int32_t aId, int32_t aCommit) {
  const bool renamed = aCommit > 0 && aId < kNewFrom + aCommit;
  std::string line = std::to_string(aId) + "|";
  line += renamed ? "c" + std::to_string(aCommit) + "-" + std::to_string(aId) : "n" + std::to_string((aId * 7919) % 101);
  line += "|" + (aId % 3 != 0 ? BlobText("memo of record " + std::to_string(aId)) : std::string("null"));
  line += "|" + (aId % 4 != 0 ? BlobText(std::string(size_t(200 + (aId * 131) % 3000), char('a' + aId % 26)))
                                : std::string("null"));
  return line;
}

// What reading a copy of T found: "state <k>" when every walk met exactly the records of commit k,
// "refused ..." when the open or a walk failed with a text naming the remedy, else what was wrong.
std::string JudgeCopy(TzfServerDatabase& aDb) {
  TzfAbstractCursor* c = nullptr;
  auto refusal = [](uint32_t aCode, const std::string& aWhere) {
    const std::string message = MessageOf(aCode);
    const bool remedy = message.find("zfRecover") != std::string::npos ||
                        message.find("TableRecover") != std::string::npos;
    return std::string(remedy ? "refused " : "refused naming no remedy: ") + aWhere + " " + std::to_string(aCode) +
           " " + message.substr(0, 300);
  };
  if (const uint32_t r = aDb.CursorOpen(c, u"T", u"", omReadOnly, smShared, 5000, false)) return refusal(r, "open");
  uint8_t* rec = c->RecordBufferAlloc();
  std::string verdict;
  std::set<int32_t> commits;  // the commit each walk's records name
  for (const char16_t* index : {u"", u"ByID", u"ByName"}) {
    uint32_t r = c->SwitchToIndex(index, -1, false);
    if (r == 0) r = c->SetToBegin();
    std::map<int32_t, std::string> seen;
    std::string twice;
    while (r == 0 && (r = c->RecordGetNext(zfltNoLock, rec)) == 0) {
      const std::string line = RecordText(*c, rec);
      const int32_t id = std::stoi(line);
      // A BLOB that could not be read: a refusal part-way through the record.
      if (const size_t at = line.find("<blob code "); at != std::string::npos) {
        r = uint32_t(std::stoul(line.substr(at + 11)));
        break;
      }
      if (!seen.emplace(id, line).second) twice = line;
    }
    if (r != zfErrEOF) {
      verdict = refusal(r, "walk " + rtl::u8(index));
      break;
    }
    const std::string walk = "walk \"" + rtl::u8(index) + "\": ";
    if (!twice.empty()) {
      verdict = walk + "a record met twice: " + twice;
      break;
    }
    const int32_t commit = seen.empty() ? -1 : std::max(0, seen.rbegin()->first - kNewFrom);
    commits.insert(commit);
    std::string wrong;
    int32_t expected = 0;
    for (int32_t id = 1; id <= kNewFrom + commit; id = id == kBase ? kNewFrom + 1 : id + 1) {
      ++expected;
      const auto at = seen.find(id);
      const std::string want = ExpectedRecord(id, commit);
      if (at == seen.end())
        wrong = "missing " + want;
      else if (at->second != want)
        wrong = "found " + at->second + " for " + want;
      if (!wrong.empty()) break;
    }
    if (wrong.empty() && int32_t(seen.size()) != expected)
      wrong = std::to_string(seen.size()) + " records for " + std::to_string(expected);
    if (!wrong.empty()) {
      verdict = walk + "not the state of commit " + std::to_string(commit) + ": " + wrong;
      break;
    }
  }
  if (verdict.empty())
    verdict = commits.size() == 1 ? "state " + std::to_string(*commits.begin()) : "the walks met different commits";
  c->RecordBufferFree(rec);
  c->Free();
  return verdict;
}

// Copies aFrom to aTo as a copier does, in reads of aChunk bytes with aPause between them.
void SlowCopy(const std::filesystem::path& aFrom, const std::filesystem::path& aTo, size_t aChunk,
              std::chrono::microseconds aPause) {
  const int in = ::open(aFrom.c_str(), O_RDONLY);
  const int out = ::open(aTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  std::vector<char> buffer(aChunk);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n <= 0) break;
    ASSERT_EQ(::write(out, buffer.data(), size_t(n)), n);
    if (aPause.count() > 0) ::usleep(useconds_t(aPause.count()));
  }
  ::close(in);
  ::close(out);
}

// The table's files in aDir (its journals and other tables left out).
std::vector<std::filesystem::path> TableFiles(const std::filesystem::path& aDir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(aDir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.rfind("T.", 0) == 0 && name.find('$') == std::string::npos)
      files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Copies T's files aCopies times while a writer process commits for about aSeconds, then judges
// every copy and the writer's own folder; answers what each verdict counted.
std::map<std::string, int> CopiesBesideWriter(bool aFilesApart, int aCopies, double aSeconds, uint32_t aSeed) {
  TempDir dir;
  const std::filesystem::path live = dir.Path / "live";
  std::filesystem::create_directories(live);
  BuildSampleFolder(live, kBase, aFilesApart);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(aSeconds);
  TLiveChild writer([&](TLiveChild& aMe) {
    TChildEngine engine(live);
    aMe.Say("ready");
    int32_t k = 0;
    while (std::chrono::steady_clock::now() < until) {
      ++k;
      const uint32_t r = RenameEveryNthAndInsert(*engine.Db, k % 3 == 0, k, 1, u"c", kNewFrom + k, kNewFrom + k);
      if (r != 0) return "commit " + std::to_string(k) + " answered " + std::to_string(r) + " " + MessageOf(r);
    }
    return "commits " + std::to_string(k);
  });
  EXPECT_EQ(writer.Hear(), "ready");
  std::mt19937 random(aSeed);
  std::vector<std::filesystem::path> copies;
  const auto spacing = std::chrono::duration<double>(aSeconds / aCopies);
  for (int i = 0; i < aCopies && std::chrono::steady_clock::now() < until; ++i) {
    const auto next = std::chrono::steady_clock::now() + spacing;
    const std::filesystem::path to = dir.Path / ("copy" + std::to_string(i));
    std::filesystem::create_directories(to);
    // Chunks of 4 KB to 1 MB, pauses of none to 2 ms: copies that take one write-out apart or
    // stretch across several commits.
    const size_t chunk = size_t(4096) << (random() % 9);
    const auto pause = std::chrono::microseconds(random() % 3 == 0 ? 0 : random() % 2000);
    for (const auto& f : TableFiles(live)) SlowCopy(f, to / f.filename(), chunk, pause);
    copies.push_back(to);
    std::this_thread::sleep_until(next);
  }
  const TChildRun wrote = writer.Wait();
  EXPECT_TRUE(wrote.Succeeded()) << wrote.Describe();
  EXPECT_EQ(wrote.Output.rfind("commits ", 0), 0u) << wrote.Output;
  std::map<std::string, int> counts;
  const TChildRun judged = RunInChild([&] {
    std::string out;
    bool recovered = false;
    TChildEngine engine(live);
    for (const auto& copy : copies) {
      TzfAbstractDatabase* db = nullptr;
      const uint32_t opened =
          engine.Session->DatabaseOpen(db, u"Path", rtl::u16(copy.string()), nullptr, omReadWrite, smShared, 10000);
      if (opened != 0) {
        out += "the copy's folder answered " + std::to_string(opened) + "\n";
        continue;
      }
      TzfServerDatabase& copyDb = *static_cast<TzfServerDatabase*>(db);
      std::string verdict = JudgeCopy(copyDb);
      // The remedy named works: the first refused copy is recovered.
      if (verdict.rfind("refused ", 0) == 0 && !recovered) {
        recovered = true;
        const uint32_t r = RecoverTable(copyDb, u"T");
        EXPECT_EQ(r, 0u) << "the recover of a refused copy: " << MessageOf(r) << "\n" << verdict;
      }
      db->Free();
      out += verdict + "\n";
    }
    const std::string own = JudgeCopy(*engine.Db);
    EXPECT_EQ(own.rfind("state ", 0), 0u) << "the writer's own folder: " << own;
    return out;
  });
  EXPECT_TRUE(judged.Succeeded()) << judged.Describe();
  std::istringstream lines(judged.Output);
  std::string line;
  while (std::getline(lines, line)) {
    const bool whole = line.rfind("state ", 0) == 0;
    const bool refused = line.rfind("refused ", 0) == 0 && line.find("naming no remedy") == std::string::npos;
    EXPECT_TRUE(whole || refused) << "a copy read mixed, or refused naming no remedy: " << line;
    ++counts[whole ? "whole" : refused ? "refused" : "wrong"];
  }
  return counts;
}

// A table file whose blocks after block 0 carry a later LSN than block 0 (as in a copy taken while
// a commit wrote them) is refused naming the remedy, and the remedy works; the same file whose block
// 0 names no writer (an older build's, whose commits are not known to stamp block 0) reads as before.
TEST(LaterBlocksThanTheHeader, AreRefusedUnlessBlockZeroNamesNoWriter) {
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  struct TCase {
    const char* Name;
    bool Later, NoWriter;
    const char* Verdict;
  };
  const TCase cases[] = {{"as committed", false, false, "state 0"},
                         {"later blocks", true, false, "refused "},
                         {"later blocks, no writer named", true, true, "state 0"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    BuildSampleFolder(dir.Path, kBase);
    const std::vector<std::filesystem::path> files = TableFiles(dir.Path);
    ASSERT_EQ(files.size(), 1u);
    std::vector<uint8_t> bytes(std::filesystem::file_size(files[0]));
    {
      std::ifstream in(files[0], std::ios::binary);
      in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // The block size: the one at whose multiples the blocks name their own numbers.
    size_t size = 0;
    for (size_t s = 1024; s <= 65536 && !size; s *= 2)
      if (3 * s <= bytes.size() && zfGetLE32(bytes.data() + s + 4) == 1 && zfGetLE32(bytes.data() + 2 * s + 4) == 2)
        size = s;
    ASSERT_NE(size, 0u);
    const uint64_t header = zfGetLE64(bytes.data() + 8);
    if (c.Later)
      for (size_t k = 1; (k + 1) * size <= bytes.size(); ++k)
        if (zfGetLE32(bytes.data() + k * size + 4) == k) zfPutLE64(bytes.data() + k * size + 8, header + 10);
    if (c.NoWriter) std::fill(bytes.begin() + 200, bytes.begin() + 216, uint8_t(0));
    {
      std::ofstream out(files[0], std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(dir.Path);
      const std::string verdict = JudgeCopy(*engine.Db);
      if (verdict.rfind("refused ", 0) == 0) {
        const uint32_t r = RecoverTable(*engine.Db, u"T");
        EXPECT_EQ(r, 0u) << "the recover: " << MessageOf(r);
      }
      return verdict;
    });
    EXPECT_TRUE(run.Succeeded()) << run.Describe();
    EXPECT_EQ(run.Output.rfind(c.Verdict, 0), 0u) << run.Output;
  }
}

// Two sessions whose commits come in another order than their transactions began: the later one
// commits first, then the earlier one writes the same table (its block 0 too). Block 0 keeps the
// later LSN, so the files, opened in a process of their own once the writer has closed them, read
// as the last commit's state and are not taken for a copy made during a write-out.
TEST(LaterBlocksThanTheHeader, CommitsOutOfTheOrderTheirTransactionsBeganReadWhole) {
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  const TLayout layouts[] = {{"static record engine", false, false, false},
                             {"variable record engine, indexes and BLOBs apart", true, true, false},
                             {"static record engine, enciphered", false, false, true}};
  for (const TLayout& layout : layouts)
    for (const bool failSafe : {false, true}) {
      SCOPED_TRACE(std::string(layout.Name) + (failSafe ? ", fail-safe commits" : ", plain commits"));
      TempDir dir;
      const TChildRun wrote = RunInChild([&] {
        TChildEngine engine(dir.Path);
        auto dict = LayoutDictionary(layout);
        uint32_t r = BuildSampleTable(*engine.Db, u"T", kBase, layout.FilesApart, dict.get());
        TzfServerDatabase* late = engine.OpenDatabase(engine.OpenSession());
        // The earlier transaction takes its LSN now, the later one commits first (commit 1), then
        // the earlier one renames every record and inserts one (commit 2, in a start of its own).
        if (r == 0) r = engine.Db->TransactionStart(failSafe, false);
        if (r == 0) r = RenameEveryNthAndInsert(*late, failSafe, 1, 1, u"c", kNewFrom + 1, kNewFrom + 1);
        if (r == 0) r = RenameEveryNthAndInsert(*engine.Db, failSafe, 2, 1, u"c", kNewFrom + 2, kNewFrom + 2);
        if (r == 0) r = engine.Db->TransactionCommit();
        return r == 0 ? std::string("written") : std::to_string(r) + " " + MessageOf(r);
      });
      ASSERT_TRUE(wrote.Succeeded()) << wrote.Describe();
      ASSERT_EQ(wrote.Output, "written");
      const TChildRun read = RunInChild([&] {
        TChildEngine engine(dir.Path);
        return JudgeCopy(*engine.Db);
      });
      EXPECT_TRUE(read.Succeeded()) << read.Describe();
      EXPECT_EQ(read.Output, "state 2");
    }
}

// The bytes of every file of T in aDir, by name.
std::map<std::string, std::string> TableFileBytes(const std::filesystem::path& aDir) {
  std::map<std::string, std::string> bytes;
  for (const auto& f : TableFiles(aDir)) {
    std::ifstream in(f, std::ios::binary);
    bytes[f.filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return bytes;
}

// Writes the same memo again into record 1 and modifies it: a commit that writes the main file
// and the BLOB file and leaves the index file as it was.
uint32_t RewriteFirstMemo(TzfServerDatabase& aDb, bool aFailSafe) {
  return InOneCommit(aDb, u"T", aFailSafe, [](TzfAbstractCursor& aCursor) {
    uint8_t* rec = aCursor.RecordBufferAlloc();
    uint32_t r = aCursor.SwitchToIndex(u"ByID", -1, false);
    if (r == 0) r = aCursor.SetToBegin();
    if (r == 0) r = aCursor.RecordGetNext(zfltNoLock, rec);
    int64_t memo = 0;
    bool isNull = true;
    if (r == 0) aCursor.acGetTableDescriptor()->tdFieldsDescriptor->GetRecordField(2, rec, isNull, &memo);
    const std::string content = "memo of record 1";
    if (r == 0 && isNull) r = zfErrBlobGeneral;
    if (r == 0) r = aCursor.BlobWrite(2, memo, 0, uint32_t(content.size()), content.data());
    if (r == 0) r = aCursor.RecordModify(rec, true);
    aCursor.RecordBufferFree(rec);
    return r;
  });
}

// The files of T taken apart at two commits, one file from before the second and the others from
// after it (as a copier that took them one by one while a writer committed): refused naming the
// remedy, which works, when the file taken early is one the second commit wrote; read whole when
// it is one that commit left as it was; and read as before when the main file keeps no check (an
// older build's).
TEST(FilesOfOneTable, TakenAtDifferentCommitsAreRefusedNamingTheRemedy) {
  SkipWhereForkingIsUnsafe();
  if (::testing::Test::IsSkipped()) return;
  struct TCase {
    const char* Early;  // the file taken before the second commit ("": none)
    bool MemoOnly;      // the second commit rewrites a memo (the index file stays) instead of renaming and inserting
    bool NoCheck;       // the main file keeps no check
    const char* Verdict;
  };
  const TCase cases[] = {{"", false, false, "state 2"},      {"T.ix", false, false, "refused "},
                         {"T.bl", false, false, "refused "},  {"T.zf1", false, false, "refused "},
                         {"T.ix", true, false, "state 1"},    {"T.bl", true, false, "refused "},
                         {"", false, true, "state 2"}};
  struct TSetup {
    TLayout Layout;
    bool FailSafe;
    bool MemoOnly;
  };
  const TLayout variable{"variable record engine, plain commits", true, true, false};
  const TLayout enciphered{"static record engine, enciphered, fail-safe commits", false, true, true};
  const TSetup setups[] = {{variable, false, false}, {variable, false, true}, {enciphered, true, false}, {enciphered, true, true}};
  for (const TSetup& setup : setups) {
    SCOPED_TRACE(std::string(setup.Layout.Name) + (setup.MemoOnly ? ", a memo rewritten" : ", records renamed"));
    TempDir dir;
    // Commits 0 (the build) and 1, or commit 2, in a process of their own.
    const auto commit = [&](bool aSecond) {
      const TChildRun run = RunInChild([&] {
        TChildEngine engine(dir.Path);
        uint32_t r = 0;
        if (!aSecond) {
          auto dict = LayoutDictionary(setup.Layout);
          r = BuildSampleTable(*engine.Db, u"T", kBase, true, dict.get());
          if (r == 0) r = RenameEveryNthAndInsert(*engine.Db, setup.FailSafe, 1, 1, u"c", kNewFrom + 1, kNewFrom + 1);
        } else if (setup.MemoOnly) {
          r = RewriteFirstMemo(*engine.Db, setup.FailSafe);
        } else {
          r = RenameEveryNthAndInsert(*engine.Db, setup.FailSafe, 2, 1, u"c", kNewFrom + 2, kNewFrom + 2);
        }
        return r == 0 ? std::string("written") : std::to_string(r) + " " + MessageOf(r);
      });
      ASSERT_TRUE(run.Succeeded()) << run.Describe();
      ASSERT_EQ(run.Output, "written");
    };
    ASSERT_NO_FATAL_FAILURE(commit(false));
    const auto before = TableFileBytes(dir.Path);
    ASSERT_NO_FATAL_FAILURE(commit(true));
    const auto after = TableFileBytes(dir.Path);
    ASSERT_EQ(before.size(), 3u);
    if (setup.MemoOnly) {
      EXPECT_EQ(before.at("T.ix"), after.at("T.ix")) << "the memo's commit wrote the index file";
      EXPECT_NE(before.at("T.bl"), after.at("T.bl")) << "the memo's commit left the BLOB file";
    }
    // Each case's files in a folder of its own, all judged in one process.
    std::vector<const TCase*> judged;
    std::vector<std::filesystem::path> folders;
    for (const TCase& c : cases) {
      if (c.MemoOnly != setup.MemoOnly) continue;
      judged.push_back(&c);
      folders.push_back(dir.Path / ("copy" + std::to_string(folders.size())));
      std::filesystem::create_directories(folders.back());
      for (const auto& [name, bytes] : after) {
        std::string file = name == c.Early ? before.at(name) : bytes;
        if (c.NoCheck && name == "T.zf1") std::fill(file.begin() + 216, file.begin() + 224, '\0');
        std::ofstream(folders.back() / name, std::ios::binary) << file;
      }
    }
    const TChildRun run = RunInChild([&] {
      std::string out;
      bool recovered = false;
      TChildEngine engine(dir.Path);
      for (const auto& folder : folders) {
        TzfAbstractDatabase* db = nullptr;
        const uint32_t opened = engine.Session->DatabaseOpen(db, u"Path", rtl::u16(folder.string()), nullptr,
                                                             omReadWrite, smShared, 10000);
        if (opened != 0) {
          out += "the copy's folder answered " + std::to_string(opened) + "\n";
          continue;
        }
        TzfServerDatabase& copyDb = *static_cast<TzfServerDatabase*>(db);
        const std::string verdict = JudgeCopy(copyDb);
        // The remedy named works: the first refused copy is recovered.
        if (verdict.rfind("refused ", 0) == 0 && !recovered) {
          recovered = true;
          const uint32_t r = RecoverTable(copyDb, u"T");
          EXPECT_EQ(r, 0u) << "the recover: " << MessageOf(r);
        }
        db->Free();
        out += verdict + "\n";
      }
      return out;
    });
    ASSERT_TRUE(run.Succeeded()) << run.Describe();
    std::istringstream lines(run.Output);
    for (const TCase* c : judged) {
      std::string line;
      std::getline(lines, line);
      SCOPED_TRACE(std::string("taken early: \"") + c->Early + "\"" + (c->NoCheck ? ", no check kept" : ""));
      EXPECT_EQ(line.rfind(c->Verdict, 0), 0u) << line;
      if (std::string(c->Verdict) == "refused ") {
        EXPECT_NE(line.find("not of one commit"), std::string::npos) << line;
      }
    }
  }
}

class CopyBesideWriter : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { SkipWhereForkingIsUnsafe(); }
};

TEST_P(CopyBesideWriter, EveryCopyReadsOneCommitOrIsRefusedNamingTheRemedy) {
  const auto counts = CopiesBesideWriter(GetParam(), 20, 3.0, 92);
  for (const auto& [verdict, n] : counts) std::printf("%s: %d copies\n", verdict.c_str(), n);
}

TEST_P(CopyBesideWriter, SlowManyCopies) {
  for (const uint32_t seed : {4092u, 17u, 90210u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto counts = CopiesBesideWriter(GetParam(), 400, 60.0, seed);
    std::printf("seed %u\n", seed);
    for (const auto& [verdict, n] : counts) std::printf("%s: %d copies\n", verdict.c_str(), n);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, CopyBesideWriter, ::testing::Bool(),
                         [](const auto& aInfo) { return aInfo.param ? "FilesApart" : "OneFile"; });

}  // namespace
}  // namespace zf::test
