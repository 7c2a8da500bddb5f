#include "Screen/vc/connected/ui/CastWarningView.h"

#include <algorithm>

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "Screen/vc/connected/ConnectedScreenController.h"
#include "platform/defaults/defaults.h"
#include "views/FlatButton.h"
#include "views/Images.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"
#include "views/SmallViews.h"

namespace pivra {

namespace {

constexpr int kCardWidth = 300, kCardHeight = 200;
const char* const kUnchecked = "未选择";
const char* const kChecked = "已选择";
// The texts' keys are their Chinese wording; the other languages say what is true on this system.
const char* const kTitleKey = "提示";
const char* const kNoticeKey =
    "首次使用扩展屏投屏需要完成以下设置：\n系统设置->显示器->\n选择 PivraCast Virtual Display->\n选择 用作扩展显示器";
const char* const kMonitorOnlyKey = "extendedScreenNoticeMonitorOnly";
const char* const kDoNotShowKey = "以后不再提示";
const char* const kCloseKey = "关闭";
// The close button's least width, and the room its title keeps on each side.
constexpr int kCloseWidth = 44, kClosePadding = 8;

// The checkbox's picture, drawn: a square box, ticked or empty (the resource images of these
// names are the settings panel's round choices, which a check box is not).
QPixmap checkPixmap(bool ticked) {
  QPixmap pm(40, 40);
  pm.setDevicePixelRatio(2);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(2.5, 2.5, 15, 15);
  if (ticked) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(55, 114, 251));
    p.drawRoundedRect(box, 2, 2);
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(6, 10), QPointF(9, 13.5), QPointF(14.5, 6.5)}));
  } else {
    p.setPen(QPen(QColor(153, 153, 153), 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(box, 2, 2);
  }
  return pm;
}

views::NSLabel* label(QWidget* parent, const QString& text) {
  auto* l = new views::NSLabel(parent);
  l->setBackgroundColor(Qt::white);
  l->setText(text);
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

}  // namespace

CastWarningView::CastWarningView(const QRect& frame, QWidget* parent, defaults::Defaults* settings)
    : QWidget(parent), settings_(settings) {
  setGeometry(frame);
  initUI();
}

void CastWarningView::initUI() {
  bgView_ = new views::FilledView(Qt::white, 10, this, views::FilledView::Clicks::ToParent);
  title_ = label(bgView_, views::LocalizedQString(kTitleKey));
  content_ = label(bgView_, views::LocalizedQString(kNoticeKey));
  content_->setNumberOfLines(0);
  checkBtn_ = new QLabel(bgView_);
  checkBtn_->setAlignment(Qt::AlignCenter);
  checkBtn_->setAttribute(Qt::WA_TransparentForMouseEvents);
  tips_ = label(bgView_, views::LocalizedQString(kDoNotShowKey));
  closeBtn_ = new views::FlatButton(bgView_);
  closeBtn_->setOnAnimationDuration(0);
  closeBtn_->setOffAnimationDuration(0);
  closeBtn_->setTitle(views::LocalizedQString(kCloseKey));
  closeBtn_->setTextColor(QColor(51, 51, 51));
  controlView_ = new views::FlatButton(bgView_);
  controlView_->setOnAnimationDuration(0);
  controlView_->setOffAnimationDuration(0);
  controlView_->setTitle(QString());
  // Only a click area: nothing of it is drawn, pressed or not.
  controlView_->setBorderWidth(0);
  controlView_->setBorderColor(Qt::transparent);
  controlView_->setActiveBorderColor(Qt::transparent);
  controlView_->setButtonColor(Qt::transparent);
  controlView_->setActiveButtonColor(Qt::transparent);
  // The box and its words are one choice: the pointer says so over either.
  controlView_->setCursor(Qt::PointingHandCursor);
  closeBtn_->setCursor(Qt::PointingHandCursor);
  connect(closeBtn_, &views::FlatButton::clicked, this, [this] { clickClose(); });
  connect(controlView_, &views::FlatButton::clicked, this, [this] { clickTips(); });
  setCheckImage();
  layoutCard();
}

void CastWarningView::setMonitorOnly(bool monitorOnly) {
  const QString notice = views::LocalizedQString(kNoticeKey);
  content_->setText(monitorOnly ? notice + QStringLiteral("\n\n") + views::LocalizedQString(kMonitorOnlyKey) : notice);
  layoutCard();
}

void CastWarningView::layoutCard() {
  const QSize t = title_->sizeHint();
  title_->setGeometry((kCardWidth - t.width()) / 2, 15, t.width(), t.height());
  content_->setPreferredMaxLayoutWidth(kCardWidth - 40);
  const QSize c = content_->sizeHint();
  content_->setGeometry(20, title_->geometry().bottom() + 1 + 20, kCardWidth - 40, c.height());
  // The card grows below its text when a language needs more lines than the Chinese four.
  const int below = 16 + 20 + 10 + 20 + 10;  // the checkbox row, the close button, their gaps
  const int cardHeight = std::max(kCardHeight, content_->geometry().bottom() + 1 + below);
  bgView_->setGeometry((width() - kCardWidth) / 2, (height() - cardHeight) / 2, kCardWidth, cardHeight);
  const int closeWidth = std::max(kCloseWidth, closeBtn_->titleSize().toSize().width() + 2 * kClosePadding);
  closeBtn_->setGeometry((kCardWidth - closeWidth) / 2, cardHeight - 10 - 20, closeWidth, 20);
  checkBtn_->setGeometry(20, closeBtn_->y() - 10 - 20, 20, 20);
  const QSize k = tips_->sizeHint();
  tips_->setGeometry(checkBtn_->geometry().right() + 1 + 3, checkBtn_->y() + (20 - k.height()) / 2, k.width(), k.height());
  // Over the box and its words, as tall as the taller of the two.
  const QRect row = checkBtn_->geometry().united(tips_->geometry());
  controlView_->setGeometry(row);
  controlView_->raise();
}

void CastWarningView::resizeEvent(QResizeEvent*) { layoutCard(); }

void CastWarningView::paintEvent(QPaintEvent*) {
  // The card's shadow: black at 0.1, 4 below, soft.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF card = QRectF(bgView_->geometry()).translated(0, 4);
  for (int i = 4; i >= 1; --i) {
    QPainterPath path;
    path.addRoundedRect(card.adjusted(-i, -i, i, i), 10 + i, 10 + i);
    p.fillPath(path, QColor(0, 0, 0, 6));
  }
}

void CastWarningView::mousePressEvent(QMouseEvent* e) { e->accept(); }
void CastWarningView::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }

QString CastWarningView::checkImageName() const { return QString::fromUtf8(checked_ ? kChecked : kUnchecked); }

void CastWarningView::setCheckImage() { checkBtn_->setPixmap(checkPixmap(checked_)); }

void CastWarningView::store() {
  auto& d = settings_ ? *settings_ : defaults::Defaults::standard();
  d.setBool(kCastWarningKey, checked_);
  d.synchronize();
}

void CastWarningView::clickTips() {
  checked_ = !checked_;
  setCheckImage();
  store();
}

void CastWarningView::clickClose() {
  store();
  auto closed = onClosed_;
  if (closed) closed();
  hide();
  deleteLater();
}

}  // namespace pivra
