// The command line of quillferflash-cli: its options, its help and the
// dispatch to the commands.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>

#include "card/card_history.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "history/sha256.h"
#include "cli/exit_codes.h"
#include "cli/stop_signals.h"

namespace {

using Command = int (*)(const CliOptions&);

const std::map<QString, Command> Commands = {
    {QStringLiteral("list"), ListCommand},     {QStringLiteral("read"), ReadCommand},
    {QStringLiteral("write"), WriteCommand},   {QStringLiteral("verify"), VerifyCommand},
    {QStringLiteral("recover"), RecoverCommand}, {QStringLiteral("history"), HistoryCommand},
    {QStringLiteral("restore"), RestoreCommand},
};

const char* const Description =
    "Reads, writes and verifies the 32 KiB flash image (addresses 0x0000-0x7FFF)\n"
    "of Quillfer PCI Express I/O cards; the upper 32 KiB of the flash survive a write.\n"
    "\n"
    "Commands:\n"
    "  list                        the cards, as NUMBER NAME[DEVICE-ID]\n"
    "  read CARD... FILE           each card's image into FILE (- for standard output)\n"
    "  write CARD... FILE          erase each card and program FILE's image into it,\n"
    "                              then read the whole flash back; all cards at once;\n"
    "                              a card that already holds the image is left alone\n"
    "                              (unchanged) unless --force\n"
    "  verify CARD... FILE         compare each card's image with FILE\n"
    "  recover CARD...             finish a save to CARD that was interrupted, from\n"
    "                              its journal; with --discard, set the journal\n"
    "                              aside and leave the card as it is; --use-journal\n"
    "                              and --written-by USER answer what --yes does not\n"
    "  history [CARD...]           what the machine's history holds (of these cards:\n"
    "                              their slots and their units), newest last\n"
    "  restore CARD...             put back the image each card held before its last\n"
    "                              save (or before history row --to ROW); an image\n"
    "                              another user kept needs --written-by USER\n"
    "\n"
    "CARD is a card's number or its text in the list (as in \"Bench A[002A]\").\n"
    "FILE holds exactly 32768 bytes; with several cards, {} in its name stands for\n"
    "the card number (read needs it).\n"
    "\n"
    "Exit status (with several cards, the worst of them):\n"
    "  0  success\n"
    "  1  verify: a card does not hold the file\n"
    "  2  usage error, or a write that was not confirmed; nothing was done\n"
    "  3  card error: no such card, a card that does not answer, is in use, or failed\n"
    "  4  file error: a file that cannot be read or written, is not 32768 bytes, or\n"
    "     has another SHA-256 than --sha256 gives\n"
    "  128+N  stopped by signal N (SIGINT, SIGTERM, SIGHUP) with no card failed:\n"
    "     cards before their erase are left untouched, cards past it are finished\n"
    "     and read back first;\n"
    "     4 also, in place of 0 or 1, when standard output could not be written\n"
    "     (the cards are done as they would be; only the report is lost)";

// The command's exit status once its report has gone out: a report that could
// not be written (a full disk, a reader that went away) must not read as
// success. The cards are done by then; only what was said about them is lost.
int AfterReport(int status) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const int error = errno != 0 ? errno : EIO;
  std::fprintf(stderr,
               "quillferflash-cli: the report could not be written to standard output (%s); every card was left as "
               "the exit status says\n",
               std::strerror(error));
  return status == ExitSuccess || status == ExitDifferences ? ExitFileError : status;
}

// --since as the history writes times (UTC); empty when it is no time.
QString HistoryTime(const QString& text) {
  QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!time.isValid()) {
    const QDate day = QDate::fromString(text, Qt::ISODate);
    if (!day.isValid()) return {};
    time = QDateTime(day, QTime(0, 0), Qt::UTC);
  }
  if (time.timeSpec() == Qt::LocalTime) time = QDateTime(time.date(), time.time(), Qt::UTC);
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

  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(Description));
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  const QCommandLineOption quiet({QStringLiteral("q"), QStringLiteral("quiet")},
                                 QStringLiteral("Print nothing but errors; no progress."));
  const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print the results as JSON on standard output."));
  const QCommandLineOption yes({QStringLiteral("y"), QStringLiteral("yes")},
                               QStringLiteral("write: erase without asking (needed when no terminal can be asked)."));
  const QCommandLineOption wait(QStringLiteral("wait"),
                                QStringLiteral("How long to wait for a card that another program is using "
                                               "(default 5)."),
                                QStringLiteral("seconds"), QStringLiteral("5"));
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
  const QCommandLineOption note(QStringLiteral("note"), QStringLiteral("Text kept with each history row."),
                                QStringLiteral("text"));
  const QCommandLineOption meta(QStringLiteral("meta"),
                                QStringLiteral("A KEY=VALUE pair kept with each history row (work order, operator, "
                                               "station); may be repeated."),
                                QStringLiteral("key=value"));
  const QCommandLineOption since(QStringLiteral("since"),
                                 QStringLiteral("history: rows from this time on (UTC unless it says otherwise), as "
                                                "2026-12-15 or 2026-12-15T08:30:00."),
                                 QStringLiteral("time"));
  const QCommandLineOption to(QStringLiteral("to"),
                              QStringLiteral("restore: the image the card held before this history row."),
                              QStringLiteral("row"));
  parser.addOptions({quiet, json, yes, wait, discard, useJournal, writtenBy, force, sha256, note, meta, since, to});
  parser.addPositionalArgument(QStringLiteral("command"),
                               QStringLiteral("list, read, write, verify, recover, history or restore."));
  parser.addPositionalArgument(QStringLiteral("arguments"), QStringLiteral("The command's cards and file."),
                               QStringLiteral("[arguments...]"));

  if (!parser.parse(QCoreApplication::arguments())) {
    std::fprintf(stderr, "quillferflash-cli: %s\nTry 'quillferflash-cli --help'.\n",
                 parser.errorText().toLocal8Bit().constData());
    return ExitUsage;
  }
  if (parser.isSet(help)) parser.showHelp(ExitSuccess);
  if (parser.isSet(version)) parser.showVersion();

  QStringList positional = parser.positionalArguments();
  if (positional.isEmpty()) {
    std::fprintf(stderr, "quillferflash-cli: no command given\nTry 'quillferflash-cli --help'.\n");
    return ExitUsage;
  }
  const QString name = positional.takeFirst();
  const auto command = Commands.find(name);
  if (command == Commands.end()) {
    std::fprintf(stderr, "quillferflash-cli: unknown command '%s'\nTry 'quillferflash-cli --help'.\n",
                 name.toLocal8Bit().constData());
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
  if ((options.discard || options.useJournal) && name != QStringLiteral("recover")) {
    std::fprintf(stderr, "quillferflash-cli: --discard and --use-journal go with recover only\n");
    return ExitUsage;
  }
  // Options that belong to some commands only.
  const struct {
    const QCommandLineOption& option;
    QStringList commands;
  } owners[] = {
      {force, {QStringLiteral("write"), QStringLiteral("restore")}},
      {sha256, {QStringLiteral("write")}},
      {since, {QStringLiteral("history")}},
      {to, {QStringLiteral("restore")}},
      {writtenBy, {QStringLiteral("recover"), QStringLiteral("restore")}},
  };
  for (const auto& owner : owners) {
    if (!parser.isSet(owner.option) || owner.commands.contains(name)) continue;
    std::fprintf(stderr, "quillferflash-cli: --%s goes with %s only\n",
                 owner.option.names().constLast().toLocal8Bit().constData(),
                 owner.commands.join(QStringLiteral(" and ")).toLocal8Bit().constData());
    return ExitUsage;
  }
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
  return AfterReport(command->second(options));
}
