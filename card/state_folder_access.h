// Making files in a state folder (state_folders.h): getting the folder ready,
// the mode of the files, and messages that tell a user what to do when the
// folder is not theirs to write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "card/state_folders.h"

// Gets `folder` ready for a new file. The machine's folder must be there (the
// package makes it, with its group and mode; the program never makes it).
// Another folder is created when missing, with any missing parents, each
// with mode 0700, and the parent of each new folder is flushed, so that a
// first journal does not vanish with its folder in a power cut. Returns 0, or
// the system error code with `problem` naming the folder (`noun`: "state
// folder", "lock folder"). A parent that could not be flushed is no error:
// `warning` then says so, and is empty otherwise.
uint32_t PrepareStateFolder(const StateFolder& folder, const char* noun, std::string& problem,
                            std::string& warning);

// The mode of a file made in `folder`, whatever the umask: 0660 where a
// group shares the folder (the machine's, or one named by a variable), so that
// every member can use it; 0600 in a user's own.
mode_t StateFileMode(const StateFolder& folder);

// The message for `code`, from making a file in `folder` with `action` ("write
// a journal", "create a lock file"). When a shared folder refuses this user:
// "the state folder F is not writable for this user: add the user to the group
// G ..."; otherwise "cannot ACTION in F: REASON".
std::string StateFolderError(const StateFolder& folder, const char* noun, const std::string& action,
                             uint32_t code);

// Why this user cannot make files in `folder` (a missing machine folder, or
// one the user may not write), or empty. A missing folder of the user's own,
// or one named by a variable, is no problem: it is made when needed.
std::string StateFolderProblem(const StateFolder& folder, const char* noun);
