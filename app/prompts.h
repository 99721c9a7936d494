// The window's modal conversations with the user: the error box, the yes/no
// question and the file dialogs. The window reaches them through the prompts
// in use: Qt's boxes and dialogs, unless something (a test answering them
// itself) has put others in their place for a while.
#pragma once

#include <QString>
#include <optional>

class QFileDialog;
class QWidget;

class Prompts {
 public:
  virtual ~Prompts() = default;

  // Shows `message` in a modal box with an OK button and an error icon.
  virtual void ShowErrorBox(QWidget* owner, const QString& message);

  // Asks `question` in a modal box with Yes and No buttons; true for Yes.
  virtual bool AskYesNo(QWidget* owner, const QString& question);

  // Runs the dialog modally; the chosen file's full path, or nothing when the
  // user cancelled.
  virtual std::optional<QString> RunFileDialog(QFileDialog& dialog);
};

// The prompts in use: Qt's own unless a UsePrompts is alive.
Prompts& CurrentPrompts();

// Puts `prompts` in use for its own lifetime, then gives back the ones before.
class UsePrompts {
 public:
  explicit UsePrompts(Prompts& prompts);
  ~UsePrompts();
  UsePrompts(const UsePrompts&) = delete;
  UsePrompts& operator=(const UsePrompts&) = delete;

 private:
  Prompts* previous_;
};

inline void ShowErrorBox(QWidget* owner, const QString& message) { CurrentPrompts().ShowErrorBox(owner, message); }
inline bool AskYesNo(QWidget* owner, const QString& question) { return CurrentPrompts().AskYesNo(owner, question); }
inline std::optional<QString> RunFileDialog(QFileDialog& dialog) { return CurrentPrompts().RunFileDialog(dialog); }
