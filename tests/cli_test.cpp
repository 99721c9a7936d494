// quillferflash-cli on one card at a time, run as a separate process against
// simulated cards: what each command does to cards and files, and what it
// says and returns when it is given something it cannot use.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "tests/support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;

class CliCommands : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    Cards({"Bench A,0x2A,untimed", "Quiet,0x1234,fail-identity", "Wide,0x12345,untimed"});
    // The first list creates the flash files.
    ASSERT_EQ(Cli({"list"}).exitCode, 0);
  }
  static QJsonObject Json(const std::string& text) { return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object(); }
  // What list says of the folders the fixture names.
  std::string FoldersText() const {
    return "State folder: " + (folder_ / "state" / "quillferflash").string() + " (from QUILLFERFLASH_STATE_DIR)\n" +
           "Lock folder: " + folder_.string() + " (from QUILLFERFLASH_LOCK_DIR)\n";
  }
};

TEST_F(CliCommands, ListShowsEachCardAsTheWindowDoes) {
  const auto run = Cli({"list"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out,
            "0  Bench A[002A]\n"
            "1  Error Getting Data [????]  (identity query fails: No such device or address)\n"
            "2  Wide[12345]\n");
  EXPECT_EQ(run.err, "Card list: environment variable NUVRAX_CARDS\n" + FoldersText());

  const auto json = Cli({"list", "--json"});
  EXPECT_EQ(json.exitCode, 0);
  const QJsonArray cards = Json(json.out)[QStringLiteral("cards")].toArray();
  ASSERT_EQ(cards.size(), 3);
  EXPECT_EQ(cards[0][QStringLiteral("entry")].toString(), QStringLiteral("Bench A[002A]"));
  EXPECT_EQ(cards[0][QStringLiteral("name")].toString(), QStringLiteral("Bench A"));
  EXPECT_EQ(cards[0][QStringLiteral("deviceId")].toInteger(), 0x2A);
  EXPECT_TRUE(cards[0][QStringLiteral("identity")].toBool());
  EXPECT_FALSE(cards[1][QStringLiteral("identity")].toBool());
  EXPECT_EQ(cards[2][QStringLiteral("deviceId")].toInteger(), 0x12345);
  EXPECT_EQ(Json(json.out)[QStringLiteral("source")].toString(), QStringLiteral("environment variable NUVRAX_CARDS"));
  EXPECT_EQ(Json(json.out)[QStringLiteral("stateFolder")].toString().toStdString(),
            (folder_ / "state" / "quillferflash").string());
  EXPECT_EQ(Json(json.out)[QStringLiteral("lockFolder")].toString().toStdString(), folder_.string());
  EXPECT_FALSE(Json(json.out).contains(QStringLiteral("stateFolderProblem")));
}

TEST_F(CliCommands, ListNamesTheUsersOwnFoldersWhereThePackageIsNotInstalled) {
  if (fs::exists("/var/lib/quillferflash")) GTEST_SKIP() << "the package is installed: its folders are used";
  const auto run = CliWith({{"QUILLFERFLASH_STATE_DIR", run_program::Unset},
                            {"QUILLFERFLASH_LOCK_DIR", run_program::Unset},
                            {"XDG_STATE_HOME", (folder_ / "xdg").string()},
                            {"XDG_RUNTIME_DIR", (folder_ / "run").string()}},
                           {"list"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("State folder: " + (folder_ / "xdg" / "quillferflash").string() +
                         " (this user's, from XDG_STATE_HOME)\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Lock folder: " + (folder_ / "run" / "quillferflash").string() +
                         " (this user's, from XDG_RUNTIME_DIR)\n"),
            std::string::npos)
      << run.err;
}

TEST_F(CliCommands, ListNamesTheCardListFileItUsed) {
  fs::create_directories(folder_ / "config" / "nuvrax");
  std::ofstream(folder_ / "config" / "nuvrax" / "cards") << "sim,From file,0x2A," << FlashPath(0).string() << ",untimed\n";
  const auto run = CliWith({{"NUVRAX_CARDS", run_program::Unset}, {"XDG_CONFIG_HOME", (folder_ / "config").string()}},
                           {"list"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "0  From file[002A]\n");
  EXPECT_EQ(run.err, "Card list: " + (folder_ / "config" / "nuvrax" / "cards").string() + "\n" + FoldersText());
}

TEST_F(CliCommands, ReadGivesExactlyTheCardsLowerHalf) {
  const Bytes lower = Lower(ReadFile(FlashPath(0)));
  const auto run = Cli({"read", "0", (folder_ / "out.bin").string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(folder_ / "out.bin"), lower);

  const auto byName = Cli({"read", "Bench A[002A]", "-"});
  EXPECT_EQ(byName.exitCode, 0) << byName.err;
  EXPECT_EQ(Bytes(byName.out.begin(), byName.out.end()), lower) << "standard output holds the image alone";

  const auto both = Cli({"read", "2", "0", (folder_ / "card-{}.bin").string()});
  EXPECT_EQ(both.exitCode, 0) << both.err;
  EXPECT_EQ(ReadFile(folder_ / "card-0.bin"), lower);
  EXPECT_EQ(ReadFile(folder_ / "card-2.bin"), Lower(ReadFile(FlashPath(2))));
}

TEST_F(CliCommands, WriteLeavesTheFileAndTheFormerUpperHalfOnTheCard) {
  const Bytes before = ReadFile(FlashPath(0));
  const Bytes image = Image(3);
  WriteFile(folder_ / "image.bin", image);
  const auto run = Cli({"write", "0", (folder_ / "image.bin").string(), "--yes"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("card 0 (Bench A[002A]): written from"), std::string::npos) << run.out;
  const Bytes after = ReadFile(FlashPath(0));
  EXPECT_EQ(Lower(after), image);
  EXPECT_EQ(Upper(after), Upper(before));
  EXPECT_EQ(Cli({"verify", "0", (folder_ / "image.bin").string()}).exitCode, 0);
}

TEST_F(CliCommands, VerifyCountsDifferingBytesAndNamesTheFirst) {
  const Bytes lower = Lower(ReadFile(FlashPath(2)));
  struct Case {
    std::vector<size_t> changed;
    int exitCode;
    const char* says;
    const char* firstAddress;
  };
  const Case cases[] = {
      {{}, 0, "card 2 (Wide[12345]): holds ", nullptr},
      {{0x1234}, 1, "1 byte differs from ", "0x1234"},
      {{0x7FFF, 0x0000, 0x0100}, 1, "3 bytes differ from ", "0x0000"},
  };
  for (const Case& c : cases) {
    Bytes file = lower;
    for (size_t a : c.changed) file[a] ^= 0x01;
    WriteFile(folder_ / "file.bin", file);
    const auto run = Cli({"verify", "2", (folder_ / "file.bin").string()});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
    const auto json = Cli({"verify", "--json", "2", (folder_ / "file.bin").string()});
    const QJsonObject result = Json(json.out)[QStringLiteral("results")].toArray()[0].toObject();
    EXPECT_EQ(json.exitCode, c.exitCode);
    EXPECT_EQ(result[QStringLiteral("differingBytes")].toInt(), static_cast<int>(c.changed.size()));
    if (c.firstAddress) {
      EXPECT_EQ(result[QStringLiteral("firstAddress")].toString().toStdString(), c.firstAddress);
    }
  }
  EXPECT_EQ(Lower(ReadFile(FlashPath(2))), lower) << "verify only reads";
}

// Everything here stops before a card is touched or a file written.
TEST_F(CliCommands, BadCardsAndFilesGiveClearErrorsAndChangeNothing) {
  WriteFile(folder_ / "short.bin", Bytes(100, 0));
  WriteFile(folder_ / "long.bin", Bytes(ImageSize + 1, 0));
  WriteFile(folder_ / "good.bin", Image(9));
  const std::string out = (folder_ / "out.bin").string();
  const auto in = [this](const char* name) { return (folder_ / name).string(); };
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"read", "7", out}, 3, "no card \"7\": the listed cards are 0 to 2"},
      {{"read", "Nope[0001]", out}, 3, "no card \"Nope[0001]\""},
      {{"read", "-1", out}, 2, ""},
      // After "--" every argument is a card or the file, whatever it begins with.
      {{"read", "--", "-1", out}, 3, "no card \"-1\""},
      {{"--yes", "write", "--", "0", "--force", in("good.bin")}, 3, "no card \"--force\""},
      {{"read", "1", out}, 3, "card 1 (Error Getting Data [????]): the card does not answer its identity query"},
      {{"read", "0", "0", out}, 2, "with several cards"},
      {{"verify", "0", "Bench A[002A]", in("good.bin")}, 2, "card 0 is named twice"},
      {{"read", "0", "2", out}, 2, "{} for the card number"},
      {{"read", "0"}, 2, "read needs a card and a file"},
      {{"write", "0", in("short.bin"), "--yes"}, 4, "short.bin\" is 100 bytes; an image file is exactly 32768 bytes"},
      {{"write", "0", in("long.bin"), "--yes"}, 4, "is 32769 bytes"},
      {{"write", "0", in("missing.bin"), "--yes"}, 4, "Cannot open file"},
      {{"write", "0", in("good.bin")}, 2, "give --yes"},
      {{"write", "7", in("good.bin"), "--yes"}, 3, "no card \"7\""},
      {{"verify", "0", in("missing.bin")}, 4, "Cannot open file"},
      {{"verify", "0", in("short.bin")}, 4, "is 100 bytes"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"--bogus", "list"}, 2, "Unknown option 'bogus'"},
      {{}, 2, "no command given"},
      {{"list", "--wait", "soon"}, 2, "--wait takes a number of seconds"},
      {{"list", "extra"}, 2, "list takes no arguments"},
  };
  std::vector<Bytes> flashBefore;
  for (size_t n = 0; n < 3; ++n) flashBefore.push_back(ReadFile(FlashPath(n)));
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto run = Cli(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_FALSE(fs::exists(out));
    for (size_t n = 0; n < 3; ++n) EXPECT_EQ(ReadFile(FlashPath(n)), flashBefore[n]) << "card " << n;
  }
}

TEST_F(CliCommands, AFailureEndsTheJsonDocumentWithItsExitCode) {
  const auto run = Cli({"--json", "write", "0", (folder_ / "missing.bin").string(), "--yes"});
  EXPECT_EQ(run.exitCode, 4);
  const QJsonObject json = Json(run.out);
  EXPECT_EQ(json[QStringLiteral("exitCode")].toInt(), 4);
  EXPECT_TRUE(json[QStringLiteral("error")].toString().contains(QStringLiteral("nothing was written")));
}

TEST_F(CliCommands, HelpAndVersionAnswerAsCommandLineToolsDo) {
  const auto help = Cli({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* text : {"Usage: ", "list", "read CARD... FILE", "write CARD... FILE", "verify CARD... FILE",
                           "recover CARD", "Exit status", "  3  card error", "  4  file error", "--yes", "--json"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  const auto version = Cli({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, std::string("quillferflash-cli ") + QF_VERSION + "\n");
}

}  // namespace
