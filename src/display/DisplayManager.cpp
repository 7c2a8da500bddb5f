/*
 * Holds the process-wide registry of online displays, numbered from 1, and rebuilds it from the
 * display backend's list on request. A display works out its prefsId while being constructed, from
 * the name the backend gave; name suffixes for duplicates come afterwards, so they do not enter
 * the id. Lookup by prefsId then searches whatever the last refresh left. The registry is plain
 * global state without a lock, so calls must not overlap between threads.
 */
#include "display/DisplayManager.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "platform/x11/display_backend.h"

namespace pivra::display {

namespace {

std::map<int64_t, DisplayPtr> gDisplays;
int64_t gDisplayCounter = 0;

// Takes a decoded code point, not a byte: 0xA0 is a space as a code point but also the second byte
// of "à" (C3 A0).
bool isUnicodeSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string lowercase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

std::string removeWhitespace(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The high bits of the lead byte give the sequence length. A stray continuation byte counts as
    // one character and is judged by its own value.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps the reads at i
    // + 1 to i + 3 inside the string.
    if (i + len > s.size()) len = 1;
    uint32_t cp = c;
    if (len == 2) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    // For example E3 80 80 gives 0x3000, the ideographic space, and is dropped.
    if (len == 3) cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    if (len == 4) cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    if (!isUnicodeSpace(cp)) out.append(s, i, len);
    i += len;
  }
  return out;
}

// With name "My Screen", vendor 10, model 20, identifier 5 and useSerial false the result is
// "(MyScreen1020@5)". With useSerial true and no serial the tail is 9999. DummyManager stores
// these ids and compares them as text, so a change of format breaks saved associations.
std::string makePrefsId(uint32_t identifier, const std::string& name, std::optional<uint32_t> vendorNumber,
                        std::optional<uint32_t> modelNumber, std::optional<uint32_t> serialNumber, bool useSerial) {
  const std::string tail = useSerial ? std::to_string(serialNumber.value_or(9999)) : std::to_string(identifier);
  return std::string("(") + removeWhitespace(name) + std::to_string(vendorNumber.value_or(0)) +
         std::to_string(modelNumber.value_or(0)) + "@" + tail + ")";
}

Display::Display(uint32_t identifier_, std::string name_, std::optional<uint32_t> vendor,
                 std::optional<uint32_t> model, std::optional<uint32_t> serial, bool virtual_, bool dummy_)
    : identifier(identifier_),
      name(std::move(name_)),
      vendorNumber(vendor),
      modelNumber(model),
      serialNumber(serial),
      isVirtual(virtual_),
      isDummy(dummy_) {
  // Virtual displays use the serial whatever the preference says. The id is fixed here and does
  // not follow later changes to the name or the preference.
  const bool useSerial = isVirtual || defaults::Defaults::standard().boolForKey("alwaysUseSerialForDisplayPrefsId");
  prefsId = makePrefsId(identifier, name, vendorNumber, modelNumber, serialNumber, useSerial);
  LOG_INFO("Display init with prefsIdentifier {}", prefsId);
}

std::map<int64_t, DisplayPtr>& DisplayManager::displays() { return gDisplays; }
int64_t DisplayManager::displayCounter() { return gDisplayCounter; }

// The old registry goes first, so a failed query leaves it empty and lookups return null until a
// later refresh succeeds. Holders of an old DisplayPtr keep their object, but it is no longer the
// registered one.
void DisplayManager::refreshOnlineDisplays() {
  gDisplays.clear();
  gDisplayCounter = 0;
  auto backend = x11::DisplayBackend::shared();
  auto list = backend ? backend->onlineDisplays() : std::nullopt;
  if (!list) {
    LOG_INFO("Unable to get display list.");
    return;
  }
  size_t taken = 0;
  for (const auto& d : *list) {
    // Entries with id 0 use up a place too: if two of the first 16 have id 0, 14 displays are
    // registered.
    if (taken++ == 16) break;  // the registry holds at most 16 displays
    if (d.id == 0) continue;
    const std::string name = d.productName.value_or("Unknown");
    const bool isDummy = lowercase(name).find("dummy") != std::string::npos;
    if (isDummy) LOG_INFO("Display {} looks like a virtual display made by a display engine of this kind", name);
    auto display = std::make_shared<Display>(d.id, name, d.vendorNumber, d.modelNumber, d.serialNumber, d.isVirtual, isDummy);
    display->kind = d.kind;
    LOG_INFO("Display found -{}{} id: {}, name: {}, vendor: {}, model: {}, s/n: {} ({})", d.isVirtual ? " VIRTUAL" : "",
             isDummy ? " DUMMY" : "", d.id, name, d.vendorNumber.value_or(0), d.modelNumber.value_or(0),
             d.serialNumber.value_or(0), x11::displayKindName(d.kind));
    gDisplays[++gDisplayCounter] = std::move(display);
  }
  suffixDuplicateDisplayNames();
}

// Groups by the unsuffixed name and numbers the members in registry order: three displays named
// "Unknown" become "Unknown (1)", "Unknown (2)" and "Unknown (3)". A name held by one display
// stays as it is.
void DisplayManager::suffixDuplicateDisplayNames() {
  std::vector<std::pair<std::string, std::vector<DisplayPtr>>> groups;
  for (auto& [n, d] : gDisplays) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == d->name; });
    if (g == groups.end()) groups.push_back({d->name, {d}});
    else g->second.push_back(d);
  }
  for (auto& [name, list] : groups) {
    if (list.size() < 2) continue;
    for (size_t k = 0; k < list.size(); ++k) list[k]->name += " (" + std::to_string(k + 1) + ")";
  }
}

// If two displays share an id, the one with the lower number is returned.
DisplayPtr DisplayManager::displayByPrefsId(const std::string& prefsId) {
  for (auto& [n, d] : gDisplays)
    if (d->prefsId == prefsId) return d;
  return nullptr;
}

void DisplayManager::resetForTesting() {
  gDisplays.clear();
  gDisplayCounter = 0;
}

}  // namespace pivra::display
