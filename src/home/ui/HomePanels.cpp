/*
 * Builds the home window's panels and its version check on demand and wires them together with
 * blocks. The settings button enters at clickSetting(); that panel's block opens the about panel,
 * whose own block starts the check, and the check drives the update controller back through
 * UpdatePort. The getters keep their widgets in QPointers, so one that was destroyed is made anew
 * at the next call. The blocks capture QPointers as well and do nothing once their target is gone.
 */
#include "home/ui/HomePanels.h"

#include "home/ui/HomeAboutView.h"
#include "home/ui/HomeSettingView.h"
#include "home/ui/HomeViewController.h"
#include "platform/log/log.h"
#include "update/ui/UpdateVersionViewController.h"

namespace pivra::home {

// The update controller as the version check drives it, over the one the panels keep.
class HomePanels::UpdatePort final : public settings::HomeUpdatePort {
 public:
  // The port is shared with the check, which can be kept longer than the panels, hence the guarded
  // pointer: once it is null the calls do nothing and a download returns false.
  explicit UpdatePort(HomePanels* panels) : panels_(panels) {}
  void getVersionUpdateInfo(update::VersionInfoBlock block, update::VersionCheckFailureBlock failed) override {
    if (panels_) panels_->updateVersionVC()->getVersionUpdateInfo(std::move(block), std::move(failed));
  }
  void showNewVersionOverHome() override {
    if (!panels_ || !panels_->home_) return;
    auto* vc = panels_->updateVersionVC();
    // Closing leaves the controller without a parent, so it is added to the window again at each
    // showing.
    panels_->home_->addChildViewController(vc);
    vc->showOver(panels_->home_);
    vc->setUpdateVersionType(update::kUpdateVersionTypeNewVersion);
  }
  void setUpdateVersionType(update::UpdateVersionType type) override {
    if (panels_) panels_->updateVersionVC()->setUpdateVersionType(type);
  }
  bool downloadLatestVersion(const std::string& url, update::DownloadProgressBlock progress,
                             update::DownloadFailureBlock failed) override {
    return panels_ && panels_->updateVersionVC()->downloadLatestVersion(url, std::move(progress), std::move(failed));
  }

 private:
  QPointer<HomePanels> panels_;
};

HomePanels::HomePanels(HomeViewController* home, Dependencies deps) : QObject(home), home_(home), deps_(std::move(deps)) {}

HomePanels::~HomePanels() {
  // Taken off the window by its close, the update controller has no parent left to delete it.
  if (updateVersionVC_ && !updateVersionVC_->parent()) delete updateVersionVC_.data();
}

settings::HomeVersionCheck& HomePanels::versionCheck() {
  if (!versionCheck_) {
    settings::HomeVersionCheck::Dependencies d;
    d.update = std::make_shared<UpdatePort>(this);
    d.localized = deps_.update.localized;
    versionCheck_ = settings::HomeVersionCheck::create(std::move(d));
  }
  return *versionCheck_;
}

const std::optional<std::string>& HomePanels::downUrl() const {
  // Asking for the URL does not create the check. The result is a reference, so the empty answer
  // has to be a static that outlives the call.
  static const std::optional<std::string> none;
  return versionCheck_ ? versionCheck_->downUrl() : none;
}

update::UpdateVersionViewController* HomePanels::updateVersionVC() {
  if (!updateVersionVC_) {
    // A child of the window from the start (hidden), so it goes with the window.
    updateVersionVC_ = new update::UpdateVersionViewController(deps_.update, home_);
    updateVersionVC_->hide();
  }
  return updateVersionVC_.data();
}

void HomePanels::reuqestVersionUpdate() { versionCheck().reuqestVersionUpdate(); }

HomeSettingView* HomePanels::settingView() {
  if (!settingView_) {
    auto* v = new HomeSettingView(deps_.settings, home_);
    QPointer<HomePanels> self(this);
    v->controller().updateBlock = [self] {
      if (self) self->openAbout();
    };
    QPointer<HomeSettingView> panel(v);
    // The name goes straight back to the controller that holds this block, so the panel is
    // captured weakly.
    v->controller().onClickChangeDeviceName = [panel](const std::string& name) {
      if (panel) panel->controller().changeDeviceName(name);
    };
    settingView_ = v;
  }
  return settingView_.data();
}

HomeAboutView* HomePanels::aboutView() {
  if (!aboutView_) {
    auto* v = new HomeAboutView(home_);
    QPointer<HomePanels> self(this);
    v->updateVersionBlock = [self] {
      if (self) self->versionCheck().clickUpdateVersion();
    };
    v->clickEndView = [self] {
      // Reads the member instead of calling settingView(), which would build a panel just to hide
      // it.
      if (self && self->settingView_) self->settingView_->removeFromSuperview();
    };
    aboutView_ = v;
    // Inside the creation branch, so each newly made panel hands its port to the check once.
    versionCheck().setAboutView(v->port());
  }
  return aboutView_.data();
}

void HomePanels::clickSetting() {
  if (!home_) return;
  HomeSettingView* panel = settingView();
  panel->showOver(home_);
  panel->setFocus();
}

void HomePanels::openAbout() {
  if (!home_) return;
  aboutView()->showOver(home_);
}

}  // namespace pivra::home
