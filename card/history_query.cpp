#include "card/history_query.h"

#include <map>
#include <utility>

#include "hw/card_registers.h"
#include "history/sha256.h"

namespace {

using Slot = std::pair<std::string, uint32_t>;

Slot SlotOf(const HistoryEvent& event) { return {event.cardName, event.deviceId}; }

// The upper half a row leaves on the card, when it says.
const std::string& UpperSeen(const HistoryEvent& event) {
  return event.upperAfter.empty() ? event.upperBefore : event.upperAfter;
}

const std::string& HalfFilledWith(uint8_t byte) {
  static const auto hash = [](uint8_t value) {
    const std::vector<uint8_t> half(FlashHalfSize, value);
    return Sha256Hex(half.data(), half.size());
  };
  static const std::string erased = hash(0xFF);
  static const std::string cleared = hash(0x00);
  return byte == 0xFF ? erased : cleared;
}

// An upper half that every unit may hold (a flash left erased, or cleared)
// tells no unit apart.
bool CommonUpperHalf(const std::string& hash) { return hash == HalfFilledWith(0xFF) || hash == HalfFilledWith(0x00); }

// An image of all ones is what a card reads as while it does not answer
// (asleep, powered down, gone) as much as what an erased card holds: a row
// written before the two were told apart may name one the card never held.
// And putting it back would only erase the card.
bool NotPutBack(const HistoryEvent& event, std::string& problem) {
  if (event.imageBefore != HalfFilledWith(0xFF)) return false;
  problem = "the image the card held before history row " + std::to_string(event.id) +
            " is blank (every byte 0xFF), which is also what a card that did not answer (asleep or powered down) "
            "reads as, so it is not put back; name an earlier row with --to ROW to put back what the card held "
            "before that";
  return true;
}

}  // namespace

std::string UnitInSlot(const std::vector<HistoryEvent>& all, const CardId& slot) {
  // The upper half each slot's latest row saw.
  std::map<Slot, std::string> latest;
  for (const HistoryEvent& event : all) {
    if (!UpperSeen(event).empty()) latest[SlotOf(event)] = UpperSeen(event);
  }
  const auto found = latest.find({slot.name, slot.deviceId});
  if (found == latest.end() || CommonUpperHalf(found->second)) return {};
  for (const auto& [other, upper] : latest) {
    if (other != found->first && upper == found->second) return {};  // two slots hold alike units now
  }
  return found->second;
}

std::vector<HistoryEvent> CardEvents(const std::vector<HistoryEvent>& all, const CardId& slot) {
  const std::string unit = UnitInSlot(all, slot);
  std::vector<HistoryEvent> events;
  for (const HistoryEvent& event : all) {
    const bool inSlot = CardId{event.cardName, event.deviceId} == slot;
    const bool sameUnit = !unit.empty() && (event.upperBefore == unit || event.upperAfter == unit);
    if (inSlot || sameUnit) events.push_back(event);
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
      if (NotPutBack(event, problem)) return std::nullopt;
      return event;
    }
    problem = "the history row " + std::to_string(*toEvent) + " is not one of this card's";
    return std::nullopt;
  }
  // The last save that reached its erase, and nothing older: when its image
  // before is not known, putting back an older one would be a guess.
  for (auto event = cardEvents.rbegin(); event != cardEvents.rend(); ++event) {
    if (event->kind != HistoryKind::SaveStarted) continue;
    if (event->imageBefore.empty()) {
      problem = "the card's last save (history row " + std::to_string(event->id) +
                ") did not keep the image the card held before it, so it cannot be put back; name an earlier row "
                "with --to ROW to put back what the card held before that";
      return std::nullopt;
    }
    if (NotPutBack(*event, problem)) return std::nullopt;
    return *event;
  }
  problem = "the history holds no save of this card whose image before was kept";
  return std::nullopt;
}
