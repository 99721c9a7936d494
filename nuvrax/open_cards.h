// From the configuration to the cards the library serves, numbered from 0:
// entries in the order they are written, and the cards that one pci-ids entry
// finds in PCI address order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nuvrax/card_device.h"
#include "nuvrax/pci_bus.h"

namespace nuvrax {

// Entries that cannot be used are skipped with a line in `problems`; so is a
// real card that an earlier entry already listed. `file` is where the
// configuration was read from, empty for the environment variable.
std::vector<std::unique_ptr<CardDevice>> OpenCardList(std::string_view configuration,
                                                      const SysfsTree& tree,
                                                      std::vector<std::string>& problems,
                                                      std::string_view file = {});

}  // namespace nuvrax
