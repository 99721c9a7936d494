// recover CARD [CARD...]: finishes a save to each card that was cut short (a
// crash, a power cut, a killed program) from the journal it left, as the
// window offers at start-up, and reads the whole flash back. With --discard
// the journal is set aside instead and the card is not touched: for a card
// whose blank upper half belongs to a new unit rather than to the save.
#include "card/journal_decision.h"
#include "card/save_finish.h"
#include "cli/card_jobs.h"
#include "cli/card_args.h"
#include "cli/commands.h"
#include "cli/terminal_question.h"
#include "frontend/card_entry.h"
#include "frontend/journal_question_text.h"

namespace {

// Whether the command line itself answers `question`: --yes for the ordinary
// questions, --use-journal for an upper half that cannot tell the unit, and
// --written-by naming the user who wrote another user's journal.
JournalAnswer GivenAnswer(const JournalQuestion& question, const CliOptions& options) {
  switch (question.kind) {
    case JournalQuestion::Kind::OtherUser: {
      if (options.writtenBy.isEmpty()) return JournalAnswer::NotAsked;
      // The owner's login name or number.
      return NamesUser(options.writtenBy.toStdString(), question.ownerUid) ? JournalAnswer::Yes : JournalAnswer::No;
    }
    case JournalQuestion::Kind::NearMatch:
    case JournalQuestion::Kind::Indistinct:
      return options.useJournal ? JournalAnswer::Yes : JournalAnswer::NotAsked;
    default:
      return options.yes ? JournalAnswer::Yes : JournalAnswer::NotAsked;
  }
}

// Journals in the state folder that can never be programmed, and a state
// folder that cannot be listed (it may hide a journal), for the report.
QStringList UnusableJournals() {
  const InterruptedSaves found = FindInterruptedSaves();
  QStringList unusable;
  if (found.folderError != 0) unusable << LocalText(FolderNotListedText(found));
  for (const EarlierJournal& journal : found.journals) {
    if (journal.Usable()) continue;
    unusable << QStringLiteral("the journal %1 cannot be used (%2); it is kept and not programmed")
                    .arg(LocalText(journal.path), LocalText(JournalProblemText(journal)));
  }
  return unusable;
}

}  // namespace

int RecoverCommand(const CliOptions& options) {
  const QString command = QStringLiteral("recover");
  if (options.arguments.isEmpty()) {
    return ReportFailure(command, ExitUsage,
                         QStringLiteral("recover needs a card: recover [--discard] CARD [CARD...]"), options);
  }
  const std::vector<ListedCard> cards = ListCards();
  QString problem;
  bool namedTwice = false;
  const auto chosen = ResolveCards(options.arguments, cards, problem, namedTwice);
  if (!chosen) return ReportFailure(command, namedTwice ? ExitUsage : ExitCardError, problem, options);
  if (!options.yes && !options.discard && !CanAskOnTerminal()) {
    return ReportFailure(command, ExitUsage,
                         QStringLiteral("recover erases the card: give --yes to confirm it when no one can be asked; "
                                        "nothing was written"),
                         options);
  }

  std::vector<CardTransfer> transfers =
      TransfersFor(*chosen, options.discard ? TransferKind::SetAsideJournal : TransferKind::FinishInterrupted);
  TransferSettings settings{.lockWait = options.wait, .ask = {}};
  // Asked only once the card is held and its journal checked, and every
  // question of every card before any card is erased. With --yes the command
  // itself is the decision, a blank upper half included; a contradiction in a
  // few bytes, or another user's journal, needs its own option or a person.
  settings.ask = [&](const JournalQuestion& question) {
    const JournalAnswer given = GivenAnswer(question, options);
    if (given != JournalAnswer::NotAsked) return given;
    if (!CanAskOnTerminal()) return JournalAnswer::NobodyToAsk;
    const int32_t card = ListedCardNumber(cards, question.card);
    // The question says "A save to card ...": the number and the entry follow.
    const QString entry = card < 0 ? LocalText(question.card.name)
                                   : QStringLiteral("%1 (%2)").arg(card).arg(CardListEntry(cards[static_cast<size_t>(card)]));
    return AskOnTerminal(JournalQuestionText(question, entry, JournalMoment::Finish)) ? JournalAnswer::Yes
                                                                                      : JournalAnswer::No;
  };
  RunCardTransfers(transfers, settings, options);

  std::vector<CardResult> results;
  for (const CardTransfer& transfer : transfers) {
    CardResult result = ResultFor(cards[static_cast<size_t>(transfer.card)]);
    const FlashVerifyReport& report = transfer.report;
    result.journal = LocalText(transfer.journal);
    result.journalSetAside = LocalText(report.journalSetAside);
    result.historyProblem = LocalText(transfer.historyProblem);
    result.erased = report.flashTouched;
    const TransferResult told = TakeTransferResult(transfer, result);
    switch (told.outcome) {
      case CardOutcome::NoJournal:
        result.journal.clear();
        break;
      case CardOutcome::Refused:
      case CardOutcome::Failed:
        if (!options.discard) result.message += JournalChoicesText(transfer.card, report);
        if (report.stoppedBefore == SaveStop::JournalUnusable) {
          result.journalProblem = LocalText(report.journalProblem);
        }
        if (!report.journalKept && report.journalSetAside.empty()) result.journal.clear();
        break;
      default:
        // Done, declined, or never reached: the sentence says it all.
        break;
    }
    results.push_back(result);
  }
  return ReportResults(command, results, options, UnusableJournals());
}
