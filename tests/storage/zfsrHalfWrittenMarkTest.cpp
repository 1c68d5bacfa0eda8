// The half-written mark of table files: where a commit without a journal writes it among the blocks
// of its write-out, that block 0 clears it last, that a mark which cannot be written is taken back
// before anything is overwritten, and that a marked header is refused outside the recover's open.
// And the unsynced mark of commits that sync nothing: on the device before their first block, kept
// by every block 0 they write, cleared (synced) once the file is synced.
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/os/osSystem.h"
#include "storage/zfsrFileImpl.h"
#include "zfsrCacheTestSupport.h"
#include "zfsrTestUtil.h"

namespace zf::test {
namespace {

constexpr size_t kMark = 19;

// One write call as the file calls saw it: the file, the offset and length, and the mark byte when
// the call wrote it (-1 otherwise).
struct TWriteCall {
  std::string Path;
  int64_t Offset;
  size_t Count;
  int Mark;
};

std::vector<TWriteCall> gCalls;
// A write call that sets the mark in this file to gFailMarkValue fails with ENOSPC ("": none).
std::string gFailMarkOf;
int gFailMarkValue = 1;

std::string PathOf(int aFd) {
  char link[64], target[512];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", aFd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : std::string();
}

ssize_t RecordingPWrite(int aFd, const void* aBuffer, size_t aCount, off_t aOffset) {
  const bool mark = aOffset <= off_t(kMark) && aOffset + off_t(aCount) > off_t(kMark);
  const int value = mark ? static_cast<const uint8_t*>(aBuffer)[kMark - size_t(aOffset)] : -1;
  gCalls.push_back({PathOf(aFd), int64_t(aOffset), aCount, value});
  if (value == gFailMarkValue && !gFailMarkOf.empty() && gCalls.back().Path == gFailMarkOf) {
    errno = ENOSPC;
    return -1;
  }
  return zfSystemFileCalls().PWrite(aFd, aBuffer, aCount, aOffset);
}

// Sync calls that fail with EIO from now on (0: none).
int gFailSyncs = 0;

int RecordingFDataSync(int aFd) {
  gCalls.push_back({PathOf(aFd), -1, 0, -1});
  if (gFailSyncs > 0) {
    --gFailSyncs;
    errno = EIO;
    return -1;
  }
  return zfSystemFileCalls().FDataSync(aFd);
}

std::vector<uint8_t> ReadAll(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class HalfWrittenMark : public TCacheTest {
 protected:
  void SetUp() override {
    TCacheTest::SetUp();
    Calls = zfSystemFileCalls();
    Calls.PWrite = &RecordingPWrite;
    Calls.FDataSync = &RecordingFDataSync;
    gCalls.clear();
    gFailMarkOf.clear();
    gFailSyncs = 0;
    gFailMarkValue = 1;
  }
  void TearDown() override {
    zfSetFileSystemCalls(nullptr);
    zfMarkHalfWrittenFiles = true;
    for (auto& f : Real) {
      BM->RemoveFile(f.get());
      f->CloseFile();
    }
    Real.clear();
    TCacheTest::TearDown();
  }

  // A table file of aSize blocks on disk holding 6 blocks of aID past its header, written.
  TzfBaseFile* AddRealFile(const std::string& aName, TzfBlockSize aSize) {
    Real.push_back(TzfBaseFile::Alloc(true, Dir.File(aName), BM.get()));
    TzfBaseFile* f = Real.back().get();
    f->fiBlockSize = aSize;
    f->fiZofrinVersion = 30900;
    f->fiMaxBlocks = 1u << 20;
    f->OpenFile(omReadWrite, smExclusive, false, true);
    TTestTrans t(BM.get());
    EXPECT_EQ(f->AddHeader(&t, {}, zfHeaderSignature2), 0u);
    t.Commit();
    TTestTrans u(BM.get());
    TzfBlockAccess access(f, nullptr, u"real", 0);
    std::unique_ptr<TzfBaseFileHeaderAccess> ha(access.HeaderAccess(&u, true));
    for (int i = 0; i < 6; ++i) {
      TzfReleaseMethod rm;
      PzfBlock p = ha->GetNewBlock(&u, 3, rm);
      std::memcpy(p, "TEST", 4);
      std::memset(p + 16, 'a', f->fiBlockSizeBytes - 16);
      Blocks[f].push_back(zfGetLE32(p + 4));
      rm(p);
    }
    ha.reset();
    u.Commit();
    return f;
  }

  // One transaction over every real file: its second block changed (inside the file) and
  // aNewBlocks new blocks; committed without a journal. 0 or the code the commit raised.
  uint32_t ChangeAll(int aNewBlocks) {
    TTestTrans t(BM.get());
    try {
      for (auto& f : Real) {
        TzfBlockAccess access(f.get(), nullptr, u"real", 0);
        TzfReleaseMethod rm;
        PzfBlock p = access.GetBlock(&t, Blocks[f.get()][1], 3, true, rm);
        std::memset(p + 16, 'b', 64);
        rm(p);
        std::unique_ptr<TzfBaseFileHeaderAccess> ha(access.HeaderAccess(&t, true));
        for (int i = 0; i < aNewBlocks; ++i) {
          PzfBlock n = ha->GetNewBlock(&t, 3, rm);
          std::memcpy(n, "TEST", 4);
          rm(n);
        }
      }
      t.Commit();
      return 0;
    } catch (const EzfBaseException& e) {
      return e.ErrorCode();
    }
  }

  std::string PathOf(TzfBaseFile* aFile) const { return rtl::u8(aFile->fiName); }
  int64_t SizeOf(TzfBaseFile* aFile) const {
    struct stat st {};
    return ::stat(PathOf(aFile).c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
  }

  TempDir Dir;
  TzfFileSystemCalls Calls{};
  std::vector<std::unique_ptr<TzfBaseFile>> Real;
  std::map<TzfBaseFile*, std::vector<TzfBlockNumber>> Blocks;
};

// Two files of a commit, one of 4 KB blocks and one of 16 KB: the new blocks past a file's end may
// go first; before the first block inside any file is written, both files get the mark (its byte
// alone), and each file's write-out ends with block 0 without it, the unsynced mark in its place
// (the 16 KB block 0 in two calls, its first 4 KB last). Without marks, nothing but the blocks is
// written.
TEST_F(HalfWrittenMark, IsSetBeforeTheFirstOverwriteAndClearedByBlockZeroLast) {
  TzfBaseFile* small = AddRealFile("small.dvl7", TzfBlockSize::zfbs4k);
  TzfBaseFile* large = AddRealFile("large.dvl7", TzfBlockSize::zfbs16k);
  const int64_t smallSize = SizeOf(small), largeSize = SizeOf(large);
  zfSetFileSystemCalls(&Calls);
  ASSERT_EQ(ChangeAll(12), 0u);
  zfSetFileSystemCalls(nullptr);

  auto inside = [&](const TWriteCall& c) {
    return (c.Path == PathOf(small) && c.Offset < smallSize) || (c.Path == PathOf(large) && c.Offset < largeSize);
  };
  size_t first = 0;
  while (first < gCalls.size() && !inside(gCalls[first])) ++first;
  ASSERT_LE(first + 2, gCalls.size());
  EXPECT_GT(first, 0u) << "the new blocks past the end come first";
  // The files carry the unsynced mark from the commits that made them: no sync before the blocks.
  for (const TWriteCall& c : gCalls) EXPECT_NE(c.Offset, -1) << "a sync";
  for (const TWriteCall* c : {&gCalls[first], &gCalls[first + 1]}) {
    EXPECT_EQ(c->Offset, 19);
    EXPECT_EQ(c->Count, 1u);
    EXPECT_EQ(c->Mark, 1);
  }
  EXPECT_EQ(gCalls[first].Path, PathOf(small));
  EXPECT_EQ(gCalls[first + 1].Path, PathOf(large));
  for (size_t i = first + 2; i < gCalls.size(); ++i) EXPECT_NE(gCalls[i].Mark, 1) << i;
  // Each file's last write is the first bytes of block 0, without the mark.
  for (TzfBaseFile* f : {small, large}) {
    std::vector<TWriteCall> own;
    for (const TWriteCall& c : gCalls)
      if (c.Path == PathOf(f)) own.push_back(c);
    ASSERT_GE(own.size(), 2u);
    EXPECT_EQ(own.back().Offset, 0);
    EXPECT_EQ(own.back().Mark, kzfMarkUnsynced);
    EXPECT_EQ(ReadAll(PathOf(f))[kMark], kzfMarkUnsynced);
  }
  ASSERT_EQ(gCalls.back().Path, PathOf(large));
  EXPECT_EQ(gCalls.back().Count, 4096u);
  EXPECT_EQ(gCalls[gCalls.size() - 2].Offset, 4096);
  EXPECT_EQ(gCalls[gCalls.size() - 2].Count, 16384u - 4096u);

  zfMarkHalfWrittenFiles = false;
  gCalls.clear();
  zfSetFileSystemCalls(&Calls);
  ASSERT_EQ(ChangeAll(1), 0u);
  zfSetFileSystemCalls(nullptr);
  for (const TWriteCall& c : gCalls) {
    EXPECT_NE(c.Mark, 1);
    EXPECT_EQ(c.Offset % 4096, 0);
    EXPECT_EQ(c.Path == PathOf(large) ? c.Count % 16384 : c.Count % 4096, 0u) << "whole blocks only";
  }
}

// The second file's mark cannot be written (a full disk): the first file's mark is taken back, no
// block inside either file was written, and the process reads both as they were.
TEST_F(HalfWrittenMark, ThatCannotBeWrittenIsTakenBackBeforeAnythingIsOverwritten) {
  TzfBaseFile* one = AddRealFile("one.dvl7", TzfBlockSize::zfbs4k);
  TzfBaseFile* two = AddRealFile("two.dvl7", TzfBlockSize::zfbs4k);
  const std::vector<uint8_t> oneBefore = ReadAll(PathOf(one)), twoBefore = ReadAll(PathOf(two));
  gFailMarkOf = PathOf(two);
  zfSetFileSystemCalls(&Calls);
  EXPECT_EQ(ChangeAll(0), zfErrWriteErr);
  zfSetFileSystemCalls(nullptr);
  const std::vector<uint8_t> oneAfter = ReadAll(PathOf(one)), twoAfter = ReadAll(PathOf(two));
  ASSERT_GE(oneAfter.size(), oneBefore.size());
  EXPECT_TRUE(std::equal(oneBefore.begin(), oneBefore.end(), oneAfter.begin())) << "the mark went again";
  ASSERT_GE(twoAfter.size(), twoBefore.size());
  EXPECT_TRUE(std::equal(twoBefore.begin(), twoBefore.end(), twoAfter.begin()));
  for (auto& f : Real) {
    TzfBlockAccess access(f.get(), nullptr, u"real", 0);
    TzfReleaseMethod rm;
    PzfBlock p = access.GetBlock(nullptr, Blocks[f.get()][1], 3, false, rm);
    EXPECT_EQ(p[16], 'a') << PathOf(f.get());
    rm(p);
  }
}

// Write-through commits of one open transaction (a cache over its budget, the recover's groups):
// the second finds block 0 already stamped with the transaction's LSN and still ends each
// write-out with it, and a file with nothing to write is not marked. No file is left marked at
// any step.
TEST_F(HalfWrittenMark, WriteThroughCommitsOfOneTransactionLeaveNoMark) {
  TzfBaseFile* one = AddRealFile("one.dvl7", TzfBlockSize::zfbs4k);
  TzfBaseFile* two = AddRealFile("two.dvl7", TzfBlockSize::zfbs4k);
  auto change = [&](TTestTrans& aTrans, TzfBaseFile* aFile, int aBlock, char aFill) {
    TzfBlockAccess access(aFile, nullptr, u"real", 0);
    TzfReleaseMethod rm;
    PzfBlock p = access.GetBlock(&aTrans, Blocks[aFile][size_t(aBlock)], 3, true, rm);
    std::memset(p + 16, aFill, 64);
    rm(p);
  };
  // The files carry the unsynced mark of the commits that made them until they are synced.
  auto marks = [&] { return std::to_string(ReadAll(PathOf(one))[kMark]) + std::to_string(ReadAll(PathOf(two))[kMark]); };
  TTestTrans t(BM.get());
  change(t, one, 1, 'c');
  change(t, two, 1, 'c');
  zfSetFileSystemCalls(&Calls);
  BM->CommitTransaction(&t, nullptr, true);
  EXPECT_EQ(marks(), "22");
  gCalls.clear();
  change(t, one, 2, 'd');
  BM->CommitTransaction(&t, nullptr, true);
  EXPECT_EQ(marks(), "22");
  ASSERT_FALSE(gCalls.empty());
  for (const TWriteCall& c : gCalls) EXPECT_EQ(c.Path, PathOf(one)) << "the file without changes is not written";
  EXPECT_EQ(gCalls.back().Offset, 0);
  EXPECT_EQ(gCalls.back().Mark, kzfMarkUnsynced);
  change(t, two, 2, 'e');
  t.Commit();
  zfSetFileSystemCalls(nullptr);
  EXPECT_EQ(marks(), "22");
}

// The unsynced mark, on a file synced and cleared first: a commit that syncs nothing writes it with
// the running boot and syncs the file before any block; the commits after it write no mark and
// sync nothing while the file is not synced; each block 0 they write keeps it. Once the file is
// synced (its close here) the mark and its boot are cleared and synced.
TEST_F(HalfWrittenMark, UnsyncedIsOnTheDeviceBeforeTheFirstBlockAndGoesOnceSynced) {
  std::array<uint8_t, 16> boot{};
  if (!os::BootId(boot)) GTEST_SKIP() << "the system tells no boot identity";
  TzfBaseFile* f = AddRealFile("u.dvl7", TzfBlockSize::zfbs4k);
  auto header = [&] { return ReadAll(PathOf(f)); };
  auto bootOf = [](const std::vector<uint8_t>& aBlock) { return std::vector<uint8_t>(aBlock.begin() + 184, aBlock.begin() + 200); };
  const std::vector<uint8_t> thisBoot(boot.begin(), boot.end()), zeros(16, 0);
  EXPECT_EQ(header()[kMark], kzfMarkUnsynced);
  EXPECT_EQ(bootOf(header()), thisBoot);
  f->BeginWriteOut(false);
  dynamic_cast<TzfBaseWin32File*>(f)->EndBackgroundFlush();
  EXPECT_EQ(header()[kMark], kzfMarkUnsynced) << "not cleared while a write-out runs";
  f->EndWriteOut();
  gCalls.clear();
  zfSetFileSystemCalls(&Calls);
  dynamic_cast<TzfBaseWin32File*>(f)->EndBackgroundFlush();
  zfSetFileSystemCalls(nullptr);
  ASSERT_EQ(gCalls.size(), 3u);
  EXPECT_EQ(gCalls[0].Offset, -1) << "the file is synced first";
  EXPECT_EQ(gCalls[1].Mark, kzfMarkNone);
  EXPECT_EQ(gCalls[2].Offset, -1) << "the cleared mark is synced";
  EXPECT_EQ(header()[kMark], kzfMarkNone);
  EXPECT_EQ(bootOf(header()), zeros);
  EXPECT_FALSE(f->UnsyncedMarkSet());

  // Two commits that sync nothing.
  gCalls.clear();
  zfSetFileSystemCalls(&Calls);
  ASSERT_EQ(ChangeAll(1), 0u);
  const size_t firstCommit = gCalls.size();
  ASSERT_EQ(ChangeAll(0), 0u);
  zfSetFileSystemCalls(nullptr);
  ASSERT_GE(firstCommit, 3u);
  EXPECT_EQ(gCalls[0].Offset, int64_t(kMark));
  EXPECT_EQ(gCalls[0].Mark, kzfMarkUnsynced);
  EXPECT_EQ(gCalls[1].Offset, -1) << "the mark is synced before any block";
  for (size_t i = 2; i < gCalls.size(); ++i) {
    EXPECT_NE(gCalls[i].Offset, -1) << "no other sync, call " << i;
    if (gCalls[i].Mark >= 0) {
      EXPECT_NE(gCalls[i].Mark, kzfMarkNone) << "block 0 keeps the mark, call " << i;
    }
  }
  EXPECT_EQ(gCalls.back().Mark, kzfMarkUnsynced);
  EXPECT_EQ(header()[kMark], kzfMarkUnsynced);
  EXPECT_EQ(bootOf(header()), thisBoot);
  dynamic_cast<TzfBaseWin32File*>(f)->EndBackgroundFlush();
  EXPECT_EQ(header()[kMark], kzfMarkNone);

}

// A sync of the file counts for the unsynced mark only when no write-out ran while it started: one
// running then may write blocks after the sync, which the mark's clearing must not leave without
// it on the device. A sync started after that write-out ended clears it.
TEST_F(HalfWrittenMark, UnsyncedStaysWhenTheSyncBeganWhileAWriteOutRan) {
  std::array<uint8_t, 16> boot{};
  if (!os::BootId(boot)) GTEST_SKIP() << "the system tells no boot identity";
  TzfBaseFile* f = AddRealFile("r.dvl7", TzfBlockSize::zfbs4k);
  auto mark = [&] { return ReadAll(PathOf(f))[kMark]; };
  dynamic_cast<TzfBaseWin32File*>(f)->EndBackgroundFlush();
  ASSERT_EQ(mark(), kzfMarkNone);
  f->BeginWriteOut(true);
  ASSERT_EQ(mark(), kzfMarkUnsynced);
  const uint64_t during = f->WriteOutSerial();  // the flush thread starts its sync here
  f->EndWriteOut();
  f->ClearUnsyncedMark(during);
  EXPECT_TRUE(f->UnsyncedMarkSet());
  EXPECT_EQ(mark(), kzfMarkUnsynced);
  f->ClearUnsyncedMark(f->WriteOutSerial());
  EXPECT_FALSE(f->UnsyncedMarkSet());
  EXPECT_EQ(mark(), kzfMarkNone);
}

// A write-out that fails after it overwrote blocks leaves the half-written mark over the unsynced
// one; the sync at the file's close must not take it away (the file is half-written for good).
TEST_F(HalfWrittenMark, HalfWrittenOverUnsyncedSurvivesTheSyncThatClearsUnsynced) {
  std::array<uint8_t, 16> boot{};
  if (!os::BootId(boot)) GTEST_SKIP() << "the system tells no boot identity";
  TzfBaseFile* f = AddRealFile("h.dvl7", TzfBlockSize::zfbs4k);
  dynamic_cast<TzfBaseWin32File*>(f)->EndBackgroundFlush();
  f->BeginWriteOut(true);
  f->WriteHalfWrittenMark(true);
  f->EndWriteOut();
  dynamic_cast<TzfBaseWin32File*>(f)->EndBackgroundFlush();
  EXPECT_EQ(ReadAll(PathOf(f))[kMark], kzfMarkWriting);
}

// An unsynced mark of the running boot that a process left when it ended before it synced the
// file (a kill): the next open for writing takes it for set on the device (block 0 and its images
// keep it) and clears it once it synced the file (its close), so that a clean restart of the
// machine later does not refuse the table; an open for reading leaves it.
TEST_F(HalfWrittenMark, UnsyncedLeftByAnEndedProcessGoesWithTheNextWritersSync) {
  std::array<uint8_t, 16> boot{};
  if (!os::BootId(boot)) GTEST_SKIP() << "the system tells no boot identity";
  struct Case {
    const char* What;
    TzfOpenMode Mode;
    TzfShareMode Share;
    bool Kept;
  };
  const Case cases[] = {
      {"opened for writing", omReadWrite, smExclusive, false},
      {"opened for reading", omReadOnly, smShared, true},
  };
  TzfBaseFile* f = AddRealFile("k.dvl7", TzfBlockSize::zfbs4k);
  const std::string path = PathOf(f);
  BM->RemoveFile(f);
  f->CloseFile();
  Real.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<uint8_t> all = ReadAll(path);
    ASSERT_GT(all.size(), 200u);
    all[kMark] = kzfMarkUnsynced;
    std::copy(boot.begin(), boot.end(), all.begin() + 184);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(all.data()), std::streamsize(all.size()));
    }
    std::unique_ptr<TzfBaseFile> g = TzfBaseFile::Alloc(true, Dir.File("k.dvl7"), nullptr);
    g->OpenFile(c.Mode, c.Share, false, false);
    bool readOnly = false;
    EXPECT_EQ(g->ReadHeader({}, readOnly), 0u);
    EXPECT_EQ(g->UnsyncedMarkSet(), !c.Kept);
    g->CloseFile();
    EXPECT_EQ(ReadAll(path)[kMark], c.Kept ? kzfMarkUnsynced : kzfMarkNone);
  }
}

// The unsynced mark's own write or sync fails (a full disk, an I/O error): the commit fails before
// any block is written, the file holds its blocks as before, and the next commit sets the mark
// again before it writes.
TEST_F(HalfWrittenMark, UnsyncedThatCannotBeSyncedFailsTheCommitBeforeAnyBlock) {
  std::array<uint8_t, 16> boot{};
  if (!os::BootId(boot)) GTEST_SKIP() << "the system tells no boot identity";
  struct Case {
    const char* What;
    bool FailWrite;
  };
  for (const Case c : {Case{"its write", true}, Case{"its sync", false}}) {
    SCOPED_TRACE(c.What);
    TzfBaseFile* f = AddRealFile(std::string(c.FailWrite ? "w" : "s") + ".dvl7", TzfBlockSize::zfbs4k);
    dynamic_cast<TzfBaseWin32File*>(f)->EndBackgroundFlush();
    const std::vector<uint8_t> before = ReadAll(PathOf(f));
    gCalls.clear();
    gFailMarkValue = kzfMarkUnsynced;
    if (c.FailWrite)
      gFailMarkOf = PathOf(f);
    else
      gFailSyncs = 1;
    zfSetFileSystemCalls(&Calls);
    EXPECT_NE(ChangeAll(1), 0u);
    zfSetFileSystemCalls(nullptr);
    gFailMarkOf.clear();
    for (const TWriteCall& w : gCalls) EXPECT_TRUE(w.Offset == -1 || w.Mark >= 0) << "a block written at " << w.Offset;
    std::vector<uint8_t> now = ReadAll(PathOf(f));
    ASSERT_EQ(now.size(), before.size());
    std::copy(before.begin() + kMark, before.begin() + 200, now.begin() + kMark);
    EXPECT_TRUE(now == before) << "only the mark and its boot differ";
    EXPECT_FALSE(f->UnsyncedMarkSet());
    gCalls.clear();
    zfSetFileSystemCalls(&Calls);
    EXPECT_EQ(ChangeAll(0), 0u);
    zfSetFileSystemCalls(nullptr);
    ASSERT_GE(gCalls.size(), 2u);
    EXPECT_EQ(gCalls[0].Mark, kzfMarkUnsynced);
    EXPECT_EQ(gCalls[1].Offset, -1);
    EXPECT_TRUE(f->UnsyncedMarkSet());
  }
}

}  // namespace
}  // namespace zf::test
