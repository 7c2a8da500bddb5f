/*
 * Colours the insertion point through the palette's Text role, so the typed text changes colour
 * with it; taking the focus sets the accent, and losing it does not set the old colour back.
 */
#include "home/ui/ColorLineTextField.h"

namespace pivra::home {

namespace {
const QColor kAccent(55, 114, 251);
}

ColorLineTextField::ColorLineTextField(QWidget* parent) : views::VerticallyCenteredTextFieldCell(parent) {
  insertionPointColor_ = palette().color(QPalette::Text);
}

void ColorLineTextField::setInsertionPointColor(const QColor& color) {
  insertionPointColor_ = color;
  QPalette p = palette();
  p.setColor(QPalette::Text, color);
  setPalette(p);
}

void ColorLineTextField::focusInEvent(QFocusEvent* event) {
  views::VerticallyCenteredTextFieldCell::focusInEvent(event);
  setInsertionPointColor(kAccent);
}

}  // namespace pivra::home
