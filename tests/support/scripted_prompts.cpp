#include "tests/support/scripted_prompts.h"

#include <gtest/gtest.h>

#include <QFileDialog>
#include <deque>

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
}  // namespace

std::vector<QString>& Errors() { return errors; }
void AnswerNextDialog(std::optional<QString> path, const QString& pickFilter) {
  answers.push_back({!path, path.value_or(QString()), pickFilter});
}
std::vector<DialogRun>& DialogRuns() { return runs; }

void Reset() {
  errors.clear();
  answers.clear();
  runs.clear();
}

}  // namespace scripted_prompts

using namespace scripted_prompts;

void ShowErrorBox(QWidget*, const QString& message) { errors.push_back(message); }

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
