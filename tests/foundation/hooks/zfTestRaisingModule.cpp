// A module the exception hook's tests load and unload: its one export raises a C++ exception from
// a function of the module's own (ZF_MODULE_FUNCTION names it) and catches it.
#include <stdexcept>
#include <string>

#define ZF_NAME2(a, b) a##b
#define ZF_NAME(a, b) ZF_NAME2(a, b)

__attribute__((noinline)) static void ZF_NAME(RaiseInModule, ZF_MODULE_LETTER)(const char* aMessage) {
  throw std::runtime_error(aMessage);
}

extern "C" int zfModuleRaise(const char* aMessage) {
  try {
    ZF_NAME(RaiseInModule, ZF_MODULE_LETTER)(aMessage);
  } catch (const std::exception&) {
    return 1;
  }
  return 0;
}
