// The command line and the journal a save left when it was cut short: the
// card in the slot may be another unit, the save may still be running in
// another program, the journal may be corrupt; and signals that arrive
// during a write.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <signal.h>

#include <string.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/case_name.h"
#include "tests/support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;

QJsonObject Json(const std::string& text) { return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object(); }
QJsonObject FirstResult(const std::string& text) { return Json(text)["results"].toArray()[0].toObject(); }

bool Erased(const std::vector<uint8_t>& flash) {
  return flash.size() == 0x10000 && std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
}

class CutShort : public CliTest {
 protected:
  // Card 0 in `flags`' state; `before_` its flash, image.bin the first image.
  void SetUpCard(const std::string& flags) {
    Cards({"Slot,0x2A" + flags});
    ASSERT_EQ(Cli({"list"}).exitCode, 0);
    before_ = ReadFile(FlashPath(0));
    WriteFile(folder_ / "image.bin", Image(3));
    WriteFile(folder_ / "other.bin", Image(9));
  }

  // Starts a write of image.bin to `cards` and waits until each card's flash
  // is erased: the write is then in the pause after the guard words.
  std::unique_ptr<run_program::Running> WriteUntilErased(const std::vector<std::string>& cards) {
    std::vector<std::string> argv = {QF_CLI, "write", "--yes"};
    argv.insert(argv.end(), cards.begin(), cards.end());
    argv.push_back((folder_ / "image.bin").string());
    auto running = std::make_unique<run_program::Running>(argv, Environment());
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (size_t n = 0; n < cards.size(); ++n) {
      while (!Erased(ReadFile(FlashPath(n))) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_TRUE(Erased(ReadFile(FlashPath(n)))) << "card " << n << " was never erased";
    }
    return running;
  }

  // A write of image.bin to card 0 killed in its pause: its journal stays.
  void KillSaveInItsPause() {
    auto save = WriteUntilErased({"0"});
    kill(save->Pid(), SIGKILL);
    EXPECT_EQ(save->Finish().exitCode, -1);
    ASSERT_EQ(Journals().size(), 1u);
    journal_ = Journals()[0];
  }

  std::vector<fs::path> Journals() const {
    std::vector<fs::path> found;
    std::error_code missing;
    for (const auto& entry : fs::recursive_directory_iterator(folder_ / "state", missing)) {
      if (entry.path().extension() == ".journal") found.push_back(entry.path());
    }
    return found;
  }
  std::vector<fs::path> SetAside() const {
    std::vector<fs::path> found;
    std::error_code missing;
    for (const auto& entry : fs::recursive_directory_iterator(folder_ / "state", missing)) {
      if (entry.path().filename().string().find(".set-aside-") != std::string::npos) found.push_back(entry.path());
    }
    return found;
  }

  Bytes before_;
  fs::path journal_;
};

// After a save cut short, the card in the slot is the same unit (its upper
// half on its way back), another unit, or shows a blank upper half. write and
// recover never put the journal on another unit, and never decide a blank
// upper half without being told.
enum class Slot { SameUnit, OtherUnit, Blank };
enum class Command { Write, Recover, Discard };
struct CutShortSlot {
  const char* what;
  Slot slot;
  Command command;
  int exitCode;
  const char* says;
  bool journalLeft;      // the journal is still there to finish
  bool setAside;         // the journal was moved aside
  bool upperFromBefore;  // the card ends with the upper half it had before the first save
};
const CutShortSlot CutShortSlots[] = {
    {"write, same unit", Slot::SameUnit, Command::Write, 0, "came from the journal", false, false, true},
    {"write, other unit", Slot::OtherUnit, Command::Write, 0, "is set aside as", false, true, false},
    {"write, blank upper half", Slot::Blank, Command::Write, 3, "recover --discard 0", true, false, false},
    {"recover, same unit", Slot::SameUnit, Command::Recover, 0, "finished the save", false, false, true},
    {"recover, other unit", Slot::OtherUnit, Command::Recover, 3, "another unit is in the slot", false, true,
     false},
    {"recover, blank upper half", Slot::Blank, Command::Recover, 0, "finished the save", false, false, true},
    {"recover --discard, blank upper half", Slot::Blank, Command::Discard, 0, "is set aside as", false, true,
     false},
};

class CutShortInASlot : public CutShort, public ::testing::WithParamInterface<CutShortSlot> {};

TEST_P(CutShortInASlot, WriteAndRecoverPutAJournalOnlyOnTheUnitItWasTakenFrom) {
  const CutShortSlot& c = GetParam();
  SCOPED_TRACE(c.what);
  SetUpCard(",untimed");
  KillSaveInItsPause();
  Bytes slot = ReadFile(FlashPath(0));
  if (c.slot == Slot::SameUnit) {
    std::copy(before_.begin() + 0xC000, before_.end(), slot.begin() + 0xC000);  // half written back
  } else if (c.slot == Slot::OtherUnit) {
    std::fill(slot.begin() + 0x8000, slot.end(), 0x00);  // bits the journal has set are clear
  }
  WriteFile(FlashPath(0), slot);

  std::vector<std::string> args;
  switch (c.command) {
    case Command::Write: args = {"write", "--yes", "--json", "0", (folder_ / "other.bin").string()}; break;
    case Command::Recover: args = {"recover", "--yes", "--json", "0"}; break;
    case Command::Discard: args = {"recover", "--discard", "--json", "0"}; break;
  }
  const auto run = Cli(args);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  const QJsonObject result = FirstResult(run.out);
  EXPECT_TRUE(result["message"].toString().contains(c.says)) << run.out;
  EXPECT_EQ(fs::exists(journal_), c.journalLeft);
  EXPECT_EQ(SetAside().size(), c.setAside ? 1u : 0u);
  if (c.setAside) {
    EXPECT_EQ(result["journalSetAside"].toString().toStdString(), SetAside()[0].string());
  }

  const Bytes after = ReadFile(FlashPath(0));
  if (c.exitCode != 0 || c.command == Command::Discard) {
    EXPECT_EQ(after, slot) << "nothing written";
  } else {
    EXPECT_EQ(Lower(after), c.command == Command::Write ? Image(9) : Image(3));
    EXPECT_EQ(Upper(after), c.upperFromBefore ? Upper(before_) : Upper(slot));
  }
}

INSTANTIATE_TEST_SUITE_P(CutShortSlots, CutShortInASlot, ::testing::ValuesIn(CutShortSlots),
                         [](const ::testing::TestParamInfo<CutShortSlot>& row) { return CaseName(row.param.what); });

// Whether a card's journal is there is known only when its lookup succeeds or
// finds nothing (ENOENT, ENOTDIR). A lookup that fails otherwise, such as a
// state folder this user cannot search, may hide a journal that waits: a
// write of the image the card already holds does not pass over the card, and
// recover says why it cannot look.
TEST_F(CutShort, AJournalThatCannotBeLookedAtIsNotTakenForNone) {
  SetUpCard(",untimed");
  const std::string image = (folder_ / "image.bin").string();
  ASSERT_EQ(Cli({"write", "--yes", "0", image}).exitCode, 0);
  const Bytes holds = ReadFile(FlashPath(0));
  struct Case {
    int error;
    bool none;  // the lookup says there is no journal
  };
  const Case cases[] = {{ENOENT, true}, {ENOTDIR, true}, {EACCES, false}, {EIO, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strerrorname_np(c.error));
    journalLookUpFailure_ = c.error;
    const std::string why = std::string("cannot be looked at: ") + strerror(c.error);
    const auto write = Cli({"write", "--yes", "0", image});
    const auto recover = Cli({"recover", "--yes", "0"});
    if (c.none) {
      EXPECT_EQ(write.exitCode, 0) << write.err;
      EXPECT_NE(write.out.find("already holds " + image), std::string::npos) << write.out;
      EXPECT_EQ(recover.exitCode, 0) << recover.err;
      EXPECT_NE(recover.out.find("no save to this card is waiting"), std::string::npos) << recover.out;
    } else {
      EXPECT_NE(write.exitCode, 0);
      EXPECT_EQ(write.out.find("already holds " + image), std::string::npos) << write.out;
      EXPECT_NE(write.err.find(why), std::string::npos) << write.err;
      EXPECT_EQ(recover.exitCode, 3);
      EXPECT_EQ(recover.out.find("no save to this card is waiting"), std::string::npos) << recover.out;
      EXPECT_NE(recover.err.find(why), std::string::npos) << recover.err;
    }
    EXPECT_EQ(ReadFile(FlashPath(0)), holds) << "never programmed";
  }
}

// recover's report names the journals in the state folder that can never be
// programmed. A folder that cannot be listed may hide such a journal, or a
// save that waits for another card: the report says so in their place, in the
// text and the JSON, and the card named is still looked at by its own
// journal's path.
TEST_F(CutShort, RecoverSaysThatTheStateFolderCannotBeListed) {
  SetUpCard(",untimed");
  const fs::path state = folder_ / "state" / "quillferflash";
  fs::create_directories(state);
  const fs::path stray = state / "card_Gone_0000002B_00000000.journal";
  WriteFile(stray, Bytes(100, 'x'));
  const std::string unusable = "the journal " + stray.string() + " cannot be used";
  struct Case {
    int error;
    bool listed;  // the folder is listed and the stray journal named
  };
  const Case cases[] = {{0, true}, {EACCES, false}, {EIO, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error == 0 ? "listed" : strerrorname_np(c.error));
    folderListingFailure_ = c.error;
    const std::string unlisted = "the state folder " + state.string() + " cannot be read (" + strerror(c.error) +
                                 "): the journal of a save that did not finish may be waiting there; nothing in it "
                                 "was programmed or removed";
    const auto text = Cli({"recover", "--yes", "0"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("no save to this card is waiting"), std::string::npos) << text.out;
    EXPECT_EQ(text.err.find("quillferflash-cli: " + unusable) != std::string::npos, c.listed) << text.err;
    EXPECT_EQ(text.err.find("quillferflash-cli: " + unlisted + "\n") != std::string::npos, !c.listed) << text.err;
    const auto json = Cli({"recover", "--yes", "--json", "0"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const QJsonArray warnings = Json(json.out)["warnings"].toArray();
    ASSERT_EQ(warnings.size(), 1) << json.out;
    const std::string warning = warnings[0].toString().toStdString();
    EXPECT_EQ(warning, c.listed ? warning : unlisted) << json.out;
    EXPECT_EQ(warning.find(unusable) != std::string::npos, c.listed) << json.out;
    EXPECT_EQ(FirstResult(json.out)["status"].toString(), "ok") << json.out;
    EXPECT_EQ(ReadFile(FlashPath(0)), before_) << "never programmed";
    EXPECT_EQ(ReadFile(stray), Bytes(100, 'x')) << "kept";
  }
}

// recover of a card whose journal is corrupt: exit 3, and the journal and its
// problem are named in the text and the JSON.
TEST_F(CutShort, RecoverNamesACorruptJournalAndFails) {
  SetUpCard(",untimed");
  KillSaveInItsPause();
  {
    std::fstream file(journal_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(1000);
    file.put('\x5A');
  }
  const Bytes slot = ReadFile(FlashPath(0));
  const auto text = Cli({"recover", "--yes", "0"});
  EXPECT_EQ(text.exitCode, 3);
  EXPECT_NE(text.err.find(journal_.string()), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("checksum"), std::string::npos) << text.err;
  const auto quiet = Cli({"recover", "--yes", "--quiet", "0"});
  EXPECT_EQ(quiet.exitCode, 3);
  EXPECT_NE(quiet.err.find(journal_.string()), std::string::npos) << "a problem is shown even with --quiet";
  const auto json = Cli({"recover", "--yes", "--json", "0"});
  EXPECT_EQ(json.exitCode, 3);
  const QJsonObject result = FirstResult(json.out);
  EXPECT_EQ(result["journal"].toString().toStdString(), journal_.string()) << json.out;
  EXPECT_TRUE(result["journalProblem"].toString().contains("checksum")) << json.out;
  EXPECT_EQ(ReadFile(FlashPath(0)), slot) << "never programmed";
  EXPECT_TRUE(fs::exists(journal_)) << "kept for a person to look at";
}

// read --json names the journal that waits for a card, as a write would find
// it: one that can never be programmed with its problem, another user's with
// that user. The card is only read.
TEST_F(CutShort, ReadNamesTheJournalThatWaitsForTheCard) {
  SetUpCard(",untimed");
  KillSaveInItsPause();
  const Bytes journal = ReadFile(journal_);
  const Bytes slot = ReadFile(FlashPath(0));
  struct Case {
    const char* what;
    std::function<void()> plant;  // puts it at the journal's path
    bool named;                   // journalWaiting is there
    const char* problem;          // in its problem; "": no problem
    bool otherUser;
    const char* command;          // what the card's list line says to run about it
  };
  const Case cases[] = {
      {"none", [&] { fs::remove(journal_); }, false, "", false, ""},
      {"the save's own", [&] { WriteFile(journal_, journal); }, true, "", false, "quillferflash-cli recover 0"},
      {"a corrupt one",
       [&] {
         Bytes corrupt = journal;
         corrupt[1000] ^= 0x5A;
         WriteFile(journal_, corrupt);
       },
       true, "checksum", false, "quillferflash-cli recover --discard 0"},
      {"a cut one", [&] { WriteFile(journal_, Bytes(journal.begin(), journal.begin() + 100)); }, true, "truncated",
       false, "quillferflash-cli recover --discard 0"},
      {"a folder", [&] { fs::create_directory(journal_); }, true, "not a journal", false,
       "quillferflash-cli recover --discard 0"},
      {"another user's",
       [&] {
         WriteFile(journal_, journal);
         ASSERT_EQ(chown(journal_.c_str(), 65534, 65534), 0);
       },
       true, "", true, "quillferflash-cli recover --written-by nobody 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root can give a file to another user.
    if (c.otherUser && geteuid() != 0) continue;
    fs::remove_all(journal_);
    c.plant();
    const auto run = Cli({"--json", "read", "0", (folder_ / "out.bin").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const QJsonObject result = FirstResult(run.out);
    EXPECT_EQ(result["status"].toString(), "ok") << run.out;
    EXPECT_EQ(result.contains("journalWaiting"), c.named) << run.out;
    const QJsonObject waiting = result["journalWaiting"].toObject();
    EXPECT_EQ(waiting["path"].toString().toStdString(), c.named ? journal_.string() : "") << run.out;
    EXPECT_EQ(waiting.contains("problem"), *c.problem != '\0') << run.out;
    EXPECT_TRUE(waiting["problem"].toString().contains(c.problem)) << run.out;
    EXPECT_EQ(waiting["writtenBy"].toString().contains("uid 65534"), c.otherUser) << run.out;
    // A person reading the text is told too: the card may hold part of an image.
    const auto text = Cli({"read", "0", (folder_ / "out.bin").string()});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out.find("did not finish and its journal " + journal_.string() + " waits") != std::string::npos,
              c.named)
        << text.out;
    // list and verify say it too, with the command to run about it.
    const auto listed = Cli({"list", "--json"});
    const QJsonObject card = QJsonDocument::fromJson(QByteArray::fromStdString(listed.out))["cards"][0].toObject();
    EXPECT_EQ(card["journalWaiting"]["path"].toString().toStdString(), c.named ? journal_.string() : "") << listed.out;
    EXPECT_EQ(card["journalWaiting"]["command"].toString().toStdString(), c.command) << listed.out;
    const auto verified = Cli({"verify", "0", (folder_ / "out.bin").string()});
    for (const std::string& line : {Cli({"list"}).out, verified.out + verified.err}) {
      EXPECT_EQ(line.find("its journal " + journal_.string() + " waits") != std::string::npos, c.named) << line;
      EXPECT_EQ(line.find(std::string("'") + c.command + "'") != std::string::npos, c.named) << line;
    }
    EXPECT_EQ(ReadFile(FlashPath(0)), slot) << "read only reads";
  }
}

// Another user's journal is taken over only when --written-by names its
// writer, by login name or by number; a user the system has no name for is
// named by number, in the hint too.
TEST_F(CutShort, AnotherUsersJournalIsFinishedOnlyWhenWrittenByNamesItsWriter) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  SetUpCard(",untimed");
  KillSaveInItsPause();
  constexpr uid_t Nameless = 4242;  // no entry in the user database
  ASSERT_EQ(chown(journal_.c_str(), Nameless, Nameless), 0);
  const Bytes slot = ReadFile(FlashPath(0));
  const auto write = Cli({"write", "--yes", "0", (folder_ / "other.bin").string()});
  EXPECT_EQ(write.exitCode, 3) << write.err;
  EXPECT_NE(write.err.find("'quillferflash-cli recover --written-by 4242 0'"), std::string::npos) << write.err;
  const auto wrong = Cli({"recover", "--yes", "--written-by", "4243", "0"});
  EXPECT_NE(wrong.exitCode, 0) << wrong.out;
  EXPECT_EQ(ReadFile(FlashPath(0)), slot) << "not taken over for another user";
  EXPECT_TRUE(fs::exists(journal_));
  const auto named = Cli({"recover", "--yes", "--written-by", "4242", "0"});
  EXPECT_EQ(named.exitCode, 0) << named.err;
  EXPECT_FALSE(fs::exists(journal_));
  const Bytes after = ReadFile(FlashPath(0));
  const Bytes image = Image(3);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin())) << "the save is finished";
}

// A save still running holds the card: recover passes over it, says who holds
// it, and once that save is over there is nothing left to recover.
TEST_F(CutShort, RecoverPassesOverACardWhoseSaveIsStillRunning) {
  SetUpCard("");  // in real time: the save runs about three seconds
  auto save = WriteUntilErased({"0"});
  const auto busy = Cli({"recover", "--yes", "--wait", "0", "0"});
  EXPECT_EQ(busy.exitCode, 3) << busy.err;
  EXPECT_NE(busy.err.find("in use by process " + std::to_string(save->Pid())), std::string::npos) << busy.err;
  EXPECT_EQ(save->Finish().exitCode, 0);
  const auto after = Cli({"recover", "--yes", "0"});
  EXPECT_EQ(after.exitCode, 0);
  EXPECT_NE(after.out.find("no save to this card is waiting"), std::string::npos) << after.out;
  EXPECT_TRUE(Journals().empty());
  EXPECT_EQ(Lower(ReadFile(FlashPath(0))), Image(3));
  EXPECT_EQ(Upper(ReadFile(FlashPath(0))), Upper(before_));
}

// Whether the process holds a file of `folder` open whose name ends in `suffix`.
bool HoldsFileOf(pid_t pid, const fs::path& folder, const std::string& suffix) {
  std::error_code gone;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", gone)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(fd.path(), unreadable).string();
    if (target.rfind(folder.string(), 0) == 0 && target.size() >= suffix.size() &&
        target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// SIGTERM to a two-card write before the erases: both cards stop where they
// are, nothing is written, no journal is left, and both are reported.
TEST_F(CutShort, ASignalBeforeTheEraseLeavesEveryCardAsItWas) {
  // Reads that take 30 us: the two reads of each upper half last about two seconds.
  Cards({"One,0x2A,read-latency-ns=30000", "Two,0x2B,read-latency-ns=30000"});
  ASSERT_EQ(Cli({"list"}).exitCode, 0);
  const Bytes one = ReadFile(FlashPath(0));
  const Bytes two = ReadFile(FlashPath(1));
  WriteFile(folder_ / "image.bin", Image(3));
  run_program::Running save({QF_CLI, "write", "--yes", "0", "1", (folder_ / "image.bin").string()}, Environment());
  // The cards' locks are taken once the signals are caught.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!HoldsFileOf(save.Pid(), folder_, ".lock") && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(save.Pid(), SIGTERM);
  const auto run = save.Finish();
  EXPECT_EQ(run.exitCode, 128 + SIGTERM) << run.err;
  for (const char* card : {"card 0 (One[002A]): ", "card 1 (Two[002B]): "}) {
    EXPECT_NE(run.err.find(std::string(card) + "the program was asked to stop (SIGTERM); nothing was written"),
              std::string::npos)
        << run.err;
  }
  EXPECT_EQ(ReadFile(FlashPath(0)), one);
  EXPECT_EQ(ReadFile(FlashPath(1)), two);
  EXPECT_TRUE(Journals().empty());
}

// SIGTERM to a two-card write in the pause after the erases: both cards are
// finished and read back first, both are reported, and the exit status tells
// of the signal.
TEST_F(CutShort, ASignalInThePauseLetsEveryCardFinish) {
  Cards({"One,0x2A", "Two,0x2B"});
  ASSERT_EQ(Cli({"list"}).exitCode, 0);
  const Bytes one = ReadFile(FlashPath(0));
  const Bytes two = ReadFile(FlashPath(1));
  WriteFile(folder_ / "image.bin", Image(3));
  auto save = WriteUntilErased({"0", "1"});
  kill(save->Pid(), SIGTERM);
  kill(save->Pid(), SIGTERM);  // a second one changes nothing
  const auto run = save->Finish();
  EXPECT_EQ(run.exitCode, 128 + SIGTERM) << run.err;
  EXPECT_NE(run.err.find("stopped by SIGTERM"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("card 0 (One[002A]): written from"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("card 1 (Two[002B]): written from"), std::string::npos) << run.out;
  for (const auto& [card, before] : {std::pair{0, one}, std::pair{1, two}}) {
    const Bytes after = ReadFile(FlashPath(static_cast<size_t>(card)));
    EXPECT_EQ(Lower(after), Image(3)) << card;
    EXPECT_EQ(Upper(after), Upper(before)) << card;
  }
  EXPECT_TRUE(Journals().empty());
}

// Each of the three stop signals in the pause after the erases, with a card
// among them that fails its read-back: every card is finished and read back,
// the failing one keeps its journal, and the exit status tells of the
// failure, not of the signal.
class SignalInThePause : public CutShort, public ::testing::WithParamInterface<int> {};

TEST_P(SignalInThePause, EveryCardFinishesAndAFailedCardDecidesTheExitStatus) {
  const int signal = GetParam();
  // Every bit of one lower-half byte stuck at one: that card's read-back fails.
  Cards({"One,0x2A", "Two,0x2B", "Worn,0x2C,stuck=0x0100:0xFF"});
  ASSERT_EQ(Cli({"list"}).exitCode, 0);
  const Bytes one = ReadFile(FlashPath(0));
  WriteFile(folder_ / "image.bin", Image(3));
  ASSERT_NE(Image(3)[0x100], 0xFF);
  auto save = WriteUntilErased({"0", "1", "2"});
  kill(save->Pid(), signal);
  const auto run = save->Finish();
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_NE(run.err.find(std::string("stopped by SIG") + sigabbrev_np(signal)), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("card 0 (One[002A]): written from"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("card 1 (Two[002B]): written from"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("card 2 (Worn[002C]): "), std::string::npos) << run.err;
  EXPECT_EQ(Lower(ReadFile(FlashPath(0))), Image(3));
  EXPECT_EQ(Upper(ReadFile(FlashPath(0))), Upper(one));
  ASSERT_EQ(Journals().size(), 1u) << "the failed card keeps its journal";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalInThePause, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& signal) { return sigabbrev_np(signal.param); });

// A stop that comes while a write waits for a card that another program
// holds: the waiting card is reported stopped, not in use, and nothing is written.
TEST_F(CutShort, AStopWhileWaitingForABusyCardIsAStop) {
  SetUpCard("");
  auto holder = WriteUntilErased({"0"});
  run_program::Running waiter({QF_CLI, "write", "--yes", "--wait", "60", "0", (folder_ / "other.bin").string()},
                              Environment());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(waiter.Pid(), SIGHUP);
  const auto waited = waiter.Finish();
  EXPECT_EQ(waited.exitCode, 128 + SIGHUP) << waited.err;
  EXPECT_NE(waited.err.find("the program was asked to stop (SIGHUP)"), std::string::npos) << waited.err;
  EXPECT_EQ(waited.err.find("in use"), std::string::npos) << waited.err;
  EXPECT_EQ(holder->Finish().exitCode, 0);
  EXPECT_EQ(Lower(ReadFile(FlashPath(0))), Image(3)) << "only the holder wrote";
}

// Output never decides a card's fate: a report to a reader that went away or
// to a full device is lost, the cards are written and verified all the same,
// and the exit status says that the report was not written.
TEST_F(CutShort, AReportThatCannotBeWrittenFailsTheExitStatusAfterTheCardsAreDone) {
  struct Case {
    const char* what;
    const char* script;
  };
  const Case cases[] = {
      {"JSON to a closed pipe", "(\"$0\" --json --yes write 0 \"$IMAGE\"; echo $? > \"$STATUS\") | true"},
      {"text to a closed pipe", "(\"$0\" --yes write 0 \"$IMAGE\"; echo $? > \"$STATUS\") | true"},
      {"JSON to a full device", "\"$0\" --json --yes write 0 \"$IMAGE\" > /dev/full; echo $? > \"$STATUS\""},
      {"text to a full device", "\"$0\" --yes write 0 \"$IMAGE\" > /dev/full; echo $? > \"$STATUS\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUpCard(",untimed");  // only the erase's pause in real time: the report is the case
    WriteFile(folder_ / "image.bin", Image(c.what[0] == 'J' ? 5 : 6));
    auto environment = Environment();
    environment["IMAGE"] = (folder_ / "image.bin").string();
    environment["STATUS"] = (folder_ / "status").string();
    // The reader of the pipe is gone before the report: `true` does not wait.
    const auto run = run_program::Run({"/bin/sh", "-c", std::string("sleep 0; ") + c.script, QF_CLI}, environment);
    std::ifstream statusFile(folder_ / "status");
    int status = -1;
    statusFile >> status;
    EXPECT_EQ(status, 4) << run.err;
    EXPECT_NE(run.err.find("the report could not be written to standard output"), std::string::npos) << run.err;
    EXPECT_EQ(Lower(ReadFile(FlashPath(0))), Image(c.what[0] == 'J' ? 5 : 6)) << "the card was written all the same";
    EXPECT_TRUE(Journals().empty());
  }
}

// The question that recover asks on a terminal names the card once, by its
// number and its entry.
TEST_F(CutShort, TheQuestionOfRecoverNamesTheCardOnce) {
  SetUpCard("");
  KillSaveInItsPause();
  const auto [status, shown] = run_program::RunOnTerminal({QF_CLI, "recover", "0"}, Environment(), "n\n");
  EXPECT_NE(shown.find("A save to card 0 (Slot[002A]) on "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("card card"), std::string::npos) << shown;
  EXPECT_EQ(Journals(), std::vector<fs::path>{journal_}) << "no keeps the journal";
}

}  // namespace
