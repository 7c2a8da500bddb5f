#include "display/ui/QtEngineUi.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <algorithm>

#include "display/virDisplay.h"

namespace pivra::display {

QtEngineUi::QtEngineUi() = default;

QtEngineUi::~QtEngineUi() {
  if (alert_) {
    alert_->disconnect();
    alert_->deleteLater();
  }
}

void QtEngineUi::installStatusItem(bool visible) { menu_.installStatusItem(visible); }

void QtEngineUi::removeAllMenuItems() { AppMenu::removeAllMenuItems(menu_.appMenu()); }

void QtEngineUi::showAlert(const std::string& message, const std::string& informativeText,
                           std::function<void()> dismissed) {
  show(QMessageBox::Warning, message, informativeText, std::move(dismissed));
}

void QtEngineUi::showNotice(const std::string& message, const std::string& informativeText,
                            std::function<void()> dismissed) {
  show(QMessageBox::Information, message, informativeText, std::move(dismissed));
}

void QtEngineUi::show(QMessageBox::Icon icon, const std::string& message, const std::string& informativeText,
                      std::function<void()> dismissed) {
  if (alert_) {
    // One alert at a time: the newer text replaces the older one.
    alert_->disconnect();
    alert_->close();
    alert_->deleteLater();
  }
  auto* box = new QMessageBox(icon, QString(), QString::fromStdString(message), QMessageBox::Ok);
  box->setTextFormat(Qt::PlainText);
  const QString info = QString::fromStdString(informativeText);
  box->setInformativeText(info);
  // Short lines after the first (commands to type) are each kept whole: the text is at least as
  // wide as the widest of them, within the screen; longer ones (sentences) wrap as the first.
  if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    constexpr int kWidest = 880;  // a box wider than this reads as a banner, not a dialog
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int room = std::min(kWidest, screen ? screen->availableGeometry().width() - 80 : kWidest);
    const QStringList lines = info.split(QLatin1Char('\n'));
    const QFontMetrics metrics(label->font());
    int widest = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const int w = metrics.horizontalAdvance(lines[i]) + 4;
      if (w <= kWidest) widest = std::max(widest, w);
    }
    if (widest > 0) label->setMinimumWidth(std::min(widest, room));
  }
  box->setAttribute(Qt::WA_DeleteOnClose, false);
  alert_ = box;
  QObject::connect(box, &QMessageBox::finished, box, [this, box, dismissed = std::move(dismissed)](int) {
    if (alert_ == box) alert_.clear();
    box->deleteLater();
    if (dismissed) dismissed();
  });
  box->open();
}

bool QtEngineUi::isAlertShown() const { return alert_ && alert_->isVisible(); }

void installQtEngineUi() {
  virDisplay::setEngineUiFactory([] { return std::make_unique<QtEngineUi>(); });
}

}  // namespace pivra::display
