#pragma once
// The settings panel without Qt: the device name's edit and commit, the network mode, the
// aspect-ratio box, the invitation mode, the log-folder button, the about button and the close
// control. The Qt HomeSettingView forwards its clicks and edits here and shows what it is told.
//
//   auto c = HomeSettingController::create(deps);
//   c->setView(view);   // held weakly
//   c->setUI();         // once: the name, the first-build defaults, the choice controls
//
// What is sent to the receiver:
// - The aspect-ratio box sends what it shows: on (keep) -> byte 11 of the state packet is 1.
//   The session manager also applies the stored choice when a session starts.
// - A committed name has its control characters removed and is cut to 20 UTF-16 units (never
//   half a surrogate pair), as OPTIONS sends it, so the store holds what the receiver gets.
//
// Main queue only. The blocks handed out hold the controller weakly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "home/settings/HomeSettings.h"
#include "platform/dispatch/dispatch.h"

namespace pivra {
class TCPProtocolManager;
}
namespace pivra::defaults {
class Defaults;
}

namespace pivra::home::settings {

// The session manager as the aspect-ratio box uses it (with or without an open session).
class AspectRatioPort {
 public:
  virtual ~AspectRatioPort() = default;
  // keep: the receiver keeps the picture's aspect ratio (byte 11 = 1).
  virtual void sendAspectRatio(bool keep) = 0;
};
// Over a session manager (the process's one when null, reached at the first click).
std::shared_ptr<AspectRatioPort> makeAspectRatioPort(TCPProtocolManager* manager = nullptr);

// The panel's views as the controller drives them. Main queue.
class HomeSettingViewPort {
 public:
  virtual ~HomeSettingViewPort() = default;
  virtual std::string nameText() const = 0;
  virtual void setNameText(const std::string& text) = 0;
  virtual void setNameCaretToStart() = 0;
  // The caret at `position` (UTF-16 units).
  virtual void setNameCaret(size_t position) = 0;
  // Editing: the field takes input and the edit button shows "黑对勾"; idle: read-only, "修改".
  virtual void setEditing(bool editing) = 0;
  // Focus into the name field, its text selected.
  virtual void focusNameField() = 0;
  virtual void setNetworkModeStandard(bool standard) = 0;
  virtual void setAspectRatioBox(bool on) = 0;
  virtual void setCastInviteAuto(bool autoAccept) = 0;
  virtual void removeFromSuperview() = 0;
};

class HomeSettingController : public std::enable_shared_from_this<HomeSettingController> {
 public:
  struct Dependencies {
    defaults::Defaults* settings = nullptr;         // null: the standard user defaults
    std::shared_ptr<AspectRatioPort> session;       // null: the process's session manager
    std::function<std::string()> computerName;      // null: the host's pretty name
    std::function<std::filesystem::path()> logFolder;             // null: log::logFolder()
    // Shows a folder in the file viewer; may block (run off the main queue). Null: the
    // workspace's file viewer (FileManager1, else xdg-open).
    std::function<void(const std::filesystem::path&)> showFolder;
    dispatch::QueuePtr mainQueue;    // null: the main queue
    dispatch::QueuePtr workQueue;    // where showFolder runs; null: the global queue
  };

  static std::shared_ptr<HomeSettingController> create(Dependencies deps);
  HomeSettingController(const HomeSettingController&) = delete;
  HomeSettingController& operator=(const HomeSettingController&) = delete;

  void setView(std::weak_ptr<HomeSettingViewPort> view) { view_ = std::move(view); }
  // Run by the about button; the home window opens the about panel with it.
  std::function<void()> updateBlock;
  // Run with the committed name; the home window calls changeDeviceName() with it.
  std::function<void(const std::string&)> onClickChangeDeviceName;

  // Once, when the panel is built.
  void setUI();

  // ---- actions ----------------------------------------------------------------------------------
  void clickChangeDeviceName();
  // After every user change of the name field's text; `caret`: where the edit left the caret.
  void controlTextDidChange(const std::string& text, std::optional<size_t> caret = std::nullopt);
  // A command of the name field's editor; true when consumed (Enter while the field has text).
  bool doCommandBySelector(const std::string& command);
  // tag 1: standard network / accept invitations; any other tag: weak network / ask.
  void clickNetworkModeBtn(int64_t tag);
  void clickCastInviteBtn(int64_t tag);
  void clickAspectRatioBtn();
  void clickAbout();
  void clickLogs();
  // The panel's own close control.
  void clickhiddenView();

  // Stores `name` unaltered under "deviceName" and shows it (the computer's name when empty).
  void changeDeviceName(const std::string& name);

  bool edited() const { return edited_; }
  const std::optional<std::string>& oldName() const { return oldName_; }
  bool aspectRatioOn() const { return aspectOn_; }
  std::string computerName() const;
  HomeSettingsStore& store() { return store_; }

 private:
  explicit HomeSettingController(Dependencies deps);
  std::shared_ptr<HomeSettingViewPort> view() const { return view_.lock(); }
  void setEdited(bool edited);
  AspectRatioPort& session();

  Dependencies deps_;
  HomeSettingsStore store_;
  std::weak_ptr<HomeSettingViewPort> view_;
  bool built_ = false;
  bool edited_ = false;
  std::optional<std::string> oldName_;
  bool aspectOn_ = false;
};

}  // namespace pivra::home::settings
