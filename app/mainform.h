// The utility's one window. Its handlers are named after the control and the
// event they answer; each acts on the card selected in CardCombo and reports
// through AppendLog and SetUnsaved.
#pragma once

#include <QWidget>
#include <optional>

#include "card/save.h"
#include "ui_mainform.h"

class QFileDialog;

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  explicit TMainForm(QWidget* parent = nullptr);

  Ui::TMainForm ui;  // the controls, by their names in mainform.ui

  // Card list and first read, and the card logs (mainform.cpp)
  void FormCreate();
  void CardComboChange();
  void LoadCardButtonClick();

  // Card programming (mainform_card_commands.cpp)
  void EnableEraseButtonClick();
  void SaveCardButtonClick();

  // Image files (mainform_file_commands.cpp)
  void LoadFileButtonClick();
  void SaveFileButtonClick();

  // Byte editor (mainform_byte_editor.cpp)
  void OffsetEditChange();
  void ReadButtonClick();
  void WriteButtonClick();

  QFileDialog* const OpenEm;
  QFileDialog* const SaveEm;

 private:
  void AppendLog(int card, const QString& text);
  void SetUnsaved(int card, bool value);

  void ShowLog(int card);
  void ShowLibraryMessages();
  template <typename Signal>
  void Bind(const typename QtPrivate::FunctionPointer<Signal>::Object* sender, Signal signal,
            void (TMainForm::*handler)());

  // The listed cards' erase permissions, from the card list's reading in
  // FormCreate to the window's end.
  std::optional<ErasePermissionsScope> erasePermissions_;
  bool starting_ = false;  // FormCreate is running: the window is not shown yet
  int shownLog_ = -1;  // the card whose log LogMemo holds, untouched since it was shown
};
