// Shared by the recovery tool's end-to-end tests and its benchmark (no GoogleTest here): a child
// program with its standard output and error in files and its resource use, and the records of a
// table counted by the block that holds them.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/zfdb.h"
#include "dictionary/zfsdFieldsDescriptor.h"
#include "dictionary/zfsdIndexDescriptor.h"
#include "dictionary/zfsdTypes.h"
#include "storage/zfsrBlock.h"
#include "storage/zfsrRecordEngineBase.h"
#include "tool/zfRecoverComponents.h"

extern char** environ;

namespace zf::test {

inline std::string ReadTextFile(const std::filesystem::path& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::vector<std::string> SplitLines(const std::string& aText) {
  std::vector<std::string> lines;
  std::stringstream s(aText);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// The folder aDir made anew and empty (with a folder "tables" in it where asked), by its canonical
// path.
inline std::filesystem::path FreshFolder(const std::filesystem::path& aDir, bool aWithTables) {
  std::filesystem::remove_all(aDir);
  std::filesystem::create_directories(aWithTables ? aDir / "tables" : aDir);
  return std::filesystem::canonical(aDir);
}

// A hard link of the program aProgram named aName in the folder aDir (a copy where the file system
// cannot link), so that what the program keeps beside itself (its event log) is this run's own.
inline std::filesystem::path LinkProgram(const std::filesystem::path& aProgram, const std::filesystem::path& aDir,
                                         const std::string& aName) {
  const std::filesystem::path link = aDir / aName;
  std::error_code ec;
  std::filesystem::create_hard_link(aProgram, link, ec);
  if (ec) std::filesystem::copy_file(aProgram, link);
  return link;
}

// A program run with standard input from /dev/null, standard output and error into files, and no
// display in its environment (so the tool runs headless). SIGINT and SIGTERM start at their default
// actions, as in a program started in the foreground, whatever this test program was started with;
// with aInheritSignals they are as this program has them (one it ignores stays ignored).
class TChild {
 public:
  using Clock = std::chrono::steady_clock;

  TChild(const std::filesystem::path& aExe, const std::vector<std::string>& aArgs, const std::filesystem::path& aOutDir,
         const std::string& aOutName = "stdout.txt", bool aInheritSignals = false) {
    Out = aOutDir / aOutName;
    Err = aOutDir / (aOutName + ".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{aExe.string()};
    args.insert(args.end(), aArgs.begin(), aArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (!aInheritSignals) {
      sigset_t defaults;
      sigemptyset(&defaults);
      sigaddset(&defaults, SIGINT);
      sigaddset(&defaults, SIGTERM);
      posix_spawnattr_setsigdefault(&attr, &defaults);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    }
    Started = Clock::now();
    if (posix_spawn(&Pid, aExe.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) Pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~TChild() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // The exit code (128 + signal when killed by one); -1 when it did not end within aLimit (it is
  // killed then) or could not be started.
  int Wait(std::chrono::seconds aLimit = std::chrono::seconds(600)) {
    const auto end = Clock::now() + aLimit;
    int status = 0;
    while (Pid > 0) {
      rusage usage{};
      const pid_t r = wait4(Pid, &status, WNOHANG, &usage);
      if (r == Pid) {
        Pid = -1;
        Seconds = std::chrono::duration<double>(Clock::now() - Started).count();
        PeakRssKiB = usage.ru_maxrss;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
  }
  // Waits until standard output holds aText.
  bool WaitForOutput(const std::string& aText, std::chrono::seconds aLimit = std::chrono::seconds(60)) const {
    const auto end = Clock::now() + aLimit;
    while (Clock::now() < end) {
      if (ReadTextFile(Out).find(aText) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void Signal(int aSignal) const {
    if (Pid > 0) kill(Pid, aSignal);
  }
  std::string StdOut() const { return ReadTextFile(Out); }
  std::string StdErr() const { return ReadTextFile(Err); }

  pid_t Pid = -1;
  std::filesystem::path Out, Err;
  Clock::time_point Started;
  double Seconds = 0;    // wall time from start to end
  long PeakRssKiB = 0;   // the child's peak resident set
};

// A read-only cursor on table aTable of folder aFolder (a ".dvl7" table), through an engine of its
// own, with a record buffer; the client layer must be started. Raises when the table does not
// open.
class TTableReader {
 public:
  TTableReader(const std::filesystem::path& aFolder, const UnicodeString& aTable) {
    FEngine.Start();
    FEngine.OpenDatabase(rtl::u16(aFolder.string()));
    zfRaiseIfError(
        FEngine.Database().AbstractDatabase()->CursorOpen(C, aTable, u"", omReadOnly, smShared, 10000, false));
    Rec = C->RecordBufferAlloc();
  }
  ~TTableReader() {
    C->RecordBufferFree(Rec);
    C->Free();
  }
  TTableReader(const TTableReader&) = delete;
  TTableReader& operator=(const TTableReader&) = delete;

  TzfAbstractCursor* C = nullptr;
  uint8_t* Rec = nullptr;

 private:
  TzfRecoverComponents FEngine;
};

// Runs aBody(cursor, record buffer) on a read-only cursor of table aTable in folder aFolder (see
// TTableReader). Raises on failure.
template <class TBody>
void WithTableCursor(const std::filesystem::path& aFolder, const UnicodeString& aTable, TBody aBody) {
  TTableReader table(aFolder, aTable);
  aBody(*table.C, table.Rec);
}

// The records of table aTable in folder aFolder by the block that holds them: a record's bookmark
// is its reference number, the block in the high 32 bits. Raises on failure.
inline std::map<uint32_t, uint64_t> RecordsByBlock(const std::filesystem::path& aFolder, const UnicodeString& aTable) {
  std::map<uint32_t, uint64_t> perBlock;
  TTableReader table(aFolder, aTable);
  TzfAbstractCursor* c = table.C;
  // Storage order: a table whose indexes were never built shows its records there only.
  zfRaiseIfError(c->SwitchToIndex(u"", -1, false));
  zfRaiseIfError(c->SetToBegin());
  uint8_t bookmark[8];
  while (c->RecordGetNext(zfltNoLock, table.Rec) == 0) {
    zfRaiseIfError(c->GetBookmark(bookmark, 8));
    ++perBlock[zfRefBlock(int64_t(zfGetLE64(bookmark)))];
  }
  return perBlock;
}

// What a table holds, read three ways: its stored record count, the records of a walk in storage
// order and the records of each index in its order; a record as the text of its fields other than
// BLOBs, each followed by '|'. Raises on failure, also for a read that ends with another code than
// the end of the table.
struct TTableContent {
  uint32_t Stored = 0;
  std::multiset<std::string> Walk;
  std::map<std::string, std::multiset<std::string>> ByIndex;
};

inline TTableContent ReadTableContent(const std::filesystem::path& aFolder, const UnicodeString& aTable) {
  TTableContent content;
  TTableReader table(aFolder, aTable);
  TzfAbstractCursor* c = table.C;
  zfRaiseIfError(c->GetRecordCountEx(rcoTotalRecordCount, content.Stored, false));
  TzfFieldsDescriptor& fields = *c->acGetTableDescriptor()->tdFieldsDescriptor;
  auto read = [&](const UnicodeString& aIndex, std::multiset<std::string>& aRecords) {
    zfRaiseIfError(c->SwitchToIndex(aIndex, -1, false));
    zfRaiseIfError(c->SetToBegin());
    uint32_t r = 0;
    while ((r = c->RecordGetNext(zfltNoLock, table.Rec)) == 0) {
      std::string line;
      for (int32_t i = 0; i < fields.FieldCount; ++i) {
        if (zfIsBlobType(fields.Field(i)->fdType)) continue;
        const rtl::Variant v = c->GetFieldAsVariant(table.Rec, i);
        if (v.IsByteArray()) {
          for (const uint8_t b : v.AsBytes()) line += "0123456789abcdef"[b >> 4], line += "0123456789abcdef"[b & 15];
          line += "|";
          continue;
        }
        line += (v.IsNull() ? std::string("null") : rtl::u8(v.AsString())) + "|";
      }
      aRecords.insert(line);
    }
    if (r != zfErrEOF) zfRaiseIfError(r);
  };
  read(UnicodeString(), content.Walk);
  if (TzfMainIndicesDescriptor* indices = c->acGetTableDescriptor()->tdIndicesDescriptor.get())
    for (const auto& index : indices->IndexDescriptor) read(index->idName, content.ByIndex[rtl::u8(index->idName)]);
  return content;
}

}  // namespace zf::test
