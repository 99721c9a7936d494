#include "app/eliding_combo.h"

#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace {
// The style draws the label one pixel in from each side of the edit field.
constexpr int LabelInset = 2;
}

QString ElidingComboBox::ShownText() const {
  QStyleOptionComboBox option;
  initStyleOption(&option);
  const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  return fontMetrics().elidedText(option.currentText, Qt::ElideRight, field.width() - LabelInset);
}

// As QComboBox paints itself, with the label's text elided.
void ElidingComboBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  painter.setPen(palette().color(QPalette::Text));
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  option.currentText = ShownText();
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}
