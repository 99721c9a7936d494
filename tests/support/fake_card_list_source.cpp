/*
 * EntryPoint() gives Report's address as a plain pointer, and each call through it adds to Calls
 * and hands out the current Description and File.
 */
#include "tests/support/fake_card_list_source.h"

#include <cstring>

#include "nuvrax/nuvrax_card_list.h"

namespace fake_card_list_source {

const char* Description = "";
const char* File = "";
int Calls = 0;

namespace {

void Report(const char** description, const char** file) {
  ++Calls;
  if (description != nullptr) *description = Description;
  if (file != nullptr) *file = File;
}

}  // namespace

void* EntryPoint() {
  const NuvraxCardListSourceFunction function = Report;
  void* symbol = nullptr;
  static_assert(sizeof symbol == sizeof function);
  // Copying the bytes avoids a cast from function to object pointer, which C++ supports only
  // conditionally.
  std::memcpy(&symbol, &function, sizeof symbol);
  return symbol;
}

}  // namespace fake_card_list_source
