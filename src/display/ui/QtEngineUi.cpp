#include "display/ui/QtEngineUi.h"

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
  if (alert_) {
    // One alert at a time: the newer text replaces the older one.
    alert_->disconnect();
    alert_->close();
    alert_->deleteLater();
  }
  auto* box = new QMessageBox(QMessageBox::Warning, QString(), QString::fromStdString(message), QMessageBox::Ok);
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(QString::fromStdString(informativeText));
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
