#pragma once
// The casting screen: the title row ("Casting" and the receiver's name) and the row of controls
// (sound target with its chooser, mute, source with its chooser, exclusive display, pause and
// resume, end) over the Qt-free ScreenCastController, which owns the pipeline and the receiver's
// handlers. The connected screen makes it, sets what to cast, calls viewDidLoad() (which loads
// the controller), lays it over its own view and hands over its stop block.
//
// Main thread only.

#include "Screen/vc/cast/ScreenCastController.h"
#include "Screen/vc/cast/ui/ScreenViewParts.h"

namespace pivra {

class ScreenCastViewController : public QWidget {
  Q_OBJECT
 public:
  // deps null parts: the application's pipeline (ScreenCastController::applicationDependencies).
  explicit ScreenCastViewController(QWidget* parent = nullptr);
  ScreenCastViewController(ScreenCastController::Dependencies deps, QWidget* parent);
  ~ScreenCastViewController() override;

  // What the connected screen sets before the view loads (the whole source, or its fields one
  // by one), then the stop block after.
  void setCastSource(CastSource source) { controller_->setCastSource(std::move(source)); }
  void setScreens(ScreenList screens) { controller_->setScreens(std::move(screens)); }
  void setIsMainScreen(bool isMainScreen) { controller_->setIsMainScreen(isMainScreen); }
  void setCastType(CastType type) { controller_->setCastType(type); }
  void setCurrentWindowInfo(const views::AppWindowInfo& record) { controller_->setCurrentWindowInfo(record); }
  void setStopScreen(std::function<void()> stopScreen) { controller_->setStopScreen(std::move(stopScreen)); }
  // What minimising the main window does (default: the home window's showMinimized()).
  void setMinimiseMainWindow(std::function<void()> minimise) { minimise_ = std::move(minimise); }

  // Builds the screen and loads the controller: the cast starts.
  void viewDidLoad();
  bool isViewLoaded() const { return loaded_; }

  ScreenCastController& controller() const { return *controller_; }

  // ---- user actions ---------------------------------------------------------------------------
  void clickVoiceBtn();
  void clickChangeWindowBtn();
  void clickVoiceIcon() { controller_->clickVoiceIcon(); }
  void clickFullBtn() { controller_->clickFullBtn(); }
  void clickPauseBtn() { controller_->clickPauseBtn(); }
  void clickEndBtn() { controller_->clickEndBtn(); }

  // ---- controls (for tests and the connected screen's layout) ----------------------------------
  QWidget* titleView() const { return titleView_; }
  views::NSLabel* titleLabel() const { return titleLabel_; }
  views::NSLabel* deviceNameLabel() const { return deviceNameLabel_; }
  QWidget* changeVideoBtn() const { return changeVideoBtn_; }
  views::NSLabel* voiceLabel() const { return voiceLabel_; }
  QLabel* voiceShowIcon() const { return voiceShowIcon_; }
  QLabel* voiceIcon() const { return voiceIcon_; }
  QWidget* changeWindowBtn() const { return changeWindowBtn_; }
  QLabel* windowIcon() const { return windowIcon_; }
  views::NSLabel* windowLabel() const { return windowLabel_; }
  QLabel* windowShowIcon() const { return windowShowIcon_; }
  QLabel* fullScreenBtn() const { return fullScreenBtn_; }
  QLabel* pauseBtn() const { return pauseBtn_; }
  QLabel* endBtn() const { return endBtn_; }
  QPushButton* encoderCount() const { return encoderCount_; }
  views::ListSelectView* voiceList() const { return voiceList_; }
  views::ListSelectView* windowList() const { return windowList_; }
  // Name of the image each image control shows now.
  QString imageNameOf(const QLabel* control) const;

  // The controller's calls (main queue).
  void setVoiceLabel(const std::string& key);
  void setVoiceIcon(const std::string& image);
  void setFullScreenImage(const std::string& image);
  void setPauseImage(const std::string& image);
  void setCastTypeUI(const std::string& image, const std::string& key);
  void setEncoderCountTitle(const std::string& title);
  void rebuildSoundChooserIfOpen();
  void openWindowPicker(std::function<void(const views::AppWindowInfo&)> picked);
  void showInfo(const std::string& key);
  void removeFromParent();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  class Bridge;
  void build();
  void layoutControls();
  void setImage(QLabel* control, const std::string& name);
  // The sound and the source chooser work alike: `list` open over `control` with `arrow` showing
  // its state; a choice goes to the controller's `choose`, then the chooser closes.
  void toggleChooser(QPointer<views::ListSelectView>& list, QWidget* control, QLabel* arrow,
                     std::vector<views::ListSelectEntry> (ScreenCastController::*entries)() const,
                     void (ScreenCastController::*choose)(const views::ListSelectEntry&));
  void closeChooser(QPointer<views::ListSelectView>& list, QLabel* arrow);
  views::ListSelectView* openChooser(QWidget* control, std::vector<views::ListSelectEntry> entries,
                                     std::function<void(const views::ListSelectEntry&)> chosen);

  std::shared_ptr<ScreenCastController> controller_;
  std::shared_ptr<Bridge> bridge_;
  std::function<void()> minimise_;
  bool loaded_ = false;

  QWidget* titleView_ = nullptr;
  views::NSLabel* titleLabel_ = nullptr;
  views::NSLabel* deviceNameLabel_ = nullptr;
  views::BlockingEventsView* blocker_ = nullptr;
  QWidget* changeVideoBtn_ = nullptr;
  views::NSLabel* voiceLabel_ = nullptr;
  QLabel* voiceShowIcon_ = nullptr;
  QLabel* voiceIcon_ = nullptr;
  QWidget* changeWindowBtn_ = nullptr;
  QLabel* windowIcon_ = nullptr;
  views::NSLabel* windowLabel_ = nullptr;
  QLabel* windowShowIcon_ = nullptr;
  QLabel* fullScreenBtn_ = nullptr;
  QLabel* pauseBtn_ = nullptr;
  QLabel* endBtn_ = nullptr;
  QPushButton* encoderCount_ = nullptr;
  QPointer<views::ListSelectView> voiceList_;
  QPointer<views::ListSelectView> windowList_;
};

}  // namespace pivra
