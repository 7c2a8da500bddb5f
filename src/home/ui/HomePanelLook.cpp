#include "home/ui/HomePanelLook.h"

#include <QGraphicsDropShadowEffect>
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
  image_ = QString::fromUtf8(image);
  setIcon(QIcon(views::imageNamed(image_)));
  setIconSize(QSize(size_, size_));
}

void applyPanelLook(QWidget* panel) {
  auto* shadow = new QGraphicsDropShadowEffect(panel);
  shadow->setColor(QColor(52, 52, 52, 51));
  shadow->setOffset(0, 10);
  shadow->setBlurRadius(10);
  panel->setGraphicsEffect(shadow);
}

void paintPanel(QWidget* panel) {
  QPainter p(panel);
  p.fillRect(panel->rect(), Qt::white);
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

void pinToLeftEdge(QWidget* panel, QWidget* parent) {
  panel->setGeometry(0, 0, kPanelWidth, parent->height());
}

}  // namespace pivra::home
