// main() for tests that drive the real window: Qt's offscreen platform unless
// the caller chose another, one QApplication, and no writes to the real home.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "card/card_lock.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QStandardPaths::setTestModeEnabled(true);
  // The cards' locks in a folder of this run's own, not beside real cards'.
  QTemporaryDir locks;
  if (!locks.isValid()) return 1;
  qputenv(CardLockFolderVariable, QFile::encodeName(locks.path()));
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
