#pragma once
// Text fields that centre their text vertically. Where the system sets a cell on a text field,
// these are the fields themselves: each applies its centring rule to the rectangle its text is
// drawn and edited in (through the field's text margins), so the caret sits where the text is.

#include <QLineEdit>
#include <QRectF>

namespace pivra::views {

// The natural height of a one-line cell with `font`.
double cellHeightForFont(const QFont& font);

class VerticalTextFieldCell : public QLineEdit {
  Q_OBJECT
 public:
  explicit VerticalTextFieldCell(QWidget* parent = nullptr);
  // The text rectangle (top-left origin) for the field's bounds; applied at every resize and
  // font change.
  virtual QRectF drawingRectForBounds(const QRectF& bounds) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void applyRect();
};

class VerticallyCenteredTextFieldCell : public VerticalTextFieldCell {
  Q_OBJECT
 public:
  using VerticalTextFieldCell::VerticalTextFieldCell;
  QRectF drawingRectForBounds(const QRectF& bounds) const override;
};

class NSTextFieldCenter : public QLineEdit {
  Q_OBJECT
 public:
  explicit NSTextFieldCenter(QWidget* parent = nullptr);
  // (x + 8, y, w, h) inset vertically so the font's bounding height is centred.
  QRectF adjustedFrameToVerticallyCenterText(const QRectF& frame) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void applyRect();
};

}  // namespace pivra::views
