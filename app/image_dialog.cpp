#include "app/image_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

#include "app/prompts.h"

namespace {
const QStringList ImageFilters = {QStringLiteral("Binary Raw Files(*.bin)"), QStringLiteral("All Files(*.*)")};
}

QFileDialog* NewImageDialog(QWidget* owner, ImageDialog kind) {
  auto* dialog = new QFileDialog(owner);
  dialog->setObjectName(kind == ImageDialog::Open ? QStringLiteral("OpenEm") : QStringLiteral("SaveEm"));
  dialog->setWindowTitle(kind == ImageDialog::Open ? QStringLiteral("Open Flash Binary\u2026")
                                                   : QStringLiteral("Save Flash Binary\u2026"));
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setDefaultSuffix(QStringLiteral("bin"));
  dialog->setNameFilters(ImageFilters);
  dialog->selectNameFilter(ImageFilters.first());
  if (kind == ImageDialog::Open) {
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);  // only an existing file is accepted
  } else {
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, false);  // replacing a file needs a yes
  }
  return dialog;
}

std::optional<QString> ChooseImageFile(QFileDialog& dialog) {
  const QString filter = dialog.selectedNameFilter();
  dialog.setDirectory(QDir::currentPath());
  // selectFile() ignores an empty name, so the name field of Qt's own dialog
  // is emptied directly; a platform dialog is never given a name to begin with.
  if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->clear();
  const std::optional<QString> chosen = RunFileDialog(dialog);
  if (!chosen) {
    dialog.selectNameFilter(filter);
    return std::nullopt;
  }
  const QString path = QFileInfo(*chosen).absoluteFilePath();
  QDir::setCurrent(QFileInfo(path).absolutePath());
  return path;
}
