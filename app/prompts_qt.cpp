#include <QFileDialog>
#include <QMessageBox>

#include "app/error_display.h"
#include "app/prompts.h"

// Messages quote card names, file names and lock holders, which come from
// outside the program: a box shows them as they are, never as markup.
void Prompts::ShowErrorBox(QWidget* owner, const QString& message) {
  QMessageBox box(QMessageBox::Critical, ApplicationTitle, message, QMessageBox::Ok, owner);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool Prompts::AskYesNo(QWidget* owner, const QString& question) {
  QMessageBox box(QMessageBox::Question, ApplicationTitle, question, QMessageBox::Yes | QMessageBox::No, owner);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

std::optional<QString> Prompts::RunFileDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first();
}

namespace {
// Only the window's thread shows prompts, so no lock guards the pointer.
Prompts* inUse = nullptr;
}  // namespace

Prompts& CurrentPrompts() {
  static Prompts qtPrompts;
  return inUse != nullptr ? *inUse : qtPrompts;
}

UsePrompts::UsePrompts(Prompts& prompts) : previous_(inUse) { inUse = &prompts; }
UsePrompts::~UsePrompts() { inUse = previous_; }
