// zfRecover: recovers a damaged ".dvl7" table named as its parameter or chosen in an open dialog.
// With a display the window shows the engine's statistics and the progress; without one (or with
// "--headless") the same run goes on the terminal: log lines on standard output, a progress line on
// standard error when that is a terminal, SIGINT and SIGTERM cancel; SIGPIPE and SIGXFSZ are
// ignored, so a write they would have stopped fails instead. An unknown option or a second file is
// refused with the usage, nothing touched.
//
// Exit code: 0 after a successful recover, 2 when there is no table file to recover (missing, of
// another extension, empty, too short to hold a table's header and dictionary, or no file given and
// no window to ask in), a name the run would give a table is no valid table name, or the command
// line is refused, 1 for every other failure.
//
// For tests, ZF_BULK_HELD_BYTES and ZF_BULK_KEYS_PER_CONTAINER set the bytes of sorted keys an
// index build holds in memory before it writes further ones to a temporary store, and the keys of
// one sorted container, so that the keys of a small table spill as those of a large one do.
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "client/zfdbStartup.h"
#include "foundation/zfllConst.h"
#include "index/zfseIndexEngineStaticKeyBstarTreeBulk.h"
#include "platform/gui/guiBackend.h"
#include "platform/rtl/rtlException.h"
#include "tool/frmRecoverMain.h"
#include "tool/zfRecoverComponents.h"

namespace {

void PrintError(const std::string& aText) { std::fprintf(stderr, "zfRecover: %s\n", aText.c_str()); }

// The value of environment variable aName when it is a whole number in [0, aMax].
bool EnvNumber(const char* aName, long long aMax, long long& aValue) {
  const char* text = std::getenv(aName);
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != 0 || v < 0 || v > aMax) return false;
  aValue = v;
  return true;
}

void ApplyBulkBuildSettings() {
  using B = zf::TzfStaticKeyBstarTreeIndexBulkBuilder;
  long long v = 0;
  if (EnvNumber("ZF_BULK_HELD_BYTES", INT64_MAX, v)) B::HeldBytes = v;
  if (EnvNumber("ZF_BULK_KEYS_PER_CONTAINER", UINT32_MAX, v)) B::KeysPerContainer = static_cast<uint32_t>(v);
}

// SIGINT and SIGTERM cancel the run through the event loop (headless and in the window alike).
// From the program's first own code (before the static initialisation, which takes a good part of
// the start-up) until the loop takes them they are held back, in every thread, which inherit the
// mask: one sent during the start-up ends the run with its line instead of killing the process
// without a word. Only the loader's work before this is left, where nothing has been touched. A
// signal the program was started with ignored (SIGINT of a job that a shell without job control
// starts in the background) stays ignored for the whole run (see guiSignalCatch.h).
__attribute__((constructor(101))) void HoldCancelSignals() {
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &both, nullptr);
}

constexpr const char* kUsage =
    "Usage: zfRecover [--headless] [--layout DONOR.dvl7] [FILE.dvl7]\n"
    "Recovers the damaged table FILE.dvl7: its records go into a new table under its name, the damaged\n"
    "file is kept as <name>_Backup_<stamp>.dvl7 and records that could not be put back as\n"
    "<name>_Failed_<stamp>.dvl7. Without FILE the window asks for it. --headless: no window; log lines\n"
    "on standard output, a progress line on standard error. Exit code 0 on success, 2 when there is\n"
    "no table file to recover, 1 for any other failure. --layout: where FILE's header or dictionary is\n"
    "damaged, its records are read with the layout of DONOR.dvl7, a sound table of the same kind.\n";

// The exit code of --help and --version: a text that could not be written (standard output closed
// or full) is no success.
int PrintedExitCode() {
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? zf::zfRecoverExitSuccess : zf::zfRecoverExitFailure;
}

// The command line without --help and --version: the options in any order and at most one table
// file. Error: why it is refused (an unknown option, a second file, --layout without its file).
struct TCommandLine {
  bool Headless = false;
  std::string LayoutDonor;
  std::vector<std::string> Files;  // none or one
  std::string Error;
};

bool ParseCommandLine(const std::vector<std::string>& aArgs, TCommandLine& aLine) {
  for (size_t i = 0; i < aArgs.size(); ++i) {
    const std::string& a = aArgs[i];
    if (a == "--headless") {
      aLine.Headless = true;
    } else if (a == "--layout") {
      // A following option is no donor (a donor whose name begins with "-" is given as ./-x).
      if (i + 1 >= aArgs.size() || aArgs[i + 1].empty() || aArgs[i + 1][0] == '-') {
        aLine.Error = "--layout needs the table file whose layout the records are read with";
        return false;
      }
      if (!aLine.LayoutDonor.empty()) {
        aLine.Error = "--layout is given twice: \"" + aLine.LayoutDonor + "\" and \"" + aArgs[i + 1] + "\"";
        return false;
      }
      aLine.LayoutDonor = aArgs[++i];
    } else if (!a.empty() && a[0] == '-') {
      // Never taken for a file: the run would look for a table of that name, or recover another.
      aLine.Error = "unknown option \"" + a + "\" (a table file whose name begins with \"-\" is given as ./" + a + ")";
      return false;
    } else if (!aLine.Files.empty()) {
      aLine.Error = "one table file is recovered at a time: \"" + a + "\" is a second one after \"" +
                    aLine.Files.front() + "\"";
      return false;
    } else {
      aLine.Files.push_back(a);
    }
  }
  return true;
}

// The layers started for the run and stopped again, in reverse order, however the run ends.
struct TEngineLayers {
  TEngineLayers() { zf::zfStartClient(); }
  ~TEngineLayers() { zf::zfStopClient(); }
  TEngineLayers(const TEngineLayers&) = delete;
  TEngineLayers& operator=(const TEngineLayers&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
  // A reader of the output that goes away (zfRecover ... | head) or a file-size limit must not
  // kill the run, least of all between its two renames: the write fails instead. Lost output lines
  // are harmless (the event log has them all); a table write that fails takes the error path.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Asked for the usage or the version: never taken for a table file (a file of such a name is
  // given as ./--help).
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return PrintedExitCode();
    }
    if (a == "--version") {
      std::printf("zfRecover (engine %d)\n", int(zf::zfEngineVersion));
      return PrintedExitCode();
    }
  }
  TCommandLine line;
  if (!ParseCommandLine(args, line)) {
    PrintError(line.Error);
    std::fputs(kUsage, stderr);
    return zf::zfRecoverExitNoTable;
  }
  const std::string layoutDonor = line.LayoutDonor;
  std::vector<std::string> backendArgs;
  if (line.Headless) backendArgs.push_back("--headless");
  backendArgs.insert(backendArgs.end(), line.Files.begin(), line.Files.end());
  zf::gui::TBackendChoice choice;
  try {
    choice = zf::gui::ChooseBackend(backendArgs, zf::gui::DisplayAvailable());
  } catch (const zf::rtl::Exception& e) {
    PrintError(zf::rtl::u8(e.Message()));
    return zf::zfRecoverExitNoTable;
  } catch (const std::exception& e) {  // out of memory: never an uncaught exception
    PrintError(e.what());
    return zf::zfRecoverExitFailure;
  }
  ApplyBulkBuildSettings();
  try {
    TEngineLayers layers;
    std::unique_ptr<zf::gui::TApplication> app = zf::gui::CreateApplication(std::move(choice), argv[0]);
    int code;
    {
      zf::TzfRecoverComponents engine;
      zf::TfrmMain frmMain(*app, engine);
      frmMain.LayoutDonor = layoutDonor;
      code = app->Run();
    }
    return code;
  } catch (const zf::rtl::Exception& e) {
    PrintError(zf::rtl::u8(e.Message()));
  } catch (const std::exception& e) {
    PrintError(e.what());
  }
  return zf::zfRecoverExitFailure;
}
