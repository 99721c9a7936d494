// history [CARD...] [--since TIME]: what the machine's history holds, as a
// table (newest last) or, with --json, as one document for scripts. With
// cards named, each card's rows: its slot's and its unit's (history_query.h).
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <set>

#include "card/card_history.h"
#include "card/card_listing.h"
#include "card/hex_format.h"
#include "card/history_query.h"
#include "cli/card_args.h"
#include "cli/card_jobs.h"
#include "cli/commands.h"
#include "cli/report_output.h"

namespace {

// Reads the history rows into memory, narrows them to the named cards if there are any, and prints
// what is left in one of two forms. Output starts only after the rows are read and the named cards
// resolved, so those failures leave through ReportFailure with no partial table or document. JSON
// takes each text as Text gives it, while the table passes its free text through Printable first.
// An empty selection is still a success.
QString Text(const std::string& text) { return LocalText(text); }

// The keys in this first list are present for each row, even when their text is empty. Those added
// below appear only when the row has a value, so a script must test for them.
QJsonObject EventJson(const HistoryEvent& event) {
  QJsonObject object{{QStringLiteral("row"), static_cast<qint64>(event.id)},
                     {QStringLiteral("time"), Text(event.time)},
                     {QStringLiteral("event"), QString::fromLatin1(HistoryKindName(event.kind))},
                     {QStringLiteral("result"), Text(event.result)},
                     {QStringLiteral("host"), Text(event.host)},
                     {QStringLiteral("user"), Text(event.user)},
                     {QStringLiteral("uid"), static_cast<qint64>(event.uid)},
                     {QStringLiteral("program"), Text(event.program)},
                     {QStringLiteral("version"), Text(event.version)},
                     {QStringLiteral("cardName"), Text(event.cardName)},
                     {QStringLiteral("deviceId"), static_cast<qint64>(event.deviceId)}};
  const auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) object.insert(QString::fromLatin1(key), Text(value));
  };
  put("pciAddress", event.location);
  put("imageBefore", event.imageBefore);
  put("imageAfter", event.imageAfter);
  put("upperBefore", event.upperBefore);
  put("upperAfter", event.upperAfter);
  put("file", event.file);
  put("journal", event.journal);
  put("detail", event.detail);
  put("note", event.note);
  // This tests whether a count was recorded, not its value: a recorded 0 is still written. The
  // address and the duration below work the same way.
  if (event.differingBytes) object.insert(QStringLiteral("differingBytes"), static_cast<qint64>(*event.differingBytes));
  if (event.firstAddress) {
    object.insert(QStringLiteral("firstAddress"), QStringLiteral("0x") + QString::fromStdString(UpperHex(*event.firstAddress, 4)));
  }
  if (event.durationMs) object.insert(QStringLiteral("durationMs"), static_cast<qint64>(*event.durationMs));
  // Metadata gets an object of its own, so a metadata key called "time" or "user" cannot replace
  // one of the row's own keys.
  if (!event.meta.empty()) {
    QJsonObject meta;
    for (const auto& [key, value] : event.meta) meta.insert(Text(key), Text(value));
    object.insert(QStringLiteral("meta"), meta);
  }
  return object;
}

// Twelve characters fill the BEFORE and AFTER columns exactly. The dash keeps a missing hash from
// leaving a blank cell, and a text shorter than twelve is taken whole.
QString Short(const std::string& hash) { return hash.empty() ? QStringLiteral("-") : Text(hash.substr(0, 12)); }

// Any member of the group writes rows (a note, metadata, a card's name), and
// a terminal takes control characters as commands: each one is shown as its
// escape (\n, \t, \x1B, \u0085), never sent as it is.
QString Printable(const QString& text) {
  QString shown;
  shown.reserve(text.size());
  for (const QChar c : text) {
    if (c.category() != QChar::Other_Control) {
      shown += c;
    } else if (c == QLatin1Char('\n')) {
      shown += QStringLiteral("\\n");
    } else if (c == QLatin1Char('\t')) {
      shown += QStringLiteral("\\t");
    } else if (c == QLatin1Char('\r')) {
      shown += QStringLiteral("\\r");
    } else {
      // The number is padded to a fixed width: 0x1B gives "1B" and so \x1B, while 7 gives "7",
      // then "07", and so \x07.
      const QString digits = QString::number(c.unicode(), 16).toUpper();
      shown += c.unicode() < 0x100 ? QStringLiteral("\\x") + digits.rightJustified(2, QLatin1Char('0'))
                                   : QStringLiteral("\\u") + digits.rightJustified(4, QLatin1Char('0'));
    }
  }
  return shown;
}
QString Shown(const std::string& text) { return Printable(Text(text)); }

// The widths are minimums: a longer value is not cut but pushes the rest of its line to the right.
// BY comes last because notes and metadata give it no fixed length.
void PrintTable(const std::vector<HistoryEvent>& events) {
  std::printf("%-6s %-24s %-18s %-9s %-22s %-12s %-12s %s\n", "ROW", "TIME (UTC)", "EVENT", "RESULT", "CARD",
              "BEFORE", "AFTER", "BY");
  NoteReport();
  for (const HistoryEvent& event : events) {
    const QString card = Shown(CardId{event.cardName, event.deviceId}.Shown());
    // Builds, for example, op@bench1 quillferflash "before swap" batch=7, where the note and each
    // key=value pair appear only if the row has them.
    QString by = Shown(event.user) + QStringLiteral("@") + Shown(event.host) + QStringLiteral(" ") + Shown(event.program);
    if (!event.note.empty()) by += QStringLiteral(" \"") + Shown(event.note) + QStringLiteral("\"");
    for (const auto& [key, value] : event.meta) by += QStringLiteral(" ") + Shown(key) + QStringLiteral("=") + Shown(value);
    // The byte arrays made by toLocal8Bit live until the end of this statement, which is what
    // keeps their constData pointers valid during the call. Storing such a pointer in a variable
    // first would leave it dangling.
    std::printf("%-6lld %-24s %-18s %-9s %-22s %-12s %-12s %s\n", static_cast<long long>(event.id),
                Shown(event.time).toLocal8Bit().constData(), HistoryKindName(event.kind),
                Shown(event.result).toLocal8Bit().constData(), card.toLocal8Bit().constData(),
                Printable(Short(event.imageBefore)).toLocal8Bit().constData(),
                Printable(Short(event.imageAfter)).toLocal8Bit().constData(), by.toLocal8Bit().constData());
    NoteReport();
  }
}

}  // namespace

// Returns ExitFileError when the history cannot be read, ExitUsage when a card is named twice, and
// ExitCardError when a card cannot be resolved or is silent.
int HistoryCommand(const CliOptions& options) {
  const QString command = QStringLiteral("history");
  std::vector<HistoryEvent> all;
  if (const std::string problem = ReadCardHistory(options.since.toStdString(), all); !problem.empty()) {
    return ReportFailure(command, ExitFileError, LocalText(problem), options);
  }
  std::vector<HistoryEvent> events;
  // Without named cards the cards are not listed at all, so the history can be read on a machine
  // where no card answers.
  if (options.arguments.isEmpty()) {
    events = all;
  } else {
    const std::vector<ListedCard> cards = ListCards();
    QString problem;
    bool namedTwice = false;
    const auto chosen = ResolveCards(options.arguments, cards, problem, namedTwice);
    if (!chosen) return ReportFailure(command, namedTwice ? ExitUsage : ExitCardError, problem, options);
    // Row ids already taken. Two named cards can claim the same row, one by its slot and the other
    // by its unit, as after a unit has moved: if row 57 matches both, the second insert reports
    // false and the row is listed once.
    std::set<int64_t> rows;
    for (const int32_t number : *chosen) {
      const ListedCard& card = cards[static_cast<size_t>(number)];
      // Its rows are told by its name and device ID, which it does not give.
      if (const QString silence = CardSilence(card); !silence.isEmpty()) {
        // One silent card ends the whole command, even when rows of earlier cards are already
        // collected.
        return ReportFailure(command, ExitCardError, DescribeCard(card) + QStringLiteral(": ") + silence, options);
      }
      for (const HistoryEvent& event : CardEvents(all, card.identity)) {
        if (rows.insert(event.id).second) events.push_back(event);
      }
    }
    // Rows were appended card by card, so 12 and 40 from one card and 25 from the next stand as
    // 12, 40, 25 until sorted. Ids are unique here, so the order is fully determined.
    std::sort(events.begin(), events.end(), [](const HistoryEvent& a, const HistoryEvent& b) { return a.id < b.id; });
  }
  // JSON is tested first, so --quiet suppresses the table but not the document.
  if (options.json) {
    QJsonArray items;
    for (const HistoryEvent& event : events) items.append(EventJson(event));
    const QJsonObject document{{QStringLiteral("command"), command},
                               {QStringLiteral("exitCode"), ExitSuccess},
                               {QStringLiteral("database"), LocalText(HistoryDatabasePath())},
                               {QStringLiteral("events"), items}};
    PrintJsonDocument(document);
  } else if (!options.quiet) {
    PrintTable(events);
  }
  FlushReport();
  return ExitSuccess;
}
