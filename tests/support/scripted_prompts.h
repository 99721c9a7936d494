// A stand-in for app/prompts_qt.cpp: error boxes are recorded instead of
// shown, and file dialogs take the answers a test has queued.
#pragma once

#include <QString>
#include <optional>
#include <vector>

namespace scripted_prompts {

struct DialogRun {
  QString title;
  QString directory;  // the folder the dialog opened in
  QString fileName;   // the name field's text when it opened
  QString nameFilter; // the filter entry selected when it opened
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
void Reset();

}  // namespace scripted_prompts
