// The card list: a drop-down list whose closed box shows the selected entry
// cut short with an ellipsis when it is wider than the box, so that a long
// card name neither widens the window nor runs off the edge unmarked.
#pragma once

#include <QComboBox>

class ElidingComboBox : public QComboBox {
 public:
  using QComboBox::QComboBox;

  // The text the closed box shows for the selected entry.
  QString ShownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};
