#pragma once
// What the display engine needs from the user interface: its own status item (an empty menu)
// and its alerts (a warning, or a notice of good news). The Qt implementation lives in display/ui; without one the engine runs
// headless and alerts only go to the log.

#include <functional>
#include <memory>
#include <string>

namespace pivra::display {

class EngineUi {
 public:
  virtual ~EngineUi() = default;
  // Adds the engine's status item with its (empty) menu.
  virtual void installStatusItem(bool visible) = 0;
  // Empties the status item's menu.
  virtual void removeAllMenuItems() = 0;
  // Shows a warning alert without blocking the event loop; `dismissed` runs once when the
  // user closes it.
  virtual void showAlert(const std::string& message, const std::string& informativeText,
                         std::function<void()> dismissed) = 0;
  // The same for good news (what was made and how to use it): an alert without the warning's
  // sign.
  virtual void showNotice(const std::string& message, const std::string& informativeText,
                          std::function<void()> dismissed) {
    showAlert(message, informativeText, std::move(dismissed));
  }
  // True while an alert is up (the engine's polls pause meanwhile, as under a modal panel).
  virtual bool isAlertShown() const = 0;
};

using EngineUiFactory = std::function<std::unique_ptr<EngineUi>()>;

// Logs the alert and counts it as dismissed at once.
class HeadlessEngineUi : public EngineUi {
 public:
  void installStatusItem(bool visible) override;
  void removeAllMenuItems() override {}
  void showAlert(const std::string& message, const std::string& informativeText,
                 std::function<void()> dismissed) override;
  bool isAlertShown() const override { return false; }
};

}  // namespace pivra::display
