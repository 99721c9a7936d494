// quillferflash-cli on one card at a time against simulated cards: what each command does to cards and files, and what it
// says and returns when it is given something it cannot use.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "tests/support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;

// Runs the command-line program against three simulated cards whose flash is kept in ordinary
// files, and compares exit status, standard output, standard error and flash content with what
// each command should give. Set-up lists the cards once, so that flash files exist before a test
// reads its expected bytes from them. A typical test copies the flash, runs the program through
// Cli or CliProcess, then checks the text, the JSON document parsed by Json and the flash again.
// Cards are told apart by position: 0 answers, 1 fails its identity query, 2 has a device ID wider
// than 16 bits. The last test builds on CliTest directly and gives its own card lists.
class CliCommands : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // The order here decides the card numbers and the index given to FlashPath. Adding, removing
    // or moving a card breaks expectations elsewhere, such as "the listed cards are 0 to 2" and
    // the loops over three flash files.
    Cards({"Bench A,0x2A,untimed", "Quiet,0x1234,fail-identity", "Wide,0x12345,untimed"});
    // The first list creates the flash files.
    ASSERT_EQ(Cli({"list"}).exitCode, 0);
  }
  // Text that is not a JSON object gives an empty object rather than a failure. A missing key then
  // reads as 0, false or an empty string, so an expected value other than these also proves that
  // the key was there.
  static QJsonObject Json(const std::string& text) { return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object(); }
  // What list says of the folders the fixture names.
  std::string FoldersText() const {
    // The state folder is a subfolder named after the program, while the lock folder is the
    // configured folder itself. Callers compare the whole of standard error with this text, so the
    // order of the two lines and the final line breaks matter.
    return "State folder: " + (folder_ / "state" / "quillferflash").string() + " (from QUILLFERFLASH_STATE_DIR)\n" +
           "Lock folder: " + folder_.string() + " (from QUILLFERFLASH_LOCK_DIR)\n";
  }
};

// The built program: the card list is the driver library's own.
TEST_F(CliCommands, ListShowsEachCardAsTheWindowDoes) {
  const auto run = CliProcess({"list"});
  EXPECT_EQ(run.exitCode, 0);
  // The device ID is padded to at least four hex digits but not cut: 0x2A shows as 002A and
  // 0x12345 as 12345. The silent card keeps its row, so the numbers of the cards after it do not
  // shift.
  EXPECT_EQ(run.out,
            "0  Bench A[002A]\n"
            "1  Error Getting Data [????]  (identity query fails: No such device or address)\n"
            "2  Wide[12345]\n");
  // Compared whole, so one extra warning on standard error fails the test.
  EXPECT_EQ(run.err, "Card list: environment variable NUVRAX_CARDS\n" + FoldersText());

  const auto json = CliProcess({"list", "--json"});
  EXPECT_EQ(json.exitCode, 0);
  // The array has an element for the silent card too, so an index in it is also the card number.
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
  // The key is absent when the state folder can be used, not present with an empty value.
  EXPECT_FALSE(Json(json.out).contains(QStringLiteral("stateFolderProblem")));
}

TEST_F(CliCommands, ListNamesTheUsersOwnFoldersWhereThePackageIsNotInstalled) {
  // An installed package brings system folders that take the place of the user's own, so the
  // fallback below could not be seen on such a machine.
  if (fs::exists("/var/lib/quillferflash")) GTEST_SKIP() << "the package is installed: its folders are used";
  // With neither of the program's own variables set, it falls back to the XDG ones. Both point
  // below the test's folder, which keeps what the program puts there away from the real user's
  // folders.
  const auto run = CliProcessWith({{"QUILLFERFLASH_STATE_DIR", run_program::Unset},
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
  // The stream is a temporary, closed at the end of this statement, so the line is on disk before
  // the program starts. The entry reuses card 0's flash file under another name; "From file" in
  // the output is what shows that this list was used.
  std::ofstream(folder_ / "config" / "nuvrax" / "cards") << "sim,From file,0x2A," << FlashPath(0).string() << ",untimed\n";
  // The variable has to be unset, since the list it names would be reported as the source, as in
  // the first test.
  const auto run = CliProcessWith({{"NUVRAX_CARDS", run_program::Unset}, {"XDG_CONFIG_HOME", (folder_ / "config").string()}},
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

  // The card is named by its whole entry this time, and "-" sends the image to standard output.
  // Comparing every byte of that output shows that no status text is mixed in with it.
  const auto byName = Cli({"read", "Bench A[002A]", "-"});
  EXPECT_EQ(byName.exitCode, 0) << byName.err;
  EXPECT_EQ(Bytes(byName.out.begin(), byName.out.end()), lower) << "standard output holds the image alone";

  // With several cards, {} in the file name becomes each card's number. The cards are given as 2
  // then 0, so a name filled from the position in the arguments would not pass the two checks
  // below.
  const auto both = Cli({"read", "2", "0", (folder_ / "card-{}.bin").string()});
  EXPECT_EQ(both.exitCode, 0) << both.err;
  EXPECT_EQ(ReadFile(folder_ / "card-0.bin"), lower);
  EXPECT_EQ(ReadFile(folder_ / "card-2.bin"), Lower(ReadFile(FlashPath(2))));
}

TEST_F(CliCommands, WriteLeavesTheFileAndTheFormerUpperHalfOnTheCard) {
  // Taken before the write, because the upper half of this copy is what the card must still hold
  // afterwards.
  const Bytes before = ReadFile(FlashPath(0));
  const Bytes image = Image(3);
  WriteFile(folder_ / "image.bin", image);
  const auto run = Cli({"write", "0", (folder_ / "image.bin").string(), "--yes"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("card 0 (Bench A[002A]): written from"), std::string::npos) << run.out;
  const Bytes after = ReadFile(FlashPath(0));
  EXPECT_EQ(Lower(after), image);
  EXPECT_EQ(Upper(after), Upper(before));
  // The comparison above reads the flash file directly; this one has the program read the card
  // back and compare it with the same file.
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
  // The addresses in the last case are out of order on purpose: 0x7FFF is listed first, but 0x0000
  // is the lowest and must be the one reported. 0x7FFF is also the last byte of a 32768-byte
  // image, so the comparison has to reach the very end.
  const Case cases[] = {
      {{}, 0, "card 2 (Wide[12345]): holds ", nullptr},
      {{0x1234}, 1, "1 byte differs from ", "0x1234"},
      {{0x7FFF, 0x0000, 0x0100}, 1, "3 bytes differ from ", "0x0000"},
  };
  // A % sign in the name is shown as it is, not filled with the address.
  const std::string path = (folder_ / "file%1.bin").string();
  for (const Case& c : cases) {
    Bytes file = lower;
    // Flipping one bit always gives a different byte, whatever the card holds, so the number of
    // addresses listed is the number of bytes that differ. This relies on no address being listed
    // twice, which would flip the bit back.
    for (size_t a : c.changed) file[a] ^= 0x01;
    WriteFile(path, file);
    const auto run = Cli({"verify", "2", path});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // The two outputs are joined because a match is reported on standard output and a difference
    // on standard error.
    EXPECT_NE((run.out + run.err).find(c.says + path), std::string::npos) << run.out << run.err;
    const auto json = Cli({"verify", "--json", "2", path});
    const QJsonObject result = Json(json.out)[QStringLiteral("results")].toArray()[0].toObject();
    EXPECT_EQ(json.exitCode, c.exitCode);
    EXPECT_EQ(result[QStringLiteral("differingBytes")].toInt(), static_cast<int>(c.changed.size()));
    // The matching case has no address to compare, which the null pointer marks.
    if (c.firstAddress) {
      EXPECT_EQ(result[QStringLiteral("firstAddress")].toString().toStdString(), c.firstAddress);
    }
  }
  EXPECT_EQ(Lower(ReadFile(FlashPath(2))), lower) << "verify only reads";
}

// Everything here stops before a card is touched or a file written.
TEST_F(CliCommands, BadCardsAndFilesGiveClearErrorsAndChangeNothing) {
  // One file far too short and one a single byte too long, 32769 bytes, so the size check has to
  // be exact rather than a lower limit.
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
  // Exit status 2 is a usage error, 3 a card error and 4 a file error. An empty text to look for
  // is found in any output, so for "-1" without "--" the status alone is checked. Card 0 given
  // once by number and once by entry counts as named twice, so duplicates are found by the card
  // meant and not by the spelling.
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
      {{"read", "0", out, "--wait", "soon"}, 2, "--wait takes a number of seconds"},
      {{"list", "extra"}, 2, "list takes no arguments"},
  };
  // Copied once before the loop and compared after each case, so a case that changes a card fails
  // under its own trace line.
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
    // All the read cases share this output path. It must not exist after any case, so not even an
    // empty file may be left by a read that is refused.
    EXPECT_FALSE(fs::exists(out));
    for (size_t n = 0; n < 3; ++n) EXPECT_EQ(ReadFile(FlashPath(n)), flashBefore[n]) << "card " << n;
  }
}

TEST_F(CliCommands, AFailureEndsTheJsonDocumentWithItsExitCode) {
  // The option stands before the command here, and the file is never created. A failure must still
  // leave a complete document on standard output, with the same status in it as the process
  // returns.
  const auto run = Cli({"--json", "write", "0", (folder_ / "missing.bin").string(), "--yes"});
  EXPECT_EQ(run.exitCode, 4);
  const QJsonObject json = Json(run.out);
  EXPECT_EQ(json[QStringLiteral("exitCode")].toInt(), 4);
  EXPECT_TRUE(json[QStringLiteral("error")].toString().contains(QStringLiteral("nothing was written")));
}

TEST_F(CliCommands, HelpAndVersionAnswerAsCommandLineToolsDo) {
  const auto help = Cli({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  // The two leading spaces in the status lines are part of the text looked for, so they match the
  // table of statuses and not a mention in a sentence.
  for (const char* text : {"Usage: ", "list", "read CARD... FILE", "write CARD... FILE", "verify CARD... FILE",
                           "recover CARD", "Exit status", "  3  card error", "  4  file error", "--yes", "--json"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  const auto version = Cli({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, std::string("quillferflash-cli ") + QF_VERSION + "\n");
}

// A card that does not answer, or is not listed, is a card error (3) to every
// command that names it, whatever else the command would have said first.
TEST_F(CliCommands, EveryCommandGivesACardErrorForACardThatDoesNotAnswer) {
  // The image is of the right size and can be opened, so the card is the one thing wrong in the
  // cases that name this file.
  WriteFile(folder_ / "good.bin", Image(9));
  const std::string good = (folder_ / "good.bin").string();
  const std::string out = (folder_ / "out.bin").string();
  const std::string silent = "card 1 (Error Getting Data [????]): the card does not answer its identity query";
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"read", "1", out}, silent},
      {{"verify", "1", good}, silent},
      {{"write", "--yes", "1", good}, silent},
      {{"recover", "--yes", "1"}, silent},
      {{"recover", "--discard", "1"}, silent},
      {{"restore", "--yes", "1"}, silent},
      // Before the question: no one is asked about a card that cannot be restored.
      {{"restore", "1"}, silent},
      {{"history", "1"}, silent},
      {{"read", "7", out}, "no card \"7\""},
      {{"verify", "7", good}, "no card \"7\""},
      {{"write", "--yes", "7", good}, "no card \"7\""},
      {{"recover", "--yes", "7"}, "no card \"7\""},
      {{"restore", "--yes", "7"}, "no card \"7\""},
      {{"history", "7"}, "no card \"7\""},
  };
  // Recover and restore can write to a card as well, so the flash of all three is compared, not
  // just that of the card named.
  std::vector<Bytes> flashBefore;
  for (size_t n = 0; n < 3; ++n) flashBefore.push_back(ReadFile(FlashPath(n)));
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto run = Cli(c.args);
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    std::vector<std::string> json = c.args;
    // Each case runs a second time with JSON output. The checks of the output file and the flash
    // come after both runs and so cover the two together.
    json.insert(json.begin(), "--json");
    EXPECT_EQ(Json(Cli(json).out)[QStringLiteral("exitCode")].toInt(), 3);
    EXPECT_FALSE(fs::exists(out));
    for (size_t n = 0; n < 3; ++n) EXPECT_EQ(ReadFile(FlashPath(n)), flashBefore[n]) << "card " << n;
  }
}

// Which command each option goes with is one rule; an option given to any
// other command, or two options that ask for opposite things, are a usage
// error before anything is done.
TEST_F(CliCommands, OptionsThatDoNothingForTheCommandOrContradictEachOtherAreRefused) {
  // A usable file and an answering card leave the option as the only reason for the refusals
  // below. The 64 digits given to --sha256 likewise have the length of a SHA-256 digest in hex, so
  // the value is not what is objected to.
  WriteFile(folder_ / "good.bin", Image(9));
  const std::string good = (folder_ / "good.bin").string();
  const std::string out = (folder_ / "out.bin").string();
  const struct {
    std::vector<std::string> args;
    std::string says;
  } refused[] = {
      {{"recover", "--discard", "--use-journal", "0"}, "--discard and --use-journal cannot go together"},
      {{"recover", "--discard", "--written-by", "root", "0"}, "--discard and --written-by cannot go together"},
      {{"list", "--note", "x"}, "--note goes with write, verify, recover and restore only"},
      {{"list", "--meta", "a=b"}, "--meta goes with write, verify, recover and restore only"},
      {{"read", "--note", "x", "0", out}, "--note goes with"},
      {{"history", "--note", "x"}, "--note goes with"},
      {{"verify", "--force", "0", good}, "--force goes with write and restore only"},
      {{"read", "--yes", "0", out}, "--yes goes with write, recover and restore only"},
      {{"list", "--wait", "1"}, "--wait goes with read, write, verify, recover and restore only"},
      {{"history", "--wait", "1"}, "--wait goes with"},
      {{"write", "--yes", "--discard", "0", good}, "--discard goes with recover only"},
      {{"restore", "--use-journal", "0"}, "--use-journal goes with recover only"},
      {{"write", "--yes", "--to", "1", "0", good}, "--to goes with restore only"},
      {{"read", "--since", "2026-01-01", "0", out}, "--since goes with history only"},
      {{"verify", "--sha256", std::string(64, 'a'), "0", good}, "--sha256 goes with write only"},
      {{"write", "--yes", "--written-by", "root", "0", good}, "--written-by goes with recover and restore only"},
  };
  // One card's flash is enough here, as the cases that name a card all name card 0.
  const Bytes flashBefore = ReadFile(FlashPath(0));
  for (const auto& c : refused) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto run = Cli(c.args);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(ReadFile(FlashPath(0)), flashBefore);
  }
  // What a command does take, it takes.
  const std::vector<std::vector<std::string>> accepted = {
      {"verify", "--note", "bench", "--meta", "order=7", "0", good},
      {"history", "--json", "--since", "2026-01-01"},
      {"list", "--quiet", "--json"},
      {"recover", "--discard", "--yes", "0"},
  };
  // Only a usage error is ruled out. A command may still end with another status for a reason of
  // its own, for example 1 when verify finds that the card and the file differ.
  for (const auto& args : accepted) {
    const auto run = Cli(args);
    EXPECT_NE(run.exitCode, 2) << args[0] << ": " << run.err;
  }
}

TEST_F(CliCommands, HelpNamesTheProgramAndEachCommandHasHelpOfItsOwn) {
  const auto help = Cli({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  // Searching backwards from position 0 can match only at the start, so this asks whether the help
  // begins with the usage line.
  EXPECT_EQ(help.out.rfind("Usage: quillferflash-cli [options] command [arguments...]\n", 0), 0u) << help.out;
  EXPECT_EQ(help.out.find(QF_CLI), std::string::npos) << "the build folder is no part of the usage";
  // Qt's command-line parser can offer --help-all by itself; neither that option nor the library's
  // name may show in the help.
  for (const char* qt : {"--help-all", "Qt"}) EXPECT_EQ(help.out.find(qt), std::string::npos) << qt;
  EXPECT_NE(help.out.find("-V, --version"), std::string::npos);
  // The stop signals and the lock wait as the program has them.
  EXPECT_NE(help.out.find("  128+N  stopped by signal N (SIGINT, SIGTERM, SIGHUP) with no card failed:\n"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("using (default 5)."), std::string::npos) << help.out;
  // The short option and the help command must give the same text to the byte, so the checks above
  // hold for all three ways of asking.
  EXPECT_EQ(Cli({"-h"}).out, help.out);
  EXPECT_EQ(Cli({"help"}).out, help.out);

  EXPECT_EQ(Cli({"-V"}).out, Cli({"--version"}).out);
  const auto lowercase = Cli({"-v"});
  EXPECT_EQ(lowercase.exitCode, 2) << "-v is not the version: command-line tools take -V";
  EXPECT_TRUE(lowercase.out.empty());

  // A bare "--to" would also be found inside a longer option that begins with it, so the text
  // looked for includes the value's name. The space after "--force" in the recover row narrows
  // that search in the same way.
  const struct {
    const char* command;
    const char* usage;
    std::vector<const char*> options;  // listed
    std::vector<const char*> others;   // not listed
  } commands[] = {
      {"write", "Usage: quillferflash-cli [options] write CARD... FILE\n", {"--yes", "--force", "--sha256", "--note"},
       {"--since", "--discard", "--to <row>"}},
      {"recover", "Usage: quillferflash-cli [options] recover CARD...\n", {"--discard", "--use-journal", "--written-by"},
       {"--force ", "--sha256 <hex>", "FILE holds"}},
      {"list", "Usage: quillferflash-cli [options] list\n", {"--json", "--quiet"}, {"--yes", "--wait", "--note"}},
      {"history", "Usage: quillferflash-cli [options] history [CARD...]\n", {"--since"}, {"--yes", "--wait"}},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.command);
    // Help asked for by word and by option must agree, which lets the checks below look at one of
    // the two. "write --help" has no card or file and still returns 0, so help is answered before
    // the arguments are checked.
    const auto byWord = Cli({"help", c.command});
    const auto byOption = Cli({c.command, "--help"});
    EXPECT_EQ(byWord.exitCode, 0);
    EXPECT_EQ(byOption.exitCode, 0);
    EXPECT_EQ(byWord.out, byOption.out);
    EXPECT_EQ(byWord.out.rfind(c.usage, 0), 0u) << byWord.out;
    for (const char* option : c.options) EXPECT_NE(byWord.out.find(option), std::string::npos) << option;
    for (const char* option : c.others) EXPECT_EQ(byWord.out.find(option), std::string::npos) << option;
  }
  const auto unknown = Cli({"help", "frobnicate"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_NE(unknown.err.find("no help for 'frobnicate'"), std::string::npos) << unknown.err;
}

// A name that is not UTF-8 is as good a file name as any: each command uses
// the very file it was given.
TEST_F(CliCommands, FileNamesThatAreNotUtf8AreUsedByteForByte) {
  // The bytes 0xFF and 0xFE never occur in UTF-8. A hex escape in a C++ literal takes in every hex
  // digit after it, so the dot behind \xfe matters: a letter from a to f there would become part
  // of the escape.
  const std::string name = (folder_ / "img\xff\xfe.bin").string();
  const auto read = Cli({"read", "0", name});
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(ReadFile(name), Lower(ReadFile(FlashPath(0))));
  // Messages show such bytes as visible escapes, here \xFF\xFE, while the file on disk keeps the
  // raw bytes.
  EXPECT_NE(read.out.find("read into " + folder_.string() + "/img\\xFF\\xFE.bin"), std::string::npos) << read.out;
  // Lists what is really in the folder. Opening the expected name would not reveal a second file
  // made under a converted name, but this does, since such a name would still begin with "img".
  const auto images = [this] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path().filename().string().rfind("img", 0) == 0) names.push_back(entry.path().filename().string());
    }
    return names;
  };
  EXPECT_EQ(images(), std::vector<std::string>{"img\xff\xfe.bin"});

  const auto verify = Cli({"verify", "0", name});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  // Card 2 is written with the image just read from card 0, so the flash comparison below shows
  // that the bytes came from this very file.
  const auto write = Cli({"write", "--yes", "2", name});
  EXPECT_EQ(write.exitCode, 0) << write.err;
  EXPECT_EQ(Lower(ReadFile(FlashPath(2))), ReadFile(name));
  EXPECT_EQ(images(), std::vector<std::string>{"img\xff\xfe.bin"}) << "no file of another name was made";

  const auto missing = Cli({"verify", "0", (folder_ / "gone\xff.bin").string()});
  EXPECT_EQ(missing.exitCode, 4);
  EXPECT_NE(missing.err.find("gone\\xFF.bin\". No such file"), std::string::npos) << missing.err;
}

TEST_F(CliCommands, DashIsStandardInputToWriteAndVerifyAndNeverATerminalToRead) {
  // Runs the program with a terminal as its output, since the refusal depends on that; the same
  // command into a pipe succeeds in an earlier test.
  const auto [status, shown] = run_program::RunOnTerminal({QF_CLI, "read", "0", "-"}, Environment());
  EXPECT_EQ(status, 2);
  EXPECT_NE(shown.find("standard output is a terminal"), std::string::npos) << shown;
  // The image is 32768 bytes, so a leak of it would go far past this limit, while the error
  // message stays well under it.
  EXPECT_LT(shown.size(), 300u) << "no binary on the terminal";

  const Bytes lower = Lower(ReadFile(FlashPath(0)));
  // Built from a pair of iterators, so zero bytes in the image are kept instead of ending the
  // string.
  const std::string input(lower.begin(), lower.end());
  const auto verify = Cli({"verify", "0", "-"}, input);
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  EXPECT_NE(verify.out.find("card 0 (Bench A[002A]): holds the image on standard input"), std::string::npos)
      << verify.out;
  std::string changed = input;
  changed[0x100] ^= 1;
  const auto differs = Cli({"verify", "0", "-"}, changed);
  EXPECT_EQ(differs.exitCode, 1);
  EXPECT_NE(differs.err.find("1 byte differs from the image on standard input"), std::string::npos) << differs.err;
  // Verify has left the card as it was, so the unchanged input still equals its lower half and the
  // write reports that there is nothing to do. Writing the altered input first would spoil this
  // step and the JSON check after it.
  const auto unchanged = Cli({"write", "--yes", "0", "-"}, input);
  EXPECT_EQ(unchanged.exitCode, 0) << unchanged.err;
  EXPECT_NE(unchanged.out.find("already holds the image on standard input"), std::string::npos) << unchanged.out;
  const auto json = Cli({"--json", "verify", "0", "-"}, input);
  // The JSON result gives the argument as typed, "-", where the text report says "standard input".
  EXPECT_EQ(Json(json.out)[QStringLiteral("results")][0][QStringLiteral("file")].toString(), QStringLiteral("-"));
}

TEST_F(CliCommands, AReportLostOnAFullDeviceSaysWhyAndNothingOfCardsThatWereNotTouched) {
  // The help is longer than the output buffer: its first write fails before the last flush.
  for (const char* script : {"\"$0\" history > /dev/full", "\"$0\" --json history > /dev/full",
                             "\"$0\" list > /dev/full", "\"$0\" --json list > /dev/full",
                             "\"$0\" --help > /dev/full"}) {
    SCOPED_TRACE(script);
    const auto run = run_program::Run({"/bin/sh", "-c", script, QF_CLI}, Environment());
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_NE(run.err.find("the report could not be written to standard output (No space left on device)\n"),
              std::string::npos)
        << run.err;
    // No card was handled in these commands, so the message must not go on to speak of cards.
    EXPECT_EQ(run.err.find("every card"), std::string::npos) << run.err;
  }
}

TEST_F(CliTest, ACardIsNamedByItsNameAloneWhenNoOtherCardHasIt) {
  Cards({"Bench A,0x2A,untimed", "Bench A,0x2B,untimed", "Solo,0x3,untimed"});
  const std::string out = (folder_ / "out.bin").string();
  // "Solo" belongs to card 2 alone, so it needs no device ID. The expected bytes are read after
  // the command, because no list has run in this test to create the flash files beforehand.
  const auto alone = Cli({"read", "Solo", out});
  EXPECT_EQ(alone.exitCode, 0) << alone.err;
  EXPECT_EQ(ReadFile(out), Lower(ReadFile(FlashPath(2))));
  const auto entry = Cli({"read", "Bench A[002B]", out});
  EXPECT_EQ(entry.exitCode, 0) << entry.err;
  EXPECT_EQ(ReadFile(out), Lower(ReadFile(FlashPath(1))));

  // Two cards share this name, so the program picks neither and names both, with the entries that
  // would tell them apart.
  const auto shared = Cli({"read", "Bench A", out});
  EXPECT_EQ(shared.exitCode, 3);
  EXPECT_NE(shared.err.find("\"Bench A\" names 2 cards: card 0 (Bench A[002A]), card 1 (Bench A[002B]); name the "
                            "card by its number or its whole entry"),
            std::string::npos)
      << shared.err;
  // The start of a name is not a match: "Bench" is refused as unknown, not as ambiguous between
  // the two cards called "Bench A".
  const auto nobody = Cli({"read", "Bench", out});
  EXPECT_EQ(nobody.exitCode, 3);
  EXPECT_NE(nobody.err.find("no card \"Bench\": the listed cards are 0 to 2"), std::string::npos) << nobody.err;

  // Replaces the list of three with a single card, for which the message has its own wording in
  // place of the range "0 to 2". Number 1 is the first one past the end.
  Cards({"Solo,0x3,untimed"});
  const auto one = Cli({"read", "1", out});
  EXPECT_EQ(one.exitCode, 3);
  EXPECT_NE(one.err.find("no card \"1\": the one listed card is 0; see 'list'"), std::string::npos) << one.err;
}

}  // namespace
