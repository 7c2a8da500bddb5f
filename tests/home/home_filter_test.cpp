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

// The main field is cut to 15 UTF-16 units before it is filtered. "a-b-c-d-e-f-g-h-i" has 17, the
// cut leaves "a-b-c-d-e-f-g-h", and without the dashes 8 letters remain. In the surrogate row unit
// 15 is the first half of the emoji, so both halves go and 14 digits stay.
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

// The order is reversed here: the filter runs first and the cut to 8 comes last. The same 17
// characters become "ABCDEFGHI" and then lose the I.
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

// The caret after a filter replaced the typed text: behind what is kept of what stood before it.
TEST(HomeInputFilter, CaretStaysWhereThePersonTyped) {
  struct CaretCase {
    const char* name;
    std::string typed;
    size_t caret;
    // Expected positions in the two fields. They differ where the cuts do: behind 17 letters the
    // caret lands at 15 in the main field and at 8 in the code field.
    size_t main, code;
  };
  const std::vector<CaretCase> cases{
      {"a dash dropped before the caret", "AB-12", 3, 2, 2},
      {"a lower-case letter kept", "ABc12", 3, 3, 3},
      {"caret at the start", "-AB", 0, 0, 0},
      {"caret at the end", "a-b", 3, 2, 2},
      {"an ideographic full stop is one unit", "12\u300234", 3, 3, 3},
      {"an emoji (two units) dropped before the caret", "A\U0001F600B", 3, 1, 1},
      {"the code field cuts at 8 behind the caret", "ABCzDEFGH", 4, 4, 4},
      {"a caret beyond the code field's cut", "ABCDEFGHIJ", 10, 10, 8},
      {"the main field cuts at 15 first", "ABCDEFGHIJKLMNOPQ", 17, 15, 8},
      {"an address typed mid-text", "10.0.5", 4, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Carets count UTF-16 units, not bytes or characters. In "A", emoji, "B" a caret of 3 stands
    // behind the emoji's two units; only the "A" is kept before it, which gives 1.
    EXPECT_EQ(mainFieldCaret(c.typed, c.caret), c.main);
    EXPECT_EQ(codeFieldCaret(c.typed, c.caret), c.code);
  }
}

}  // namespace
}  // namespace pivra::home
