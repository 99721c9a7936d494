// From the start of the process to the window on screen, with one strictly
// timed simulated card listed and read: what a person waits for after
// launching the utility. The nominal figure is the card read's waits alone
// (32768 x 4 us = 131.072 ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "app/mainform.h"
#include "bench/bench_support.h"

namespace {

// Seconds since boot at which this process started, from /proc/self/stat.
double ProcessStartSeconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22 is the start time in clock ticks
  return std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double SecondsSinceBoot() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double startupSeconds = 0;

void BM_StartupToWindowShown(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(startupSeconds);
  state.counters["startup_ms"] = startupSeconds * 1e3;
  state.counters["vs_nominal"] = startupSeconds / (32768 * 4e-6);
}
BENCHMARK(BM_StartupToWindowShown)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  bench::ConfigureSimulatedCards("sim,Strict,0x2A,{}/strict.flash");
  {
    QApplication application(argc, argv);
    TMainForm window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 2;
    startupSeconds = SecondsSinceBoot() - ProcessStartSeconds();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
