// The four exported functions. They check what the caller passes, so a bad
// card number, BAR or offset fails safely, and hand the rest to the card.
// Beside them, the optional entry points that hand the library's messages to
// the program (nuvrax_messages.h) and say which card list it read
// (nuvrax_card_list.h).
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hw/card_registers.h"
#include "nuvrax/card_device.h"
#include "nuvrax/card_list.h"
#include "nuvrax/card_list_source.h"
#include "nuvrax/identity_report.h"
#include "nuvrax/messages.h"
#include "nuvrax/nuvrax.h"
#include "nuvrax/nuvrax_card_list.h"
#include "nuvrax/nuvrax_messages.h"
#include "nuvrax/open_cards.h"
#include "nuvrax/pci_bus.h"

namespace nuvrax {
namespace {

// The cards and the list they were read from, as a person reads where.
struct OpenedCards {
  std::string sourceDescription;
  std::string sourceFile;  // empty when the list came from no file
  std::vector<std::unique_ptr<CardDevice>> cards;
  std::vector<std::string> slots;  // each card's, kept for NuvraxCardSlot
};

OpenedCards OpenCards() {
  std::vector<std::string> problems;
  const CardListSource source = FindCardList(CardListPlacesOfProcess(), problems);
  // A made-up tree only by name, and never for a program run set-user-ID.
  const char* madeUpRoot = secure_getenv(SysfsRootVariable);
  SysfsTree tree;
  if (madeUpRoot != nullptr && *madeUpRoot != '\0') tree = MadeUpTree(madeUpRoot);
  OpenedCards opened;
  opened.sourceDescription = DescribeCardListSource(source);
  opened.sourceFile = source.path;
  opened.cards = OpenCardList(source.text, tree, problems, source.path);
  for (const auto& card : opened.cards) opened.slots.push_back(card->Slot());
  for (const std::string& problem : problems) Say(NoCard, problem);
  return opened;
}

// Read once, on the first call into the library, and kept until the process
// ends. Reading it must not disturb errno, which belongs to the caller.
// The table is built under the static's own guard and never changed after,
// so threads may call the library at once as long as each works on cards of
// its own: a card's object is used only by the calls for that card (a
// simulated card's registers are guarded by their own mutex besides).
const OpenedCards& Opened() {
  static const OpenedCards* const opened = [] {
    const int savedErrno = errno;
    auto* cards = new OpenedCards(OpenCards());
    errno = savedErrno;
    return cards;
  }();
  return *opened;
}

const std::vector<std::unique_ptr<CardDevice>>& Cards() { return Opened().cards; }

CardDevice* FindCard(int32_t card) {
  const auto& cards = Cards();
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

// Reads the card list as the first call into the library does, so that what
// it says is the list whose cards the other functions serve.
extern "C" void NuvraxCardListSource(const char** description, const char** file) {
  const OpenedCards& opened = Opened();
  if (description != nullptr) *description = opened.sourceDescription.c_str();
  if (file != nullptr) *file = opened.sourceFile.c_str();
}

extern "C" void NuvraxCardSlot(int32_t card, const char** slot) {
  if (slot == nullptr) return;
  const int savedErrno = errno;
  const std::vector<std::string>& slots = Opened().slots;
  static const std::string none;
  *slot = card >= 0 && static_cast<size_t>(card) < slots.size() ? slots[static_cast<size_t>(card)].c_str()
                                                                 : none.c_str();
  errno = savedErrno;
}
