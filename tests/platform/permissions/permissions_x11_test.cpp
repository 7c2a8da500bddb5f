// The X server's answers, against Xvfb.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/permissions/permissions.h"

using namespace pivra::permissions;

namespace {

// Maps an unset DISPLAY to an empty string, since building a std::string from a null pointer is
// undefined.
std::string display() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

TEST(PermissionsX11, XvfbOffersXtestAndItsRootPicture) {
  if (display().empty()) GTEST_SKIP() << "no DISPLAY";
  EXPECT_TRUE(xtestPresent(display()));
  EXPECT_TRUE(xtestPresent(""));  // $DISPLAY
  auto list = rootWindowList(display());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  // The single entry carries the display string as its name, so with DISPLAY=:5 it is ":5", and
  // everyWindowNamed accepts the list below.
  EXPECT_EQ((*list)[0].name, display());
  auto checker = makeSystemChecker({display(), "", std::chrono::milliseconds(500)});
  EXPECT_TRUE(checker->accessibilityTrusted());
  auto fromChecker = checker->onScreenWindowList();
  ASSERT_TRUE(fromChecker.has_value());
  EXPECT_TRUE(everyWindowNamed(*fromChecker));
}

TEST(PermissionsX11, NoServerMeansNoAnswerButNo) {
  // A display number nobody serves.
  EXPECT_FALSE(xtestPresent(":987"));
  // Failure must be nullopt and not an empty list, which everyWindowNamed would accept.
  EXPECT_FALSE(rootWindowList(":987").has_value());
}

}  // namespace
