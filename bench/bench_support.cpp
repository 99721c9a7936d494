#include "bench/bench_support.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace bench {

std::string ConfigureSimulatedCards(const std::string& entries) {
  static std::string folder;
  std::string pattern = (std::filesystem::temp_directory_path() / "quillfer-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  std::string text = entries;
  for (size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at)) {
    text.replace(at, 2, folder);
    at += folder.size();
  }
  setenv("NUVRAX_CARDS", text.c_str(), 1);
  // Journals of saves and the cards' locks go here too, never into the real
  // home nor the machine's folders.
  setenv("XDG_STATE_HOME", (folder + "/state").c_str(), 1);
  setenv("QUILLFERFLASH_STATE_DIR", (folder + "/state/quillferflash").c_str(), 1);
  setenv("QUILLFERFLASH_LOCK_DIR", (folder + "/locks").c_str(), 1);
  return folder;
}

}  // namespace bench
