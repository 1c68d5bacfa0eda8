// The zfRecover program on a log table marked half-written whose BLOB trees hold garbage: index
// segments that name themselves, another tree's index or data segment, a place past the file's end,
// an end offset far past the BLOB's, or random bytes. The recover walks every tree before the
// salvage: it must end well, give back every record, never another record's memo, and give back
// with its own memo every record whose tree no garbage touched or names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "storage/zfseBlockHeapEngineNonfragmenting.h"
#include "storage/zfseRecordEngineVariable.h"
#include "storage/zfsrHeapEngineBase.h"
#include "tests/server/zfsrFileFaultTestUtil.h"
#include "tests/tool/zfRecoverRunSupport.h"
#include "tools/zftableLog.h"

namespace zf::test {
namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& aFile) {
  std::ifstream f(aFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteBytes(const fs::path& aFile, const std::string& aBytes) {
  std::ofstream(aFile, std::ios::binary | std::ios::trunc) << aBytes;
}

// Takes the number that starts right after the six characters of "WARN  ". No matching line gives
// 0, so a run in which the tool reports no lost memo compares equal to a count of zero.
unsigned long long CountLine(const std::vector<std::string>& aOut, const std::string& aWhat) {
  for (const std::string& l : aOut)
    if (l.rfind("WARN  ", 0) == 0 && l.find(aWhat) != std::string::npos) return std::stoull(l.substr(6));
  return 0;
}

// One segment of the BLOB heap as the file holds it.
struct TSeg {
  // Counted from the start of the whole file, so the same offset fits the pristine image and every
  // damaged copy of it.
  size_t At = 0;  // offset of its first data byte in the file
  uint16_t Size = 0;
};

// Each test gets a work folder named after itself. A failed test keeps its files there, and the
// next SetUp of the same test clears them.
class RecoverBlobTreeGarbage : public ::testing::Test {
 protected:
  void SetUp() override {
    SkipWhereForkingIsUnsafe();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Dir = fs::path(ZF_TOOL_WORK_DIR) / (std::string("blobtree_") + info->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir / "tables");
    Exe = LinkProgram(ZFRECOVER_EXE, Dir, "zfRecover");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(Dir);
  }
  fs::path Dir, Exe;
};

// Works from one undamaged table per engine: its memos are read as the expected values and its
// BLOB trees are mapped from the raw bytes. Each run then damages a fresh copy of those bytes,
// lets the program recover it and compares the memos by record ID. The mapped trees tell which
// records may lose their memo and which may not.
TEST_F(RecoverBlobTreeGarbage, GarbageInIndexSegmentsNeitherCrashesNorGivesAWrongMemo) {
  int runs = 6;
  // A value that is no positive number leaves the default of six runs.
  if (const char* n = std::getenv("ZF_BLOBTREE_FUZZ_RUNS"); n && std::atoi(n) > 0) runs = std::atoi(n);
  for (const bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable engine" : "static engine");
    const fs::path tables = Dir / "tables";
    fs::remove_all(tables);
    fs::create_directories(tables);
    const fs::path table = tables / "BuildLog.dvl7";
    // The table, and the memo root of every record ("<id> <root>" lines).
    const TChildRun made = RunInChild([&] {
      zfStartServer();
      kit::TLogOptions o;
      o.Records = 300;
      // A memo on every record gives all 300 of them a root to follow.
      o.MemoEvery = 1;
      o.Variable = variable;
      kit::MakeLogTable(table.string(), o);
      TChildEngine engine(tables, 0, u"dvl7");
      TzfAbstractCursor* c = nullptr;
      // On failure the text "open <code>" becomes the output. It parses to no ID, so the size
      // check on rootOf fails and prints it.
      if (const uint32_t r = engine.Db->CursorOpen(c, u"BuildLog", u"", omReadOnly, smShared, 5000, false))
        return "open " + std::to_string(r);
      TzfFieldsDescriptor& fields = *c->acGetTableDescriptor()->tdFieldsDescriptor;
      uint8_t* rec = c->RecordBufferAlloc();
      std::string out;
      c->SetToBegin();
      // Any nonzero answer ends the loop, an error as well as the end of the table; the later
      // check for 300 roots catches a scan that stopped early.
      while (c->RecordGetNext(zfltNoLock, rec) == 0) {
        bool isNull = true;
        int64_t root = 0;
        // Field 4 is read raw, as the 64-bit reference of the memo's root segment and not as the
        // memo's text.
        fields.GetRecordField(4, rec, isNull, &root);
        out += std::to_string(c->GetFieldAsVariant(rec, 0).AsInteger()) + " " + std::to_string(isNull ? 0 : root) + "\n";
      }
      c->RecordBufferFree(rec);
      c->Free();
      return out;
    });
    ASSERT_TRUE(made.Succeeded()) << made.Describe();
    std::map<int64_t, int64_t> rootOf;
    {
      std::istringstream in(made.Output);
      long long id = 0, root = 0;
      while (in >> id >> root) rootOf[id] = root;
    }
    ASSERT_EQ(rootOf.size(), 300u) << made.Output.substr(0, 200);
    std::map<int64_t, std::string> sound;
    // Read while the file is still undamaged and unmarked; every run is judged against these
    // memos.
    for (const auto& [id, memo] : MemosInFreshProcess(tables, u"BuildLog")) sound[id] = memo;
    ASSERT_EQ(sound.size(), 300u);

    std::string pristine = ReadBytes(table);
    pristine[19] = 1;  // half-written, as a killed commit leaves it
    constexpr size_t kBlock = 4096;
    ASSERT_EQ(pristine.size() % kBlock, 0u);
    const size_t blocks = pristine.size() / kBlock;
    const auto block = [&](std::string& aBytes, size_t aNr) {
      return reinterpret_cast<uint8_t*>(aBytes.data() + aNr * kBlock);
    };
    // The BLOB heap's segments by reference.
    const uint32_t h = zfHeapDataStart(kzfBlobHeapOwnerHeaderSize);
    std::map<int64_t, TSeg> segs;
    uint32_t u = 0;
    // The usable block size is found by trial: the first size under which any sound BLOB segment
    // appears is kept. The map is cleared before each try so that segments read under two sizes
    // never mix.
    for (const uint32_t usable : {4096u, 4092u, 4088u}) {
      segs.clear();
      for (size_t n = 1; n < blocks; ++n) {
        uint8_t* b = block(pristine, n);
        // A block counts only if it also carries its own number, which must match its place in the
        // file.
        if (zfGetBlockSignature(b) != kzfHeapDataBlockSignature || zfGetThisBlock(b) != n) continue;
        if (!zfSoundBlobHeapBlock(b, usable)) continue;
        // The variable engine's record blocks bear the same signature as the BLOB heap's, so a
        // block that is valid with the record owner's header size is left out.
        if (variable && zfCheckHeapBlock(b, usable, zfHeapDataStart(kzfVariableOwnerHeaderSize)).Valid) continue;
        const TzfHeapBlockCheck check = zfCheckHeapBlock(b, usable, h);
        for (uint32_t slot = 1; slot <= check.SlotCount; ++slot) {
          uint16_t size = 0;
          if (const uint8_t* seg = zfHeapSoundSegment(b, usable, h, check.SlotCount, slot, size))
            segs[zfMakeHeapRef(TzfBlockNumber(n), slot)] = {size_t(seg - reinterpret_cast<const uint8_t*>(pristine.data())), size};
        }
      }
      if (!segs.empty()) {
        u = usable;
        break;
      }
    }
    ASSERT_NE(u, 0u);
    const auto type = [&](const TSeg& aSeg) { return uint8_t(pristine[aSeg.At]); };
    // The index segments whose every item names a data or index segment: the trees' inner parts.
    std::map<int64_t, std::vector<int64_t>> children;
    for (const auto& [ref, seg] : segs) {
      // An index segment is one type byte and then items of 12 bytes, so its size is 1 + 12 *
      // items: 13 holds one item, 37 holds three.
      if (type(seg) != 5 || seg.Size < 13 || (seg.Size - 1) % 12 != 0) continue;
      std::vector<int64_t> kids;
      bool ok = true;
      for (uint32_t i = 0; ok && i < (seg.Size - 1u) / 12; ++i) {
        // The first 8 bytes of an item are the reference of the segment below it; the 4 bytes
        // after them hold the end offset.
        const int64_t kid = int64_t(zfGetLE64(reinterpret_cast<const uint8_t*>(pristine.data()) + seg.At + 1 + 12 * i));
        const auto it = segs.find(kid);
        ok = it != segs.end() && (type(it->second) == 4 || type(it->second) == 5);
        kids.push_back(kid);
      }
      if (ok) children[ref] = kids;
    }
    std::vector<int64_t> indexes, datas;
    for (const auto& [ref, kids] : children) {
      indexes.push_back(ref);
      for (const int64_t k : kids)
        if (type(segs[k]) == 4) datas.push_back(k);
    }
    ASSERT_GE(indexes.size(), 10u) << "memos of many segments";

    // Every segment of each record's tree, for the records the garbage leaves alone.
    std::map<int64_t, std::set<int64_t>> treeOf;
    // The walk uses the undamaged links. The root is put in the set even when it is no index
    // segment, so a memo held in a single segment is covered too.
    for (const auto& [id, root] : rootOf) {
      std::set<int64_t>& t = treeOf[id];
      std::vector<int64_t> todo{root};
      while (!todo.empty()) {
        const int64_t s = todo.back();
        todo.pop_back();
        // A segment already in the set is not expanded again, which also ends the walk if links
        // repeat.
        if (!t.insert(s).second) continue;
        if (const auto it = children.find(s); it != children.end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
      }
    }

    size_t changed = 0, innocentLost = 0;
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      // The seed depends on the run number alone, so a failing run can be repeated and both
      // engines start from the same random sequence.
      std::mt19937_64 random(7000 + run);
      std::string bytes = pristine;
      std::set<int64_t> touched;  // segments changed or named by a change
      for (const int64_t ref : indexes) {
        if (random() % 4 != 0) continue;
        const TSeg& seg = segs[ref];
        const uint32_t items = (seg.Size - 1u) / 12;
        // Picks one item of the segment: with Size 37 there are 3 items, and item 2 starts at At +
        // 1 + 24, its 12 bytes ending with the segment. The offset comes from the pristine image
        // and holds here because bytes is a copy of it.
        uint8_t* item = reinterpret_cast<uint8_t*>(bytes.data()) + seg.At + 1 + 12 * (random() % items);
        touched.insert(ref);
        ++changed;
        switch (random() % 6) {
          case 0:  // the tree names itself
            zfPutLE64(item, uint64_t(ref));
            break;
          case 1: {  // another tree's index segment (two such make a cycle)
            // The draw may also return ref itself, which then acts like the case above.
            const int64_t other = indexes[random() % indexes.size()];
            zfPutLE64(item, uint64_t(other));
            // The named segment is marked too: its bytes stay as they were, but two trees now
            // claim it, so its own record may also come back without a memo.
            touched.insert(other);
            break;
          }
          case 2: {  // another tree's data segment
            const int64_t other = datas[random() % datas.size()];
            zfPutLE64(item, uint64_t(other));
            touched.insert(other);
            break;
          }
          case 3:  // a place past the file's end
            // Blocks are numbered from 0, so the number blocks is already the first one past the
            // end. No existing segment is named, and only ref counts as touched.
            zfPutLE64(item, uint64_t(zfMakeHeapRef(TzfBlockNumber(blocks + random() % 100000), uint32_t(1 + random() % 3))));
            break;
          case 4:  // an end offset far past the BLOB's
            // Only the last 4 bytes of the item change, to a value from 0xFFFFFFE1 to 0xFFFFFFF0;
            // the reference before them stays intact.
            zfPutLE32(item + 8, 0xFFFFFFF0u - uint32_t(random() % 16));
            break;
          default:  // random bytes
            for (int i = 0; i < 12; ++i) item[i] = uint8_t(random());
            break;
        }
      }
      // Replaces the table that the run before recovered. Everything else in the folder is then
      // removed, so no file of an earlier run can influence this one.
      WriteBytes(table, bytes);
      for (const auto& e : fs::directory_iterator(tables))
        if (e.path() != table) fs::remove_all(e.path());

      TChild tool(Exe, {"--headless", table.string()}, Dir);
      const int rc = tool.Wait(std::chrono::seconds(120));
      ASSERT_EQ(rc, 0) << tool.StdErr() << tool.StdOut();
      const std::vector<std::string> out = SplitLines(tool.StdOut());
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back(), "INFO  Recover operation has been finalized successfully. Terminating...") << tool.StdOut();
      const unsigned long long without = CountLine(out, " of the records added back came back without");

      std::map<int64_t, std::string> now;
      for (const auto& [id, memo] : MemosInFreshProcess(tables, u"BuildLog")) {
        // Checked before the assignment, because the map would otherwise hide a record that was
        // given back twice.
        EXPECT_EQ(now.count(id), 0u) << "record " << id << " twice";
        now[id] = memo;
      }
      size_t missing = 0, lost = 0, wrong = 0, lostInnocent = 0;
      for (const auto& [id, memo] : sound) {
        const auto it = now.find(id);
        if (it == now.end()) {
          ++missing;
          continue;
        }
        // A record is innocent when no segment of its undamaged tree was changed or named by a
        // change. Only such a record is required to keep its memo.
        const bool innocent = std::none_of(treeOf[id].begin(), treeOf[id].end(),
                                           [&](int64_t s) { return touched.count(s) != 0; });
        // Coming back without a memo is a counted loss, allowed for a touched tree; any other
        // difference from the expected memo counts as wrong and is never allowed.
        if (it->second == "null" && memo != "null") {
          ++lost;
          if (innocent) ++lostInnocent;
        } else if (it->second != memo) {
          ++wrong;
        }
      }
      innocentLost += lostInnocent;
      EXPECT_EQ(missing, 0u) << "live records not given back";
      // The loop above visits only expected IDs, so an extra record shows up only in this
      // comparison of sizes.
      EXPECT_EQ(now.size(), sound.size()) << "records no one wrote";
      EXPECT_EQ(wrong, 0u) << "records given back with another memo";
      // The tool has to report its losses exactly: a memo dropped without being counted fails
      // here, and so does one counted but still present.
      EXPECT_EQ(lost, without) << "records without their memo, against the tool's count";
      EXPECT_EQ(lostInnocent, 0u) << "records whose tree no garbage touched or names, given back without their memo";
    }
    std::printf("%s: %d runs, %zu index segments changed, %zu untouched memos lost\n",
                variable ? "variable" : "static", runs, changed, innocentLost);
  }
}

}  // namespace
}  // namespace zf::test
