// Which folders hold the cards' state: the journals of saves (journal.h)
// and the cards' lock files (card_lock.h). A save's journal and a card's lock
// belong to the machine, not to one user: root and every user who may use the
// cards must find the same ones, or one user's interrupted save is invisible
// to the next and two users lock two different files for one card.
//
// Where the package is installed (its tmpfiles.d entry, which makes the
// folders, is there), the machine's folders are used: journals in /var/lib/quillferflash, kept across
// reboots, and locks in /run/quillferflash, cleared at boot; the package makes
// both with mode 2770, owned by root and the group quillfer, so that root and
// the members of that group, and nobody else, make files there. A build run
// from its tree on a machine without the package keeps its state in the
// user's own folders instead: journals in $XDG_STATE_HOME/quillferflash (or
// ~/.local/state/quillferflash), locks in $XDG_RUNTIME_DIR/quillferflash, or
// with the journals when XDG_RUNTIME_DIR is not set; never a folder that
// every user may write. QUILLFERFLASH_STATE_DIR and QUILLFERFLASH_LOCK_DIR
// name other folders (tests, a second install); relative or empty values of
// any of these variables are ignored.
#pragma once

#include <string>

enum class FolderKind {
  None,     // no folder can be worked out (no variable gives an absolute path)
  Machine,  // made by the package; shared by root and the machine's group
  Named,    // named by QUILLFERFLASH_STATE_DIR or QUILLFERFLASH_LOCK_DIR
  User,     // the user's own, private
};

struct StateFolder {
  std::string path;  // empty with FolderKind::None
  FolderKind kind = FolderKind::None;
  std::string source;  // what gave the path: a variable's name, or "the machine"
};

struct StateFolders {
  StateFolder journals;
  StateFolder locks;
};

// The variables that choose the folders, as getenv gives them (nullptr when unset).
struct StateEnvironment {
  const char* stateDir = nullptr;  // QUILLFERFLASH_STATE_DIR
  const char* lockDir = nullptr;   // QUILLFERFLASH_LOCK_DIR
  const char* xdgStateHome = nullptr;
  const char* home = nullptr;
  const char* xdgRuntimeDir = nullptr;
};

inline constexpr const char* StateFolderVariable = "QUILLFERFLASH_STATE_DIR";
inline constexpr const char* LockFolderVariable = "QUILLFERFLASH_LOCK_DIR";

// The machine's folders and group, as the package makes them (set once, in
// cmake/Install.cmake, for the code and the package alike).
extern const char* const MachineStateFolder;
extern const char* const MachineLockFolder;
extern const char* const MachineGroup;
// The package's file whose presence tells that the machine's folders are in
// force: its tmpfiles.d entry. Not the state folder, which a purge keeps while
// it holds journals of saves that never finished.
extern const char* const MachineFolderMarker;

// The folders for these variables, on a machine where the package is
// installed or not.
StateFolders PickStateFolders(const StateEnvironment& environment, bool machineInstalled);

// The folders the system gives this process: its environment variables, and
// whether the package is installed (MachineFolderMarker exists; anything by
// that name counts, so that a broken install fails loudly instead of quietly
// splitting users apart).
StateFolders SystemStateFolders();

// The folders in use now: those of the card environment in use, which are the
// system's in a program (card_environment.h).
StateFolders CurrentStateFolders();

// "PATH (WHERE FROM)", for a person: the path and what chose it.
std::string DescribeStateFolder(const StateFolder& folder);
