#include "tests/support/scripted_prompts.h"

#include <gtest/gtest.h>

#include <QFileDialog>
#include <deque>

#include <QApplication>
#include <QCursor>

#include "app/prompts.h"

namespace scripted_prompts {
namespace {
std::vector<QString> errors;
struct Answer {
  bool cancel;
  QString path;
  QString filter;
};
std::deque<Answer> answers;
std::vector<DialogRun> runs;
std::deque<bool> replies;
std::vector<QString> questions;
}  // namespace

void AnswerNextQuestion(bool yes) { replies.push_back(yes); }
std::vector<QString>& Questions() { return questions; }

std::vector<QString>& Errors() { return errors; }
void AnswerNextDialog(std::optional<QString> path, const QString& pickFilter) {
  answers.push_back({!path, path.value_or(QString()), pickFilter});
}
std::vector<DialogRun>& DialogRuns() { return runs; }

void Reset() {
  errors.clear();
  answers.clear();
  runs.clear();
  replies.clear();
  questions.clear();
}

}  // namespace scripted_prompts

using namespace scripted_prompts;

void ShowErrorBox(QWidget*, const QString& message) { errors.push_back(message); }

bool AskYesNo(QWidget*, const QString& question) {
  questions.push_back(question);
  const QCursor* cursor = QApplication::overrideCursor();
  EXPECT_TRUE(cursor == nullptr || cursor->shape() != Qt::WaitCursor) << "a question asked under the busy cursor";
  if (replies.empty()) {
    ADD_FAILURE() << "a question was asked that the test did not expect: " << question.toStdString();
    return false;
  }
  const bool yes = replies.front();
  replies.pop_front();
  return yes;
}

std::optional<QString> RunFileDialog(QFileDialog& dialog) {
  // With an empty name field, a dialog reports its folder as the selection.
  const QString folder = dialog.directory().absolutePath();
  const QStringList chosen = dialog.selectedFiles();
  const QString name = chosen.isEmpty() || QFileInfo(chosen.first()).absoluteFilePath() == folder
                           ? QString()
                           : QFileInfo(chosen.first()).fileName();
  runs.push_back({dialog.windowTitle(), folder, name, dialog.selectedNameFilter()});
  if (answers.empty()) {
    ADD_FAILURE() << "a file dialog ran that the test did not expect";
    return std::nullopt;
  }
  const Answer answer = answers.front();
  answers.pop_front();
  if (!answer.filter.isEmpty()) dialog.selectNameFilter(answer.filter);
  if (answer.cancel) return std::nullopt;
  dialog.selectFile(answer.path);  // as a real dialog holds the file chosen in it
  return answer.path;
}
