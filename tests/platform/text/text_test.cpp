#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/text/text.h"

using namespace pivra::text;

namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16
const std::string kEuro = "\xE2\x82\xAC";       // U+20AC, one unit, three bytes

TEST(Utf16Length, CountsCodeUnitsNotBytes) {
  struct Case { std::string in; size_t units; };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},          // é
      {kEuro, 1},
      {kEmoji, 2},
      {"a" + kEmoji + "b", 4},
      {"\xFF", 1},               // invalid byte
      {"\xF0\x9F\x98", 3},       // truncated 4-byte sequence: three invalid bytes
      {"\xC0\xAF", 2},           // overlong form
      {"\xED\xA0\x80", 3},       // an encoded surrogate is not valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(utf16Length(c.in), c.units) << testing::PrintToString(c.in);
}

TEST(Utf16Prefix, NeverSplitsASurrogatePairOrAUtf8Sequence) {
  const std::string s = "ab" + kEmoji + "c";  // units: a b [hi lo] c
  struct Case { size_t units; std::string out; };
  const Case cases[] = {
      {0, ""},
      {2, "ab"},
      {3, "ab"},                // the cut falls between the halves of the pair
      {4, "ab" + kEmoji},
      {5, s},
      {100, s},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16Prefix(s, c.units), c.out) << c.units;
  EXPECT_EQ(utf16Prefix("x" + kEuro + "y", 1), "x");
  EXPECT_EQ(utf16Prefix("x" + kEuro + "y", 2), "x" + kEuro);
  // The result is always within the limit, whatever the cut.
  const std::string mixed = kEmoji + "a" + kEuro + kEmoji + kEmoji + "z";
  for (size_t n = 0; n <= utf16Length(mixed) + 1; ++n) {
    const std::string p = utf16Prefix(mixed, n);
    EXPECT_LE(utf16Length(p), n);
    EXPECT_EQ(mixed.compare(0, p.size(), p), 0);
    EXPECT_GE(utf16Length(p) + 1, std::min(n, utf16Length(mixed)));  // loses at most half a pair
  }
}

TEST(Utf8Validity, StrictTable) {
  using namespace std::string_literals;
  struct Case { std::string in; bool valid; };
  const Case cases[] = {
      {"", true},
      {"RTSP/1.0 200 OK\r\n", true},
      {"\0"s, true},
      {"\xC3\xA9", true},                 // é
      {kEuro, true},
      {kEmoji, true},
      {"\xEF\xBF\xBF", true},             // U+FFFF
      {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF, the last code point
      {"\xED\x9F\xBF", true},             // U+D7FF, just below the surrogates
      {"\xFF", false},
      {"\x80", false},                     // stray continuation byte
      {"abc\xC3", false},                  // truncated at the end
      {"\xE2\x82", false},
      {"\xC3" "a", false},                 // lead byte followed by a non-continuation
      {"\xC0\xAF", false},                 // overlong "/"
      {"\xE0\x80\xAF", false},             // overlong in three bytes
      {"\xF0\x80\x80\xAF", false},         // overlong in four bytes
      {"\xED\xA0\x80", false},             // encoded surrogate
      {"\xF4\x90\x80\x80", false},         // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},     // five-byte form
      {"ok " + kEmoji + " \xFF", false},    // one bad byte spoils the whole text
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.in), c.valid) << testing::PrintToString(c.in);
}

TEST(ReplySearch, ContainsSecondPieceAndBefore) {
  EXPECT_TRUE(contains("RTSP/1.0 200 OK", "200 OK"));
  EXPECT_FALSE(contains("RTSP/1.0 406 Code", "200 OK"));
  EXPECT_TRUE(contains("x", ""));

  struct Piece { std::string_view text, marker; std::optional<std::string_view> out; };
  const Piece pieces[] = {
      {"a SSRC:1234\r\nVersion:2", "SSRC:", "1234\r\nVersion:2"},  // no second marker: to the end
      {"tvcount:2;x;tvcount:9", "tvcount:", "2;x;"},                // up to the second marker only
      {"k:k:", "k:", ""},
      {"k:", "k:", ""},
      {"no marker here", "SSRC:", std::nullopt},
  };
  for (const auto& p : pieces) EXPECT_EQ(secondPiece(p.text, p.marker), p.out) << p.text;

  EXPECT_EQ(before("1234\r\nVersion:2", "\r\nVersion:"), "1234");
  EXPECT_EQ(before("\r\nrest", "\r\n"), "");
  EXPECT_EQ(before("1234", "\r\n"), std::nullopt);
}

TEST(NumberReaders, IntValueTable) {
  struct Case { std::string in; int32_t out; };
  const Case cases[] = {
      {"  42abc", 42},
      {"-7", -7},
      {"+3", 3},
      {"abc", 0},
      {"", 0},
      {"   ", 0},
      {"-", 0},
      {"+-3", 0},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"1366.4", 1366},
      {"\t\n 0012", 12},
      {"12 34", 12},
      {"1e5", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(intValue(c.in), c.out) << '"' << c.in << '"';
}

TEST(NumberReaders, IntegerValueTable) {
  struct Case { std::string in; int64_t out; };
  const Case cases[] = {
      {"99999999999", 99999999999LL},
      {"-99999999999", -99999999999LL},
      {" 9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
      {"x1", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(integerValue(c.in), c.out) << '"' << c.in << '"';
}

TEST(NumberReaders, FloatAndDoubleTable) {
  struct Case { std::string in; double out; };
  const Case cases[] = {
      {"1366.4", 1366.4},
      {"  -2.5e3xyz", -2500.0},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1e", 1.0},         // an exponent without digits is not part of the number
      {"1e+", 1.0},
      {"abc", 0.0},
      {"", 0.0},
      {".", 0.0},
      {"-", 0.0},
      {"0x10", 0.0},
      {"1,5", 1.0},        // no locale: the comma ends the number
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(doubleValue(c.in), c.out) << '"' << c.in << '"';
    EXPECT_FLOAT_EQ(floatValue(c.in), static_cast<float>(c.out)) << '"' << c.in << '"';
  }
  EXPECT_TRUE(std::isinf(doubleValue("1e400")) && doubleValue("1e400") > 0);
  EXPECT_TRUE(std::isinf(doubleValue("-1e400")) && doubleValue("-1e400") < 0);
  EXPECT_TRUE(std::isinf(floatValue("1e39")));
  EXPECT_DOUBLE_EQ(doubleValue("1e39"), 1e39);
}

TEST(TextCleaning, TrimAndStripControlCharacters) {
  EXPECT_EQ(trim("  \t name \r\n"), "name");
  EXPECT_EQ(trim("\x01x y\x7F"), "x y");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \n "), "");
  // A value carrying CR LF cannot start a request line of its own.
  using namespace std::string_literals;
  EXPECT_EQ(stripControlCharacters("file.mp4\r\nCseq: 9\0x\x7F"s + kEmoji), "file.mp4Cseq: 9x" + kEmoji);
  EXPECT_EQ(stripControlCharacters(std::string("a\0b\tc", 5)), "abc");
  EXPECT_EQ(stripControlCharacters(kEuro + " ok"), kEuro + " ok");
}

}  // namespace
