#pragma once
// The home window's panels and its version check: the settings panel (from the settings
// button), the about panel (from the settings panel's about button, over it), and the update
// controller, laid with its new-version card over the whole dimmed window when the check at
// start finds a newer version. Each is made at its first use and kept for the window's life.
//
// Main thread only.

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>

#include "home/settings/HomeSettingController.h"
#include "home/settings/HomeVersionCheck.h"
#include "update/UpdateVersionController.h"

namespace pivra::update {
class UpdateVersionViewController;
}

namespace pivra::home {

class HomeAboutView;
class HomeSettingView;
class HomeViewController;

class HomePanels : public QObject {
  Q_OBJECT
 public:
  // Empty members are the process's own.
  struct Dependencies {
    settings::HomeSettingController::Dependencies settings;
    update::UpdateVersionController::Dependencies update;
  };

  HomePanels(HomeViewController* home, Dependencies deps);
  ~HomePanels() override;

  // The settings button: the settings panel over the window's left edge, on top.
  void clickSetting();
  // The version check (at start, and again from the about panel).
  void reuqestVersionUpdate();

  HomeSettingView* settingView();
  HomeAboutView* aboutView();
  bool hasAboutView() const { return !aboutView_.isNull(); }
  update::UpdateVersionViewController* updateVersionVC();
  settings::HomeVersionCheck& versionCheck();
  const std::optional<std::string>& downUrl() const;

 private:
  class UpdatePort;
  void openAbout();

  QPointer<HomeViewController> home_;
  Dependencies deps_;
  QPointer<HomeSettingView> settingView_;
  QPointer<HomeAboutView> aboutView_;
  QPointer<update::UpdateVersionViewController> updateVersionVC_;
  std::shared_ptr<settings::HomeVersionCheck> versionCheck_;
};

}  // namespace pivra::home
