// zfRecover: recovers a damaged ".dvl7" table named as its first parameter or chosen in an open
// dialog. With a display the window shows the engine's statistics and the progress; without one
// (or after a leading "--headless") the same run goes on the terminal: log lines on standard
// output, a progress line on standard error when that is a terminal, SIGINT and SIGTERM cancel;
// SIGPIPE and SIGXFSZ are ignored, so a write they would have stopped fails instead.
//
// Exit code: 0 after a successful recover, 2 when there is no table file to recover (missing, of
// another extension, empty, too short to hold a table's header and dictionary, or no file given and
// no window to ask in) or a name the run would give a table is no valid table name, 1 for every
// other failure.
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
  std::vector<std::string> args(argv + 1, argv + argc);
  // Asked for the usage or the version: never taken for a table file (a file of such a name is
  // given as ./--help).
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::printf(
          "Usage: zfRecover [--headless] [--layout DONOR.dvl7] [FILE.dvl7]\n"
          "Recovers the damaged table FILE.dvl7: its records go into a new table under its name, the damaged\n"
          "file is kept as <name>_Backup_<stamp>.dvl7 and records that could not be put back as\n"
          "<name>_Failed_<stamp>.dvl7. Without FILE the window asks for it. --headless: no window; log lines\n"
          "on standard output, a progress line on standard error. Exit code 0 on success, 2 when there is\n"
          "no table file to recover, 1 for any other failure. --layout: where FILE's header or dictionary is\n"
          "damaged, its records are read with the layout of DONOR.dvl7, a sound table of the same kind.\n");
      return zf::zfRecoverExitSuccess;
    }
    if (a == "--version") {
      std::printf("zfRecover (engine %d)\n", int(zf::zfEngineVersion));
      return zf::zfRecoverExitSuccess;
    }
  }
  // --layout DONOR.dvl7: a sound table of the same kind whose header and dictionary stand in for
  // the recovered table's own where those cannot be read.
  std::string layoutDonor;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--layout") continue;
    if (i + 1 >= args.size()) {
      PrintError("--layout needs the table file whose layout the records are read with");
      return zf::zfRecoverExitNoTable;
    }
    layoutDonor = args[i + 1];
    args.erase(args.begin() + std::ptrdiff_t(i), args.begin() + std::ptrdiff_t(i) + 2);
    break;
  }
  zf::gui::TBackendChoice choice;
  try {
    choice = zf::gui::ChooseBackend(args, zf::gui::DisplayAvailable());
  } catch (const zf::rtl::Exception& e) {
    PrintError(zf::rtl::u8(e.Message()));
    return zf::zfRecoverExitNoTable;
  } catch (const std::exception& e) {  // out of memory: never an uncaught exception
    PrintError(e.what());
    return zf::zfRecoverExitFailure;
  }
  // Headless, SIGINT and SIGTERM cancel the run through the event loop. Until the loop runs they
  // are held back (in every thread, which inherit the mask), so that one sent during the start-up
  // ends the run with its line instead of killing the process without a word.
  if (choice.Kind == zf::gui::bkHeadless) {
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &both, nullptr);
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
