// What the two fields of the home window keep of what is typed or pasted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "home/HomeInputFilter.h"

namespace pivra::home {
namespace {

struct Case {
  const char* name;
  std::string typed;
  std::string kept;
};

TEST(HomeInputFilter, MainField) {
  const std::vector<Case> cases{
      {"letters upper-cased, punctuation dropped", "abc-12", "ABC12"},
      {"ideographic full stops become points", "192\u3002168\u30021\u30025", "192.168.1.5"},
      {"an address is left alone", "1.2.3.4", "1.2.3.4"},
      {"a part above 255 is still digits and points", "192.168.1.300", "192.168.1.300"},
      {"20 valid characters cut to 15", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO"},
      {"the cut comes first, so a long paste ends shorter", "a-b-c-d-e-f-g-h-i", "ABCDEFGH"},
      {"full-width letters dropped", "\uFF21\uFF22\uFF23" "12", "12"},
      {"full-width digits dropped", "\uFF11\uFF12\uFF13", ""},
      {"spaces and other scripts dropped", " ab c\u00e9\u4e2d ", "ABC"},
      {"the cut never splits a surrogate pair", "12345678901234\U0001F600", "12345678901234"},
      {"emoji in a short text dropped", "\U0001F600abc", "ABC"},
      {"empty stays empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filterMainFieldText(c.typed), c.kept);
  }
}

TEST(HomeInputFilter, CodeEntryField) {
  const std::vector<Case> cases{
      {"cut at 8 after filtering", "abcdefghij", "ABCDEFGH"},
      {"filtered first, so dropped characters do not count", "a-b-c-d-e-f-g-h-i", "ABCDEFGH"},
      {"digits too are cut at 8", "123456789", "12345678"},
      {"ideographic full stop becomes a point", "ab\u3002cd", "AB.CD"},
      {"full-width letters dropped", "\uFF41\uFF42\uFF43", ""},
      {"a six-digit code as typed", "001023", "001023"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filterCodeFieldText(c.typed), c.kept);
  }
}

}  // namespace
}  // namespace pivra::home
