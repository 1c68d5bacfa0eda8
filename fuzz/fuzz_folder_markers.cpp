// Fuzzes the markers a folder reads back when it is opened: a swap marker ("zfSwap.<name>") and a
// copy marker ("zfCopy.<name>") nobody holds, beside the table "T" the engine made (it carries
// "T" in its "$TableName" stream and no copy's id). Opening the folder finishes the swaps and drops
// the working tables of killed copies; on any bytes it must never crash, hang or leak, and never
// take a marker for more than it proves: "T" is no working table of any copy and no swap's new
// table under another name, so it stays whole under its name, and no other table appears.
//
// Input: byte 0 picks the marker (even: swap, odd: copy) and, in bits 1-2, its name ("T", "W",
// "X", "T_Backup"); the rest is the marker's text. ZF_FUZZ_WRITE_SEED=<folder> writes seeds: a swap
// marker and a copy marker of the form the engine writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dictionary/zfsdFieldsDescriptor.h"
#include "fuzz/zfsrFuzzServer.h"
#include "server/zfsrServerFolder.h"

namespace {

using zf::fuzz::ReadFile;
using zf::fuzz::WriteFile;

zf::fuzz::TFuzzServer gServer;
std::vector<uint8_t> gTable;  // T.zf1 as the engine made it

std::filesystem::path Dir() { return gServer.Dir; }

void Seed(const std::filesystem::path& aFolder, const std::string& aName, uint8_t aKind, const std::string& aText) {
  std::vector<uint8_t> bytes{aKind};
  bytes.insert(bytes.end(), aText.begin(), aText.end());
  WriteFile(aFolder / aName, bytes.data(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gServer.Start("zf_fuzz_markers_");
  zf::TzfServerDataDict d;
  d.tdFieldsDescriptor->AddField(u"ID", u"", zf::zftInt32, 0, 0, false, nullptr);
  gTable = zf::fuzz::BuildTable(gServer, "T", d);
  if (const char* seeds = std::getenv("ZF_FUZZ_WRITE_SEED")) {
    const std::filesystem::path to(seeds);
    Seed(to, "swap", 0, "name=T\nnew=W\nnewext=zf1\nold=T\nbackup=T_Backup\noldext=zf1\n");
    Seed(to, "swap_new_only", 2, "name=W\nnew=T\nnewext=zf1\n");
    Seed(to, "copy_identified", 1,
         "new=T\nid=0123456789abcdef0123456789abcdef\ndev=2049\nino=1234\nborn=1700000000.5\nnewext=zf1\n");
    Seed(to, "copy_first", 3, "new=W\nid=fedcba9876543210fedcba9876543210\nnewext=zf1\n");
  }
  std::atexit([] { gServer.Stop(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1 || aSize > 70000) return 0;
  // The folder holds "T" (and its "zfTrans.cfg") only.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name != "zfTrans.cfg") std::filesystem::remove_all(e.path(), ec);
  }
  WriteFile(Dir() / "T.zf1", gTable.data(), gTable.size());
  static const char* const names[] = {"T", "W", "X", "T_Backup"};
  const std::string marker = std::string(aData[0] & 1 ? "zfCopy." : "zfSwap.") + names[(aData[0] >> 1) & 3];
  WriteFile(Dir() / marker, aData + 1, aSize - 1);
  zf::TzfServerFolder* f = nullptr;
  if (gServer.Engine->seFolderOpen(zf::rtl::u16(Dir().string()), f) != 0) __builtin_trap();
  zf::TzfServerRootTable* t = nullptr;
  const uint32_t code = f->sfTableOpen(u"T", {}, false, zf::omReadOnly, zf::smShared, t);
  if (code != 0 || !t) __builtin_trap();
  if (gServer.Engine->seCloseInactiveFolders() != 0) __builtin_trap();
  if (ReadFile(Dir() / "T.zf1") != gTable) __builtin_trap();
  for (const auto& e : std::filesystem::directory_iterator(Dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name != "T.zf1" && name != "zfTrans.cfg" && name != marker) __builtin_trap();
  }
  return 0;
}
