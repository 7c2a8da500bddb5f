#pragma once
// The text label every screen uses instead of a text field: a plain widget that draws one
// text (or one attributed text) with a font, colours, a line count, an alignment and a
// line-break mode, and reports its measured size as its size hint. Texts are always drawn as
// plain text, never interpreted as markup, so a receiver's name shows as it is.
//
// Measuring follows the label's line count: one line is measured around its baseline (the
// label reports the distance of the baseline from its bottom); any other count lays the text
// out in lines, wrapped at preferredMaxLayoutWidth when that is above 0.

#include <QColor>
#include <QFont>
#include <QList>
#include <QMetaType>
#include <QRectF>
#include <QString>
#include <QTextLayout>
#include <QVariantMap>
#include <QWidget>

#include <optional>

namespace pivra::views {

// The system's text alignment and line-break values.
enum class TextAlignment : int { Left = 0, Right = 1, Center = 2, Justified = 3, Natural = 4 };
enum class LineBreakMode : unsigned {
  WordWrapping = 0,
  CharWrapping = 1,
  Clipping = 2,
  TruncatingHead = 3,
  TruncatingMiddle = 5,
  TruncatingTail = 4,
};

// A text with its own character formats (font, colours per range).
struct AttributedText {
  QString string;
  QList<QTextLayout::FormatRange> formats;
  bool operator==(const AttributedText& o) const { return string == o.string && formats == o.formats; }
};

class NSLabel : public QWidget {
  Q_OBJECT
 public:
  explicit NSLabel(QWidget* parent = nullptr);
  NSLabel(const QRect& frame, QWidget* parent);

  // Null while unset. Setting one clears the attributed text.
  QString text() const { return text_; }
  void setText(const QString& text);
  const std::optional<AttributedText>& attributedText() const { return attributedText_; }
  // Clears the plain text; nullopt clears both.
  void setAttributedText(std::optional<AttributedText> text);

  QFont font() const { return font_; }
  void setFont(const std::optional<QFont>& font);  // nullopt: the default
  QColor textColor() const { return textColor_; }
  void setTextColor(const std::optional<QColor>& color);
  QColor backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const std::optional<QColor>& color);
  long numberOfLines() const { return numberOfLines_; }
  void setNumberOfLines(long lines);
  TextAlignment textAlignment() const { return textAlignment_; }
  void setTextAlignment(TextAlignment alignment);
  LineBreakMode lineBreakMode() const { return lineBreakMode_; }
  void setLineBreakMode(LineBreakMode mode);
  double preferredMaxLayoutWidth() const { return preferredMaxLayoutWidth_; }
  void setPreferredMaxLayoutWidth(double width);

  virtual QFont defaultFont() const;
  virtual QColor defaultTextColor() const { return Qt::black; }
  virtual QColor defaultBackgroundColor() const;

  // Opaque exactly when the background colour is fully opaque.
  bool isOpaque() const { return backgroundColor_.alphaF() >= 1.0; }
  // The measured text rectangle: origin (ceil(-x), ceil(-y)) of the text's bounding rectangle
  // (baseline-relative, y upward), size its rounded-up size. Empty without a text.
  QRectF drawingRect() const;
  // The size of drawingRect().
  QSize intrinsicContentSize() const;
  double baselineOffsetFromBottom() const { return drawingRect().y(); }
  // Forgets the measured rectangle (text, font, lines, alignment, break mode or width changed).
  void invalidateIntrinsicContentSize();
  bool hasMeasuredRect() const { return measured_.has_value(); }

  QSize sizeHint() const override { return intrinsicContentSize(); }
  QSize minimumSizeHint() const override { return {0, 0}; }

  // The stored form: keys equal to the property names.
  QVariantMap encode() const;
  void decode(const QVariantMap& archive);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool lineFragmentLayout() const { return numberOfLines_ != 1; }
  Qt::Alignment qtAlignment() const;
  void changedLayout();

  QString text_;
  std::optional<AttributedText> attributedText_;
  QFont font_;
  QColor textColor_;
  QColor backgroundColor_;
  long numberOfLines_ = 1;
  TextAlignment textAlignment_ = TextAlignment::Left;
  LineBreakMode lineBreakMode_ = LineBreakMode::TruncatingTail;
  double preferredMaxLayoutWidth_ = 0;
  mutable std::optional<QRectF> measured_;
};

// A title row of the connected and casting screens: `title` (its own text, always whole) and
// `name` (a receiver's name, cut with an ellipsis at its end) 10 apart, each at its text's
// size, centred in `row`'s parent at `top`. The row takes at most the parent's width less
// `margin` on each side; the name gives up what does not fit.
void layOutTitleRow(QWidget* row, NSLabel* title, NSLabel* name, int top, int margin = 20);

}  // namespace pivra::views

Q_DECLARE_METATYPE(pivra::views::AttributedText)
