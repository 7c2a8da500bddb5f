// The text helpers on arbitrary bytes: UTF-16 counting and cutting, strict UTF-8, the number
// readers and the trimming and control-character removal, each against what it promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/text/text.h"

using namespace pivra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the cut, the rest is the text.
  const size_t units = size ? data[0] : 0;
  const std::string_view s(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);

  const size_t length = text::utf16Length(s);
  PIVRA_FUZZ_CHECK(length <= s.size());
  const std::string prefix = text::utf16Prefix(s, units);
  PIVRA_FUZZ_CHECK(s.substr(0, prefix.size()) == prefix);
  PIVRA_FUZZ_CHECK(text::utf16Length(prefix) <= units);
  if (units >= length) PIVRA_FUZZ_CHECK(prefix.size() == s.size());
  const bool valid = text::isValidUtf8(s);
  // A cut of valid text never splits a sequence.
  if (valid) PIVRA_FUZZ_CHECK(text::isValidUtf8(prefix));

  text::intValue(s);
  text::integerValue(s);
  text::floatValue(s);
  text::doubleValue(s);

  const std::string trimmed = text::trim(s);
  PIVRA_FUZZ_CHECK(trimmed.size() <= s.size());
  PIVRA_FUZZ_CHECK(s.find(trimmed) != std::string_view::npos);
  const std::string stripped = text::stripControlCharacters(s);
  for (const unsigned char c : stripped) PIVRA_FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  if (valid) PIVRA_FUZZ_CHECK(text::isValidUtf8(stripped));

  // The reply searches the session parsers use.
  if (const auto p = text::secondPiece(s, "SSRC:")) text::before(*p, "\r\nVersion:");
  return 0;
}
