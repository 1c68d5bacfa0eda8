#include "foundation/zfExceptionHook.h"

#include <dlfcn.h>
#include <link.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/zfehCommon.h"
#include "foundation/zfehRaiseQueue.h"
#include "foundation/zfehSignalReport.h"
#include "foundation/zfehThreadStart.h"
#include "foundation/zfllConst.h"
#include "foundation/zfllUtils.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlDateTime.h"
#include "platform/rtl/rtlFormat.h"

namespace zf {

using namespace eh;

namespace {


UnicodeString Hex8(uint64_t aValue) { return rtl::Format(u"%.8X", {static_cast<uint32_t>(aValue)}); }
UnicodeString Hex16(uint64_t aValue) {
  return rtl::Format(u"%.8X%.8X", {static_cast<uint32_t>(aValue >> 32), static_cast<uint32_t>(aValue)});
}


// Names code addresses through libdw, kept in step with the C library's list of modules: libdw's
// list is read anew once a module was loaded or unloaded since (the counts dl_iterate_phdr gives),
// and the names kept by address are forgotten once one was unloaded (a name is true while the
// module it came from holds the address). Used under gGate only.
class TSymbolizer {
 public:
  ~TSymbolizer() {
    if (FDwfl) dwfl_end(FDwfl);
  }

  // The frames of aInfo, a line each, as the crash log lists them. A frame of a raise whose module
  // went before the report (aInfo.Modules tells the module that held it then) is given by that
  // module's file and offset and said to be unloaded: never named after a module loaded since.
  void Describe(const TzfRaiseInfo& aInfo, std::vector<UnicodeString>& aLines) {
    const size_t before = aLines.size();
    DescribeNamed(aInfo, aLines);
    if (!FFileCut) return;
    // libdw read a module file cut in place under its mapping (see ReadFiles): its list and the
    // names kept are read anew for the next report, and this one gives its frames by module and
    // offset.
    FFileCut = false;
    aLines.resize(before);
    dwfl_end(FDwfl);
    FDwfl = nullptr;
    FModulesRead = false;
    FCache.clear();
    DescribeByModule(aInfo, aLines);
  }

 private:
  static constexpr int kMaxFrames = kMaxFrameModules;  // as ModulesAt looks up

  // Runs aRead, calls of libdw's that read module files, where a page of a file cut in place under
  // libdw's mapping reads as zeros (the hook's signal handler maps them there): false where one
  // did, and every later read of the report is refused (FFileCut).
  template <class F>
  bool ReadFiles(const F& aRead) {
    if (FFileCut) return false;
    tModuleFilePageLost = false;
    tReadingModuleFiles = true;
    struct TDone {
      ~TDone() { tReadingModuleFiles = false; }
    } done;
    aRead();
    FFileCut = tModuleFilePageLost;
    return !FFileCut;
  }

  // Describe's frames, named through libdw.
  void DescribeNamed(const TzfRaiseInfo& aInfo, std::vector<UnicodeString>& aLines) {
    const int count = std::clamp(aInfo.FrameCount, 0, kMaxFrames);
    uintptr_t lookups[kMaxFrames];
    for (int i = 0; i < count; ++i) lookups[i] = LookupOf(aInfo.Frames[i]);
    const TzfFrameModules* raised = aInfo.Modules && aInfo.Modules->Taken ? aInfo.Modules : nullptr;
    ReadProgram();
    std::vector<UnicodeString> lines;
    // A module unloaded while the names are made (the check and libdw's list read apart) makes
    // them again; after that the frames are given by module and offset alone.
    for (int attempt = 0; attempt < 3; ++attempt) {
      lines.clear();
      TModuleAt now[kMaxFrames];
      const TModuleCounts counts = ModulesAt(lookups, count, now, raised);
      Follow(counts);
      for (int i = 0; i < count; ++i) {
        const auto address = reinterpret_cast<uintptr_t>(aInfo.Frames[i]);
        UnicodeString line = u"[" + Hex16(address) + u"]";  // in no module
        const int of = raised ? raised->Of[i] : -1;
        // Nothing unloaded since the raise, or the module that held it holds it still. One libdw
        // cannot name (its file gone, say) is given by module and offset too.
        const bool held = of >= 0 && (raised->Subs == counts.Subs || now[i].Raised);
        const bool named = (!raised || held) && Named(address, lookups[i], line);
        // A module at the raise's place, from its file, that nothing tells from the one that raised
        // (neither has a build id) is not said to be unloaded: that may not be so.
        if (!named && of >= 0)
          line = ByModule(address, raised->Modules[of], lookups[i], held || now[i].Untold ? u"" : u" (unloaded)");
        lines.push_back(std::move(line));
      }
      const TModuleCounts after = ModulesAt(nullptr, 0, nullptr);
      if (!raised || after.Subs == counts.Subs) {
        aLines.insert(aLines.end(), lines.begin(), lines.end());
        return;
      }
    }
    DescribeByModule(aInfo, aLines);
  }

  // The frames of aInfo by module and offset alone (the modules of the raise, or those holding
  // them now where it took none): nothing read from a module file.
  void DescribeByModule(const TzfRaiseInfo& aInfo, std::vector<UnicodeString>& aLines) {
    const int count = std::clamp(aInfo.FrameCount, 0, kMaxFrames);
    const TzfFrameModules* raised = aInfo.Modules && aInfo.Modules->Taken ? aInfo.Modules : nullptr;
    uintptr_t lookups[kMaxFrames];
    for (int i = 0; i < count; ++i) lookups[i] = LookupOf(aInfo.Frames[i]);
    TModuleAt now[kMaxFrames];
    if (!raised) ModulesAt(lookups, count, now);
    for (int i = 0; i < count; ++i) {
      const auto address = reinterpret_cast<uintptr_t>(aInfo.Frames[i]);
      const int of = raised ? raised->Of[i] : -1;
      if (of >= 0)
        aLines.push_back(ByModule(address, raised->Modules[of], lookups[i], u""));
      else if (!raised && now[i].File)
        aLines.push_back(ByFile(address, *now[i].File ? std::string(now[i].File) : FProgram, now[i].Base, lookups[i], u""));
      else
        aLines.push_back(u"[" + Hex16(address) + u"]");
    }
  }

 public:
  // Frames as Describe gives them, each on a line of its own, named only where named already (and
  // true still), else " <module file>+$<offset>": nothing read, nothing allocated (a module's name
  // not in ASCII aside), the modules walked once for them all.
  void DescribeRaw(TReportText& aText, const uintptr_t* aAddresses, const uintptr_t* aLookups, int aCount) {
    TModuleAt modules[kMaxFrames];
    aCount = std::clamp(aCount, 0, kMaxFrames);
    ReadProgram();
    const TModuleCounts counts = ModulesAt(aLookups, aCount, modules);
    // The names kept are left as they are where they may be false (a module went since): a forked
    // child writes no more of its parent's pages than it must.
    const bool named = counts.Subs == FCounts.Subs;
    for (int i = 0; i < aCount; ++i) {
      aText.Add("[");
      aText.Hex(aAddresses[i], 16);
      aText.Add("]");
      const auto it = named ? FCache.find(aLookups[i]) : FCache.end();
      if (it != FCache.end()) {
        aText.Add(it->second);
      } else if (const char* name = modules[i].File) {
        aText.Add(" ");
        const std::string_view n(*name ? name : FProgram.c_str());
        if (std::all_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
          aText.Add(n.data(), n.size());
        } else {
          aText.Add(rtl::u16(n));
        }
        aText.Add("+$");
        aText.Hex(static_cast<uint32_t>(aLookups[i] - modules[i].Base), 8);
      }
      aText.EndLine();
    }
  }

  // The program file's name is read ahead, where a report on the raising thread need not read it.
  void ReadProgram() {
    if (FProgram.empty()) FProgram = os::ProcessPath();
  }

 private:
  // The names kept and libdw's list of modules follow the C library's list as aCounts finds it: an
  // unload makes every name kept doubtful, and either change makes the list be read anew.
  void Follow(const TModuleCounts& aCounts) {
    if (aCounts.Subs != FCounts.Subs) FCache.clear();
    if (aCounts.Subs != FCounts.Subs || aCounts.Adds != FCounts.Adds) FModulesRead = false;
    FCounts = aCounts;
  }

  // " <module file>+$<offset>" and aSaying, the address given by the module of aModule.
  UnicodeString ByModule(uintptr_t aAddress, const TzfFrameModules::TModule& aModule, uintptr_t aLookup,
                         const char16_t* aSaying) {
    return ByFile(aAddress, aModule.File.empty() ? FProgram : aModule.File, aModule.Base, aLookup, aSaying);
  }
  static UnicodeString ByFile(uintptr_t aAddress, const std::string& aFile, uintptr_t aBase, uintptr_t aLookup,
                              const char16_t* aSaying) {
    return u"[" + Hex16(aAddress) + u"] " + rtl::u16(aFile) + u"+$" + Hex8(aLookup - aBase) + aSaying;
  }

  // aLine: "[<address>]" and the name libdw gives aLookup; False, nothing changed, where no module
  // of libdw's list holds it.
  bool Named(uintptr_t aAddress, uintptr_t aLookup, UnicodeString& aLine) {
    auto it = FCache.find(aLookup);
    if (it != FCache.end()) {
      aLine = u"[" + Hex16(aAddress) + u"]" + it->second;
      return true;
    }
    Dwfl_Module* m = Module(aLookup);
    if (!m) return false;
    // What libdw gives points into the files it maps: copied out while their reads are watched. A
    // name longer than the room here is cut (and shown as it is, not demangled).
    int line = 0;
    char file[1024] = "";
    char name[16384] = "";
    const auto copy = [](char* aTo, size_t aRoom, const char* aFrom) {
      const size_t n = ::strnlen(aFrom, aRoom - 1);
      std::memcpy(aTo, aFrom, n);
      aTo[n] = '\0';
    };
    const bool read = ReadFiles([&] {
      if (Dwfl_Line* l = dwfl_module_getsrc(m, aLookup)) {
        if (const char* f = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr)) {
          const char* slash = std::strrchr(f, '/');
          copy(file, sizeof file, slash ? slash + 1 : f);
        }
      }
      if (const char* n = dwfl_module_addrname(m, aLookup)) copy(name, sizeof name, n);
    });
    if (!read) return false;
    UnicodeString where;
    if (*file) where += u" " + rtl::u16(file);
    if (*name) where += u" " + Demangled(name);
    if (*file && line > 0) where += u" (Line " + rtl::IntToStr(line) + u")";
    FCache.emplace(aLookup, where);
    aLine = u"[" + Hex16(aAddress) + u"]" + where;
    return true;
  }

  Dwfl_Module* Module(uintptr_t aAddress) {
    if (!FDwfl) {
      FDwfl = dwfl_begin(&kCallbacks);
      if (!FDwfl) return nullptr;
      FModulesRead = false;
    }
    if (!FModulesRead) {
      ReportModules();
      FModulesRead = true;
    }
    return dwfl_addrmodule(FDwfl, aAddress);
  }

  // libdw's list is the C library's (a module's file and load address), not the system's map of the
  // process: that one is read in pieces, and a module loaded or unloaded meanwhile leaves it torn.
  // A module reported before with the same file and place is kept with what was read of it. libdw
  // reads a module from the file its path names now: one whose build id is not the loaded module's
  // (the file was replaced on disk since it was loaded; the file has none) is left out, its frames
  // given by file and offset, never named after the module now on disk. A loaded module without a
  // build id is the file there only where the system's map says it was mapped from that file (its
  // device and inode): one renamed over it since is not, nor is any where the map cannot be read.
  void ReportModules() {
    struct TModule {
      std::string File;
      uintptr_t Base;
      std::string BuildId;  // the loaded module's, empty where it has none
      uintptr_t Inside;     // an address of its first loaded segment
    };
    std::vector<TModule> modules;
    modules.reserve(64);
    {
      const TLoaderHeld held;
      ::dl_iterate_phdr(
          [](dl_phdr_info* aModule, size_t, void* aModules) {
            auto& list = *static_cast<std::vector<TModule>*>(aModules);
            // The program's has no name here; the system's own (the vDSO) no file.
            const char* name = aModule->dlpi_name ? aModule->dlpi_name : "";
            if (*name != '\0' && *name != '/') return 0;
            // A module whose headers cannot be read (its file cut in place) is left out.
            uintptr_t inside = aModule->dlpi_addr;
            TBuildId id;
            const bool read = ForEachLoadedHeader(*aModule, [&](const ElfW(Phdr)& aHeader) {
              if (aHeader.p_type != PT_LOAD) return true;
              inside = aModule->dlpi_addr + aHeader.p_vaddr;  // in its first loaded segment
              return false;
            }) && LoadedBuildId(*aModule, id);
            if (read) list.push_back({name, aModule->dlpi_addr, std::string(id.View()), inside});
            return 0;
          },
          &modules);
    }
    const auto report = [this, &modules](const std::vector<bool>* aLeftOut) {
      ReadFiles([&] {
        dwfl_report_begin(FDwfl);
        for (size_t i = 0; i < modules.size(); ++i) {
          if (aLeftOut && (*aLeftOut)[i]) continue;
          const char* file = modules[i].File.empty() ? FProgram.c_str() : modules[i].File.c_str();
          dwfl_report_elf(FDwfl, file, file, -1, modules[i].Base, true);
        }
        dwfl_report_end(FDwfl, nullptr, nullptr);
      });
    };
    report(nullptr);
    std::vector<bool> leftOut(modules.size(), false);
    bool anyLeftOut = false;
    // The build ids first, the map of the process after (read only where a module has none): the
    // files libdw maps are read as soon after they were opened as may be.
    for (size_t i = 0; i < modules.size(); ++i) {
      const TModule& m = modules[i];
      Dwfl_Module* read = m.BuildId.empty() ? nullptr : dwfl_addrmodule(FDwfl, m.Inside);
      if (!read) continue;
      bool same = false;
      ReadFiles([&] {
        const unsigned char* bits = nullptr;
        GElf_Addr vaddr = 0;
        const int length = dwfl_module_build_id(read, &bits, &vaddr);
        same = length > 0 && static_cast<size_t>(length) == m.BuildId.size() &&
               std::memcmp(bits, m.BuildId.data(), m.BuildId.size()) == 0;
      });
      if (!same) leftOut[i] = anyLeftOut = true;
    }
    // A loaded module without a build id is the file now there only where it was mapped from that
    // very file (one renamed over it since is another, with a build id or without). A file without
    // one is not searched for one: that reads it to its end.
    std::vector<TMapping> mappings;
    bool mappingsRead = false;
    for (size_t i = 0; i < modules.size(); ++i) {
      const TModule& m = modules[i];
      if (!m.BuildId.empty() || !dwfl_addrmodule(FDwfl, m.Inside)) continue;
      if (!mappingsRead) {
        mappings = ReadMappings();
        mappingsRead = true;
      }
      if (!MappedFrom(mappings, m.Inside, m.File.empty() ? FProgram : m.File)) leftOut[i] = anyLeftOut = true;
    }
    if (anyLeftOut) report(&leftOut);
  }

  // The system's map of the process: each mapping's range and the file it maps (device, inode).
  struct TMapping {
    uintptr_t From, To;
    unsigned Major, Minor;
    unsigned long Inode;
  };
  static std::vector<TMapping> ReadMappings() {
    std::vector<TMapping> mappings;
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return mappings;
    char line[4096 + 128];
    while (std::fgets(line, sizeof line, maps)) {
      TMapping m{};
      if (std::sscanf(line, "%lx-%lx %*s %*x %x:%x %lu", &m.From, &m.To, &m.Major, &m.Minor, &m.Inode) == 5)
        mappings.push_back(m);
      // The rest of a line longer than the buffer (a long path) is read as lines that match nothing.
    }
    std::fclose(maps);
    return mappings;
  }

  // Whether the mapping that holds aInside maps aFile as it is now (the same device and inode);
  // false where that cannot be told (no map of the process, no such file).
  static bool MappedFrom(const std::vector<TMapping>& aMappings, uintptr_t aInside, const std::string& aFile) {
    struct stat st {};
    if (::stat(aFile.c_str(), &st) != 0) return false;
    for (const TMapping& m : aMappings)
      if (aInside >= m.From && aInside < m.To)
        return m.Inode != 0 && m.Inode == st.st_ino && m.Major == major(st.st_dev) && m.Minor == minor(st.st_dev);
    return false;
  }

  // Debug information is looked for on this computer only: in the module itself, or by its build
  // id under the system's debug folder. The standard search asks a debug-information server too
  // (starting a network client on the first report), which a crash log never waits for.
  static int FindLocalDebugInfo(Dwfl_Module* aModule, void** aUserData, const char* aModName, Dwarf_Addr aBase,
                                const char* aFileName, const char* aDebugLink, GElf_Word aCrc, char** aDebugFile) {
    return dwfl_build_id_find_debuginfo(aModule, aUserData, aModName, aBase, aFileName, aDebugLink, aCrc, aDebugFile);
  }
  static inline char* sDebugInfoPath = nullptr;
  static inline const Dwfl_Callbacks kCallbacks = {dwfl_linux_proc_find_elf, &FindLocalDebugInfo, nullptr,
                                                   &sDebugInfoPath};

  Dwfl* FDwfl = nullptr;
  bool FFileCut = false;  // libdw read a page of a module file cut in place in this report
  bool FModulesRead = false;  // libdw's list of modules was read at FCounts
  // The names made by address (" <file> <function> (Line <n>)", where libdw knows them), of
  // addresses in a module of the C library's list as FCounts found it: true while none is unloaded.
  std::unordered_map<uintptr_t, UnicodeString> FCache;
  TModuleCounts FCounts;
  std::string FProgram;
};

TSymbolizer& Symbolizer() {
  static TSymbolizer* s = new TSymbolizer();  // kept to the end of the process: reports may come late
  return *s;
}

// The frames, each on a line, named only where named already (nothing read, nothing allocated).
void DescribeFramesRaw(TReportText& aText, void* const* aFrames, int aCount) {
  uintptr_t addresses[zfCrashLogMaxFrames + 2], lookups[zfCrashLogMaxFrames + 2];
  aCount = std::clamp<int>(aCount, 0, std::size(addresses));
  for (int i = 0; i < aCount; ++i) {
    addresses[i] = reinterpret_cast<uintptr_t>(aFrames[i]);
    lookups[i] = LookupOf(aFrames[i]);
  }
  Symbolizer().DescribeRaw(aText, addresses, lookups, aCount);
}


rtl::TDateTime LocalDateTime(time_t aTime) {
  tm t{};
  localtime_r(&aTime, &t);
  rtl::TDateTime d = 0, tod = 0;
  rtl::TryEncodeDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, d);
  rtl::TryEncodeTime(t.tm_hour, t.tm_min, std::min(t.tm_sec, 59), 0, tod);
  return d + tod;
}

// The program file, the computer and the user; each group ends at its first failing step.
void AddProcessFacts(std::vector<UnicodeString>& aLines) {
  const std::string exe = os::ProcessPath();
  const int fd = exe.empty() ? -1 : ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      aLines.push_back(u"Filesize: " + rtl::IntToStr(static_cast<int64_t>(static_cast<uint32_t>(st.st_size))));
      aLines.push_back(u"Filedate: " + rtl::FormatDateTime(u"yyyy-mm-dd hh:nn:ss", LocalDateTime(st.st_mtime)));
    }
    ::close(fd);
  }
  char host[251] = {};
  if (::gethostname(host, sizeof host - 1) == 0) aLines.push_back(u"Computer: " + rtl::u16(host));
  passwd pw{}, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name)
    aLines.push_back(u"User: " + rtl::u16(std::string(res->pw_name).substr(0, 250)));
}

std::string ToUtf16LE(const UnicodeString& aText) {
  std::string bytes;
  bytes.reserve(aText.size() * 2);
  for (char16_t c : aText) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}


// ---- the unit ----

TzfExceptionHook* gUnitHook = nullptr;

UnicodeString HomeFileName();

void Start() {
  zfRaiseEntryLinked = true;
  gThreadStartLinked = true;
  // A folder that cannot be made (no home, a read-only one) leaves the program without a crash
  // log, not without a start.
  UnicodeString name;
  try {
    name = HomeFileName();
  } catch (const std::exception& e) {
    const std::string reason = e.what();  // an engine exception's message in UTF-8
    std::string program = os::ProcessPath();
    program.erase(0, program.rfind('/') + 1);
    std::fprintf(stderr, "%s: no crash log is written: %s\n", program.c_str(), reason.c_str());
  }
  gUnitHook = new TzfExceptionHook(name);
  InstallSignals();
}

void Stop() {
  RemoveSignals();
  delete gUnitHook;
  gUnitHook = nullptr;
}

UnicodeString HomeFileName() {
  UnicodeString dir;
  zfGetAppHomeDirectory(u"ZofrinDB3\\zfRecover", dir);
  UnicodeString name = rtl::u16(os::ProcessPath());
  const size_t slash = name.rfind(u'/');
  if (slash != UnicodeString::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind(u'.');
  if (dot != UnicodeString::npos && dot > 0) name.erase(dot);
  return dir + name + u"Exception.log";
}

}  // namespace

// ---- TzfExceptionHook ----

TzfExceptionHook::TzfExceptionHook() : TzfExceptionHook(HomeFileName()) {}

TzfExceptionHook::TzfExceptionHook(UnicodeString aFileName) : ehFileName(std::move(aFileName)) {
  HookRaiseQueueIntoProcess();
  if (!ehFileName.empty()) PrepareForSignals();
  // The raises before it are reported to the hook they were raised under.
  zfAwaitRaiseReports(kExitWaitMs);
  std::unique_lock lock(gGate);
  Symbolizer().ReadProgram();
  ehPrevious = gHook.load(std::memory_order_relaxed);
  // The reports not made before it were answered for under the hooks they were raised under.
  gUnreportedRaises.store(0);
  SetHook(this);
}

TzfExceptionHook::~TzfExceptionHook() {
  // The raises made while it was in force are written first (a while at most).
  zfAwaitRaiseReports(kExitWaitMs);
  HookGoes(*this);
  {
    // Out of the chain of hooks wherever it stands in it: the current one gives way to the one
    // before it; a later one made over it keeps the one before it as its own previous.
    std::unique_lock lock(gGate);
    if (gHook.load(std::memory_order_relaxed) == this) {
      SetHook(ehPrevious);
    } else {
      for (TzfExceptionHook* later = gHook.load(std::memory_order_relaxed); later; later = later->ehPrevious) {
        if (later->ehPrevious != this) continue;
        later->ehPrevious = ehPrevious;
        break;
      }
    }
  }
  // A signal report that took this hook before it went is let finish: it reads its names.
  AwaitSignalReports();
  const int spare = ehSignalSpare.exchange(-1);
  if (spare >= 0) ::close(spare);
}

TzfExceptionHook* zfExceptionHook() { return gHook.load(std::memory_order_acquire); }

namespace {
// The text of a report made on the raising thread (under gGate): made in place, it touches a page
// or two where a forked child copies every page it writes (its parent's). A longer one is made in
// a buffer of its own.
char gRaiseTextBuffer[32 * 1024];
}  // namespace

bool TzfExceptionHook::Report(const TzfRaiseInfo& aInfo) {
  tReportLost = false;
  if (ehFileName.empty()) return false;  // a quiet hook
  // From here on a report not written is lost unless it is left out on purpose.
  tReportLost = true;
  try {
    const bool fatal = aInfo.IsSignal || IsFatalClass(aInfo.ClassName);
    if (!TakesReport(fatal)) {
      tReportLost = LosesWhilePaused(aInfo.ClassName) || (aInfo.IsSignal && Paused());  // else left out
      return false;
    }
    uint64_t seen = 0;
    if (!fatal) {
      // The same raise again: its class, its message without the numbers in it, its stack.
      const uint64_t h = RaiseShape(aInfo);
      if (ehSeen.count(h)) {
        tReportLost = false;
        return false;
      }
      // Seen only once written: a report the log could not take is made again after the pause.
      seen = h;
    }
    size_t size = 0;
    if (aInfo.RawFrames && !aInfo.IsSignal) {
      // On the raising thread another process's lock on the log is waited for as long as the raise
      // waits for its report at most.
      if (LeftOut(aInfo)) {
        tReportLost = false;
        return false;
      }
      TReportText text(gRaiseTextBuffer, sizeof gRaiseTextBuffer);
      std::string longer;
      while (!ComposeRawReport(aInfo, text) && longer.size() < static_cast<size_t>(zfCrashLogMaxSize)) {
        longer.resize(std::max(longer.size(), sizeof gRaiseTextBuffer) * 4);
        text = TReportText(longer.data(), longer.size());
      }
      if (text.Cut()) return false;
      if (!AppendFromRaisingThread({text.Data(), text.Size()})) {
        tReportLost = !tLogBusy;  // given up behind another process's lock: the caller counts it
        return false;
      }
      size = text.Size();
    } else {
      const UnicodeString text = BuildReport(aInfo);
      if (text.empty()) {
        tReportLost = false;  // left out
        return false;
      }
      if (!Append(text)) return false;
      size = text.size() * 2;
    }
    tReportLost = false;
    if (!fatal) {
      ehSeen.insert(seen);
      const auto bytes = static_cast<int64_t>(size);
      if (ehReportedBytes.fetch_add(bytes) + bytes >= zfCrashLogRunBudget) NoteBudgetSpent();
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool TzfExceptionHook::Paused() const {
  const uint64_t since = ehFailedSince.load();
  return since != 0 && os::GetTickCount64() - since < zfCrashLogPauseMs;
}

bool TzfExceptionHook::Takes(const std::string& aClassName) const { return TakesReport(IsFatalClass(aClassName)); }

bool TzfExceptionHook::TakesReport(bool aFatal) const {
  if (ehFileName.empty() || Paused()) return false;
  return aFatal || ehReportedBytes.load() < zfCrashLogRunBudget;
}

void TzfExceptionHook::NoteBudgetSpent() {
  if (ehBudgetNoted) return;
  ehBudgetNoted = true;
  Append(u"Time: [" + rtl::IntToStr(static_cast<int64_t>(os::GetTickCount())) + u"] " + rtl::DateTimeToStr(rtl::Now()) +
         u"\r\nThe reports of this process have reached " + rtl::IntToStr(ehReportedBytes.load()) +
         u" bytes: from here on only fatal ones are written.\r\n" + UnicodeString(62, u'=') + u"\r\n\r\n");
}

bool TzfExceptionHook::LosesWhilePaused(const std::string& aClassName) const {
  return !ehFileName.empty() && Paused() && (IsFatalClass(aClassName) || ehReportedBytes.load() < zfCrashLogRunBudget);
}

bool TzfExceptionHook::NoteDroppedRaises(uint64_t aCount) {
  tReportLost = false;
  if (ehFileName.empty()) return false;
  tReportLost = true;
  if (Paused()) return false;
  try {
    tReportLost = !Append(u"Time: [" + rtl::IntToStr(static_cast<int64_t>(os::GetTickCount())) + u"] " +
                  rtl::DateTimeToStr(rtl::Now()) +
                  u"\r\nRaises not reported, the queue of reports being full:\r\n" +
                  rtl::IntToStr(static_cast<int64_t>(aCount)) + u"\r\n" + UnicodeString(62, u'=') + u"\r\n\r\n");
    return !tReportLost;
  } catch (...) {
    return false;
  }
}

UnicodeString TzfExceptionHook::BuildReport(const TzfRaiseInfo& aInfo) {
  if (LeftOut(aInfo)) return {};
  std::vector<UnicodeString> lines;
  if (!ehExceptionLogged) lines.push_back(u" *** Server started *** ");
  const rtl::TDateTime when = aInfo.When != 0 ? LocalDateTime(static_cast<time_t>(aInfo.When)) : rtl::Now();
  lines.push_back(u"Time: [" + rtl::IntToStr(aInfo.Tick != 0 ? aInfo.Tick : static_cast<int64_t>(os::GetTickCount())) +
                  u"] " + rtl::DateTimeToStr(when));
  bool fatal = false;
  if (aInfo.IsSignal) {
    const TCodeText* code = FindCode(aInfo.Code);
    lines.push_back(u"ExceptionInfo: $" + Hex16(aInfo.RecordAddress));
    lines.push_back(u"  ExceptionRecord: $" + Hex16(aInfo.RecordAddress));
    lines.push_back(u"    ExceptionCode: $" + Hex8(aInfo.Code) + (code ? u" = " + UnicodeString(code->Text) : u""));
    lines.push_back(u"    ExceptionFlags: $" + Hex8(0));
    lines.push_back(u"    ExceptionRecord: $" + Hex16(0));
    lines.push_back(u"    ExceptionAddress: $" + Hex16(aInfo.FaultAddress));
    lines.push_back(u"  ContextRecord: nil");
    fatal = true;
  } else {
    lines.push_back(u"ExceptionInfo: nil");
  }
  if (aInfo.HasObject) {
    if (!ehFatal && IsFatalClass(aInfo.ClassName)) fatal = true;
    lines.push_back(u"Exception: " + rtl::u16(aInfo.ClassName));
  } else {
    lines.push_back(u"Exception: nil!");
  }
  const bool setsFlag = fatal && !ehFatal.exchange(true);
  if (!setsFlag && ehFatal)
    lines.push_back(u"Server suspended: true");
  if (aInfo.HasMessage) lines.push_back(u"Message: " + aInfo.Message);
  AddProcessFacts(lines);
  const uint32_t thread = aInfo.ThreadId ? aInfo.ThreadId : static_cast<uint32_t>(::syscall(SYS_gettid));
  lines.push_back(u"ThreadID: " + rtl::IntToStr(static_cast<int64_t>(thread)));
  lines.push_back(u"ProcessID: " + rtl::IntToStr(static_cast<int64_t>(::getpid())));
  lines.push_back(u"Version: " + rtl::FloatToStr(zfEngineVersion / 10000.0L));
  lines.push_back(UnicodeString(62, u'-'));
  lines.push_back(u"Callstack (Frames):");
  Symbolizer().Describe(aInfo, lines);
  lines.push_back(UnicodeString(62, u'='));
  lines.push_back(u"");
  if (setsFlag) {
    const UnicodeString stars = u" " + UnicodeString(41, u'*');
    lines.push_back(stars);
    lines.push_back(u" *** Fatal Exception Flag has been set ***");
    lines.push_back(stars);
    lines.push_back(u"");
  }
  ehExceptionLogged = true;
  UnicodeString text;
  for (const UnicodeString& l : lines) text += l + u"\r\n";
  return text;
}

// A raise's report as BuildReport makes it, made where reading the system would hold up the raise:
// the frames not named already are given by module and offset, the local time comes from the
// offset and the program file's facts are those read when the hook came into force (the system's
// user and time-zone look-ups may load libraries and read files, and take locks a fork may have
// left held). Nothing is allocated but the time's text. False, with nothing changed, where aText
// could not hold it.
bool TzfExceptionHook::ComposeRawReport(const TzfRaiseInfo& aInfo, TReportText& aText) {
  const bool wasFatal = ehFatal.load(), wasLogged = ehExceptionLogged.load();
  TReportText& t = aText;
  t.Clear();
  if (!wasLogged) t.Add(" *** Server started *** \r\n");
  t.Add("Time: [");
  t.Dec(static_cast<uint64_t>(aInfo.Tick != 0 ? aInfo.Tick : static_cast<int64_t>(os::GetTickCount())));
  t.Add("] ");
  const int64_t seconds = aInfo.When != 0 ? aInfo.When : static_cast<int64_t>(::time(nullptr));
  t.Add(rtl::DateTimeToStr(static_cast<rtl::TDateTime>(seconds + ehUtcOffset) / 86400.0 + 25569.0));
  t.Add("\r\nExceptionInfo: nil\r\n");
  bool fatal = false;
  if (aInfo.HasObject) {
    fatal = !wasFatal && IsFatalClass(aInfo.ClassName);
    t.Add("Exception: ");
    const std::string& name = aInfo.ClassName;
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      t.Add(name.data(), name.size());
    } else {
      t.Add(rtl::u16(name));
    }
    t.EndLine();
  } else {
    t.Add("Exception: nil!\r\n");
  }
  const bool setsFlag = fatal && !ehFatal.exchange(true);
  if (!setsFlag && ehFatal) t.Add("Server suspended: true\r\n");
  if (aInfo.HasMessage) {
    t.Add("Message: ");
    t.Add(aInfo.Message);
    t.EndLine();
  }
  t.AddIdentity(ehSignalFacts, aInfo.ThreadId ? aInfo.ThreadId : static_cast<uint32_t>(::syscall(SYS_gettid)),
                ehSignalVersion);
  DescribeFramesRaw(t, aInfo.Frames, aInfo.FrameCount);
  t.AddEnd(setsFlag);
  if (t.Cut()) {
    ehFatal.store(wasFatal);
    return false;
  }
  ehExceptionLogged = true;
  return true;
}

bool TzfExceptionHook::Append(const UnicodeString& aText, uint64_t aLockWaitMs) {
  return AppendBytes(ToUtf16LE(aText), aLockWaitMs);
}

bool TzfExceptionHook::AppendBytes(std::string_view aBytes, uint64_t aLockWaitMs) {
  if (static_cast<int64_t>(aBytes.size()) + 2 > zfCrashLogMaxSize) return false;  // no log holds it
  // Nothing is allocated while the log's lock is held: an allocator that finds its heap damaged
  // there aborts, and the report of that signal needs the lock. The names are those the signal
  // report uses, made when the hook came into force.
  const std::string& path = ehSignalPath;
  const std::string& previous = ehSignalPreviousPath;
  static const char kByteOrderMark[2] = {'\xFF', '\xFE'};
  thread_local std::minstd_rand random(static_cast<uint32_t>(os::GetCurrentThreadId()));
  const THoldFileSizeSignal fileSizeHeld;  // a write past the file-size limit fails, as on a full disk
  bool waited = false;
  const uint64_t start = os::GetTickCount64();
  tLogBusy = false;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    // Counted from before the log is opened until it is closed (every way out of this turn closes
    // it first): a child forked meanwhile lets go of its copies (ForgetLogCopiesInChild).
    TLogAppend appending(path.c_str());
    const int fd = OpenLogFile(path.c_str(), O_RDWR);
    if (fd < 0) break;  // no folder, a folder or FIFO in its place, another owner: no wait mends that
    appending.Opened(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const bool busy = errno == EWOULDBLOCK;
      ::close(fd);
      // Another writer holds the log: wait for it, unless such a wait was in vain before.
      if (!busy || ehWaitedInVain) break;
      uint64_t pause = random() % 100;
      if (aLockWaitMs != kNoLockWaitLimit) {
        // A bounded wait given up is no failure of the log: the caller counts the report as not made.
        const uint64_t waitedMs = os::GetTickCount64() - start;
        if (waitedMs >= aLockWaitMs) {
          tLogBusy = true;
          return false;
        }
        pause = std::min(pause, aLockWaitMs - waitedMs);
      }
      waited = true;
      const TGate::TWaitOutside outside(gGate);  // a fork meanwhile need not wait for this
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      continue;
    }
    struct stat st {}, named {};
    bool written = false, rotated = false;
    if (::fstat(fd, &st) == 0) {
      if (::stat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) {
        rotated = true;  // another process made it the previous log while this one waited: open anew
      } else if (st.st_size > 0 && st.st_size + static_cast<int64_t>(aBytes.size()) > zfCrashLogMaxSize) {
        // The log is kept as the previous one (under the lock, so no writer appends meanwhile).
        rotated = ::rename(path.c_str(), previous.c_str()) == 0;
      } else {
        const iovec parts[2] = {{const_cast<char*>(kByteOrderMark), st.st_size == 0 ? sizeof kByteOrderMark : 0},
                                {const_cast<char*>(aBytes.data()), aBytes.size()}};
        written = AppendWhole(fd, st.st_size, parts, 2);
      }
    }
    ::close(fd);  // also releases the lock
    if (written) return true;
    if (!rotated) break;  // a full disk, say
  }
  ehFailedSince.store(std::max<uint64_t>(os::GetTickCount64(), 1));
  if (waited) ehWaitedInVain = true;
  return false;
}

bool TzfExceptionHook::AppendFromRaisingThread(std::string_view aReport) {
  // No room left: the deferred ones go first (where the lock is still held, this one is given up).
  if (ehDeferred.size() + aReport.size() > kMaxDeferredBytes && !WriteDeferred(zfRaiseReportWaitMs)) return false;
  const bool alone = ehDeferred.empty();
  if (!alone) ehDeferred.append(aReport);  // allocated before the log's lock is taken
  const bool appended = AppendBytes(alone ? aReport : std::string_view(ehDeferred), zfRaiseReportWaitMs);
  if (appended) {
    DropDeferred();
    return true;
  }
  if (!tLogBusy) {
    // The log failed: what was deferred with this report is lost, and its raisers were told it was
    // made; it is counted as not made.
    gUnreportedRaises.fetch_add(DropDeferred());
    return false;
  }
  if (aReport.size() > kMaxDeferredBytes) return false;
  if (alone) ehDeferred.assign(aReport);
  ++ehDeferredCount;
  gDeferredReports.fetch_add(1);
  tLogBusy = false;  // made, to be appended later
  return true;
}

bool TzfExceptionHook::WriteDeferred(uint64_t aLockWaitMs) {
  if (ehDeferred.empty()) return true;
  const bool written = AppendBytes(ehDeferred, aLockWaitMs);
  if (!written && tLogBusy) return false;
  // Written, or lost with a log that failed: counted then as not made.
  const uint64_t count = DropDeferred();
  if (!written) gUnreportedRaises.fetch_add(count);
  return written;
}

uint64_t TzfExceptionHook::DropDeferred() {
  ehDeferred.clear();
  gDeferredReports.fetch_sub(ehDeferredCount);
  return std::exchange(ehDeferredCount, 0);
}

void TzfExceptionHook::PrepareForSignals() {
  ehSignalPath = rtl::u8(ehFileName);
  ehSignalPreviousPath = rtl::u8(PreviousFileName());
  std::vector<UnicodeString> lines;
  AddProcessFacts(lines);
  UnicodeString facts;
  for (const UnicodeString& l : lines) facts += l + u"\r\n";
  ehSignalFacts = ToUtf16LE(facts);
  ehSignalVersion = ToUtf16LE(u"Version: " + rtl::FloatToStr(zfEngineVersion / 10000.0L) + u"\r\n");
  HoldSignalSpare();
  const time_t now = ::time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  ehUtcOffset = t.tm_gmtoff;
}

rtl::TUnitInit& zfExceptionHookUnit() {
  static rtl::TUnitInit unit("zfExceptionHook", &Start, &Stop);
  return unit;
}

}  // namespace zf
