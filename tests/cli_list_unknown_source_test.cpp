// The list command over a driver library that does not say which card list it
// read (the recording driver has no such entry point): it lists the cards as
// ever and says the list is unknown, rather than guessing at the library's rules.
#include <QJsonArray>

#include "cli/library_card_list.h"
#include "tests/support/sim_environment.h"
#include "tests/support/list_output.h"

namespace {

TEST(ListWithoutCardListSource, ListsTheCardsAndSaysTheListIsUnknown) {
  SimEnvironment world_;
  EXPECT_FALSE(CardListOfLibrary().has_value()) << "the simulated cards say which list they came from";
  world_.AddCard("Bench A", 0x2A);
  world_.AddCard("Quiet", 0x1234).identityFails = true;

  const ListOutput text = RunList(false);
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out,
            "0  Bench A[002A]\n"
            "1  Error Getting Data [????]  (identity query fails: No such device or address)\n");
  EXPECT_EQ(text.err.rfind("Card list: unknown (the driver library does not say which)\nState folder: ", 0), 0u)
      << text.err;

  const ListOutput json = RunList(true);
  EXPECT_EQ(json.exitCode, 0) << json.err;
  const QJsonArray cards = json.Json()[QStringLiteral("cards")].toArray();
  ASSERT_EQ(cards.size(), 2);
  EXPECT_EQ(cards[0][QStringLiteral("entry")].toString(), QStringLiteral("Bench A[002A]"));
  EXPECT_FALSE(cards[1][QStringLiteral("identity")].toBool());
  EXPECT_FALSE(json.Json().contains(QStringLiteral("source"))) << json.out;
  EXPECT_FALSE(json.Json().contains(QStringLiteral("sourceFile"))) << json.out;
  EXPECT_TRUE(json.Json().contains(QStringLiteral("stateFolder"))) << json.out;
}

}  // namespace
