// The thread-start stand-in.
//
// Every thread the process starts through the C library (std::thread, C11's
// thrd_create, and the threads of the libraries it uses) takes the fault signals unblocked and
// runs on an alternate signal stack of its own to its very end (its thread_local destructors
// included; see os::GiveThreadSignalStack), so that a thread the engine did not start is reported
// too when it uses up its stack. The routine and its argument travel in a fixed table, not on the
// heap (the memory manager starts a thread too); a thread started while the table is full takes
// an entry made on the heap. Threads the C library starts for itself, or
// that are made without it (clone), are not covered. A statically linked program has no next
// definition to find: the hook is for dynamically linked programs (see README).
//
// Contract: a thread started here behaves as one started by the C library (its result, its join,
// its detach, its attributes); only its signal mask (the fault signals unblocked) and its
// alternate signal stack differ. Nothing here allocates.
#pragma once

namespace zf::eh {

// The thread starts on their way to their threads at once that the table holds.
inline constexpr int kThreadStartEntries = 64;
// Defined beside the stand-in: touching it links the stand-in into every program of the hook.
extern bool gThreadStartLinked;

}  // namespace zf::eh
