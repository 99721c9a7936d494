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
  std::string after = {};       // the image the save wrote; empty when not said
  std::string upperAfter = {};  // the upper half the save left, when not `upper`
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
    event.upperAfter = save.upperAfter.empty() ? save.upper : save.upperAfter;
    event.imageAfter = save.after.empty() ? std::string() : Hash(save.after);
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
      {"a card in B that does not take a bit of its upper half changes it in one save: still the unit that "
       "showed u, so A's alike unit is not told apart",
       {{"B", "x", u, "", v}, {"A", "y", u}}, "A", {2}, "y"},
      {"the same, seen from B", {{"B", "x", u, "", v}, {"A", "y", u}}, "B", {1}, "x"},
      {"B showed u while A held its unit, then another upper half (its journal set aside, a bit it did not take): "
       "alike units, not a move",
       {{"A", "w", u}, {"B", "x", u}, {"B", "y", v}}, "A", {1}, "w"},
      {"a unit whose save changed its upper half, moved from A to B once A holds another unit",
       {{"A", "x", u, "", v}, {"A", "q", w}, {"B", "z", v}}, "B", {1, 3}, "z"},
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

// A restore right after a save that wrote the image the card already held
// would put back that same image: the row to go back to instead is the last
// earlier save whose image before differs, which only a person chooses.
TEST(HistoryQuery, ARewriteOfTheSameImageNamesTheLastSaveThatChangedIt) {
  const std::string u = Hash("unit u");
  struct Case {
    const char* what;
    std::vector<Save> saves;
    int64_t named;  // the row named as the last save before the rewrite; 0: none
  };
  const Case cases[] = {
      {"x, then x again: the save that wrote x", {{"A", "w", u, "x"}, {"A", "x", u, "x"}}, 1},
      {"two rewrites in a row", {{"A", "v", u, "w"}, {"A", "w", u, "x"}, {"A", "x", u, "x"}, {"A", "x", u, "x"}}, 2},
      {"the last save changed the image: nothing to say", {{"A", "w", u, "x"}, {"A", "x", u, "y"}}, 0},
      {"a rewrite with no save before it that changed the image", {{"A", "x", u, "x"}, {"A", "x", u, "x"}}, 0},
      {"another slot's save is not this card's", {{"B", "w", Hash("v"), "x"}, {"A", "x", u, "x"}}, 0},
      {"what the save wrote is not known", {{"A", "w", u, "x"}, {"A", "x", u, ""}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<HistoryEvent> events = CardEvents(Rows(c.saves), {"A", 0x2A});
    std::string problem;
    const auto point = RestorePoint(events, std::nullopt, problem);
    ASSERT_TRUE(point) << problem;
    const auto earlier = LastSaveBeforeTheRewrite(events, *point);
    EXPECT_EQ(earlier ? earlier->id : 0, c.named);
  }
  // A blank image before is never offered: restore would refuse it.
  std::vector<HistoryEvent> events = Rows({{"A", "v", u, "w"}, {"A", "w", u, "x"}, {"A", "x", u, "x"}});
  events[1].imageBefore = Filled(0xFF);
  const auto earlier = LastSaveBeforeTheRewrite(events, events[2]);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->id, 1);
}

// A journal that waits after a read-back with bytes wrong is named with that
// count: a card that does not take a bit fails the same way at the next try.
TEST(HistoryQuery, TheLastTryThatReadBackOtherBytesIsTheLatestSaveOrFinishOnly) {
  const auto row = [](HistoryKind kind, const char* result, std::optional<uint32_t> differing) {
    HistoryEvent event;
    event.kind = kind;
    event.result = result;
    event.differingBytes = differing;
    event.cardName = "A";
    event.deviceId = 0x2A;
    return event;
  };
  const HistoryEvent failed = row(HistoryKind::SaveFinished, "failed", 2);
  const HistoryEvent finishFailed = row(HistoryKind::JournalFinished, "failed", 1);
  const HistoryEvent verified = row(HistoryKind::SaveFinished, "verified", 0);
  const HistoryEvent lost = row(HistoryKind::SaveFinished, "failed", std::nullopt);
  const HistoryEvent differs = row(HistoryKind::Verified, "differs", 5);
  const HistoryEvent started = row(HistoryKind::SaveStarted, "started", std::nullopt);
  struct Case {
    const char* what;
    std::vector<HistoryEvent> events;
    std::optional<uint32_t> differing;  // the row found, by its count
  };
  const Case cases[] = {
      {"a save that failed with bytes wrong", {started, failed}, 2},
      {"then a finish that failed the same way", {started, failed, finishFailed}, 1},
      {"a verify after it hides nothing", {started, failed, differs}, 2},
      {"a later save verified", {started, failed, started, verified}, std::nullopt},
      {"a card lost: no count", {started, failed, started, lost}, std::nullopt},
      {"a verify alone is no try", {differs}, std::nullopt},
      {"no rows", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found = LastTryThatReadBackOtherBytes(c.events);
    EXPECT_EQ(found ? found->differingBytes : std::nullopt, c.differing);
  }
}

}  // namespace
