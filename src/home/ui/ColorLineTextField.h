#pragma once
// The home window's address field: a field that centres its text vertically and, when it
// takes the focus, draws its insertion point in the accent blue.
#include <QColor>

#include "views/TextCells.h"

namespace pivra::home {

class ColorLineTextField : public views::VerticallyCenteredTextFieldCell {
  Q_OBJECT
 public:
  explicit ColorLineTextField(QWidget* parent = nullptr);
  // The colour the insertion point is drawn in (the field draws it in its text colour).
  QColor insertionPointColor() const { return insertionPointColor_; }
  void setInsertionPointColor(const QColor& color);

 protected:
  void focusInEvent(QFocusEvent* event) override;

 private:
  QColor insertionPointColor_;
};

}  // namespace pivra::home
