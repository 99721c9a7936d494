// Image files as the command line takes them: exactly 32768 bytes, "-" for
// standard input or output, and "{}" in a name replaced by the card number so
// that several cards can each have their own file.
#pragma once

#include <QString>
#include <cstdint>

#include "card/flash_image.h"

// `pattern` with every "{}" replaced by the card number.
QString FileForCard(const QString& pattern, int32_t card);

// Reads a file of exactly 32768 bytes; anything else sets `problem` and leaves
// `image` as it was.
bool LoadExactImage(const QString& path, TFlashBuf& image, QString& problem);

// Writes the image atomically (a temporary file renamed into place), or to
// standard output for "-".
bool SaveImage(const QString& path, const TFlashBuf& image, QString& problem);
