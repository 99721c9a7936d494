#include "tests/support/fake_card_list_source.h"

#include "nuvrax/nuvrax_card_list.h"

namespace fake_card_list_source {

const char* Description = "";
const char* File = "";
int Calls = 0;

}  // namespace fake_card_list_source

extern "C" void NuvraxCardListSource(const char** description, const char** file) {
  ++fake_card_list_source::Calls;
  if (description != nullptr) *description = fake_card_list_source::Description;
  if (file != nullptr) *file = fake_card_list_source::File;
}
