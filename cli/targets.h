// CARD [CARD...] FILE: the cards a command acts on and the file (or "{}"
// pattern of files) it uses for them.
#pragma once

#include <QString>
#include <vector>

#include "card/flash_image.h"
#include "card/card_listing.h"
#include "cli/card_args.h"
#include "cli/options.h"

struct Targets {
  std::vector<ListedCard> cards;  // every listed card
  std::vector<int32_t> chosen;    // the cards named, in order
  QString file;                   // as given; "{}" stands for the card number
};

enum class FilePerCard { Required, Optional };

// Fills `targets`; on a problem, reports it and returns the exit code (usage
// error for a malformed command line, card error for a card that is not
// listed). ExitSuccess when the command can go ahead.
int ResolveTargets(const QString& command, const CliOptions& options, FilePerCard filePerCard, Targets& targets);

// Reads the image file of every chosen card, in order, before any card is
// touched, so that a missing or wrong file stops a command that has done
// nothing yet. False with `problem` set at the first file that cannot be used.
bool LoadTargetImages(const Targets& targets, std::vector<TFlashBuf>& images, QString& problem);
