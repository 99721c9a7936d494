#include "frontend/library_messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "card/card_environment.h"
#include "frontend/local_text.h"
#include "nuvrax/nuvrax_messages.h"

namespace {

// As the library said them; turned into text by the window's thread.
struct Received {
  int card;
  std::string text;
};

// The library may call from any thread that works on a card.
std::mutex receivedMutex;
std::vector<Received> received;
// Set once, before the handler is.
LibraryMessageEcho echoing = LibraryMessageEcho::ToStandardError;

void OnLibraryMessage(void* /*context*/, int32_t card, const char* text, size_t length) {
  // Standard error keeps them too, as it does without a handler: a terminal,
  // or the session's journal for a window started from the menu.
  if (echoing == LibraryMessageEcho::ToStandardError) {
    std::fprintf(stderr, "nuvrax: %.*s\n", static_cast<int>(std::min<size_t>(length, 1u << 20)), text);
  }
  // Nothing may leave this function: it returns into the library's C interface.
  try {
    const std::lock_guard<std::mutex> lock(receivedMutex);
    received.push_back(Received{card, std::string(text, length)});
  } catch (...) {
  }
}

bool BreaksTheLine(QChar c) {
  switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool CollectLibraryMessages(LibraryMessageEcho echo) {
  static const bool offered = [echo] {
    void* const symbol = CurrentCardEnvironment().LibraryEntryPoint(NUVRAX_SET_MESSAGE_HANDLER);
    if (symbol == nullptr) return false;
    NuvraxSetMessageHandlerFunction setHandler = nullptr;
    static_assert(sizeof setHandler == sizeof symbol);
    std::memcpy(&setHandler, &symbol, sizeof setHandler);
    echoing = echo;
    setHandler(OnLibraryMessage, nullptr);
    return true;
  }();
  return offered;
}

std::vector<LibraryMessage> TakeLibraryMessages() {
  std::vector<Received> taken;
  {
    const std::lock_guard<std::mutex> lock(receivedMutex);
    taken.swap(received);
  }
  std::vector<LibraryMessage> messages;
  messages.reserve(taken.size());
  for (const Received& message : taken) {
    messages.push_back(LibraryMessage{
        message.card, LocalText(message.text)});
  }
  return messages;
}

QString LibraryMessageLine(const QString& text) {
  QString line = QStringLiteral("nuvrax: ") + text;
  std::replace_if(line.begin(), line.end(), BreaksTheLine, QChar(QChar::ReplacementCharacter));
  return line;
}
