#pragma once
// What the session really allows the application to do, in the three questions casting asks:
// may it post input events (accessibility), read the screen (screen recording), record sound
// (microphone). X11 and PulseAudio have no privacy prompts, so each answer comes from trying:
//
// - accessibility: the X server offers the XTEST extension (pointer injection needs it);
// - screen recording: the X server hands out the root window's picture; the on-screen window
//   list names the root window when it does and leaves it without a name when it does not,
//   so the same walk as on a system with per-window privacy decides;
// - microphone: a record stream on the default PulseAudio source comes up within a short time.
//
// Every check answers; none reports an error. The process-wide checker can be replaced (tests).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pivra::permissions {

// One on-screen window as the screen-recording test sees it.
struct WindowEntry {
  std::optional<std::string> name;
};
using WindowList = std::vector<WindowEntry>;

// The walk of the screen-recording test: true when every entry has a name (an empty list
// included); it stops at the first entry without one.
bool everyWindowNamed(const WindowList& windows);

class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  virtual bool accessibilityTrusted() = 0;
  virtual bool microphoneAuthorized() = 0;
  // nullopt: no window list at all (no window server).
  virtual std::optional<WindowList> onScreenWindowList() = 0;
  // When the screen cannot be read because this desktop lacks something no user can grant
  // (a Wayland session without the portal's screen cast), the localisation key saying what;
  // empty otherwise.
  virtual std::string screenRecordingMissingReason() { return {}; }
  // When input events cannot be posted for a reason of this session's that no user grants (no
  // XTEST, no portal or none with a remote pointer, remote interaction refused at the system's
  // last question), the localisation key saying what; empty otherwise.
  virtual std::string accessibilityMissingReason() { return {}; }
  // What a person can do about a missing permission here: the localisation key of a text that
  // says what is missing and how to get it (the permission window's "Turn on" shows it).
  virtual std::string accessibilityMissingHelp() {
    const std::string reason = accessibilityMissingReason();
    return reason.empty() ? "accessibilityMissingHelp" : reason;
  }
  virtual std::string microphoneMissingHelp() { return "microphoneMissingHelp"; }
  virtual std::string screenRecordingMissingHelp() {
    const std::string reason = screenRecordingMissingReason();
    return reason.empty() ? "screenRecordingMissingHelp" : reason;
  }
};

struct SystemCheckerOptions {
  std::string display;  // empty: $DISPLAY
  std::string pulseServer;  // empty: the client library's default ($PULSE_SERVER, ...)
  std::chrono::milliseconds microphoneTimeout{1500};
};
// The checker that asks the X server and the sound server.
std::shared_ptr<PermissionChecker> makeSystemChecker(SystemCheckerOptions options = {});

// The process-wide checker (the system's until replaced; null restores it).
std::shared_ptr<PermissionChecker> sharedChecker();
void setSharedChecker(std::shared_ptr<PermissionChecker> checker);

// The individual backend checks, for the system checker and its tests.
bool xtestPresent(const std::string& display);
std::optional<WindowList> rootWindowList(const std::string& display);
bool pulseSourceOpens(const std::string& server, std::chrono::milliseconds timeout);

}  // namespace pivra::permissions
