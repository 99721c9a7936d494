// The command line of quillferflash-cli: its options, its help and the
// dispatch to the commands.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>

#include "card/card_history.h"
#include "card/card_lock.h"
#include "card/transfer_stop.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "history/sha256.h"
#include "cli/exit_codes.h"
#include "cli/library_reasons.h"
#include "cli/report_output.h"
#include "frontend/file_name.h"
#include "cli/stop_signals.h"

namespace {

using Command = int (*)(const CliOptions&);

// A command: its name, what follows its name, and what it does (as its help
// and the general help say it).
struct CommandInfo {
  // Matched exactly and with case by FindCommand. The OptionRule lists and the last line of
  // RunCommandLine spell these names again as plain text, so a renamed command must be changed
  // there too.
  const char* name;
  Command run;
  // Shown as it is after the name. CommandHelp also searches it for "CARD" and "FILE" to choose
  // which explanations to print, so a new argument word gets no explanation by itself. It is an
  // empty text, not null, for a command without arguments, because it is dereferenced.
  const char* arguments;
  // Starts in lower case and has no full stop, since the general help prints it as a table entry;
  // CommandHelp raises the first letter and adds the stop. It must not be empty, because that
  // first letter is indexed.
  const char* summary;
};

// The general help lists the commands in this order. A new entry can be run at once, but it
// accepts only the options open to every command until the rules in RunCommandLine name it, and
// the parser's text for "command" lists the names separately.
const CommandInfo Commands[] = {
    {"list", ListCommand, "", "the cards, as NUMBER NAME[DEVICE-ID]"},
    {"read", ReadCommand, "CARD... FILE",
     "each card's image into FILE; - for standard output, which is refused when it is a terminal"},
    {"write", WriteCommand, "CARD... FILE",
     "erase each card and program FILE's image into it (- reads it from standard input), then read the whole "
     "flash back; all cards at once; a card that already holds the image is left alone (unchanged) unless "
     "--force"},
    {"verify", VerifyCommand, "CARD... FILE",
     "compare each card's image with FILE (- reads it from standard input)"},
    {"recover", RecoverCommand, "CARD...",
     "finish a save to CARD that was interrupted, from its journal; with --discard, set the journal aside and "
     "leave the card as it is; --use-journal and --written-by USER answer what --yes does not"},
    {"history", HistoryCommand, "[CARD...]",
     "what the machine's history holds (of these cards: their slots and their units), newest last"},
    {"restore", RestoreCommand, "CARD...",
     "put back the image each card held before its last save (or before history row --to ROW); an image another "
     "user kept needs --written-by USER"},
};

// The pointer leads into the static table, so it stays valid for the whole run and nobody frees
// it. "help" is not in the table: RunCommandLine takes that word off before it looks here.
const CommandInfo* FindCommand(const QString& name) {
  for (const CommandInfo& command : Commands) {
    if (name == QLatin1String(command.name)) return &command;
  }
  // Callers must test for null; each of the two in RunCommandLine turns it into a usage error.
  return nullptr;
}

const char* const Description =
    "Reads, writes and verifies the 32 KiB flash image (addresses 0x0000-0x7FFF)\n"
    "of Quillfer PCI Express I/O cards; the upper 32 KiB of the flash survive a write.";

const char* const CardText =
    "CARD is a card's number, its text in the list (as in \"Bench A[002A]\"), or its\n"
    "name alone (\"Bench A\") when no other listed card has that name.\n";

const char* const FileText =
    "FILE holds exactly 32768 bytes; with several cards, {} in its name stands for\n"
    "the card number (read needs it). FILE - is standard input (write, verify) or\n"
    "standard output (read) and serves one card.\n";

// The stop signals' names as the help lists them: "SIGINT, SIGTERM, SIGHUP".
QString StopSignalList() {
  QStringList names;
  for (const StopSignalKind& stop : StopSignals) names << QString::fromLatin1(stop.name);
  return names.join(QStringLiteral(", "));
}

// The lock wait a card command takes without --wait, in seconds: "5".
QString LockWaitSeconds() { return QString::number(static_cast<double>(CardLockWait.count()) / 1000.0); }

// %1: the stop signals.
const char* const ExitStatusText =
    "Exit status (with several cards, the worst of them):\n"
    "  0  success\n"
    "  1  verify: a card does not hold the file\n"
    "  2  usage error, or a write that was not confirmed; nothing was done\n"
    "  3  card error: no such card, a card that does not answer, is in use, or failed\n"
    "  4  file error: a file that cannot be read or written, is not 32768 bytes, or\n"
    "     has another SHA-256 than --sha256 gives\n"
    "  128+N  stopped by signal N (%1) with no card failed:\n"
    "     cards before their erase are left untouched, cards past it are finished\n"
    "     and read back first;\n"
    "     4 also, in place of 0 or 1, when standard output could not be written\n"
    "     (the cards are done as they would be; only the report is lost)";

// `text` broken into lines of at most 79 columns, each after `indent` spaces
// (the first line's indent is the caller's).
QString Wrapped(const QString& text, int indent) {
  // The columns left once the indent is taken off: 49 for the general help (indent 30), 53 for a
  // command's options (indent 26) and all 79 for its summary.
  const int width = 79 - indent;
  QString out;
  int column = 0;
  // Only spaces separate words, and a run of them counts as one. A word longer than the width is
  // not cut; it stands on a line of its own and sticks out.
  for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    // The 1 is the space before the word. With a width of 49 and 45 columns used, a word of 3
    // letters just fits (45 + 1 + 3 = 49) and one of 4 moves to the next line. Testing for column
    // > 0 keeps an overlong first word from leaving an empty line above it.
    if (column > 0 && column + 1 + word.size() > width) {
      out += QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
      // The column is counted from behind the indent, which the width has already allowed for.
      column = 0;
    } else if (column > 0) {
      out += QLatin1Char(' ');
      ++column;
    }
    out += word;
    column += static_cast<int>(word.size());
  }
  return out;
}

// "  write CARD... FILE          erase each card ..." for the general help.
QString CommandLine(const CommandInfo& command) {
  // A command without arguments leaves a space at the end here, which disappears in the padding.
  const QString head = QStringLiteral("  %1 %2").arg(QLatin1String(command.name), QLatin1String(command.arguments));
  constexpr int Column = 30;
  // "  write CARD... FILE" has 20 characters and gets 10 spaces. A head of 30 or more would touch
  // its summary, so it keeps its own line and the summary starts on the next one, at the same
  // column.
  const QString padded = head.size() < Column ? head.leftJustified(Column) : head + QStringLiteral("\n") +
                                                                               QString(Column, QLatin1Char(' '));
  return padded + Wrapped(QString::fromUtf8(command.summary), Column);
}

// "write, verify and restore".
QString Listed(const QStringList& words) {
  // Covers the list of one, which has nothing to join, and the empty list, which gives an empty
  // text.
  if (words.size() < 2) return words.join(QString());
  // All words but the last are joined by commas, so two words give "recover and restore" without
  // any comma.
  return words.mid(0, words.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + words.constLast();
}

// An option and the commands it goes with; none: every command.
struct OptionRule {
  QCommandLineOption option;
  // Names as in CommandInfo::name. The same list decides both what RunCommandLine refuses and what
  // CommandHelp shows, so the two cannot disagree.
  QStringList commands;
};

// Two options that ask for opposite things of one command.
struct Contradiction {
  // Both members refer to the option objects in RunCommandLine, which are declared before the
  // array of contradictions and so outlive it.
  const QCommandLineOption& first;
  const QCommandLineOption& second;
  const char* why;
};

// "-y, --yes" / "--wait <seconds>".
QString OptionNames(const QCommandLineOption& option) {
  QStringList names;
  for (const QString& name : option.names()) {
    // A name of one letter takes one dash, a longer one two, as the parser reads them.
    names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
  }
  QString shown = names.join(QStringLiteral(", "));
  // Only an option that takes a value has a value name; a plain switch ends with its names.
  if (!option.valueName().isEmpty()) shown += QStringLiteral(" <%1>").arg(option.valueName());
  return shown;
}

// The help of one command: what it takes and does, and only its options.
QString CommandHelp(const QString& program, const CommandInfo& command, const std::vector<OptionRule>& rules) {
  QString text = QStringLiteral("Usage: %1 [options] %2%3\n\n")
                     .arg(program, QLatin1String(command.name),
                          *command.arguments == 0 ? QString() : QStringLiteral(" ") + QLatin1String(command.arguments));
  QString summary = QString::fromUtf8(command.summary);
  summary[0] = summary[0].toUpper();
  text += Wrapped(summary + QLatin1Char('.'), 0) + QStringLiteral("\n\n");
  const QString arguments = QLatin1String(command.arguments);
  if (arguments.contains(QStringLiteral("CARD"))) text += QString::fromUtf8(CardText);
  if (arguments.contains(QStringLiteral("FILE"))) text += QString::fromUtf8(FileText);
  if (!arguments.isEmpty()) text += QLatin1Char('\n');
  text += QStringLiteral("Options:\n");
  constexpr int Column = 26;
  for (const OptionRule& rule : rules) {
    if (!rule.commands.isEmpty() && !rule.commands.contains(QLatin1String(command.name))) continue;
    const QString names = QStringLiteral("  ") + OptionNames(rule.option);
    text += (names.size() < Column ? names.leftJustified(Column)
                                   : names + QLatin1Char('\n') + QString(Column, QLatin1Char(' '))) +
            Wrapped(rule.option.description(), Column) + QLatin1Char('\n');
  }
  return text + QLatin1Char('\n') + QString::fromUtf8(ExitStatusText).arg(StopSignalList()) + QLatin1Char('\n');
}

// The command's exit status once its report has gone out: a report that could
// not be written (a full disk, a reader that went away) must not read as
// success. When the command worked on cards they are done by then, and only
// what was said about them is lost; `touchedCards` says whether to tell so.
int AfterReport(int status, bool touchedCards) {
  // Zero when the output went out, else an errno value, as strerror below and the comparison with
  // EPIPE in AfterHelp take it.
  const int error = ReportOutputError();
  if (error == 0) return status;
  // Goes to standard error even with --json, as standard output is what has just failed.
  std::fprintf(stderr, "quillferflash-cli: the report could not be written to standard output (%s)%s\n",
               std::strerror(error), touchedCards ? "; every card was left as the exit status says" : "");
  // Only 0 and 1 give way to the file error, since they would pass for a complete answer. A verify
  // that found differences on a full disk ends with 4, while a card error stays 3 and a stop by
  // signal keeps its 128 plus N, which say more.
  return status == ExitSuccess || status == ExitDifferences ? ExitFileError : status;
}

// The arguments as given, every byte of a file name kept (frontend/file_name.h):
// Qt's own list would turn bytes that are not UTF-8 into another name.
QStringList CommandLineArguments(int argc, char** argv) {
  QStringList arguments;
  // Starts at 0 because QCommandLineParser::parse expects the program's name first and skips it;
  // without it the command itself would be lost.
  for (int i = 0; i < argc; ++i) arguments << FileNameFromBytes(QByteArray(argv[i]));
  return arguments;
}

// Help and version are read by a person, often through a pager or head: a
// reader that stops early is no failure, as it is not for other tools.
int AfterHelp() { return ReportOutputError() == EPIPE ? ExitSuccess : AfterReport(ExitSuccess, false); }

// --since as the history writes times (UTC); empty when it is no time.
QString HistoryTime(const QString& text) {
  // Takes a time with or without milliseconds, and with or without an offset from UTC.
  QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!time.isValid()) {
    // A second try for a text that holds only a day, which then counts from midnight UTC.
    const QDate day = QDate::fromString(text, Qt::ISODate);
    if (!day.isValid()) return {};
    time = QDateTime(day, QTime(0, 0), Qt::UTC);
  }
  // A text without an offset is parsed as local time. Its date and clock time are kept and only
  // the zone is replaced, so 2026-12-15T08:30:00 means 08:30 UTC whatever the machine's zone. A
  // text with an offset skips this and is converted below: 08:30+01:00 becomes 07:30 UTC.
  if (time.timeSpec() == Qt::LocalTime) time = QDateTime(time.date(), time.time(), Qt::UTC);
  // Fixed width with the largest unit first, so such texts sort in the order of their times. The
  // milliseconds are written even when they are zero.
  return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
  // Output never decides a card's fate: a closed pipe is an error of a write,
  // not the end of the program in the middle of a save.
  std::signal(SIGPIPE, SIG_IGN);
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("quillferflash-cli"));
  QCoreApplication::setApplicationVersion(QStringLiteral(QUILLFERFLASH_VERSION));
  // The name it was started by, without the folder, as usage lines show it.
  const QString program = QFileInfo(QFile::decodeName(argv[0])).fileName();

  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(Description));
  // Help and version are ours rather than Qt's: Qt's also offer --help-all
  // with options of its own that this program does not have, and take -v for
  // the version where command-line tools take -V.
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Show this help; with a command, that command's help (as does "
                                               "'help COMMAND')."));
  const QCommandLineOption version({QStringLiteral("V"), QStringLiteral("version")},
                                   QStringLiteral("Show the program's version."));
  const QCommandLineOption quiet({QStringLiteral("q"), QStringLiteral("quiet")},
                                 QStringLiteral("Print nothing but errors; no progress."));
  const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print the results as JSON on standard output."));
  const QCommandLineOption yes({QStringLiteral("y"), QStringLiteral("yes")},
                               QStringLiteral("write, recover, restore: erase without asking (needed when no "
                                              "terminal can be asked)."));
  const QCommandLineOption wait(QStringLiteral("wait"),
                                QStringLiteral("How long to wait for a card that another program is using "
                                               "(default %1).")
                                    .arg(LockWaitSeconds()),
                                QStringLiteral("seconds"), LockWaitSeconds());
  const QCommandLineOption discard(QStringLiteral("discard"),
                                   QStringLiteral("recover: set the card's journal aside without touching the card."));
  const QCommandLineOption useJournal(
      QStringLiteral("use-journal"),
      QStringLiteral("recover: finish from the journal even when a few bytes of the card's upper half contradict it, "
                     "or its upper half cannot tell one unit from another."));
  const QCommandLineOption writtenBy(QStringLiteral("written-by"),
                                     QStringLiteral("recover: take over the journal that this user (name or number) "
                                                    "wrote; restore: program an image that this user kept."),
                                     QStringLiteral("user"));
  const QCommandLineOption force(QStringLiteral("force"),
                                 QStringLiteral("write, restore: erase and program a card that already holds the "
                                                "image."));
  const QCommandLineOption sha256(QStringLiteral("sha256"),
                                  QStringLiteral("write: refuse a file whose SHA-256 is not this (exit status 4)."),
                                  QStringLiteral("hex"));
  const QCommandLineOption note(QStringLiteral("note"),
                                QStringLiteral("write, verify, recover, restore: text kept with each history row."),
                                QStringLiteral("text"));
  const QCommandLineOption meta(QStringLiteral("meta"),
                                QStringLiteral("write, verify, recover, restore: a KEY=VALUE pair kept with each "
                                               "history row (work order, operator, station); may be repeated."),
                                QStringLiteral("key=value"));
  const QCommandLineOption since(QStringLiteral("since"),
                                 QStringLiteral("history: rows from this time on (UTC unless it says otherwise), as "
                                                "2026-12-15 or 2026-12-15T08:30:00."),
                                 QStringLiteral("time"));
  const QCommandLineOption to(QStringLiteral("to"),
                              QStringLiteral("restore: the image the card held before this history row."),
                              QStringLiteral("row"));
  // Which command each option goes with: the one rule for refusing an option
  // that would do nothing, and for what each command's help lists.
  const QStringList cardCommands{QStringLiteral("read"), QStringLiteral("write"), QStringLiteral("verify"),
                                 QStringLiteral("recover"), QStringLiteral("restore")};
  const QStringList historyWriters{QStringLiteral("write"), QStringLiteral("verify"), QStringLiteral("recover"),
                                   QStringLiteral("restore")};
  const std::vector<OptionRule> rules = {
      {help, {}},
      {version, {}},
      {quiet, {}},
      {json, {}},
      {yes, {QStringLiteral("write"), QStringLiteral("recover"), QStringLiteral("restore")}},
      {wait, cardCommands},
      {discard, {QStringLiteral("recover")}},
      {useJournal, {QStringLiteral("recover")}},
      {writtenBy, {QStringLiteral("recover"), QStringLiteral("restore")}},
      {force, {QStringLiteral("write"), QStringLiteral("restore")}},
      {sha256, {QStringLiteral("write")}},
      {note, historyWriters},
      {meta, historyWriters},
      {since, {QStringLiteral("history")}},
      {to, {QStringLiteral("restore")}},
  };
  const Contradiction contradictions[] = {
      {discard, useJournal, "--discard leaves the card as it is, --use-journal finishes the save from the journal"},
      {discard, writtenBy, "--discard sets the journal aside whoever wrote it, --written-by takes it over to finish "
                           "the save"},
  };
  for (const OptionRule& rule : rules) parser.addOption(rule.option);
  parser.addPositionalArgument(QStringLiteral("command"),
                               QStringLiteral("list, read, write, verify, recover, history or restore; 'help "
                                              "COMMAND' shows that command's help."));
  parser.addPositionalArgument(QStringLiteral("arguments"), QStringLiteral("The command's cards and file."),
                               QStringLiteral("[arguments...]"));

  const QString tryHelp = QStringLiteral("Try '%1 --help'.").arg(program);
  if (!parser.parse(CommandLineArguments(argc, argv))) {
    std::fprintf(stderr, "quillferflash-cli: %s\n%s\n", parser.errorText().toLocal8Bit().constData(),
                 tryHelp.toLocal8Bit().constData());
    return ExitUsage;
  }
  QStringList positional = parser.positionalArguments();
  // "help COMMAND" is "COMMAND --help".
  const bool helpCommand = !positional.isEmpty() && positional.constFirst() == QStringLiteral("help");
  if (helpCommand) positional.removeFirst();
  if (helpCommand || parser.isSet(help)) {
    if (positional.isEmpty()) {
      // Qt's usage line names the program by the path it was started from.
      QString text = parser.helpText();
      text = QStringLiteral("Usage: %1 [options] command [arguments...]").arg(program) +
             text.mid(text.indexOf(QLatin1Char('\n')));
      QString commands = QStringLiteral("Commands:\n");
      for (const CommandInfo& command : Commands) commands += CommandLine(command) + QLatin1Char('\n');
      text.replace(QStringLiteral("\nOptions:\n"), QStringLiteral("\n") + commands + QLatin1Char('\n') +
                                                       QString::fromUtf8(CardText) + QString::fromUtf8(FileText) + QLatin1Char('\n') +
                                                       QString::fromUtf8(ExitStatusText).arg(StopSignalList()) +
                                                       QStringLiteral("\n\nOptions:\n"));
      std::fputs(text.toLocal8Bit().constData(), stdout);
      NoteReport();
      return AfterHelp();
    }
    const CommandInfo* command = FindCommand(positional.constFirst());
    if (command == nullptr) {
      std::fprintf(stderr, "quillferflash-cli: no help for '%s': there is no such command\n%s\n",
                   positional.constFirst().toLocal8Bit().constData(), tryHelp.toLocal8Bit().constData());
      return ExitUsage;
    }
    std::fputs(CommandHelp(program, *command, rules).toLocal8Bit().constData(), stdout);
    NoteReport();
    return AfterHelp();
  }
  if (parser.isSet(version)) {
    std::printf("quillferflash-cli %s\n", QUILLFERFLASH_VERSION);
    NoteReport();
    return AfterHelp();
  }

  if (positional.isEmpty()) {
    std::fprintf(stderr, "quillferflash-cli: no command given\n%s\n", tryHelp.toLocal8Bit().constData());
    return ExitUsage;
  }
  const QString name = positional.takeFirst();
  const CommandInfo* const command = FindCommand(name);
  if (command == nullptr) {
    std::fprintf(stderr, "quillferflash-cli: unknown command '%s'\n%s\n", name.toLocal8Bit().constData(),
                 tryHelp.toLocal8Bit().constData());
    return ExitUsage;
  }
  for (const OptionRule& rule : rules) {
    if (!parser.isSet(rule.option) || rule.commands.isEmpty() || rule.commands.contains(name)) continue;
    std::fprintf(stderr, "quillferflash-cli: --%s goes with %s only\n",
                 rule.option.names().constLast().toLocal8Bit().constData(),
                 Listed(rule.commands).toLocal8Bit().constData());
    return ExitUsage;
  }
  for (const Contradiction& pair : contradictions) {
    if (!parser.isSet(pair.first) || !parser.isSet(pair.second)) continue;
    std::fprintf(stderr, "quillferflash-cli: --%s and --%s cannot go together: %s\n",
                 pair.first.names().constLast().toLocal8Bit().constData(),
                 pair.second.names().constLast().toLocal8Bit().constData(), pair.why);
    return ExitUsage;
  }

  CliOptions options;
  options.arguments = positional;
  options.quiet = parser.isSet(quiet);
  options.json = parser.isSet(json);
  options.yes = parser.isSet(yes);
  options.discard = parser.isSet(discard);
  options.useJournal = parser.isSet(useJournal);
  options.writtenBy = parser.value(writtenBy);
  options.force = parser.isSet(force);
  if (parser.isSet(sha256)) {
    options.sha256 = parser.value(sha256).toLower();
    if (!IsSha256Hex(options.sha256.toStdString())) {
      std::fprintf(stderr, "quillferflash-cli: --sha256 takes 64 hexadecimal digits, not '%s'\n",
                   parser.value(sha256).toLocal8Bit().constData());
      return ExitUsage;
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const QString& pair : parser.values(meta)) {
    const qsizetype equals = pair.indexOf(QLatin1Char('='));
    if (equals <= 0) {
      std::fprintf(stderr, "quillferflash-cli: --meta takes KEY=VALUE, not '%s'\n", pair.toLocal8Bit().constData());
      return ExitUsage;
    }
    pairs.emplace_back(pair.left(equals).toStdString(), pair.mid(equals + 1).toStdString());
  }
  SetHistoryNote(parser.value(note).toStdString(), pairs);
  if (parser.isSet(since)) {
    options.since = HistoryTime(parser.value(since));
    if (options.since.isEmpty()) {
      std::fprintf(stderr, "quillferflash-cli: --since takes a time as 2026-12-15 or 2026-12-15T08:30:00, not '%s'\n",
                   parser.value(since).toLocal8Bit().constData());
      return ExitUsage;
    }
  }
  if (parser.isSet(to)) {
    bool number = false;
    const qlonglong row = parser.value(to).toLongLong(&number);
    if (!number || row <= 0) {
      std::fprintf(stderr, "quillferflash-cli: --to takes a history row number, not '%s'\n",
                   parser.value(to).toLocal8Bit().constData());
      return ExitUsage;
    }
    options.toEvent = row;
  }
  options.progress = !options.quiet && isatty(STDERR_FILENO);
  bool ok = false;
  const double seconds = parser.value(wait).toDouble(&ok);
  if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 3600) {
    std::fprintf(stderr, "quillferflash-cli: --wait takes a number of seconds from 0 to 3600, not '%s'\n",
                 parser.value(wait).toLocal8Bit().constData());
    return ExitUsage;
  }
  options.wait = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  // From here on a signal lets every card end where it is safe.
  CatchStopSignals();
  // Before the first call into the library: a refused card's reason goes into its result.
  HoldLibraryMessages();
  const int status = command->run(options);
  SayLibraryMessages();
  return AfterReport(status, name != QStringLiteral("list") && name != QStringLiteral("history"));
}
