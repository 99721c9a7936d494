// Cards shared between programs, and several cards in one command. The shared
// cards are strictly timed and the programs on them run in processes of their
// own, in real time: a second program that gets between another's register
// accesses, or erases the card in the middle of another's save, leaves marks
// in the flash.
#include <sched.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;

class SharedCard : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    Cards({"Shared,0x2A"});
    ASSERT_EQ(Cli({"list"}).exitCode, 0);
    before_ = ReadFile(FlashPath(0));
    imageA_ = Image(3);
    imageB_ = imageA_;
    for (uint8_t& byte : imageB_) byte = static_cast<uint8_t>(~byte);  // every bit differs from A
    WriteFile(folder_ / "a.bin", imageA_);
    WriteFile(folder_ / "b.bin", imageB_);
  }

  run_program::Running* Start(std::vector<std::string> args, const char* program) {
    args.insert(args.begin(), program);
    running_.push_back(std::make_unique<run_program::Running>(args, Environment()));
    return running_.back().get();
  }

  // Waits until a save is in its pause after the erase: the whole flash reads
  // as 0xFF, which the pattern of a new card never does.
  bool SaveIsInItsPause() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      const Bytes flash = ReadFile(FlashPath(0));
      if (flash.size() == FlashBytes && std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The card as a save of `image` should leave it.
  bool Holds(const Bytes& image) const {
    const Bytes flash = ReadFile(FlashPath(0));
    return Lower(flash) == image && Upper(flash) == Upper(before_);
  }

  Bytes before_, imageA_, imageB_;
  std::vector<std::unique_ptr<run_program::Running>> running_;
};

TEST_F(SharedCard, TwoWritesAtOnceLeaveOneWholeImageOrAreRefused) {
  struct Case {
    const char* wait;  // the second program's --wait
    bool secondRefused;
  };
  for (const Case c : {Case{"0", true}, Case{"60", false}}) {
    SCOPED_TRACE(std::string("--wait ") + c.wait);
    auto* first = Start({"write", "--yes", "0", (folder_ / "a.bin").string()}, QF_CLI);
    ASSERT_TRUE(SaveIsInItsPause());
    const auto second = CliProcess({"write", "--yes", "--wait", c.wait, "0", (folder_ / "b.bin").string()});
    const auto firstResult = first->Finish();
    EXPECT_EQ(firstResult.exitCode, 0) << firstResult.err;
    if (c.secondRefused) {
      EXPECT_EQ(second.exitCode, 3);
      EXPECT_NE(second.err.find("card 0 (Shared[002A]): the card is in use by process " + std::to_string(first->Pid()) +
                                " (quillferflash-cli)"),
                std::string::npos)
          << second.err;
      EXPECT_NE(second.err.find("nothing was written"), std::string::npos);
      EXPECT_TRUE(Holds(imageA_));
    } else {
      EXPECT_EQ(second.exitCode, 0) << second.err;
      EXPECT_TRUE(Holds(imageB_));
    }
    // Back to a card that holds neither image, for the next case.
    WriteFile(folder_ / "orig.bin", Lower(before_));
    ASSERT_EQ(Cli({"write", "--yes", "0", (folder_ / "orig.bin").string()}).exitCode, 0);
  }
}

TEST_F(SharedCard, AReadDuringAWriteGetsTheNewImageOrIsRefused) {
  auto* writer = Start({"write", "--yes", "0", (folder_ / "a.bin").string()}, QF_CLI);
  ASSERT_TRUE(SaveIsInItsPause());
  const auto refused = CliProcess({"read", "--wait", "0", "0", (folder_ / "refused.bin").string()});
  const auto waited = CliProcess({"read", "--wait", "60", "0", (folder_ / "read.bin").string()});
  EXPECT_EQ(writer->Finish().exitCode, 0);
  EXPECT_EQ(refused.exitCode, 3);
  EXPECT_NE(refused.err.find("in use by process " + std::to_string(writer->Pid())), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(folder_ / "refused.bin"));
  EXPECT_EQ(waited.exitCode, 0) << waited.err;
  EXPECT_EQ(ReadFile(folder_ / "read.bin"), imageA_);
}

// The same runs with a build of the program that takes no lock: the card's
// registers are one set for both programs, and they trample on each other.
TEST_F(SharedCard, WithoutTheLockTwoProgramsCorruptTheCard) {
  auto* first = Start({"write", "--yes", "0", (folder_ / "a.bin").string()}, QF_CLI_UNLOCKED);
  ASSERT_TRUE(SaveIsInItsPause());
  // The second save reads an erased upper half and erases the card again, and
  // its traffic mixes with the first one's once both program.
  auto* second = Start({"write", "--yes", "0", (folder_ / "b.bin").string()}, QF_CLI_UNLOCKED);
  const auto read = CliProcess({"read", "0", (folder_ / "read.bin").string()}, "", QF_CLI_UNLOCKED);
  const auto firstResult = first->Finish();
  const auto secondResult = second->Finish();

  EXPECT_EQ(read.exitCode, 0) << "a read that cannot tell it was disturbed";
  const Bytes got = ReadFile(folder_ / "read.bin");
  EXPECT_NE(got, Lower(before_));
  EXPECT_NE(got, imageA_) << "the read got an erased or mixed card, not an image";
  EXPECT_NE(got, imageB_);
  // With the lock both saves succeed, one after the other. Without it they
  // never both do: the second one's checks catch the first one's traffic and
  // it gives up, or the card ends up holding neither image.
  const bool bothSaved = firstResult.exitCode == 0 && secondResult.exitCode == 0;
  EXPECT_FALSE(bothSaved && (Holds(imageA_) || Holds(imageB_))) << firstResult.err << secondResult.err;
  EXPECT_FALSE(bothSaved) << firstResult.err << secondResult.err;
}

class SeveralCards : public CliTest {};

TEST_F(SeveralCards, GoodCardsAreProgrammedWhileFaultyOnesAreReported) {
  // Card 1 stops answering after the erase, part-way through writing (150000
  // register accesses: well past the reads of the upper half), and its
  // read-back finds the writes that did not reach it; card 2 takes the erase
  // without erasing.
  Cards({"Good A,0x2A,untimed", "Dying,0x2B,untimed,dies-after=150000", "Stubborn,0x2C,untimed,no-erase",
         "Good B,0x2D,untimed"});
  ASSERT_EQ(Cli({"list"}).exitCode, 0);
  std::vector<Bytes> before;
  for (size_t n = 0; n < 4; ++n) before.push_back(ReadFile(FlashPath(n)));
  const Bytes image = Image(5);
  WriteFile(folder_ / "image.bin", image);

  const auto run = Cli({"write", "--yes", "0", "1", "2", "Good B[002D]", (folder_ / "image.bin").string()});
  EXPECT_EQ(run.exitCode, 3) << "the worst result: a card error";
  for (size_t n : {0u, 3u}) {
    const Bytes flash = ReadFile(FlashPath(n));
    EXPECT_EQ(Lower(flash), image) << n;
    EXPECT_EQ(Upper(flash), Upper(before[n])) << n;
  }
  EXPECT_NE(run.out.find("card 0 (Good A[002A]): written from"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("card 3 (Good B[002D]): written from"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("card 1 (Dying[002B]): "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the card does not take every byte: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("card 2 (Stubborn[002C]): "), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << "one line for each faulty card";

  const auto verify = Cli({"verify", "0", "1", "2", "3", (folder_ / "image.bin").string()});
  EXPECT_EQ(verify.exitCode, 1) << verify.err << " (card 1 answers again in a new process)";
}

TEST_F(SeveralCards, ACardThatDiesInARackSpreadOverThreadsLeavesTheOthersVerified) {
  // Register reads of 2 us, as over a real bus: one thread cannot keep six
  // cards on time, so the command spreads them over the cores it may use.
  // Card 2 stops answering after the erase, part-way through writing.
  const std::string bus = ",untimed,read-latency-ns=2000";
  Cards({"R0,0x2A" + bus, "R1,0x2B" + bus, "Dying,0x2C" + bus + ",dies-after=150000", "R3,0x2D" + bus,
         "R4,0x2E" + bus, "R5,0x2F" + bus});
  ASSERT_EQ(Cli({"list"}).exitCode, 0);
  std::vector<Bytes> before;
  for (size_t n = 0; n < 6; ++n) before.push_back(ReadFile(FlashPath(n)));
  const Bytes image = Image(9);
  WriteFile(folder_ / "image.bin", image);

  SimEnvironment cards;
  const auto run = CliOn(cards, {"write", "--yes", "0", "1", "2", "3", "4", "5", (folder_ / "image.bin").string()});
  const size_t threads = std::set<std::thread::id>(cards.CallThreads().begin(), cards.CallThreads().end()).size();
  cpu_set_t cores;
  CPU_ZERO(&cores);
  ASSERT_EQ(sched_getaffinity(0, sizeof(cores), &cores), 0);
  if (CPU_COUNT(&cores) > 1) {
    EXPECT_GE(threads, 2u) << "the cards were spread over threads";
  }
  EXPECT_EQ(run.exitCode, 3) << run.err;
  for (size_t n : {0u, 1u, 3u, 4u, 5u}) {
    const Bytes flash = ReadFile(FlashPath(n));
    EXPECT_EQ(Lower(flash), image) << n;
    EXPECT_EQ(Upper(flash), Upper(before[n])) << n;
    EXPECT_NE(run.out.find("card " + std::to_string(n) + " (R" + std::to_string(n) + "[002"), std::string::npos)
        << run.out;
  }
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 5) << run.out;
  EXPECT_NE(run.err.find("card 2 (Dying[002C]): "), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST_F(SeveralCards, ReadAndVerifyOfSeveralCardsUseAFileEach) {
  Cards({"A,0x2A,untimed", "B,0x2B,untimed"});
  Bytes other = Image(7);
  other.resize(FlashBytes, 0x5A);
  WriteFile(FlashPath(1), other);  // a card that holds something else than a new one
  ASSERT_EQ(Cli({"read", "0", "1", (folder_ / "card{}.bin").string()}).exitCode, 0);
  for (size_t n = 0; n < 2; ++n) EXPECT_EQ(ReadFile(folder_ / ("card" + std::to_string(n) + ".bin")), Lower(ReadFile(FlashPath(n))));
  EXPECT_EQ(Cli({"verify", "0", "1", (folder_ / "card{}.bin").string()}).exitCode, 0);
  const auto crossed = Cli({"verify", "--json", "0", "1", (folder_ / "card0.bin").string()});
  EXPECT_EQ(crossed.exitCode, 1);
  EXPECT_NE(crossed.out.find("\"status\": \"ok\""), std::string::npos) << crossed.out;
  EXPECT_NE(crossed.out.find("\"status\": \"differs\""), std::string::npos) << crossed.out;
}

// The files of a read of many cards are saved together: each whole, the one
// that cannot be written named on its own line, the others' results in the
// cards' order, and the exit status the file error's.
TEST_F(SeveralCards, AReadOfManyCardsSavesEveryFileItCanAndNamesTheOneItCannot) {
  Cards({"A,0x2A,untimed", "B,0x2B,untimed", "C,0x2C,untimed", "D,0x2D,untimed", "E,0x2E,untimed"});
  // A folder where card 2's file would go: nothing can replace it.
  std::filesystem::create_directory(folder_ / "card2.bin");
  const auto read = Cli({"read", "0", "1", "2", "3", "4", (folder_ / "card{}.bin").string()});
  EXPECT_EQ(read.exitCode, 4) << read.err;
  for (size_t n : {0, 1, 3, 4}) {
    EXPECT_EQ(ReadFile(folder_ / ("card" + std::to_string(n) + ".bin")), Lower(ReadFile(FlashPath(n)))) << n;
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "card2.bin"));
  EXPECT_NE(read.err.find("card 2 (C[002C]): Cannot create file"), std::string::npos) << read.err;
  EXPECT_EQ(std::count(read.err.begin(), read.err.end(), '\n'), 1) << read.err;
  size_t at = 0;
  for (size_t n : {0, 1, 3, 4}) {
    const size_t line = read.out.find("card " + std::to_string(n) + " (", at);
    EXPECT_NE(line, std::string::npos) << n << " in order: " << read.out;
    if (line != std::string::npos) at = line;
  }
  // No temporary file is left beside them.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_)) {
    files += entry.path().filename().string().find(".bin") != std::string::npos;
  }
  EXPECT_EQ(files, 5u);
}

// A save cut short by a killed program, finished by recover from its journal.
class Recovery : public CliTest {};

TEST_F(Recovery, RecoverFinishesASaveThatWasKilledDuringItsPause) {
  Cards({"Crashy,0x2A"});
  ASSERT_EQ(Cli({"list"}).exitCode, 0);
  const Bytes before = ReadFile(FlashPath(0));
  const Bytes image = Image(11);
  WriteFile(folder_ / "image.bin", image);

  const auto nothing = Cli({"recover", "--yes", "0"});
  EXPECT_EQ(nothing.exitCode, 0) << nothing.err;
  EXPECT_NE(nothing.out.find("no save to this card is waiting"), std::string::npos) << nothing.out;

  {
    run_program::Running save({QF_CLI, "write", "--yes", "0", (folder_ / "image.bin").string()}, Environment());
    // The erase has happened once the whole flash reads 0xFF.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool erased = false;
    while (!erased && std::chrono::steady_clock::now() < giveUp) {
      const Bytes flash = ReadFile(FlashPath(0));
      erased = flash.size() == FlashBytes && std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
      if (!erased) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(erased);
    kill(save.Pid(), SIGKILL);
    EXPECT_EQ(save.Finish().exitCode, -1);
  }
  EXPECT_NE(Upper(ReadFile(FlashPath(0))), Upper(before)) << "the upper half is gone from the card";

  const auto unconfirmed = Cli({"recover", "0"});
  EXPECT_EQ(unconfirmed.exitCode, 2);
  const auto recovered = Cli({"recover", "--yes", "Crashy[002A]"});
  EXPECT_EQ(recovered.exitCode, 0) << recovered.err;
  const Bytes after = ReadFile(FlashPath(0));
  EXPECT_EQ(Lower(after), image);
  EXPECT_EQ(Upper(after), Upper(before));
  const auto again = Cli({"recover", "--yes", "0"});
  EXPECT_NE(again.out.find("no save to this card is waiting"), std::string::npos) << "the journal is gone";
}


// A card that answers but does not take some bits: the words name the address
// and the bits, not a system error, and the advice is what works. 'recover'
// programs the same bits and fails the same way, so it is not offered as the
// way out; the journal stays until the card holds it.
TEST_F(Recovery, ACardThatDoesNotTakeABitIsNamedAsSuchWithAdviceThatWorks) {
  struct Case {
    const char* what;
    const char* flags;
    const char* bits;    // what the message says of them
    bool upperWhole;     // the card still holds its upper half whole
  };
  const Case cases[] = {
      {"a bit of the image that stays 1", ",stuck=0x1234:0x01",
       "address 1234: bits 0x01 cannot be programmed (they stay 1)", true},
      {"a bit of the upper half that stays 1", ",stuck=0x9080:0x80",
       "address 9080: bits 0x80 cannot be programmed (they stay 1)", false},
      // The upper half is programmed over itself: whole, erase or not.
      {"an erase that does not happen", ",no-erase", "cannot be erased (they stay 0)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_ / "state");
    fs::remove(FlashPath(0));
    Cards({std::string("Worn,0x2A,untimed") + c.flags});
    Bytes image = Image(9);
    image[0x1234] = 0x10;  // bit 0 clear, so that a stuck bit 0 shows
    WriteFile(folder_ / "image.bin", image);
    const auto write = Cli({"write", "--yes", "0", (folder_ / "image.bin").string()});
    EXPECT_EQ(write.exitCode, 3) << write.err;
    const std::string journal = (folder_ / "state" / "quillferflash").string() + "/";
    for (const auto& run : {write, Cli({"recover", "--yes", "0"})}) {
      EXPECT_NE(run.err.find("the card does not take every byte: "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.bits), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("Input/output error"), std::string::npos) << "the card answered: " << run.err;
      EXPECT_EQ(run.err.find("finishes it now"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("so 'quillferflash-cli recover 0' will not finish the save: the card needs service"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(run.err.find("'quillferflash-cli recover --discard 0' keeps the card's own upper half") !=
                    std::string::npos,
                c.upperWhole)
          << run.err;
      EXPECT_EQ(run.err.find("so keep the journal " + journal) != std::string::npos, !c.upperWhole) << run.err;
      EXPECT_EQ(run.exitCode, 3);
    }
    // The journal is kept through it all: the card does not hold it. list
    // names it, and what the last try came to.
    const auto listed = Cli({"list"});
    EXPECT_NE(listed.out.find("its journal " + journal), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("its last try ended with "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("the card needs service"), std::string::npos) << listed.out;
    if (c.upperWhole) {
      const auto discard = Cli({"recover", "--discard", "0"});
      EXPECT_EQ(discard.exitCode, 0) << discard.err;
      EXPECT_EQ(Cli({"list"}).out.find("its journal"), std::string::npos) << "the advice works";
    }
  }
}

}  // namespace
