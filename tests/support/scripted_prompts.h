// Prompts that a test answers: error boxes and questions are recorded instead
// of shown, and file dialogs take the answers the test has queued. A
// ScriptedPrompts is in use for its lifetime; the functions below reach the
// one in use.
#pragma once

#include <QString>
#include <deque>
#include <optional>
#include <vector>

#include "app/prompts.h"

namespace scripted_prompts {

struct DialogRun {
  QString title;
  QString directory;  // the folder the dialog opened in
  QString fileName;   // the name field's text when it opened
  QString nameFilter; // the filter entry selected when it opened
};

class ScriptedPrompts : public Prompts {
 public:
  ScriptedPrompts() : use_(*this) {}

  void ShowErrorBox(QWidget* owner, const QString& message) override;
  bool AskYesNo(QWidget* owner, const QString& question) override;
  std::optional<QString> RunFileDialog(QFileDialog& dialog) override;

  struct Answer {
    bool cancel;
    QString path;
    QString filter;
  };
  std::vector<QString> errors;
  std::deque<Answer> answers;
  std::vector<DialogRun> runs;
  std::deque<bool> replies;
  std::vector<QString> questions;

 private:
  UsePrompts use_;
};

// Messages that would have been shown, in order.
std::vector<QString>& Errors();
// The answer to the next yes/no question.
void AnswerNextQuestion(bool yes);
// The yes/no questions that were asked, in order.
std::vector<QString>& Questions();
// The answer for the next dialog: a full path, or nothing to cancel it; and,
// when given, the filter entry the user picks in it before answering.
void AnswerNextDialog(std::optional<QString> path, const QString& pickFilter = QString());
// The dialogs that ran, in order.
std::vector<DialogRun>& DialogRuns();

}  // namespace scripted_prompts
