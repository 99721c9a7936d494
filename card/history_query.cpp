#include "card/history_query.h"

#include <map>
#include <set>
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

namespace {

// What a slot's rows say of the unit in it now: the upper half its latest row
// saw, every upper half that unit showed on its way there, and the row where
// it was first seen in the slot.
struct UnitNow {
  std::string latest;
  std::set<std::string> shown;
  int64_t since = 0;
};

// Each slot's unit now. A unit is another one where a row finds an upper half
// other than the one the slot's row before it left (a unit put in the slot
// in between). Where the upper half changes within one row, the unit is the
// same: a card that does not take a bit of its upper half, or one finished
// from its journal, shows two upper halves in one save.
std::map<Slot, UnitNow> UnitsNow(const std::vector<HistoryEvent>& all) {
  std::map<Slot, UnitNow> units;
  for (const HistoryEvent& event : all) {
    if (UpperSeen(event).empty()) continue;
    UnitNow& unit = units[SlotOf(event)];
    const std::string& found = event.upperBefore.empty() ? UpperSeen(event) : event.upperBefore;
    if (unit.latest.empty() || found != unit.latest) {  // another unit since
      unit.shown.clear();
      unit.since = event.id;
    }
    if (!event.upperBefore.empty()) unit.shown.insert(event.upperBefore);
    if (!event.upperAfter.empty()) unit.shown.insert(event.upperAfter);
    unit.latest = UpperSeen(event);
  }
  return units;
}

}  // namespace

std::string UnitInSlot(const std::vector<HistoryEvent>& all, const CardId& slot) {
  const std::map<Slot, UnitNow> units = UnitsNow(all);
  const auto found = units.find({slot.name, slot.deviceId});
  if (found == units.end() || CommonUpperHalf(found->second.latest)) return {};
  for (const auto& [other, unit] : units) {
    // Another slot's unit now showed this upper half too: two units alike
    // (every simulated card starts with the same upper half), or one that
    // cannot be told from this one.
    if (other != found->first && unit.shown.count(found->second.latest) != 0) return {};
  }
  // One unit is in one slot at a time: a row of another slot that showed this
  // upper half while this slot held its unit is another unit alike, however
  // that slot's upper half has changed since (a bit its card did not take
  // makes a save leave another one). Only rows from before show a move.
  const std::string& upper = found->second.latest;
  for (const HistoryEvent& event : all) {
    if (SlotOf(event) == found->first || event.id <= found->second.since) continue;
    if (event.upperBefore == upper || event.upperAfter == upper) return {};
  }
  return upper;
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

std::optional<HistoryEvent> LastTryThatReadBackOtherBytes(const std::vector<HistoryEvent>& cardEvents) {
  for (auto event = cardEvents.rbegin(); event != cardEvents.rend(); ++event) {
    if (event->kind != HistoryKind::SaveFinished && event->kind != HistoryKind::JournalFinished) continue;
    if (event->result != "failed" || event->differingBytes.value_or(0) == 0) return std::nullopt;
    return *event;
  }
  return std::nullopt;
}

std::optional<HistoryEvent> LastSaveBeforeTheRewrite(const std::vector<HistoryEvent>& cardEvents,
                                                     const HistoryEvent& point) {
  if (point.imageBefore.empty() || point.imageBefore != point.imageAfter) return std::nullopt;
  std::optional<HistoryEvent> found;
  std::string ignored;
  for (const HistoryEvent& event : cardEvents) {
    if (event.id >= point.id) break;
    if (event.kind != HistoryKind::SaveStarted || event.imageBefore.empty()) continue;
    if (event.imageBefore == point.imageBefore || NotPutBack(event, ignored)) continue;
    found = event;
  }
  return found;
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
