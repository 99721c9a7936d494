// The command line and what every card holds and held: a write that leaves a
// card already holding its image alone, the machine's history of every event,
// the image before a save kept and put back by restore, and --sha256.
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;

QJsonObject Json(const std::string& text) { return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object(); }

std::string Sha256(const std::vector<uint8_t>& bytes) {
  return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

bool Erased(const std::vector<uint8_t>& flash) {
  return flash.size() == 0x10000 && std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
}

// When the file was last written, to the nanosecond.
int64_t WrittenAt(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

class History : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    imageA_ = Image(3);
    imageB_ = Image(9);
    WriteFile(folder_ / "a.bin", imageA_);
    WriteFile(folder_ / "b.bin", imageB_);
  }
  // Cards in real time, or without the flash's pauses where they show nothing,
  // for the programs run in processes of their own (in process, every card is
  // untimed and the clock scripted).
  void ListCards(size_t count, bool untimed = false) {
    std::vector<std::string> entries;
    for (size_t n = 0; n < count; ++n) entries.push_back("Slot" + std::to_string(n) + ",0x2A" + (untimed ? ",untimed" : ""));
    Cards(entries);
    ASSERT_EQ(Cli({"list"}).exitCode, 0);
    for (size_t n = 0; n < count; ++n) before_.push_back(ReadFile(FlashPath(n)));
  }
  std::string File(const char* name) const { return (folder_ / name).string(); }
  fs::path StateFolder() const { return folder_ / "state" / "quillferflash"; }

  // Every row of the history, oldest first.
  QJsonArray Rows(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"history", "--json"});
    const auto history = Cli(args);
    EXPECT_EQ(history.exitCode, 0) << history.err;
    return Json(history.out)["events"].toArray();
  }
  static QJsonArray Of(const QJsonArray& rows, const QString& card) {
    QJsonArray found;
    for (const auto& row : rows) {
      if (row.toObject()["cardName"].toString() == card) found.append(row);
    }
    return found;
  }
  static QStringList Events(const QJsonArray& rows) {
    QStringList events;
    for (const auto& row : rows) events << row.toObject()["event"].toString() + QStringLiteral(":") + row.toObject()["result"].toString();
    return events;
  }

  Bytes imageA_, imageB_;
  std::vector<Bytes> before_;
};

TEST_F(History, ASecondWriteLeavesTheCardAloneAndForceWritesAgain) {
  ListCards(2);
  ASSERT_EQ(Cli({"write", "--yes", "0", File("a.bin")}).exitCode, 0);
  const int64_t written = WrittenAt(FlashPath(0));

  // Card 0 holds a.bin already, card 1 does not: only card 1 is written.
  const auto second = Cli({"write", "--yes", "--json", "0", "1", File("a.bin")});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  const QJsonArray results = Json(second.out)["results"].toArray();
  ASSERT_EQ(results.size(), 2);
  EXPECT_EQ(results[0].toObject()["status"].toString(), "unchanged");
  EXPECT_FALSE(results[0].toObject()["erased"].toBool(true));
  EXPECT_TRUE(results[1].toObject()["erased"].toBool(false));
  EXPECT_EQ(results[0].toObject()["message"].toString().toStdString(), "already holds " + File("a.bin") + "; nothing written");
  EXPECT_EQ(results[0].toObject()["imageBefore"].toString().toStdString(), Sha256(imageA_));
  EXPECT_EQ(results[1].toObject()["status"].toString(), "ok");
  EXPECT_EQ(WrittenAt(FlashPath(0)), written) << "the card that held the image was erased";
  EXPECT_EQ(Lower(ReadFile(FlashPath(1))), imageA_);

  const auto text = Cli({"write", "--yes", "0", File("a.bin")});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(text.out, "card 0 (Slot0[002A]): already holds " + File("a.bin") + "; nothing written\n");

  const auto forced = Cli({"write", "--yes", "--force", "0", File("a.bin")});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_NE(forced.out.find("written from"), std::string::npos) << forced.out;
  EXPECT_NE(WrittenAt(FlashPath(0)), written) << "--force did not erase the card";
  EXPECT_EQ(Lower(ReadFile(FlashPath(0))), imageA_);
  EXPECT_EQ(Upper(ReadFile(FlashPath(0))), Upper(before_[0]));

  const QJsonArray rows = Of(Rows(), "Slot0");
  EXPECT_EQ(Events(rows),
            QStringList({"save-started:started", "save-finished:verified", "unchanged:unchanged",
                         "unchanged:unchanged", "save-started:started", "save-finished:verified"}));

  // A restore now would put back a.bin, which the forced save found: it says
  // so, and names the save that changed the image and how to go back past it.
  const std::string firstSave = std::to_string(rows[0].toObject()["row"].toInteger());
  const std::string forcedSave = std::to_string(rows[4].toObject()["row"].toInteger());
  const auto restore = Cli({"restore", "--yes", "0"});
  EXPECT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_NE(restore.out.find("already holds the image it held before history row " + forcedSave), std::string::npos)
      << restore.out;
  EXPECT_NE(restore.out.find("nothing written. The save of history row " + forcedSave +
                             " wrote the image the card already held; the last save before it that changed the "
                             "image is history row " + firstSave + ", and 'quillferflash-cli restore --to " +
                             firstSave + " 0' puts back what the card held before that (SHA-256 " +
                             Sha256(Lower(before_[0])) + ")"),
            std::string::npos)
      << restore.out;
  ASSERT_EQ(Cli({"restore", "--yes", "--to", firstSave, "0"}).exitCode, 0) << "the advice works";
  EXPECT_EQ(Lower(ReadFile(FlashPath(0))), Lower(before_[0]));
}

TEST_F(History, RowsOfWritesAVerifyAndASaveFinishedByRecover) {
  ListCards(2);
  ASSERT_EQ(Cli({"write", "--yes", "--note", "first run", "--meta", "order=WO-7", "--meta", "station=3", "0", "1",
                 File("a.bin")})
                .exitCode,
            0);
  ASSERT_EQ(Cli({"verify", "0", File("b.bin")}).exitCode, 1);
  // A write of b.bin to card 0 killed in its pause after the erase, then finished.
  {
    run_program::Running save({QF_CLI, "write", "--yes", "0", File("b.bin")}, Environment());
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Erased(ReadFile(FlashPath(0))) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(Erased(ReadFile(FlashPath(0))));
    kill(save.Pid(), SIGKILL);
    EXPECT_EQ(save.Finish().exitCode, -1);
  }
  const auto recover = Cli({"recover", "--yes", "0"});
  ASSERT_EQ(recover.exitCode, 0) << recover.err;

  const QJsonArray rows = Rows();
  const QJsonArray card0 = Of(rows, "Slot0");
  EXPECT_EQ(Events(card0), QStringList({"save-started:started", "save-finished:verified", "verify:differs",
                                        "save-started:started", "journal-finished:verified"}));
  EXPECT_EQ(Events(Of(rows, "Slot1")), QStringList({"save-started:started", "save-finished:verified"}));
  ASSERT_EQ(card0.size(), 5);
  const std::string a = Sha256(imageA_), b = Sha256(imageB_), upper = Sha256(Upper(before_[0]));
  const std::string blank = Sha256(Lower(before_[0]));
  struct Expected {
    std::string before, after;
  };
  const Expected expected[] = {{blank, a}, {blank, a}, {a, a}, {a, b}, {"", b}};
  for (qsizetype i = 0; i < card0.size(); ++i) {
    SCOPED_TRACE(i);
    const QJsonObject row = card0[i].toObject();
    EXPECT_EQ(row["imageBefore"].toString().toStdString(), expected[i].before);
    EXPECT_EQ(row["imageAfter"].toString().toStdString(), expected[i].after);
    if (row["event"].toString() != "verify") {
      EXPECT_EQ(row["upperAfter"].toString().toStdString(), upper);
    }
    EXPECT_EQ(row["deviceId"].toInteger(), 0x2A) << "a number, as in list";
    EXPECT_EQ(row["program"].toString(), "quillferflash-cli");
    EXPECT_EQ(row["version"].toString(), QF_VERSION);
    EXPECT_TRUE(row["time"].toString().endsWith('Z'));
  }
  EXPECT_EQ(card0[2].toObject()["differingBytes"].toInt(), static_cast<int>(std::count_if(
      imageA_.begin(), imageA_.end(), [&, i = size_t{0}](uint8_t byte) mutable { return byte != imageB_[i++]; })));
  const QJsonObject first = card0[0].toObject();
  EXPECT_EQ(first["note"].toString(), "first run");
  EXPECT_EQ(first["meta"].toObject(), (QJsonObject{{"order", "WO-7"}, {"station", "3"}}));
  EXPECT_TRUE(card0[1].toObject().contains("durationMs"));
  EXPECT_EQ(card0[1].toObject()["differingBytes"].toInt(), 0);

  // The table: newest last, and --since leaves out what came before.
  const auto table = Cli({"history", "Slot0[002A]"});
  EXPECT_EQ(table.exitCode, 0);
  EXPECT_LT(table.out.find("save-finished"), table.out.find("journal-finished")) << table.out;
  const QString lastTime = card0[4].toObject()["time"].toString();
  EXPECT_EQ(Events(Rows({"--since", lastTime.toStdString()})), QStringList({"journal-finished:verified"}));
  EXPECT_EQ(Cli({"history", "--since", "yesterday"}).exitCode, 2);
}

// A unit moved to another slot takes its history along when its upper half,
// which every save keeps, tells it apart for sure: no other slot's latest row
// saw that upper half.
TEST_F(History, ACardsHistoryFollowsItsUnitIntoAnotherSlotOnlyWhenToldApart) {
  ListCards(3, true);
  // Each unit its own upper half, as real units have.
  for (size_t n = 0; n < 2; ++n) {
    Bytes flash = before_[n];
    std::fill(flash.begin() + ImageSize, flash.end(), static_cast<uint8_t>(0x10 + n));
    WriteFile(FlashPath(n), flash);
  }
  ASSERT_EQ(Cli({"write", "--yes", "0", "1", File("a.bin")}).exitCode, 0);
  // The units of slots 0 and 1 trade places.
  const Bytes unit0 = ReadFile(FlashPath(0)), unit1 = ReadFile(FlashPath(1));
  WriteFile(FlashPath(0), unit1);
  WriteFile(FlashPath(1), unit0);
  ASSERT_EQ(Cli({"write", "--yes", "1", File("b.bin")}).exitCode, 0);
  const auto slotsOf = [this](const char* card) {
    QStringList rows;
    for (const auto& row : Rows({card})) {
      rows << row.toObject()["cardName"].toString() + QStringLiteral(":") + row.toObject()["event"].toString();
    }
    return rows;
  };
  // Slot 0's latest row still saw the unit now in slot 1: either slot may
  // hold it, so each keeps its own rows.
  EXPECT_EQ(slotsOf("1").filter(QStringLiteral("Slot0:")), QStringList());
  ASSERT_EQ(Cli({"write", "--yes", "0", File("b.bin")}).exitCode, 0);

  // Now each slot's latest row tells its unit: slot 1's own rows, and those of
  // the unit now in it from slot 0 (the two first saves ran at once: their
  // rows may interleave).
  const QStringList rows = slotsOf("1");
  ASSERT_EQ(rows.size(), 6) << rows.join(' ').toStdString();
  EXPECT_EQ(rows.filter(QStringLiteral("Slot0:")), QStringList({"Slot0:save-started", "Slot0:save-finished"}));
  EXPECT_EQ(rows.filter(QStringLiteral("Slot1:")).size(), 4);
  EXPECT_EQ(rows.mid(4), QStringList({"Slot1:save-started", "Slot1:save-finished"}));
  EXPECT_TRUE(Rows({"2"}).isEmpty()) << "a slot with no events has no history";
}

// Units whose upper halves are alike (every simulated card's, real units left
// blank) are never told apart: a card's history and its restore are its own.
TEST_F(History, RestorePutsBackTheCardsOwnImageWhenUnitsAreAlike) {
  ListCards(2, true);
  ASSERT_EQ(Upper(before_[0]), Upper(before_[1]));
  // x to card 0 and y to card 1, then z to both.
  const Bytes x = Image(21), y = Image(22), z = Image(23);
  WriteFile(folder_ / "first0.bin", x);
  WriteFile(folder_ / "first1.bin", y);
  WriteFile(folder_ / "z.bin", z);
  ASSERT_EQ(Cli({"write", "--yes", "0", "1", File("first{}.bin")}).exitCode, 0);
  ASSERT_EQ(Cli({"write", "--yes", "0", "1", File("z.bin")}).exitCode, 0);
  EXPECT_TRUE(Of(Rows({"0"}), "Slot1").isEmpty());

  const auto restore = Cli({"restore", "--yes", "0"});
  EXPECT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_NE(restore.out.find(", kept by "), std::string::npos) << restore.out;
  EXPECT_EQ(Lower(ReadFile(FlashPath(0))), x);
  EXPECT_EQ(Lower(ReadFile(FlashPath(1))), z);
}

// Two simulated cards start with the same upper half; one of them does not take
// a bit of it, and once its journal is set aside its next save finds another
// upper half. Card 0 showed the first one all along, so this is no unit that
// moved: neither card's history holds the other's rows.
TEST_F(History, TwoCardsWithEqualUpperHalvesHaveTheirOwnRowsWhenOneDoesNotTakeABit) {
  Cards({"Slot0,0x2A,untimed", "Slot1,0x2A,untimed,stuck=0x9080:0x80"});
  ASSERT_EQ(Cli({"list"}).exitCode, 0);
  ASSERT_EQ(Upper(ReadFile(FlashPath(0))), Upper(ReadFile(FlashPath(1))));
  ASSERT_EQ(Cli({"write", "--yes", "0", File("b.bin")}).exitCode, 0);
  EXPECT_EQ(Cli({"write", "--yes", "1", File("a.bin")}).exitCode, 3);
  ASSERT_EQ(Cli({"recover", "--discard", "1"}).exitCode, 0);
  ASSERT_EQ(Cli({"write", "--yes", "1", File("b.bin")}).exitCode, 0) << "the stuck bit is 1 in what it found";
  for (const char* card : {"0", "1"}) {
    SCOPED_TRACE(card);
    const QJsonArray rows = Rows({card});
    EXPECT_FALSE(rows.isEmpty());
    EXPECT_TRUE(Of(rows, card == std::string("0") ? "Slot1" : "Slot0").isEmpty())
        << QJsonDocument(rows).toJson().toStdString();
  }
}

TEST_F(History, EightProgramsWritingEightCardsAtOnceLoseNoRow) {
  constexpr size_t Count = 8;
  ListCards(Count);
  std::vector<std::unique_ptr<run_program::Running>> writes;
  for (size_t n = 0; n < Count; ++n) {
    writes.push_back(std::make_unique<run_program::Running>(
        std::vector<std::string>{QF_CLI, "write", "--yes", std::to_string(n), File("a.bin")}, Environment()));
  }
  for (auto& write : writes) {
    const auto result = write->Finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err.find("history"), std::string::npos) << result.err;
  }
  const QJsonArray rows = Rows();
  for (size_t n = 0; n < Count; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Events(Of(rows, QStringLiteral("Slot%1").arg(n))),
              QStringList({"save-started:started", "save-finished:verified"}));
  }
}

TEST_F(History, AHistoryThatCannotBeWrittenNeverStopsASave) {
  ListCards(1);
  // Neither the database nor the kept images can be made.
  fs::create_directories(StateFolder() / "history.sqlite");
  WriteFile(StateFolder() / "previous-images", {1, 2, 3});

  const auto json = Cli({"write", "--yes", "--json", "0", File("a.bin")});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  const QJsonObject result = Json(json.out)["results"].toArray()[0].toObject();
  EXPECT_EQ(result["status"].toString(), "ok");
  EXPECT_TRUE(result["historyProblem"].toString().contains("history.sqlite")) << json.out;
  EXPECT_TRUE(result["historyProblem"].toString().contains("previous-images")) << json.out;
  EXPECT_EQ(Lower(ReadFile(FlashPath(0))), imageA_);
  EXPECT_EQ(Upper(ReadFile(FlashPath(0))), Upper(before_[0]));

  const auto text = Cli({"write", "--yes", "--force", "0", File("b.bin")});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find("written from " + File("b.bin") + " and verified"), std::string::npos);
  EXPECT_NE(text.err.find("card 0 (Slot0[002A]): the history was not written: "), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("cannot write the history " + (StateFolder() / "history.sqlite").string()), std::string::npos)
      << text.err;
  EXPECT_EQ(Lower(ReadFile(FlashPath(0))), imageB_);
}

TEST_F(History, RestorePutsBackTheImageBeforeTheLastSave) {
  ListCards(1);
  // Nothing to put back yet.
  const auto none = Cli({"restore", "--yes", "0"});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_NE(none.err.find("nothing was written"), std::string::npos);

  ASSERT_EQ(Cli({"write", "--yes", "0", File("a.bin")}).exitCode, 0);
  ASSERT_EQ(Cli({"write", "--yes", "0", File("b.bin")}).exitCode, 0);
  const auto restore = Cli({"restore", "--yes", "--json", "0"});
  EXPECT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(Lower(ReadFile(FlashPath(0))), imageA_);
  EXPECT_EQ(Upper(ReadFile(FlashPath(0))), Upper(before_[0]));
  const QJsonObject result = Json(restore.out)["results"].toArray()[0].toObject();
  EXPECT_EQ(result["imageAfter"].toString().toStdString(), Sha256(imageA_));

  // --to: the image before the first save, the card's own from the start.
  const QJsonArray rows = Rows({"0"});
  ASSERT_GE(rows.size(), 1);
  const int firstSave = rows[0].toObject()["row"].toInt();
  ASSERT_EQ(Cli({"restore", "--yes", "--to", std::to_string(firstSave), "0"}).exitCode, 0);
  EXPECT_EQ(ReadFile(FlashPath(0)), before_[0]);
  EXPECT_EQ(Cli({"restore", "--yes", "--to", "9999", "0"}).exitCode, 2);

  // A kept image that was damaged is never programmed.
  const std::string kept = (StateFolder() / "previous-images" / (Sha256(imageA_) + ".bin")).string();
  Bytes damaged = imageA_;
  damaged[5] ^= 1;
  WriteFile(kept, damaged);
  ASSERT_EQ(Cli({"write", "--yes", "0", File("b.bin")}).exitCode, 0);
  int beforeB = 0;
  for (const auto& row : rows) {
    if (row.toObject()["imageBefore"].toString().toStdString() == Sha256(imageA_)) beforeB = row.toObject()["row"].toInt();
  }
  ASSERT_NE(beforeB, 0);
  const auto refused = Cli({"restore", "--yes", "--to", std::to_string(beforeB), "0"});
  EXPECT_EQ(refused.exitCode, 4) << refused.err;
  EXPECT_NE(refused.err.find("damaged"), std::string::npos) << refused.err;
  EXPECT_EQ(Lower(ReadFile(FlashPath(0))), imageB_);
}

// Any member of the group can keep an image and add a row naming it: an
// image another user kept is programmed only when --written-by names them.
TEST_F(History, RestoreNamesWhoKeptTheImageAndTakesAnotherUsersOnlyWhenNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a kept image to another user";
  ListCards(1, true);
  ASSERT_EQ(Cli({"write", "--yes", "0", File("a.bin")}).exitCode, 0);
  ASSERT_EQ(Cli({"write", "--yes", "0", File("b.bin")}).exitCode, 0);
  const fs::path kept = StateFolder() / "previous-images" / (Sha256(imageA_) + ".bin");
  ASSERT_EQ(chown(kept.c_str(), 4242, 4242), 0);

  struct Case {
    std::vector<std::string> options;
    int exitCode;
    const char* said;
  };
  const Case cases[] = {
      {{}, 3, "was kept by another user, uid 4242; give --written-by 4242 to program it; nothing was written"},
      {{"--written-by", "4243"}, 3, "not by 4243; nothing was written"},
      {{"--written-by", "4242"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"restore", "--yes"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("0");
    const auto restore = Cli(args);
    EXPECT_EQ(restore.exitCode, c.exitCode) << restore.err;
    EXPECT_NE(restore.err.find(c.said), std::string::npos) << restore.err;
    EXPECT_EQ(Lower(ReadFile(FlashPath(0))), c.exitCode == 0 ? imageA_ : imageB_);
  }
  EXPECT_EQ(Cli({"write", "--yes", "--written-by", "4242", "0", File("a.bin")}).exitCode, 2);
}

// What a member puts in the shared history never holds up a save or reaches
// root's terminal: a trigger or a lock on the database leaves the save going
// with its history problem said, control characters are shown escaped.
TEST_F(History, AHistoryAMemberTamperedWithNeverHoldsUpASaveNorWritesToTheTerminal) {
  ListCards(1, true);
  ASSERT_EQ(Cli({"write", "--yes", "--note", std::string("late\x1b[2J\rshift"), "--meta", "who=a\nb", "0", File("a.bin")})
                .exitCode,
            0);
  const auto table = Cli({"history"});
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
  EXPECT_NE(table.out.find("\"late\\x1B[2J\\rshift\""), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("who=a\\nb"), std::string::npos) << table.out;
  EXPECT_EQ(Json(Cli({"history", "--json"}).out)["events"].toArray()[0].toObject()["note"].toString(),
            QStringLiteral("late\x1b[2J\rshift"));

  const std::string database = (StateFolder() / "history.sqlite").string();
  sqlite3* member = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &member), SQLITE_OK);
  struct Case {
    const char* what;
    const char* sql;
    const char* said;
  };
  const Case cases[] = {
      {"a trigger", "CREATE TRIGGER spin BEFORE INSERT ON events BEGIN SELECT 1; END;", "trigger 'spin'"},
      {"a lock held", "DROP TRIGGER spin; BEGIN IMMEDIATE;", "locked"},
  };
  int seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sqlite3_exec(member, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(member);
    const Bytes image = Image(static_cast<uint8_t>(++seed));
    WriteFile(folder_ / "c.bin", image);
    const auto write = Cli({"write", "--yes", "--json", "0", File("c.bin")});
    EXPECT_EQ(write.exitCode, 0) << write.err;
    const QJsonObject result = Json(write.out)["results"].toArray()[0].toObject();
    EXPECT_EQ(result["status"].toString(), "ok");
    EXPECT_TRUE(result["historyProblem"].toString().contains(QString::fromLatin1(c.said))) << write.out;
    EXPECT_EQ(Lower(ReadFile(FlashPath(0))), image);
  }
  sqlite3_exec(member, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(member);
}

TEST_F(History, WriteRefusesAFileWithAnotherSha256) {
  ListCards(1);
  struct Case {
    std::string hash;
    int exitCode;
    bool written;
  };
  const Case cases[] = {{Sha256(imageB_), 4, false}, {"12", 2, false}, {Sha256(imageA_), 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    const auto write = Cli({"write", "--yes", "--sha256", c.hash, "0", File("a.bin")});
    EXPECT_EQ(write.exitCode, c.exitCode) << write.err;
    EXPECT_EQ(Lower(ReadFile(FlashPath(0))) == imageA_, c.written);
  }
  EXPECT_EQ(Cli({"verify", "--sha256", Sha256(imageA_), "0", File("a.bin")}).exitCode, 2);
}

// With a file per card, every card's file must have the hash, not only the first.
TEST_F(History, WriteChecksTheSha256OfEveryCardsFile) {
  ListCards(2, true);
  WriteFile(folder_ / "card0.bin", imageA_);
  WriteFile(folder_ / "card1.bin", imageB_);
  const Bytes before0 = ReadFile(FlashPath(0));
  const Bytes before1 = ReadFile(FlashPath(1));
  const auto write = Cli({"write", "--yes", "--sha256", Sha256(imageA_), "0", "1", File("card{}.bin")});
  EXPECT_EQ(write.exitCode, 4) << write.err;
  EXPECT_NE(write.err.find("card1.bin"), std::string::npos) << write.err;
  EXPECT_EQ(ReadFile(FlashPath(0)), before0) << "nothing was written";
  EXPECT_EQ(ReadFile(FlashPath(1)), before1) << "nothing was written";
}

}  // namespace
