#pragma once
// The engine's numbered list of virtual displays, the definition catalogue, the association
// with real displays, and the stored preferences that bring the list back at the next start.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "display/Dummy.h"
#include "display/DummyDefinition.h"
#include "platform/x11/display_backend.h"

namespace pivra::display {

// User-defaults keys of the engine; the raw value is the case name. The first five are
// per-dummy keys with the position (from 1) appended.
enum class PrefKey {
  display,
  serial,
  isConnected,
  associatedDisplayPrefsId,
  associatedDisplayName,
  appAlreadyLaunched,
  numOfDummyDisplays,
  buildNumber,
  startAtLogin,
  hideMenuIcon,
  reconnectAfterSleep,
  disableTempSleep,
  SUEnableAutomaticChecks,
  isBetaChannel,
  enable16K,
  hideLowResolutionOption,
  alwaysUseSerialForDisplayPrefsId,
  enableSliderSnap,
  showTickMarks,
};
const char* prefKeyName(PrefKey key);
std::string prefKey(PrefKey key, int64_t position);  // "display3", "serial1", ...

// A stored count is never trusted beyond this many displays.
constexpr int64_t kMaxStoredDummies = 16;

// A build number as the bundle version text gives it: optional sign, then digits only; else 1.
int64_t parseBuildNumber(const std::optional<std::string>& bundleVersion);

class DummyManager {
 public:
  DummyManager() = delete;

  struct DefinedDummy {
    DummyPtr dummy;
    std::optional<int64_t> definitionId;
  };

  static std::map<int64_t, DefinedDummy>& dummies();
  static int64_t dummyCounter();
  static std::map<int64_t, DummyDefinition>& dummyDefinitions();
  static x11::VirtualDisplayPtr& sleepTempVirtualDisplay();

  static void rebuildDummyDefinitionTable();
  static std::optional<int64_t> createDummyByDefinitionId(int64_t key, uint32_t serial = 0, bool connect = true);
  static std::vector<DummyPtr> allDummies();
  static DummyPtr dummyByNumber(int64_t number);
  static size_t dummyCount();
  static void removeAllDummies();
  static void syncAssociatedDummies();
  // Brings the stored list back, with none of it connected: a stored display comes back on the
  // screen only when an extended screen is asked for (the bridge connects it then), never
  // because a desktop or window cast started the engine.
  static void loadDummiesFromDefaults();
  static void saveDummiesToDefaults();
  // The bundle version is this build's version text unless a test gives one.
  static void applyFirstLaunchDefaults();
  static void applyFirstLaunchDefaults(const std::optional<std::string>& bundleVersion);

  static void resetForTesting();
};

}  // namespace pivra::display
