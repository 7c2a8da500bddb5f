// The text label and the vertically centred text fields.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QImage>

#include <cmath>

#include "views/NSLabel.h"
#include "views/SmallViews.h"
#include "views/TextCells.h"

using namespace pivra::views;

namespace {

// The order matters here: the defaults are read on an untouched label, and only the last steps
// change it.
TEST(NSLabelTest, ANewLabelHasNoTextNoSizeAndTheDefaults) {
  NSLabel label;
  EXPECT_TRUE(label.text().isNull());
  EXPECT_FALSE(label.attributedText().has_value());
  EXPECT_EQ(label.intrinsicContentSize(), QSize(0, 0));
  EXPECT_EQ(label.font().pixelSize(), 12);
  EXPECT_EQ(label.textColor(), QColor(Qt::black));
  // Compared with the application's palette rather than a fixed colour, so the check holds under
  // whichever style the tests run.
  EXPECT_EQ(label.backgroundColor(), QApplication::palette().color(QPalette::Window));
  EXPECT_EQ(label.numberOfLines(), 1);
  EXPECT_EQ(label.textAlignment(), TextAlignment::Left);
  EXPECT_EQ(label.lineBreakMode(), LineBreakMode::TruncatingTail);
  // Opaque exactly while the background is.
  EXPECT_TRUE(label.isOpaque());
  EXPECT_TRUE(label.testAttribute(Qt::WA_OpaquePaintEvent));
  // Alpha 254 is one step below fully opaque, so even the least transparency has to clear both the
  // label's own answer and the Qt attribute. That attribute promises Qt that the widget paints all
  // of its pixels.
  label.setBackgroundColor(QColor(255, 255, 255, 254));
  EXPECT_FALSE(label.isOpaque());
  EXPECT_FALSE(label.testAttribute(Qt::WA_OpaquePaintEvent));
}

// Goes from plain to attributed and back, so that each setter is seen clearing what the other one
// stored.
TEST(NSLabelTest, TextAndAttributedTextExcludeEachOther) {
  NSLabel label;
  label.setText(QStringLiteral("plain"));
  AttributedText rich{QStringLiteral("attributed"), {}};
  label.setAttributedText(rich);
  EXPECT_TRUE(label.text().isNull());
  // Asserted, because the next line reads through the optional and may not do so when it is empty.
  ASSERT_TRUE(label.attributedText().has_value());
  EXPECT_EQ(label.attributedText()->string, QStringLiteral("attributed"));
  label.setText(QStringLiteral("again"));
  EXPECT_FALSE(label.attributedText().has_value());
  EXPECT_EQ(label.text(), QStringLiteral("again"));
}

// Each property is first moved away from its default; otherwise a reset that did nothing would
// pass too.
TEST(NSLabelTest, NilRestoresTheDefaults) {
  NSLabel label;
  QFont big = label.font();
  big.setPixelSize(30);
  label.setFont(big);
  label.setTextColor(Qt::red);
  label.setBackgroundColor(Qt::blue);
  label.setFont(std::nullopt);
  label.setTextColor(std::nullopt);
  label.setBackgroundColor(std::nullopt);
  EXPECT_EQ(label.font().pixelSize(), 12);
  EXPECT_EQ(label.textColor(), QColor(Qt::black));
  EXPECT_EQ(label.backgroundColor(), QApplication::palette().color(QPalette::Window));
}

// Sizes are rounded up to whole pixels, so text never loses a fraction at its edge: an advance of
// 97.3 gives a width of 98, which lies between the advance and the advance plus 1. The 0.01 only
// absorbs floating-point error.
TEST(NSLabelTest, OneLineIsMeasuredInWholePixelsAroundItsBaseline) {
  NSLabel label;
  label.setText(QStringLiteral("Pivra Cast ready"));
  QFontMetricsF fm(label.font());
  QRectF r = label.drawingRect();
  EXPECT_EQ(r.width(), std::ceil(r.width()));
  EXPECT_EQ(r.height(), std::ceil(r.height()));
  EXPECT_GE(r.width(), fm.horizontalAdvance(label.text()) - 0.01);
  EXPECT_LE(r.width(), fm.horizontalAdvance(label.text()) + 1);
  EXPECT_GE(r.height(), fm.ascent() + fm.descent() - 0.01);
  EXPECT_GT(label.baselineOffsetFromBottom(), 0);
  EXPECT_EQ(label.baselineOffsetFromBottom(), std::ceil(fm.descent()));
  EXPECT_EQ(label.sizeHint(), QSize(int(r.width()), int(r.height())));
}

TEST(NSLabelTest, LayoutChangesForgetTheMeasurementColourChangesDoNot) {
  NSLabel label;
  label.setText(QStringLiteral("a rather long line of text for wrapping"));
  // Zero lifts the limit on lines. With no preferred width set yet the text still fits on one
  // line, which gives the height that the wrapped one is compared with.
  label.setNumberOfLines(0);
  const QSize unbounded = label.intrinsicContentSize();
  EXPECT_TRUE(label.hasMeasuredRect());
  label.setTextColor(Qt::red);
  label.setBackgroundColor(Qt::white);
  EXPECT_TRUE(label.hasMeasuredRect());
  label.setPreferredMaxLayoutWidth(80);
  EXPECT_FALSE(label.hasMeasuredRect());
  const QSize wrapped = label.intrinsicContentSize();
  EXPECT_LE(wrapped.width(), 80);
  EXPECT_GT(wrapped.height(), unbounded.height());
  // Each of these forgets it as well.
  for (auto change : std::vector<std::function<void()>>{
           [&] { label.setText(QStringLiteral("x")); }, [&] { label.setFont(std::nullopt); },
           [&] { label.setNumberOfLines(2); }, [&] { label.setTextAlignment(TextAlignment::Center); },
           [&] { label.setLineBreakMode(LineBreakMode::Clipping); }}) {
    // Measures anew before each change; without this the flag would still be false from the change
    // before and the check would prove nothing. The font reset has to forget the measurement
    // although the label already has its default font.
    label.drawingRect();
    change();
    EXPECT_FALSE(label.hasMeasuredRect());
  }
}

TEST(NSLabelTest, LineFeedsMakeLinesOnlyInALaidOutLabel) {
  NSLabel label;
  label.setText(QStringLiteral("first\nsecond"));
  const int oneLine = label.intrinsicContentSize().height();
  label.setNumberOfLines(0);
  EXPECT_GE(label.intrinsicContentSize().height(), 2 * oneLine - 1);
}

TEST(NSLabelTest, TextIsDrawnAsPlainTextNeverAsMarkup) {
  NSLabel a, b;
  a.setText(QStringLiteral("<b>Room</b>"));
  b.setText(QStringLiteral("Room"));
  // The seven tag characters must take up room of their own. Read as markup, the two strings would
  // differ only by the weight of the letters, hence the margin of 10.
  EXPECT_GT(a.intrinsicContentSize().width(), b.intrinsicContentSize().width() + 10);
}

TEST(NSLabelTest, DrawsItsBackgroundAndItsText) {
  NSLabel label;
  label.setText(QStringLiteral("WWWW"));
  label.setBackgroundColor(QColor(255, 0, 0));
  label.setTextColor(QColor(0, 0, 255));
  // The 20 extra pixels stay free on the right of left-aligned text, so the pixel sampled near the
  // top right corner can only be background.
  label.resize(label.sizeHint() + QSize(20, 0));
  QImage img = label.grab().toImage();
  EXPECT_EQ(QColor(img.pixel(img.width() - 2, 1)), QColor(255, 0, 0));
  // Glyph edges blend blue into the red background, so pixels are counted by thresholds instead of
  // by an exact match.
  int blue = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (qBlue(img.pixel(x, y)) > 150 && qRed(img.pixel(x, y)) < 100) ++blue;
  EXPECT_GT(blue, 10);
  // Centred text leaves the left edge to the background.
  label.setTextAlignment(TextAlignment::Center);
  // The 60 extra pixels split into about 30 on each side, which keeps column 5 clear of glyphs.
  label.resize(label.sizeHint() + QSize(60, 0));
  img = label.grab().toImage();
  for (int y = 0; y < img.height(); ++y) EXPECT_EQ(QColor(img.pixel(5, y)), QColor(255, 0, 0));
}

TEST(NSLabelTest, StoredFormKeepsItsKeysAndDefaults) {
  NSLabel source;
  source.setAttributedText(AttributedText{QStringLiteral("only attributed"), {}});
  source.setNumberOfLines(3);
  source.setTextAlignment(TextAlignment::Right);
  source.setPreferredMaxLayoutWidth(120);
  QVariantMap stored = source.encode();
  // Only the kind of text that is set gets a key, so the stored map keeps the two kinds apart just
  // as the setters do.
  EXPECT_FALSE(stored.contains(QStringLiteral("text")));
  EXPECT_TRUE(stored.contains(QStringLiteral("attributedText")));

  NSLabel copy;
  copy.decode(stored);
  ASSERT_TRUE(copy.attributedText().has_value());
  EXPECT_EQ(copy.attributedText()->string, QStringLiteral("only attributed"));
  EXPECT_EQ(copy.numberOfLines(), 3);
  EXPECT_EQ(copy.textAlignment(), TextAlignment::Right);
  EXPECT_EQ(copy.preferredMaxLayoutWidth(), 120);

  QVariantMap sparse{{QStringLiteral("text"), QStringLiteral("t")}};
  NSLabel fromSparse;
  // Set to other values first, so that decoding a map without these keys has to put the defaults
  // back: 5 lines become 1 again.
  fromSparse.setNumberOfLines(5);
  fromSparse.setLineBreakMode(LineBreakMode::Clipping);
  fromSparse.decode(sparse);
  EXPECT_EQ(fromSparse.text(), QStringLiteral("t"));
  EXPECT_EQ(fromSparse.numberOfLines(), 1);
  EXPECT_EQ(fromSparse.lineBreakMode(), LineBreakMode::TruncatingTail);
  EXPECT_EQ(fromSparse.font().pixelSize(), 12);
  EXPECT_EQ(fromSparse.textColor(), QColor(Qt::black));
}

TEST(TextCellsTest, CentredFieldInsetsItsTextByTheFormula) {
  NSTextFieldCenter field;
  QFont f = field.font();
  f.setPixelSize(13);
  field.setFont(f);
  field.resize(200, 30);
  field.show();  // a hidden field hears of its size when shown
  // The font height is rounded up before the halving and the inset rounded down after it. A height
  // of 16.2 becomes 17, and (30 - 17) / 2 = 6.5 gives an inset of 6, leaving 18 pixels for the
  // text.
  const double fh = std::ceil(static_cast<float>(QFontMetricsF(f).height()));
  const int inset = static_cast<int>(std::floor((30 - fh) / 2));
  QMargins m = field.textMargins();
  EXPECT_EQ(m.left(), 8);
  EXPECT_EQ(m.top(), inset);
  EXPECT_EQ(m.bottom(), inset);
  EXPECT_EQ(field.adjustedFrameToVerticallyCenterText(QRectF(0, 0, 200, 30)),
            QRectF(8, inset, 200, 30 - 2 * inset));
}

TEST(TextCellsTest, VerticallyCenteredFieldCentresOneLineInItsHeight) {
  VerticallyCenteredTextFieldCell field;
  field.resize(341, 38);
  field.show();
  const double h = cellHeightForFont(field.font());
  QRectF r = field.drawingRectForBounds(QRectF(0, 0, 341, 38));
  EXPECT_DOUBLE_EQ(r.height(), h);
  EXPECT_DOUBLE_EQ(r.top(), (38 - h) / 2);
  // Margins are whole pixels while the drawing rectangle may start at a half: a cell height of 17
  // puts the top at 10.5, so a margin of 10 or 11 is right.
  EXPECT_NEAR(field.textMargins().top(), (38 - h) / 2, 0.5);
}

TEST(SmallViewsTest, TitleBarLogoIsCentredAtItsFixedSize) {
  TeskTitleBarView bar;
  bar.resize(200, 30);
  // (200 - 47.5) / 2 = 76.25 and (30 - 11.5) / 2 = 9.25; the position is not rounded to whole
  // pixels.
  EXPECT_EQ(bar.imageRect(), QRectF(76.25, 9.25, 47.5, 11.5));
  EXPECT_FALSE(bar.image().isNull());
}

}  // namespace
