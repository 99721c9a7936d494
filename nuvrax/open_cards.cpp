/*
 * Turns parsed card entries into card objects in one pass, so a card's index in the returned
 * vector is its number. A simulated entry opens one card; slot and scan entries share one path
 * that drops addresses already taken. An entry that yields nothing leaves a line in the problems
 * and uses up no number, so the cards after it move down.
 */
#include "nuvrax/open_cards.h"

#include <algorithm>

#include "nuvrax/card_list.h"
#include "nuvrax/pci_bus.h"
#include "nuvrax/pci_card.h"
#include "nuvrax/sim_card.h"

namespace nuvrax {

std::vector<std::unique_ptr<CardDevice>> OpenCardList(std::string_view configuration,
                                                      const SysfsTree& tree,
                                                      std::vector<std::string>& problems,
                                                      std::string_view file) {
  std::vector<std::unique_ptr<CardDevice>> cards;
  // Addresses taken so far by slot and scan entries alike; simulated cards are not checked against
  // it.
  std::vector<PciAddress> listed;
  const auto skip = [&problems](const CardSpec& spec, const std::string& problem) {
    problems.push_back(spec.where + " \"" + spec.entry + "\": " + problem + "; entry skipped");
  };
  const auto addPciCard = [&](const CardSpec& spec, const PciAddress& address) {
    if (std::find(listed.begin(), listed.end(), address) != listed.end()) {
      skip(spec, FormatPciAddress(address) + " is listed already");
      return;
    }
    listed.push_back(address);
    // Its number is its place in the list, for its messages.
    cards.push_back(std::make_unique<PciCard>(tree, address, static_cast<int32_t>(cards.size())));
  };

  for (const CardSpec& spec : ParseCardList(configuration, problems, file)) {
    switch (spec.kind) {
      case CardSpec::Kind::Simulated: {
        std::string problem;
        std::unique_ptr<CardDevice> card = SimCard::Open(spec, problem);
        if (card) {
          cards.push_back(std::move(card));
        } else {
          skip(spec, problem);
        }
        break;
      }
      case CardSpec::Kind::PciSlot:
        addPciCard(spec, spec.pciAddress);
        break;
      case CardSpec::Kind::PciScan: {
        std::vector<PciDeviceInfo> found;
        std::string problem;
        if (!FindPciDevices(tree.root, spec.pciIds, found, problem)) {
          skip(spec, problem);
        } else if (found.empty()) {
          skip(spec, "no PCI device with these IDs under " + tree.root);
        }
        // After a failed or empty scan there is nothing in found, so this adds no card. If an
        // earlier slot entry took 0000:03:00.0 and the scan finds it and 0000:04:00.0, only the
        // second is added.
        for (const PciDeviceInfo& device : found) addPciCard(spec, device.address);
        break;
      }
    }
  }
  return cards;
}

}  // namespace nuvrax
