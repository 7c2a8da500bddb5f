#pragma once
// The settings panel: 276 points wide over the left edge of the home window, as tall as it. It
// shows the device name with its edit button, the network mode, the aspect-ratio box, the
// invitation mode, the log-folder button, the about button and its close control. The Qt-free
// HomeSettingController holds the behaviour; this view draws, forwards clicks and edits, and
// shows what the controller says.
//
// Main thread only.

#include <QLineEdit>

#include <memory>

#include "home/settings/HomeSettingController.h"
#include "home/ui/HomePanelLook.h"

namespace pivra::home {

class HomeSettingView : public HomePanel {
  Q_OBJECT
 public:
  explicit HomeSettingView(settings::HomeSettingController::Dependencies deps, QWidget* parent = nullptr);
  explicit HomeSettingView(QWidget* parent = nullptr);
  ~HomeSettingView() override;

  settings::HomeSettingController& controller() const { return *controller_; }

  // The elements (for the home window and tests).
  views::NSLabel* settingLab() const { return settingLab_; }
  QLineEdit* nameLabel() const { return nameLabel_; }
  ImageButton* editNameBtn() const { return editNameBtn_; }
  ImageButton* standardBtn() const { return standardBtn_; }
  ImageButton* weakNetworkBtn() const { return weakNetworkBtn_; }
  ImageButton* bevelBtn() const { return bevelBtn_; }
  ImageButton* autoConfirmBtn() const { return autoConfirmBtn_; }
  ImageButton* needAuthorBtn() const { return needAuthorBtn_; }
  views::FlatButton* aboutBtn() const { return aboutBtn_; }
  views::FlatButton* logsBtn() const { return logsBtn_; }
  QPushButton* closeBtn() const { return closeBtn_; }

  // Hidden (it stays the home window's child, its fields as they were).
  void removeFromSuperview();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Bridge;
  void build();
  // The about button stays at the bottom.
  void layoutBottom() override;

  std::shared_ptr<settings::HomeSettingController> controller_;
  std::shared_ptr<Bridge> bridge_;

  views::NSLabel* settingLab_ = nullptr;
  QWidget* nameLabelBgView_ = nullptr;
  QLineEdit* nameLabel_ = nullptr;
  ImageButton* editNameBtn_ = nullptr;
  ImageButton* standardBtn_ = nullptr;
  ImageButton* weakNetworkBtn_ = nullptr;
  ImageButton* bevelBtn_ = nullptr;
  ImageButton* autoConfirmBtn_ = nullptr;
  ImageButton* needAuthorBtn_ = nullptr;
  views::FlatButton* aboutBtn_ = nullptr;
  views::FlatButton* logsBtn_ = nullptr;
  QPushButton* closeBtn_ = nullptr;
};

}  // namespace pivra::home
