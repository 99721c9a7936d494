// The four exported functions. They check what the caller passes, so a bad
// card number, BAR or offset fails safely, and hand the rest to the card.
// Beside them, the optional entry point that hands the library's messages to
// the program (nuvrax_messages.h).
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "hw/card_registers.h"
#include "nuvrax/card_device.h"
#include "nuvrax/card_list.h"
#include "nuvrax/card_list_source.h"
#include "nuvrax/identity_report.h"
#include "nuvrax/messages.h"
#include "nuvrax/nuvrax.h"
#include "nuvrax/nuvrax_messages.h"
#include "nuvrax/open_cards.h"
#include "nuvrax/pci_bus.h"

namespace nuvrax {
namespace {

std::vector<std::unique_ptr<CardDevice>> OpenCards() {
  std::vector<std::string> problems;
  const CardListSource source = FindCardList(CardListPlacesOfProcess(), problems);
  // A made-up tree only by name, and never for a program run set-user-ID.
  const char* madeUpRoot = secure_getenv(SysfsRootVariable);
  SysfsTree tree;
  if (madeUpRoot != nullptr && *madeUpRoot != '\0') tree = MadeUpTree(madeUpRoot);
  std::vector<std::unique_ptr<CardDevice>> cards = OpenCardList(source.text, tree, problems, source.path);
  for (const std::string& problem : problems) Say(NoCard, problem);
  return cards;
}

// Read once, on the first call into the library, and kept until the process
// ends. Reading it must not disturb errno, which belongs to the caller.
// The table is built under the static's own guard and never changed after,
// so threads may call the library at once as long as each works on cards of
// its own: a card's object is used only by the calls for that card (a
// simulated card's registers are guarded by their own mutex besides).
std::vector<std::unique_ptr<CardDevice>>& Cards() {
  static std::vector<std::unique_ptr<CardDevice>>* const cards = [] {
    const int savedErrno = errno;
    auto* opened = new std::vector<std::unique_ptr<CardDevice>>(OpenCards());
    errno = savedErrno;
    return opened;
  }();
  return *cards;
}

CardDevice* FindCard(int32_t card) {
  auto& cards = Cards();
  if (card < 0 || static_cast<size_t>(card) >= cards.size()) {
    errno = ENODEV;
    return nullptr;
  }
  return cards[static_cast<size_t>(card)].get();
}

bool IsRegister(uint32_t bar, uint32_t offset) {
  if (bar != AuxBar) return false;
  return offset == FlashAddressRegister || offset == FlashDataRegister || offset == FlashEraseRegister;
}

}  // namespace
}  // namespace nuvrax

using namespace nuvrax;

extern "C" int32_t CountCards(void) { return static_cast<int32_t>(Cards().size()) - 1; }

extern "C" int32_t GetCardIdentity(int32_t card, uint32_t* deviceId, void* /*reserved*/,
                                   int32_t* nameSize, char* name) {
  CardDevice* device = FindCard(card);
  if (device == nullptr) return 0;
  CardIdentity identity;
  if (!device->Identify(identity)) return 0;
  ReportIdentity(identity, deviceId, nameSize, name);
  return 1;
}

extern "C" uint32_t ReadRegister32(int32_t card, uint32_t bar, uint32_t offset) {
  CardDevice* device = FindCard(card);
  if (device == nullptr) return NoAnswerRegisterValue;
  if (!IsRegister(bar, offset)) {
    errno = EINVAL;
    return NoAnswerRegisterValue;
  }
  return device->Read32(offset);
}

extern "C" int32_t WriteRegister32(int32_t card, uint32_t bar, uint32_t offset, uint32_t value) {
  CardDevice* device = FindCard(card);
  if (device == nullptr) return 0;
  if (!IsRegister(bar, offset)) {
    errno = EINVAL;
    return 0;
  }
  return device->Write32(offset, value) ? 1 : 0;
}

// Takes no card and reads no card list, so a program can set its handler
// before its first call into the library and receive that call's messages.
extern "C" void NuvraxSetMessageHandler(NuvraxMessageHandler handler, void* context) {
  HandMessagesTo(handler, context);
}
