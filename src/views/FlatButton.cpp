/*
 * Draws a button from a rounded fill, icons, a title, a glow and a border, and fades its colours
 * between an on and an off state. Mouse events go to a press model, whose answer may change the
 * state and may emit clicked; a state change gets its target colours from stateColorSet and starts
 * the layers' fades. A fade is worked out from the clock at paint time, and the timer merely asks
 * for repaints while one runs. Changes of title, image or size end in one placement step.
 */
#include "views/FlatButton.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pivra::views {
namespace {

QColor toQColor(const Color& c) { return QColor::fromRgbF(float(c.r), float(c.g), float(c.b), float(c.a)); }
Color fromQColor(const QColor& c) { return {c.redF(), c.greenF(), c.blueF(), c.alphaF()}; }

QColor mix(const QColor& a, const QColor& b, double t) {
  auto lerp = [t](double x, double y) { return x + (y - x) * t; };
  return QColor::fromRgbF(float(lerp(a.redF(), b.redF())), float(lerp(a.greenF(), b.greenF())),
                          float(lerp(a.blueF(), b.blueF())), float(lerp(a.alphaF(), b.alphaF())));
}

double secondsSince(dispatch::TimePoint start) {
  return std::chrono::duration<double>(dispatch::now() - start).count();
}

// Three box passes approximate a gaussian of the glow's radius.
void blurAlpha(QImage& img, int radius) {
  if (radius <= 0) return;
  const int w = img.width(), h = img.height();
  std::vector<int> line(static_cast<size_t>(std::max(w, h)));
  for (int pass = 0; pass < 3; ++pass) {
    for (int horizontal = 0; horizontal < 2; ++horizontal) {
      // The first turn runs down the columns, the second along the rows; together they blur in
      // both directions.
      const int len = horizontal ? w : h, count = horizontal ? h : w;
      for (int k = 0; k < count; ++k) {
        auto at = [&](int i) -> uchar& {
          // Offset 3 is the alpha byte of a little-endian ARGB32 pixel. The colour bytes stay
          // untouched, which suits a shape drawn in black, where they are zero.
          return horizontal ? img.scanLine(k)[i * 4 + 3] : img.scanLine(i)[k * 4 + 3];
        };
        // The line is copied first, since the window must sum the old values while the new ones
        // are written in place.
        for (int i = 0; i < len; ++i) line[static_cast<size_t>(i)] = at(i);
        int sum = 0;
        for (int i = -radius; i <= radius; ++i) sum += line[static_cast<size_t>(std::clamp(i, 0, len - 1))];
        for (int i = 0; i < len; ++i) {
          at(i) = static_cast<uchar>(sum / (2 * radius + 1));
          sum += line[static_cast<size_t>(std::min(i + radius + 1, len - 1))];
          sum -= line[static_cast<size_t>(std::max(i - radius, 0))];
        }
      }
    }
  }
}

}  // namespace

FlatButton::FlatButton(QWidget* parent) : FlatButton(QRect(), parent) {}

FlatButton::FlatButton(const QRect& frame, QWidget* parent) : QWidget(parent) {
  const FlatButtonColors defaults;
  colors_[kBorder] = toQColor(defaults.borderColor);
  colors_[kActiveBorder] = toQColor(defaults.activeBorderColor);
  colors_[kButton] = toQColor(defaults.buttonColor);
  colors_[kActiveButton] = toQColor(defaults.activeButtonColor);
  colors_[kIcon] = toQColor(defaults.iconColor);
  colors_[kActiveIcon] = toQColor(defaults.activeIconColor);
  colors_[kText] = toQColor(defaults.textColor);
  colors_[kActiveText] = toQColor(defaults.activeTextColor);
  font_ = QApplication::font();
  // The size must be set before buildLayers, whose placement reads width() and height(); a widget
  // not yet shown gets its resize event only later.
  setGeometry(frame);
  // Enter and leave events come without this attribute, which would add a repaint at each of them.
  setAttribute(Qt::WA_Hover, false);
  frameTimer_.setInterval(16);
  connect(&frameTimer_, &QTimer::timeout, this, [this] {
    // The repaint is asked for before the check, so the tick that finds the fades over has already
    // requested the frame with the final colours.
    update();
    bool any = false;
    for (int l = 0; l < kLayerCount; ++l) any = any || isAnimating(static_cast<Layer>(l));
    if (!any) frameTimer_.stop();
  });
  buildLayers();
}

void FlatButton::buildLayers() {
  applyTitle();
  applyImages();
  // A new button shows its normal colours at once, without an animation.
  const StateColorSet s = stateColorSet(modelColors(), false, !alternateImage_.isNull(), glowRadius_, glowOpacity_,
                                        onAnimationDuration_, offAnimationDuration_);
  // Written past animateColor, so these first colours neither count as animations nor mark a layer
  // as animated.
  layers_[BackgroundLayer].value = toQColor(s.background);
  layers_[BorderLayer].value = toQColor(s.border);
  layers_[IconLayer].value = toQColor(s.icon);
  layers_[AlternateIconLayer].value = toQColor(s.alternateIcon);
  layers_[ShadowLayer].value = Qt::transparent;
  titleColor_ = toQColor(s.title);
}

FlatButtonColors FlatButton::modelColors() const {
  FlatButtonColors c;
  c.borderColor = fromQColor(colors_[kBorder]);
  c.activeBorderColor = fromQColor(colors_[kActiveBorder]);
  c.buttonColor = fromQColor(colors_[kButton]);
  c.activeButtonColor = fromQColor(colors_[kActiveButton]);
  c.iconColor = fromQColor(colors_[kIcon]);
  c.activeIconColor = fromQColor(colors_[kActiveIcon]);
  c.textColor = fromQColor(colors_[kText]);
  c.activeTextColor = fromQColor(colors_[kActiveText]);
  return c;
}

void FlatButton::setMomentary(bool momentary) {
  press_.setMomentary(momentary);
  // Any state other than 1 gets the normal colours.
  applyStateColors(state() == 1);
}

void FlatButton::setGlowRadius(double radius) {
  glowRadius_ = radius;
  // The glow's radius and opacity are inputs of stateColorSet, so the colours are worked out
  // again; the corner radius and border width matter to painting alone and need just a repaint.
  applyStateColors(state() == 1);
}

void FlatButton::setGlowOpacity(float opacity) {
  glowOpacity_ = opacity;
  applyStateColors(state() == 1);
}

void FlatButton::setCornerRadius(double radius) {
  cornerRadius_ = radius;
  update();
}

void FlatButton::setBorderWidth(double width) {
  borderWidth_ = width;
  update();
}

void FlatButton::setColor(ColorSlot slot, const QColor& color) {
  colors_[slot] = color;
  // A new colour comes in with the same fade as a state change; with a duration of 0 it is there
  // at the next paint.
  applyStateColors(state() == 1);
}

void FlatButton::setTitle(const QString& title) {
  title_ = title;
  applyTitle();
}

void FlatButton::setTitleFont(const std::optional<QFont>& font) {
  font_ = font;
  applyTitle();
}

void FlatButton::setImage(const QPixmap& image) {
  image_ = image;
  applyImages();
}

void FlatButton::setAlternateImage(const QPixmap& image) {
  alternateImage_ = image;
  applyImages();
}

void FlatButton::setImagePosition(ImagePosition position) {
  imagePosition_ = position;
  placeTitleAndIcon();
}

void FlatButton::setEnabled(bool enabled) {
  enabled_ = enabled;
  // The base method is not virtual: a call through a QWidget pointer leaves out the mouse
  // attribute and the dimming set here.
  QWidget::setEnabled(enabled);
  // Like a view that answers no hit test: the mouse goes to what lies beneath.
  setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
  alpha_ = enabled ? 1.0 : 0.5;
  update();
}

void FlatButton::switchState(int on) {
  // A state set from code changes the colours but emits no clicked.
  if (press_.switchState(on)) applyStateColors(state() == 1);
}

void FlatButton::applyTitle() {
  // Without a font the title and font shown last stay on screen, and the new text waits in title_
  // until a font is set.
  if (!font_) return;
  shownTitle_ = title_;
  shownFont_ = *font_;
  placeTitleAndIcon();
}

QSizeF FlatButton::titleSize() const {
  // The default QSizeF is -1 by -1, not zero. An empty title with a font has no width but still
  // the font's height.
  if (!font_) return {};
  QFontMetricsF fm(*font_);
  return {fm.horizontalAdvance(title_), fm.height()};
}

void FlatButton::applyImages() {
  if (image_.isNull()) return;
  // Device-independent units: an image 40 pixels wide with a pixel ratio of 2 gets a frame 20
  // wide.
  const QSizeF size = image_.deviceIndependentSize();
  iconFrame_ = QRectF(QPointF(0, 0), size);
  if (!alternateImage_.isNull()) alternateIconFrame_ = QRectF(QPointF(0, 0), alternateImage_.deviceIndependentSize());
  placeTitleAndIcon();
}

void FlatButton::placeTitleAndIcon() {
  const QSizeF t = titleSize();
  // The prefix picks the free function; the bare name would find this method.
  const TitleIconPlacement p = views::placeTitleAndIcon(imagePosition_, width(), height(), iconFrame_.width(),
                                                        iconFrame_.height(), t.width(), t.height());
  if (p.iconOrigin) {
    const QRectF icon(QPointF(p.iconOrigin->x, p.iconOrigin->y), iconFrame_.size());
    iconFrame_ = icon;
    // Both icons share one frame, so the cross-fade happens in place.
    alternateIconFrame_ = icon;
  }
  // Without a font there is nothing to measure, and the title stays where it was.
  if (font_) titleFrame_ = QRectF(QPointF(p.titleOrigin.x, p.titleOrigin.y), t);
  update();
}

void FlatButton::stopAnimations() {
  // A duration of 0 makes a running fade jump to its target, because presentedColor then returns
  // the value itself.
  for (LayerColor& l : layers_) l.duration = 0;
}

void FlatButton::animateColor(Layer layer, const QColor& to, double duration) {
  LayerColor& l = layers_[layer];
  // A layer already at its target starts nothing.
  if (l.value == to) return;
  // The fade starts from the last target, not from the colour on screen. If a fade from white to
  // blue is cut short by a return to white, the new one begins at full blue.
  l.from = l.value;
  l.value = to;
  l.start = dispatch::now();
  l.duration = duration;
  l.everAnimated = true;
  ++animationsStarted_;
  if (duration > 0 && !frameTimer_.isActive()) frameTimer_.start();
}

void FlatButton::applyStateColors(bool isOn) {
  stopAnimations();
  const StateColorSet s = stateColorSet(modelColors(), isOn, !alternateImage_.isNull(), glowRadius_, glowOpacity_,
                                        onAnimationDuration_, offAnimationDuration_);
  animateColor(BackgroundLayer, toQColor(s.background), s.duration);
  animateColor(BorderLayer, toQColor(s.border), s.duration);
  // The title has no layer and changes colour at once.
  titleColor_ = toQColor(s.title);
  animateColor(IconLayer, toQColor(s.icon), s.duration);
  if (!alternateImage_.isNull()) animateColor(AlternateIconLayer, toQColor(s.alternateIcon), s.duration);
  // A set without a glow leaves the shadow layer's target as it was, though its fade has been
  // ended above.
  if (s.glow) animateColor(ShadowLayer, toQColor(*s.glow), s.duration);
  update();
}

bool FlatButton::isAnimating(Layer layer) const {
  const LayerColor& l = layers_[layer];
  return l.duration > 0 && secondsSince(l.start) < l.duration;
}

std::optional<double> FlatButton::animationDuration(Layer layer) const {
  if (!layers_[layer].everAnimated) return std::nullopt;
  // The duration stays after a fade has run out, and is 0 once stopAnimations has ended it.
  return layers_[layer].duration;
}

QColor FlatButton::presentedColor(Layer layer) const {
  const LayerColor& l = layers_[layer];
  if (!isAnimating(layer)) return l.value;
  // isAnimating has ruled out a duration of 0, so the division holds. The clock is read a second
  // time here and may be past the end, hence the clamp. With a duration of 0.4 seconds, 0.1
  // seconds in gives t = 0.25.
  return mix(l.from, l.value, std::clamp(secondsSince(l.start) / l.duration, 0.0, 1.0));
}

void FlatButton::applyPress(const FlatButtonPress::Effect& effect) {
  // The colours come first, so slots of clicked find the new state already applied.
  if (effect.stateChanged) applyStateColors(state() == 1);
  if (effect.fire) emit clicked(this);
}

void FlatButton::setPointerInside(bool inside) {
  // Crossings are reported by enter and leave events and by moves during a press; a repeated
  // report must not reach the press model twice.
  if (inside == pointerInside_) return;
  pointerInside_ = inside;
  applyPress(inside ? press_.mouseEntered() : press_.mouseExited());
}

void FlatButton::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    e->ignore();
    return;
  }
  // A press proves that the pointer is inside. The flag is set directly, so the model gets no
  // separate enter call.
  pointerInside_ = true;
  applyPress(press_.mouseDown(enabled_));
}

void FlatButton::mouseMoveEvent(QMouseEvent* e) {
  // While pressed the button keeps the mouse; leaving is seen here.
  if (press_.isPressed()) setPointerInside(rect().contains(e->position().toPoint()));
}

void FlatButton::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    e->ignore();
    return;
  }
  // The position is tested again because a release can come without a move before it.
  const bool inside = rect().contains(e->position().toPoint());
  pointerInside_ = inside;
  applyPress(press_.mouseUp(inside));
}

void FlatButton::enterEvent(QEnterEvent*) { setPointerInside(true); }

void FlatButton::leaveEvent(QEvent*) { setPointerInside(false); }

void FlatButton::resizeEvent(QResizeEvent*) { placeTitleAndIcon(); }

void FlatButton::paintIcon(QPainter& p, const QPixmap& mask, const QRectF& frame, const QColor& color) const {
  if (mask.isNull() || color.alpha() == 0 || frame.isEmpty()) return;
  // The image's shape filled with the colour, clipped to the icon's frame.
  QImage tinted(mask.size(), QImage::Format_ARGB32_Premultiplied);
  // With the mask's pixel ratio the drawing below works in device-independent units and keeps the
  // image's full resolution.
  tinted.setDevicePixelRatio(mask.devicePixelRatio());
  tinted.fill(Qt::transparent);
  QPainter t(&tinted);
  t.drawPixmap(0, 0, mask);
  // SourceIn keeps the fill only where the mask has drawn something, in proportion to its alpha,
  // so the mask's own colours do not matter.
  t.setCompositionMode(QPainter::CompositionMode_SourceIn);
  t.fillRect(QRectF(QPointF(0, 0), mask.deviceIndependentSize()), color);
  t.end();
  p.save();
  p.setClipRect(frame);
  p.drawImage(frame.topLeft(), tinted);
  p.restore();
}

void FlatButton::paintGlow(QPainter& p, const QColor& color) const {
  // Half the glow radius, rounded up: 5 gives 3.
  const int radius = static_cast<int>(std::ceil(glowRadius_ / 2));
  // The image is as large as the button, so the glow is cut off at its edges.
  QImage shape(size(), QImage::Format_ARGB32_Premultiplied);
  shape.fill(Qt::transparent);
  QPainter s(&shape);
  // Black serves as mere coverage here; the glow's colour is filled in after the blur.
  paintIcon(s, image_, iconFrame_, Qt::black);
  if (!shownTitle_.isEmpty()) {
    s.setFont(shownFont_);
    s.setPen(Qt::black);
    s.drawText(titleFrame_, Qt::AlignLeft | Qt::AlignTop, shownTitle_);
  }
  s.end();
  blurAlpha(shape, radius);
  QImage glow(size(), QImage::Format_ARGB32_Premultiplied);
  glow.fill(Qt::transparent);
  QPainter g(&glow);
  g.drawImage(0, 0, shape);
  g.setCompositionMode(QPainter::CompositionMode_SourceIn);
  QColor c = color;
  // The opacity scales the colour's own alpha: 0.8 with an opacity of 0.5 gives 0.4.
  c.setAlphaF(c.alphaF() * std::clamp(static_cast<double>(glowOpacity_), 0.0, 1.0));
  g.fillRect(glow.rect(), c);
  g.end();
  p.drawImage(0, 0, glow);
}

void FlatButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(alpha_);
  const QRectF bounds = rect();
  const double inset = borderWidth_ / 2;
  QPainterPath shape;
  shape.addRoundedRect(bounds, cornerRadius_, cornerRadius_);
  p.fillPath(shape, presentedColor(BackgroundLayer));

  const QColor glow = presentedColor(ShadowLayer);
  // Drawn before the icon and title, so that it shines from behind them.
  if (glowRadius_ > 0 && glowOpacity_ > 0 && glow.alpha() > 0) paintGlow(p, glow);
  paintIcon(p, image_, iconFrame_, presentedColor(IconLayer));
  if (!alternateImage_.isNull()) paintIcon(p, alternateImage_, alternateIconFrame_, presentedColor(AlternateIconLayer));
  if (!shownTitle_.isEmpty()) {
    p.save();
    p.setFont(shownFont_);
    p.setPen(titleColor_);
    p.drawText(titleFrame_, Qt::AlignLeft | Qt::AlignTop, shownTitle_);
    p.restore();
  }
  // The border lies over everything, as a layer's border does.
  if (borderWidth_ > 0) {
    QPainterPath border;
    // A pen draws half its width on either side of the path, so the path moves in by that half and
    // its corners tighten to match. With width 2 and corner radius 5 it lies 1 inside with radius
    // 4, and the outer edge meets the fill's edge again.
    border.addRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), std::max(0.0, cornerRadius_ - inset),
                          std::max(0.0, cornerRadius_ - inset));
    p.setPen(QPen(presentedColor(BorderLayer), borderWidth_));
    p.setBrush(Qt::NoBrush);
    p.drawPath(border);
  }
}

}  // namespace pivra::views
