#include "views/AuthorView.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QMouseEvent>

#include "platform/log/log.h"
#include "views/FlatButton.h"
#include "views/LocalizedQString.h"
#include "views/MainThread.h"
#include "views/NSLabel.h"
#include "views/OverlayWindow.h"
#include "views/SmallViews.h"

namespace pivra::views {
namespace {

const QColor kAccent(55, 114, 251);
constexpr int kBoxWidth = 250, kBoxHeight = 150;

// The block outlives the widget: a host window that is deleted takes the overlay with it.
AuthorFinishBlock& storedBlock() {
  static AuthorFinishBlock block;
  return block;
}

QPointer<AuthorView>& sharedPointer() {
  static QPointer<AuthorView> view;
  return view;
}

class QtApprovalWait final : public ApprovalWaitOverlay {
 public:
  void show(AuthorFinishBlock block) override { AuthorView::show(std::move(block)); }
  void setTitle(const std::string& text) override {
    // The callers are on the main thread; from elsewhere the text goes there first.
    runOnMainThread([t = QString::fromStdString(text)] { AuthorView::setTitle(t); });
  }
  void hide() override { AuthorView::hide(); }
};

}  // namespace

AuthorView::AuthorView() : BlockingEventsView(nullptr) {
  setLayerBackgroundColor(QColor::fromRgbF(0, 0, 0, 0.15));
  initUI();
}

void AuthorView::initUI() {
  bgView_ = new FilledView(Qt::white, 10, this);
  title_ = new NSLabel(bgView_);
  QFont f = QApplication::font();
  f.setPointSizeF(14);
  title_->setFont(f);
  title_->setTextColor(kAccent);
  title_->setBackgroundColor(Qt::white);
  title_->setTextAlignment(TextAlignment::Center);
  title_->setText(QStringLiteral("%1:").arg(LocalizedQString("home_notwork")));
  button_ = new FlatButton(bgView_);
  // Its colours are set once, with no fade in.
  button_->setOnAnimationDuration(0);
  button_->setOffAnimationDuration(0);
  button_->setTitle(LocalizedQString("home_cancel"));
  button_->setTitleFont(f);
  button_->setTextColor(Qt::white);
  button_->setButtonColor(kAccent);
  button_->setCornerRadius(5);
  button_->setBorderWidth(0);
  // No action of its own: the overlay's click takes a click on it.
  button_->setAttribute(Qt::WA_TransparentForMouseEvents);
  layoutBox();
}

void AuthorView::layoutBox() {
  bgView_->setGeometry((width() - kBoxWidth) / 2, (height() - kBoxHeight) / 2, kBoxWidth, kBoxHeight);
  const QSize t = title_->sizeHint();
  title_->setGeometry((kBoxWidth - t.width()) / 2, 30, t.width(), t.height());
  // 100 wide, or wider where the title needs it with room on both sides (Japanese "キャンセル").
  const int buttonWidth = std::min(kBoxWidth - 20, std::max(100, int(std::ceil(button_->titleSize().width())) + 2 * 16));
  button_->setGeometry((kBoxWidth - buttonWidth) / 2, kBoxHeight - 30 - 38, buttonWidth, 38);
}

void AuthorView::resizeEvent(QResizeEvent*) { layoutBox(); }

AuthorView* AuthorView::sharedIntance() {
  auto& view = sharedPointer();
  if (!view) view = new AuthorView();
  return view.data();
}

void AuthorView::show(AuthorFinishBlock block) {
  postToMainQueue([block = std::move(block)]() mutable { sharedIntance()->showOnMain(std::move(block)); });
}

void AuthorView::hide() {
  postToMainQueue([] { sharedIntance()->hideOnMain(); });
}

void AuthorView::setTitle(const QString& text) {
  auto* v = sharedIntance();
  v->title_->setText(text);
  v->layoutBox();
}

void AuthorView::showOnMain(AuthorFinishBlock block) {
  storedBlock() = std::move(block);
  QWidget* host = overlayWindow();
  if (!host) {
    LOG_INFO("approval wait: no kept window to show it on");
    return;
  }
  if (parentWidget() != host) setParent(host);
  // The size is taken once; the overlay does not follow a later resize of the window.
  setGeometry(0, 0, host->width(), host->height());
  raise();
  QWidget::show();
}

void AuthorView::hideOnMain() {
  if (auto block = storedBlock()) block(false);
  removeFromHost();
}

void AuthorView::clickCancel() {
  if (auto block = storedBlock()) block(true);
  removeFromHost();
}

void AuthorView::removeFromHost() {
  pressed_ = false;
  if (parentWidget()) {
    QWidget::hide();
    setParent(nullptr);
  }
}

void AuthorView::mousePressEvent(QMouseEvent* e) {
  e->accept();
  if (e->button() == Qt::LeftButton) pressed_ = true;
}

void AuthorView::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  if (e->button() == Qt::LeftButton && pressed_) {
    pressed_ = false;
    if (rect().contains(e->position().toPoint())) clickCancel();
  }
}

void installQtApprovalWaitOverlay() { setApprovalWaitOverlay(std::make_shared<QtApprovalWait>()); }

}  // namespace pivra::views
