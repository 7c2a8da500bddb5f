/*
 * Draws and wires the small widgets: a logo, a white shadowed panel, a filled box, a close button,
 * and words that act as a button's label. The logo and the box paint themselves from their current
 * size, while the panel relies on its palette and a graphics effect. For clickable words, an event
 * filter on the words follows a left press to its release and then clicks the button.
 */
#include "views/SmallViews.h"

#include <QAbstractButton>
#include <QGraphicsDropShadowEffect>
#include <QPointer>
#include <QMouseEvent>
#include <QPainter>

#include "views/Images.h"

namespace pivra::views {

namespace {

// Turns a press and release on the words into the button's click.
class ClicksToButton final : public QObject {
 public:
  // The words own the filter, so it goes with them; the guarded pointer turns null if the button
  // is deleted first.
  ClicksToButton(QWidget* words, QAbstractButton* button) : QObject(words), button_(button) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* words = static_cast<QWidget*>(watched);
    // A quick second press arrives as a double click, not as a press; counting it as one lets two
    // fast clicks click the button twice.
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() != Qt::LeftButton) return false;
      pressed_ = true;
      return true;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() != Qt::LeftButton) return false;
      // Qt sends the release to the widget that took the press even when the pointer has left it,
      // so the position decides whether this is still a click.
      const bool click = pressed_ && words->rect().contains(e->position().toPoint());
      pressed_ = false;
      if (click && button_ && button_->isEnabled()) button_->click();
      return true;
    }
    return false;
  }

 private:
  QPointer<QAbstractButton> button_;
  bool pressed_ = false;
};

}  // namespace

void clickWithButton(QWidget* words, QAbstractButton* button) {
  // With this attribute set the words would get no mouse events and the filter would never run.
  words->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  // The cursor is copied once; a later change of the button's cursor does not reach the words.
  words->setCursor(button->cursor());
  words->installEventFilter(new ClicksToButton(words, button));
}

TeskTitleBarView::TeskTitleBarView(QWidget* parent) : QWidget(parent) {}

const QPixmap& TeskTitleBarView::image() {
  // The flag, not a null check, marks the load as done, so a missing image is looked up only once.
  if (!imageLoaded_) {
    image_ = imageNamed(QStringLiteral("图标"));
    imageLoaded_ = true;
  }
  return image_;
}

QRectF TeskTitleBarView::imageRect() const {
  const QSizeF size(47.5, 11.5);
  return {(width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height()};
}

void TeskTitleBarView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QPixmap& pm = image();
  if (!pm.isNull()) p.drawPixmap(imageRect(), pm, QRectF(pm.rect()));
}

HomeLeftBaseView::HomeLeftBaseView(QWidget* parent) : QWidget(parent) {
  // Without this a child widget would not paint its palette's window colour, and the white set
  // below would not show.
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setColor(QColor(52, 52, 52, qRound(0.2 * 255)));
  shadow->setOffset(0, 10);  // below the panel
  shadow->setBlurRadius(10);
  setGraphicsEffect(shadow);
}

FilledView::FilledView(const QColor& color, double radius, QWidget* parent, Clicks clicks)
    : QWidget(parent), color_(color), radius_(radius), clicks_(clicks) {
  if (clicks_ == Clicks::PassThrough) setAttribute(Qt::WA_TransparentForMouseEvents);
}

void FilledView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

void FilledView::mousePressEvent(QMouseEvent* e) {
  // QWidget's own handler ignores the event, which is what sends it on to the parent; accepting it
  // stops it here.
  if (clicks_ == Clicks::Swallow)
    e->accept();
  else
    QWidget::mousePressEvent(e);
}

void FilledView::mouseReleaseEvent(QMouseEvent* e) {
  if (clicks_ == Clicks::Swallow)
    e->accept();
  else
    QWidget::mouseReleaseEvent(e);
}

QPushButton* cornerCloseButton(QWidget* parent, int width) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QStringLiteral("closeBtn"));
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setIcon(QIcon(imageNamed(QStringLiteral("黑叉叉"))));
  b->setIconSize(QSize(16, 16));
  b->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  // For a width of 300 the button's x is 260 and its right edge 284, 16 from the side. The
  // position is set once and does not follow a later resize.
  b->setGeometry(width - 16 - 24, 12, 24, 24);
  return b;
}

}  // namespace pivra::views
