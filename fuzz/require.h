// A property that does not hold ends the run as a crash, so that libFuzzer
// keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "Property broken: %s\n", what);
  std::abort();
}
