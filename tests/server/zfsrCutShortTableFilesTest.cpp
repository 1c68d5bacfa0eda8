// Table files that are not what a whole commit left, as a user meets them: a table whose build was
// cut short (killed part-way, or its files shorter than their header block), and copies of a
// table's files taken while another process commits to it. Each opens and reads whole, or is
// refused with a text that names the remedy; a refused build is made again by a build with
// overwrite.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary/zfsdStorageDescriptor.h"
#include "foundation/zfllErrors.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<TzfServerDataDict> Dictionary(bool aVariable, bool aFilesApart) {
  auto dict = SampleDictionary(aFilesApart);
  if (aVariable)
    dynamic_cast<TzfHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()))
        ->SetRecordEngine(u"Variable");
  return dict;
}

// What a process finds in T: "whole <records>" when it opens and every walk (storage order, then
// every index) reaches the end, else "refused <code> <message>".
std::string Walk(TzfServerDatabase& aDb) {
  TzfAbstractCursor* c = nullptr;
  uint32_t r = aDb.CursorOpen(c, u"T", u"", omReadOnly, smShared, 5000, false);
  if (r != 0) return "refused " + std::to_string(r) + " " + MessageOf(r);
  uint8_t* rec = c->RecordBufferAlloc();
  std::vector<UnicodeString> orders{UnicodeString()};
  if (TzfMainIndicesDescriptor* indices = c->acGetTableDescriptor()->tdIndicesDescriptor.get())
    for (int32_t i = 0; i < indices->IndexCount(); ++i) orders.push_back(indices->IndexDescriptor[size_t(i)]->idName);
  std::string found;
  int64_t records = 0;
  for (const UnicodeString& order : orders) {
    r = c->SwitchToIndex(order, -1, false);
    if (r == 0) r = c->SetToBegin();
    while (r == 0 && (r = c->RecordGetNext(zfltNoLock, rec)) == 0) {
      RecordText(*c, rec);  // memos and BLOBs read too
      ++records;
    }
    if (r != zfErrEOF) {
      found = "refused " + std::to_string(r) + " " + MessageOf(r);
      break;
    }
  }
  c->RecordBufferFree(rec);
  c->Free();
  return found.empty() ? "whole " + std::to_string(records) : found;
}

// Whether a refusal's text names a remedy: a build with overwrite, or a recover.
bool NamesRemedy(const std::string& aFound) {
  return aFound.find("build it again with overwrite") != std::string::npos ||
         aFound.find("Recover the table") != std::string::npos;
}

class CutShortTableFiles : public ::testing::Test {
 protected:
  void SetUp() override { SkipWhereForkingIsUnsafe(); }

  // What a fresh process finds in aDir's T, then (aRebuild, after a refusal) whether a build of T
  // with overwrite works there: " rebuilt <code> <what it then finds>".
  static std::string FindIn(const fs::path& aDir, bool aRebuild) {
    const TChildRun run = RunInChild([&] {
      TChildEngine engine(aDir);
      std::string found = Walk(*engine.Db);
      if (aRebuild && found.rfind("refused", 0) == 0) {
        auto dict = SampleDictionary(true);
        const uint32_t r = engine.Db->TableBuild(true, u"T", u"", dict.get(), tsPersistent, false);
        found += " rebuilt " + std::to_string(r) + " " + (r == 0 ? Walk(*engine.Db) : MessageOf(r));
      }
      return found;
    });
    EXPECT_TRUE(run.Succeeded()) << run.Describe();
    return run.Output;
  }

  TempDir Dir;
};

// T's main file or its index file cut below one block (or never written: zeros where its header
// belongs) is refused with 8962, naming the file and the remedy; a build with overwrite makes it
// anew.
TEST_F(CutShortTableFiles, AFileWithoutItsWholeHeaderIsRefusedNamingTheRemedy) {
  struct TCase {
    const char* File;
    int64_t Length;
    bool Zeros;  // the bytes left are zeros (a file grown before its block 0 was written)
  };
  const TCase cases[] = {{"T.zf1", 0, false},   {"T.zf1", 100, false}, {"T.zf1", 4095, false},
                         {"T.zf1", 8192, true}, {"T.ix", 0, false},     {"T.ix", 2000, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.File) + " cut to " + std::to_string(c.Length) + (c.Zeros ? " zeros" : ""));
    fs::remove_all(Dir.Path);
    fs::create_directories(Dir.Path);
    ASSERT_NO_FATAL_FAILURE(BuildSampleFolder(Dir.Path, 20, true));
    ASSERT_TRUE(fs::exists(Dir.Path / c.File));
    fs::resize_file(Dir.Path / c.File, uintmax_t(c.Length));
    if (c.Zeros) {
      std::ofstream out(Dir.Path / c.File, std::ios::binary | std::ios::in | std::ios::out);
      out.write(std::string(size_t(c.Length), '\0').data(), c.Length);
    }
    const std::string found = FindIn(Dir.Path, true);
    EXPECT_EQ(found.rfind("refused 8962 ", 0), 0u) << found;
    EXPECT_NE(found.find(c.File), std::string::npos) << found;
    EXPECT_TRUE(NamesRemedy(found)) << found;
    EXPECT_NE(found.find(" rebuilt 0 whole 0"), std::string::npos) << found;
  }
}

// A build killed at write calls across it: the next process finds T whole (empty), or refused with
// a text that names the remedy, which works.
TEST_F(CutShortTableFiles, ABuildKilledPartWayIsRefusedNamingTheRemedy) {
  TempDir pristine;
  // The build untouched: its write calls.
  const TChildRun measured = RunInChild([&] {
    TChildEngine engine(Dir.Path);
    TFileFaults faults;
    auto dict = SampleDictionary(true);
    const uint32_t r = engine.Db->TableBuild(true, u"T", u"", dict.get(), tsPersistent, false);
    return std::to_string(r) + " " + std::to_string(TFileFaults::Writes());
  });
  ASSERT_TRUE(measured.Succeeded()) << measured.Describe();
  uint32_t code = 1;
  int64_t writes = 0;
  std::istringstream(measured.Output) >> code >> writes;
  ASSERT_EQ(code, 0u);
  ASSERT_GT(writes, 2);
  int refused = 0;
  for (int64_t call = 1; call <= writes; call += std::max<int64_t>(1, writes / 4)) {
    SCOPED_TRACE("killed at write " + std::to_string(call) + " of " + std::to_string(writes));
    fs::remove_all(Dir.Path);
    fs::create_directories(Dir.Path);
    const TChildRun killed = RunKilledAtWrite(Dir.Path, call, [](TChildEngine& aEngine) {
      auto dict = SampleDictionary(true);
      aEngine.Db->TableBuild(true, u"T", u"", dict.get(), tsPersistent, false);
    });
    EXPECT_TRUE(killed.Killed()) << killed.Describe();
    const std::string found = FindIn(Dir.Path, true);
    if (found.rfind("refused", 0) == 0) {
      ++refused;
      EXPECT_TRUE(NamesRemedy(found)) << found;
      EXPECT_NE(found.find(" rebuilt 0 whole 0"), std::string::npos) << found;
    } else {
      EXPECT_EQ(found, "whole 0");
    }
  }
  EXPECT_GT(refused, 0);
}

// Copies of T's files taken while another process commits to T: each copy is taken in two parts,
// the first blocks before a commit and the rest after it (as a copy that reads the files from the
// start meets a commit that runs meanwhile). Each copy opens and reads whole, or is refused with a
// text that names the remedy.
TEST_F(CutShortTableFiles, CopiesTakenWhileAWriterCommitsReadWholeOrNameTheRemedy) {
  struct TCase {
    bool Variable;
    bool FailSafe;
    uint64_t Split;  // bytes of each file copied before the commit
  };
  const TCase cases[] = {{false, false, 4096}, {true, true, 4096}, {false, true, 40960}};
  int refusals = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Variable ? "variable" : "static") + (c.FailSafe ? ", fail-safe" : ", plain") +
                 ", split at " + std::to_string(c.Split));
    fs::remove_all(Dir.Path);
    fs::create_directories(Dir.Path);
    const TChildRun built = RunInChild([&] {
      TChildEngine engine(Dir.Path);
      auto dict = Dictionary(c.Variable, false);
      EXPECT_EQ(BuildSampleTable(*engine.Db, u"T", 120, false, dict.get()), 0u);
      return std::string();
    });
    ASSERT_TRUE(built.Succeeded()) << built.Describe();
    TempDir copy;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(Dir.Path))
      if (e.path().stem() == "T") files.push_back(e.path());
    // The writer, a process of its own: it commits when told, and again until told to stop.
    TLiveChild writer([&](TLiveChild& aSelf) {
      TChildEngine engine(Dir.Path);
      int32_t round = 0;
      for (std::string line = aSelf.Hear(); line == "commit"; line = aSelf.Hear(), ++round) {
        const uint32_t r = RenameEveryNthAndInsert(*engine.Db, c.FailSafe, round, 4, u"w", 2000 + round * 40,
                                                   2000 + round * 40 + 39);
        aSelf.Say(std::to_string(r));
      }
      return std::string();
    });
    std::vector<std::string> firstParts;
    for (const fs::path& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string part(c.Split, '\0');
      in.read(part.data(), std::streamsize(part.size()));
      part.resize(size_t(in.gcount()));
      firstParts.push_back(part);
    }
    writer.Say("commit");
    EXPECT_EQ(writer.Hear(), "0");
    for (size_t i = 0; i < files.size(); ++i) {
      std::ifstream in(files[i], std::ios::binary);
      std::stringstream all;
      all << in.rdbuf();
      std::string bytes = all.str();
      bytes.replace(0, std::min(bytes.size(), firstParts[i].size()), firstParts[i]);
      std::ofstream(copy.Path / files[i].filename(), std::ios::binary) << bytes;
    }
    writer.Say("stop");
    EXPECT_TRUE(writer.Wait().Succeeded());
    const std::string found = FindIn(copy.Path, false);
    if (found.rfind("refused", 0) == 0) {
      ++refusals;
      EXPECT_TRUE(NamesRemedy(found)) << found;
    } else {
      EXPECT_EQ(found.rfind("whole ", 0), 0u) << found;
    }
  }
  EXPECT_GT(refusals, 0);
}

}  // namespace
}  // namespace zf::test
