// The window with Qt's real file dialogs and message boxes (app/prompts_qt.cpp),
// answered from inside their modal loops with the keyboard and the mouse, as a
// person answers them: what the dialogs show, what they leave on screen after
// they close, and what they leave in the user's settings.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QAbstractProxyModel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/card_records.h"
#include "app/mainform.h"
#include "card/save.h"
#include "tests/support/sim_environment.h"

// Lets GoogleTest print texts, and lists of them, in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// Answers the next modal widget of kind W to open, from inside its modal loop.
// Armed before the click that opens it. If none opens, the test fails when the
// answerer is destroyed; if one opens but the answer does not close it, every
// modal widget is closed after a long while so that the test ends instead of
// hanging.
template <typename W>
class Answerer {
 public:
  explicit Answerer(std::function<void(W&)> answer) : answer_(std::move(answer)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
  }
  ~Answerer() {
    timer_.stop();
    EXPECT_TRUE(answered_) << "no " << W::staticMetaObject.className() << " opened";
  }
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

 private:
  // The answer runs from a timer of its own: Qt does not fire a timer again
  // while its handler runs, and this one must go on watching.
  void Poll() {
    if (answered_) {
      if (++polls_ > 2000) {
        ADD_FAILURE() << "the answer left a modal widget open";
        while (QWidget* modal = QApplication::activeModalWidget()) modal->close();
        timer_.stop();
      }
      return;
    }
    QPointer<W> widget = qobject_cast<W*>(QApplication::activeModalWidget());
    if (widget == nullptr || !widget->isVisible()) return;
    answered_ = true;
    QTimer::singleShot(0, widget, [this, widget] { answer_(*widget); });
  }

  std::function<void(W&)> answer_;
  QTimer timer_;
  bool answered_ = false;
  int polls_ = 0;
};

// The names the dialog lists in its folder, once it has listed `known`.
QStringList Listed(QFileDialog& dialog, const QString& known) {
  auto* model = dialog.findChild<QFileSystemModel*>();
  if (model == nullptr) return {};
  const QModelIndex folder = model->index(dialog.directory().absolutePath());
  const auto names = [&] {
    QStringList list;
    for (int row = 0; row < model->rowCount(folder); ++row) list << model->index(row, 0, folder).data().toString();
    return list;
  };
  // The caller looks at what is listed; a listing that never came shows there.
  static_cast<void>(QTest::qWaitFor([&] { return names().contains(known); }, 10000));
  return names();
}

// Where the list view shows a file of the model.
QModelIndex ListIndex(QListView& list, QFileSystemModel& model, const QString& path) {
  const QModelIndex source = model.index(path);
  if (auto* proxy = qobject_cast<QAbstractProxyModel*>(list.model())) return proxy->mapFromSource(source);
  return source;
}

// The name field of Qt's own dialog (the only kind on this platform).
QLineEdit* NameField(QFileDialog& dialog) { return dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")); }

// Types a full path into the name field, waits for the completion list to come
// up with it, and presses Return, as a person who knows where the file is does.
void TypePathAndReturn(QFileDialog& dialog, const QString& path, bool* listShown) {
  QLineEdit* field = NameField(dialog);
  ASSERT_NE(field, nullptr);
  QTest::keyClicks(field, path);
  QAbstractItemView* popup = field->completer() ? field->completer()->popup() : nullptr;
  *listShown = popup != nullptr && QTest::qWaitFor([&] { return popup->isVisible(); }, 10000);
  QTest::keyClick(field, Qt::Key_Return);
}

// Every window on screen besides the main window.
QStringList OtherWindowsShown(QWidget* main) {
  QStringList shown;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget != main && widget->isVisible()) {
      shown << QString::fromLatin1(widget->metaObject()->className()) + " " + widget->objectName();
    }
  }
  return shown;
}

QByteArray Pattern(int seed) {
  QByteArray bytes(0x8000, '\0');
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + seed);
  return bytes;
}

class RealDialogs : public ::testing::Test {
 protected:
  SimEnvironment world_;
  void SetUp() override {
    CardData.clear();
    ASSERT_TRUE(folder_.isValid());
    ASSERT_TRUE(settings_.isValid());
    // Where Qt would keep the user's settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_.path());
    startDir_ = QDir::currentPath();
    QDir::setCurrent(folder_.path());
    world_.AddCard("A");
    window_ = std::make_unique<TMainForm>();
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  void TearDown() override {
    window_.reset();
    QDir::setCurrent(startDir_);
  }

  QString Path(const QString& name) const { return QDir(folder_.path()).filePath(name); }
  void WriteFile(const QString& name, const QByteArray& bytes) {
    QFile file(Path(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }
  QByteArray Image() const { return QByteArray(reinterpret_cast<const char*>(CardData[0].FlashCache.data()), 0x8000); }
  Ui::TMainForm& ui() { return window_->ui; }

  QTemporaryDir folder_;
  QTemporaryDir settings_;
  QString startDir_;
  std::unique_ptr<TMainForm> window_;
};

TEST_F(RealDialogs, ATypedPathLoadsTheFileAndLeavesNothingOnScreen) {
  WriteFile("a.bin", Pattern(1));
  WriteFile("b.bin", Pattern(2));
  for (const QString& name : QStringList{"a.bin", "b.bin"}) {
    QString nameAtOpen = "(not seen)";
    bool listShown = false;
    {
      Answerer<QFileDialog> answer([&](QFileDialog& dialog) {
        ASSERT_NE(NameField(dialog), nullptr);
        nameAtOpen = NameField(dialog)->text();
        TypePathAndReturn(dialog, Path(name), &listShown);
      });
      QTest::mouseClick(ui().LoadFileButton, Qt::LeftButton);
    }
    EXPECT_EQ(nameAtOpen, "") << "the name field starts empty, " << name.toStdString();
    EXPECT_TRUE(listShown) << "the completion list was up when Return was pressed";
    EXPECT_EQ(Image(), Pattern(name == "a.bin" ? 1 : 2)) << name.toStdString();
    EXPECT_TRUE(CardData[0].Log.endsWith("Loaded flash from " + name + ".\r\n")) << CardData[0].Log.toStdString();
    EXPECT_EQ(OtherWindowsShown(window_.get()), QStringList()) << "after loading " << name.toStdString();
  }
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "a popup would take the user's next click";
}

TEST_F(RealDialogs, HoweverAnsweredNoDialogStaysAndNoSettingsAreKept) {
  WriteFile("old.bin", QByteArray(10, 'x'));
  const QByteArray image = Image();

  {  // Escape closes the open dialog.
    Answerer<QFileDialog> answer([](QFileDialog& dialog) { QTest::keyClick(NameField(dialog), Qt::Key_Escape); });
    QTest::mouseClick(ui().LoadFileButton, Qt::LeftButton);
  }
  EXPECT_EQ(OtherWindowsShown(window_.get()), QStringList()) << "after Escape";

  {  // Saving over a file, then saying No to replacing it, then cancelling.
    bool listShown = false;
    Answerer<QFileDialog> answer([&](QFileDialog& dialog) {
      {
        Answerer<QMessageBox> no([](QMessageBox& box) { QTest::mouseClick(box.button(QMessageBox::No), Qt::LeftButton); });
        TypePathAndReturn(dialog, Path("old.bin"), &listShown);
      }
      EXPECT_TRUE(dialog.isVisible()) << "No to replacing leaves the dialog open";
      dialog.reject();
    });
    QTest::mouseClick(ui().SaveFileButton, Qt::LeftButton);
  }
  EXPECT_EQ(OtherWindowsShown(window_.get()), QStringList()) << "after No and Cancel";
  EXPECT_EQ(QFile(Path("old.bin")).size(), 10);

  {  // Saving over a file and saying Yes.
    bool listShown = false;
    Answerer<QFileDialog> answer([&](QFileDialog& dialog) {
      Answerer<QMessageBox> yes([](QMessageBox& box) { QTest::mouseClick(box.button(QMessageBox::Yes), Qt::LeftButton); });
      TypePathAndReturn(dialog, Path("old.bin"), &listShown);
    });
    QTest::mouseClick(ui().SaveFileButton, Qt::LeftButton);
  }
  EXPECT_EQ(OtherWindowsShown(window_.get()), QStringList()) << "after Yes";
  QFile saved(Path("old.bin"));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), image);

  window_.reset();
  EXPECT_EQ(QDir(settings_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList())
      << "nothing kept in the user's settings";
}

TEST_F(RealDialogs, AllFilesListsNamesWithoutADotAndIsRemembered) {
  WriteFile("image.bin", Pattern(3));
  WriteFile("image", Pattern(4));
  QStringList withBinFilter, withAllFiles, atNextRun;
  QString filterAtNextRun;
  {
    Answerer<QFileDialog> answer([&](QFileDialog& dialog) {
      withBinFilter = Listed(dialog, "image.bin");
      auto* filters = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
      ASSERT_NE(filters, nullptr);
      QTest::keyClick(filters, Qt::Key_Down);  // picks "All Files(*.*)" on the closed list
      withAllFiles = Listed(dialog, "image");
      // Picked in the list: a typed name without a dot gets the extension.
      auto* list = dialog.findChild<QListView*>(QStringLiteral("listView"));
      auto* model = dialog.findChild<QFileSystemModel*>();
      ASSERT_TRUE(list != nullptr && model != nullptr);
      const QModelIndex item = ListIndex(*list, *model, dialog.directory().filePath("image"));
      ASSERT_TRUE(item.isValid());
      list->scrollTo(item);
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(item).center());
      QTest::keyClick(list, Qt::Key_Return);
    });
    QTest::mouseClick(ui().LoadFileButton, Qt::LeftButton);
  }
  EXPECT_TRUE(withBinFilter.contains("image.bin")) << withBinFilter.join(", ").toStdString();
  EXPECT_FALSE(withBinFilter.contains("image")) << withBinFilter.join(", ").toStdString();
  EXPECT_TRUE(withAllFiles.contains("image")) << withAllFiles.join(", ").toStdString();
  EXPECT_EQ(Image(), Pattern(4)) << "the file without a dot was loaded";
  EXPECT_TRUE(CardData[0].Log.endsWith("Loaded flash from image.\r\n")) << CardData[0].Log.toStdString();

  {
    Answerer<QFileDialog> answer([&](QFileDialog& dialog) {
      filterAtNextRun = dialog.selectedNameFilter();
      atNextRun = Listed(dialog, "image");
      dialog.reject();
    });
    QTest::mouseClick(ui().LoadFileButton, Qt::LeftButton);
  }
  EXPECT_EQ(filterAtNextRun, "All Files(*.*)");
  EXPECT_TRUE(atNextRun.contains("image")) << atNextRun.join(", ").toStdString();
}

}  // namespace
