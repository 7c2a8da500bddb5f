/*
 * Drives the settings panel through a view port: it fills the fields from the store, turns clicks
 * into stored choices and runs the edit and commit of the device name. A commit leaves through
 * onClickChangeDeviceName, and the name is stored only when changeDeviceName() is called with it.
 * The view is held weakly and locked again at each use; without it the choice clicks still store,
 * while the name edit does nothing.
 */
#include "home/settings/HomeSettingController.h"

#include "Socket/RTSPSocketServeManager/ComputerName.h"
#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/workspace/workspace.h"
#include "protocol/TCPProtocolManager.h"

namespace pivra::home::settings {

namespace {

constexpr const char* kInsertNewline = "insertNewline:";
constexpr int64_t kFirstChoiceTag = 1;

class ManagerAspectRatio final : public AspectRatioPort {
 public:
  explicit ManagerAspectRatio(TCPProtocolManager* m) : m_(m) {}
  void sendAspectRatio(bool keep) override { (m_ ? *m_ : TCPProtocolManager::sharedManager()).sendAspectRatio(keep); }

 private:
  TCPProtocolManager* m_;
};

}  // namespace

std::shared_ptr<AspectRatioPort> makeAspectRatioPort(TCPProtocolManager* manager) {
  return std::make_shared<ManagerAspectRatio>(manager);
}

std::shared_ptr<HomeSettingController> HomeSettingController::create(Dependencies deps) {
  // The constructor is private, which rules out make_shared; the shared_ptr made here is what lets
  // clickLogs() use weak_from_this().
  return std::shared_ptr<HomeSettingController>(new HomeSettingController(std::move(deps)));
}

HomeSettingController::HomeSettingController(Dependencies deps)
    : deps_(std::move(deps)), store_(deps_.settings ? *deps_.settings : defaults::Defaults::standard()) {
  // Filled in once so that clickLogs() can call these four unchecked; an empty computerName or
  // session is handled where it is used.
  if (!deps_.mainQueue) deps_.mainQueue = dispatch::mainQueue();
  if (!deps_.workQueue) deps_.workQueue = dispatch::globalQueue();
  if (!deps_.logFolder) deps_.logFolder = [] { return log::logFolder(); };
  if (!deps_.showFolder) {
    deps_.showFolder = [](const std::filesystem::path& folder) { workspace::showFolderInFileViewer(folder); };
  }
}

std::string HomeSettingController::computerName() const {
  return deps_.computerName ? deps_.computerName() : hostPrettyName();
}

AspectRatioPort& HomeSettingController::session() {
  if (!deps_.session) deps_.session = makeAspectRatioPort();
  return *deps_.session;
}

void HomeSettingController::setEdited(bool edited) {
  edited_ = edited;
  if (auto v = view()) v->setEditing(edited);
}

// ---- building ---------------------------------------------------------------------------------

void HomeSettingController::setUI() {
  if (built_) return;
  built_ = true;
  auto v = view();
  edited_ = false;
  if (v) {
    v->setNameText(shownName(store_.deviceName(), computerName()));
    v->setEditing(false);
  }
  // Must come before the reads below: an absent key reads as false, so a first run would show the
  // three choices off.
  store_.storeFirstBuildDefaults();
  aspectOn_ = store_.keepAspectRatio();
  if (v) {
    v->setNetworkModeStandard(store_.standardNetwork());
    v->setAspectRatioBox(aspectOn_);
    v->setCastInviteAuto(store_.autoAcceptInvitations());
  }
}

// ---- the name ---------------------------------------------------------------------------------

void HomeSettingController::clickChangeDeviceName() {
  auto v = view();
  if (!v) return;
  const std::string text = v->nameText();
  if (text.empty()) {
    // An empty name cannot be committed: the edit goes on.
    setEdited(true);
    v->focusNameField();
    oldName_ = std::string();
    return;
  }
  // First click: opens the edit and remembers the text, say "Room A", so that clickhiddenView()
  // can put it back.
  if (!edited_) {
    setEdited(true);
    v->focusNameField();
    oldName_ = text;
    return;
  }
  // Second click: commits. The committed form can be shorter than the text, or empty when only
  // blanks were typed, so the field is rewritten before the block runs; edited_ is already false
  // by then.
  setEdited(false);
  const std::string name = committedName(text);
  v->setNameText(name);
  if (onClickChangeDeviceName) onClickChangeDeviceName(name);
  oldName_ = std::string();
}

void HomeSettingController::controlTextDidChange(const std::string& text, std::optional<size_t> caret) {
  auto v = view();
  if (!v) return;
  const TypedName typed = nameAfterTyping(text, caret);
  if (typed.text != text) v->setNameText(typed.text);
  if (typed.caretToStart) {
    v->setNameCaretToStart();
  } else if (typed.caret) {
    v->setNameCaret(*typed.caret);
  }
}

bool HomeSettingController::doCommandBySelector(const std::string& command) {
  auto v = view();
  // Only answers whether Enter is consumed; nothing is committed here.
  return v && command == kInsertNewline && !v->nameText().empty();
}

void HomeSettingController::changeDeviceName(const std::string& name) {
  store_.setDeviceName(name);
  LOG_INFO("device name committed ({} UTF-16 units)", text::utf16Length(name));
  // An empty name is stored as it is, but the field then shows the computer's name as OPTIONS
  // would send it.
  if (auto v = view()) v->setNameText(name.empty() ? TCPSocketRequest::nameAsSent(computerName()) : name);
}

// ---- the choices ------------------------------------------------------------------------------

void HomeSettingController::clickNetworkModeBtn(int64_t tag) {
  const bool standard = tag == kFirstChoiceTag;
  if (auto v = view()) v->setNetworkModeStandard(standard);
  store_.setStandardNetwork(standard);
}

void HomeSettingController::clickCastInviteBtn(int64_t tag) {
  const bool autoAccept = tag == kFirstChoiceTag;
  if (auto v = view()) v->setCastInviteAuto(autoAccept);
  store_.setAutoAcceptInvitations(autoAccept);
}

void HomeSettingController::clickAspectRatioBtn() {
  // Flips the state held in memory, which setUI() loaded from the store; the same new value then
  // goes to the box, the store and the session.
  aspectOn_ = !aspectOn_;
  if (auto v = view()) v->setAspectRatioBox(aspectOn_);
  store_.setKeepAspectRatio(aspectOn_);
  // What the box shows: on = keep = 1.
  session().sendAspectRatio(aspectOn_);
}

// ---- the buttons ------------------------------------------------------------------------------

void HomeSettingController::clickAbout() {
  if (updateBlock) updateBlock();
}

void HomeSettingController::clickLogs() {
  std::weak_ptr<HomeSettingController> weak = weak_from_this();
  deps_.mainQueue->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    const std::filesystem::path folder = self->deps_.logFolder();
    // The rolling log makes it at start; a viewer cannot show a folder that is not there.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    LOG_INFO("showing the log folder {}", folder.string());
    // Showing may block, so it leaves the main queue, with its own copies of the function and the
    // path so that the controller may go meanwhile.
    self->deps_.workQueue->async([show = self->deps_.showFolder, folder] { show(folder); });
  });
}

void HomeSettingController::clickhiddenView() {
  auto v = view();
  if (!v) return;
  // Closing during an edit drops what was typed: with "Room A" changed to "Room B", "Room A" goes
  // back into the field and is committed again. When the edit began on an empty field, oldName_ is
  // empty, so the typed text stays and is committed instead.
  if (oldName_ && !oldName_->empty()) v->setNameText(*oldName_);
  if (edited_) clickChangeDeviceName();
  v->removeFromSuperview();
}

}  // namespace pivra::home::settings
