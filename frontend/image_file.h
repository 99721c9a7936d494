// The raw image file: the 32768 bytes of the image and nothing else.
#pragma once

#include <QString>

#include "card/flash_image.h"

// Reads the first 32768 bytes of the file at the full path into image. A file
// that cannot be opened throws UserError "Cannot open file "PATH". REASON"; so
// does anything but a regular file (a directory, a FIFO, a device), which is
// refused before it is opened, so nothing can block or be set off by opening
// it. A shorter file or a failed read throws "Stream read error". On any
// failure image is left as it was.
void LoadImageFile(const QString& path, TFlashBuf& image);

// Writes the 32768 bytes of image to the file at the full path, replacing it.
// The bytes go to a temporary file in the same folder, which takes the
// target's place only once all of them are written, so a failed save leaves
// an existing file as it was. A target that cannot be created or replaced
// (missing or write-protected folder, read-only file, directory, anything but
// a regular file) throws "Cannot create file "PATH". REASON"; a failed write
// throws "Stream write error".
void SaveImageFile(const QString& path, const TFlashBuf& image);
