#include "tests/support/scripted_prompts.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <cstdlib>

namespace scripted_prompts {
namespace {
// The scripted prompts in use; a test that reaches for them without any is
// a fault of the test, not of the window.
ScriptedPrompts& InUse() {
  auto* scripted = dynamic_cast<ScriptedPrompts*>(&CurrentPrompts());
  if (scripted == nullptr) {
    ADD_FAILURE() << "no scripted prompts are in use";
    std::abort();
  }
  return *scripted;
}
}  // namespace

void AnswerNextQuestion(bool yes) { InUse().replies.push_back(yes); }
std::vector<QString>& Questions() { return InUse().questions; }
std::vector<QString>& Errors() { return InUse().errors; }
void AnswerNextDialog(std::optional<QString> path, const QString& pickFilter) {
  InUse().answers.push_back({!path, path.value_or(QString()), pickFilter});
}
std::vector<DialogRun>& DialogRuns() { return InUse().runs; }

void ScriptedPrompts::ShowErrorBox(QWidget*, const QString& message) { errors.push_back(message); }

bool ScriptedPrompts::AskYesNo(QWidget*, const QString& question) {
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

std::optional<QString> ScriptedPrompts::RunFileDialog(QFileDialog& dialog) {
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

}  // namespace scripted_prompts
