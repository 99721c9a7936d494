// Image files as the command line takes them: exactly 32768 bytes, "-" for
// standard input or output, and "{}" in a name replaced by the card number so
// that several cards can each have their own file.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "card/flash_image.h"

// The file as a message names it: "-" is "the image on standard input" (write
// and verify read it there), and a byte of the name that is not UTF-8 shows
// as \xFF.
QString ImageSource(const QString& file);

// The file as JSON and messages give it: "-" as it is, a byte that is not
// UTF-8 as \xFF (JSON holds text only).
QString ShownFile(const QString& file);

// `pattern` with every "{}" replaced by the card number.
QString FileForCard(const QString& pattern, int32_t card);

// Reads a file of exactly 32768 bytes; anything else sets `problem` and leaves
// `image` as it was.
bool LoadExactImage(const QString& path, TFlashBuf& image, QString& problem);

// Writes the image atomically (a temporary file renamed into place), or to
// standard output for "-".
bool SaveImage(const QString& path, const TFlashBuf& image, QString& problem);

// One image and the file it goes to, for SaveImages.
struct ImageToSave {
  QString path;
  const TFlashBuf* image = nullptr;
};

// Saves each image as SaveImage does, several files at once: each file is
// flushed to the disk before it takes its name, and the disk takes the
// flushes of several files in about the time of one. Returns, in the order
// given, an empty text for each file saved and the problem of each that was
// not. Standard output ("-") is written on the calling thread, last.
std::vector<QString> SaveImages(const std::vector<ImageToSave>& images);
