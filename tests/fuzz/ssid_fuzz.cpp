// The Wi-Fi name NetworkManager reports: raw SSID bytes made into text to show.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "platform/net/wifi.h"
#include "platform/text/text.h"

using namespace pivra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const auto name = net::ssidText(bytes);
  if (!name) return 0;
  PIVRA_FUZZ_CHECK(!name->empty());
  PIVRA_FUZZ_CHECK(text::isValidUtf8(*name));
  // Every byte kept may become U+FFFD (three bytes) at most.
  PIVRA_FUZZ_CHECK(name->size() <= 3 * net::kMaxSsidBytes);
  return 0;
}
