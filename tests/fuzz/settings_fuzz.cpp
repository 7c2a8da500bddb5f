// The settings file loader: a file of the fuzzer's bytes is loaded, read through every getter,
// written back, reloaded and read again. A file kept must read the same after its own write;
// one refused is set aside, never overwritten.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/defaults/defaults.h"

using namespace pivra;

namespace {

const char* const kKeys[] = {"", "a", "deviceName", "x264Preset", "wifiInterface", "applicationGroupId",
                             "ReplayKit2SSRC", "setting_newVersion", "replaykit2RtpmURL", "list"};

struct Reading {
  std::vector<std::optional<defaults::Value>> values;
  bool operator==(const Reading&) const = default;
};

Reading readAll(const defaults::Defaults& d) {
  Reading r;
  for (const char* k : kKeys) {
    r.values.push_back(d.objectForKey(k));
    d.hasKey(k);
    d.stringForKey(k);
    d.boolForKey(k);
    d.integerForKey(k);
    d.doubleForKey(k);
    d.dataForKey(k);
    d.stringArrayForKey(k);
  }
  return r;
}

// NaN is unequal to itself: compare what was read by its text instead.
bool sameReading(const Reading& a, const Reading& b) {
  if (a.values.size() != b.values.size()) return false;
  for (size_t i = 0; i < a.values.size(); ++i) {
    const auto& x = a.values[i];
    const auto& y = b.values[i];
    if (x.has_value() != y.has_value()) return false;
    if (!x) continue;
    if (x->index() != y->index()) return false;
    if (const auto* dx = std::get_if<double>(&*x)) {
      const double dy = std::get<double>(*y);
      if (!(*dx == dy || (*dx != *dx && dy != dy))) return false;
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto folder = fuzz::scratchFolder() / "settings";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder);
  const auto file = folder / "defaults.json";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  {
    defaults::Defaults d(file);
    const Reading loaded = readAll(d);
    // A write of every value (and a new one) must give a file that loads as what was kept.
    d.setString("fuzz", "written");
    PIVRA_FUZZ_CHECK(d.synchronize());
    d.reload();
    const Reading reloaded = readAll(d);
    PIVRA_FUZZ_CHECK(sameReading(loaded, reloaded));
    PIVRA_FUZZ_CHECK(d.stringForKey("fuzz") == std::optional<std::string>("written"));
    d.removeObjectForKey("fuzz");
    PIVRA_FUZZ_CHECK(d.synchronize());
  }
  {
    // And a store made afresh on the written file reads the same.
    defaults::Defaults again(file);
    readAll(again);
    PIVRA_FUZZ_CHECK(!again.hasKey("fuzz"));
  }
  return 0;
}
