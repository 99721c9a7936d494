// list: every card the driver library reports, as the window lists them.
#include <QJsonArray>
#include <QJsonObject>
#include <cstdio>
#include <cstring>
#include <optional>

#include "card/card_listing.h"
#include "card/state_folder_access.h"
#include "card/state_folders.h"
#include "frontend/card_entry.h"
#include "frontend/local_text.h"
#include "cli/card_jobs.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/library_card_list.h"
#include "cli/library_reasons.h"
#include "cli/report_output.h"
#include "platform/system_error.h"

namespace {

QString Reason(uint32_t error) { return QString::fromLocal8Bit(SystemErrorText(static_cast<int>(error)).c_str()); }

// What the text says of the card list when the driver library does not say
// which it read (a library without that entry point).
const char* const UnknownCardList = "unknown (the driver library does not say which)";

// Where saves keep their journals and cards their locks, and what stops this
// user from using them, if anything: the same for every program that shares
// the cards.
struct FoldersInUse {
  StateFolders folders = CurrentStateFolders();
  std::string stateProblem = StateFolderProblem(folders.journals, "state folder");
  std::string lockProblem = StateFolderProblem(folders.locks, "lock folder");
};

}  // namespace

int ListCommand(const CliOptions& options) {
  if (!options.arguments.isEmpty()) {
    return ReportFailure(QStringLiteral("list"), ExitUsage, QStringLiteral("list takes no arguments"), options);
  }
  const std::vector<ListedCard> cards = ListCards();
  // The library's words for each card it refused, told with that card.
  std::vector<QString> reasons;
  for (const ListedCard& card : cards) reasons.push_back(card.Answers() ? QString() : LibraryReason(card.number));
  SayLibraryMessages();
  const std::optional<LibraryCardList> source = CardListOfLibrary();
  const FoldersInUse state;
  if (options.json) {
    QJsonArray items;
    for (const ListedCard& card : cards) {
      QJsonObject item{{QStringLiteral("card"), card.number},
                       {QStringLiteral("entry"), CardListEntry(card)},
                       {QStringLiteral("identity"), card.Answers()}};
      if (card.Answers()) {
        item.insert(QStringLiteral("name"), LocalText(card.identity.name));
        item.insert(QStringLiteral("deviceId"), static_cast<qint64>(card.identity.deviceId));
        if (const auto waiting = JournalWaitingFor(card)) {
          item.insert(QStringLiteral("journalWaiting"), JournalWaitingJson(*waiting));
        }
      } else {
        item.insert(QStringLiteral("error"), Reason(card.error));
        const QString& reason = reasons[static_cast<size_t>(card.number)];
        if (!reason.isEmpty()) item.insert(QStringLiteral("reason"), reason);
      }
      if (!card.slot.empty()) item.insert(QStringLiteral("slot"), LocalText(card.slot));
      items.append(item);
    }
    // Without a word from the library, neither key: a guess would be worse.
    QJsonObject document{{QStringLiteral("command"), QStringLiteral("list")},
                         {QStringLiteral("exitCode"), ExitSuccess},
                         {QStringLiteral("cards"), items}};
    if (source) document.insert(QStringLiteral("source"), source->description);
    if (source && !source->file.isEmpty()) document.insert(QStringLiteral("sourceFile"), source->file);
    document.insert(QStringLiteral("stateFolder"), LocalText(state.folders.journals.path));
    document.insert(QStringLiteral("lockFolder"), LocalText(state.folders.locks.path));
    if (!state.stateProblem.empty()) document.insert(QStringLiteral("stateFolderProblem"), LocalText(state.stateProblem));
    if (!state.lockProblem.empty()) document.insert(QStringLiteral("lockFolderProblem"), LocalText(state.lockProblem));
    PrintJsonDocument(document);
    return ExitSuccess;
  }
  // On standard error, so that standard output holds the cards alone.
  if (!options.quiet) {
    std::fprintf(stderr, "Card list: %s\n", source ? source->description.toLocal8Bit().constData() : UnknownCardList);
    std::fprintf(stderr, "State folder: %s\n", DescribeStateFolder(state.folders.journals).c_str());
    std::fprintf(stderr, "Lock folder: %s\n", DescribeStateFolder(state.folders.locks).c_str());
  }
  // A folder this user cannot use stops every save: said even with --quiet.
  if (!state.stateProblem.empty()) std::fprintf(stderr, "quillferflash-cli: %s\n", state.stateProblem.c_str());
  if (!state.lockProblem.empty() && state.folders.locks.path != state.folders.journals.path)
    std::fprintf(stderr, "quillferflash-cli: %s\n", state.lockProblem.c_str());
  if (cards.empty()) {
    if (!options.quiet) std::fprintf(stderr, "No cards found.\n");
    return ExitSuccess;
  }
  for (const ListedCard& card : cards) {
    QString line = QStringLiteral("%1  %2").arg(card.number).arg(CardListEntry(card));
    if (!card.Answers()) {
      const QString& reason = reasons[static_cast<size_t>(card.number)];
      const QString where = card.slot.empty() ? QString() : QStringLiteral("at %1, ").arg(LocalText(card.slot));
      line += QStringLiteral("  (%1identity query fails: %2)").arg(where, reason.isEmpty() ? Reason(card.error) : reason);
    }
    if (const auto waiting = JournalWaitingFor(card)) line += QStringLiteral("  (%1)").arg(JournalWaitingText(*waiting));
    std::fprintf(stdout, "%s\n", line.toLocal8Bit().constData());
    NoteReport();
  }
  return ExitSuccess;
}
