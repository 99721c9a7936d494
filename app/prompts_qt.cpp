#include <QFileDialog>
#include <QMessageBox>

#include "app/error_display.h"
#include "app/prompts.h"

// Messages quote card names, file names and lock holders, which come from
// outside the program: a box shows them as they are, never as markup.
void ShowErrorBox(QWidget* owner, const QString& message) {
  QMessageBox box(QMessageBox::Critical, ApplicationTitle, message, QMessageBox::Ok, owner);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool AskYesNo(QWidget* owner, const QString& question) {
  QMessageBox box(QMessageBox::Question, ApplicationTitle, question, QMessageBox::Yes | QMessageBox::No, owner);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

std::optional<QString> RunFileDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first();
}
