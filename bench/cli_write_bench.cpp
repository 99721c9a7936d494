// quillferflash-cli write of one image to four strictly timed simulated cards
// at once, against the same write to one card, both run here as a person
// would run them. vs_one_card is the four-card time over the one-card time;
// programming cards concurrently is worth it while it stays near 1.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string folder;

// Runs the program with its output thrown away; its exit status.
int Run(std::vector<std::string> args) {
  args.insert(args.begin(), QF_CLI);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double TimedWrite(const std::vector<std::string>& cards, const std::string& image) {
  std::vector<std::string> args = {"write", "--yes", "--quiet"};
  args.insert(args.end(), cards.begin(), cards.end());
  args.push_back(image);
  const auto start = Clock::now();
  const int code = Run(args);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return code == 0 ? seconds : -1;
}

void BM_WriteFourCardsAgainstOne(benchmark::State& state) {
  const std::string image = folder + "/image.bin";
  {
    std::ofstream file(image, std::ios::binary);
    for (int a = 0; a < 0x8000; ++a) file.put(static_cast<char>(a * 37 + 1));
  }
  double one = 0, four = 0;
  for (auto _ : state) {
    const double oneCard = TimedWrite({"0"}, image);
    const double fourCards = TimedWrite({"1", "2", "3", "4"}, image);
    if (oneCard < 0 || fourCards < 0) {
      state.SkipWithError("a write failed");
      return;
    }
    one += oneCard;
    four += fourCards;
    state.SetIterationTime(oneCard + fourCards);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["one_card_s"] = one / runs;
  state.counters["four_cards_s"] = four / runs;
  state.counters["vs_one_card"] = four / one;
}
BENCHMARK(BM_WriteFourCardsAgainstOne)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  folder = bench::ConfigureSimulatedCards(
      "sim,Single,0x2A,{}/single.flash;sim,Rack A,0x2B,{}/a.flash;sim,Rack B,0x2C,{}/b.flash;"
      "sim,Rack C,0x2D,{}/c.flash;sim,Rack D,0x2E,{}/d.flash");
  setenv("QUILLFERFLASH_LOCK_DIR", folder.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
