#include "app/interrupted_saves.h"

#include "app/busy_cursor.h"
#include "app/error_display.h"
#include "app/prompts.h"
#include "card/save_finish.h"
#include "card/transfer.h"
#include "frontend/card_entry.h"
#include "frontend/journal_question_text.h"
#include "frontend/local_text.h"
#include "frontend/transfer_result.h"
#include "frontend/transfer_text.h"

void OfferToFinishInterruptedSaves(QWidget* window, const QStringList& cardEntries, const CardLog& log) {
  const InterruptedSaves found = FindInterruptedSaves();
  // A journal that names no listed card is reported in the log of the card
  // that is shown first, and so is a state folder that cannot be listed: the
  // journals it may hide name no card that can be told.
  constexpr int FirstCard = 0;
  QString unlisted = LocalText(FolderNotListedText(found));
  if (!unlisted.isEmpty()) {
    // Worded as the command line's warnings are; the log makes a sentence of it.
    unlisted[0] = unlisted[0].toUpper();
    log(FirstCard, unlisted + QLatin1Char('.'));
  }
  for (const EarlierJournal& save : found.journals) {
    const QString path = LocalText(save.path);
    if (!save.Usable()) {
      log(FirstCard, QStringLiteral("The save journal %1 cannot be used: %2. It was not programmed and is kept.")
                               .arg(path, LocalText(JournalProblemText(save))));
      continue;
    }
    const QString savedAt = QString::fromStdString(SavedAtText(save.journal.savedAt));
    if (save.card < 0 || save.card >= static_cast<int>(cardEntries.size())) {
      log(FirstCard, QStringLiteral("A save to card %1 on %2 did not finish, and no listed card has that name "
                                          "and device ID. Its journal %3 was not programmed and is kept.")
                               .arg(CardListEntry(save.journal.card), savedAt, path));
      continue;
    }
    const int card = save.card;
    const QString& cardEntry = cardEntries[card];
    log(card, QStringLiteral("A save to this card on %1 did not finish; its journal is %2.").arg(savedAt, path));
    CardTransfer finish;
    finish.card = card;
    finish.kind = TransferKind::FinishInterrupted;
    TransferSettings settings;
    // A card in use is passed over at once: its save may be the one still running.
    settings.lockWait = std::chrono::milliseconds(0);
    settings.ask = [&](const JournalQuestion& question) {
      bool yes = false;
      {
        const CursorForQuestion asking;
        yes = AskYesNo(window, JournalQuestionText(question, cardEntry, JournalMoment::Finish));
      }
      if (yes && question.kind != JournalQuestion::Kind::OtherUser) {
        log(card, QStringLiteral("Finishing the interrupted save to card\u2026"));
      }
      return yes ? JournalAnswer::Yes : JournalAnswer::No;
    };
    {
      BusyCursor busy;
      RunTransfer(finish, settings);
    }
    const TransferResult told = DescribeTransfer(finish);
    for (const QString& note : LocalText(told.notes).split(QLatin1Char('\n'))) {
      if (!note.isEmpty()) log(card, note);
    }
    if (!told.historyLine.empty()) log(card, LocalText(told.historyLine));
    // How it ended goes into the card's log and, for a card other than the
    // first, into the first card's log too: that is the log the window shows
    // when it opens.
    const auto ended = [&](const QString& outcome) {
      log(card, outcome);
      if (card != FirstCard) {
        log(FirstCard, QStringLiteral("An interrupted save to card %1 (%2), in that card's log: %3")
                           .arg(card)
                           .arg(cardEntry, outcome));
      }
    };
    const QString outcome = LocalText(told.windowLine);
    ended(outcome);
    // A finish that failed is also shown in a box.
    if (told.outcome == CardOutcome::Refused || told.outcome == CardOutcome::Failed) {
      ShowErrorBox(window, WithFullStop(outcome));
    }
  }
}
