// The walk of the screen test and the fake (unit).
#include <gtest/gtest.h>

#include "platform/permissions/fake_permissions.h"

using namespace pivra::permissions;

namespace {

// A missing name (nullopt) fails the list wherever it stands, while an empty string counts as a
// name. An empty list passes, having nothing unnamed in it.
TEST(PermissionWalk, EveryWindowMustHaveAName) {
  struct Case {
    const char* what;
    WindowList list;
    bool expected;
  };
  const Case cases[] = {
      {"no windows", {}, true},
      {"one named", {{"Terminal"}}, true},
      {"empty name still a name", {{""}, {"x"}}, true},
      {"one unnamed", {{std::nullopt}}, false},
      {"unnamed last", {{"a"}, {"b"}, {std::nullopt}}, false},
      {"unnamed first", {{std::nullopt}, {"b"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(everyWindowNamed(c.list), c.expected);
  }
}

TEST(PermissionShared, TheProcessCheckerCanBeReplacedAndRestored) {
  auto fake = std::make_shared<FakePermissionChecker>();
  setSharedChecker(fake);
  EXPECT_EQ(sharedChecker(), fake);
  // The test and the shared slot hold the same object, so this change shows through
  // sharedChecker().
  fake->setAccessibility(false);
  EXPECT_FALSE(sharedChecker()->accessibilityTrusted());
  EXPECT_EQ(fake->asked(), std::vector<std::string>{"accessibility"});
  // Passing null drops the fake and brings back a non-null checker, so later tests in this process
  // do not inherit it.
  setSharedChecker(nullptr);
  EXPECT_NE(sharedChecker(), fake);
  EXPECT_NE(sharedChecker(), nullptr);
}

}  // namespace
