/*
 * Shows accessibility, screen recording and microphone as rows with a state button each, and
 * decides whether that window is due at start. The checks ask the shared permission checker;
 * missingPermissions() gathers the results and permissionWindowDueAtStart() compares them with
 * what an earlier start stored. In the widget, buildViews() makes the controls, viewDidLoad()
 * fills in the texts, and refreshUI() reads the permissions and sets the rows and the bottom
 * button. That button either closes the window or quits with reboot_ set; applicationAboutToQuit()
 * then has to be called during the quit for a new instance to start.
 */
#include "frame/PermissionsViewController.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVariant>

#include <algorithm>
#include <mutex>
#include <tuple>

#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "platform/permissions/permissions.h"
#include "platform/workspace/workspace.h"
#include "views/JPFont.h"
#include "views/LocalizedQString.h"

namespace pivra::frame {

namespace {

const QColor kRowBackground(241, 241, 241);
constexpr const char* kKeyRestart = "reboot";
constexpr const char* kKeyClose = "关闭";
// What the permission window told at the latest start that showed it.
constexpr const char* kPermissionWindowShownForKey = "permissionWindowShownFor";
const QColor kButtonBlue(50, 116, 219);
const QColor kButtonGranted(200, 200, 200);
// Name of the dynamic property under which setLayerBackground() records the colour, so
// layerBackground() can read it back without parsing a style sheet.
constexpr const char* kLayerBackground = "layerBackground";

constexpr const char* kScreenCaptureURL = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
constexpr const char* kAccessibilityURL = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
constexpr const char* kMicrophoneURL = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

// Guards both hooks below. Callers copy a hook under the lock and run the copy after releasing it,
// so a hook may install another one without deadlocking on this non-recursive mutex.
std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& quitHook() {
  static std::function<void()> f;
  return f;
}
std::function<bool()>& relaunchHook() {
  static std::function<bool()> f;
  return f;
}

// The privacy panes belong to another system; here every permission is what the session
// allows, so there is nothing to open: the row says instead what is missing and how to get it.
void openPrivacyPane(const char* url, QLabel* content, const std::string& helpKey) {
  // The address only goes into the log. The help text replaces the row's content and can need more
  // lines, so each caller runs layoutRows() afterwards.
  LOG_INFO("no privacy settings on this system; not opening {}; telling {}", url, helpKey);
  content->setText(views::LocalizedQString(helpKey));
}

void setLayerBackground(QWidget* view, const QColor& color, int radius) {
  view->setProperty(kLayerBackground, color);
  // A plain QWidget subclass or child paints a style sheet background reliably only with this
  // attribute set.
  view->setAttribute(Qt::WA_StyledBackground, true);
  const QString rgb = QStringLiteral("rgb(%1, %2, %3)").arg(color.red()).arg(color.green()).arg(color.blue());
  if (qobject_cast<QPushButton*>(view)) {
    view->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none; border-radius: %2px; }")
                            .arg(rgb)
                            .arg(radius));
  } else {
    // Scoped to the view itself, so its labels keep their own look.
    if (view->objectName().isEmpty()) view->setObjectName(QStringLiteral("layerBacked"));
    view->setStyleSheet(QStringLiteral("#%1 { background-color: %2; border-radius: %3px; }")
                            .arg(view->objectName(), rgb)
                            .arg(radius));
  }
}

QLabel* makeLabel(QWidget* parent, const QRect& frame, int pixelSize, const QColor& color, bool wrap) {
  auto* l = new QLabel(parent);
  l->setGeometry(frame);
  // Set before the text: the texts are never read as markup.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(wrap);
  // Wrapped text starts at the top so that it grows downwards when layoutRows() makes the label
  // taller; a single line is centred in its height.
  l->setAlignment(wrap ? (Qt::AlignLeft | Qt::AlignTop) : (Qt::AlignLeft | Qt::AlignVCenter));
  QFont f = l->font();
  f.setPixelSize(pixelSize);
  l->setFont(f);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, color);
  l->setPalette(p);
  l->setAttribute(Qt::WA_TranslucentBackground, true);
  return l;
}

QPushButton* makeButton(QWidget* parent, const QRect& frame, int pixelSize) {
  auto* b = new QPushButton(parent);
  b->setGeometry(frame);
  b->setCursor(Qt::PointingHandCursor);
  QFont f = b->font();
  f.setPixelSize(pixelSize);
  b->setFont(f);
  return b;
}

// The font of the application at the control's own size (sizes are device-independent
// pixels, as the application's fonts are).
void applyJPFont(QWidget* w) {
  const QFont f = w->font();
  // pixelSize() is -1 for a font set in points, and then the point size is used. Labels and
  // buttons made here have a pixel size, so a 13 pixel button asks for 13.
  const double size = f.pixelSize() > 0 ? f.pixelSize() : f.pointSizeF();
  w->setFont(views::JPFont::getJPFontWithFontSize(size));
}

}  // namespace

bool CanRecordScreen() {
  const auto list = permissions::sharedChecker()->onScreenWindowList();
  if (!list) {
    LOG_INFO("no on-screen window list: the screen cannot be read");
    return false;
  }
  return permissions::everyWindowNamed(*list);
}

PermissionsViewController::PermissionsViewController(QWidget* parent) : QWidget(parent) {
  // Order matters: viewDidLoad() writes into the controls that buildViews() creates, and through
  // refreshUI() needs them all to exist.
  buildViews();
  viewDidLoad();
}

PermissionsViewController::~PermissionsViewController() = default;

void PermissionsViewController::setQuitHook(std::function<void()> quit) {
  std::lock_guard lock(hookMutex());
  quitHook() = std::move(quit);
}

void PermissionsViewController::setRelaunchHook(std::function<bool()> relaunch) {
  std::lock_guard lock(hookMutex());
  relaunchHook() = std::move(relaunch);
}

QColor PermissionsViewController::layerBackground(const QWidget* view) {
  return view ? view->property(kLayerBackground).value<QColor>() : QColor();
}

// ---- checks ----------------------------------------------------------------------------------

bool PermissionsViewController::monitoringForAuthorization() { return missingPermissions().items.empty(); }

PermissionsViewController::Missing PermissionsViewController::missingPermissions() {
  // Every check runs, so each missing permission is logged.
  const bool accessibility = getAccessibility();
  const bool microphone = checkMicphoneAccess();
  const bool screen = CanRecordScreen();
  LOG_INFO("permissions: accessibility {}, microphone {}, screen recording {}", accessibility, microphone, screen);
  Missing m;
  // An item is the bare name, or name:reason when the checker gives a reason. The reason is part
  // of the stored text, so a permission missing for a new reason counts as a change in
  // permissionWindowDueAtStart().
  auto add = [&](const char* name, const std::string& reason) {
    m.items.push_back(reason.empty() ? std::string(name) : std::string(name) + ":" + reason);
  };
  const auto checker = permissions::sharedChecker();
  if (!accessibility) add("accessibility", checker->accessibilityMissingReason());
  if (!microphone) {
    add("microphone", {});
    // With this set, permissionWindowDueAtStart() does not let an unchanged result keep the window
    // closed: it is due at every start until the microphone is there.
    m.restartHelps = true;
  }
  if (!screen) add("screen", checker->screenRecordingMissingReason());
  return m;
}

// Not a plain query: a true answer also stores what is missing, so a second call in the same state
// can return false. Example, with no reasons given: an earlier start stored "microphone;screen"
// and now only the screen is missing. The text "screen" differs, so it is stored and the window is
// due; at the next start it equals the stored text and the window stays closed.
bool PermissionsViewController::permissionWindowDueAtStart() {
  const Missing m = missingPermissions();
  auto& settings = defaults::Defaults::standard();
  std::string shown;
  // The items come in a fixed order, accessibility, microphone, screen, so equal states give equal
  // text.
  for (const auto& item : m.items) shown += (shown.empty() ? "" : ";") + item;
  const std::string before = settings.stringForKey(kPermissionWindowShownForKey).value_or("");
  if (m.items.empty()) {
    // Everything there: a later loss is told again.
    if (!before.empty()) {
      settings.removeObjectForKey(kPermissionWindowShownForKey);
      settings.synchronize();
    }
    return false;
  }
  if (!m.restartHelps && shown == before) {
    LOG_INFO("missing as at an earlier start, and no restart changes it ({}): the permission window stays closed", shown);
    return false;
  }
  settings.setString(kPermissionWindowShownForKey, shown);
  settings.synchronize();
  return true;
}

bool PermissionsViewController::getAccessibility() { return permissions::sharedChecker()->accessibilityTrusted(); }

bool PermissionsViewController::checkMicphoneAccess() { return permissions::sharedChecker()->microphoneAuthorized(); }

bool PermissionsViewController::canRecord() {
  // Reading the screen asks nobody here, so no trial picture is taken to raise a prompt.
  return CanRecordScreen();
}

void PermissionsViewController::openScreenSetting() {
  canRecord();
  openPrivacyPane(kScreenCaptureURL, screenRecordingContentLab_, permissions::sharedChecker()->screenRecordingMissingHelp());
  layoutRows();
}

void PermissionsViewController::openAccessibilitySetting() {
  (void)getAccessibility();
  openPrivacyPane(kAccessibilityURL, auxiliaryFunctionContentLab_, permissions::sharedChecker()->accessibilityMissingHelp());
  layoutRows();
}

// ---- buttons ---------------------------------------------------------------------------------

void PermissionsViewController::clickAuxiliaryFunctionBtn() { openAccessibilitySetting(); }

void PermissionsViewController::clickScreenRecordingBtn() { openScreenSetting(); }

void PermissionsViewController::clickMrcBtn() {
  // No one grants the microphone here: there is neither a request to make nor a pane to open.
  openPrivacyPane(kMicrophoneURL, mcContentLab_, permissions::sharedChecker()->microphoneMissingHelp());
  layoutRows();
}

// continueRestarts_ is set by refreshUI() together with the button's text, so what the button says
// and what it does agree.
void PermissionsViewController::clickContinueBtn() {
  if (!continueRestarts_) {
    window()->close();
    return;
  }
  // Set before quitting, because applicationAboutToQuit() starts a new instance only when it finds
  // this flag.
  reboot_ = true;
  std::function<void()> quit;
  {
    std::lock_guard lock(hookMutex());
    quit = quitHook();
  }
  if (quit) quit();
  else QCoreApplication::quit();
}

void PermissionsViewController::applicationAboutToQuit() {
  if (!reboot_) return;
  // Cleared before the relaunch, so a second call during the same quit starts no second instance.
  reboot_ = false;
  std::function<bool()> relaunch;
  {
    std::lock_guard lock(hookMutex());
    relaunch = relaunchHook();
  }
  const bool started = relaunch ? relaunch() : workspace::relaunch();
  if (!started) LOG_WARN("the new instance did not start");
}

// ---- views -----------------------------------------------------------------------------------

void PermissionsViewController::buildViews() {
  resize(632, 477);
  const QColor titleColor(34, 34, 34), tipsColor(102, 102, 102), rowTitleColor(51, 51, 51), rowTextColor(136, 136, 136);
  titleLab_ = makeLabel(this, QRect(40, 26, 552, 30), 22, titleColor, false);
  tipsLab_ = makeLabel(this, QRect(40, 62, 552, 40), 13, tipsColor, true);

  // Holds the addresses of the member pointers, because the loop below is what fills them in.
  // layoutRows() and the connections read the members, so both come after the loop.
  struct Row {
    QWidget** bg;
    QLabel** title;
    QLabel** content;
    QPushButton** button;
  };
  const Row rows[] = {
      {&auxiliaryFunctionBgView_, &AuxiliaryFunctionLab_, &auxiliaryFunctionContentLab_, &auxiliaryFunctionBtn_},
      {&screenRecordingBgView_, &screenRecordingLab_, &screenRecordingContentLab_, &screenRecordingBtn_},
      {&mcBgView_, &mcLab_, &mcContentLab_, &mcBtn_},
  };
  for (const Row& r : rows) {
    // Parent of the row's labels and button, so their positions are relative to the row and
    // layoutRows() can move it as a whole. The button starts at x = 552 - 20 - 104 = 428, 8 pixels
    // past the 400 wide texts that start at 20.
    auto* bg = new QWidget(this);
    *r.bg = bg;
    *r.title = makeLabel(bg, QRect(20, 12, 400, 22), 16, rowTitleColor, false);
    *r.content = makeLabel(bg, QRect(20, 34, 400, 46), 12, rowTextColor, true);
    *r.button = makeButton(bg, QRect(552 - 20 - 104, 25, 104, 32), 13);
  }
  continueBtn_ = makeButton(this, QRect((632 - 200) / 2, 404, 200, 40), 15);
  layoutRows();

  connect(auxiliaryFunctionBtn_, &QPushButton::clicked, this, [this] { clickAuxiliaryFunctionBtn(); });
  connect(screenRecordingBtn_, &QPushButton::clicked, this, [this] { clickScreenRecordingBtn(); });
  connect(mcBtn_, &QPushButton::clicked, this, [this] { clickMrcBtn(); });
  connect(continueBtn_, &QPushButton::clicked, this, [this] { clickContinueBtn(); });
}

// Each row as tall as its text needs (at least 82), the text clear of the row's bottom edge;
// the rows 12 apart from 112 down, the continue button below them.
void PermissionsViewController::layoutRows() {
  // Three short rows are 82 tall and sit at 112, 206 and 300; y ends at 394 and the button stays
  // at 404. If one text needs 60, its row becomes 34 + 60 + 10 = 104, y ends at 416 and the button
  // moves to 414.
  int y = 112;
  for (auto [bg, content, button] : {std::tuple{auxiliaryFunctionBgView_, auxiliaryFunctionContentLab_, auxiliaryFunctionBtn_},
                                     std::tuple{screenRecordingBgView_, screenRecordingContentLab_, screenRecordingBtn_},
                                     std::tuple{mcBgView_, mcContentLab_, mcBtn_}}) {
    const int textHeight = std::max(30, content->heightForWidth(400));
    // The text starts 34 down in the row and keeps 10 below it, so a text up to 38 tall fits the
    // minimum of 82.
    const int rowHeight = std::max(82, 34 + textHeight + 10);
    bg->setGeometry(40, y, 552, rowHeight);
    content->setGeometry(20, 34, 400, textHeight);
    button->move(button->x(), (rowHeight - button->height()) / 2);
    y += rowHeight + 12;
  }
  continueBtn_->move(continueBtn_->x(), std::max(404, y - 2));
}

void PermissionsViewController::viewDidLoad() {
  using views::LocalizedQString;
  struct Text {
    QWidget* control;
    const char* key;
  };
  // The button texts are provisional: refreshUI(), called at the end, sets all four again from the
  // current permissions. It also replaces the screen or accessibility content when the checker
  // gives a reason for the missing permission.
  const Text texts[] = {
      {titleLab_, "permissionSettings"},
      {tipsLab_, "permissionPrompt"},
      {AuxiliaryFunctionLab_, "enterMonitoringPermission"},
      {auxiliaryFunctionBtn_, "turnOn"},
      {auxiliaryFunctionContentLab_, "enterPermissionPrompt"},
      {screenRecordingLab_, "screenRecordingPermission"},
      {screenRecordingBtn_, "turnOn"},
      {screenRecordingContentLab_, "screenPermissionPrompt"},
      {mcLab_, "microphonePermission"},
      {mcBtn_, "turnOn"},
      {mcContentLab_, "micPermissionPrompt"},
      {continueBtn_, "reboot"},
  };
  for (const Text& t : texts) {
    if (auto* l = qobject_cast<QLabel*>(t.control)) l->setText(LocalizedQString(t.key));
    else if (auto* b = qobject_cast<QPushButton*>(t.control)) b->setText(LocalizedQString(t.key));
    applyJPFont(t.control);
  }
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
  refreshUI();
}

// A granted row gets a grey, disabled button, so a click cannot replace the row's text with help
// for something that is already there.
void PermissionsViewController::setRowState(QPushButton* button, bool granted) {
  button->setText(views::LocalizedQString(granted ? "haveAuthorized" : "turnOn"));
  applyJPFont(button);
  setLayerBackground(button, granted ? kButtonGranted : kButtonBlue, 4);
  button->setEnabled(!granted);
  button->setCursor(granted ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

void PermissionsViewController::refreshUI() {
  for (QWidget* bg : {auxiliaryFunctionBgView_, screenRecordingBgView_, mcBgView_}) setLayerBackground(bg, kRowBackground, 4);
  for (QPushButton* b : {auxiliaryFunctionBtn_, screenRecordingBtn_, mcBtn_, continueBtn_}) setLayerBackground(b, kButtonBlue, 4);
  const bool screen = CanRecordScreen();
  setRowState(screenRecordingBtn_, screen);
  // Where no one can grant it (the desktop lacks what casting needs), the row says what is
  // missing instead of what the permission is for.
  if (!screen) {
    // An empty reason leaves the row's present text alone.
    const std::string reason = permissions::sharedChecker()->screenRecordingMissingReason();
    if (!reason.empty()) {
      LOG_INFO("screen recording is not possible here: {}", reason);
      screenRecordingContentLab_->setText(views::LocalizedQString(reason.c_str()));
    }
  }
  const bool accessibility = getAccessibility();
  setRowState(auxiliaryFunctionBtn_, accessibility);
  if (!accessibility) {
    const std::string reason = permissions::sharedChecker()->accessibilityMissingReason();
    if (!reason.empty()) {
      LOG_INFO("input events cannot be posted here: {}", reason);
      auxiliaryFunctionContentLab_->setText(views::LocalizedQString(reason.c_str()));
    }
  }
  const bool microphone = checkMicphoneAccess();
  setRowState(mcBtn_, microphone);
  // Only the sound server can come after a restart; for the rest a restart changes nothing.
  continueRestarts_ = !microphone;
  continueBtn_->setText(views::LocalizedQString(continueRestarts_ ? kKeyRestart : kKeyClose));
  applyJPFont(continueBtn_);
  // Last, because the reasons set above can wrap onto more lines than the texts they replace.
  layoutRows();
}

}  // namespace pivra::frame
