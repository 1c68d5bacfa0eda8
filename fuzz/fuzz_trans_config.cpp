// Fuzzes a folder's "zfTrans.cfg" (the next LSN the folder hands out, 8 bytes little-endian, trusted
// only while no table file of the folder is newer): whatever bytes it holds, and whether it is
// newer than the table files or older, opening the folder must never crash, hang or leak, and
// closing it must leave exactly 8 bytes there, holding an LSN above the one the table file carries
// (a stored value is never trusted below what a table already holds, nor when it leaves the LSN no
// room, from half its range on).
//
// Input: byte 0 bit 0 set: the file is dated long before the table's; the rest is the file.
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "dictionary/zfsdFieldsDescriptor.h"
#include "fuzz/zfsrFuzzServer.h"
#include "server/zfsrServerFolder.h"
#include "storage/zfsrBlock.h"

namespace {

using zf::fuzz::ReadFile;
using zf::fuzz::WriteFile;

zf::fuzz::TFuzzServer gServer;
std::vector<uint8_t> gTable;

std::filesystem::path Dir() { return gServer.Dir; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gServer.Start("zf_fuzz_transcfg_");
  zf::TzfServerDataDict d;
  d.tdFieldsDescriptor->AddField(u"ID", u"", zf::zftInt32, 0, 0, false, nullptr);
  gTable = zf::fuzz::BuildTable(gServer, "T", d);
  if (gTable.size() < 16) __builtin_trap();
  if (const char* seeds = std::getenv("ZF_FUZZ_WRITE_SEED")) {
    std::vector<uint8_t> cfg = ReadFile(Dir() / "zfTrans.cfg");
    cfg.insert(cfg.begin(), 0);
    WriteFile(std::filesystem::path(seeds) / "current", cfg.data(), cfg.size());
    cfg[0] = 1;
    WriteFile(std::filesystem::path(seeds) / "stale", cfg.data(), cfg.size());
  }
  std::atexit([] { gServer.Stop(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  const std::filesystem::path cfg = Dir() / "zfTrans.cfg";
  WriteFile(Dir() / "T.zf1", gTable.data(), gTable.size());
  WriteFile(cfg, aData + 1, aSize - 1);
  if (aData[0] & 1) {
    const struct timeval old[2] = {{946684800, 0}, {946684800, 0}};
    ::utimes(cfg.c_str(), old);
  }
  zf::TzfServerFolder* f = nullptr;
  if (gServer.Engine->seFolderOpen(zf::rtl::u16(Dir().string()), f) != 0) __builtin_trap();
  if (gServer.Engine->seCloseInactiveFolders() != 0) __builtin_trap();
  const std::vector<uint8_t> saved = ReadFile(cfg);
  if (saved.size() != 8) __builtin_trap();
  const int64_t next = static_cast<int64_t>(zf::zfGetLE64(saved.data()));
  const int64_t table = static_cast<int64_t>(zf::zfGetLE64(gTable.data() + 8));
  if (next <= table) __builtin_trap();
  // A stored value no folder reaches is damage, never taken: the LSN keeps room to count on (the
  // engine lives through every run, so a value just below the bound may have been counted on from).
  if (next > (int64_t(1) << 62) + (int64_t(1) << 30)) __builtin_trap();
  return 0;
}
