/*
 * Picks the place the card list comes from and loads its text, unparsed. CardListPlacesOfProcess
 * collects the candidates, and FindCardList tries the environment variable, then the user's file,
 * then the machine's file. The first one present wins and lists are not merged. A file that is
 * there but cannot be read also ends the search, with a problem reported and no text.
 */
#include "nuvrax/card_list_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "nuvrax/card_list.h"
#include "platform/system_error.h"

#ifndef NUVRAX_MACHINE_CARD_LIST
#define NUVRAX_MACHINE_CARD_LIST "/etc/nuvrax/cards"
#endif

namespace nuvrax {
namespace {

constexpr const char* ListInConfigFolder = "/nuvrax/cards";
// A card list is a few lines. Anything much larger is not one (a device, a
// log written to the wrong name) and is not read whole into memory.
constexpr size_t MaxListSize = 1 << 20;

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

enum class FileRead { Read, Missing, Failed };

FileRead ReadFile(const std::string& path, std::string& text, std::string& problem) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a path that does not exist lets the search go on to the next file. Any other error,
    // such as a denied permission, is a failure.
    if (errno == ENOENT || errno == ENOTDIR) return FileRead::Missing;
    problem = "cannot read the card list " + path + ": " + SystemErrorText(errno) + "; no card listed";
    return FileRead::Failed;
  }
  text.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem = "cannot read the card list " + path + ": " + SystemErrorText(errno) + "; no card listed";
      break;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    // Checked after each chunk, so an endless source is stopped at most one buffer past the limit.
    // Exactly 1 MiB is still accepted.
    if (text.size() > MaxListSize) {
      problem = "the card list " + path + " is larger than 1 MiB, which no card list is; no card listed";
      break;
    }
  }
  ::close(fd);
  // `problem` doubles as the failure flag, so the caller must pass it in empty. On failure the
  // part already read is dropped, so that half a list is not taken for a whole one.
  if (problem.empty()) return FileRead::Read;
  text.clear();
  return FileRead::Failed;
}

}  // namespace

std::string UserCardListPath(const char* configHome, const char* home) {
  // A relative or empty value counts as unset, and the home folder is tried instead: "/home/u"
  // gives "/home/u/.config/nuvrax/cards".
  if (IsAbsolute(configHome)) return std::string(configHome) + ListInConfigFolder;
  if (IsAbsolute(home)) return std::string(home) + "/.config" + ListInConfigFolder;
  return {};
}

CardListPlaces CardListPlacesOfProcess() {
  CardListPlaces places;
  if (const char* text = std::getenv(CardListVariable)) places.environment = text;
  places.userFile = UserCardListPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  places.machineFile = NUVRAX_MACHINE_CARD_LIST;
  return places;
}

CardListSource FindCardList(const CardListPlaces& places, std::vector<std::string>& problems) {
  CardListSource source;
  // A variable that is set but empty still wins, and the files are then not looked at.
  if (places.environment) {
    source.kind = CardListSource::Kind::Environment;
    source.text = *places.environment;
    return source;
  }
  const std::pair<CardListSource::Kind, const std::string&> files[] = {
      {CardListSource::Kind::UserFile, places.userFile},
      {CardListSource::Kind::MachineFile, places.machineFile},
  };
  for (const auto& [kind, path] : files) {
    if (path.empty()) continue;
    std::string problem;
    const FileRead read = ReadFile(path, source.text, problem);
    if (read == FileRead::Missing) continue;
    if (read == FileRead::Failed) problems.push_back(problem);
    source.kind = kind;
    source.path = path;
    return source;
  }
  return source;
}

std::string DescribeCardListSource(const CardListSource& source) {
  switch (source.kind) {
    case CardListSource::Kind::Environment:
      return std::string("environment variable ") + CardListVariable;
    case CardListSource::Kind::UserFile:
    case CardListSource::Kind::MachineFile:
      return source.path;
    case CardListSource::Kind::Nothing:
      break;
  }
  return std::string("no card list (") + CardListVariable + " is not set and there is no card list file)";
}

}  // namespace nuvrax
