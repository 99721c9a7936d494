// Whose rows are a card's, and what restore puts back: rows belong to a slot,
// and follow a unit into another slot only when its upper half tells it apart
// for sure; a restore never falls back to an older image than its last save's.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hw/card_registers.h"
#include "card/history_query.h"
#include "history/sha256.h"

namespace {

std::string Hash(const std::string& text) {
  return Sha256Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string Filled(uint8_t value) {
  const std::vector<uint8_t> half(FlashHalfSize, value);
  return Sha256Hex(half.data(), half.size());
}

// The history as a list of saves: each a "save-started" row of a slot, with
// the image the card held before (empty when it was not kept) and the upper
// half its unit carries.
struct Save {
  std::string slot;
  std::string before;
  std::string upper;
};

std::vector<HistoryEvent> Rows(const std::vector<Save>& saves) {
  std::vector<HistoryEvent> rows;
  for (const Save& save : saves) {
    HistoryEvent event;
    event.id = static_cast<int64_t>(rows.size()) + 1;
    event.kind = HistoryKind::SaveStarted;
    event.cardName = save.slot;
    event.deviceId = 0x2A;
    event.imageBefore = save.before.empty() ? std::string() : Hash(save.before);
    event.upperBefore = save.upper;
    event.upperAfter = save.upper;
    rows.push_back(event);
  }
  return rows;
}

std::vector<int64_t> Ids(const std::vector<HistoryEvent>& events) {
  std::vector<int64_t> ids;
  for (const HistoryEvent& event : events) ids.push_back(event.id);
  return ids;
}

TEST(HistoryQuery, ACardsRowsAreItsSlotsAndThoseOfAUnitToldApartForSure) {
  const std::string u = Hash("unit u"), v = Hash("unit v"), w = Hash("unit w");
  struct Case {
    const char* what;
    std::vector<Save> saves;
    std::string slot;
    std::vector<int64_t> rows;       // the card's rows
    std::string restores;            // the image restore puts back; empty when it refuses
  };
  const Case cases[] = {
      {"two units alike in two slots: each slot keeps its own rows",
       {{"A", "x", u}, {"B", "y", u}, {"A", "z", u}, {"B", "z", u}}, "A", {1, 3}, "z"},
      {"blank upper halves never tell units apart",
       {{"A", "x", Filled(0xFF)}, {"B", "y", Filled(0xFF)}, {"B", "q", Filled(0x00)}}, "A", {1}, "x"},
      {"a unit moved from A to B, and A holds another unit now: B takes its rows along",
       {{"A", "x", u}, {"B", "y", v}, {"A", "q", w}, {"B", "z", u}}, "B", {1, 2, 4}, "z"},
      {"a unit moved from A to B with no row in A since: not told apart",
       {{"A", "x", u}, {"B", "y", v}, {"B", "z", u}}, "B", {2, 3}, "z"},
      {"the last save did not keep its image before: refused, no older image instead",
       {{"A", "x", u}, {"A", "", u}}, "A", {1, 2}, ""},
      {"a slot with no rows", {{"A", "x", u}}, "C", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<HistoryEvent> all = Rows(c.saves);
    const std::vector<HistoryEvent> events = CardEvents(all, {c.slot, 0x2A});
    EXPECT_EQ(Ids(events), c.rows);
    std::string problem;
    const auto point = RestorePoint(events, std::nullopt, problem);
    if (c.restores.empty()) {
      EXPECT_FALSE(point);
      EXPECT_FALSE(problem.empty());
    } else {
      ASSERT_TRUE(point) << problem;
      EXPECT_EQ(point->imageBefore, Hash(c.restores));
    }
  }
}

// A blank image before is what a card that did not answer read as, too: it is
// never put back, whether the last save's or a row named with --to, and an
// older image is not put back in its place either.
TEST(HistoryQuery, ABlankImageBeforeIsNeverPutBack) {
  std::vector<HistoryEvent> events = Rows({{"A", "x", Hash("unit u")}, {"A", "x", Hash("unit u")}});
  events[1].imageBefore = Filled(0xFF);
  std::string problem;
  for (const std::optional<int64_t> to : {std::optional<int64_t>{}, std::optional<int64_t>{2}}) {
    problem.clear();
    EXPECT_FALSE(RestorePoint(events, to, problem));
    EXPECT_EQ(problem,
              "the image the card held before history row 2 is blank (every byte 0xFF), which is also what a card "
              "that did not answer (asleep or powered down) reads as, so it is not put back; name an earlier row "
              "with --to ROW to put back what the card held before that");
  }
  ASSERT_TRUE(RestorePoint(events, 1, problem)) << "an earlier row, named";
  events[1].imageBefore = Filled(0x00);
  EXPECT_TRUE(RestorePoint(events, std::nullopt, problem)) << "only all ones is what a silent card reads";
}

TEST(HistoryQuery, ARowNamedForRestoreMustBeTheCardsAndSayWhatItHeld) {
  const std::string u = Hash("unit u");
  const std::vector<HistoryEvent> all = Rows({{"A", "x", u}, {"B", "y", Hash("v")}, {"A", "", u}});
  const std::vector<HistoryEvent> events = CardEvents(all, {"A", 0x2A});
  std::string problem;
  ASSERT_TRUE(RestorePoint(events, 1, problem));
  EXPECT_FALSE(RestorePoint(events, 2, problem));
  EXPECT_NE(problem.find("is not one of this card's"), std::string::npos) << problem;
  EXPECT_FALSE(RestorePoint(events, 3, problem));
  EXPECT_NE(problem.find("does not say what the card held"), std::string::npos) << problem;
}

}  // namespace
