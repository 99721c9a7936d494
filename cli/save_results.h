// The result line of a card's save, for write and restore alike.
#pragma once

#include <QString>

#include "card/card_listing.h"
#include "card/transfer.h"
#include "cli/card_jobs.h"

// `file` names where the image came from ("written from FILE and verified").
CardResult SaveResult(const CardTransfer& transfer, const ListedCard& card, const QString& file);
