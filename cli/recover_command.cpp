// recover CARD: finishes a save to the card that was interrupted, from the
// journal it left.
#include "cli/card_jobs.h"
#include "cli/commands.h"

int RecoverCommand(const CliOptions& options) {
  return ReportFailure(QStringLiteral("recover"), ExitUsage,
                       QStringLiteral("recover is not available in this build"), options);
}
