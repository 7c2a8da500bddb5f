#pragma once
// The permission checks, and the content of the permission window: a heading, one row per
// permission (accessibility, screen recording, microphone) with its state, and a continue
// button that quits the application and starts it again.
//
// The checks answer from what this session really allows (platform/permissions): XTEST for
// input events, the root window's picture for the screen, a record stream for the microphone.
// There are no privacy panes to open here, so a row's button only logs.
//
// The window shows the state as it was when it opened; it does not follow later changes.
// Main thread only.

#include <QColor>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace pivra::frame {

// True when every on-screen window has a name (so the screen can be read); false when the
// window server gives no list at all.
bool CanRecordScreen();

class PermissionsViewController : public QWidget {
  Q_OBJECT
 public:
  explicit PermissionsViewController(QWidget* parent = nullptr);
  ~PermissionsViewController() override;

  // ---- the checks ----------------------------------------------------------------------
  // True when all three are granted; asks all three, in the order accessibility, microphone,
  // screen recording.
  static bool monitoringForAuthorization();
  // What is missing, each as "permission" or "permission:reason key", in the order
  // accessibility, microphone, screen recording; and whether a restart can bring any of it
  // (only the sound server's can: the rest is the desktop's or the system dialog's).
  struct Missing {
    std::vector<std::string> items;
    bool restartHelps = false;
  };
  static Missing missingPermissions();
  // The start's gate: true when the window is to open now, i.e. something is missing that a
  // restart can bring, or what is missing differs from what the window showed at an earlier
  // start (it does not open at every start for what no restart can change).
  static bool permissionWindowDueAtStart();
  static bool getAccessibility();
  static bool checkMicphoneAccess();

  bool canRecord();
  void openScreenSetting();
  void openAccessibilitySetting();

  // ---- the buttons -----------------------------------------------------------------------
  void clickAuxiliaryFunctionBtn();
  void clickScreenRecordingBtn();
  void clickMrcBtn();
  // Marks the relaunch and asks the application to quit.
  void clickContinueBtn();
  // The application is quitting: starts the new instance when the continue button asked for
  // it (once), else nothing.
  void applicationAboutToQuit();

  // Styling and each row's state (runs once, when the view is built).
  void refreshUI();

  bool reboot() const { return reboot_; }
  // The bottom button restarts the program only when a restart can change what is missing;
  // else it closes the window.
  bool continueRestarts() const { return continueRestarts_; }

  // What quitting and relaunching do (the application's quit and workspace::relaunch by
  // default; tests count them). Null restores the default.
  static void setQuitHook(std::function<void()> quit);
  static void setRelaunchHook(std::function<bool()> relaunch);

  // ---- the controls ------------------------------------------------------------------------
  QLabel* titleLab() const { return titleLab_; }
  QLabel* tipsLab() const { return tipsLab_; }
  QLabel* AuxiliaryFunctionLab() const { return AuxiliaryFunctionLab_; }
  QLabel* auxiliaryFunctionContentLab() const { return auxiliaryFunctionContentLab_; }
  QPushButton* auxiliaryFunctionBtn() const { return auxiliaryFunctionBtn_; }
  QWidget* auxiliaryFunctionBgView() const { return auxiliaryFunctionBgView_; }
  QLabel* screenRecordingLab() const { return screenRecordingLab_; }
  QLabel* screenRecordingContentLab() const { return screenRecordingContentLab_; }
  QPushButton* screenRecordingBtn() const { return screenRecordingBtn_; }
  QWidget* screenRecordingBgView() const { return screenRecordingBgView_; }
  QLabel* mcLab() const { return mcLab_; }
  QLabel* mcContentLab() const { return mcContentLab_; }
  QPushButton* mcBtn() const { return mcBtn_; }
  QWidget* mcBgView() const { return mcBgView_; }
  QPushButton* continueBtn() const { return continueBtn_; }

  // The background a view was given (buttons and row backgrounds).
  static QColor layerBackground(const QWidget* view);

 private:
  void buildViews();
  void viewDidLoad();
  void setRowState(QPushButton* button, bool granted);
  void layoutRows();

  bool reboot_ = false;
  bool continueRestarts_ = true;
  QLabel* titleLab_ = nullptr;
  QLabel* tipsLab_ = nullptr;
  QLabel* AuxiliaryFunctionLab_ = nullptr;
  QLabel* auxiliaryFunctionContentLab_ = nullptr;
  QPushButton* auxiliaryFunctionBtn_ = nullptr;
  QWidget* auxiliaryFunctionBgView_ = nullptr;
  QLabel* screenRecordingLab_ = nullptr;
  QLabel* screenRecordingContentLab_ = nullptr;
  QPushButton* screenRecordingBtn_ = nullptr;
  QWidget* screenRecordingBgView_ = nullptr;
  QLabel* mcLab_ = nullptr;
  QLabel* mcContentLab_ = nullptr;
  QPushButton* mcBtn_ = nullptr;
  QWidget* mcBgView_ = nullptr;
  QPushButton* continueBtn_ = nullptr;
};

}  // namespace pivra::frame
