// Fuzzes the fail-safe journal's readers: the input is a journal file "7.z$2" beside a table file
// "t.zf1" the engine made. Listing the complete journals and checking the folder (replay or
// removal) must never crash, hang or leak, and must keep their promises:
// - a file that is not listed as complete is never replayed: the table file stays as it was, and
//   the file is removed only when it is an incomplete journal (its signature and a count of 0 as
//   far as the bytes go, or zeros where the header belongs) or one whose header checks (a whole
//   journal over a later commit's data);
// - a complete journal listed as damaged is never replayed and never removed;
// - a replay that changed the table file comes from a whole journal naming it, which is then gone.
//
// ZF_FUZZ_WRITE_SEED=<folder> writes seeds made by the engine there (a complete rollback journal of
// one commit, an incomplete one).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "dictionary/zfsdFieldsDescriptor.h"
#include "fuzz/zfsrFuzzServer.h"
#include "server/zfsrServerFolder.h"
#include "storage/zfsrBlock.h"
#include "storage/zfseJournalEngine.h"

namespace {

using zf::fuzz::ReadFile;
using zf::fuzz::WriteFile;

zf::fuzz::TFuzzServer gServer;
std::vector<uint8_t> gTable;  // t.zf1 as the engine made it

std::filesystem::path Dir() { return gServer.Dir; }

void RemoveJournals() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Dir(), ec))
    if (e.path().extension() == ".z$2") std::filesystem::remove(e.path(), ec);
}

// Builds t.zf1 (a few records' worth of fields, no records) and closes the folder.
void MakeTable() {
  zf::TzfServerDataDict d;
  d.tdFieldsDescriptor->AddField(u"ID", u"", zf::zftInt32, 0, 0, false, nullptr);
  d.tdFieldsDescriptor->AddField(u"Name", u"", zf::zftWideString, 10, 0, false, nullptr);
  gTable = zf::fuzz::BuildTable(gServer, "t", d);
}

// A journal of kind 2 holding t.zf1's file record and the before-image of its block 1; complete
// (its records counted) or not.
std::vector<uint8_t> Journal(bool aComplete) {
  const uint32_t size = zf::zfBlockBytes(zf::TzfBlockSize(gTable[16]));
  if (gTable.size() < 2 * size) __builtin_trap();
  const uint32_t h = zf::kzfJournalHeaderSize, rh = zf::kzfJournalRecordHeaderSize, nonce = 0x5EED;
  std::vector<uint8_t> j(h + 2 * rh + size, 0);
  for (int k = 0; k < 2; ++k) {
    uint8_t* r = j.data() + h + k * rh;
    std::memcpy(r, "ZFJR", 4);
    zf::zfPutLE32(r + 4, k == 0 ? uint32_t(gTable.size() / size) : 1);
    r[8] = gTable[16];  // the table file's block size code
    r[9] = 0xFF;
    r[10] = k == 0 ? 2 : 0;
    r[12] = 5;
    std::memcpy(r + 13, "t.zf1", 5);
    if (k == 0) std::memcpy(r + 268, gTable.data() + 8, 8);  // block 0's LSN
    if (k == 1) std::memcpy(r + rh, gTable.data() + size, size);
    zf::zfPutLE32(r + 276, zf::zfJournalRecordCheck(nonce, r, k == 0 ? nullptr : r + rh, k == 0 ? 0 : size));
  }
  std::memcpy(j.data(), "ZFJH", 4);
  zf::zfPutLE32(j.data() + 4, aComplete ? 2 : 0);
  zf::zfPutLE32(j.data() + 8, 2);
  zf::zfPutLE32(j.data() + 12, 2);
  zf::zfPutLE32(j.data() + 16, nonce);
  zf::zfPutLE64(j.data() + 24, zf::zfGetLE64(gTable.data() + 8) + 1);
  zf::zfPutLE32(j.data() + 20, zf::zfJournalHeaderCheck(j.data()));
  return j;
}

// Whether aData is an incomplete journal's start: "ZFJH" and a count of 0, as far as it goes; or
// zeros where the header belongs.
bool IncompleteStart(const uint8_t* aData, size_t aSize) {
  if (std::all_of(aData, aData + std::min<size_t>(aSize, zf::kzfJournalHeaderSize), [](uint8_t b) { return b == 0; }))
    return true;
  for (size_t i = 0; i < aSize && i < 8; ++i)
    if (aData[i] != (i < 4 ? "ZFJH"[i] : 0)) return false;
  return true;
}

// Whether aData begins with a header whose check holds: a whole journal of another commit (stale)
// is removed unlisted.
bool CheckedHeader(const uint8_t* aData, size_t aSize) {
  return aSize >= zf::kzfJournalHeaderSize && std::memcmp(aData, "ZFJH", 4) == 0 &&
         zf::zfGetLE32(aData + 20) == zf::zfJournalHeaderCheck(aData);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gServer.Start("zf_fuzz_journal_");
  MakeTable();
  if (const char* seeds = std::getenv("ZF_FUZZ_WRITE_SEED")) {
    const std::vector<uint8_t> complete = Journal(true), incomplete = Journal(false);
    WriteFile(std::filesystem::path(seeds) / "complete", complete.data(), complete.size());
    WriteFile(std::filesystem::path(seeds) / "incomplete", incomplete.data(), zf::kzfJournalHeaderSize);
  }
  std::atexit([] { gServer.Stop(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  RemoveJournals();
  WriteFile(Dir() / "t.zf1", gTable.data(), gTable.size());
  const std::filesystem::path journal = Dir() / "7.z$2";
  WriteFile(journal, aData, aSize);
  const zf::UnicodeString folder = zf::rtl::u16(Dir().string());
  const std::vector<zf::TzfCompleteJournal> listed = zf::Tzf1xJournalEngine::CompleteJournals(folder);
  if (listed.size() > 1) __builtin_trap();
  std::map<zf::UnicodeString, zf::UnicodeString> failures;
  try {
    zf::Tzf1xJournalEngine::Check(zf::Tzf1xRollbackJournalEngine::ClassInfo(), u"", folder, &failures);
  } catch (const zf::EzfBaseException&) {
    __builtin_trap();  // a journal's failure is reported, never raised
  }
  std::error_code ec;
  const bool kept = std::filesystem::exists(journal, ec);
  const bool changed = ReadFile(Dir() / "t.zf1") != gTable;
  if (listed.empty()) {
    if (changed) __builtin_trap();
    if (!kept && !IncompleteStart(aData, aSize) && !CheckedHeader(aData, aSize)) __builtin_trap();
    if (kept && IncompleteStart(aData, aSize)) __builtin_trap();
  } else if (!listed[0].Damage.empty()) {
    if (changed || !kept) __builtin_trap();
  } else if (changed) {
    const std::vector<zf::UnicodeString>& targets = listed[0].Targets;
    if (kept || std::find(targets.begin(), targets.end(), zf::UnicodeString(u"t.zf1")) == targets.end())
      __builtin_trap();
  }
  return 0;
}
