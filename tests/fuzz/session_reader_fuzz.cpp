// The session channel's message cutting alone: the same bytes fed whole, a byte at a time and
// cut at places the input itself picks give the same messages, each beginning at a message
// start, and nothing holds more than the limit and a read. A small limit brings the messages too large for it into reach.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Socket/RTSPSocketServeManager/SessionMessageReader.h"
#include "fuzz_support.h"

using namespace pivra;

namespace {

constexpr size_t kLimit = 512;
using Messages = std::vector<SessionMessageReader::Message>;

// Feeds `data` in reads that end at `cuts` (ascending), then the pause after the last read.
Messages readIn(const uint8_t* data, size_t size, const std::vector<size_t>& cuts) {
  SessionMessageReader reader(kLimit);
  Messages out;
  size_t at = 0;
  auto feed = [&](size_t end) {
    const size_t n = end - at;
    for (auto& m : reader.append(data + at, n)) out.push_back(std::move(m));
    PIVRA_FUZZ_CHECK(reader.buffered() <= kLimit + 64 + n);
    at = end;
  };
  for (size_t c : cuts) feed(c);
  feed(size);
  if (auto m = reader.endAtPause()) out.push_back(std::move(*m));
  for (const auto& m : out) {
    PIVRA_FUZZ_CHECK(m.bytes.size() <= kLimit);
    const std::string_view text(reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size());
    PIVRA_FUZZ_CHECK(text.starts_with("QRTSP/2.0 ") || text.starts_with("MODERATOR_CONTROL qrtsp://"));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Messages whole = readIn(data, size, {});

  std::vector<size_t> bytewise;
  for (size_t i = 1; i < size; ++i) bytewise.push_back(i);
  PIVRA_FUZZ_CHECK(readIn(data, size, bytewise) == whole);

  // Cuts the input picks for itself: a small generator seeded by its bytes.
  uint32_t x = 2166136261u;
  for (size_t i = 0; i < size; ++i) x = (x ^ data[i]) * 16777619u;
  std::vector<size_t> cuts;
  for (size_t at = 0;;) {
    x = x * 1664525u + 1013904223u;
    at += 1 + (x >> 24) % 97;
    if (at >= size) break;
    cuts.push_back(at);
  }
  PIVRA_FUZZ_CHECK(readIn(data, size, cuts) == whole);
  return 0;
}
