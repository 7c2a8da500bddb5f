#pragma once
// The home window's content: the settings button, the network row, the address and
// casting-code field with its clear and confirm buttons, the receiver list with its title,
// refresh button, the no-receiver pictures and tips panel, and the overlays and screens laid
// over it (the code-entry overlay, the connected screen). The Qt-free HomeController, the
// receiver list (HomeReceiverList), the Wi-Fi name poll and the network watch hold the
// behaviour; this view builds the widgets in setUI, forwards edits and clicks, and shows what
// they say.
//
// Main thread only.

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "Screen/vc/connected/ConnectedScreenController.h"
#include "home/HomeController.h"
#include "home/list/HomeReceiverList.h"
#include "home/wifi/WifiNamePoll.h"
#include "home/ui/HomePanels.h"

namespace pivra {
class ConnectedViewController;
}
namespace pivra::views {
class NSLabel;
class FlatButton;
}  // namespace pivra::views

namespace pivra::home {

class ColorLineTextField;
class HomeEnterView;
namespace ui {
class HomeView;
class HomeNoDataTipsView;
}  // namespace ui

// What the receiver list, the Wi-Fi name poll and the network watch are made over; empty
// members are the process's own services. Their session state, main queue and notification
// centre are the home controller's unless set here.
struct HomeListDependencies {
  HomeReceiverList::Dependencies list;
  WifiNamePoll::Dependencies wifi;
  NetworkStatusWatch::Dependencies reachability;
};

class HomeViewController : public QWidget, public ReceiverListView, public HomeListHost, public WifiNameView {
  Q_OBJECT
 public:
  // Over the process's managers.
  explicit HomeViewController(QWidget* parent = nullptr);
  // `connected` is what each connected screen is made over; `panels` what the settings and
  // about panels and the version check use (empty members: the process's own).
  HomeViewController(HomeController::Dependencies deps, ConnectedScreenController::Dependencies connected,
                     QWidget* parent, HomeListDependencies listDeps = {}, HomePanels::Dependencies panels = {});
  ~HomeViewController() override;

  // The start-up (once): sound devices, setUI, the other parts' steps, defaults.
  void viewDidLoad();
  bool isViewLoaded() const { return loaded_; }
  HomeController& controller() const { return *controller_; }

  // Builds, styles and places the views (the controller calls it from viewDidLoad).
  void setUI();

  // ---- views (lazy: made and styled on the first read) ----------------------------------------
  QLabel* setBtn();
  views::NSLabel* titleLabel();
  views::NSLabel* wifiNameLabel();
  QWidget* headerRow() const { return headerRow_; }
  views::NSLabel* discLabel();
  ColorLineTextField* inputField();
  QPushButton* clearBtn();
  views::FlatButton* confirmBtn();
  views::NSLabel* deviceList();
  QLabel* refreshBtn();
  QLabel* noDeviceImage();
  views::NSLabel* noDeviceTip();
  views::NSLabel* noDeviceLabel();
  // The receiver list (hidden until it shows receivers).
  ui::HomeView* homeView();
  // The "see why" link beside the list's title, and the tips panel it shows.
  QPushButton* reasonBtn();
  ui::HomeNoDataTipsView* noDataTipsView();
  HomeReceiverList& receiverList() const { return *list_; }
  WifiNamePoll& wifiNamePoll() const { return *wifiPoll_; }
  // The code-entry overlay, made on first use and kept until a code is entered through it.
  HomeEnterView* enterView();
  bool hasEnterView() const { return !enterView_.isNull(); }
  QMessageBox* alert() const { return alert_.data(); }
  // The settings and about panels and the update controller (settingView, aboutView,
  // updateVersionVC, downUrl), each made at its first use.
  HomePanels& panels() const { return *panels_; }

  // Child screens laid over this view (the connected screen, later the update card).
  void addChildViewController(QWidget* child);
  std::vector<QWidget*> childViewControllers() const;
  ConnectedViewController* connectedViewController() const;

  // ---- the controller's calls (main queue) ---------------------------------------------------
  std::string inputText() const;
  void setInputText(const std::string& text);
  void setConfirmColorAlpha(double alpha);
  void setConfirmEnabled(bool enabled);
  void setClearButtonHidden(bool hidden);
  void showAlert(const std::string& message, const std::string& button);
  bool hasConnectedScreen() const;
  void showConnectedScreen(std::function<void()> disconnectBlock);
  // Whether a screen (the connected one, with a cast's over it) covers this view: the window's
  // own fields, buttons and panels then take no keys and no clicks.
  bool covered() const { return covered_; }
  void showCodeEntry();
  void clearCodeEntryField();
  void dropCodeEntry();

  // ---- the receiver list's calls (ReceiverListView, HomeListHost) ---------------------------
  void reloadData() override;
  void setListHidden(bool hidden) override;
  void setNoReceiverViewsHidden(bool hidden) override;
  void setTipsPanelHidden(bool hidden) override;
  void setNoReceiverReason(const std::string& reason) override;
  void connectSocketIpInput(const std::string& address, bool input) override;
  void showConnectionError() override;
  void prettyFunctionName() override;
  // ---- the Wi-Fi name poll's (WifiNameView) -------------------------------------------------
  void showWifiName(const WifiNameTexts& texts) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  class Bridge;
  void makeListParts(HomeController::Dependencies& deps, HomeListDependencies parts);
  void layoutViews();
  // The window's own controls under a covering screen: disabled (so no key, click or Tab
  // reaches them) while it stands; the focus goes to the screen, and back to the field after.
  void setCovered(bool covered, QWidget* screen);

  ConnectedScreenController::Dependencies connectedDeps_;
  // Not an owner: what the list and the poll hold weakly; reset first when this goes.
  std::shared_ptr<HomeViewController> self_;
  std::shared_ptr<HomeReceiverList> list_;
  std::shared_ptr<WifiNamePoll> wifiPoll_;
  std::shared_ptr<NetworkStatusWatch> networkWatch_;
  std::shared_ptr<HomeController> controller_;
  std::shared_ptr<Bridge> bridge_;
  HomePanels* panels_ = nullptr;
  bool loaded_ = false;
  bool uiBuilt_ = false;
  bool covered_ = false;
  // What the controller last said of the confirm button; it takes clicks only when uncovered.
  bool confirmEnabled_ = false;

  QLabel* setBtn_ = nullptr;
  QWidget* headerRow_ = nullptr;
  views::NSLabel* titleLabel_ = nullptr;
  views::NSLabel* wifiNameLabel_ = nullptr;
  views::NSLabel* discLabel_ = nullptr;
  ColorLineTextField* inputField_ = nullptr;
  QPushButton* clearBtn_ = nullptr;
  views::FlatButton* confirmBtn_ = nullptr;
  views::NSLabel* deviceList_ = nullptr;
  QLabel* refreshBtn_ = nullptr;
  QLabel* noDeviceImage_ = nullptr;
  views::NSLabel* noDeviceTip_ = nullptr;
  views::NSLabel* noDeviceLabel_ = nullptr;
  ui::HomeView* homeView_ = nullptr;
  QPushButton* reasonBtn_ = nullptr;
  ui::HomeNoDataTipsView* noDataTipsView_ = nullptr;
  QPointer<HomeEnterView> enterView_;
  QPointer<QMessageBox> alert_;
  std::vector<QPointer<QWidget>> children_;
};

}  // namespace pivra::home
