// Loading an image file: the fuzz input is the whole file. A load gives
// exactly the file's first 32768 bytes, or fails and leaves the image as it
// was.
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "frontend/image_file.h"
#include "frontend/user_error.h"
#include "fuzz/require.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One folder per run, removed at exit.
  static const TempFolder scratch("image-file-fuzz");
  const fs::path file = scratch.path() / "image.bin";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Require(out.good(), "cannot write the scratch file");
  }

  // The image starts as the complement of the file, so that any byte copied
  // from a file that is too short shows.
  TFlashBuf image;
  for (size_t i = 0; i < image.size(); ++i) image[i] = i < size ? static_cast<uint8_t>(~data[i]) : 0xA5;
  const TFlashBuf before = image;

  try {
    LoadImageFile(QString::fromStdString(file.string()), image);
    Require(size >= image.size(), "a file shorter than the image was loaded");
    Require(std::memcmp(image.data(), data, image.size()) == 0, "the image is not the file's first 32768 bytes");
  } catch (const UserError& error) {
    Require(size < image.size(), "a file long enough was refused");
    Require(std::strcmp(error.what(), "Stream read error") == 0, "a short file is not a read error");
    Require(image == before, "a failed load changed the image");
  }
  return 0;
}
