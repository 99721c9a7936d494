// The users of the machine as the card code names them: the writer of a
// journal (the owner of its file), the keeper of an image, the user a history
// row names. Each travels as its uid and becomes a name only where it is
// shown or compared with what a person typed.
#pragma once

#include <sys/types.h>

#include <string>

// A user as shown to people: "alice (uid 1001)", or "uid 1001" for a number
// with no name.
std::string DescribeUser(uid_t uid);

// The user's login name, or the number when it has none: what --written-by
// takes, and the user a history row names.
std::string UserToName(uid_t uid);

// Whether `given` (a login name or a number, as a person types it) is the user `uid`.
bool NamesUser(const std::string& given, uid_t uid);
