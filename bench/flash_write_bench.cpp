// One full save (upper half read twice, journal written and flushed to disk,
// erase, upper half kept, image programmed, whole flash read back) against a
// strictly timed simulated card, measured against the sum of its nominal
// waits.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/bench_support.h"
#include "platform/clock.h"
#include "card/save.h"
#include "card/flash_protocol.h"
#include "card/platform.h"
#include "nuvrax/nuvrax.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t ErasePauseMs = 2000;
constexpr int ByteWrites = 65536;  // upper half restored, lower half programmed
constexpr int ByteReads = 2 * 32768 + 65536;  // upper half read twice, whole flash read back
// 2000 ms + 65536 x 8 us + 131072 x 4 us = 3048.576 ms
constexpr double NominalSaveSeconds = ErasePauseMs * 1e-3 + ByteWrites * 8e-6 + ByteReads * 4e-6;

// Each iteration also times the same pause and waits on their own:
// waits_only_vs_nominal is the floor that sleep wake-up and interrupts during
// the busy waits set on this machine, apart from the card traffic.
void BM_WriteFlashImage(benchmark::State& state) {
  TFlashBuf image;
  for (uint32_t a = 0; a < image.size(); ++a) image[a] = static_cast<uint8_t>(a * 37 + 1);
  double saveSeconds = 0;
  double waitSeconds = 0;
  for (auto _ : state) {
    AllowFlashErase(0);
    const auto start = Clock::now();
    const uint32_t result = WriteFlashImage(0, image);
    const auto saved = Clock::now();
    if (result != 0) {
      state.SkipWithError("the save failed");
      return;
    }
    // Left out of the benchmark's own time, which is then the save alone.
    state.PauseTiming();
    SleepMilliseconds(ErasePauseMs);
    for (int i = 0; i < ByteWrites; ++i) SpinDelay(FlashWriteRate);
    for (int i = 0; i < ByteReads; ++i) SpinDelay(FlashReadRate);
    saveSeconds += std::chrono::duration<double>(saved - start).count();
    waitSeconds += std::chrono::duration<double>(Clock::now() - saved).count();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["vs_nominal"] = saveSeconds / n / NominalSaveSeconds;
  state.counters["waits_only_vs_nominal"] = waitSeconds / n / NominalSaveSeconds;
}
BENCHMARK(BM_WriteFlashImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  bench::ConfigureSimulatedCards("sim,Strict,0x2A,{}/strict.flash");
  benchmark::Initialize(&argc, argv);
  if (CountCards() < 0) return 2;
  const ErasePermissionsScope permissions(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
