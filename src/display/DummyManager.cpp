/*
 * Owns the numbered list of dummies and the definition table, and moves the list to and from the
 * user defaults. rebuildDummyDefinitionTable has to run before dummies are created or loaded,
 * because both look up their definition in that table. syncAssociatedDummies compares the list
 * with DisplayManager's registry, so that registry should be refreshed first. Dummy numbers belong
 * to the running process; stored entries use positions from 1 instead, and the two can differ.
 */
#include "display/DummyManager.h"

#include <limits>

#include "display/DisplayManager.h"
#include "pivra_version.h"
#include "platform/defaults/defaults.h"
#include "platform/log/log.h"

namespace pivra::display {

namespace {

std::map<int64_t, DummyManager::DefinedDummy> gDummies;
int64_t gDummyCounter = 0;
std::map<int64_t, DummyDefinition> gDefinitions;
x11::VirtualDisplayPtr gSleepTemp;

defaults::Defaults& prefs() { return defaults::Defaults::standard(); }
std::string key(PrefKey k) { return prefKeyName(k); }

}  // namespace

// These strings are the stored preference names, so changing one loses the saved value.
// "enable16K" and "alwaysUseSerialForDisplayPrefsId" are also read as literals in
// DummyDefinition.cpp and DisplayManager.cpp and must match there.
const char* prefKeyName(PrefKey k) {
  switch (k) {
    case PrefKey::display: return "display";
    case PrefKey::serial: return "serial";
    case PrefKey::isConnected: return "isConnected";
    case PrefKey::associatedDisplayPrefsId: return "associatedDisplayPrefsId";
    case PrefKey::associatedDisplayName: return "associatedDisplayName";
    case PrefKey::appAlreadyLaunched: return "appAlreadyLaunched";
    case PrefKey::numOfDummyDisplays: return "numOfDummyDisplays";
    case PrefKey::buildNumber: return "buildNumber";
    case PrefKey::startAtLogin: return "startAtLogin";
    case PrefKey::hideMenuIcon: return "hideMenuIcon";
    case PrefKey::reconnectAfterSleep: return "reconnectAfterSleep";
    case PrefKey::disableTempSleep: return "disableTempSleep";
    case PrefKey::SUEnableAutomaticChecks: return "SUEnableAutomaticChecks";
    case PrefKey::isBetaChannel: return "isBetaChannel";
    case PrefKey::enable16K: return "enable16K";
    case PrefKey::hideLowResolutionOption: return "hideLowResolutionOption";
    case PrefKey::alwaysUseSerialForDisplayPrefsId: return "alwaysUseSerialForDisplayPrefsId";
    case PrefKey::enableSliderSnap: return "enableSliderSnap";
    case PrefKey::showTickMarks: return "showTickMarks";
  }
  return "";
}

std::string prefKey(PrefKey k, int64_t position) { return std::string(prefKeyName(k)) + std::to_string(position); }

// Missing or empty text, a lone sign, any other character and overflow all give 1: "-5" reads as
// -5, but "1.2" gives 1 because of the dot.
int64_t parseBuildNumber(const std::optional<std::string>& bundleVersion) {
  const std::string text = bundleVersion.value_or("1");
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return 1;
  // Accumulate toward the sign so INT64_MIN is still readable.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 1;
    const int digit = text[i] - '0';
    if (!negative) {
      // Tests before multiplying, since signed overflow is undefined. After 922337203685477580 a
      // digit 7 still fits, giving INT64_MAX, while 8 is refused.
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return 1;
      value = value * 10 + digit;
    } else {
      // The mirror test for negatives: after -922337203685477580 a digit 8 gives exactly
      // INT64_MIN, and 9 is refused.
      if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return 1;
      value = value * 10 - digit;
    }
  }
  return value;
}

std::map<int64_t, DummyManager::DefinedDummy>& DummyManager::dummies() { return gDummies; }
int64_t DummyManager::dummyCounter() { return gDummyCounter; }
std::map<int64_t, DummyDefinition>& DummyManager::dummyDefinitions() { return gDefinitions; }
x11::VirtualDisplayPtr& DummyManager::sleepTempVirtualDisplay() { return gSleepTemp; }

// Run it again after enable16K changes. Existing dummies hold their own copy of the definition and
// keep their old sizes.
void DummyManager::rebuildDummyDefinitionTable() {
  std::map<int64_t, DummyDefinition> table;
  for (auto& e : buildDefinitionCatalogue(prefs().boolForKey(key(PrefKey::enable16K))))
    table.emplace(e.key, std::move(e.definition));
  gDefinitions = std::move(table);
}

// An unknown key returns nullopt and uses up no number. A number is returned even when the connect
// failed, so check the dummy's isConnected().
std::optional<int64_t> DummyManager::createDummyByDefinitionId(int64_t k, uint32_t serial, bool connect) {
  auto it = gDefinitions.find(k);
  if (it == gDefinitions.end()) return std::nullopt;
  auto dummy = std::make_shared<Dummy>(it->second, serial, connect);
  gDummies[++gDummyCounter] = DefinedDummy{std::move(dummy), k};
  return gDummyCounter;
}

// Returns a copy of the list, so the caller may change the registry while walking it, and the
// dummies live at least as long as the copy.
std::vector<DummyPtr> DummyManager::allDummies() {
  std::vector<DummyPtr> out;
  for (auto& [n, d] : gDummies) out.push_back(d.dummy);
  return out;
}

DummyPtr DummyManager::dummyByNumber(int64_t number) {
  auto it = gDummies.find(number);
  return it == gDummies.end() ? nullptr : it->second.dummy;
}

size_t DummyManager::dummyCount() { return gDummies.size(); }

// Numbering starts again at 1, so numbers handed out earlier may come to mean other dummies. A
// dummy lives on while someone else still holds its pointer.
void DummyManager::removeAllDummies() {
  gDummies.clear();
  gDummyCounter = 0;
}

// Brings each associated dummy in line with its display: connected while the display is
// registered, disconnected while it is not. Dummies without an association are left alone.
void DummyManager::syncAssociatedDummies() {
  for (auto& dummy : allDummies()) {
    if (!dummy->hasAssociatedDisplay()) continue;
    const bool found = DisplayManager::displayByPrefsId(dummy->associatedDisplayPrefsId) != nullptr;
    // The isConnected test matters: connectDummy on a connected dummy would take it down and build
    // it again.
    if (found && !dummy->isConnected()) {
      LOG_INFO("Connecting associated dummy {} for display {}", dummy->displayName(), dummy->associatedDisplayPrefsId);
      dummy->connectDummy(false);
    } else if (!found && dummy->isConnected()) {
      LOG_INFO("Disconnecting associated dummy {} for lack of display {}", dummy->displayName(),
               dummy->associatedDisplayPrefsId);
      dummy->disconnectDummy(false);
    }
  }
}

// Adds to the current list without clearing it, so calling it twice would restore the dummies
// twice.
void DummyManager::loadDummiesFromDefaults() {
  LOG_INFO("Restoring dummies.");
  auto& p = prefs();
  int64_t n = p.integerForKey(key(PrefKey::numOfDummyDisplays));
  if (n < 1) return;
  if (n > kMaxStoredDummies) {
    LOG_WARN("Stored numOfDummyDisplays {} is beyond {}; restoring at most {}", n, kMaxStoredDummies, kMaxStoredDummies);
    n = kMaxStoredDummies;
  }
  for (int64_t i = 1; i <= n; ++i) {
    // A position without this key was saved from a dummy that had no definition id, so there is
    // nothing to rebuild it from.
    if (!p.hasKey(prefKey(PrefKey::display, i))) continue;
    const int64_t k = p.integerForKey(prefKey(PrefKey::display, i));
    auto def = gDefinitions.find(k);
    // Skipped positions leave no gap in the numbers: if position 2 of 3 is unknown, an empty list
    // ends up with dummies 1 and 2, from positions 1 and 3.
    if (def == gDefinitions.end()) continue;
    const int64_t stored = p.integerForKey(prefKey(PrefKey::serial, i));
    uint32_t serial = 0;
    // Checked before narrowing to 32 bits, where 4294967297 would silently become 1. A replacement
    // serial reaches the defaults at the next save.
    if (stored >= 1 && stored <= int64_t(UINT32_MAX)) {
      serial = uint32_t(stored);
    } else {
      serial = Dummy::randomSerial();
      LOG_WARN("Stored serial {} of position {} is out of range; using the new serial {}", stored, i, serial);
    }
    auto dummy = std::make_shared<Dummy>(def->second, serial, false);
    gDummies[++gDummyCounter] = DefinedDummy{dummy, k};
    dummy->associatedDisplayPrefsId = p.stringForKey(prefKey(PrefKey::associatedDisplayPrefsId, i)).value_or("");
    dummy->associatedDisplayName = p.stringForKey(prefKey(PrefKey::associatedDisplayName, i)).value_or("");
  }
}

// Writes the dummies to consecutive positions in number order: dummies 2 and 5 go to positions 1
// and 2. Keys left at higher positions by a longer list stay stored, but loading stops at the
// saved count.
void DummyManager::saveDummiesToDefaults() {
  LOG_INFO("Storing preferences.");
  auto& p = prefs();
  p.setInteger(key(PrefKey::numOfDummyDisplays), int64_t(gDummies.size()));
  int64_t i = 0;
  for (auto& [number, entry] : gDummies) {  // std::map: ascending numbers
    ++i;
    if (entry.definitionId) p.setInteger(prefKey(PrefKey::display, i), *entry.definitionId);
    else p.removeObjectForKey(prefKey(PrefKey::display, i));
    p.setInteger(prefKey(PrefKey::serial, i), int64_t(entry.dummy->serialNum()));
    p.setBool(prefKey(PrefKey::isConnected, i), entry.dummy->isConnected());
    p.setString(prefKey(PrefKey::associatedDisplayPrefsId, i), entry.dummy->associatedDisplayPrefsId);
    p.setString(prefKey(PrefKey::associatedDisplayName, i), entry.dummy->associatedDisplayName);
  }
}

void DummyManager::applyFirstLaunchDefaults() { applyFirstLaunchDefaults(std::string(PIVRA_VERSION_TEXT)); }

void DummyManager::applyFirstLaunchDefaults(const std::optional<std::string>& bundleVersion) {
  auto& p = prefs();
  // The flag makes this block run once, so a later choice by the user about automatic checks is
  // not overwritten. The build number below is written on every call.
  if (!p.boolForKey(key(PrefKey::appAlreadyLaunched))) {
    p.setBool(key(PrefKey::appAlreadyLaunched), true);
    p.setBool(key(PrefKey::SUEnableAutomaticChecks), true);
    LOG_INFO("Setting default preferences.");
  }
  p.setInteger(key(PrefKey::buildNumber), parseBuildNumber(bundleVersion));
}

// The definition table is emptied too, so it must be rebuilt before the next create or load.
void DummyManager::resetForTesting() {
  gSleepTemp.reset();
  gDummies.clear();
  gDummyCounter = 0;
  gDefinitions.clear();
}

}  // namespace pivra::display
