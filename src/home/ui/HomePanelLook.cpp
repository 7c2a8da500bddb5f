/*
 * Gives the home window's side panels their shared frame, behaviour and controls. HomePanel keeps
 * itself at the parent's left edge and at its full height by filtering the parent's events: each
 * resize leads to pin, which sets the geometry and then calls the layoutBottom of the derived
 * panel. The free functions make labels and buttons in one style.
 */
#include "home/ui/HomePanelLook.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QPainter>

#include "views/FlatButton.h"
#include "views/Images.h"
#include "views/JPFont.h"
#include "views/NSLabel.h"
#include "views/SmallViews.h"

namespace pivra::home {

ImageButton::ImageButton(const char* image, int size, QWidget* parent) : QPushButton(parent), size_(size) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0px; }"));
  setImageName(image);
}

void ImageButton::setImageName(const char* image) {
  // Names are read as UTF-8, since some are not ASCII, such as the back button's.
  image_ = QString::fromUtf8(image);
  setIcon(QIcon(views::imageNamed(image_)));
  setIconSize(QSize(size_, size_));
}

HomePanel::HomePanel(QWidget* parent) : QWidget(parent) {
  // A provisional height, so that a derived panel can lay itself out while being built; pin
  // replaces it.
  resize(kPanelWidth, 520);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setColor(QColor(52, 52, 52, 51));
  shadow->setOffset(0, 10);
  shadow->setBlurRadius(10);
  setGraphicsEffect(shadow);
}

HomePanel::~HomePanel() {
  // followed_ is null until the first showOver.
  if (followed_) followed_->removeEventFilter(this);
}

// Moves the filter from a former parent to the new one. followed_ must be set before pin, which
// reads its height unchecked. Showing again over the same parent is harmless, as Qt does not
// install one filter twice. raise puts the panel above its siblings.
void HomePanel::showOver(QWidget* parent) {
  if (!parent) return;
  if (followed_ && followed_ != parent) followed_->removeEventFilter(this);
  if (parentWidget() != parent) setParent(parent);
  followed_ = parent;
  parent->installEventFilter(this);
  pin();
  show();
  raise();
}

void HomePanel::pin() {
  setGeometry(0, 0, kPanelWidth, followed_->height());
  layoutBottom();
}

void HomePanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
}

void HomePanel::mousePressEvent(QMouseEvent* e) { e->accept(); }
void HomePanel::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }

bool HomePanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == followed_ && event->type() == QEvent::Resize) pin();
  // The resize is only observed; the event still goes on to the parent.
  return QWidget::eventFilter(watched, event);
}

views::NSLabel* panelLabel(QWidget* parent, const QRect& frame, const QString& text, double size, const QColor& color,
                           bool jp, bool centred) {
  auto* l = new views::NSLabel(frame, parent);
  l->setBackgroundColor(QColor(Qt::transparent));
  l->setTextColor(color);
  if (jp) {
    l->setFont(views::JPFont::getJPFontWithFontSize(size));
  } else {
    QFont f = l->font();
    // The fraction is dropped, so 12.5 gives 12 pixels.
    f.setPixelSize(static_cast<int>(size));
    l->setFont(f);
  }
  l->setTextAlignment(centred ? views::TextAlignment::Center : views::TextAlignment::Left);
  l->setText(text);
  return l;
}

QPushButton* panelCloseButton(QWidget* panel) {
  QPushButton* b = views::cornerCloseButton(panel, kPanelWidth);
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

// Sets every colour and the border width, not only some, because the button may come from the
// filled look with no border.
void setPanelButtonLook(views::FlatButton* b) {
  b->setButtonColor(Qt::white);
  b->setActiveButtonColor(QColor(236, 242, 255));
  b->setBorderColor(kPanelAccent);
  b->setActiveBorderColor(kPanelAccent);
  b->setTextColor(kPanelAccent);
  b->setActiveTextColor(kPanelAccent);
  b->setBorderWidth(1);
}

views::FlatButton* panelButton(QWidget* parent, const QRect& frame, const QString& title) {
  auto* b = new views::FlatButton(frame, parent);
  b->setCornerRadius(4);
  setPanelButtonLook(b);
  b->setTitleFont(views::JPFont::getJPFontWithFontSize(14));
  b->setTitle(title);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace pivra::home
