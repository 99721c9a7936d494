// The cost of one more log line as the log grows. Every click on Enable Erase
// adds one line to the selected card's log, and the memo shows the whole log;
// vs_nominal is the time of a line near the 100000th divided by the time of a
// line near the 100th (each averaged over 100 lines).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <chrono>

#include "app/card_records.h"
#include "app/mainform.h"
#include "tests/support/sim_environment.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsPerLine(TMainForm& window, int lines) {
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) window.EnableEraseButtonClick();
  return std::chrono::duration<double>(Clock::now() - start).count() / lines;
}

void BM_AppendLogLine100kVs100(benchmark::State& state) {
  SimEnvironment world_;
  world_.AddCard("A");
  TMainForm window;
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) state.SkipWithError("window not shown");
  double early = 0;
  double late = 0;
  for (auto _ : state) {
    SecondsPerLine(window, 50);  // lines 3..52 (two lines come from the first read)
    early = SecondsPerLine(window, 100);  // around the 100th
    SecondsPerLine(window, 100000 - 50 - 152);
    late = SecondsPerLine(window, 100);  // around the 100000th
    QApplication::processEvents();
  }
  state.counters["line100_us"] = early * 1e6;
  state.counters["line100000_us"] = late * 1e6;
  state.counters["vs_nominal"] = late / early;
  state.counters["log_lines"] = static_cast<double>(CardData[0].Log.count(QLatin1Char('\n')));
}
BENCHMARK(BM_AppendLogLine100kVs100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
