// A full image read against a strictly timed simulated card, measured against
// the sum of its nominal waits, the length of one 4 us busy wait, what one
// register read of a simulated card given a 1 us bus takes here, and what
// the card code adds to each such access when one thread drives a rack.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "card/flash_progress.h"
#include "card/flash_protocol.h"
#include "card/step_driver.h"
#include "nuvrax/nuvrax.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double NominalReadSeconds = 32768 * 4e-6;  // 131.072 ms

// Besides the read, each iteration times the 32768 waits alone: on a shared or
// virtual machine, interrupts stretch busy waits by a few percent, and
// waits_only_vs_nominal shows how much of vs_nominal is that floor rather than
// the protocol's own cost.
void BM_ReadFlashImage(benchmark::State& state) {
  TFlashBuf image;
  double readSeconds = 0;
  double bestReadSeconds = 1e9;
  double waitSeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    ReadFlashImage(0, image);
    const auto read = Clock::now();
    for (int i = 0; i < 32768; ++i) SpinDelay(FlashReadRate);
    const double seconds = std::chrono::duration<double>(read - start).count();
    readSeconds += seconds;
    bestReadSeconds = std::min(bestReadSeconds, seconds);
    waitSeconds += std::chrono::duration<double>(Clock::now() - read).count();
    benchmark::DoNotOptimize(image);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["vs_nominal"] = readSeconds / n / NominalReadSeconds;
  state.counters["best_vs_nominal"] = bestReadSeconds / NominalReadSeconds;
  state.counters["waits_only_vs_nominal"] = waitSeconds / n / NominalReadSeconds;
  // What the card traffic adds to the same waits on this machine at this moment.
  state.counters["vs_waits_only"] = readSeconds / waitSeconds;
}
BENCHMARK(BM_ReadFlashImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SpinDelay250k(benchmark::State& state) {
  std::vector<double> waits;
  waits.reserve(200000);
  for (auto _ : state) {
    const auto start = Clock::now();
    SpinDelay(FlashReadRate);
    waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(waits.begin(), waits.begin() + static_cast<long>(waits.size() / 2), waits.end());
  state.counters["median_us"] = waits[waits.size() / 2];
}
BENCHMARK(BM_SpinDelay250k)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(100000);

// The simulated bus of cli_cards_bench's bus_1us cases: a read from the
// library's entry point to its return, against the 1 us it models. The
// simulated card spins on the program's clock until its latency has passed,
// so each access ends late by part of a clock reading, and interrupts
// stretch the spin as they stretch the card protocol's waits.
constexpr int32_t FirstBusCard = 1;
constexpr int BusCards = 8;

void BM_SimulatedBusRead(benchmark::State& state) {
  constexpr int Reads = 100000;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < Reads; ++i) benchmark::DoNotOptimize(ReadRegister32(FirstBusCard, AuxBar, FlashDataRegister));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["read_us"] = seconds / n / Reads * 1e6;
  state.counters["vs_latency"] = seconds / n / Reads / 1e-6;
}
BENCHMARK(BM_SimulatedBusRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Eight such cards read at once on the calling thread, as each of two
// threads drives eight of cli_cards_bench's 16 bus_1us cards: every access
// keeps the thread, so the read takes its accesses end to end, and
// extra_ns_per_access is what each access costs beyond the 1 us it models
// (the simulated bus's own lateness, read_us above, included).
void BM_RackOnOneThread(benchmark::State& state) {
  std::vector<std::array<uint8_t, FlashSize>> flash(BusCards);
  double seconds = 0;
  for (auto _ : state) {
    std::vector<CardRun> runs(BusCards);
    std::vector<FlashStep<bool>> steps;
    std::vector<CardRun*> driven;
    steps.reserve(BusCards);
    for (int c = 0; c < BusCards; ++c) {
      runs[c].card = FirstBusCard + c;
      steps.push_back(ReadFlashRange(runs[c], flash[c].data(), FlashHalfSize - 1, 0, FlashPhase::Reading,
                                     Stoppable::No));
      runs[c].resumeAt = steps.back().Start();
      driven.push_back(&runs[c]);
    }
    const auto start = Clock::now();
    DriveCards(driven, DrivingThreads::CallingOnly);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  // A byte read is two accesses that wait for the bus.
  const double accesses = 2.0 * FlashHalfSize * BusCards * static_cast<double>(state.iterations());
  state.counters["extra_ns_per_access"] = (seconds - accesses * 1e-6) / accesses * 1e9;
}
BENCHMARK(BM_RackOnOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  std::string cards = "sim,Strict,0x2A,{}/strict.flash";
  for (int c = 0; c < BusCards; ++c) {
    cards += ";sim,Bus" + std::to_string(c) + ",0x2A,{}/bus" + std::to_string(c) + ".flash,read-latency-ns=1000";
  }
  bench::ConfigureSimulatedCards(cards);
  benchmark::Initialize(&argc, argv);
  if (CountCards() < 0) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
