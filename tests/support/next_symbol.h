// The definition of a function that comes after this program's own in the
// link order: a test that puts its own ReadRegister32 in front of the driver
// library's reaches the library's through this. The program ends when there
// is none, as a test cannot go on without it.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

template <typename F>
F NextSymbol(const char* name) {
  static_assert(sizeof(F) == sizeof(void*));
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) std::abort();
  F function;
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}
