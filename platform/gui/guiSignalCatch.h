#pragma once
// SIGINT and SIGTERM caught by one handler for as long as an event loop runs, shared by the
// headless loop and the window's: the handler writes to the loop's pipe, the loop reads it.
#include <pthread.h>

#include <csignal>

namespace zf::gui {

// Installs aHandler for SIGINT and SIGTERM and lets both through on the calling thread (a program
// may block them until its loop runs, so that one sent during its start-up waits for the loop
// instead of killing it; one that is pending arrives at once). The old handlers and mask come back
// when it goes. A signal the process was started with ignored stays ignored: a shell without job
// control ignores SIGINT for a job it starts in the background, so that the terminal's Ctrl-C
// stops the foreground command only; taking it over here would make such a job ignore it during
// its start-up and obey it later.
class TSignalCatch {
 public:
  explicit TSignalCatch(void (*aHandler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = aHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    Catch(SIGINT, sa, FOldInt);
    Catch(SIGTERM, sa, FOldTerm);
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &both, &FOldMask);
  }
  ~TSignalCatch() {
    pthread_sigmask(SIG_SETMASK, &FOldMask, nullptr);
    sigaction(SIGINT, &FOldInt, nullptr);
    sigaction(SIGTERM, &FOldTerm, nullptr);
  }
  TSignalCatch(const TSignalCatch&) = delete;
  TSignalCatch& operator=(const TSignalCatch&) = delete;

 private:
  static void Catch(int aSignal, const struct sigaction& aAction, struct sigaction& aOld) {
    sigaction(aSignal, nullptr, &aOld);
    if (aOld.sa_handler != SIG_IGN) sigaction(aSignal, &aAction, nullptr);
  }

  struct sigaction FOldInt {};
  struct sigaction FOldTerm {};
  sigset_t FOldMask{};
};

}  // namespace zf::gui
