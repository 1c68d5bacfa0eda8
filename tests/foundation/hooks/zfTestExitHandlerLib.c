/* A shared library the exception hook's tests link: its constructor, which the loader runs before
   any of the program's, registers exit handlers with exit and quick_exit, both as atexit does (for
   this library: exit runs them in the loader's end of the library, with its destructors) and with
   no module (exit runs them after the loader's end of every module). Each does the work a test
   puts in its pointer, nothing where it is empty. */
#include <stdlib.h>

extern int __cxa_atexit(void (*)(void*), void*, void*);

void (*zfTestLibraryExitWork)(void) = 0;
void (*zfTestLibraryNoModuleExitWork)(void) = 0;

static void Work(void) {
  if (zfTestLibraryExitWork) zfTestLibraryExitWork();
}
static void WorkWithNoModule(void* aUnused) {
  (void)aUnused;
  if (zfTestLibraryNoModuleExitWork) zfTestLibraryNoModuleExitWork();
}

__attribute__((constructor)) static void RegisterExitHandlers(void) {
  atexit(&Work);
  at_quick_exit(&Work);
  __cxa_atexit(&WorkWithNoModule, 0, 0);
}
