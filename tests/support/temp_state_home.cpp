// Linked into every test binary that saves to a card: the journals of its
// saves and the cards' locks go to a fresh temporary folder, never into the
// real home nor the machine's folders (which exist where the package is
// installed). It sets QUILLFERFLASH_STATE_DIR, QUILLFERFLASH_LOCK_DIR,
// XDG_STATE_HOME and HOME before main() runs and removes the folder at exit.
#include <cstdlib>
#include <string>

#include "tests/support/temp_folder.h"

namespace {

struct TempStateHome {
  TempStateHome() {
    setenv("XDG_STATE_HOME", (folder + "/state").c_str(), 1);
    setenv("HOME", (folder + "/home").c_str(), 1);
    // Where the user's own folder would be, so that paths read alike either way.
    setenv("QUILLFERFLASH_STATE_DIR", (folder + "/state/quillferflash").c_str(), 1);
    setenv("QUILLFERFLASH_LOCK_DIR", (folder + "/locks").c_str(), 1);
  }
  const TempFolder temp{"state-home"};
  const std::string folder = temp.path().string();
};

const TempStateHome home;

}  // namespace
