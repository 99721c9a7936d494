// A fixture for running the command line against simulated cards kept in a
// temporary folder, with the cards' locks and the state folder there too.
//
// Cli runs a whole command inside the test (RunCommandLineInProcess) over the
// listed cards, untimed, with a scripted clock: a save's 2 s pause after the
// erase costs no time, and each run opens the cards afresh as a new process
// would. CliProcess runs the built program in a process of its own, for what
// only a process shows: its exit by a signal, a pipe or a terminal, another
// program on the same card, the driver library's own card list.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "nuvrax/card_list.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_environment.h"
#include "tests/support/temp_folder.h"

class CliTest : public ::testing::Test {
 protected:
  using Bytes = std::vector<uint8_t>;
  static constexpr size_t ImageSize = 0x8000;
  static constexpr size_t FlashBytes = 0x10000;


  // Lists one simulated card per entry: "NAME,DEVICE-ID[,FLAG...]"; card n's
  // flash is card<n>.flash in the folder.
  void Cards(const std::vector<std::string>& entries) {
    cards_.clear();
    for (size_t n = 0; n < entries.size(); ++n) {
      const std::string entry = entries[n];
      // The flash path goes between the device ID and the flags, so the split is at the second
      // comma: "A,0x2A,x" becomes "sim,A,0x2A,<path>,x;". The flags keep their leading comma. With
      // no comma at all, npos + 1 wraps to 0, the search fails again and the whole entry is the
      // head.
      const size_t comma = entry.find(',', entry.find(',') + 1);
      const std::string head = comma == std::string::npos ? entry : entry.substr(0, comma);
      const std::string flags = comma == std::string::npos ? "" : entry.substr(comma);
      cards_ += "sim," + head + "," + FlashPath(n).string() + flags + ";";
    }
  }
  std::filesystem::path FlashPath(size_t card) const { return folder_ / ("card" + std::to_string(card) + ".flash"); }

  std::map<std::string, std::string> Environment() const {
    return {{"NUVRAX_CARDS", cards_},
            {"QUILLFERFLASH_LOCK_DIR", folder_.string()},
            {"QUILLFERFLASH_STATE_DIR", (folder_ / "state" / "quillferflash").string()},
            {"XDG_STATE_HOME", (folder_ / "state").string()},
            {"LC_ALL", "C.UTF-8"}};
  }

  // The command run in this process, in the world the fixture sets up.
  CommandLineResult Cli(std::vector<std::string> args, const std::string& input = "") {
    SimEnvironment cards;
    return CliOn(cards, std::move(args), input);
  }
  // The same on `cards`, a fresh environment the test looks at afterwards.
  CommandLineResult CliOn(SimEnvironment& cards, std::vector<std::string> args, const std::string& input = "") {
    cards.FollowVariables = true;  // the folders the variables name, as for the program
    cards.FailLookUpWith(journalLookUpFailure_);
    cards.FailListingWith(folderListingFailure_);
    std::vector<std::string> problems;
    for (const nuvrax::CardSpec& spec : nuvrax::ParseCardList(cards_, problems)) cards.AddCard(spec);
    EXPECT_TRUE(problems.empty()) << problems.front();
    CommandLineWorld world;
    world.arguments = {"quillferflash-cli"};
    world.arguments.insert(world.arguments.end(), args.begin(), args.end());
    for (const auto& [name, value] : Environment()) world.variables[name] = value;
    world.input = input;
    world.cards = &cards;
    world.clock = &cards.clock;
    return RunCommandLineInProcess(world);
  }
  // The built program run in a process of its own.
  run_program::Result CliProcess(std::vector<std::string> args, const std::string& input = "",
                                 const char* program = QF_CLI) {
    args.insert(args.begin(), program);
    return run_program::Run(args, Environment(), input);
  }
  run_program::Result CliProcessWith(std::map<std::string, std::string> environment, std::vector<std::string> args) {
    args.insert(args.begin(), QF_CLI);
    std::map<std::string, std::string> all = Environment();
    for (const auto& [name, value] : environment) all[name] = value;
    return run_program::Run(args, all);
  }

  static Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }
  static void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // An image whose bytes need the erase to set bits (seed picks the pattern).
  static Bytes Image(uint8_t seed) {
    Bytes image(ImageSize);
    // The a >> 8 term makes each 256-byte block differ from the one before: with seed 1, byte 0 is
    // 1 and byte 0x100 is 2.
    for (size_t a = 0; a < image.size(); ++a) image[a] = static_cast<uint8_t>(a * 7 + seed + (a >> 8));
    return image;
  }
  // The flash must hold at least ImageSize bytes, here and in Upper().
  static Bytes Lower(const Bytes& flash) { return Bytes(flash.begin(), flash.begin() + ImageSize); }
  static Bytes Upper(const Bytes& flash) { return Bytes(flash.begin() + ImageSize, flash.end()); }

  const TempFolder temp_{"cli-test"};
  const std::filesystem::path folder_ = temp_.path();
  std::string cards_;
  // The errno with which every lookup of a card's journal fails in Cli (0: none).
  int journalLookUpFailure_ = 0;
  // The errno with which every listing of a folder fails in Cli (0: none).
  int folderListingFailure_ = 0;
};
