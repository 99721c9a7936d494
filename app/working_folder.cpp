/*
 * Remembers how the last folder entered was written, and returns that spelling only while its
 * canonical path equals the process's current directory.
 */
#include "app/working_folder.h"

#include <QDir>
#include <QFileInfo>

namespace {
QString chosen;  // as given to SetWorkingFolder, cleaned
}

QString WorkingFolder() {
  const QString current = QDir::currentPath();
  if (!chosen.isEmpty() && QFileInfo(chosen).canonicalFilePath() == current) return chosen;
  return current;
}

bool SetWorkingFolder(const QString& folder) {
  if (!QDir::setCurrent(folder)) return false;
  chosen = QDir::cleanPath(folder);
  return true;
}
