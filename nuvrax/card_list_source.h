// Where the library's card list comes from. The first of these that is there
// is used, even when it lists no card:
//
//   1. the environment variable NUVRAX_CARDS, when it is set (set but empty:
//      no card at all);
//   2. the user's file, $XDG_CONFIG_HOME/nuvrax/cards, or
//      ~/.config/nuvrax/cards when XDG_CONFIG_HOME is unset, empty or not an
//      absolute path;
//   3. the machine's file, /etc/nuvrax/cards.
//
// A file that is there but cannot be read is still the one used: it is
// reported and gives no card, rather than quietly handing the card numbers to
// another list.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nuvrax {

struct CardListSource {
  enum class Kind { Environment, UserFile, MachineFile, Nothing };
  Kind kind = Kind::Nothing;
  std::string path;  // the file (UserFile, MachineFile); empty otherwise
  std::string text;  // the entries; empty when the file could not be read
};

// The places to look, in order. An empty file name is a place that does not exist.
struct CardListPlaces {
  std::optional<std::string> environment;  // NUVRAX_CARDS, when set
  std::string userFile;
  std::string machineFile;
};

// The user's file from the values of XDG_CONFIG_HOME and HOME (null when unset);
// empty when neither gives an absolute folder.
std::string UserCardListPath(const char* configHome, const char* home);

// The places of this process: its environment and the machine's file.
CardListPlaces CardListPlacesOfProcess();

// Reads the first place that is there. A file that cannot be read adds a line
// to `problems` that names it and says why.
CardListSource FindCardList(const CardListPlaces& places, std::vector<std::string>& problems);

// "environment variable NUVRAX_CARDS", "/home/ada/.config/nuvrax/cards", or
// that there is no list, for a person reading which list was used.
std::string DescribeCardListSource(const CardListSource& source);

}  // namespace nuvrax
