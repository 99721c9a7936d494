/*
 * Takes the named cards from transfer to report for the command line. RunCardTransfers runs the
 * transfers that TransfersFor made while a thread of its own redraws the progress line;
 * TakeTransferResult then turns an outcome into a CardResult, and ReportResults prints the results
 * and works out the exit status. Results are to be taken after RunCardTransfers returns, because
 * its last steps give an unidentified card the library's wording. Beside this path, the journal
 * functions look up what an earlier save left and word the commands that deal with it.
 */
#include "cli/card_jobs.h"

#include <QJsonArray>
#include <QJsonObject>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "card/card_history.h"
#include "card/flash_progress.h"
#include "card/history_query.h"
#include "card/hex_format.h"
#include "card/journal.h"
#include "card/journal_decision.h"
#include "card/users.h"
#include "card/transfer_stop.h"
#include "cli/card_args.h"
#include "cli/library_reasons.h"
#include "cli/report_output.h"
#include "frontend/card_entry.h"
#include "frontend/transfer_text.h"

namespace {

// The time between two redraws, and also roughly the longest that RunCardTransfers waits for the
// drawing thread at the end, since that thread looks at its stop flag once per round.
constexpr std::chrono::milliseconds ProgressInterval{100};

QString PhaseText(const FlashProgress& progress) {
  // The phase is loaded first, and with acquire order, so that the relaxed loads below cannot move
  // ahead of it. Where the writer publishes the phase with release order, the counts are then no
  // older than the phase they are shown with.
  const FlashPhase phase = progress.phase.load(std::memory_order_acquire);
  const uint32_t total = progress.total.load(std::memory_order_relaxed);
  const uint32_t done = progress.done.load(std::memory_order_relaxed);
  const QString name = QString::fromLatin1(FlashPhaseName(phase));
  if (phase == FlashPhase::Idle) return name;
  if (phase == FlashPhase::Erasing) {
    // While erasing, total is a length of time in milliseconds, not a count, and the line counts
    // down. A start at 10000 with a total of 4000, seen at 12500, leaves 1500 and shows "1.5 s".
    // An erase that takes longer than its total makes this negative, which the next line holds at
    // 0.
    const int64_t left = progress.phaseStartMs.load(std::memory_order_relaxed) + total - ProgressClockMs();
    return QStringLiteral("%1 %2 s").arg(name).arg(static_cast<double>(std::max<int64_t>(left, 0)) / 1000.0, 0, 'f', 1);
  }
  // The product is formed in 64 bits because done * 100 passes 32 bits once done exceeds 42949672.
  // The division rounds down, so 32767 of 32768 shows 99% and 100% appears only at the very end; a
  // total of 0 shows 0% instead of dividing by it.
  const uint32_t percent = total == 0 ? 0 : static_cast<uint32_t>(uint64_t{done} * 100 / total);
  return QStringLiteral("%1 %2%").arg(name).arg(percent);
}

// Runs on the drawing thread while the transfers are being worked on. From a transfer it reads
// only the card number, which is set before the start; the rest comes from the atomics in
// FlashProgress. Reading a field that a transfer fills, such as its outcome, would be a data race
// here.
void ShowProgress(const std::vector<CardTransfer>& transfers, const std::vector<FlashProgress>& progress) {
  QStringList parts;
  for (size_t i = 0; i < transfers.size(); ++i) {
    const QString state = PhaseText(progress[i]);
    parts << (transfers.size() == 1 ? state : QStringLiteral("card %1: %2").arg(transfers[i].card).arg(state));
  }
  if (StopRequested()) parts << QStringLiteral("(stopping)");
  // Back to the start of the line and clear it, so the line is redrawn in place.
  std::fprintf(stderr, "\r\033[K%s", parts.join(QStringLiteral("  ")).toLocal8Bit().constData());
  std::fflush(stderr);
}

QString Hex(uint32_t value) { return QStringLiteral("0x") + QString::fromStdString(UpperHex(value, 4)); }

// The exit status of the whole command.
int ExitStatus(const std::vector<CardResult>& results) {
  int worst = ExitSuccess;
  bool failed = false;
  for (const CardResult& result : results) {
    worst = Worse(worst, result.exitCode);
    failed = failed || result.exitCode == ExitCardError || result.exitCode == ExitFileError;
  }
  // A stop replaces the worst status. A card or file error still shows, both as ExitCardError, so
  // a caller can tell a failure from a plain stop: SIGTERM (15) gives 143 when no card failed.
  if (StopSignal() != 0) return failed ? ExitCardError : StoppedExitCode();
  return worst;
}

}  // namespace

namespace {

// The card's latest save or finish, as the history has it, when it read back
// bytes other than it wrote. Asked only where a journal waits; a history that
// cannot be read says nothing here (the commands that write it say why).
std::optional<HistoryEvent> LastTryThatDiffered(const ListedCard& card) {
  if (!HistoryKept()) return std::nullopt;
  std::vector<HistoryEvent> all;
  // The call returns the reason for a failure, so a text that is not empty means there is nothing
  // to go by.
  if (!ReadCardHistory({}, all).empty()) return std::nullopt;
  return LastTryThatReadBackOtherBytes(CardEvents(all, card.identity));
}

}  // namespace

std::optional<WaitingJournal> JournalWaitingFor(const ListedCard& card) {
  if (!card.Answers()) return std::nullopt;
  const EarlierJournal earlier = LoadEarlierJournal(CardJournalPath(card.identity), card.identity);
  if (earlier.state == EarlierJournal::State::None) return std::nullopt;
  WaitingJournal waiting;
  waiting.path = LocalText(earlier.path);
  const QString number = QString::number(card.number);
  // Whether the journal can be used is settled before whose it is. Another user's unusable journal
  // therefore gets the --discard command, and writtenBy stays empty.
  if (earlier.state == EarlierJournal::State::Unusable) {
    waiting.problem = LocalText(JournalProblemText(earlier));
    waiting.command = QStringLiteral("quillferflash-cli recover --discard %1").arg(number);
  } else if (!earlier.ownerIsCaller) {
    waiting.writtenBy = LocalText(DescribeUser(earlier.ownerUid));
    // The command carries UserToName, not the DescribeUser text shown to people, because
    // --written-by takes a login name or a bare number and would not match "alice (uid 1001)".
    waiting.command = QStringLiteral("quillferflash-cli recover --written-by %1 %2")
                          .arg(LocalText(UserToName(earlier.ownerUid)), number);
  } else {
    waiting.command = QStringLiteral("quillferflash-cli recover %1").arg(number);
  }
  // The history is read only for a journal that can be programmed: the last try warns about the
  // next one, and an unusable journal has no next try.
  if (waiting.problem.isEmpty()) {
    if (const std::optional<HistoryEvent> last = LastTryThatDiffered(card)) {
      waiting.lastTryDiffering = last->differingBytes;
      // An event without an address gives 0 here, which is also a real address, so lastTryFirst
      // means something only while lastTryDiffering is set.
      waiting.lastTryFirst = last->firstAddress.value_or(0);
    }
  }
  return waiting;
}

QString JournalWaitingText(const WaitingJournal& waiting) {
  // One arg() for all: a path may hold a % sign that a later arg() would fill.
  if (!waiting.problem.isEmpty()) {
    return QStringLiteral("a save to this card did not finish and its journal %1 waits but cannot be used (%2), so "
                          "the card may hold only part of an image: '%3' sets the journal aside")
        .arg(waiting.path, waiting.problem, waiting.command);
  }
  const QString waits = QStringLiteral("a save to this card did not finish and its journal %1 waits, so the card may "
                                       "hold only part of an image: '%2' finishes it")
                            .arg(waiting.path, waiting.command);
  if (!waiting.lastTryDiffering) return waits;
  return waits + QStringLiteral("; its last try ended with %1: if the card does not take those bits, the next try "
                                "fails the same way and the card needs service")
                     .arg(LocalText(
                         DifferencesText(*waiting.lastTryDiffering, waiting.lastTryFirst, "wrong", "wrong")));
}

// A key that does not apply is left out, not written empty, so a reader of the JSON tests for its
// presence.
QJsonObject JournalWaitingJson(const WaitingJournal& waiting) {
  QJsonObject object{{QStringLiteral("path"), waiting.path}, {QStringLiteral("command"), waiting.command}};
  if (!waiting.problem.isEmpty()) object.insert(QStringLiteral("problem"), waiting.problem);
  if (!waiting.writtenBy.isEmpty()) object.insert(QStringLiteral("writtenBy"), waiting.writtenBy);
  if (waiting.lastTryDiffering) {
    // QJsonValue has no constructor for unsigned integers, which makes a bare uint32_t ambiguous;
    // qint64 holds its whole range.
    object.insert(QStringLiteral("lastTry"),
                  QJsonObject{{QStringLiteral("differingBytes"), static_cast<qint64>(*waiting.lastTryDiffering)},
                              {QStringLiteral("firstAddress"), Hex(waiting.lastTryFirst)}});
  }
  return object;
}

// The text is either empty or opens with a full stop, so it is meant to be appended to a sentence
// that does not have one yet.
QString JournalChoicesText(int32_t card, const FlashVerifyReport& report) {
  const QString recover = QStringLiteral("'quillferflash-cli recover %1'").arg(card);
  const QString discard = QStringLiteral("'quillferflash-cli recover --discard %1' keeps the card's own upper half "
                                         "and sets the journal aside")
                              .arg(card);
  // Comes before the switch on stoppedBefore because its advice is the opposite: there, running
  // recover again is the way out, here it is not.
  if (BitsNotTakenOf(report) && report.journalKept) {
    // The card answers but does not take some bits: 'recover' would program
    // them again and fail the same way, every time.
    const QString again =
        QStringLiteral(". A bit that the card does not take fails the same way at every try, so %1 will not "
                       "finish the save: the card needs service")
            .arg(recover);
    // The upper half decides whether the journal may go. With no mismatch the card itself holds
    // that half, and setting the journal aside loses nothing; with even one, --discard is not
    // offered.
    if (report.upperHalfMismatches == 0) {
      return again + QStringLiteral("; its upper half is whole on the card, so %1")
                         .arg(discard);
    }
    return again + QStringLiteral("; the card does not hold its upper half whole (%1 %2), so keep the journal %3, "
                                  "the only whole copy, for the card's service")
                       .arg(QString::number(report.upperHalfMismatches),
                            report.upperHalfMismatches == 1 ? QStringLiteral("byte differs")
                                                            : QStringLiteral("bytes differ"),
                            LocalText(report.journalPath));
  }
  switch (report.stoppedBefore) {
    case SaveStop::UpperHalfErased:
      // A finish that stopped at this point was itself working from the journal, so it is not told
      // to start one; the function then returns an empty text.
      if (report.finishingInterruptedSave) break;
      return QStringLiteral(". %1 finishes that save from the journal; %2").arg(recover, discard);
    case SaveStop::JournalNearMatch:
    case SaveStop::JournalIndistinct:
      return QStringLiteral(". 'quillferflash-cli recover --use-journal %1' finishes that save from the journal; %2")
          .arg(QString::number(card), discard);
    case SaveStop::JournalOfOtherUser:
      return QStringLiteral(". 'quillferflash-cli recover --written-by %1 %2' takes the journal over and finishes "
                            "that save; %3")
          .arg(LocalText(UserToName(report.earlierJournalOwnerUid)), QString::number(card), discard);
    // Only --discard is offered, since no form of recover can program this journal.
    case SaveStop::JournalUnusable:
      return QStringLiteral(". %1").arg(discard);
    default:
      break;
  }
  return {};
}

QString DescribeResult(const CardResult& result) {
  return QStringLiteral("card %1 (%2)").arg(result.card).arg(result.entry);
}

// The exit code starts as ExitSuccess and the message empty, so a command has to set both for a
// card that fails before any transfer, or the card is reported as a success.
CardResult ResultFor(const ListedCard& card) {
  CardResult result;
  result.card = card.number;
  result.entry = ResultEntry(card);
  return result;
}

// Writes only the exit code, the status word and the message. What ResultFor filled in stays, and
// details such as the journal or the differing bytes are for the command to add.
TransferResult TakeTransferResult(const CardTransfer& transfer, CardResult& result) {
  TransferResult told = DescribeTransfer(transfer);
  result.exitCode = ExitCodeFor(told.exitClass);
  result.status = LocalText(told.word);
  result.message = LocalText(told.message);
  return told;
}

// Fields other than card and kind keep their defaults. The outcome starts as Failed, so a transfer
// that never ran does not read as done. An empty list of cards gives an empty list of transfers.
std::vector<CardTransfer> TransfersFor(const std::vector<int32_t>& cards, TransferKind kind) {
  std::vector<CardTransfer> transfers(cards.size());
  for (size_t i = 0; i < cards.size(); ++i) {
    transfers[i].card = cards[i];
    transfers[i].kind = kind;
  }
  return transfers;
}

void RunCardTransfers(std::vector<CardTransfer>& transfers, const TransferSettings& settings,
                      const CliOptions& options) {
  // Sized once and not to be grown while the transfers run: each transfer holds a pointer to its
  // element, and growing the vector would move the elements away.
  std::vector<FlashProgress> progress(transfers.size());
  for (size_t i = 0; i < transfers.size(); ++i) transfers[i].progress = &progress[i];
  std::atomic<bool> over{false};
  std::thread line;
  if (options.progress) {
    line = std::thread([&] {
      while (!over.load()) {
        ShowProgress(transfers, progress);
        std::this_thread::sleep_for(ProgressInterval);
      }
    });
  }
  RunTransfers(transfers, settings);
  // A card the library refused says why in the library's own words.
  for (CardTransfer& transfer : transfers) {
    // The code stays as it was and only the text is replaced. The drawing thread may still be
    // running, but it does not read the problem text.
    if (transfer.outcome != TransferOutcome::Unidentified) continue;
    transfer.problem = RefusalText(transfer.card, transfer.code).toLocal8Bit().toStdString();
  }
  // The order matters: the flag ends the loop, the join waits out the last round, and only then is
  // the line cleared. Cleared earlier, it could be drawn once more and run into the results.
  over.store(true);
  if (line.joinable()) {
    line.join();
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }
  // The progress objects end with this function while the transfers live on with the caller, so
  // the pointers must not stay behind.
  for (CardTransfer& transfer : transfers) transfer.progress = nullptr;
}

int ReportResults(const QString& command, const std::vector<CardResult>& results, const CliOptions& options,
                  const QStringList& warnings) {
  const int status = ExitStatus(results);
  const int signal = StopSignal();
  SayLibraryMessages();
  if (options.json) {
    QJsonArray items;
    for (const CardResult& result : results) {
      QJsonObject item{{QStringLiteral("card"), result.card},
                       {QStringLiteral("entry"), result.entry},
                       {QStringLiteral("status"), result.status},
                       {QStringLiteral("exitCode"), result.exitCode},
                       {QStringLiteral("message"), result.message}};
      if (!result.file.isEmpty()) item.insert(QStringLiteral("file"), result.file);
      // The test is for presence, not value: a count of 0 is still written when the command set
      // one.
      if (result.differingBytes) item.insert(QStringLiteral("differingBytes"), static_cast<qint64>(*result.differingBytes));
      if (result.firstAddress) item.insert(QStringLiteral("firstAddress"), Hex(*result.firstAddress));
      if (!result.journal.isEmpty()) item.insert(QStringLiteral("journal"), result.journal);
      if (!result.journalProblem.isEmpty()) item.insert(QStringLiteral("journalProblem"), result.journalProblem);
      if (!result.journalSetAside.isEmpty()) item.insert(QStringLiteral("journalSetAside"), result.journalSetAside);
      if (!result.historyProblem.isEmpty()) item.insert(QStringLiteral("historyProblem"), result.historyProblem);
      if (!result.imageBefore.isEmpty()) item.insert(QStringLiteral("imageBefore"), result.imageBefore);
      if (!result.imageAfter.isEmpty()) item.insert(QStringLiteral("imageAfter"), result.imageAfter);
      // Also a test for presence, so a save that stopped before the erase can say "erased": false,
      // while a command that sets nothing leaves the key out.
      if (result.erased) item.insert(QStringLiteral("erased"), *result.erased);
      if (result.journalWaiting) {
        item.insert(QStringLiteral("journalWaiting"), JournalWaitingJson(*result.journalWaiting));
      }
      items.append(item);
    }
    QJsonObject document{{QStringLiteral("command"), command},
                         {QStringLiteral("exitCode"), status},
                         {QStringLiteral("results"), items}};
    if (signal != 0) document.insert(QStringLiteral("stoppedBy"), LocalText(SignalName(signal)));
    if (!warnings.isEmpty()) document.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(warnings));
    PrintJsonDocument(document);
    // With JSON, warnings, the stop signal and history problems are all inside the document, so
    // none of the lines below are printed.
    return status;
  }
  for (const QString& warning : warnings) {
    std::fprintf(stderr, "quillferflash-cli: %s\n", warning.toLocal8Bit().constData());
  }
  if (signal != 0) {
    std::fprintf(stderr, "quillferflash-cli: stopped by %s; every card is left as reported below\n",
                 SignalName(signal).c_str());
  }
  for (const CardResult& result : results) {
    const QByteArray line = (DescribeResult(result) + QStringLiteral(": ") + result.message + QLatin1Char('\n')).toLocal8Bit();
    // Whatever became of the card, a history that was not written is said.
    if (!result.historyProblem.isEmpty()) {
      std::fprintf(stderr, "quillferflash-cli: %s: the history was not written: %s\n",
                   DescribeResult(result).toLocal8Bit().constData(), result.historyProblem.toLocal8Bit().constData());
    }
    // Only successes are silenced by quiet. A failure goes to standard error whatever the options
    // say, so a quiet run that prints no result line had no failing card.
    if (result.exitCode == ExitSuccess) {
      // An image sent to standard output keeps it to itself.
      const bool imageOnStandardOutput = command == QStringLiteral("read") && result.file == QStringLiteral("-");
      if (!options.quiet) std::fputs(line.constData(), imageOnStandardOutput ? stderr : stdout);
      NoteReport();
    } else {
      std::fputs(line.constData(), stderr);
    }
  }
  FlushReport();
  return status;
}

int ReportFailure(const QString& command, int exitCode, const QString& message, const CliOptions& options) {
  SayLibraryMessages();
  if (options.json) {
    // The results key is present though empty, so a reader can walk it the same way as in the
    // document from ReportResults.
    PrintJsonDocument(QJsonObject{{QStringLiteral("command"), command},
                          {QStringLiteral("exitCode"), exitCode},
                          {QStringLiteral("error"), message},
                          {QStringLiteral("results"), QJsonArray()}});
  }
  // Reached with JSON too: the message then appears both in the document and here, where a person
  // sees it even if a program reads standard output.
  std::fprintf(stderr, "quillferflash-cli: %s\n", message.toLocal8Bit().constData());
  return exitCode;
}
