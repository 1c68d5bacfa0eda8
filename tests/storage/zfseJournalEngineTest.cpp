// The fail-safe journal on real files: what a commit writes into it, commits interrupted at the
// journal's crash points and repaired by the next check, and damaged journals that the check
// refuses without touching a table file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "storage/zfseHeaderAccess.h"
#include "storage/zfseJournalEngine.h"
#include "storage/zfsrEncryptionEngineBase.h"
#include "storage/zfsrFile.h"
#include "storage/zfsrFileHandling.h"
#include "storage/zfsrFileImpl.h"
#include "zfsrEngineTestSupport.h"

namespace zf::test {
namespace {

std::vector<uint8_t> ReadFileBytes(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteFileBytes(const std::string& aPath, const std::vector<uint8_t>& aBytes) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(aBytes.data()), std::streamsize(aBytes.size()));
}

class JournalTest : public TEngineTest {
 protected:
  void SetUp() override {
    TEngineTest::SetUp();
    TablePath = Dir.FilePath("t.dvl7");
    JournalPath = Dir.FilePath("7.z$2");
    F = TzfBaseFile::Alloc(true, rtl::u16(TablePath), BM.get());
    F->fiZofrinVersion = 30900;
    F->fiMaxBlocks = 1u << 20;
    F->OpenFile(omReadWrite, smExclusive, false, true);
    TTestTrans t(BM.get());
    ASSERT_EQ(F->AddHeader(&t, {}, zfHeaderSignature2), 0u);
    TzfBlockAccess access(F.get(), nullptr, u"t", 0);
    std::unique_ptr<TzfBaseFileHeaderAccess> ha(access.HeaderAccess(&t, true));
    for (uint8_t fill : {0x10, 0x11}) {
      TzfReleaseMethod rm;
      PzfBlock p = ha->GetNewBlock(&t, 1, rm);
      std::memcpy(p, "TEST", 4);
      std::memset(p + 16, fill, F->fiBlockSizeBytes - 16);
      Blocks.push_back(zfGetThisBlock(p));
      rm(p);
    }
    ha.reset();
    t.Commit();
  }
  void TearDown() override {
    zfJournalCrashHook = {};
    zfJournalCheckCallback = {};
    CloseTable();
    TEngineTest::TearDown();
  }
  void CloseTable() {
    if (!F) return;
    BM->RemoveFile(F.get());
    F->CloseFile();
    F.reset();
  }
  // Opens the table again after CloseTable.
  void OpenTable() {
    F = TzfBaseFile::Alloc(true, rtl::u16(TablePath), BM.get());
    F->fiZofrinVersion = 30900;
    F->fiMaxBlocks = 1u << 20;
    F->OpenFile(omReadWrite, smExclusive, false, false);
    TzfReleaseMethod rm;
    PzfBlock b0 = nullptr;
    bool readOnly = false;
    ASSERT_EQ(BM->AddFile(F.get(), nullptr, {}, false, rm, b0, readOnly), 0u);
    rm(b0);
  }

  // A fail-safe commit that sets both blocks to aFill through a journal of aClass; the code it
  // raised (0: none). A commit stopped at a crash point is rolled back as the dying process's
  // memory would be lost, leaving the journal on disk.
  uint32_t FailSafeCommit(const TzfJournalEngineClass& aClass, uint8_t aFill) {
    TTestTrans t(BM.get());
    t.btJournal = aClass.Create(rtl::u16(JournalPath)).release();
    for (size_t i = 0; i < Blocks.size(); ++i) {
      TzfReleaseMethod rm;
      PzfBlock p = BM->GetBlock(F.get(), &t, Blocks[i], true, rm);
      std::memset(p + 16, aFill + int(i), F->fiBlockSizeBytes - 16);
      rm(p);
    }
    try {
      t.Commit();
    } catch (const EzfBaseException& e) {
      t.Rollback();
      return e.ErrorCode();
    }
    return 0;
  }
  void CrashAt(TzfJournalCrashPoint aPoint, int32_t aRecords = 0) {
    zfJournalCrashHook = [=](TzfJournalCrashPoint p, int32_t n) { return p == aPoint && n >= aRecords; };
  }
  // The first data byte of each block on disk.
  std::vector<uint8_t> Disk() {
    const std::vector<uint8_t> file = ReadFileBytes(TablePath);
    std::vector<uint8_t> out;
    for (TzfBlockNumber n : Blocks) out.push_back(file.size() > n * 4096 + 16 ? file[n * 4096 + 16] : 0);
    return out;
  }
  bool JournalExists() { return std::filesystem::exists(JournalPath); }
  // Runs the check of the folder, collecting what the callback hears.
  void Check(const TzfJournalEngineClass& aClass) {
    zfJournalCheckCallback = [this](TzfJournalCheckEvent e, const UnicodeString&, const UnicodeString&,
                                    const UnicodeString& aError, const UnicodeString& aFile) {
      Heard.push_back(rtl::IntToStr(int(e)) + u" " + rtl::ExtractFileName(aFile) + u" " + aError);
      return e == jceChooseImages;
    };
    Tzf1xJournalEngine::Check(aClass, u"Alias", rtl::u16(Dir.Path.string()));
  }

  TempDir Dir;
  std::string TablePath;
  std::string JournalPath;
  std::unique_ptr<TzfBaseFile> F;
  std::vector<TzfBlockNumber> Blocks;
  std::vector<UnicodeString> Heard;
};

// Offsets of the layout: the header, each file's file record with its facts, then the images.
constexpr size_t kHeader = 32;
constexpr size_t kRecordHeader = 280;
constexpr size_t kFacts = 40;
constexpr size_t kRecord = kRecordHeader + 4096;
constexpr size_t kFirstImage = kHeader + kRecordHeader + kFacts;  // the first image record of the journal

// Seals the record at aAt of journal aJ again with its check (under the header's value).
void Reseal(std::vector<uint8_t>& aJ, size_t aAt) {
  const bool fileRecord = aJ[aAt + 10] == 2;
  zfPutLE32(&aJ[aAt + 276], zfJournalRecordCheck(zfGetLE32(&aJ[16]), &aJ[aAt], &aJ[aAt + kRecordHeader],
                                                 fileRecord ? uint32_t(kFacts) : 4096));
}
void ResealHeader(std::vector<uint8_t>& aJ) { zfPutLE32(&aJ[20], zfJournalHeaderCheck(aJ.data())); }

TEST_F(JournalTest, RollbackJournalAsWrittenCellByCell) {
  const std::vector<uint8_t> before = ReadFileBytes(TablePath);
  CrashAt(TzfJournalCrashPoint::jcpRecord, 3);
  EXPECT_EQ(FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), 0x20), zfErrWriteErr);
  std::vector<uint8_t> j = ReadFileBytes(JournalPath);
  ASSERT_EQ(j.size(), kFirstImage + 2 * kRecord);
  EXPECT_EQ(std::vector<uint8_t>(j.begin(), j.begin() + kHeader), std::vector<uint8_t>(kHeader, 0))
      << "no header until the records are on the device";
  // The file record: the file's length in blocks and its block 0's LSN before the commit.
  std::vector<uint8_t> want(276, 0);
  std::memcpy(want.data(), "ZFJR", 4);
  want[4] = uint8_t(before.size() / 4096);
  want[9] = 0xFF;
  want[10] = 2;
  want[12] = 6;
  std::memcpy(want.data() + 13, "t.dvl7", 6);
  std::memcpy(want.data() + 268, before.data() + 8, 8);
  EXPECT_EQ(std::vector<uint8_t>(j.begin() + kHeader, j.begin() + kHeader + 276), want);
  // Its facts: the writer identity block 0 held (written when the file was made: this cache's),
  // the one the commit's block 0 carries, no unsynced mark kept through its write-out (a fail-safe
  // commit), whether the file it found was marked unsynced on the device (2), zeros.
  std::vector<uint8_t> facts(kFacts, 0);
  std::memcpy(facts.data(), before.data() + 200, 16);
  std::memcpy(facts.data() + 16, BM->WriterId().data(), 16);
  facts[32] = before[19] == kzfMarkUnsynced ? 2 : 0;
  EXPECT_EQ(std::vector<uint8_t>(j.begin() + kHeader + kRecordHeader, j.begin() + kFirstImage), facts);
  EXPECT_EQ(std::vector<uint8_t>(before.begin() + 200, before.begin() + 216),
            std::vector<uint8_t>(BM->WriterId().begin(), BM->WriterId().end()))
      << "block 0 names its writer at 200..215";
  EXPECT_NE(std::vector<uint8_t>(before.begin() + 200, before.begin() + 216), std::vector<uint8_t>(16, 0));
  for (size_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    const uint8_t* rec = j.data() + kFirstImage + r * kRecord;
    std::fill(want.begin(), want.end(), 0);
    std::memcpy(want.data(), "ZFJR", 4);
    want[4] = uint8_t(Blocks[r]);
    want[8] = 0;     // 4 KB blocks
    want[9] = 0xFF;  // a before-image
    want[12] = 6;
    std::memcpy(want.data() + 13, "t.dvl7", 6);
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + 276), want);
    EXPECT_EQ(std::vector<uint8_t>(rec + kRecordHeader, rec + kRecord),
              std::vector<uint8_t>(before.begin() + Blocks[r] * 4096, before.begin() + (Blocks[r] + 1) * 4096))
        << "the committed content as the file holds it";
  }
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x10, 0x11})) << "no table file was written";
  std::filesystem::remove(JournalPath);
  // Finalized, the header counts the records, and every check holds under its value. Block 0 comes
  // last: the commit puts it into the journal too (its write-out marks the file there).
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  EXPECT_EQ(FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), 0x20), zfErrWriteErr);
  j = ReadFileBytes(JournalPath);
  ASSERT_EQ(j.size(), kFirstImage + 3 * kRecord);
  EXPECT_EQ(std::string(j.begin(), j.begin() + 4), "ZFJH");
  EXPECT_EQ(zfGetLE32(j.data() + 4), 4u);
  EXPECT_EQ(zfGetLE32(j.data() + kFirstImage + 2 * kRecord + 4), 0u) << "block 0";
  EXPECT_EQ(zfGetLE32(j.data() + 8), 2u | 0x100u | 0x400u)
      << "before-images, written in one call with the header, file records with facts";
  EXPECT_EQ(zfGetLE32(j.data() + 12), 2u);
  EXPECT_EQ(zfGetLE32(j.data() + 20), zfJournalHeaderCheck(j.data()));
  const uint32_t nonce = zfGetLE32(j.data() + 16);
  EXPECT_EQ(zfGetLE32(j.data() + kHeader + 276),
            zfJournalRecordCheck(nonce, j.data() + kHeader, j.data() + kHeader + kRecordHeader, kFacts));
  for (size_t r = 0; r < 3; ++r) {
    const uint8_t* rec = j.data() + kFirstImage + r * kRecord;
    EXPECT_EQ(zfGetLE32(rec + 276), zfJournalRecordCheck(nonce, rec, rec + kRecordHeader, 4096)) << r;
  }
  // Another commit's value: none of its records check under it.
  std::filesystem::remove(JournalPath);
  EXPECT_EQ(FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), 0x20), zfErrWriteErr);
  EXPECT_NE(zfGetLE32(ReadFileBytes(JournalPath).data() + 16), nonce);
}

TEST_F(JournalTest, ACompleteCommitRemovesItsJournal) {
  EXPECT_EQ(FailSafeCommit(Tzf1xCommitJournalEngine::ClassInfo(), 0x20), 0u);
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x20, 0x21}));
  EXPECT_FALSE(JournalExists());
}

struct CrashCase {
  const char* Name;
  const TzfJournalEngineClass& (*Writer)();
  const TzfJournalEngineClass& (*Checker)();
  TzfJournalCrashPoint Point;
  int32_t Records;
  // The write-out was torn: the first block holds garbage on disk when the check runs.
  bool Torn;
  std::vector<uint8_t> After;
};

class JournalCrashTest : public JournalTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(JournalCrashTest, TheNextCheckRepairsTheTables) {
  const CrashCase& c = GetParam();
  CrashAt(c.Point, c.Records);
  const uint32_t code = FailSafeCommit(c.Writer(), 0x20);
  if (c.Point != TzfJournalCrashPoint::jcpBeforeDelete) {
    EXPECT_EQ(code, zfErrWriteErr);
    EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x10, 0x11})) << "the tables are written only after the journal";
  }
  ASSERT_TRUE(JournalExists());
  CloseTable();  // the process has gone
  zfJournalCrashHook = {};
  if (c.Torn) {
    std::vector<uint8_t> file = ReadFileBytes(TablePath);
    std::fill(file.begin() + Blocks[0] * 4096 + 16, file.begin() + Blocks[0] * 4096 + 2000, 0xEE);
    WriteFileBytes(TablePath, file);
  }
  Check(c.Checker());
  EXPECT_EQ(Disk(), c.After);
  EXPECT_FALSE(JournalExists());
}

const TzfJournalEngineClass& Both() { return Tzf1xJournalEngine::ClassInfo(); }
const TzfJournalEngineClass& Commit() { return Tzf1xCommitJournalEngine::ClassInfo(); }
const TzfJournalEngineClass& Rollback() { return Tzf1xRollbackJournalEngine::ClassInfo(); }

INSTANTIATE_TEST_SUITE_P(
    CrashPoints, JournalCrashTest,
    ::testing::Values(
        CrashCase{"CommitJournalWritten", &Commit, &Rollback, TzfJournalCrashPoint::jcpFinalized, 0, false, {0x20, 0x21}},
        CrashCase{"CommitJournalTornWriteOut", &Commit, &Rollback, TzfJournalCrashPoint::jcpFinalized, 0, true,
                  {0x20, 0x21}},
        CrashCase{"RollbackJournalTornWriteOut", &Rollback, &Commit, TzfJournalCrashPoint::jcpFinalized, 0, true,
                  {0x10, 0x11}},
        // Past its commit point: the journal no longer counts, whatever becomes of its removal.
        CrashCase{"RollbackJournalAfterTheWriteOut", &Rollback, &Rollback, TzfJournalCrashPoint::jcpBeforeDelete, 0,
                  false, {0x20, 0x21}},
        CrashCase{"BothImagesUnderCommitClass", &Both, &Commit, TzfJournalCrashPoint::jcpFinalized, 0, true, {0x20, 0x21}},
        CrashCase{"BothImagesUnderRollbackClass", &Both, &Rollback, TzfJournalCrashPoint::jcpFinalized, 0, true,
                  {0x10, 0x11}},
        CrashCase{"BothImagesCallbackChoosesAfterImages", &Both, &Both, TzfJournalCrashPoint::jcpFinalized, 0, true,
                  {0x20, 0x21}},
        CrashCase{"CommitJournalIncomplete", &Commit, &Commit, TzfJournalCrashPoint::jcpRecord, 1, false, {0x10, 0x11}},
        CrashCase{"RollbackJournalOnlyPrepared", &Rollback, &Rollback, TzfJournalCrashPoint::jcpPrepared, 0, false,
                  {0x10, 0x11}}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(JournalTest, NewBlocksKeepTheReplayInStep) {
  // A commit that allocates a block: its before-image record has no content and is skipped.
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  {
    TTestTrans t(BM.get());
    t.btJournal = Tzf1xJournalEngine::ClassInfo().Create(rtl::u16(JournalPath)).release();
    TzfBlockAccess access(F.get(), nullptr, u"t", 0);
    std::unique_ptr<TzfBaseFileHeaderAccess> ha(access.HeaderAccess(&t, true));
    TzfReleaseMethod rm;
    PzfBlock p = ha->GetNewBlock(&t, 1, rm);
    std::memcpy(p, "TEST", 4);
    std::memset(p + 16, 0x55, F->fiBlockSizeBytes - 16);
    Blocks.push_back(zfGetThisBlock(p));
    rm(p);
    ha.reset();
    PzfBlock q = BM->GetBlock(F.get(), &t, Blocks[1], true, rm);
    std::memset(q + 16, 0x66, F->fiBlockSizeBytes - 16);
    rm(q);
    EXPECT_THROW(t.Commit(), Ezf1xJournalEngineException);
    t.Rollback();
  }
  CloseTable();
  zfJournalCrashHook = {};
  const std::vector<uint8_t> j = ReadFileBytes(JournalPath);
  // The file record; block 0, the changed block and the new block, each with both images.
  ASSERT_EQ(j.size(), kFirstImage + 6 * kRecord);
  int noImage = 0;
  for (size_t r = 0; r < 6; ++r) noImage += j[kFirstImage + r * kRecord + 10];
  EXPECT_EQ(noImage, 1);
  Check(Tzf1xCommitJournalEngine::ClassInfo());
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x10, 0x66, 0x55}));
  EXPECT_FALSE(JournalExists());
}

// ---- damaged journals ----

// How CompleteJournals lists a damaged journal: not at all (no journal), or with its damage and
// the names of its whole records (Names).
struct DamageCase {
  const char* Name;
  std::function<void(std::vector<uint8_t>&)> Damage;
  const char16_t* Heard;  // the start of what the callback hears
  bool Listed;
  std::vector<UnicodeString> Names;
  // Records that could not be read may name any table file of the folder.
  bool AnyTable = false;
};

class JournalDamageTest : public JournalTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(JournalDamageTest, IsRefusedLeftInPlaceAndTouchesNoTable) {
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  ASSERT_EQ(FailSafeCommit(Tzf1xCommitJournalEngine::ClassInfo(), 0x20), zfErrWriteErr);
  CloseTable();
  zfJournalCrashHook = {};
  std::vector<uint8_t> j = ReadFileBytes(JournalPath);
  GetParam().Damage(j);
  WriteFileBytes(JournalPath, j);
  // The write-out begun: the table marked as journalled. Over an untouched table, a journal
  // written in one call and damaged is what a power loss before its sync leaves: stale.
  std::vector<uint8_t> marked = ReadFileBytes(TablePath);
  ASSERT_GT(marked.size(), size_t(kzfHdrHalfWritten));
  marked[kzfHdrHalfWritten] = kzfMarkJournalled;
  WriteFileBytes(TablePath, marked);
  // Another journal of the folder is still processed.
  const uint8_t incomplete[] = {'Z', 'F', 'J', 'H', 0, 0, 0, 0, 2, 0, 0, 0};
  WriteFileBytes(Dir.FilePath("3.z$2"), std::vector<uint8_t>(incomplete, incomplete + 12));
  const std::vector<uint8_t> table = ReadFileBytes(TablePath);
  Check(Tzf1xCommitJournalEngine::ClassInfo());
  EXPECT_EQ(ReadFileBytes(TablePath), table) << "not a byte of a table file changed";
  EXPECT_TRUE(JournalExists());
  EXPECT_EQ(ReadFileBytes(JournalPath), j);
  EXPECT_FALSE(std::filesystem::exists(Dir.FilePath("3.z$2")));
  ASSERT_EQ(Heard.size(), 2u);
  EXPECT_EQ(Heard[0], u"1 3.z$2 ");
  EXPECT_EQ(Heard[1].substr(0, std::char_traits<char16_t>::length(GetParam().Heard)), GetParam().Heard)
      << rtl::u8(Heard[1]);
  const std::vector<TzfCompleteJournal> listed = Tzf1xJournalEngine::CompleteJournals(rtl::u16(Dir.Path.string()));
  if (!GetParam().Listed) {
    EXPECT_TRUE(listed.empty());
    return;
  }
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].Damage.empty()) << "never listed as whole";
  EXPECT_EQ(listed[0].Targets, GetParam().Names) << rtl::u8(listed[0].Damage);
  EXPECT_EQ(listed[0].AnyTable, GetParam().AnyTable) << rtl::u8(listed[0].Damage);
}

// Record offsets: the file record at kHeader, the images from kFirstImage (an after-image each).
const std::vector<UnicodeString> kT{u"t.dvl7"};
void Rename(std::vector<uint8_t>& aJ, size_t aAt, const std::string& aName) {
  std::fill(&aJ[aAt + 12], &aJ[aAt + 268], 0);
  aJ[aAt + 12] = uint8_t(aName.size());
  std::memcpy(&aJ[aAt + 13], aName.data(), aName.size());
  Reseal(aJ, aAt);
}

INSTANTIATE_TEST_SUITE_P(
    Journals, JournalDamageTest,
    ::testing::Values(
        DamageCase{"NotAJournal", [](std::vector<uint8_t>& j) { std::memcpy(j.data(), "XXXX", 4); },
                   u"2 7.z$2 ZofrinDB: \"/", false, {}},
        DamageCase{"ShortHeader", [](std::vector<uint8_t>& j) { j.resize(6); }, u"2 7.z$2 ZofrinDB: \"/", true, {}, true},
        DamageCase{"HeaderFailsItsCheck", [](std::vector<uint8_t>& j) { j[8] = 7; }, u"2 7.z$2 ZofrinDB: \"/", true,
                   {}, true},
        DamageCase{"UnknownKindSealed",
                   [](std::vector<uint8_t>& j) {
                     j[8] = 7;
                     ResealHeader(j);
                   },
                   u"2 7.z$2 ZofrinDB: \"/", true, {}, true},
        DamageCase{"CountPastItsRecords",
                   [](std::vector<uint8_t>& j) {
                     j[4] += 1;
                     ResealHeader(j);
                   },
                   u"3 7.z$2 ZofrinDB: The journal \"/", true, kT, true},
        DamageCase{"CutToItsHeader", [](std::vector<uint8_t>& j) { j.resize(kHeader); },
                   u"3 7.z$2 ZofrinDB: The journal \"/", true, {}, true},
        DamageCase{"TruncatedInARecordHeader", [](std::vector<uint8_t>& j) { j.resize(kFirstImage + kRecord + 100); },
                   u"3 7.z$2 ZofrinDB: The journal \"/", true, kT, true},
        DamageCase{"TruncatedInAnImage",
                   [](std::vector<uint8_t>& j) { j.resize(kFirstImage + kRecord + kRecordHeader + 10); },
                   u"3 7.z$2 ZofrinDB: The journal \"/", true, kT, true},
        DamageCase{"TornImage", [](std::vector<uint8_t>& j) { std::fill(&j[kFirstImage + 512], &j[kFirstImage + 1024], 0); },
                   u"3 7.z$2 ZofrinDB: The journal", true, kT},
        DamageCase{"FirstRecordSignature", [](std::vector<uint8_t>& j) { j[kHeader] = 'X'; },
                   u"3 7.z$2 ZofrinDB: The journal", true, {}, true},
        DamageCase{"RecordSignature", [](std::vector<uint8_t>& j) { j[kFirstImage + kRecord] = 'X'; },
                   u"3 7.z$2 ZofrinDB: The journal", true, kT, true},
        DamageCase{"SizeCode", [](std::vector<uint8_t>& j) { j[kFirstImage + kRecord + 8] = 9; },
                   u"3 7.z$2 ZofrinDB: The journal", true, kT, true},
        DamageCase{"NameChangedUnsealed", [](std::vector<uint8_t>& j) { j[kFirstImage + 13] = 'X'; },
                   u"3 7.z$2 ZofrinDB: The journal", true, kT, true},
        // Records that check, but say what no commit writes.
        DamageCase{"AnImageOfAFileThatIsNotThere", [](std::vector<uint8_t>& j) { Rename(j, kFirstImage, "X.dvl7"); },
                   u"3 7.z$2 ZofrinDB: The journal", true, (std::vector<UnicodeString>{u"t.dvl7", u"X.dvl7"})},
        DamageCase{"AFileThatIsNotThere", [](std::vector<uint8_t>& j) { Rename(j, kHeader, "X.dvl7"); },
                   u"3 7.z$2 ZofrinDB: The journal", true, (std::vector<UnicodeString>{u"X.dvl7", u"t.dvl7"})},
        DamageCase{"DotDot", [](std::vector<uint8_t>& j) { Rename(j, kFirstImage, ".."); },
                   u"3 7.z$2 ZofrinDB: The journal", true, (std::vector<UnicodeString>{u"t.dvl7", u".."})},
        DamageCase{"TargetInAnotherFolder", [](std::vector<uint8_t>& j) { Rename(j, kFirstImage, "../t.dvl7"); },
                   u"3 7.z$2 ZofrinDB: The journal", true, kT},
        DamageCase{"LengthOfNoBlock",
                   [](std::vector<uint8_t>& j) {
                     zfPutLE32(&j[kHeader + 4], 0);
                     Reseal(j, kHeader);
                   },
                   u"3 7.z$2 ZofrinDB: The journal", true, kT},
        DamageCase{"LengthPastTheFile",
                   [](std::vector<uint8_t>& j) {
                     zfPutLE32(&j[kHeader + 4], 1000);
                     Reseal(j, kHeader);
                   },
                   u"3 7.z$2 ZofrinDB: The journal", true, kT},
        DamageCase{"DuplicateImage",
                   [](std::vector<uint8_t>& j) {
                     std::memcpy(&j[kFirstImage + kRecord + 4], &j[kFirstImage + 4], 4);
                     std::fill(&j[kFirstImage + kRecord + kRecordHeader], &j[kFirstImage + 2 * kRecord], 0);
                     Reseal(j, kFirstImage + kRecord);
                   },
                   u"3 7.z$2 ZofrinDB: The journal", true, kT},
        DamageCase{"BlockFarBeyondTheFile",
                   [](std::vector<uint8_t>& j) {
                     zfPutLE32(&j[kFirstImage + 4], 1000000);
                     Reseal(j, kFirstImage);
                   },
                   u"3 7.z$2 ZofrinDB: The journal", true, kT},
        DamageCase{"OlderLayout",
                   [](std::vector<uint8_t>& j) {
                     // Header and file record of the layout without checks: 12 and 268 bytes.
                     std::vector<uint8_t> old = {'Z', 'F', 'J', 'H', 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
                     for (size_t r = 0; r < 3; ++r) {
                       const size_t at = r == 0 ? kHeader : kFirstImage + (r - 1) * kRecord;
                       old.insert(old.end(), &j[at], &j[at + 268]);
                       if (r > 0) old.insert(old.end(), &j[at + kRecordHeader], &j[at + kRecord]);
                     }
                     j = old;
                   },
                   u"3 7.z$2 ZofrinDB: The journal", true, kT}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// A journal cut short in its records, beside a second table: its unread records may name that table
// unless the table's block 0 holds, unmarked, a later LSN under the writer identity the journal's
// whole file record names (a later commit of that writer left the file synced). A folder with no
// such table beside the one it names keeps it naming any table.
TEST_F(JournalTest, ACutJournalSparesOnlyATableALaterCommitOfItsWriterLeftUnmarked) {
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  ASSERT_EQ(FailSafeCommit(Tzf1xCommitJournalEngine::ClassInfo(), 0x20), zfErrWriteErr);
  CloseTable();
  zfJournalCrashHook = {};
  std::vector<uint8_t> j = ReadFileBytes(JournalPath);
  j.resize(kFirstImage + kRecord + 100);
  WriteFileBytes(JournalPath, j);
  const TzfLSN lsn = TzfLSN(zfGetLE64(&j[24]));
  // The write-out begun: the table marked as journalled (else the cut journal is one whose write
  // never ended before any table file was written: stale).
  std::vector<uint8_t> table = ReadFileBytes(TablePath);
  ASSERT_LT(zfGetBlockLSN(table.data()), lsn);
  table[kzfHdrHalfWritten] = kzfMarkJournalled;
  WriteFileBytes(TablePath, table);
  table[kzfHdrHalfWritten] = kzfMarkNone;
  const std::string other = Dir.FilePath("u.dvl7");
  const auto listed = [&] {
    const std::vector<TzfCompleteJournal> l = Tzf1xJournalEngine::CompleteJournals(rtl::u16(Dir.Path.string()));
    EXPECT_EQ(l.size(), 1u);
    if (l.size() == 1) {
      EXPECT_EQ(l[0].Targets, kT);
    }
    return l.size() == 1 && l[0].AnyTable;
  };
  EXPECT_TRUE(listed()) << "no other table";
  WriteFileBytes(Dir.FilePath("zfTrans.cfg"), {'c', 'f', 'g'});
  EXPECT_TRUE(listed()) << "beside a file that is no table file";
  struct Case {
    const char* Name;
    TzfLSN LSN;
    uint8_t Mark;
    bool OtherWriter;
    bool AnyTable;
  };
  for (const Case& c : {Case{"a later LSN of its writer, unmarked", lsn + 1, kzfMarkNone, false, false},
                        Case{"the journal's own LSN", lsn, kzfMarkNone, false, true},
                        Case{"the LSN its commit found", zfGetBlockLSN(table.data()), kzfMarkNone, false, true},
                        Case{"marked unsynced", lsn + 1, kzfMarkUnsynced, false, true},
                        Case{"marked half-written", lsn + 1, kzfMarkWriting, false, true},
                        Case{"marked journalled", lsn + 1, kzfMarkJournalled, false, true},
                        Case{"another writer", lsn + 1, kzfMarkNone, true, true}}) {
    std::vector<uint8_t> bytes = table;
    zfSetBlockLSN(bytes.data(), c.LSN);
    bytes[kzfHdrHalfWritten] = c.Mark;
    if (c.OtherWriter) bytes[kzfHdrWriterId] ^= 1;
    WriteFileBytes(other, bytes);
    EXPECT_EQ(listed(), c.AnyTable) << c.Name;
    // A third table that does not hold such a state keeps every table named.
    if (!c.AnyTable) {
      WriteFileBytes(Dir.FilePath("v.dvl7"), table);
      EXPECT_TRUE(listed()) << c.Name << ", beside a table untouched since before the commit";
      std::filesystem::remove(Dir.FilePath("v.dvl7"));
    }
  }
}

// A journal that is not complete, however short its first write was cut (a kill at that write
// leaves a 0-byte file), is removed by the check and never listed: nothing of its commit reached a
// table file. A file under the journal's name (such a journal, or one no check can read) never
// stops a fail-safe commit: its journal takes another name and the file stays as it is.
TEST_F(JournalTest, AnIncompleteJournalGoesAndATakenNameIsPassedBy) {
  const std::vector<uint8_t> header = {'Z', 'F', 'J', 'H', 0, 0, 0, 0, 2, 0, 0, 0};
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    bool Removed;
  } cases[] = {
      {"empty", {}, true},
      {"signature cut", {'Z', 'F'}, true},
      {"flag cut while 0", {'Z', 'F', 'J', 'H', 0, 0}, true},
      {"kind cut", {'Z', 'F', 'J', 'H', 0, 0, 0, 0, 2}, true},
      {"whole header, flag 0", header, true},
      {"zeros where the header belongs", std::vector<uint8_t>(kHeader + kRecord, 0), true},
      {"not a journal", {'X', 'Y', 'Z'}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileBytes(JournalPath, c.Bytes);
    EXPECT_TRUE(Tzf1xJournalEngine::CompleteJournals(rtl::u16(Dir.Path.string())).empty());
    Heard.clear();
    Check(Tzf1xRollbackJournalEngine::ClassInfo());
    EXPECT_EQ(JournalExists(), !c.Removed);
    ASSERT_EQ(Heard.size(), 1u);
    EXPECT_EQ(Heard[0].substr(0, 7), c.Removed ? u"1 7.z$2" : u"2 7.z$2") << rtl::u8(Heard[0]);
    // The commit's journal is named like the file left there: it takes the name beside it.
    WriteFileBytes(JournalPath, c.Bytes);
    ASSERT_EQ(FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), 0x30), 0u);
    EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x30, 0x31}));
    EXPECT_EQ(ReadFileBytes(JournalPath), c.Bytes) << "the file under the name is left as it was";
    EXPECT_FALSE(std::filesystem::exists(Dir.FilePath("7-2.z$2"))) << "the commit's journal went at its end";
  }
  // Every name beside it taken too but one.
  WriteFileBytes(JournalPath, {});
  WriteFileBytes(Dir.FilePath("7-2.z$2"), {});
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  EXPECT_EQ(FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), 0x40), zfErrWriteErr);
  zfJournalCrashHook = {};
  const std::vector<TzfCompleteJournal> listed = Tzf1xJournalEngine::CompleteJournals(rtl::u16(Dir.Path.string()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(rtl::u8(rtl::ExtractFileName(listed[0].File)), "7-3.z$2");
  EXPECT_TRUE(listed[0].Damage.empty());
}

// A commit whose write-out fails after its journal was finalized keeps the journal, so that the
// next check can repair the files the write-out left half written.
class JournalWriteOutTest : public TEngineTest {};

TEST_F(JournalWriteOutTest, AFailedWriteOutKeepsTheJournal) {
  TempDir dir;
  const UnicodeString name = dir.File("t.dvl7");
  TMemFile* f = NewTable(name.c_str());
  const std::vector<TzfBlockNumber> n = [&] {
    TTestTrans t(BM.get());
    auto r = Allocate(f, &t, 2, 0x10);
    t.Commit();
    return r;
  }();
  TTestTrans t(BM.get());
  t.btJournal = Tzf1xCommitJournalEngine::ClassInfo().Create(dir.File("5.z$2")).release();
  Poke(f, &t, n[0], 0x20);
  Poke(f, &t, n[1], 0x21);
  f->FailWritesAfter = 1;
  EXPECT_THROW(t.Commit(), EzfBaseException);
  ASSERT_TRUE(std::filesystem::exists(dir.FilePath("5.z$2")));
  EXPECT_EQ(zfGetLE32(ReadFileBytes(dir.FilePath("5.z$2")).data() + 4), 4u)
      << "a file record and three images (block 0 too)";
}

// A complete journal names its table files; while another open holds one of them the check
// leaves the journal and every file as they are (and says why), and replays it once they are free.
// An incomplete journal is never listed.
TEST_F(JournalTest, ACompleteJournalNamesItsFilesAndWaitsUntilTheyAreFree) {
  CrashAt(TzfJournalCrashPoint::jcpRecord, 1);
  EXPECT_EQ(FailSafeCommit(Tzf1xCommitJournalEngine::ClassInfo(), 0x20), zfErrWriteErr);
  EXPECT_TRUE(Tzf1xJournalEngine::CompleteJournals(rtl::u16(Dir.Path.string())).empty()) << "incomplete";
  std::filesystem::remove(JournalPath);
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  EXPECT_EQ(FailSafeCommit(Tzf1xCommitJournalEngine::ClassInfo(), 0x20), zfErrWriteErr);
  zfJournalCrashHook = {};
  const std::vector<TzfCompleteJournal> listed = Tzf1xJournalEngine::CompleteJournals(rtl::u16(Dir.Path.string()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(rtl::u8(rtl::ExtractFileName(listed[0].File)), "7.z$2");
  EXPECT_EQ(listed[0].Targets, std::vector<UnicodeString>{u"t.dvl7"});
  std::map<UnicodeString, UnicodeString> failures;
  Tzf1xJournalEngine::Check(Tzf1xCommitJournalEngine::ClassInfo(), u"Alias", rtl::u16(Dir.Path.string()), &failures);
  EXPECT_TRUE(JournalExists());
  EXPECT_EQ(failures.size(), 1u) << "the table file is held by this fixture's open";
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x10, 0x11}));
  CloseTable();
  failures.clear();
  Tzf1xJournalEngine::Check(Tzf1xCommitJournalEngine::ClassInfo(), u"Alias", rtl::u16(Dir.Path.string()), &failures);
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(JournalExists());
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x20, 0x21}));
  EXPECT_TRUE(Tzf1xJournalEngine::CompleteJournals(rtl::u16(Dir.Path.string())).empty());
}

// A table file without a write permission bit opens for reading only: the replay says so and
// leaves the journal, and replays it once the file may be written.
TEST_F(JournalTest, AJournalWaitsForATableFileWithoutWritePermission) {
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  ASSERT_EQ(FailSafeCommit(Tzf1xCommitJournalEngine::ClassInfo(), 0x20), zfErrWriteErr);
  zfJournalCrashHook = {};
  CloseTable();
  std::filesystem::permissions(TablePath, std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                              std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  std::map<UnicodeString, UnicodeString> failures;
  Tzf1xJournalEngine::Check(Tzf1xCommitJournalEngine::ClassInfo(), u"Alias", rtl::u16(Dir.Path.string()), &failures);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures.begin()->second.find(u"no write permission"), UnicodeString::npos)
      << rtl::u8(failures.begin()->second);
  EXPECT_TRUE(JournalExists());
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x10, 0x11}));
  std::filesystem::permissions(TablePath, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  failures.clear();
  Tzf1xJournalEngine::Check(Tzf1xCommitJournalEngine::ClassInfo(), u"Alias", rtl::u16(Dir.Path.string()), &failures);
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(JournalExists());
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x20, 0x21}));
}

// A fail-safe commit with no block of a table file to journal finalizes no journal: a complete
// journal always holds a record, so one without is known to be cut short.
TEST_F(JournalTest, ACommitWithNothingToJournalLeavesNoJournal) {
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  TTestTrans t(BM.get());
  t.btJournal = Tzf1xRollbackJournalEngine::ClassInfo().Create(rtl::u16(JournalPath)).release();
  EXPECT_THROW(t.Commit(), Ezf1xJournalEngineException);
  t.Rollback();
  EXPECT_FALSE(JournalExists());
  zfJournalCrashHook = {};
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x10, 0x11}));
}

// A journal file without a byte (its process stopped between making it and writing its header)
// was never complete: the check removes it as it removes an incomplete one; one cut inside its
// header stays (it may be a complete one, damaged).
TEST_F(JournalTest, AnEmptyJournalIsRemovedByTheCheck) {
  WriteFileBytes(Dir.FilePath("4.z$2"), {});
  WriteFileBytes(Dir.FilePath("5.z$2"), {'Z', 'F', 'J', 'H', 1, 0});
  Check(Tzf1xCommitJournalEngine::ClassInfo());
  EXPECT_FALSE(std::filesystem::exists(Dir.FilePath("4.z$2")));
  EXPECT_TRUE(std::filesystem::exists(Dir.FilePath("5.z$2")));
  ASSERT_EQ(Heard.size(), 2u);
  EXPECT_EQ(Heard[0], u"1 4.z$2 ");
  EXPECT_EQ(Heard[1].substr(0, 8), u"2 5.z$2 ");
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x10, 0x11}));
}

// A journal waiting for replay under the name a new commit's journal would take stays as it is: the
// new journal takes the name beside it. (The folder refuses every table a complete journal names
// before a commit could reach it, sfJournalRefusal.)
TEST_F(JournalTest, APendingJournalIsNeverOverwritten) {
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  ASSERT_EQ(FailSafeCommit(Tzf1xCommitJournalEngine::ClassInfo(), 0x20), zfErrWriteErr);
  zfJournalCrashHook = {};
  const std::vector<uint8_t> pending = ReadFileBytes(JournalPath);
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  EXPECT_EQ(FailSafeCommit(Tzf1xCommitJournalEngine::ClassInfo(), 0x30), zfErrWriteErr);
  zfJournalCrashHook = {};
  EXPECT_EQ(ReadFileBytes(JournalPath), pending);
  const std::vector<TzfCompleteJournal> listed = Tzf1xJournalEngine::CompleteJournals(rtl::u16(Dir.Path.string()));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(rtl::u8(rtl::ExtractFileName(listed[0].File)), "7-2.z$2");
  EXPECT_EQ(rtl::u8(rtl::ExtractFileName(listed[1].File)), "7.z$2");
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x10, 0x11}));
}

// A cipher for the journal of an encrypted table: every byte but a 16-byte trailer plus the block's
// randomizer, the trailer 0xA5.
class TAddEngine : public TzfBaseEncryptionEngine {
 public:
  static const TzfEncryptionEngineClass& ClassInfo() { return zfEncryptionEngineClassOf<TAddEngine>(u"TAddEngine"); }
  const TzfEncryptionEngineClass& ClassType() const override { return ClassInfo(); }
  static uint32_t beeReservedSpacePerBlock(TzfBlockSize) { return 16; }
  static uint32_t CreateInstance(const rtl::UnicodeString&, const TzfUnicodeStrings&, PzfByteArray, bool, bool,
                                 std::unique_ptr<TzfBaseEncryptionEngine>& aEngine) {
    return zfEncryptionCreateGuarded([] { return new TAddEngine(); }, aEngine);
  }
  void CodeBlock(const uint8_t* aIn, uint8_t* aOut, uint32_t aLen, uint32_t aRandomizer) override {
    for (uint32_t i = 0; i < aLen - 16; ++i) aOut[i] = uint8_t(aIn[i] + uint8_t(aRandomizer >> 12));
    std::memset(aOut + aLen - 16, 0xA5, 16);
  }
  void DecodeBlock(uint8_t* aBlock, uint32_t aLen, uint32_t aRandomizer) override {
    for (uint32_t i = 0; i < aLen - 16; ++i) aBlock[i] = uint8_t(aBlock[i] - uint8_t(aRandomizer >> 12));
  }
};

TEST_F(JournalWriteOutTest, ImagesOfAnEncryptedTableAreStoredAsTheFileStoresThem) {
  TzfBaseEncryptionEngine::Register(TAddEngine::ClassInfo(), u"TestAdd", false, 0);
  TempDir dir;
  const UnicodeString name = dir.File("e.dvl7");
  TzfBlockNumber n = 0;
  auto open = [&](bool aCreate) {
    std::unique_ptr<TzfBaseFile> f = TzfBaseFile::Alloc(true, name, BM.get());
    f->fiZofrinVersion = 30900;
    f->fiMaxBlocks = 1u << 20;
    f->fiEncryptionEngineName = u"TestAdd";
    f->OpenFile(omReadWrite, smExclusive, false, aCreate);
    if (!aCreate) {
      TzfReleaseMethod rm;
      PzfBlock b0 = nullptr;
      bool ro = false;
      EXPECT_EQ(BM->AddFile(f.get(), nullptr, {}, false, rm, b0, ro), 0u);
      rm(b0);
    }
    return f;
  };
  {
    std::unique_ptr<TzfBaseFile> f = open(true);
    {
      TTestTrans t(BM.get());
      ASSERT_EQ(f->AddHeader(&t, {}, zfHeaderSignature2), 0u);
      TzfBlockAccess access(f.get(), nullptr, u"e", 0);
      std::unique_ptr<TzfBaseFileHeaderAccess> ha(access.HeaderAccess(&t, true));
      TzfReleaseMethod rm;
      PzfBlock p = ha->GetNewBlock(&t, 1, rm);
      std::memcpy(p, "TEST", 4);
      std::memset(p + 16, 0x10, f->fiBlockSizeBytes - 16);
      n = zfGetThisBlock(p);
      rm(p);
      ha.reset();
      t.Commit();
    }
    zfJournalCrashHook = [](TzfJournalCrashPoint p, int32_t) { return p == TzfJournalCrashPoint::jcpFinalized; };
    TTestTrans t(BM.get());
    t.btJournal = Tzf1xCommitJournalEngine::ClassInfo().Create(dir.File("9.z$2")).release();
    TzfReleaseMethod rm;
    PzfBlock p = BM->GetBlock(f.get(), &t, n, true, rm);
    std::memset(p + 16, 0x20, f->fiBlockSizeBytes - 16);
    rm(p);
    EXPECT_THROW(t.Commit(), Ezf1xJournalEngineException);
    t.Rollback();
    zfJournalCrashHook = {};
    BM->RemoveFile(f.get());
    f->CloseFile();
  }
  const std::vector<uint8_t> j = ReadFileBytes(dir.FilePath("9.z$2"));
  ASSERT_EQ(j.size(), kFirstImage + 2 * kRecord) << "the block and block 0";
  EXPECT_EQ(j[kFirstImage + kRecordHeader + 16], uint8_t(0x20 + uint8_t((n * 4096) >> 12))) << "the image is enciphered";
  EXPECT_EQ(j[kFirstImage + kRecordHeader + 4095], 0xA5);
  Tzf1xJournalEngine::Check(Tzf1xCommitJournalEngine::ClassInfo(), u"A", rtl::u16(dir.Path.string()));
  EXPECT_FALSE(std::filesystem::exists(dir.FilePath("9.z$2")));
  std::unique_ptr<TzfBaseFile> g = open(false);
  TzfBlockAccess access(g.get(), nullptr, u"e", 0);
  TzfReleaseMethod rm;
  PzfBlock p = access.GetBlock(nullptr, n, 1, false, rm);
  EXPECT_EQ(p[16], 0x20) << "the replayed image reads back deciphered";
  rm(p);
  BM->RemoveFile(g.get());
  g->CloseFile();
  TzfBaseEncryptionEngine::Unregister(TAddEngine::ClassInfo());
}

TEST_F(JournalTest, CheckOfAMissingFolderAndTheStartUpSetting) {
  EXPECT_EQ(RaisedCode([] { Tzf1xJournalEngine::Check(Tzf1xRollbackJournalEngine::ClassInfo(), u"A", u"/no/such/folder"); }),
            zfErrDirNotExists);
  EXPECT_EQ(zfJournalEngineClassSetting, &Tzf1xRollbackJournalEngine::ClassInfo());
  EXPECT_EQ(zfFindJournalEngineClass(u"TZF1XCOMMITJOURNALENGINE"), &Tzf1xCommitJournalEngine::ClassInfo());
}

// Runs once, at the lock of the next journal file made, before the lock is taken: what another
// thread of the process may do between the journal's creation and its lock.
std::function<void()> gBeforeJournalLock;

int FlockAfterHook(int aFd, int aOperation) {
  if (gBeforeJournalLock && (aOperation & LOCK_EX)) {
    char link[PATH_MAX] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(aFd);
    const ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
    const std::string path(link, n > 0 ? size_t(n) : 0);
    if (path.size() > 4 && path.substr(path.size() - 4) == ".z$2") {
      const std::function<void()> hook = std::move(gBeforeJournalLock);
      gBeforeJournalLock = nullptr;
      hook();
    }
  }
  return zfSystemFileCalls().Flock(aFd, aOperation);
}

// The folder's check runs (from another thread of the process) just after a commit made its
// journal and before it locked it: the check finds an empty file and removes it as a journal left
// incomplete. The commit never writes its journal into a file that is gone: the journal it
// finalizes is on disk under its name.
TEST_F(JournalTest, ACheckBetweenAJournalsCreationAndItsLockLeavesTheCommitAJournal) {
  TzfFileSystemCalls calls = zfSystemFileCalls();
  calls.Flock = &FlockAfterHook;
  zfSetFileSystemCalls(&calls);
  gBeforeJournalLock = [this] { Check(Tzf1xRollbackJournalEngine::ClassInfo()); };
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  EXPECT_EQ(FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), 0x50), zfErrWriteErr);
  zfJournalCrashHook = {};
  zfSetFileSystemCalls(nullptr);
  EXPECT_FALSE(gBeforeJournalLock) << "the check ran";
  gBeforeJournalLock = nullptr;
  const std::vector<TzfCompleteJournal> listed = Tzf1xJournalEngine::CompleteJournals(rtl::u16(Dir.Path.string()));
  ASSERT_EQ(listed.size(), 1u) << "the finalized journal is on disk";
  EXPECT_TRUE(listed[0].Damage.empty()) << rtl::u8(listed[0].Damage);
  // The next check replays it: the tables are as before the commit.
  Check(Tzf1xRollbackJournalEngine::ClassInfo());
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x10, 0x11}));
}

// ---- what reaches the device, and journals left by a power loss ----

// The file operations of the journal and the table, in order: "write <file> <offset> <bytes>",
// "sync <file>" (a folder by its name), "unlink <file>".
std::vector<std::string> gOps;
std::string FdName(int aFd) {
  char link[PATH_MAX] = {};
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(aFd)).c_str(), link, sizeof link - 1);
  return std::filesystem::path(std::string(link, n > 0 ? size_t(n) : 0)).filename().string();
}
ssize_t LoggedPWrite(int aFd, const void* aBuffer, size_t aCount, off_t aOffset) {
  gOps.push_back("write " + FdName(aFd) + " " + std::to_string(aOffset) + " " + std::to_string(aCount));
  return zfSystemFileCalls().PWrite(aFd, aBuffer, aCount, aOffset);
}
int LoggedSync(int aFd) {
  gOps.push_back("sync " + FdName(aFd));
  return zfSystemFileCalls().FDataSync(aFd);
}
int LoggedUnlink(const char* aPath) {
  gOps.push_back("unlink " + std::filesystem::path(aPath).filename().string());
  return zfSystemFileCalls().Unlink(aPath);
}

class JournalDeviceTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    Calls = zfSystemFileCalls();
    Calls.PWrite = &LoggedPWrite;
    Calls.FDataSync = &LoggedSync;
    Calls.Unlink = &LoggedUnlink;
  }
  void TearDown() override {
    zfSetFileSystemCalls(nullptr);
    JournalTest::TearDown();
  }
  void Record(const std::function<void()>& aRun) {
    gOps.clear();
    zfSetFileSystemCalls(&Calls);
    aRun();
    zfSetFileSystemCalls(nullptr);
  }
  // Where aOp first stands in the log at or after aFrom (npos: nowhere).
  size_t Find(const std::string& aOp, size_t aFrom = 0) {
    for (size_t i = aFrom; i < gOps.size(); ++i)
      if (gOps[i] == aOp) return i;
    return std::string::npos;
  }
  size_t FindFirst(const std::string& aPrefix) {
    for (size_t i = 0; i < gOps.size(); ++i)
      if (gOps[i].rfind(aPrefix, 0) == 0) return i;
    return std::string::npos;
  }
  std::string Log() {
    std::string out;
    for (const std::string& op : gOps) out += op + "\n";
    return out;
  }
  TzfFileSystemCalls Calls;
};

// A fail-safe commit: the header counting the records written with them in one call, synced with
// the folder, before the first write to the table; the table synced; then the count cleared by a synced write
// before the commit answers. The unlink that follows needs no sync: lost, it leaves a journal that
// no longer counts. A replay does the same before it removes the journal it applied.
TEST_F(JournalDeviceTest, TheCommitPointIsOnTheDeviceBeforeTheCommitAnswers) {
  const std::string folder = Dir.Path.filename().string();
  Record([&] { ASSERT_EQ(FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), 0x20), 0u); });
  const size_t header = FindFirst("write 7.z$2 ");
  ASSERT_NE(header, std::string::npos) << Log();
  EXPECT_EQ(gOps[header].rfind("write 7.z$2 0 ", 0), 0u) << "the header first, the records with it\n" << Log();
  EXPECT_NE(gOps[header], "write 7.z$2 0 32") << "the records with the header\n" << Log();
  const size_t headerSynced = Find("sync 7.z$2", header);
  const size_t folderSynced = Find("sync " + folder, header);
  const size_t firstTableWrite = FindFirst("write t.dvl7");
  EXPECT_LT(headerSynced, firstTableWrite) << Log();
  EXPECT_LT(folderSynced, firstTableWrite) << Log();
  const size_t tableSynced = Find("sync t.dvl7", firstTableWrite);
  const size_t cleared = Find("write 7.z$2 4 4", firstTableWrite);
  ASSERT_NE(cleared, std::string::npos) << Log();
  EXPECT_LT(tableSynced, cleared) << Log();
  EXPECT_NE(Find("sync 7.z$2", cleared), std::string::npos) << "the cleared count synced\n" << Log();
  EXPECT_FALSE(JournalExists());
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x20, 0x21}));

  // A replay: the tables synced, the count cleared and synced, then the journal unlinked.
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  ASSERT_EQ(FailSafeCommit(Tzf1xCommitJournalEngine::ClassInfo(), 0x30), zfErrWriteErr);
  zfJournalCrashHook = {};
  CloseTable();
  Record([&] { Check(Tzf1xCommitJournalEngine::ClassInfo()); });
  const size_t replaySynced = Find("sync t.dvl7");
  const size_t replayCleared = Find("write 7.z$2 4 4");
  const size_t unlinked = Find("unlink 7.z$2");
  ASSERT_NE(replayCleared, std::string::npos) << Log();
  EXPECT_LT(replaySynced, replayCleared) << Log();
  EXPECT_LT(Find("sync 7.z$2", replayCleared), unlinked) << Log();
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x30, 0x31}));
}

// The commit point's sync fails (the journal's third), with EIO or ENOSPC: whether the cleared
// count is on the device is unknown. The commit answers done only once the journal's name is gone
// from the device (unlinked, the folder synced); when that folder sync fails too, the commit fails
// with the error. Either way the table file holds the commit, and a check of the folder, as the
// next process runs it, keeps it.
int gFailJournalSync = 0;     // the n-th sync of the journal fails (0: none)
int gJournalSyncs = 0;
bool gFailFolderSyncAfter = false;
int gSyncErrno = EIO;
int FailingSync(int aFd) {
  const std::string name = FdName(aFd);
  gOps.push_back("sync " + name);
  const bool journal = std::filesystem::path(name).extension() == ".z$2";
  if (journal && ++gJournalSyncs == gFailJournalSync) {
    errno = gSyncErrno;
    return -1;
  }
  if (!journal && gFailFolderSyncAfter && gJournalSyncs >= gFailJournalSync && name != "t.dvl7") {
    errno = EIO;
    return -1;
  }
  return zfSystemFileCalls().FDataSync(aFd);
}

TEST_F(JournalDeviceTest, AFailedSyncOfTheCommitPointEndsTheCommitOnlyWhereTheDeviceIsKnown) {
  const std::string folder = Dir.Path.filename().string();
  Calls.FDataSync = &FailingSync;
  // A failed commit leaves its file refused until it is closed: it comes last.
  const struct {
    int Errno;
    bool FolderFails;
  } cases[] = {{EIO, false}, {ENOSPC, false}, {EIO, true}};
  uint8_t fill = 0x20;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Errno) + (c.FolderFails ? ", the folder's sync fails too" : ""));
    gFailJournalSync = 2;  // the commit point's
    gJournalSyncs = 0;
    gSyncErrno = c.Errno;
    gFailFolderSyncAfter = c.FolderFails;
    uint32_t code = 0;
    Record([&] { code = FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), fill); });
    gFailJournalSync = 0;
    gFailFolderSyncAfter = false;
    EXPECT_EQ(gJournalSyncs, 2) << Log();
    const size_t unlinked = Find("unlink 7.z$2");
    ASSERT_NE(unlinked, std::string::npos) << Log();
    EXPECT_NE(Find("sync " + folder, unlinked), std::string::npos) << "the removal synced\n" << Log();
    EXPECT_EQ(code, c.FolderFails ? zfErrWriteErr : 0u) << Log();
    EXPECT_FALSE(JournalExists());
    EXPECT_EQ(Disk(), (std::vector<uint8_t>{fill, uint8_t(fill + 1)}));
    fill = uint8_t(fill + 0x10);
  }
  CloseTable();
  Check(Tzf1xRollbackJournalEngine::ClassInfo());
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{uint8_t(fill - 0x10), uint8_t(fill - 0x10 + 1)})) << "the check keeps the commit";
}

// The write of the cleared count itself fails (the disk full, or EIO): nothing changed on the
// device, the journal counts whole. The commit fails with the error, as any commit whose write
// fails, and keeps its journal; the check of the folder replays it: a rollback journal puts the
// table back as before the commit, a commit journal brings it forward.
ssize_t gClearErrno = 0;
ssize_t FailingClear(int aFd, const void* aBuffer, size_t aCount, off_t aOffset) {
  gOps.push_back("write " + FdName(aFd) + " " + std::to_string(aOffset) + " " + std::to_string(aCount));
  if (gClearErrno && aOffset == 4 && aCount == 4 && std::filesystem::path(FdName(aFd)).extension() == ".z$2") {
    errno = int(gClearErrno);
    return -1;
  }
  return zfSystemFileCalls().PWrite(aFd, aBuffer, aCount, aOffset);
}

TEST_F(JournalDeviceTest, AFailedWriteOfTheCommitPointFailsTheCommitAndKeepsItsJournal) {
  Calls.PWrite = &FailingClear;
  const struct {
    int Errno;
    const TzfJournalEngineClass* Class;
    bool Forward;  // the check brings the table to the commit
  } cases[] = {{ENOSPC, &Tzf1xRollbackJournalEngine::ClassInfo(), false},
               {EIO, &Tzf1xRollbackJournalEngine::ClassInfo(), false},
               {ENOSPC, &Tzf1xCommitJournalEngine::ClassInfo(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Errno) + (c.Forward ? ", commit journal" : ", rollback journal"));
    const std::vector<uint8_t> before = Disk();
    gClearErrno = c.Errno;
    uint32_t code = 0;
    Record([&] { code = FailSafeCommit(*c.Class, 0x40); });
    gClearErrno = 0;
    EXPECT_EQ(code, zfErrWriteErr) << Log();
    EXPECT_EQ(Find("unlink 7.z$2"), std::string::npos) << Log();
    EXPECT_TRUE(JournalExists());
    CloseTable();
    Check(*c.Class);
    EXPECT_FALSE(JournalExists());
    const std::vector<uint8_t> after{0x40, 0x41};
    EXPECT_EQ(Disk(), c.Forward ? after : before);
    OpenTable();
  }
}

// A complete journal over its table file as a restore, a copy, a later commit or a sync may leave
// block 0 (its LSN, its writer identity, its mark): replayed over the states its commit found or
// left; stale (removed) over a later state of the same writer, or over what it left synced since
// (the unsynced mark its facts say the file carried, cleared); set aside over a file of another
// writer or an older state without a mark, refusing nothing; damaged over an older marked state
// (writes of earlier commits lost).
TEST_F(JournalTest, AJournalIsJudgedByTheStateItsFileHolds) {
  enum TOutcome { oReplayed, oStale, oSetAside, oDamaged };
  struct TCase {
    const char* Name;
    int64_t LSN;       // block 0's LSN: 0 as the commit found it, 1 as it left it, else found + this
    bool OtherWriter;  // block 0 names another writer
    uint8_t Mark;      // block 0's mark byte
    bool UnsyncedFact; // the journal's facts say the file carried the unsynced mark through the write-out
    TOutcome Outcome;
  } cases[] = {
      {"as found", 0, false, 0, false, oReplayed},
      {"as left", 1, false, 0, false, oReplayed},
      {"as left, still marked unsynced", 1, false, 2, true, oReplayed},
      {"as left, synced and unmarked since", 1, false, 0, true, oStale},
      {"a later LSN of the same writer", 7, false, 0, false, oStale},
      {"another writer at the LSN found", 0, true, 0, false, oSetAside},
      {"another writer at the LSN left", 1, true, 0, false, oSetAside},
      {"another writer at a later LSN", 7, true, 0, false, oSetAside},
      {"an older LSN of the writer it found, unmarked (a restore)", -1, false, 0, false, oSetAside},
      {"an older LSN of the writer it found, marked (writes lost)", -1, false, 2, false, oDamaged},
  };
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  ASSERT_EQ(FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), 0x20), zfErrWriteErr);
  zfJournalCrashHook = {};
  CloseTable();
  const std::vector<uint8_t> journal = ReadFileBytes(JournalPath), table = ReadFileBytes(TablePath);
  const uint64_t found = zfGetLE64(&journal[kHeader + 268]), left = std::max(found, zfGetLE64(&journal[24]));
  ASSERT_EQ(found, zfGetLE64(&table[8]));
  ASSERT_GT(left, found);
  const std::string aside = JournalPath + ".aside";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> t = table, j = journal;
    // Block 0 with the commit's blocks as found (a rollback journal's replay leaves them so).
    zfPutLE64(&t[8], c.LSN == 0 ? found : c.LSN == 1 ? left : uint64_t(int64_t(found) + c.LSN));
    if (c.OtherWriter) t[205] ^= 0x81;
    t[19] = c.Mark;
    if (c.Mark == 2) std::fill(&t[184], &t[200], 0x3C);
    WriteFileBytes(TablePath, t);
    if (c.UnsyncedFact) {
      j[kHeader + kRecordHeader + 32] = 1;
      Reseal(j, kHeader);
    }
    WriteFileBytes(JournalPath, j);
    std::filesystem::remove(aside);
    const auto listed = Tzf1xJournalEngine::CompleteJournals(rtl::u16(Dir.Path.string()));
    EXPECT_EQ(listed.size(), c.Outcome == oReplayed || c.Outcome == oDamaged ? 1u : 0u);
    if (!listed.empty()) {
      EXPECT_EQ(listed[0].Damage.empty(), c.Outcome == oReplayed) << rtl::u8(listed[0].Damage);
    }
    Check(Tzf1xRollbackJournalEngine::ClassInfo());
    EXPECT_EQ(JournalExists(), c.Outcome == oDamaged);
    EXPECT_EQ(std::filesystem::exists(aside), c.Outcome == oSetAside);
    EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x10, 0x11})) << "the file as it stood, or put back as it was";
    if (c.Outcome != oReplayed) {
      const std::vector<uint8_t> now = ReadFileBytes(TablePath);
      EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.begin() + 4096), std::vector<uint8_t>(t.begin(), t.begin() + 4096))
          << "block 0 untouched";
    }
  }
}

// A complete journal whose clearing a power loss lost, after a later commit wrote its table file
// (block 0 holds a later LSN): it is stale and removed, never applied and never a reason to refuse
// the table.
TEST_F(JournalTest, AJournalOverNewerDataIsStaleAndRemoved) {
  std::vector<uint8_t> kept;
  zfJournalCrashHook = [&](TzfJournalCrashPoint aPoint, int32_t) {
    if (aPoint == TzfJournalCrashPoint::jcpFinalized) kept = ReadFileBytes(JournalPath);
    return false;
  };
  ASSERT_EQ(FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), 0x20), 0u);
  zfJournalCrashHook = {};
  ASSERT_FALSE(kept.empty());
  ASSERT_EQ(FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), 0x30), 0u);
  WriteFileBytes(JournalPath, kept);
  CloseTable();
  EXPECT_TRUE(Tzf1xJournalEngine::CompleteJournals(rtl::u16(Dir.Path.string())).empty()) << "refuses nothing";
  Check(Tzf1xRollbackJournalEngine::ClassInfo());
  EXPECT_FALSE(JournalExists());
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x30, 0x31})) << "the later commit stands";
}

// Two complete journals (a commit whose clearing was lost, then a commit stopped in its write-out)
// are replayed newest first, whatever their names: each puts back what the next older one left,
// and the files hold the state before both. (Oldest first, the older images would go back under
// the newer commit's.)
TEST_F(JournalTest, TwoJournalsAreReplayedNewestFirst) {
  std::vector<uint8_t> first;
  zfJournalCrashHook = [&](TzfJournalCrashPoint aPoint, int32_t) {
    if (aPoint == TzfJournalCrashPoint::jcpFinalized) first = ReadFileBytes(JournalPath);
    return false;
  };
  ASSERT_EQ(FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), 0x20), 0u);
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  ASSERT_EQ(FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), 0x30), zfErrWriteErr);
  zfJournalCrashHook = {};
  CloseTable();
  // "10.z$2" sorts before "7.z$2" as text.
  WriteFileBytes(Dir.FilePath("10.z$2"), first);
  std::vector<uint8_t> file = ReadFileBytes(TablePath);
  std::fill(file.begin() + Blocks[0] * 4096 + 16, file.begin() + Blocks[0] * 4096 + 4096, 0x30);
  WriteFileBytes(TablePath, file);
  EXPECT_EQ(Tzf1xJournalEngine::CompleteJournals(rtl::u16(Dir.Path.string())).size(), 2u);
  Check(Tzf1xRollbackJournalEngine::ClassInfo());
  EXPECT_FALSE(std::filesystem::exists(Dir.FilePath("10.z$2")));
  EXPECT_FALSE(JournalExists());
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x10, 0x11}));
}

// A journal its writer holds locked may be rewritten while it is read: it is never listed as
// damaged (a whole one is listed: its commit is being written out). Once no one holds it, it is.
// A file with zeros where the header belongs (a header that never reached the device) is removed
// by the check once no one holds it.
// Another process that lists the folder's journals holds each for a moment (a shared lock, to see
// whether its writer holds it): a fail-safe commit whose new journal it holds just then is not
// failed for it; the journal is locked once the other lets it go.
int gBusyLocks = 0;
int BusyOnceFlock(int aFd, int aOperation) {
  std::error_code ec;
  const std::string path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(aFd), ec).string();
  if (gBusyLocks > 0 && (aOperation & LOCK_EX) && path.find(".z$2") != std::string::npos) {
    --gBusyLocks;
    errno = EWOULDBLOCK;
    return -1;
  }
  return zfSystemFileCalls().Flock(aFd, aOperation);
}

TEST_F(JournalTest, ANewJournalHeldForAMomentByAnotherProcessIsLockedOnceFree) {
  TzfFileSystemCalls calls = zfSystemFileCalls();
  calls.Flock = &BusyOnceFlock;
  zfSetFileSystemCalls(&calls);
  gBusyLocks = 2;
  const uint32_t code = FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), 0x20);
  zfSetFileSystemCalls(nullptr);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(gBusyLocks, 0);
  EXPECT_FALSE(JournalExists());
  CloseTable();
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x20, 0x21}));
  for (const auto& e : std::filesystem::directory_iterator(Dir.Path))
    EXPECT_NE(e.path().extension(), ".z$2") << e.path() << " left behind";
}

TEST_F(JournalTest, AHeldJournalIsNeverJudgedDamagedAndAHeaderlessOneGoesOnceFree) {
  CrashAt(TzfJournalCrashPoint::jcpFinalized);
  ASSERT_EQ(FailSafeCommit(Tzf1xRollbackJournalEngine::ClassInfo(), 0x20), zfErrWriteErr);
  zfJournalCrashHook = {};
  const std::vector<uint8_t> whole = ReadFileBytes(JournalPath);
  std::vector<uint8_t> torn = whole;
  std::fill(torn.begin() + kFirstImage + 1000, torn.begin() + kFirstImage + 1512, 0);
  const std::string path = Dir.FilePath("8.z$2");
  const std::string folder = Dir.Path.string();
  std::filesystem::remove(JournalPath);
  for (const auto& [bytes, listedWhileHeld] : {std::pair{whole, true}, std::pair{torn, false}}) {
    WriteFileBytes(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    std::vector<TzfCompleteJournal> listed = Tzf1xJournalEngine::CompleteJournals(rtl::u16(folder));
    ASSERT_EQ(listed.size(), listedWhileHeld ? 1u : 0u);
    if (listedWhileHeld) {
      EXPECT_TRUE(listed[0].Damage.empty());
      EXPECT_TRUE(listed[0].Held) << "its commit is being written out";
    }
    ::close(fd);
    listed = Tzf1xJournalEngine::CompleteJournals(rtl::u16(folder));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].Held);
    EXPECT_EQ(listed[0].Damage.empty(), listedWhileHeld) << rtl::u8(listed[0].Damage);
    EXPECT_EQ(listed[0].Targets, std::vector<UnicodeString>{u"t.dvl7"});
  }
  std::filesystem::remove(path);
  WriteFileBytes(path, std::vector<uint8_t>(kHeader + kRecord, 0));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Check(Tzf1xRollbackJournalEngine::ClassInfo());
  EXPECT_TRUE(std::filesystem::exists(path)) << "held";
  ::close(fd);
  EXPECT_TRUE(Tzf1xJournalEngine::CompleteJournals(rtl::u16(folder)).empty());
  Heard.clear();
  Check(Tzf1xRollbackJournalEngine::ClassInfo());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(Heard, std::vector<UnicodeString>{u"1 8.z$2 "});
  EXPECT_EQ(Disk(), (std::vector<uint8_t>{0x10, 0x11}));
}

}  // namespace
}  // namespace zf::test
