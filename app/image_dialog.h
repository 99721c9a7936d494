// The open and save dialogs for image files. Each is made once and kept for
// the window's life, so it remembers the filter entry last chosen in it.
#pragma once

#include <QString>
#include <optional>

class QFileDialog;
class QWidget;

enum class ImageDialog { Open, Save };

QFileDialog* NewImageDialog(QWidget* owner, ImageDialog kind);

// Runs the dialog in the current working directory with an empty name field.
// When the user confirms, the working directory becomes the chosen file's
// folder and the file's full path is returned; a cancelled run changes nothing,
// not even the dialog's filter entry.
std::optional<QString> ChooseImageFile(QFileDialog& dialog);
