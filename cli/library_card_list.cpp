/*
 * Asks the driver library, through an entry point looked up at run time, which card list it read,
 * and turns the two C strings it hands back into Qt strings.
 */
#include "cli/library_card_list.h"

#include <cstring>

#include "card/card_environment.h"
#include "nuvrax/nuvrax_card_list.h"

std::optional<LibraryCardList> CardListOfLibrary() {
  void* const symbol = CurrentCardEnvironment().LibraryEntryPoint(NUVRAX_CARD_LIST_SOURCE);
  if (symbol == nullptr) return std::nullopt;
  NuvraxCardListSourceFunction cardListSource = nullptr;
  static_assert(sizeof cardListSource == sizeof symbol);
  // Copied as bytes, because C++ does not promise a cast from an object pointer to a function
  // pointer.
  std::memcpy(&cardListSource, &symbol, sizeof cardListSource);
  const char* description = nullptr;
  const char* file = nullptr;
  cardListSource(&description, &file);
  // Paths are the file system's bytes, as the rest of the list's text is read.
  return LibraryCardList{QString::fromLocal8Bit(description != nullptr ? description : ""),
                         QString::fromLocal8Bit(file != nullptr ? file : "")};
}
