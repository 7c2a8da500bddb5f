/*
 * Draws and measures a text label that holds either plain or attributed text. Setters that affect
 * the layout drop the cached measurement and ask for a repaint; drawingRect fills the cache again
 * on demand, and both the size and the painting read it. One-line text hangs on a baseline counted
 * from the widget's bottom edge, while multi-line text runs down from the top. The whole state can
 * be written to a map and read back through the same setters.
 */
#include "views/NSLabel.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "views/TextLines.h"

namespace pivra::views {
namespace {

// Stands for "no limit" where a line still needs a finite width.
constexpr double kUnbounded = 1.0e6;

// Line feeds start a new line in a laid-out label and read as blanks on a one-line label.
QString layoutString(QString s, bool singleLine) {
  // QTextLayout breaks at a line separator, not at a line feed. One character replaces one
  // character, so the ranges of attributed formats keep their positions.
  s.replace(QLatin1Char('\n'), singleLine ? QChar(QLatin1Char(' ')) : QChar(QChar::LineSeparator));
  return s;
}

// Lays `layout` out in lines (one line without wrapping when `singleLine`); answers the
// bounding size. Lines are placed top-down from y 0.
QSizeF layOut(QTextLayout& layout, bool singleLine, double wrapWidth, QTextOption::WrapMode wrap) {
  QTextOption option;
  // A width of zero or less means that none was set, so the text does not wrap.
  option.setWrapMode(singleLine || wrapWidth <= 0 ? QTextOption::NoWrap : wrap);
  return layOutLines(layout, option,
                     {.lineWidth = !singleLine && wrapWidth > 0 ? wrapWidth : kUnbounded,
                      .leadingIncluded = true,
                      .oneLine = singleLine});
}

}  // namespace

NSLabel::NSLabel(QWidget* parent) : NSLabel(QRect(), parent) {}

// Starting values go through the setters, which also put the opaque-paint attribute in step with
// the background.
NSLabel::NSLabel(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setGeometry(frame);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setFont(defaultFont());
  setTextColor(defaultTextColor());
  setBackgroundColor(defaultBackgroundColor());
  setNumberOfLines(1);
  setTextAlignment(TextAlignment::Left);
  setLineBreakMode(LineBreakMode::TruncatingTail);
}

QFont NSLabel::defaultFont() const {
  QFont f = QApplication::font();
  f.setPixelSize(12);
  return f;
}

QColor NSLabel::defaultBackgroundColor() const { return QApplication::palette().color(QPalette::Window); }

void NSLabel::changedLayout() {
  invalidateIntrinsicContentSize();
  update();
}

// Plain and attributed text exclude each other, so setting one clears the other. A null string
// means no text at all, whereas an empty one still counts as text and keeps a line's height.
void NSLabel::setText(const QString& text) {
  text_ = text;
  attributedText_.reset();
  changedLayout();
}

// Passing nullopt leaves the label with no text of either kind.
void NSLabel::setAttributedText(std::optional<AttributedText> text) {
  text_ = QString();
  attributedText_ = std::move(text);
  changedLayout();
}

void NSLabel::setFont(const std::optional<QFont>& font) {
  font_ = font ? *font : defaultFont();
  changedLayout();
}

// Colour does not change the size, so the measurement is kept and only a repaint is requested. An
// absent or invalid colour selects the default, which decode relies on for missing entries.
void NSLabel::setTextColor(const std::optional<QColor>& color) {
  textColor_ = color && color->isValid() ? *color : defaultTextColor();
  update();
}

void NSLabel::setBackgroundColor(const std::optional<QColor>& color) {
  backgroundColor_ = color && color->isValid() ? *color : defaultBackgroundColor();
  // Only a fully opaque label may skip painting what lies beneath it.
  setAttribute(Qt::WA_OpaquePaintEvent, isOpaque());
  update();
}

void NSLabel::setNumberOfLines(long lines) {
  numberOfLines_ = lines;
  changedLayout();
}

void NSLabel::setTextAlignment(TextAlignment alignment) {
  textAlignment_ = alignment;
  changedLayout();
}

void NSLabel::setLineBreakMode(LineBreakMode mode) {
  lineBreakMode_ = mode;
  changedLayout();
}

void NSLabel::setPreferredMaxLayoutWidth(double width) {
  preferredMaxLayoutWidth_ = width;
  changedLayout();
}

void NSLabel::invalidateIntrinsicContentSize() {
  // The cache goes first, so that a parent layout prompted by updateGeometry gets a fresh
  // measurement.
  measured_.reset();
  updateGeometry();
}

// Answers the text's size together with the offsets the painting needs: x is the left inset, and y
// is the baseline's distance from the bottom for one line, or zero for several lines. The result
// is cached until the layout changes.
QRectF NSLabel::drawingRect() const {
  if (measured_) return *measured_;
  // The text's bounding rectangle, baseline-relative with y upward.
  QRectF bounds;
  const bool single = !lineFragmentLayout();
  const auto wrap = lineBreakMode_ == LineBreakMode::CharWrapping ? QTextOption::WrapAnywhere
                                                                  : QTextOption::WrapAtWordBoundaryOrAnywhere;
  if (!text_.isNull() || attributedText_) {
    QTextLayout layout(layoutString(attributedText_ ? attributedText_->string : text_, single), font_);
    if (attributedText_) layout.setFormats(attributedText_->formats);
    QSizeF size = layOut(layout, single, preferredMaxLayoutWidth_, wrap);
    if (single) {
      // Around the baseline: the descent lies below it, ascent and leading above.
      QFontMetricsF fm(font_);
      // Falls back to the font's own metrics when the layout made no line, so the height is still
      // that of a line.
      double descent = layout.lineCount() ? layout.lineAt(0).descent() : fm.descent();
      double height = layout.lineCount() ? layout.lineAt(0).height() : fm.height();
      bounds = QRectF(0, -descent, size.width(), height);
    } else {
      bounds = QRectF(0, 0, size.width(), size.height());
    }
  }
  if (bounds.isNull() && text_.isNull() && !attributedText_) {
    // Stores an empty rectangle rather than leaving the cache unset, so a label without text is
    // not measured again on each call.
    measured_ = QRectF();
    return *measured_;
  }
  // The origin is negated and everything is rounded up to whole pixels. A descent of 3.2, width
  // 40.3 and height 15.6 give bounds (0, -3.2, 40.3, 15.6) and a result of (0, 4, 41, 16).
  measured_ = QRectF(std::ceil(-bounds.x()), std::ceil(-bounds.y()), std::ceil(bounds.width()),
                     std::ceil(bounds.height()));
  return *measured_;
}

QSize NSLabel::intrinsicContentSize() const {
  QRectF r = drawingRect();
  // The values are already whole numbers, so the casts cut nothing off.
  return {static_cast<int>(r.width()), static_cast<int>(r.height())};
}

Qt::Alignment NSLabel::qtAlignment() const {
  switch (textAlignment_) {
    case TextAlignment::Right:
      return Qt::AlignRight;
    case TextAlignment::Center:
      return Qt::AlignHCenter;
    case TextAlignment::Justified:
      return Qt::AlignJustify;
    case TextAlignment::Left:
    case TextAlignment::Natural:
      break;
  }
  return Qt::AlignLeft;
}

void NSLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  // Filled before the check for text: a label without text must still cover its area, all the more
  // when it is marked as opaque.
  p.fillRect(rect(), backgroundColor_);
  if (text_.isNull() && !attributedText_) return;

  const QRectF measured = drawingRect();
  const double originX = measured.x();
  const double available = std::max(0.0, width() - originX);
  p.setPen(textColor_);
  p.setFont(font_);

  const bool single = !lineFragmentLayout();
  QString string = layoutString(attributedText_ ? attributedText_->string : text_, single);
  // Plain one-line text is the case that gets elided. Attributed one-line text takes the layout
  // path below and is cut by the widget's edge instead.
  if (single && !attributedText_) {
    // Elide per the break mode, then place on the baseline the measurement gave.
    Qt::TextElideMode elide = Qt::ElideNone;
    // Other break modes leave ElideNone, and the text then runs on past the available width.
    if (lineBreakMode_ == LineBreakMode::TruncatingTail) elide = Qt::ElideRight;
    if (lineBreakMode_ == LineBreakMode::TruncatingHead) elide = Qt::ElideLeft;
    if (lineBreakMode_ == LineBreakMode::TruncatingMiddle) elide = Qt::ElideMiddle;
    QFontMetricsF fm(font_);
    if (elide != Qt::ElideNone) string = fm.elidedText(string, elide, available);
    // Measured after eliding, so that alignment uses the text as drawn. In a label 100 wide, a
    // text of 40 starts at 60 when right-aligned and at 30 when centred.
    double textWidth = fm.horizontalAdvance(string);
    double x = originX;
    if (textAlignment_ == TextAlignment::Right) x = width() - textWidth;
    if (textAlignment_ == TextAlignment::Center) x = (width() - textWidth) / 2;
    // Counted from the bottom: with height 20 and a measured y of 4 the baseline is at 16. Extra
    // height therefore appears above the text.
    const double baseline = height() - measured.y();
    // drawText with a point never interprets markup.
    p.drawText(QPointF(x, baseline), string);
    return;
  }

  QTextLayout layout(string, font_);
  if (attributedText_) layout.setFormats(attributedText_->formats);
  QTextOption option;
  option.setAlignment(qtAlignment());
  layout.setTextOption(option);
  const auto wrap = lineBreakMode_ == LineBreakMode::CharWrapping ? QTextOption::WrapAnywhere
                                                                  : QTextOption::WrapAtWordBoundaryOrAnywhere;
  if (single) {
    layOut(layout, true, 0, wrap);
    const double baseline = height() - measured.y();
    double ascent = layout.lineCount() ? layout.lineAt(0).ascent() : 0;
    double textWidth = layout.lineCount() ? layout.lineAt(0).naturalTextWidth() : 0;
    double x = originX;
    if (textAlignment_ == TextAlignment::Right) x = width() - textWidth;
    if (textAlignment_ == TextAlignment::Center) x = (width() - textWidth) / 2;
    // A layout is drawn from its top, not its baseline, so the ascent is taken off: baseline 16
    // and ascent 12 put the top at 4.
    layout.draw(&p, QPointF(x, baseline - ascent));
  } else {
    QTextOption wrapped = option;
    // Clipping turns wrapping off, yet line separators still start new lines.
    wrapped.setWrapMode(lineBreakMode_ == LineBreakMode::Clipping ? QTextOption::NoWrap : wrap);
    layout.setTextOption(wrapped);
    layout.beginLayout();
    double y = 0;
    for (;;) {
      QTextLine line = layout.createLine();
      // createLine answers an invalid line once the text is used up, which ends the loop.
      if (!line.isValid()) break;
      line.setLeadingIncluded(true);
      // Wraps at the width the widget really has, whereas drawingRect wraps at
      // preferredMaxLayoutWidth_. The drawn lines match the measured height when the two widths
      // agree.
      line.setLineWidth(available);
      line.setPosition(QPointF(0, y));
      y += line.height();
    }
    layout.endLayout();
    layout.draw(&p, QPointF(originX, measured.y()));
  }
}

// Writes at most one of the two text entries, and neither when the label has no text. Enumerations
// are stored as integers, so renumbering their values would change the meaning of stored maps.
QVariantMap NSLabel::encode() const {
  QVariantMap a;
  if (!text_.isNull()) {
    a.insert(QStringLiteral("text"), text_);
  } else if (attributedText_) {
    a.insert(QStringLiteral("attributedText"), QVariant::fromValue(*attributedText_));
  }
  a.insert(QStringLiteral("font"), font_);
  a.insert(QStringLiteral("textColor"), textColor_);
  a.insert(QStringLiteral("backgroundColor"), backgroundColor_);
  a.insert(QStringLiteral("numberOfLines"), static_cast<qlonglong>(numberOfLines_));
  a.insert(QStringLiteral("textAlignment"), static_cast<qlonglong>(textAlignment_));
  a.insert(QStringLiteral("lineBreakMode"), static_cast<qulonglong>(lineBreakMode_));
  a.insert(QStringLiteral("preferredMaxLayoutWidth"), preferredMaxLayoutWidth_);
  return a;
}

// Reads what encode wrote, with defaults for missing entries. The text is the exception: with
// neither text entry present, the current text stays.
void NSLabel::decode(const QVariantMap& a) {
  if (a.contains(QStringLiteral("text"))) {
    setText(a.value(QStringLiteral("text")).toString());
  } else if (a.contains(QStringLiteral("attributedText"))) {
    setAttributedText(a.value(QStringLiteral("attributedText")).value<AttributedText>());
  }
  setFont(a.contains(QStringLiteral("font")) ? std::optional<QFont>(a.value(QStringLiteral("font")).value<QFont>())
                                              : std::nullopt);
  // A missing entry yields an invalid colour, which the setter replaces with the default.
  setTextColor(a.value(QStringLiteral("textColor")).value<QColor>());
  setBackgroundColor(a.value(QStringLiteral("backgroundColor")).value<QColor>());
  setNumberOfLines(a.contains(QStringLiteral("numberOfLines")) ? a.value(QStringLiteral("numberOfLines")).toLongLong()
                                                                : 1);
  setTextAlignment(a.contains(QStringLiteral("textAlignment"))
                       ? static_cast<TextAlignment>(a.value(QStringLiteral("textAlignment")).toULongLong())
                       : TextAlignment::Left);
  setLineBreakMode(a.contains(QStringLiteral("lineBreakMode"))
                       ? static_cast<LineBreakMode>(a.value(QStringLiteral("lineBreakMode")).toULongLong())
                       : LineBreakMode::TruncatingTail);
  // A missing entry reads as 0, which means no preferred width.
  setPreferredMaxLayoutWidth(a.value(QStringLiteral("preferredMaxLayoutWidth")).toDouble());
}

// Centres a title and a name side by side in the parent's width, or in the row's own when it has
// no parent. The title keeps its full width and the name gives way.
void layOutTitleRow(QWidget* row, NSLabel* title, NSLabel* name, int top, int margin) {
  const int room = row->parentWidget() ? row->parentWidget()->width() : row->width();
  const QSize t = title->sizeHint();
  const QSize d = name->sizeHint();
  constexpr int kGap = 10;
  // With room 300, margin 20, a title of 80 and a name of 250, the name gets 300 - 40 - 80 - 10 =
  // 170; the row is then 260 wide and starts at 20. When nothing is left the name shrinks to 0.
  // std::clamp needs the name's hinted width not to be negative.
  const int nameW = std::clamp(room - 2 * margin - t.width() - kGap, 0, d.width());
  const int rowW = t.width() + kGap + nameW;
  const int rowH = std::max(t.height(), d.height());
  row->setGeometry((room - rowW) / 2, top, rowW, rowH);
  title->setGeometry(0, 0, t.width(), rowH);
  name->setGeometry(t.width() + kGap, (rowH - d.height()) / 2, nameW, d.height());
}

}  // namespace pivra::views
