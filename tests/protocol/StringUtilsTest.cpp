/*
 * Pins down three text helpers: the IPv4 address check with the verdict it logs, the check for
 * digits and points, and the UUID generator. The first two run over tables of text and expected
 * verdict, each failure printing its text in quotes so that stray blanks show. Digits of other
 * scripts are in both tables because only ASCII digits may pass.
 */
#include "protocol/StringUtils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "support/capture_sink.h"

namespace pivra {
namespace {

struct Check {
  const char* text;
  bool expected;
};

// An address is four groups of one to three digits, each at most 255, with nothing before or
// after. Leading zeros count towards the three, so "002" passes and "0001" fails.
TEST(StringUtilsTest, VerifyIPAddressAcceptsOnlyWholeDottedQuads) {
  const Check cases[] = {
      {"192.168.1.10", true},
      {"255.255.255.255", true},
      {"0.0.0.0", true},
      {"01.002.3.4", true},  // leading zeros are allowed
      {"000.000.000.000", true},
      {"199.249.250.9", true},
      {"256.1.1.1", false},
      {"1.2.3.256", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..3.4", false},
      {"1.2.3.", false},
      {".1.2.3", false},
      {"0001.2.3.4", false},  // four digits
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"1.2.3.4\n", false},
      {"", false},
      {"a.b.c.d", false},
      {"+1.2.3.4", false},
      {"1.2.3.-4", false},
      {"\xEF\xBC\x91.2.3.4", false},                          // fullwidth digit one
      {"\xE0\xA5\xA7.\xE0\xA5\xA8.\xE0\xA5\xA9.\xE0\xA5\xAA", false},  // Devanagari 1.2.3.4
      {"1.2.3.\xD9\xA4", false},                               // Arabic-Indic four
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::verifyIPAddress(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(StringUtilsTest, VerifyIPAddressLogsItsVerdict) {
  // Made before the calls, so that it is in place when their verdicts are logged.
  test::CaptureSink sink;
  StringUtils::verifyIPAddress("10.1.2.3");
  StringUtils::verifyIPAddress("10.1.2");
  EXPECT_TRUE(sink.contains("IP校验 10.1.2.3 YES"));
  EXPECT_TRUE(sink.contains("IP校验 10.1.2 NO"));
}

// Looks at characters, not at structure: "...." passes here though it is no address. Empty text
// still fails.
TEST(StringUtilsTest, IsDigitalAndPointAcceptsOnlyAsciiDigitsAndPoints) {
  const Check cases[] = {
      {"192.168.1.10", true},
      {"123456", true},
      {"....", true},
      {"0", true},
      {"12a", false},
      {"", false},
      {" 12", false},
      {"12\n", false},
      {"-1", false},
      {"1,5", false},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", false},  // fullwidth 123
      {"\xD9\xA1\xD9\xA2\xD9\xA3", false},              // Arabic-Indic 123
      {"12\xE0\xA5\xA9", false},                        // ASCII then a Devanagari digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::isDigitalAndPoint(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(StringUtilsTest, UuidStringIsFreshLowerCaseCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string u = StringUtils::uuidString();
    // Stops the test on a wrong length, which keeps the indexing below in range.
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t k = 0; k < u.size(); ++k) {
      // The hyphens of the 8-4-4-4-12 grouping fall at these indexes.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(u[k], '-') << u;
      } else {
        const char c = u[k];
        ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << "random UUIDs are version 4: " << u;
    seen.insert(u);
  }
  // The set drops duplicates, so 500 entries mean that no UUID came twice.
  EXPECT_EQ(seen.size(), 500u);
}

}  // namespace
}  // namespace pivra
