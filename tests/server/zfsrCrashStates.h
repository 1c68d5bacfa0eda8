// The states a power loss may leave a folder in, built from a record of what a real program did to
// its files, for tests that every such state reads as something the program promised.
//
// - RunRecorded runs a program with the recording library preloaded (tests/tool/faults/
//   zfCrashRecordShim.c, ZF_CRASH_RECORD_SHIM): every write (with its bytes), truncate, sync,
//   creation, link, rename and unlink of the files directly in one folder goes to a record, in the
//   order the calls returned, and so do the marks the program sets (CrashRecordMark: e.g. "a commit
//   returned"). ReadCrashRecord reads it back.
// - TFolderBefore is the folder as it was before the program ran (names, inodes and bytes); the
//   record starts from it.
// - TCrashStates builds the states: a cut after each sync that returned, after each mark and at the
//   end keeps everything the syncs before the cut made durable (a file's sync its writes and
//   lengths, a sync of the folder its names, syncfs everything); of the calls not yet durable it
//   keeps all, none, a prefix, random subsets (seeded), all but the torn 512-byte sectors of one write (the calls
//   after it lost), all but one unlink, all but one small write (a flag). States whose files and
//   marks are equal are built once. Each state comes with the marks set before its cut.
// - WriteCrashState writes a state's files into a folder of its own, for a fresh process to open.
// - ReadTableWhole (engine side) reads a table whole in a process: every record in storage order
//   and in every index's order with its memos and BLOBs (TableSnapshot), or "refused <code> <text>"
//   when the open or a walk fails; WholeTableProblems says where a read disagrees with itself.
#pragma once
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/zfllErrors.h"
#include "platform/os/osSystem.h"
#include "tests/server/zfsrFileFaultTestUtil.h"

namespace zf::test {

// A process that opens a crash state runs as after the machine started again: in another boot,
// so that nothing takes the state for what the system's cache still holds whole.
inline void AsInAnotherBoot() {
  std::array<uint8_t, 16> boot{};
  os::BootId(boot);
  for (uint8_t& b : boot) b = uint8_t(b ^ 0x5A);
  os::OverrideBootId(boot);
}

// ---- the record ---------------------------------------------------------------------------------

// One recorded call (see zfCrashRecordShim.c for the kinds).
struct TCrashCall {
  char Kind = 0;
  uint64_t Inode = 0;
  int64_t Offset = 0;  // 'w' where it wrote; 't' the new length; 'c' 1 when it truncated
  std::string Name, Name2, Data;
  size_t File = 0;  // the file it worked on ('c' 'm' 'w' 't' 's' 'l' 'r'), numbered by TCrashStates
};

// The record written by the library, in its order; throws when it is cut inside an entry.
inline std::vector<TCrashCall> ReadCrashRecord(const std::filesystem::path& aLog) {
  struct TEntry {
    uint32_t Kind, NameLength, Name2Length, Reserved;
    uint64_t Inode;
    int64_t Offset;
    uint64_t DataLength;
  };
  std::ifstream in(aLog, std::ios::binary);
  std::vector<TCrashCall> calls;
  TEntry e{};
  while (in.read(reinterpret_cast<char*>(&e), sizeof e)) {
    TCrashCall c;
    c.Kind = char(e.Kind);
    c.Inode = e.Inode;
    c.Offset = e.Offset;
    c.Name.resize(e.NameLength);
    c.Name2.resize(e.Name2Length);
    c.Data.resize(e.DataLength);
    if (!in.read(c.Name.data(), std::streamsize(c.Name.size())) ||
        !in.read(c.Name2.data(), std::streamsize(c.Name2.size())) ||
        !in.read(c.Data.data(), std::streamsize(c.Data.size())))
      throw std::runtime_error("the crash record " + aLog.string() + " is cut inside an entry");
    calls.push_back(std::move(c));
  }
  return calls;
}

// Sets a mark in the record of the running program (nothing when it runs without the library).
inline void CrashRecordMark(const std::string& aText) {
  using TMark = void (*)(const char*);
  static const TMark mark = reinterpret_cast<TMark>(::dlsym(RTLD_DEFAULT, "zfCrashRecordMark"));
  if (mark) mark(aText.c_str());
}

// Runs aArgs (a program and its arguments) with the recording library on the folder aDir (an
// absolute path without symbolic links) into the record aLog, aEnvironment ("NAME=value") added
// to the process's own; answers its wait status (-1 when it could not be started). The parent must
// be single-threaded.
inline int RunRecorded(const std::vector<std::string>& aArgs, const std::filesystem::path& aDir,
                       const std::filesystem::path& aLog, const std::vector<std::string>& aEnvironment = {}) {
  std::vector<std::string> env;
  // A variable aEnvironment sets replaces the process's own (the first of a name is the one read).
  const auto setHere = [&](const char* aEntry) {
    for (const std::string& e : aEnvironment) {
      const size_t eq = e.find('=');
      if (eq != std::string::npos && std::strncmp(aEntry, e.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && !setHere(*e))
      env.push_back(*e);
  std::string asan = "verify_asan_link_order=0";
  if (const char* o = std::getenv("ASAN_OPTIONS"); o && *o) asan = std::string(o) + ":" + asan;
  env.push_back("ASAN_OPTIONS=" + asan);
  env.push_back(std::string("LD_PRELOAD=") + ZF_CRASH_RECORD_SHIM);
  env.push_back("ZF_RECORD_DIR=" + aDir.string());
  env.push_back("ZF_RECORD_LOG=" + aLog.string());
  env.insert(env.end(), aEnvironment.begin(), aEnvironment.end());
  std::vector<char*> argv, envp;
  for (const std::string& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// ---- the folder before ----------------------------------------------------------------------------

struct TFolderFile {
  uint64_t Inode = 0;
  std::string Bytes;
};
// The regular files directly in a folder by name.
using TFolderBefore = std::map<std::string, TFolderFile>;
// A state: the bytes of each file by name.
using TFolderFiles = std::map<std::string, std::string>;

inline std::string ReadWholeFile(const std::filesystem::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline TFolderBefore TakeFolder(const std::filesystem::path& aDir) {
  TFolderBefore out;
  for (const auto& e : std::filesystem::directory_iterator(aDir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[e.path().filename().string()] = {uint64_t(st.st_ino), ReadWholeFile(e.path())};
  }
  return out;
}

// Replaces the folder aDir by one holding exactly aFiles.
inline void WriteCrashState(const TFolderFiles& aFiles, const std::filesystem::path& aDir) {
  std::filesystem::remove_all(aDir);
  std::filesystem::create_directories(aDir);
  for (const auto& [name, bytes] : aFiles) std::ofstream(aDir / name, std::ios::binary) << bytes;
}

// Makes the table files of a state written out in aDir look as after the machine started again to
// any process, also one the test cannot tell another boot (a program of its own): each unsynced
// mark (byte 19 of a version 2 block 0 set to 2) gets a boot identity (bytes 184..199) that is not
// the running one. Files with a header checksum (enciphered) are not written to.
inline void MarksOfAnotherBoot(const std::filesystem::path& aDir) {
  for (const auto& e : std::filesystem::directory_iterator(aDir)) {
    std::string bytes = ReadWholeFile(e.path());
    if (bytes.size() < 4096 || bytes.compare(0, 4, "ZF!2") != 0 || bytes[19] != 2 || bytes[17] != 0 || bytes[18] != 0)
      continue;
    for (size_t i = 184; i < 200; ++i) bytes[i] = char(bytes[i] ^ 0x5A);
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << bytes;
  }
}

// ---- the states -----------------------------------------------------------------------------------

struct TCrashState {
  std::string What;                // how it was made, e.g. "cut 12 (call 340 of 800): a random half"
  size_t Cut = 0;                  // the calls before it happened
  std::vector<std::string> Marks;  // the marks set before the cut
  std::vector<bool> Kept;          // of each call before the cut, whether the device kept it
  TFolderFiles Files;
};

struct TCrashStateOptions {
  uint32_t Seed = 1;
  int PrefixesPerCut = 3;  // prefixes of the calls not yet durable, evenly spread (-1: every one)
  int SubsetsPerCut = 2;   // random subsets of them
  int TornPerCut = 1;      // writes of more than one sector torn (-1: every one)
  int LostPerCut = 2;      // unlinks and small writes lost one at a time (-1: every one)
  size_t SmallWrite = 16;  // a write of at most this many bytes counts as a flag
  size_t MaxCuts = 0;      // 0: every cut; else at most this many, evenly spread
};

class TCrashStates {
 public:
  TCrashStates(TFolderBefore aBefore, std::vector<TCrashCall> aCalls)
      : Before(std::move(aBefore)), Calls(std::move(aCalls)) {
    NumberFiles();
  }

  const std::vector<TCrashCall>& RecordedCalls() const { return Calls; }

  // The cuts: after each sync that returned, after each mark (e.g. right after a commit returned),
  // and the end.
  std::vector<size_t> Cuts() const {
    std::vector<size_t> cuts;
    for (size_t i = 0; i < Calls.size(); ++i)
      if (IsSync(Calls[i].Kind) || Calls[i].Kind == 'k') cuts.push_back(i + 1);
    if (cuts.empty() || cuts.back() != Calls.size()) cuts.push_back(Calls.size());
    return cuts;
  }

  // Calls aVisit with every distinct state; stops early when it answers false. Answers the number
  // of distinct states visited.
  size_t Build(const TCrashStateOptions& aOptions, const std::function<bool(const TCrashState&)>& aVisit) const {
    std::set<std::string> seen;
    size_t visited = 0;
    std::vector<size_t> cuts = Cuts();
    if (aOptions.MaxCuts > 0 && cuts.size() > aOptions.MaxCuts) {
      std::vector<size_t> spread;
      for (size_t i = 0; i < aOptions.MaxCuts; ++i) spread.push_back(cuts[i * (cuts.size() - 1) / (aOptions.MaxCuts - 1)]);
      cuts = spread;
    }
    for (const size_t cut : cuts) {
      const std::vector<bool> durable = Durable(cut);
      std::vector<size_t> pending;
      for (size_t i = 0; i < cut; ++i)
        if (!durable[i]) pending.push_back(i);
      std::mt19937 random(aOptions.Seed * 1000003u + uint32_t(cut));
      bool go = true;
      auto emit = [&](const std::string& aWhat, const std::vector<bool>& aKeep, size_t aTorn = SIZE_MAX,
                      const std::vector<bool>& aSectors = {}) {
        if (!go) return;
        TCrashState s;
        s.Cut = cut;
        s.Files = Apply(cut, aKeep, aTorn, aSectors);
        s.Kept.resize(cut);
        for (size_t i = 0; i < cut; ++i) s.Kept[i] = durable[i] || aKeep[i];
        for (size_t i = 0; i < cut; ++i)
          if (Calls[i].Kind == 'k') s.Marks.push_back(Calls[i].Name);
        // The same files after other marks are another state: what they must read as differs.
        std::string key = std::to_string(s.Marks.size()) + '\0';
        for (const auto& [name, bytes] : s.Files) key += name + '\0' + std::to_string(bytes.size()) + '\0' + bytes;
        if (!seen.insert(std::to_string(std::hash<std::string>()(key)) + ":" + std::to_string(key.size())).second)
          return;
        s.What = "cut after call " + std::to_string(cut) + " of " + std::to_string(Calls.size()) + " (" +
                 std::to_string(pending.size()) + " not durable): " + aWhat;
        ++visited;
        go = aVisit(s);
      };
      std::vector<bool> keep(cut, true);
      emit("everything kept", keep);
      for (const size_t i : pending) keep[i] = false;
      emit("only what was synced", keep);
      // Prefixes: everything before pending[p].
      const std::vector<size_t> prefixes = Spread(pending.size(), aOptions.PrefixesPerCut);
      for (const size_t p : prefixes) {
        std::vector<bool> k(cut, true);
        for (size_t j = p; j < pending.size(); ++j) k[pending[j]] = false;
        emit("the calls before call " + std::to_string(pending[p] + 1) + " kept", k);
      }
      for (int n = 0; n < aOptions.SubsetsPerCut && !pending.empty(); ++n) {
        std::vector<bool> k(cut, true);
        for (const size_t i : pending) k[i] = (random() & 1) != 0;
        emit("random subset " + std::to_string(n + 1), k);
      }
      std::vector<size_t> torn, lost;
      for (const size_t i : pending) {
        if (Calls[i].Kind == 'w' && TornSectors(Calls[i]) > 1) torn.push_back(i);
        if (Calls[i].Kind == 'u' || (Calls[i].Kind == 'w' && Calls[i].Data.size() <= aOptions.SmallWrite))
          lost.push_back(i);
      }
      for (const size_t t : Spread(torn.size(), aOptions.TornPerCut)) {
        const size_t at = torn[t];
        std::vector<bool> k(cut, true);
        for (const size_t i : pending)
          if (i > at) k[i] = false;
        const size_t sectors = TornSectors(Calls[at]);
        std::vector<bool> kept(sectors);
        do
          for (size_t s = 0; s < sectors; ++s) kept[s] = (random() & 1) != 0;
        while (std::count(kept.begin(), kept.end(), true) == 0 || std::count(kept.begin(), kept.end(), false) == 0);
        emit("call " + std::to_string(at + 1) + " torn (" + std::to_string(std::count(kept.begin(), kept.end(), true)) +
                 " of its " + std::to_string(sectors) + " sectors), the calls after it lost",
             k, at, kept);
      }
      for (const size_t l : Spread(lost.size(), aOptions.LostPerCut)) {
        std::vector<bool> k(cut, true);
        k[lost[l]] = false;
        const TCrashCall& c = Calls[lost[l]];
        emit(std::string(c.Kind == 'u' ? "the unlink of " + c.Name : "the " + std::to_string(c.Data.size()) +
                                                                          "-byte write at " + std::to_string(c.Offset)) +
                 " (call " + std::to_string(lost[l] + 1) + ") lost",
             k);
      }
      if (!go) break;
    }
    return visited;
  }

  // The folder after the calls before aCut, of which those neither durable nor in aKeep are lost;
  // call aTorn (when given) keeps only the 512-byte sectors aSectors says.
  TFolderFiles Apply(size_t aCut, const std::vector<bool>& aKeep, size_t aTorn = SIZE_MAX,
                     const std::vector<bool>& aSectors = {}) const {
    const std::vector<bool> durable = Durable(aCut);
    std::map<size_t, std::string> content;
    std::map<std::string, size_t> names;
    for (const auto& [name, file] : Before) {
      names[name] = BeforeFile.at(name);
      content[names[name]] = file.Bytes;
    }
    for (size_t i = 0; i < aCut; ++i) {
      if (!durable[i] && !aKeep[i]) continue;
      const TCrashCall& c = Calls[i];
      switch (c.Kind) {
        case 'c':
          if (c.File != SIZE_MAX) {
            content.try_emplace(c.File);
            names[c.Name] = c.File;
          }
          break;
        case 'm':
          content.try_emplace(c.File);
          break;
        case 'w': {
          std::string& bytes = content[c.File];
          if (i == aTorn) {
            const int64_t first = c.Offset / 512;
            for (size_t s = 0; s < aSectors.size(); ++s) {
              if (!aSectors[s]) continue;
              const int64_t from = std::max<int64_t>(c.Offset, (first + int64_t(s)) * 512);
              const int64_t to = std::min<int64_t>(c.Offset + int64_t(c.Data.size()), (first + int64_t(s) + 1) * 512);
              Put(bytes, from, c.Data.substr(size_t(from - c.Offset), size_t(to - from)));
            }
          } else
            Put(bytes, c.Offset, c.Data);
          break;
        }
        case 't':
          content[c.File].resize(size_t(c.Offset));
          break;
        case 'l':
          content.try_emplace(c.File);
          names[c.Name] = c.File;
          break;
        case 'r':
          if (auto it = names.find(c.Name); it != names.end()) {
            names[c.Name2] = it->second;
            names.erase(c.Name);
          }
          break;
        case 'u':
          names.erase(c.Name);
          break;
        default:
          break;
      }
    }
    TFolderFiles out;
    for (const auto& [name, file] : names) out[name] = content[file];
    return out;
  }

 private:
  static bool IsSync(char aKind) { return aKind == 's' || aKind == 'd' || aKind == 'a'; }
  static bool IsName(char aKind) { return aKind == 'c' || aKind == 'l' || aKind == 'r' || aKind == 'u'; }

  static size_t TornSectors(const TCrashCall& aCall) {
    if (aCall.Data.empty()) return 0;
    return size_t((aCall.Offset + int64_t(aCall.Data.size()) - 1) / 512 - aCall.Offset / 512 + 1);
  }

  // aCount indexes evenly spread over 0..aCount-1: at most aWanted of them (-1: all).
  static std::vector<size_t> Spread(size_t aCount, int aWanted) {
    std::vector<size_t> out;
    if (aCount == 0 || aWanted == 0) return out;
    if (aWanted < 0 || size_t(aWanted) >= aCount) {
      for (size_t i = 0; i < aCount; ++i) out.push_back(i);
      return out;
    }
    for (int i = 0; i < aWanted; ++i) out.push_back(size_t(i) * aCount / size_t(aWanted) + aCount / size_t(2 * aWanted));
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  static void Put(std::string& aBytes, int64_t aOffset, const std::string& aData) {
    if (aBytes.size() < size_t(aOffset) + aData.size()) aBytes.resize(size_t(aOffset) + aData.size());
    std::memcpy(aBytes.data() + aOffset, aData.data(), aData.size());
  }

  // Which calls before aCut a sync before aCut made durable (syncs and marks count as durable).
  std::vector<bool> Durable(size_t aCut) const {
    std::vector<bool> durable(aCut, false);
    std::set<size_t> synced;
    bool folder = false, all = false;
    for (size_t i = aCut; i-- > 0;) {
      const TCrashCall& c = Calls[i];
      if (c.Kind == 's') synced.insert(c.File);
      if (c.Kind == 'd') folder = true;
      if (c.Kind == 'a') all = true;
      if (c.Kind == 'w' || c.Kind == 't') durable[i] = all || synced.count(c.File) != 0;
      else if (IsName(c.Kind)) durable[i] = all || folder;
      else durable[i] = true;
    }
    return durable;
  }

  // Gives every call the file it worked on: the files of before by their inode, a file made anew
  // (created under a name that held no file of that inode, or nameless) a number of its own.
  void NumberFiles() {
    std::map<std::string, size_t> names;
    std::map<uint64_t, size_t> inodes;
    size_t next = 0;
    for (const auto& [name, file] : Before) {
      BeforeFile[name] = next;
      names[name] = next;
      inodes[file.Inode] = next++;
    }
    std::vector<TCrashCall> calls;
    for (TCrashCall& c : Calls) {
      switch (c.Kind) {
        case 'c': {
          const auto it = names.find(c.Name);
          const auto byInode = inodes.find(c.Inode);
          if (it != names.end() && byInode != inodes.end() && it->second == byInode->second) {
            // An open of a file that is there: truncated perhaps, made it is not.
            if (c.Offset == 1) {
              TCrashCall t = c;
              t.Kind = 't';
              t.Offset = 0;
              t.File = it->second;
              calls.push_back(std::move(t));
            }
            continue;
          }
          c.File = next++;
          names[c.Name] = c.File;
          inodes[c.Inode] = c.File;
          break;
        }
        case 'm':
          c.File = next++;
          inodes[c.Inode] = c.File;
          break;
        case 'w':
        case 't':
        case 's':
        case 'l': {
          const auto it = inodes.find(c.Inode);
          if (it == inodes.end()) {
            c.File = next++;
            inodes[c.Inode] = c.File;
          } else
            c.File = it->second;
          if (c.Kind == 'l') names[c.Name] = c.File;
          break;
        }
        case 'r':
          if (const auto it = names.find(c.Name); it != names.end()) {
            c.File = it->second;
            names[c.Name2] = it->second;
            names.erase(it);
          }
          break;
        case 'u':
          names.erase(c.Name);
          break;
        default:
          break;
      }
      calls.push_back(std::move(c));
    }
    Calls = std::move(calls);
  }

  TFolderBefore Before;
  std::map<std::string, size_t> BeforeFile;
  std::vector<TCrashCall> Calls;
};

// The storage-order lines (one per record) of a read made by ReadTableWhole.
inline std::multiset<std::string> StorageOrder(const std::string& aRead) {
  std::multiset<std::string> out;
  std::istringstream lines(aRead);
  bool in = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("== ", 0) == 0) in = line == "== storage order";
    else if (in && line.rfind("-- ", 0) != 0) out.insert(line);
  }
  return out;
}

// The file names of the journals a refusal names in quotes (as "<folder>/<name>.z$2").
inline std::set<std::string> NamedJournals(const std::string& aRefusal) {
  std::set<std::string> out;
  for (size_t open = aRefusal.find('"'); open != std::string::npos;) {
    const size_t close = aRefusal.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::filesystem::path quoted = aRefusal.substr(open + 1, close - open - 1);
    if (quoted.extension() == ".z$2") out.insert(quoted.filename().string());
    open = aRefusal.find('"', close + 1);
  }
  return out;
}

// ---- reading a table whole ------------------------------------------------------------------------

// aTable of aDb read whole: TableSnapshot (every record in storage order and in each index's order,
// memos and BLOBs by content), or "refused <code> <text>" when the open or one of the walks fails.
inline std::string ReadTableWhole(TzfServerDatabase& aDb, const UnicodeString& aTable) {
  TzfAbstractCursor* c = nullptr;
  const uint32_t r = aDb.CursorOpen(c, aTable, u"", omReadOnly, smShared, 5000, false);
  if (r != 0) return "refused " + std::to_string(r) + " " + MessageOf(r);
  c->Free();
  const std::string read = TableSnapshot(aDb, aTable);
  // A walk that ended with another code than the end of the table: its code and text.
  std::istringstream lines(read);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("-- ", 0) != 0) continue;
    const uint32_t end = uint32_t(std::stoul(line.substr(line.rfind(' ') + 1)));
    if (end != zfErrEOF) return "refused " + std::to_string(end) + " " + MessageOf(end) + "\n" + read;
  }
  if (read.rfind("open failed ", 0) == 0) return "refused " + read.substr(12);
  return read;
}

// Where a read of ReadTableWhole disagrees with itself (an index that holds other records than the
// storage order): "" when it agrees.
inline std::string WholeTableProblems(const std::string& aRead) {
  if (aRead.rfind("refused ", 0) == 0) return "refused: " + aRead.substr(0, 400);
  std::map<std::string, std::multiset<std::string>> orders;
  std::string order;
  std::istringstream lines(aRead);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("== ", 0) == 0) order = line.substr(3);
    else if (line.rfind("-- ", 0) != 0) orders[order].insert(line);
  }
  std::string out;
  const auto& storage = orders["storage order"];
  for (const auto& [name, records] : orders)
    if (records != storage)
      out += name + " holds " + std::to_string(records.size()) + " records against " +
             std::to_string(storage.size()) + " in storage order; ";
  return out;
}

}  // namespace zf::test
