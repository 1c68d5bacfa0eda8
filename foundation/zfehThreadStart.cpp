#include "foundation/zfehThreadStart.h"

#include <dlfcn.h>
#include <pthread.h>
#include <threads.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "foundation/zfehSignalReport.h"
#include "platform/os/osSystem.h"

// A sanitizer whose run time is linked into the program (clang's) defines its stand-in for the
// thread start in the program itself, where the definition below takes its place: the search after
// the program would skip it and find the C library's. Where the stand-in is linked, it is the next.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

bool zf::eh::gThreadStartLinked = false;

namespace {

// A thread's start on its way to the thread: taken by the starter, given back by the thread. A C11
// thread's routine answers an int, which becomes the thread's result as thrd_join reads it.
struct TThreadStart {
  std::atomic<bool> Taken{false};
  bool OnHeap = false;  // made where the table was full, freed by its thread
  void* (*Routine)(void*) = nullptr;
  int (*C11Routine)(void*) = nullptr;
  void* Argument = nullptr;
};
TThreadStart gThreadStarts[zf::eh::kThreadStartEntries];

void* StartOnSignalStack(void* aStart) {
  auto* start = static_cast<TThreadStart*>(aStart);
  void* (*routine)(void*) = start->Routine;
  int (*c11Routine)(void*) = start->C11Routine;
  void* argument = start->Argument;
  if (start->OnHeap) {
    delete start;
  } else {
    start->Taken.store(false, std::memory_order_release);
  }
  // A thread started while every signal was blocked (a server's signal-waiting set-up passes that
  // mask on) takes the fault signals unblocked, as the engine's threads do: its faults are reported.
  zf::os::UnblockFaultSignals();
  // Kept to the thread's very end: its thread_local destructors run with it too.
  zf::os::GiveThreadSignalStack();
  void* const result =
      c11Routine ? reinterpret_cast<void*>(static_cast<intptr_t>(c11Routine(argument))) : routine(argument);
  // Its routine returned: the thread is outside any signal handler, whatever it left by a jump.
  zf::eh::ThreadRoutineReturned();
  return result;
}

using TCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

TCreate FindNextCreate() {
  return __interceptor_pthread_create ? &__interceptor_pthread_create
                                      : reinterpret_cast<TCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
}
// Found at start-up rather than in a static of the first start: a child forked (from a signal's
// handler, say) while that first lookup ran would wait for ever on its guard.
const TCreate gNextCreate = FindNextCreate();

// The C library's thread start (or a sanitizer's stand-in for it); nullptr where none is found. A
// thread started before this unit's start-up (the memory manager's) looks it up itself.
TCreate NextCreate() { return gNextCreate ? gNextCreate : FindNextCreate(); }

// Starts a thread through a table entry, or one made on the heap where the table is full (the
// memory manager's own thread starts long before: the table is not full then).
int StartThread(TCreate aNext, pthread_t* aThread, const pthread_attr_t* aAttributes, void* (*aRoutine)(void*),
                int (*aC11Routine)(void*), void* aArgument) {
  for (TThreadStart& start : gThreadStarts) {
    bool free = false;
    if (!start.Taken.compare_exchange_strong(free, true, std::memory_order_acquire)) continue;
    start.Routine = aRoutine;
    start.C11Routine = aC11Routine;
    start.Argument = aArgument;
    const int result = aNext(aThread, aAttributes, &StartOnSignalStack, &start);
    if (result != 0) start.Taken.store(false, std::memory_order_release);
    return result;
  }
  auto* start = new (std::nothrow) TThreadStart;
  if (!start) return aC11Routine ? ENOMEM : aNext(aThread, aAttributes, aRoutine, aArgument);
  start->OnHeap = true;
  start->Routine = aRoutine;
  start->C11Routine = aC11Routine;
  start->Argument = aArgument;
  const int result = aNext(aThread, aAttributes, &StartOnSignalStack, start);
  if (result != 0) delete start;
  return result;
}

}  // namespace

extern "C" int pthread_create(pthread_t* aThread, const pthread_attr_t* aAttributes, void* (*aRoutine)(void*),
                              void* aArgument) {
  const TCreate next = NextCreate();
  if (!next) return EAGAIN;
  return StartThread(next, aThread, aAttributes, aRoutine, nullptr, aArgument);
}

// C11's thread start: the C library starts it without the entry above, so it stands here too.
extern "C" int thrd_create(thrd_t* aThread, thrd_start_t aRoutine, void* aArgument) {
  const TCreate next = NextCreate();
  if (!next) return thrd_error;
  pthread_t thread{};
  const int result = StartThread(next, &thread, nullptr, nullptr, aRoutine, aArgument);
  if (result == 0) {
    *aThread = thread;
    return thrd_success;
  }
  return result == ENOMEM || result == EAGAIN ? thrd_nomem : thrd_error;
}

// A thread started above is a thread of the C library's thread start: it is joined and detached
// through it too (a sanitizer that saw it start sees it end).
extern "C" int thrd_join(thrd_t aThread, int* aResult) {
  void* result = nullptr;
  if (::pthread_join(aThread, &result) != 0) return thrd_error;
  if (aResult) *aResult = static_cast<int>(reinterpret_cast<intptr_t>(result));
  return thrd_success;
}

extern "C" int thrd_detach(thrd_t aThread) { return ::pthread_detach(aThread) == 0 ? thrd_success : thrd_error; }
