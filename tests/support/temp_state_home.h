// The journals of a test program's saves, its cards' locks and its history go
// to a fresh temporary folder, never into the real home nor the machine's
// folders (which exist where the package is installed). A test program's
// main() makes one before the tests run; the folder goes with it.
#pragma once

#include <cstdlib>
#include <string>

#include "tests/support/temp_folder.h"

class TempStateHome {
 public:
  TempStateHome() {
    setenv("XDG_STATE_HOME", (folder_ + "/state").c_str(), 1);
    setenv("HOME", (folder_ + "/home").c_str(), 1);
    // Where the user's own folder would be, so that paths read alike either way.
    setenv("QUILLFERFLASH_STATE_DIR", (folder_ + "/state/quillferflash").c_str(), 1);
    setenv("QUILLFERFLASH_LOCK_DIR", (folder_ + "/locks").c_str(), 1);
  }

 private:
  const TempFolder temp_{"state-home"};
  const std::string folder_ = temp_.path().string();
};
