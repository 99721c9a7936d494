#include <QFileDialog>
#include <QMessageBox>

#include "app/error_display.h"
#include "app/prompts.h"

void ShowErrorBox(QWidget* owner, const QString& message) {
  QMessageBox box(QMessageBox::Critical, ApplicationTitle, message, QMessageBox::Ok, owner);
  box.exec();
}

bool AskYesNo(QWidget* owner, const QString& question) {
  QMessageBox box(QMessageBox::Question, ApplicationTitle, question, QMessageBox::Yes | QMessageBox::No, owner);
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

std::optional<QString> RunFileDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first();
}
