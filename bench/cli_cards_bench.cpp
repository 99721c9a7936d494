// quillferflash-cli with many strictly timed simulated cards at once against
// the same command with one card, run here as a person would run them.
//   vs_one_card      the many-card time over the one-card time: the goal is
//                    that a rack costs about what one card costs
//   cpu_vs_one_card  the same for the processor time the program used
//   cores            the processor cores the program may use
//   model_vs_one_card what the rack should take against one card with those
//                    cores, each driving its share of the cards (below)
//   floor_s          that floor of the rack, in seconds: its cards' waits and
//                    bus accesses alone
//   vs_floor         cards_s over floor_s; one_card_vs_floor the same for one card
// Each command is measured quiet, and again with one core kept busy by
// another program (busy_core), and with every register access the library
// waits for taking 1 us as a read over PCI Express does (bus_1us): the reads,
// and the read-back of every write but the erase register's.
// Writes here give --force, so that cards that already hold the image are
// still erased and programmed: they time a write.
//   second_vs_first  a second write of a rack that already holds the image
//                    (no --force: each card is read and left alone) over the
//                    first write of it
//   with_vs_without  a one-card save that keeps the history (rows, the image
//                    before kept, the journal) over the same save without it
//                    (QUILLFERFLASH_HISTORY=off), alternated in one run: the
//                    median of the pairs' ratios, as a busy machine stretches
//                    single saves by several percent either way
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int RackSize = 16;

// The card protocol's times, in microseconds, and how many of each a command
// makes on one card: a write reads the lower half for the history's image
// before, the upper half twice and the whole flash back (163840 reads),
// programs 65536 bytes and pauses once for the erase.
constexpr double ReadWaitUs = 4;
constexpr double ProgramWaitUs = 8;
constexpr double EraseUs = 2'000'000;
constexpr double BusReadUs = 1;
constexpr double WriteReads = 163840, WritePrograms = 65536, ReadReads = 32768;
// The accesses of one byte that wait for the card (on a real bus, for
// BusReadUs each): a byte read is its read command, written and read back,
// and the data register's read; a byte programmed is its data and its program
// command, each written and read back. The erase guard words are posted.
constexpr double WaitingAccessesPerByte = 2;

std::string folder;

struct Measured {
  double seconds = -1;
  double cpuSeconds = 0;
};

// Runs the program with its output thrown away: the wall and processor time
// it took, or seconds < 0 when it failed.
Measured Run(std::vector<std::string> args) {
  args.insert(args.begin(), QF_CLI);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto start = Clock::now();
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Measured measured;
  if (spawned != 0) return measured;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return measured;
  measured.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  measured.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return measured;
}

// Cards `first` .. `first + count - 1` of the card list, by number.
std::vector<std::string> Cards(int first, int count) {
  std::vector<std::string> cards;
  for (int card = first; card < first + count; ++card) cards.push_back(std::to_string(card));
  return cards;
}

Measured Command(const std::string& command, const std::vector<std::string>& cards) {
  std::vector<std::string> args = {command, "--yes", "--quiet", "--force"};
  if (command == "read") args = {command, "--quiet"};
  args.insert(args.end(), cards.begin(), cards.end());
  args.push_back(command == "read" ? folder + "/read-{}.bin" : folder + "/image.bin");
  return Run(args);
}

unsigned UsableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof(cores), &cores) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&cores), 1));
}

// The floor of a command on `cards` cards, in seconds, when `cores` threads
// each drive their share of them and each access that waits for the card
// costs the thread `busUs`: a byte costs a card its accesses and the
// protocol's wait after them, or, when its thread has more cards than that
// wait covers, the accesses of every card of its thread; the erase is shared
// whatever the count. Nothing but the card's waits and the bus: the
// program's start and its files are left out.
double FloorSeconds(int cards, unsigned cores, bool read, double busUs) {
  const double perThread = std::ceil(static_cast<double>(cards) / std::min<double>(cores, cards));
  const double accesses = WaitingAccessesPerByte * busUs;
  const auto perByte = [accesses, perThread](double waitUs) {
    return std::max(waitUs + accesses, perThread * accesses);
  };
  const double reads = read ? ReadReads : WriteReads;
  const double programs = read ? 0 : WritePrograms;
  const double erase = read ? 0 : EraseUs;
  return (reads * perByte(ReadWaitUs) + programs * perByte(ProgramWaitUs) + erase) / 1e6;
}

// Another program that keeps one core busy for as long as it lives.
pid_t BusyCore() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (uint64_t spin = 0;; ++spin) benchmark::DoNotOptimize(spin);
  }
  return pid;
}

// range(0): how many cards; range(1): 0 write, 1 read; range(2): 1 with a busy core;
// range(3): 1 for the cards whose reads and read-back writes take 1 us.
void BM_ManyCardsAgainstOne(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string command = state.range(1) == 0 ? "write" : "read";
  const bool busy = state.range(2) != 0;
  // The first rack is cards 0..16 (card 0 alone), the second the same on a slow bus.
  const int base = state.range(3) != 0 ? RackSize + 1 : 0;
  const pid_t spinner = busy ? BusyCore() : 0;
  double one = 0, many = 0, oneCpu = 0, manyCpu = 0;
  for (auto _ : state) {
    const Measured single = Command(command, Cards(base, 1));
    const Measured rack = Command(command, Cards(base + 1, count));
    if (single.seconds < 0 || rack.seconds < 0) {
      state.SkipWithError("a command failed");
      break;
    }
    one += single.seconds;
    many += rack.seconds;
    oneCpu += single.cpuSeconds;
    manyCpu += rack.cpuSeconds;
    state.SetIterationTime(single.seconds + rack.seconds);
  }
  if (spinner > 0) {
    kill(spinner, SIGKILL);
    waitpid(spinner, nullptr, 0);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["one_card_s"] = one / runs;
  state.counters["cards_s"] = many / runs;
  state.counters["vs_one_card"] = many / one;
  state.counters["cpu_vs_one_card"] = oneCpu > 0 ? manyCpu / oneCpu : 0;
  const unsigned cores = UsableCores();
  state.counters["cores"] = cores;
  const bool read = command == "read";
  const double busUs = state.range(3) != 0 ? BusReadUs : 0;
  state.counters["model_vs_one_card"] = FloorSeconds(count, cores, read, busUs) / FloorSeconds(1, cores, read, busUs);
  state.counters["floor_s"] = FloorSeconds(count, cores, read, busUs);
  state.counters["vs_floor"] = many / runs / FloorSeconds(count, cores, read, busUs);
  state.counters["one_card_vs_floor"] = one / runs / FloorSeconds(1, cores, read, busUs);
}
BENCHMARK(BM_ManyCardsAgainstOne)
    ->ArgNames({"cards", "read", "busy_core", "bus_1us"})
    ->Args({4, 0, 0, 0})
    ->Args({16, 0, 0, 0})
    ->Args({16, 0, 1, 0})
    ->Args({16, 1, 0, 0})
    ->Args({16, 1, 1, 0})
    ->Args({16, 0, 0, 1})
    ->Args({16, 1, 0, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

// The first write of a rack against a second one of the same image.
void BM_SecondWriteOfARackThatHoldsTheImage(benchmark::State& state) {
  const std::vector<std::string> cards = Cards(1, RackSize);
  std::vector<std::string> write = {"write", "--yes", "--quiet"};
  write.insert(write.end(), cards.begin(), cards.end());
  write.push_back(folder + "/image.bin");
  std::vector<std::string> forced = write;
  forced.insert(forced.begin() + 3, "--force");
  double first = 0, second = 0;
  for (auto _ : state) {
    const Measured written = Run(forced);
    const Measured again = Run(write);
    if (written.seconds < 0 || again.seconds < 0) {
      state.SkipWithError("a command failed");
      break;
    }
    first += written.seconds;
    second += again.seconds;
    state.SetIterationTime(written.seconds + again.seconds);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["first_write_s"] = first / runs;
  state.counters["second_write_s"] = second / runs;
  state.counters["second_vs_first"] = second / first;
}
BENCHMARK(BM_SecondWriteOfARackThatHoldsTheImage)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

// A one-card save with the history kept and without, alternated, so that
// both see the same machine.
void BM_OneCardSaveWithHistory(benchmark::State& state) {
  const std::vector<std::string> save = {"write", "--yes", "--quiet", "--force", "0", folder + "/image.bin"};
  double with = 0, without = 0;
  std::vector<double> ratios;
  int64_t round = 0;
  for (auto _ : state) {
    Measured kept, off;
    // Which goes first alternates too.
    for (int turn = 0; turn < 2; ++turn) {
      const bool history = (turn == 0) == (round % 2 == 0);
      if (history) {
        unsetenv("QUILLFERFLASH_HISTORY");
        kept = Run(save);
      } else {
        setenv("QUILLFERFLASH_HISTORY", "off", 1);
        off = Run(save);
      }
    }
    unsetenv("QUILLFERFLASH_HISTORY");
    ++round;
    if (kept.seconds < 0 || off.seconds < 0) {
      state.SkipWithError("a command failed");
      break;
    }
    with += kept.seconds;
    without += off.seconds;
    ratios.push_back(kept.seconds / off.seconds);
    state.SetIterationTime(kept.seconds + off.seconds);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["with_history_s"] = with / runs;
  state.counters["without_history_s"] = without / runs;
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    state.counters["with_vs_without"] = ratios[ratios.size() / 2];
  }
}
BENCHMARK(BM_OneCardSaveWithHistory)->UseManualTime()->Iterations(9)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::string cards;
  for (int rack = 0; rack < 2; ++rack) {
    for (int card = 0; card <= RackSize; ++card) {
      const std::string name = (rack == 0 ? "Rack" : "Bus") + std::to_string(card);
      cards += "sim," + name + ",0x2A,{}/" + name + ".flash" + (rack == 0 ? "" : ",read-latency-ns=1000") + ";";
    }
  }
  folder = bench::ConfigureSimulatedCards(cards);
  setenv("QUILLFERFLASH_LOCK_DIR", folder.c_str(), 1);
  setenv("QUILLFERFLASH_STATE_DIR", (folder + "/state").c_str(), 1);
  {
    std::ofstream file(folder + "/image.bin", std::ios::binary);
    for (int a = 0; a < 0x8000; ++a) file.put(static_cast<char>(a * 37 + 1));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
