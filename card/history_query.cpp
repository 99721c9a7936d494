#include "card/history_query.h"

#include <set>

namespace {

bool InSlot(const HistoryEvent& event, const std::string& name, uint32_t deviceId) {
  return event.cardName == name && event.deviceId == deviceId;
}

}  // namespace

std::vector<HistoryEvent> CardEvents(const std::vector<HistoryEvent>& all, const std::string& name,
                                     uint32_t deviceId) {
  // The unit in the slot now: the upper half its latest row saw.
  std::string unit;
  for (const HistoryEvent& event : all) {
    if (!InSlot(event, name, deviceId)) continue;
    if (!event.upperAfter.empty()) unit = event.upperAfter;
    else if (!event.upperBefore.empty()) unit = event.upperBefore;
  }
  std::vector<HistoryEvent> events;
  for (const HistoryEvent& event : all) {
    const bool sameUnit = !unit.empty() && (event.upperBefore == unit || event.upperAfter == unit);
    if (InSlot(event, name, deviceId) || sameUnit) events.push_back(event);
  }
  return events;
}

std::optional<HistoryEvent> RestorePoint(const std::vector<HistoryEvent>& cardEvents, std::optional<int64_t> toEvent,
                                         std::string& problem) {
  if (toEvent) {
    for (const HistoryEvent& event : cardEvents) {
      if (event.id != *toEvent) continue;
      if (event.imageBefore.empty()) {
        problem = "the history row " + std::to_string(*toEvent) + " does not say what the card held before it";
        return std::nullopt;
      }
      return event;
    }
    problem = "the history row " + std::to_string(*toEvent) + " is not one of this card's";
    return std::nullopt;
  }
  for (auto event = cardEvents.rbegin(); event != cardEvents.rend(); ++event) {
    if (event->kind == HistoryKind::SaveStarted && !event->imageBefore.empty()) return *event;
  }
  problem = "the history holds no save of this card whose image before was kept";
  return std::nullopt;
}
