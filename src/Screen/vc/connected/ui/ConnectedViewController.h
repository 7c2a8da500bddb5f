#pragma once
// The connected screen: the title row ("Connected to" and the receiver's name), the three cast
// tiles, the sound area, the reverse-casting, file-push and disconnect buttons, and a cover
// that keeps clicks from reaching the home window beneath, over the Qt-free
// ConnectedScreenController. The home window makes it, sets its disconnect block, lays it over
// its whole view and calls viewDidLoad(). It also lays over itself what the cast flow opens:
// the window picker, the sound chooser, the first-use notice and the casting screen; the file
// push's progress sheet; and the open panel, window-modal on the screen's window.
//
// Main thread only.

#include <QFileDialog>

#include <map>

#include "Screen/vc/cast/ui/ScreenViewParts.h"
#include "Screen/vc/connected/ConnectedScreenController.h"
#include "Screen/vc/connected/ui/CastWarningView.h"
#include "Screen/vc/connected/ui/UploadSheetView.h"

namespace pivra {

class ScreenCastViewController;
namespace reverse {
class ReverseScreenWindowController;
}

class ConnectedViewController : public QWidget {
  Q_OBJECT
 public:
  // Over the process's session manager and state.
  explicit ConnectedViewController(QWidget* parent = nullptr);
  ConnectedViewController(ConnectedScreenController::Dependencies deps, QWidget* parent);
  ~ConnectedViewController() override;

  void setDisconnectBlock(std::function<void()> block) { controller_->setDisconnectBlock(std::move(block)); }
  // Builds the views and loads the controller (which registers the receiver's handlers).
  void viewDidLoad();
  bool isViewLoaded() const { return loaded_; }
  ConnectedScreenController& controller() const { return *controller_; }

  // ---- views (for tests and the flows that build on this screen) -----------------------------
  QWidget* titleView() const { return titleView_; }
  views::NSLabel* connectedLabel() const { return connectedLabel_; }
  views::NSLabel* deviceNameLabel() const { return deviceNameLabel_; }
  views::BlockingEventsView* blockingEventsView() const { return blockingEventsView_; }
  QWidget* bottomView() const { return bottomView_; }
  QWidget* windowBgView() const { return windowBgView_; }
  QLabel* screenLabel() const { return screenLabel_; }
  QWidget* entensionWindowBgView() const { return entensionWindowBgView_; }
  QLabel* reverseScreenLabel() const { return reverseScreenLabel_; }
  QWidget* appWindowBgView() const { return appWindowBgView_; }
  QLabel* appWindowLabel() const { return appWindowLabel_; }
  QLabel* appWindowIcon() const { return appWindowIcon_; }
  QWidget* voiceBgView() const { return voiceBgView_; }
  QLabel* voiceLabel() const { return voiceLabel_; }
  QLabel* voiceIcon() const { return voiceIcon_; }
  QPushButton* disconnectBtn() const { return disconnectBtn_; }
  QPushButton* backPlayBtn() const { return backPlayBtn_; }
  QPushButton* filePushBtn() const { return filePushBtn_; }
  QPushButton* workCastBtn() const { return workCastBtn_; }
  views::ListSelectView* voiceList() const { return voiceList_.data(); }
  CastWarningView* castWarningView() const { return castWarningView_.data(); }
  // The file push's open panel and progress sheet while they are up.
  QFileDialog* openPanel() const { return openPanel_.data(); }
  UploadSheetView* alert() const { return alert_.data(); }
  // The casting screen shown over this one, if any.
  ScreenCastViewController* castScreen() const;

  // The reverse window while one is open, and its controller.
  QWidget* reverseScreenWindow() const { return reverseScreenWindow_.data(); }
  reverse::ReverseScreenWindowController* reverseScreenWindowController() const { return reverseController_.get(); }
  void forgetReverseWindow();

  // ---- the controller's calls (main queue) ---------------------------------------------------
  void setDeviceName(const std::string& name);
  void setVoiceLabel(const std::string& key);
  void setBackPlayHidden(bool hidden);
  void setFilePushHidden(bool hidden);
  void openReverseWindow();
  void closeReverseWindow();
  void bringHomeWindowToFront();
  void endShownCastScreen();
  void removeFromParent();
  void openSoundChooser(std::vector<views::ListSelectEntry> entries,
                        std::function<void(const views::ListSelectEntry&)> picked);
  void closeSoundChooser();
  void showCastWarning(bool monitorOnly, std::function<void()> onClosed);
  void setTileUnavailable(CastType type, const std::string& why);
  // What a tile that cannot work says while the pointer rests on it (empty: it works).
  QString tileUnavailableText(CastType type) const;
  void pushCastScreen(const CastSource& source, std::function<void()> stopScreen);
  void pickFile(const std::vector<std::string>& fileTypes, std::function<void(std::optional<std::string>)> picked);
  void showUploadSheet(const std::string& message, const std::string& button, std::function<void(int64_t)> ended);
  void setUploadSheetText(const std::string& text);
  void closeUploadSheet();

 signals:
  // The screen has left its parent (it is deleted later).
  void removedFromParent();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  static constexpr int kOpenPanelWidth = 880, kOpenPanelHeight = 540, kPlacesSlack = 24;
  void sizeOpenPanel(QFileDialog* panel);
  class Bridge;
  class Picker;
  class CastScreenPush;
  class FilePushPanels;
  void closeFilePushPanels();
  void build();
  void layoutViews();
  QWidget* tileFor(CastType type) const;

  std::shared_ptr<ConnectedScreenController> controller_;
  std::shared_ptr<Bridge> bridge_;
  bool loaded_ = false;
  QPointer<QWidget> reverseScreenWindow_;
  std::unique_ptr<reverse::ReverseScreenWindowController> reverseController_;

  QWidget* titleView_ = nullptr;
  views::NSLabel* connectedLabel_ = nullptr;
  views::NSLabel* deviceNameLabel_ = nullptr;
  views::BlockingEventsView* blockingEventsView_ = nullptr;
  QWidget* bottomView_ = nullptr;
  QWidget* windowBgView_ = nullptr;
  QLabel* windowIcon_ = nullptr;
  QLabel* screenLabel_ = nullptr;
  QWidget* entensionWindowBgView_ = nullptr;
  QLabel* entensionIcon_ = nullptr;
  QLabel* reverseScreenLabel_ = nullptr;
  QWidget* appWindowBgView_ = nullptr;
  QLabel* appWindowIcon_ = nullptr;
  QLabel* appWindowLabel_ = nullptr;
  QWidget* voiceBgView_ = nullptr;
  QLabel* voiceIcon_ = nullptr;
  QLabel* voiceLabel_ = nullptr;
  QPushButton* disconnectBtn_ = nullptr;
  QPushButton* backPlayBtn_ = nullptr;
  QPushButton* filePushBtn_ = nullptr;
  QPushButton* workCastBtn_ = nullptr;
  QPointer<views::ListSelectView> voiceList_;
  QPointer<CastWarningView> castWarningView_;
  QPointer<QFileDialog> openPanel_;
  QPointer<UploadSheetView> alert_;
  // Why each tile that cannot work here does not, by its background view.
  struct Unavailable {
    QString text;     // why the tile cannot cast
    std::string key;  // its text's key, for the log
    CastType type;
    QPointer<QWidget> cover;  // laid over the tile while the pointer rests on it
    QPointer<views::NSLabel> label;
  };
  void showTileReason(const QWidget* tile, bool shown);
  std::map<const QWidget*, Unavailable> tileUnavailable_;
  QPointer<QWidget> watchedWindow_;  // the window that holds this screen, whose close is heard
};

}  // namespace pivra
