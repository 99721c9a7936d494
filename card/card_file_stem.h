// The one name a card's files carry in the state folders (CardId::FileStem):
// its journal is STEM.journal, its lock STEM.lock.
//
// "card_NAME_DEVICEID_NAMESUM": any byte of the name may occur; letters,
// digits and '-' are kept, the rest become '_', the kept part is at most 48
// characters, the device ID is 8 hexadecimal digits, and a checksum of the
// whole name keeps two names that read alike apart. Never a path separator,
// never "." or "..", never a leading '-'. Journals written before the lock
// files took this name already carried it, so they are still found.
#pragma once

#include "card/card_identity.h"

// What every stem begins with.
inline constexpr const char* CardFileStemPrefix = "card_";
