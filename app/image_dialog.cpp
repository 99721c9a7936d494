#include "app/image_dialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QSettings>

#include "app/prompts.h"
#include "app/working_folder.h"

namespace {

const QString ImageFilter = QStringLiteral("Binary Raw Files(*.bin)");
const QString AllFilesFilter = QStringLiteral("All Files(*.*)");

// Qt's own file dialog keeps its history, last folder and sidebar in the
// user's settings (QtProject.conf), reads them back in the next run, and
// cannot be told not to. The utility keeps nothing between runs, so the
// user's settings are looked for where no file can be: reads find nothing and
// writes fail without a word. This holds for every QSettings in the process.
void KeepNoDialogSettings() {
  const QString nowhere = QStringLiteral("/dev/null");
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, nowhere);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, nowhere);
}

// On this system "*.*" matches only names with a dot, while "All Files(*.*)"
// promises every file. While that entry is chosen, Qt's own dialog lists every
// name; a platform dialog has no list of ours to reach. A name typed without
// a dot still gets the default extension: such a file is opened by picking it
// in the list.
void ListEveryFileForAllFiles(QFileDialog& dialog) {
  if (dialog.selectedNameFilter() != AllFilesFilter) return;
  if (auto* model = dialog.findChild<QFileSystemModel*>()) model->setNameFilters({});
}

// Qt's own dialog can be accepted by Return while its name field's completion
// list is shown; the list then stays on screen after the dialog has gone,
// since the dialog is kept, and takes the user's next click. Nothing of a
// dialog outlives its run.
void CloseWhatTheDialogLeftOpen(QFileDialog& dialog) {
  for (QCompleter* completer : dialog.findChildren<QCompleter*>()) {
    if (QAbstractItemView* popup = completer->popup(); popup->isVisible()) popup->hide();
  }
  for (QWidget* widget : dialog.findChildren<QWidget*>()) {
    if (widget->isWindow() && widget->isVisible()) widget->hide();
  }
}

}  // namespace

QFileDialog* NewImageDialog(QWidget* owner, ImageDialog kind) {
  KeepNoDialogSettings();
  auto* dialog = new QFileDialog(owner);
  dialog->setObjectName(kind == ImageDialog::Open ? QStringLiteral("OpenEm") : QStringLiteral("SaveEm"));
  dialog->setWindowTitle(kind == ImageDialog::Open ? QStringLiteral("Open Flash Binary\u2026")
                                                   : QStringLiteral("Save Flash Binary\u2026"));
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setDefaultSuffix(QStringLiteral("bin"));
  dialog->setNameFilters({ImageFilter, AllFilesFilter});
  dialog->selectNameFilter(ImageFilter);
  if (kind == ImageDialog::Open) {
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);  // only an existing file is accepted
  } else {
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, false);  // replacing a file needs a yes
  }
  // Queued: the dialog applies the entry's own patterns when the user picks it.
  QObject::connect(
      dialog, &QFileDialog::filterSelected, dialog, [dialog] { ListEveryFileForAllFiles(*dialog); },
      Qt::QueuedConnection);
  return dialog;
}

std::optional<QString> ChooseImageFile(QFileDialog& dialog) {
  const QString filter = dialog.selectedNameFilter();
  dialog.setDirectory(WorkingFolder());
  ListEveryFileForAllFiles(dialog);
  // selectFile() ignores an empty name, so the name field of Qt's own dialog
  // is emptied directly; a platform dialog is never given a name to begin with.
  if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->clear();
  const std::optional<QString> chosen = RunFileDialog(dialog);
  CloseWhatTheDialogLeftOpen(dialog);
  if (!chosen) {
    dialog.selectNameFilter(filter);
    ListEveryFileForAllFiles(dialog);
    return std::nullopt;
  }
  const QString path = QFileInfo(*chosen).absoluteFilePath();
  SetWorkingFolder(QFileInfo(path).absolutePath());
  return path;
}
