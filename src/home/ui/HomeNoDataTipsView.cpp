/*
 * Shows a title and a wrapped explanation with a close button, and lays them out again on each
 * resize. Closing is left to the handler that the owner sets: the panel does not hide itself, and
 * without a handler the button does nothing.
 */
#include "home/ui/HomeNoDataTipsView.h"

#include <QMouseEvent>

#include "views/Images.h"
#include "views/JPFont.h"
#include "views/LocalizedQString.h"

namespace pivra::home::ui {

namespace {

// Fixed to plain text so that a translation is not read as markup. The parent owns the label.
QLabel* text(QWidget* parent, const char* key, int size, const QColor& color) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setText(views::LocalizedQString(key));
  l->setFont(views::JPFont::getJPFontWithFontSize(size));
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, color);
  l->setPalette(p);
  return l;
}

constexpr int kInset = 20;
constexpr int kReasonTop = 54;

}  // namespace

HomeNoDataTipsView::HomeNoDataTipsView(QWidget* parent) : views::HomeLeftBaseView(parent) {
  viewNodeviceLab_ = text(this, "home_noDevice", 16, QColor(51, 51, 51));
  reasonLab_ = text(this, "home_noDevice_reason", 14, QColor(102, 102, 102));
  reasonLab_->setWordWrap(true);
  reasonLab_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  closeBtn_ = new QPushButton(this);
  closeBtn_->setIcon(QIcon(views::imageNamed(QStringLiteral("icon_close"))));
  closeBtn_->setIconSize(QSize(20, 20));
  closeBtn_->setFlat(true);
  closeBtn_->setCursor(Qt::PointingHandCursor);
  closeBtn_->setFocusPolicy(Qt::NoFocus);
  closeBtn_->setStyleSheet("QPushButton { border: none; background: transparent; }");
  connect(closeBtn_, &QPushButton::clicked, this, [this] {
    if (close_) close_();
  });
}

void HomeNoDataTipsView::resizeEvent(QResizeEvent*) {
  // Placed first, because the title's width is measured up to this button. At a width of 300 the
  // button is at 262 and the title gets 262 - 20 = 242.
  closeBtn_->setGeometry(width() - 8 - 30, 8, 30, 30);
  // Clamped so that a panel narrower than its insets gives a zero width and not a negative one.
  const int textWidth = std::max(0, width() - 2 * kInset);
  viewNodeviceLab_->setGeometry(kInset, 18, std::max(0, closeBtn_->x() - kInset), 24);
  reasonLab_->setGeometry(kInset, kReasonTop, textWidth, std::max(0, height() - kReasonTop - kInset));
}

void HomeNoDataTipsView::mousePressEvent(QMouseEvent* e) { e->accept(); }
void HomeNoDataTipsView::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }

}  // namespace pivra::home::ui
