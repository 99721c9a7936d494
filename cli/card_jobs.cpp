#include "cli/card_jobs.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "card/flash_progress.h"

namespace {

constexpr std::chrono::milliseconds ProgressInterval{100};

QString PhaseText(const FlashProgress& progress) {
  const FlashPhase phase = progress.phase.load(std::memory_order_acquire);
  const uint32_t total = progress.total.load(std::memory_order_relaxed);
  const uint32_t done = progress.done.load(std::memory_order_relaxed);
  const QString name = QString::fromLatin1(FlashPhaseName(phase));
  if (phase == FlashPhase::Idle) return name;
  if (phase == FlashPhase::Erasing) {
    const int64_t left = progress.phaseStartMs.load(std::memory_order_relaxed) + total - ProgressClockMs();
    return QStringLiteral("%1 %2 s").arg(name).arg(static_cast<double>(std::max<int64_t>(left, 0)) / 1000.0, 0, 'f', 1);
  }
  const uint32_t percent = total == 0 ? 0 : static_cast<uint32_t>(uint64_t{done} * 100 / total);
  return QStringLiteral("%1 %2%").arg(name).arg(percent);
}

void ShowProgress(const std::vector<int32_t>& chosen, const std::vector<std::unique_ptr<FlashProgress>>& progress,
                  const std::vector<std::unique_ptr<std::atomic<bool>>>& done) {
  QStringList parts;
  for (size_t i = 0; i < chosen.size(); ++i) {
    const QString state = done[i]->load() ? QStringLiteral("done") : PhaseText(*progress[i]);
    parts << (chosen.size() == 1 ? state : QStringLiteral("card %1: %2").arg(chosen[i]).arg(state));
  }
  // Back to the start of the line and clear it, so the line is redrawn in place.
  std::fprintf(stderr, "\r\033[K%s", parts.join(QStringLiteral("  ")).toLocal8Bit().constData());
  std::fflush(stderr);
}

const char* StatusName(int exitCode) {
  switch (exitCode) {
    case ExitSuccess: return "ok";
    case ExitDifferences: return "differs";
    case ExitFileError: return "file-error";
    default: return "card-error";
  }
}

void PrintJson(const QJsonObject& object) {
  std::fputs(QJsonDocument(object).toJson(QJsonDocument::Indented).constData(), stdout);
  std::fflush(stdout);
}

QString Hex(uint32_t value) {
  return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

}  // namespace

QString DescribeResult(const CardResult& result) {
  return QStringLiteral("card %1 (%2)").arg(result.card).arg(result.entry);
}

std::vector<CardResult> RunOnCards(const std::vector<ListedCard>& cards, const std::vector<int32_t>& chosen,
                                   const CliOptions& options, const CardJob& job) {
  std::vector<CardResult> results(chosen.size());
  std::vector<std::unique_ptr<FlashProgress>> progress;
  std::vector<std::unique_ptr<std::atomic<bool>>> done;
  for (size_t i = 0; i < chosen.size(); ++i) {
    progress.push_back(std::make_unique<FlashProgress>());
    done.push_back(std::make_unique<std::atomic<bool>>(false));
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < chosen.size(); ++i) {
    threads.emplace_back([&, i] {
      ReportFlashProgressTo(progress[i].get());
      const ListedCard& card = cards[static_cast<size_t>(chosen[i])];
      results[i] = job(card);
      results[i].card = card.number;
      results[i].entry = card.entry;
      ReportFlashProgressTo(nullptr);
      done[i]->store(true);
    });
  }
  if (options.progress) {
    for (;;) {
      bool all = true;
      for (const auto& flag : done) all = all && flag->load();
      if (all) break;
      ShowProgress(chosen, progress, done);
      std::this_thread::sleep_for(ProgressInterval);
    }
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }
  for (std::thread& thread : threads) thread.join();
  return results;
}

int ReportResults(const QString& command, const std::vector<CardResult>& results, const CliOptions& options) {
  int worst = ExitSuccess;
  for (const CardResult& result : results) worst = Worse(worst, result.exitCode);
  if (options.json) {
    QJsonArray items;
    for (const CardResult& result : results) {
      QJsonObject item{{QStringLiteral("card"), result.card},
                       {QStringLiteral("entry"), result.entry},
                       {QStringLiteral("status"), QString::fromLatin1(StatusName(result.exitCode))},
                       {QStringLiteral("exitCode"), result.exitCode},
                       {QStringLiteral("message"), result.message}};
      if (!result.file.isEmpty()) item.insert(QStringLiteral("file"), result.file);
      if (result.differingBytes) item.insert(QStringLiteral("differingBytes"), static_cast<qint64>(*result.differingBytes));
      if (result.firstAddress) item.insert(QStringLiteral("firstAddress"), Hex(*result.firstAddress));
      if (!result.journal.isEmpty()) item.insert(QStringLiteral("journal"), result.journal);
      items.append(item);
    }
    PrintJson(QJsonObject{{QStringLiteral("command"), command},
                          {QStringLiteral("exitCode"), worst},
                          {QStringLiteral("results"), items}});
    return worst;
  }
  for (const CardResult& result : results) {
    const QByteArray line = (DescribeResult(result) + QStringLiteral(": ") + result.message + QLatin1Char('\n')).toLocal8Bit();
    if (result.exitCode == ExitSuccess) {
      // An image sent to standard output keeps it to itself.
      if (!options.quiet) std::fputs(line.constData(), result.file == QStringLiteral("-") ? stderr : stdout);
    } else {
      std::fputs(line.constData(), stderr);
    }
  }
  std::fflush(stdout);
  return worst;
}

int ReportFailure(const QString& command, int exitCode, const QString& message, const CliOptions& options) {
  if (options.json) {
    PrintJson(QJsonObject{{QStringLiteral("command"), command},
                          {QStringLiteral("exitCode"), exitCode},
                          {QStringLiteral("error"), message},
                          {QStringLiteral("results"), QJsonArray()}});
  }
  std::fprintf(stderr, "quillferflash-cli: %s\n", message.toLocal8Bit().constData());
  return exitCode;
}
