/*
 * Splits the command line into cards and a file, then loads one image for each chosen card.
 * ResolveTargets has to succeed first, since LoadTargetImages works from the file and the chosen
 * cards it fills in.
 */
#include "cli/targets.h"

#include "cli/card_jobs.h"
#include "cli/exit_codes.h"
#include "cli/image_files.h"

int ResolveTargets(const QString& command, const CliOptions& options, FilePerCard filePerCard, Targets& targets) {
  if (options.arguments.size() < 2) {
    return ReportFailure(command, ExitUsage,
                         QStringLiteral("%1 needs a card and a file: %1 CARD [CARD...] FILE").arg(command), options);
  }
  QStringList names = options.arguments;
  targets.file = names.takeLast();
  // These two checks count the names as typed, before any is matched to a card.
  if (names.size() > 1 && targets.file == QStringLiteral("-")) {
    return ReportFailure(command, ExitUsage,
                         QStringLiteral("\"-\" serves one card only; name a file with {} for the card number"),
                         options);
  }
  if (names.size() > 1 && filePerCard == FilePerCard::Required && !targets.file.contains(QStringLiteral("{}"))) {
    return ReportFailure(command, ExitUsage,
                         QStringLiteral("with several cards the file name needs {} for the card number "
                                        "(as in image-{}.bin)"),
                         options);
  }
  // The cards are listed after the checks on the words, so a malformed command line is reported
  // without listing them.
  targets.cards = ListCards();
  QString problem;
  bool namedTwice = false;
  const auto chosen = ResolveCards(names, targets.cards, problem, namedTwice);
  // Naming a card twice is a usage error; any other name that does not resolve is a card error.
  if (!chosen) return ReportFailure(command, namedTwice ? ExitUsage : ExitCardError, problem, options);
  targets.chosen = *chosen;
  return ExitSuccess;
}

bool LoadTargetImages(const Targets& targets, std::vector<TFlashBuf>& images, QString& problem) {
  // Sized up front so that images[i] belongs to chosen[i]. After a false return, the entries past
  // the failing one hold no file's data.
  images.assign(targets.chosen.size(), TFlashBuf{});
  for (size_t i = 0; i < targets.chosen.size(); ++i) {
    if (!LoadExactImage(FileForCard(targets.file, targets.chosen[i]), images[i], problem)) return false;
  }
  return true;
}
