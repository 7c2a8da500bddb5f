/*
 * Centres a line edit's text by turning a centring rule's rectangle into text margins. Each field
 * computes that rectangle from its bounds and its font's height, using the shared geometry
 * functions, and applies it after every resize and font change. The first two classes share this
 * path and differ only in their rule; the third has its own.
 */
#include "views/TextCells.h"

#include <QEvent>
#include <QFontMetricsF>

#include <cmath>

#include "views/core/ViewGeometry.h"

namespace pivra::views {
namespace {

Rect toRect(const QRectF& r) { return {r.x(), r.y(), r.width(), r.height()}; }
QRectF toQRect(const Rect& r) { return {r.x, r.y, r.width, r.height}; }

// The centring rules are symmetric, so they read the same with either origin; the margins
// turn the rule's rectangle into what the field draws and edits in.
void applyMargins(QLineEdit* field, const QRectF& textRect) {
  const QRect r = field->rect();
  int left = static_cast<int>(std::lround(textRect.left() - r.left()));
  int top = static_cast<int>(std::lround(textRect.top() - r.top()));
  // QRect's bottom() is top + height - 1, hence the + 1. In a field 30 high, a text rectangle from
  // 6 to 24 gives margins of 6 above and 6 below.
  int bottom = static_cast<int>(std::lround(r.bottom() + 1 - textRect.bottom()));
  // A text rectangle larger than the field would give negative margins; they become 0. The right
  // margin stays 0 whatever the rule's width.
  field->setTextMargins(std::max(0, left), std::max(0, top), 0, std::max(0, bottom));
}

}  // namespace

double cellHeightForFont(const QFont& font) {
  // One line of text with the field's 1-pixel inner margin above and below.
  return std::ceil(QFontMetricsF(font).height()) + 2;
}

VerticalTextFieldCell::VerticalTextFieldCell(QWidget* parent) : QLineEdit(parent) {}

QRectF VerticalTextFieldCell::drawingRectForBounds(const QRectF& bounds) const {
  return toQRect(verticalTextFieldDrawingRect(toRect(bounds), cellHeightForFont(font())));
}

// The rule is called virtually, so a subclass changes the centring by overriding
// drawingRectForBounds alone.
void VerticalTextFieldCell::applyRect() { applyMargins(this, drawingRectForBounds(QRectF(rect()))); }

void VerticalTextFieldCell::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  applyRect();
}

void VerticalTextFieldCell::changeEvent(QEvent* event) {
  QLineEdit::changeEvent(event);
  // A new font need not resize the field, so resizeEvent cannot be relied on to renew the margins.
  if (event->type() == QEvent::FontChange) applyRect();
}

QRectF VerticallyCenteredTextFieldCell::drawingRectForBounds(const QRectF& bounds) const {
  return toQRect(verticallyCenteredDrawingRect(toRect(bounds), toRect(bounds), cellHeightForFont(font())));
}

NSTextFieldCenter::NSTextFieldCenter(QWidget* parent) : QLineEdit(parent) {}

QRectF NSTextFieldCenter::adjustedFrameToVerticallyCenterText(const QRectF& frame) const {
  // The qualifier is needed: the method hides the free function of the same name.
  return toQRect(views::adjustedFrameToVerticallyCenterText(toRect(frame), QFontMetricsF(font()).height()));
}

void NSTextFieldCenter::applyRect() { applyMargins(this, adjustedFrameToVerticallyCenterText(QRectF(rect()))); }

void NSTextFieldCenter::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  applyRect();
}

void NSTextFieldCenter::changeEvent(QEvent* event) {
  QLineEdit::changeEvent(event);
  if (event->type() == QEvent::FontChange) applyRect();
}

}  // namespace pivra::views
