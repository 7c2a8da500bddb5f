#pragma once
// The application's own push button: a rounded, bordered background, an icon that is the
// image's shape filled with a colour, an optional alternate icon that cross-fades with it, and
// a title. Every colour has a normal and an active value; the active ones show while the state
// is 1, and a change of state moves the colours over a short animation (on the dispatch
// clock). By default the button is momentary: active while held, its action (clicked) sent on
// a release inside it. A press that leaves the button is abandoned and sends nothing.
//
// Main thread only. Geometry is the widget's own (top-left origin).

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <optional>

#include "platform/dispatch/dispatch.h"
#include "views/core/controls/FlatButtonModel.h"

namespace pivra::views {

class FlatButton : public QWidget {
  Q_OBJECT
 public:
  explicit FlatButton(QWidget* parent = nullptr);
  FlatButton(const QRect& frame, QWidget* parent);

  bool momentary() const { return press_.momentary(); }
  void setMomentary(bool momentary);
  double onAnimationDuration() const { return onAnimationDuration_; }
  void setOnAnimationDuration(double seconds) { onAnimationDuration_ = seconds; }
  double offAnimationDuration() const { return offAnimationDuration_; }
  void setOffAnimationDuration(double seconds) { offAnimationDuration_ = seconds; }
  double glowRadius() const { return glowRadius_; }
  void setGlowRadius(double radius);
  float glowOpacity() const { return glowOpacity_; }
  void setGlowOpacity(float opacity);
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double radius);
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double width);

  QColor borderColor() const { return colors_[kBorder]; }
  void setBorderColor(const QColor& c) { setColor(kBorder, c); }
  QColor activeBorderColor() const { return colors_[kActiveBorder]; }
  void setActiveBorderColor(const QColor& c) { setColor(kActiveBorder, c); }
  QColor buttonColor() const { return colors_[kButton]; }
  void setButtonColor(const QColor& c) { setColor(kButton, c); }
  QColor activeButtonColor() const { return colors_[kActiveButton]; }
  void setActiveButtonColor(const QColor& c) { setColor(kActiveButton, c); }
  QColor iconColor() const { return colors_[kIcon]; }
  void setIconColor(const QColor& c) { setColor(kIcon, c); }
  QColor activeIconColor() const { return colors_[kActiveIcon]; }
  void setActiveIconColor(const QColor& c) { setColor(kActiveIcon, c); }
  QColor textColor() const { return colors_[kText]; }
  void setTextColor(const QColor& c) { setColor(kText, c); }
  QColor activeTextColor() const { return colors_[kActiveText]; }
  void setActiveTextColor(const QColor& c) { setColor(kActiveText, c); }

  QString title() const { return title_; }
  void setTitle(const QString& title);
  // nullopt: no font; the title is then not shown (nor moved).
  std::optional<QFont> titleFont() const { return font_; }
  void setTitleFont(const std::optional<QFont>& font);
  QPixmap image() const { return image_; }
  void setImage(const QPixmap& image);
  QPixmap alternateImage() const { return alternateImage_; }
  void setAlternateImage(const QPixmap& image);
  ImagePosition imagePosition() const { return imagePosition_; }
  void setImagePosition(ImagePosition position);
  // Disabled: drawn at half opacity and passed over by the mouse (clicks reach what lies
  // beneath).
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  double alphaValue() const { return alpha_; }

  // 0 off, 1 on.
  int state() const { return press_.state(); }
  // A press began on the button and has neither ended nor left it.
  bool isPressed() const { return press_.isPressed(); }
  // Sets the state; when it changed, the colours follow.
  void switchState(int on);

  // What is drawn, for tests and for the eye.
  enum Layer { BackgroundLayer, BorderLayer, IconLayer, AlternateIconLayer, ShadowLayer, kLayerCount };
  // The colour the layer settles on (the last target).
  QColor layerColor(Layer layer) const { return layers_[layer].value; }
  // The colour shown now (mid-animation when one runs).
  QColor presentedColor(Layer layer) const;
  bool isAnimating(Layer layer) const;
  // Duration of the layer's current (or last) animation; nullopt when it never animated.
  std::optional<double> animationDuration(Layer layer) const;
  int animationsStarted() const { return animationsStarted_; }
  QColor titleColor() const { return titleColor_; }
  QString shownTitle() const { return shownTitle_; }
  QRectF iconFrame() const { return iconFrame_; }
  QRectF alternateIconFrame() const { return alternateIconFrame_; }
  QRectF titleFrame() const { return titleFrame_; }
  // The title's measured size with the button's font.
  QSizeF titleSize() const;

 signals:
  // The action, on a release that ends a press inside the button.
  void clicked(pivra::views::FlatButton* sender);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  enum ColorSlot { kBorder, kActiveBorder, kButton, kActiveButton, kIcon, kActiveIcon, kText, kActiveText, kSlots };
  struct LayerColor {
    QColor value = Qt::transparent;
    QColor from = Qt::transparent;
    dispatch::TimePoint start{};
    double duration = 0;
    bool everAnimated = false;
  };

  void buildLayers();
  void applyTitle();
  void placeTitleAndIcon();
  void applyImages();
  void stopAnimations();
  void applyStateColors(bool isOn);
  void animateColor(Layer layer, const QColor& to, double duration);
  void setColor(ColorSlot slot, const QColor& color);
  void applyPress(const FlatButtonPress::Effect& effect);
  void setPointerInside(bool inside);
  FlatButtonColors modelColors() const;
  void paintIcon(QPainter& p, const QPixmap& mask, const QRectF& frame, const QColor& color) const;
  void paintGlow(QPainter& p, const QColor& color) const;

  FlatButtonPress press_;
  double onAnimationDuration_ = kFlatButtonOnAnimationDuration;
  double offAnimationDuration_ = kFlatButtonOffAnimationDuration;
  double glowRadius_ = 0;
  float glowOpacity_ = 0;
  double cornerRadius_ = kFlatButtonCornerRadius;
  double borderWidth_ = kFlatButtonBorderWidth;
  std::array<QColor, kSlots> colors_;
  std::array<LayerColor, kLayerCount> layers_;
  QColor titleColor_;
  QString title_;
  QString shownTitle_;
  std::optional<QFont> font_;
  QFont shownFont_;
  QPixmap image_, alternateImage_;
  ImagePosition imagePosition_ = ImagePosition::NoImage;
  bool enabled_ = true;
  double alpha_ = 1.0;
  bool pointerInside_ = false;
  QRectF iconFrame_, alternateIconFrame_, titleFrame_;
  int animationsStarted_ = 0;
  QTimer frameTimer_;
};

}  // namespace pivra::views
