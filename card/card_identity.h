// Who a card is, and asking a card who it is. The save, its journal, the card
// lock, the history and both front ends need the same answer, compare it the
// same way, name files after it the same way and show it the same way.
#pragma once

#include <cstdint>
#include <string>

struct CardRun;

// A card as its identity query names it: its name and its whole device ID.
// For a real card that is its slot (its PCI address) and its model, not the
// unit in the slot (journal_decision.h tells units apart).
struct CardId {
  std::string name;       // as the driver library reports it (bytes, not text)
  uint32_t deviceId = 0;  // the whole word the library reports

  friend bool operator==(const CardId&, const CardId&) = default;

  // The name its files carry in the state folders (card_file_stem.h says
  // how it is made): its journal is STEM.journal, its lock STEM.lock.
  std::string FileStem() const;
  // How people see it: NAME[ID], the ID in uppercase hexadecimal, at least
  // four digits, nothing between the name and the bracket (ABC[002A]).
  std::string Shown() const;
};

// The most name characters a card reports.
inline constexpr int32_t CardNameRoom = 256;

// The identity query with the card's name. Returns 0, or the reason of its
// failure: the driver's error code, or EIO when it gives none, so that a
// failure never reads as success.
uint32_t QueryCardIdentity(int32_t card, CardId& identity);

// The identity of the card of `run`, asked once: the first call queries the
// card and keeps its name and device ID in the run; later calls return 0 at
// once. Returns the reason of a failed query (nothing is kept then).
uint32_t IdentifyCard(CardRun& run);

// 0 when the card answers its identity query, else the reason (never 0). An
// empty flash and a card that has stopped answering both read as 0xFF, so a
// read is trusted only once the card has answered after it.
uint32_t CheckCardAnswers(int32_t card);
