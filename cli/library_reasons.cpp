#include "cli/library_reasons.h"

#include <cstdio>
#include <set>
#include <vector>

#include "card/card_listing.h"
#include "frontend/library_messages.h"
#include "frontend/local_text.h"
#include "platform/system_error.h"

namespace {

struct Held {
  int card;
  QString text;
  bool told = false;  // in a result, or on standard error already
};

// Only the main thread reads them; the library's own lock guards their way here.
std::vector<Held> held;
std::set<QString> said;

void TakeWhatCame() {
  for (LibraryMessage& message : TakeLibraryMessages()) held.push_back(Held{message.card, message.text});
}

}  // namespace

void HoldLibraryMessages() { CollectLibraryMessages(LibraryMessageEcho::None); }

QString LibraryReason(int32_t card) {
  TakeWhatCame();
  const Held* last = nullptr;
  for (const Held& message : held) {
    if (message.card == card) last = &message;
  }
  if (last == nullptr) return {};
  const QString text = last->text;
  // The same words from each query of the card are one reason, told once.
  for (Held& message : held) {
    if (message.card == card && message.text == text) message.told = true;
  }
  // The result already names the card by its number and slot.
  const QString named = QStringLiteral("card ") + LocalText(CardSlot(card)) + QStringLiteral(": ");
  return text.startsWith(named) && named.size() > 7 ? text.mid(named.size()) : text;
}

QString RefusalText(int32_t card, uint32_t error) {
  if (const QString reason = LibraryReason(card); !reason.isEmpty()) {
    return QStringLiteral("the card's identity query fails: ") + reason;
  }
  return QStringLiteral("the card does not answer its identity query (%1)")
      .arg(LocalText(SystemErrorText(static_cast<int>(error))));
}

void ForgetLibraryMessages() {
  TakeLibraryMessages();
  held.clear();
  said.clear();
}

void SayLibraryMessages() {
  TakeWhatCame();
  for (Held& message : held) {
    if (message.told) continue;
    message.told = true;
    if (!said.insert(message.text).second) continue;
    std::fprintf(stderr, "%s\n", LibraryMessageLine(message.text).toLocal8Bit().constData());
  }
}
