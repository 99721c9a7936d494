// The window's modal conversations with the user: the error box, the yes/no
// question and the file dialogs. They live behind these functions so that a test binary can link
// answers in place of prompts_qt.cpp.
#pragma once

#include <QString>
#include <optional>

class QFileDialog;
class QWidget;

// Shows `message` in a modal box with an OK button and an error icon.
void ShowErrorBox(QWidget* owner, const QString& message);

// Asks `question` in a modal box with Yes and No buttons; true for Yes.
bool AskYesNo(QWidget* owner, const QString& question);

// Runs the dialog modally; the chosen file's full path, or nothing when the
// user cancelled.
std::optional<QString> RunFileDialog(QFileDialog& dialog);
