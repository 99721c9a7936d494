// Asking a card who it is. The save, its journal, the card lock and both front
// ends need the same answer and the same reason when there is none.
#pragma once

#include <cstdint>
#include <string>

struct CardRun;

// The most name characters a card reports.
inline constexpr int32_t CardNameRoom = 256;

// The identity query with the card's name. Returns 0, or the reason of its
// failure: the driver's error code, or EIO when it gives none, so that a
// failure never reads as success.
uint32_t QueryCardIdentity(int32_t card, std::string& name, uint32_t& deviceId);

// The identity of the card of `run`, asked once: the first call queries the
// card and keeps its name and device ID in the run; later calls return 0 at
// once. Returns the reason of a failed query (nothing is kept then).
uint32_t IdentifyCard(CardRun& run);

// 0 when the card answers its identity query, else the reason (never 0). An
// empty flash and a card that has stopped answering both read as 0xFF, so a
// read is trusted only once the card has answered after it.
uint32_t CheckCardAnswers(int32_t card);
