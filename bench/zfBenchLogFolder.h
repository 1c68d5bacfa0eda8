// A bench's own folder in the temporary folder holding the sample log table "Log.dvl7", made by the
// log writer, with an engine, a session and a database opened on it; and the frame of a bench's
// main (the server started around it, an engine error printed with its code, the folder removed).
#pragma once
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/zfllException.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerStartup.h"
#include "tools/zftableLog.h"

namespace zf::bench {

struct TLogFolder {
  std::filesystem::path Dir;
  TzfServerEngine Engine;
  TzfAbstractSession* Session = nullptr;
  TzfAbstractDatabase* Db = nullptr;

  // aPrefix names the folder (with the process id); the engine runs without a temporary store on a
  // 256 MB cache.
  TLogFolder(const char* aPrefix, const kit::TLogOptions& aOptions)
      : Dir(std::filesystem::temp_directory_path() / (aPrefix + std::to_string(getpid()))) {
    std::filesystem::create_directories(Dir);
    try {
      kit::MakeLogTable((Dir / "Log.dvl7").string(), aOptions);
      Engine.SetTableExtension(u"dvl7");
      Engine.SetTempStoreSize(0);
      Engine.SetMaxRAM(256);
      Engine.Open();
      zfRaiseIfError(Engine.SessionOpen(Session, u"bench", u"", u"bench", 10000));
      zfRaiseIfError(Session->DatabaseOpen(Db, u"Path", rtl::u16(Dir.string()), nullptr, omReadWrite, smExclusive, 10000));
    } catch (...) {
      Close();
      RemoveDir();
      throw;
    }
  }
  // Frees the database and the session and closes the engine (what the bench opened on the
  // database must be freed first).
  void Close() {
    if (Db) Db->Free();
    Db = nullptr;
    if (Session) Session->Free();
    Session = nullptr;
    Engine.Close();
  }
  ~TLogFolder() {
    Close();
    RemoveDir();
  }
  void RemoveDir() {
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
};

// Runs aBench with the server started; 1 with the error printed when it raises an engine error.
inline int RunBench(const std::function<void()>& aBench) {
  zfStartServer();
  int rc = 0;
  try {
    aBench();
  } catch (const EzfBaseException& e) {
    std::fprintf(stderr, "error %u: %s\n", e.ErrorCode(), rtl::u8(e.Message()).c_str());
    rc = 1;
  }
  zfStopServer();
  return rc;
}

}  // namespace zf::bench
