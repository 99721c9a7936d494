// The list command names the card list the driver library says it read, in
// the library's words, whatever the list command could find by itself: this
// process's environment names no list, and what the entry point reports here
// (support/fake_card_list_source.cpp) no rule of the library would give.
#include <QJsonArray>

#include "nuvrax/nuvrax_card_list.h"
#include "tests/support/fake_card_list_source.h"
#include "tests/support/sim_environment.h"
#include "tests/support/list_output.h"

namespace {

TEST(ListWithCardListSource, ShowsTheListTheLibrarySaysItRead) {
  SimEnvironment world_;
  world_.EntryPoints[NUVRAX_CARD_LIST_SOURCE] = fake_card_list_source::EntryPoint();
  world_.AddCard("Bench A", 0x2A);
  struct Case {
    const char* description;
    const char* file;  // "" for none: no sourceFile in the JSON
  };
  const Case cases[] = {
      {"/srv/bench/cards of the test", "/srv/bench/cards of the test"},
      {"environment variable NUVRAX_CARDS", ""},
      {"a list that only this test's library reads", "/nowhere/cards"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    fake_card_list_source::Description = c.description;
    fake_card_list_source::File = c.file;
    const int callsBefore = fake_card_list_source::Calls;

    const ListOutput text = RunList(false);
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out, "0  Bench A[002A]\n");
    EXPECT_EQ(text.err.rfind(std::string("Card list: ") + c.description + "\nState folder: ", 0), 0u) << text.err;

    const ListOutput json = RunList(true);
    EXPECT_EQ(json.exitCode, 0) << json.err;
    ASSERT_EQ(json.Json()[QStringLiteral("cards")].toArray().size(), 1);
    EXPECT_EQ(json.Json()[QStringLiteral("source")].toString().toStdString(), c.description);
    if (*c.file == '\0') {
      EXPECT_FALSE(json.Json().contains(QStringLiteral("sourceFile"))) << json.out;
    } else {
      EXPECT_EQ(json.Json()[QStringLiteral("sourceFile")].toString().toStdString(), c.file);
    }
    EXPECT_EQ(fake_card_list_source::Calls, callsBefore + 2) << "asked once by each list";
  }
}

}  // namespace
