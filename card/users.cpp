/*
 * Turns a uid into text through one lookup in the user database, with the bare number standing in
 * whenever that lookup gives no name.
 */
#include "card/users.h"

#include <pwd.h>

namespace {

std::string LoginName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  // getpwuid_r returns 0 with a null result for a uid it does not find, so both are tested.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
  return {};
}

}  // namespace

std::string DescribeUser(uid_t uid) {
  const std::string name = LoginName(uid);
  if (!name.empty()) return name + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

std::string UserToName(uid_t uid) {
  const std::string name = LoginName(uid);
  return name.empty() ? std::to_string(uid) : name;
}

bool NamesUser(const std::string& given, uid_t uid) {
  return !given.empty() && (given == LoginName(uid) || given == std::to_string(uid));
}
