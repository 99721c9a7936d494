// Shared set-up for the benchmarks: simulated cards in a temporary folder,
// configured before the driver library is first called.
#pragma once

#include <string>

namespace bench {

// Creates a temporary folder, sets NUVRAX_CARDS to `entries` with every "{}"
// replaced by that folder, and the folders of the journals of saves
// (QUILLFERFLASH_STATE_DIR, XDG_STATE_HOME) and of the cards' locks
// (QUILLFERFLASH_LOCK_DIR) to folders inside it, and returns the folder. It
// is removed at exit.
std::string ConfigureSimulatedCards(const std::string& entries);

}  // namespace bench
