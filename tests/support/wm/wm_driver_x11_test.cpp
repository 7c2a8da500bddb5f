// The test driver under openbox: it finds an ordinary client inside the manager's frame and
// reads the states the window manager keeps, as the tests of our own windows rely on.
#include <gtest/gtest.h>

#include "home/x11_driver.h"
#include "support/child_process.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;

TEST(WindowManagerDriver, SeesClientsInFramesAndTheirStates) {
  X11Driver x;
  ASSERT_TRUE(x.connected());
  ChildProcess xmessage({"xmessage", "a window of an ordinary client"});
  std::optional<TopWindow> w;
  ASSERT_TRUE(waitFor([&] {
    w = x.find(0, [](const TopWindow& t) { return t.name == "xmessage" && t.width > 50; });
    return w.has_value() && x.wmState(w->id) == X11Driver::WmState::Normal && x.activeWindow() == w->id;
  })) << "no framed, normal, active xmessage window";
  bool managed = false;
  for (const auto& m : x.managedWindows()) managed = managed || m.id == w->id;
  EXPECT_TRUE(managed);

  // Iconified as a user's minimise does: gone from view, Iconic and hidden.
  x.iconify(w->id);
  EXPECT_TRUE(waitFor([&] {
    return x.minimised(w->id) &&
           !x.find(0, [&](const TopWindow& t) { return t.id == w->id; });
  }));

  // Activated (source 2: a pager) brings it back to the front.
  x.activate(w->id);
  EXPECT_TRUE(waitFor([&] {
    return x.shownNormally(w->id) && x.activeWindow() == w->id;
  })) << x.describeWmState(w->id) << " (the client " << w->id << ")";
  EXPECT_FALSE(x.grabScreen().isNull());
}

}  // namespace
}  // namespace pivra::test
