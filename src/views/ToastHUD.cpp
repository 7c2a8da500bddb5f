#include "views/ToastHUD.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <cmath>

#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "views/MainThread.h"
#include "views/OverlayWindow.h"
#include "views/TextLines.h"
#include "views/core/ViewGeometry.h"

namespace pivra::views {
namespace {

QFont toastFont() {
  QFont f = QApplication::font();
  f.setPixelSize(static_cast<int>(kToastFontSize));
  return f;
}

// The label wraps (inside a word when it must) where the text is wider than the window allows.
// Lines are centred within `maxWidth`; answers the size the lines take.
QSizeF layOutText(QTextLayout& layout, double maxWidth) {
  QTextOption option(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  return layOutLines(layout, option, {.lineWidth = std::max(1.0, maxWidth)});
}

QString shownText(QString text) {
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  return text;
}

double maxTextWidth(const QWidget* host) { return std::max(40.0, host->width() - 4 * kToastMargin); }

}  // namespace

ToastHUD::ToastHUD(QWidget* host) : QWidget(host) {
  setAttribute(Qt::WA_TransparentForMouseEvents);  // a toast never takes a click meant for the window
  setAttribute(Qt::WA_NoSystemBackground);
}

void ToastHUD::showErrorMessage(const QString& message) { showCustomIconInWindow(QStringLiteral("error"), message); }
void ToastHUD::showInfoMessage(const QString& message) { showCustomIconInWindow(QStringLiteral("info"), message); }

void ToastHUD::showCustomIconInWindow(const QString& iconName, const QString& message) {
  showCustomIcon(iconName, message, true);
}

void ToastHUD::showCustomIcon(const QString&, const QString& message, bool) {
  runOnMainThread([message] { showOnMain(message); });
}

ToastHUD* ToastHUD::toastOn(QWidget* host) {
  if (!host) return nullptr;
  return host->findChild<ToastHUD*>(QString(), Qt::FindDirectChildrenOnly);
}

void ToastHUD::showOnMain(const QString& message) {
  QWidget* host = overlayWindow();
  if (!host) {
    LOG_INFO("toast: no kept window to show it on");
    return;
  }
  ToastHUD* hud = toastOn(host);
  if (!hud) hud = new ToastHUD(host);
  hud->setLabelText(message.isNull() ? QStringLiteral("Loading...") : message);
  hud->layoutInHost();
  hud->raise();
  hud->QWidget::show();

  // Two hide requests, as the platform's toast makes them; the first that comes due ends the
  // toast, and the others then find it gone.
  QPointer<ToastHUD> weak(hud);
  auto main = dispatch::mainQueue();
  main->asyncAfter(kToastLateHideDelay, [weak] {
    if (weak) weak->hideAnimated();
  });
  main->asyncAfter(toastHideDelay(static_cast<size_t>(hud->text_.toUcs4().size())), [weak] {
    if (weak) weak->hideAnimated();
  });
}

void ToastHUD::setLabelText(const QString& text) {
  text_ = text;
  update();
}

QRectF ToastHUD::bezelRect() const { return QRectF(rect()); }

void ToastHUD::layoutInHost() {
  QWidget* host = parentWidget();
  if (!host) return;
  QTextLayout layout(shownText(text_), toastFont());
  QSizeF text = layOutText(layout, maxTextWidth(host));
  double w = std::max(kToastMinimumSide, std::ceil(text.width()) + 2 * kToastMargin);
  double h = std::max(kToastMinimumSide, std::ceil(text.height()) + 2 * kToastMargin);
  int x = static_cast<int>(std::lround((host->width() - w) / 2));
  int y = static_cast<int>(std::lround((host->height() - h) / 2));
  setGeometry(x, y, static_cast<int>(w), static_cast<int>(h));
}

void ToastHUD::hideAnimated() {
  // Runs from a main-queue block, never from the toast's own event handling, so it may go
  // at once; the other pending hides then find it gone.
  delete this;
}

void ToastHUD::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath bezel;
  bezel.addRoundedRect(bezelRect(), 10, 10);
  p.fillPath(bezel, QColor::fromRgbF(0, 0, 0, 0.8));
  p.setPen(QColor::fromRgbF(1, 1, 1, 1));
  // Plain text: a receiver's words are never read as markup.
  QTextLayout layout(shownText(text_), toastFont());
  const double inner = width() - 2 * kToastMargin;
  QSizeF size = layOutText(layout, inner);
  layout.draw(&p, QPointF(kToastMargin, (height() - size.height()) / 2));
}

}  // namespace pivra::views
