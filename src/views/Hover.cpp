/*
 * Keeps a single text box that moves from host to host as a child widget. Showing it sets the
 * text, drops the event filters on the previous views, reparents the box and watches the new host
 * and explained view, whose moves and resizes then run the placement again. Hiding detaches it, so
 * it outlives that host; a host deleted while the box is shown deletes it too, and the next call
 * makes another.
 */
#include "views/Hover.h"

#include <QEvent>

#include <algorithm>
#include <cmath>

#include "platform/log/log.h"
#include "views/NSLabel.h"
#include "views/PanelPaint.h"
#include "views/core/ViewGeometry.h"

namespace pivra::views {
namespace {

QPointer<Hover>& sharedPointer() {
  static QPointer<Hover> hover;
  return hover;
}

}  // namespace

Hover::Hover() : QWidget(nullptr) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  // Made here so that place() can use title_ without a null check.
  title();
}

Hover* Hover::sharedManager() {
  auto& hover = sharedPointer();
  if (!hover) hover = new Hover();
  return hover.data();
}

NSLabel* Hover::title() {
  if (!title_) {
    title_ = new NSLabel(this);
    title_->setTextColor(QColor::fromRgbF(0.4, 0.4, 0.4, 1));
    title_->setBackgroundColor(QColor(Qt::transparent));
  }
  return title_;
}

void Hover::showHoverWithTitle(const QString& text, QWidget* view, QWidget* relevaView) {
  Hover* hover = sharedManager();
  // place() maps the view's corner through the host, which mapTo() allows only when the host is
  // above the view or the view itself. A refused call leaves the tooltip as it was.
  if (!view || !relevaView || (relevaView != view && !view->isAncestorOf(relevaView))) {
    LOG_WARN("tooltip: the explained view is not inside the host view");
    return;
  }
  hover->title()->setText(text);
  // Has to run before the parent and relevaView_ change, since it finds the old views through
  // them.
  hover->unwatch();
  if (hover->parentWidget() != view) hover->setParent(view);
  hover->relevaView_ = relevaView;
  // Follow the explained view and the host while shown, as constraints would.
  relevaView->installEventFilter(hover);
  view->installEventFilter(hover);
  hover->place();
  hover->raise();
  hover->QWidget::show();
}

void Hover::hide() {
  Hover* hover = sharedManager();
  hover->title()->setText(QStringLiteral(""));
  hover->unwatch();
  hover->relevaView_ = nullptr;
  if (hover->parentWidget()) {
    hover->QWidget::hide();
    hover->setParent(nullptr);
  }
}

void Hover::unwatch() {
  if (relevaView_) relevaView_->removeEventFilter(this);
  if (parentWidget()) parentWidget()->removeEventFilter(this);
}

void Hover::place() {
  QWidget* host = parentWidget();
  if (!host || !relevaView_) return;
  const QPoint topLeft = relevaView_->mapTo(host, QPoint(0, 0));
  const QSize text = title_->intrinsicContentSize();
  const Rect related{double(topLeft.x()), double(topLeft.y()), double(relevaView_->width()),
                     double(relevaView_->height())};
  Rect frame = hoverFrame(related, text.width(), text.height());
  // Whole pixels: widen by one where needed so the centres still meet exactly.
  int w = static_cast<int>(std::ceil(frame.width));
  // For a view 40 wide and a box of 57 the difference is odd, so w becomes 58 and x lies 9 left of
  // the view.
  if ((w - relevaView_->width()) % 2 != 0) ++w;
  int x = topLeft.x() + (relevaView_->width() - w) / 2;
  int h = static_cast<int>(std::ceil(frame.height));
  int y = static_cast<int>(frame.y);
  // Under a view at the host's bottom edge (a bottom bar's buttons) it would be cut off: it goes
  // as far above the view instead.
  if (y + h > host->height()) y = std::max(0, topLeft.y() - static_cast<int>(kHoverGap) - h);
  // And it stays within the host sideways.
  x = std::clamp(x, 0, std::max(0, host->width() - w));
  setGeometry(x, y, w, h);
  title_->setGeometry(static_cast<int>(kHoverPaddingX), static_cast<int>(kHoverPaddingY),
                      w - 2 * static_cast<int>(kHoverPaddingX), text.height());
}

bool Hover::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::LayoutRequest:
      if (watched == relevaView_.data() || watched == parentWidget()) place();
      break;
    default:
      break;
  }
  // The base returns false, so the watched widget still handles the event.
  return QWidget::eventFilter(watched, event);
}

void Hover::paintEvent(QPaintEvent*) { paintRoundedFill(this, 4, Qt::white); }

}  // namespace pivra::views
