// Questions asked of the machine's history about one card. A real card's name
// and device ID are its slot and model, not the unit; the unit is told by its
// upper half, which every save keeps. So a card's history is the rows of its
// slot and the rows, in any slot, of the unit the slot holds now (as far as
// the upper half's hash tells it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/history_event.h"

// The rows of the card in this slot, oldest first.
std::vector<HistoryEvent> CardEvents(const std::vector<HistoryEvent>& all, const std::string& name,
                                     uint32_t deviceId);

// The row whose image before a restore puts back: the card's last save that
// reached its erase, or the row `toEvent` of the card's history. Sets
// `problem` and gives nothing when there is none.
std::optional<HistoryEvent> RestorePoint(const std::vector<HistoryEvent>& cardEvents, std::optional<int64_t> toEvent,
                                         std::string& problem);
