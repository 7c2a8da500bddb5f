#include "views/WIndowManager.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include <cmath>

#include "views/core/LocalizedString.h"
#include <memory>
#include <mutex>

#include "platform/log/log.h"
#include "views/Images.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"
#include "views/PanelPaint.h"

namespace pivra::views {
namespace {

const QColor kTitleGrey = QColor::fromRgbF(0.2f, 0.2f, 0.2f, 1);
const QColor kHoverGrey = QColor::fromRgbF(230.0f / 255, 230.0f / 255, 230.0f / 255, 1);
constexpr int kIconSide = 24;

struct PickerSettings {
  std::mutex m;
  x11::WindowListPtr list;
  bool listMade = false;
  WindowPickerFilter filter;
};
PickerSettings& settings() {
  static PickerSettings s;
  return s;
}

QFont systemFont(int px) {
  QFont f = QApplication::font();
  f.setPixelSize(px);
  return f;
}

}  // namespace

QImage toQImage(const x11::WindowImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.bgrx.size() < static_cast<size_t>(image.stride) * image.height)
    return {};
  // B, G, R, X bytes are Qt's RGB32 on a little-endian machine.
  return QImage(image.bgrx.data(), image.width, image.height, image.stride, QImage::Format_RGB32).copy();
}

x11::WindowListPtr WIndowManager::windowList() {
  PickerSettings& s = settings();
  std::lock_guard lock(s.m);
  if (!s.listMade) {
    s.list = x11::createWindowList();
    s.listMade = true;
  }
  return s.list;
}

void WIndowManager::setWindowList(x11::WindowListPtr list) {
  PickerSettings& s = settings();
  std::lock_guard lock(s.m);
  s.list = std::move(list);
  s.listMade = true;
}

void WIndowManager::setFilter(WindowPickerFilter filter) {
  PickerSettings& s = settings();
  std::lock_guard lock(s.m);
  s.filter = std::move(filter);
}

void WIndowManager::getAppWindowWithVC(QWidget* vc, const Rect& rect, WindowOnGet windowOnGet) {
  // One answer, whichever way the panel ends.
  auto answered = std::make_shared<bool>(false);
  auto answer = [answered, windowOnGet](const AppWindowInfo& info) {
    if (*answered) return;
    *answered = true;
    if (windowOnGet) windowOnGet(info);
  };

  AppWindowList windows;
  WindowPickerFilter filter;
  {
    PickerSettings& s = settings();
    std::lock_guard lock(s.m);
    filter = s.filter;
  }
  x11::WindowListPtr list = windowList();
  if (list && !list->listsWindows()) {
    // The session lists no windows (Wayland): one row says so, and picking it lets the
    // system's own dialog ask which window.
    AppWindowInfo system;
    system.name = LocalizedString("systemPicksWindow");
    system.windowId = x11::kSystemPickedWindow;
    windows.systemListEmpty = false;
    windows.records.push_back(std::move(system));
  } else if (list) {
    windows = collectAppWindows(*list, filter);
  }
  if (windows.systemListEmpty || !vc) {
    if (!vc) LOG_WARN("window picker: no screen to show the panel on");
    answer(AppWindowInfo{});
    return;
  }
  const Rect topLeft = flipToTopLeft(rect, vc->height());
  auto* panel = new ApplicationListView(
      QRect(static_cast<int>(std::lround(topLeft.x)), static_cast<int>(std::lround(topLeft.y)),
            static_cast<int>(std::lround(topLeft.width)), static_cast<int>(std::lround(topLeft.height))),
      vc);
  panel->setDataSource(std::move(windows.records));
  panel->setCloseBlock([answer] { answer(AppWindowInfo{}); });
  panel->setSelectedItemBlock([answer](const AppWindowInfo& info) { answer(info); });
  panel->show();
  panel->raise();
}

// ---- ApplicationListCell --------------------------------------------------------------

ApplicationListCell::ApplicationListCell(QWidget* parent) : QWidget(parent) { setUI(); }

void ApplicationListCell::setUI() {
  bgView_ = new QWidget(this);
  bgView_->setAutoFillBackground(false);
  bgView_->installEventFilter(this);
  icon_ = new QLabel(bgView_);
  icon_->setAlignment(Qt::AlignCenter);
  icon_->setFixedSize(kIconSide, kIconSide);
  title_ = new NSLabel(bgView_);
  title_->setFont(systemFont(14));
  title_->setTextColor(kTitleGrey);
  title_->setBackgroundColor(Qt::transparent);
  title_->setNumberOfLines(0);
  title_->setLineBreakMode(LineBreakMode::WordWrapping);
  for (QWidget* w : {static_cast<QWidget*>(bgView_), static_cast<QWidget*>(icon_), static_cast<QWidget*>(title_)})
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  setHover(false);
}

void ApplicationListCell::setRecord(const AppWindowInfo& record) {
  QPixmap thumb;
  if (record.bgImage) {
    const QImage img = toQImage(*record.bgImage);
    if (!img.isNull())
      thumb = QPixmap::fromImage(img.scaled(kIconSide, kIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  icon_->setPixmap(thumb);
  title_->setText(QString::fromStdString(record.name));
  resizeEvent(nullptr);
}

namespace {
constexpr int kTitleLeft = 6 + kIconSide + 15, kTitleRight = 15, kTitleGap = 6;
}  // namespace

int ApplicationListCell::rowHeight(int rowWidth) {
  title_->setPreferredMaxLayoutWidth(std::max(0, rowWidth - kTitleRight - kTitleLeft));
  return std::max(ApplicationListView::kRowHeight, title_->sizeHint().height() + 5 + 2 * kTitleGap);
}

void ApplicationListCell::resizeEvent(QResizeEvent*) {
  // The hover background spans the row less 2.5 above and below.
  const QRectF bg(0, 2.5, width(), std::max(0.0, height() - 5.0));
  bgView_->setGeometry(bg.toRect());
  const int bh = bgView_->height();
  icon_->move(6, (bh - kIconSide) / 2);
  const int maxWidth = std::max(0, bgView_->width() - kTitleRight - kTitleLeft);
  title_->setPreferredMaxLayoutWidth(maxWidth);
  const QSize th = title_->sizeHint();
  title_->setGeometry(kTitleLeft, (bh - th.height()) / 2, std::min(th.width(), maxWidth), th.height());
}

void ApplicationListCell::setHover(bool on) {
  bgColor_ = on ? kHoverGrey : QColor(Qt::white);
  bgView_->update();
}

bool ApplicationListCell::eventFilter(QObject* watched, QEvent* event) {
  if (watched == bgView_ && event->type() == QEvent::Paint) {
    paintRoundedFill(bgView_, 4, bgColor_);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void ApplicationListCell::enterEvent(QEnterEvent*) { setHover(true); }
void ApplicationListCell::leaveEvent(QEvent*) { setHover(false); }

void ApplicationListCell::mousePressEvent(QMouseEvent* e) {
  pressed_ = e->button() == Qt::LeftButton;
  e->accept();
}

void ApplicationListCell::mouseReleaseEvent(QMouseEvent* e) {
  const bool click = pressed_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
  pressed_ = false;
  e->accept();
  if (click) emit clicked();
}

// ---- ApplicationListView --------------------------------------------------------------

ApplicationListView::ApplicationListView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setGeometry(frame);
  addPanelShadow(this);

  title_ = new NSLabel(this);
  title_->setFont(systemFont(14));
  title_->setTextColor(kTitleGrey);
  title_->setBackgroundColor(Qt::white);
  title_->setText(LocalizedQString("选择应用"));

  backBtn_ = new QLabel(this);
  backBtn_->setScaledContents(true);
  backBtn_->setPixmap(imageNamed(QStringLiteral("黑叉叉")));
  backBtn_->setCursor(Qt::PointingHandCursor);
  backBtn_->installEventFilter(this);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidgetResizable(true);
  table_ = new QWidget;
  table_->setAutoFillBackground(true);
  QPalette pal = table_->palette();
  pal.setColor(QPalette::Window, Qt::white);
  table_->setPalette(pal);
  scroll_->viewport()->setAutoFillBackground(true);
  scroll_->viewport()->setPalette(pal);
  auto* rows = new QVBoxLayout(table_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  rows->addStretch(1);
  scroll_->setWidget(table_);

  // No window to offer: the panel says so rather than stay blank.
  empty_ = new NSLabel(this);
  empty_->setFont(systemFont(14));
  empty_->setTextColor(QColor(153, 153, 153));
  empty_->setBackgroundColor(Qt::transparent);
  empty_->setTextAlignment(TextAlignment::Center);
  empty_->setNumberOfLines(0);
  empty_->setLineBreakMode(LineBreakMode::WordWrapping);
  empty_->setText(LocalizedQString("noAppWindows"));
  empty_->hide();
  layoutPanel();
}

void ApplicationListView::setDataSource(std::vector<AppWindowInfo> records) {
  dataSource_ = std::move(records);
  reloadData();
}

void ApplicationListView::reloadData() {
  auto* rows = static_cast<QVBoxLayout*>(table_->layout());
  for (ApplicationListCell* c : cells_) {
    rows->removeWidget(c);
    delete c;
  }
  cells_.clear();
  for (size_t i = 0; i < dataSource_.size(); ++i) {
    auto* cell = new ApplicationListCell(table_);
    cell->setRecord(dataSource_[i]);
    const int row = static_cast<int>(i);
    connect(cell, &ApplicationListCell::clicked, this, [this, row] { selectRow(row); });
    rows->insertWidget(row, cell);
    cells_.push_back(cell);
  }
  fitRows();
  empty_->setVisible(dataSource_.empty());
  if (dataSource_.empty()) empty_->raise();
}

void ApplicationListView::fitRows() {
  if (!scroll_ || cells_.empty()) return;
  // A title longer than its row (a long window title, the system-picked window's instruction)
  // wraps, and its row grows to show it whole.
  auto heightAt = [this](int rowWidth) {
    int total = 0;
    for (ApplicationListCell* c : cells_) total += c->rowHeight(rowWidth);
    return total;
  };
  int rowWidth = scroll_->width();
  if (heightAt(rowWidth) > scroll_->height()) {
    const int bar = scroll_->verticalScrollBar()->sizeHint().width();
    rowWidth = std::max(0, rowWidth - std::max(bar, style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_)));
  }
  for (ApplicationListCell* c : cells_) c->setFixedHeight(c->rowHeight(rowWidth));
}

ApplicationListCell* ApplicationListView::cellAt(int row) const {
  if (row < 0 || row >= static_cast<int>(cells_.size())) return nullptr;
  return cells_[static_cast<size_t>(row)];
}

void ApplicationListView::selectRow(int row) {
  if (closed_) return;
  // A cleared selection (-1) or a stale row names no record.
  if (row < 0 || row >= numberOfRows()) return;
  const AppWindowInfo record = dataSource_[static_cast<size_t>(row)];
  QPointer<ApplicationListView> self(this);
  auto block = selectedItemBlock_;
  closed_ = true;
  if (block) block(record);
  if (self) self->removeFromSuperview();
}

void ApplicationListView::clickBack() {
  if (closed_) return;
  closed_ = true;
  auto block = closeBlock_;
  removeFromSuperview();
  if (block) block();
}

void ApplicationListView::removeFromSuperview() {
  hide();
  deleteLater();
}

bool ApplicationListView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == backBtn_ && event->type() == QEvent::MouseButtonRelease) {
    auto* e = static_cast<QMouseEvent*>(event);
    if (e->button() == Qt::LeftButton && backBtn_->rect().contains(e->position().toPoint())) clickBack();
    return true;
  }
  if (watched == backBtn_ && event->type() == QEvent::MouseButtonPress) return true;
  return QWidget::eventFilter(watched, event);
}

void ApplicationListView::layoutPanel() {
  const QSize th = title_->sizeHint();
  title_->setGeometry(23, 19, std::max(100, th.width()), th.height());
  const int titleCentre = 19 + th.height() / 2;
  backBtn_->setGeometry(width() - 15 - kIconSide, titleCentre - kIconSide / 2, kIconSide, kIconSide);
  const int top = 19 + th.height() + 8;
  scroll_->setGeometry(0, top, width(), std::max(0, height() - top));
  if (empty_) {
    const int inner = std::max(0, width() - 2 * 23);
    empty_->setPreferredMaxLayoutWidth(inner);
    const int h = empty_->sizeHint().height();
    empty_->setGeometry(23, top + std::max(0, (height() - top - h) / 2), inner, h);
  }
  fitRows();
}

void ApplicationListView::resizeEvent(QResizeEvent*) { layoutPanel(); }

void ApplicationListView::paintEvent(QPaintEvent*) { paintRoundedFill(this, 4, Qt::white); }

}  // namespace pivra::views
