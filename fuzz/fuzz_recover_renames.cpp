// Fuzzes the recovery tool's record of its renames ("<name>.zfRecoverRenames", read by the next run
// to finish a swap of tables cut short): on any bytes the reader must never crash, hang or read
// without bound, and must accept only what the tool writes: valid table names and file identities (no folder, no
// character a table name cannot hold, no control character), which written again read back the
// same and as the same bytes.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/zfllUtils.h"
#include "fuzz/zfsrFuzzServer.h"
#include "tool/zfRecoverRenames.h"

namespace {

std::filesystem::path gDir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = std::filesystem::temp_directory_path() / ("zf_fuzz_renames_" + std::to_string(::getpid()));
  std::filesystem::create_directories(gDir);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const zf::UnicodeString file = zf::zfRecoverRenamesFile(zf::rtl::u16(gDir.string()), u"T");
  zf::fuzz::WriteFile(zf::rtl::u8(file), aData, aSize);
  zf::TzfRecoverRenames renames;
  renames.Backup = u"stale";
  const bool read = zf::zfReadRecoverRenames(file, renames);
  if (!read) {
    if (!renames.Backup.empty() || !renames.Recovered.empty()) __builtin_trap();
    return 0;
  }
  for (const zf::UnicodeString* name : {&renames.Backup, &renames.Recovered}) {
    if (!zf::zfIsValidTableName(*name)) __builtin_trap();
    for (const char16_t c : *name)
      if (c < 0x20 || c == 0x7F) __builtin_trap();
  }
  // What was accepted is exactly what the tool writes for it, in some order of its lines.
  auto lines = [](const std::string& aText) {
    std::vector<std::string> out;
    for (size_t start = 0; start < aText.size();) {
      const size_t end = aText.find('\n', start);
      out.push_back(aText.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  zf::zfWriteRecoverRenames(file, renames);
  std::string written;
  {
    std::ifstream in(zf::rtl::u8(file), std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A record read without its check line (one written before records carried a check) is written
  // again with one; past that line the two must hold the same lines.
  auto withoutCheck = [&lines](const std::string& aText) {
    std::vector<std::string> out = lines(aText);
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](const std::string& aLine) { return aLine.rfind("check=", 0) == 0; }),
              out.end());
    return out;
  };
  const std::string input(reinterpret_cast<const char*>(aData), aSize);
  const bool inputChecked = lines(input).size() != withoutCheck(input).size();
  if (inputChecked ? lines(input) != lines(written) : withoutCheck(input) != withoutCheck(written))
    __builtin_trap();
  zf::TzfRecoverRenames again;
  if (!zf::zfReadRecoverRenames(file, again) || again.Backup != renames.Backup ||
      again.Recovered != renames.Recovered || again.Failed != renames.Failed || again.BackupId != renames.BackupId ||
      again.RecoveredId != renames.RecoveredId || again.FailedId != renames.FailedId)
    __builtin_trap();
  zf::zfRemoveRecoverRenames(file);
  return 0;
}
