#pragma once
// The engine's user interface under Qt: the status item and a warning alert opened with
// open(), so the event loop (and the dispatch timers on it) keep running while it is up.

#include <QPointer>
#include <QMessageBox>

#include "display/EngineUi.h"
#include "display/ui/AppMenu.h"

namespace pivra::display {

class QtEngineUi : public EngineUi {
 public:
  QtEngineUi();
  ~QtEngineUi() override;
  void installStatusItem(bool visible) override;
  void removeAllMenuItems() override;
  void showAlert(const std::string& message, const std::string& informativeText,
                 std::function<void()> dismissed) override;
  void showNotice(const std::string& message, const std::string& informativeText,
                  std::function<void()> dismissed) override;
  bool isAlertShown() const override;

  AppMenu& appMenu() { return menu_; }
  QMessageBox* currentAlert() const { return alert_.data(); }

 private:
  void show(QMessageBox::Icon icon, const std::string& message, const std::string& informativeText,
            std::function<void()> dismissed);
  AppMenu menu_;
  QPointer<QMessageBox> alert_;
};

// Makes the engine use QtEngineUi; call once before the first virDisplay::sharedInstance().
void installQtEngineUi();

}  // namespace pivra::display
