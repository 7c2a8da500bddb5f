// The display-server choice at start: only a Wayland session with a Wayland display gets the
// portal backends; anything else (an X11 session, XWayland-only variables, nothing) keeps X11.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/wayland/wayland_backends.h"

namespace pivra::wayland {
namespace {

struct Case {
  std::optional<std::string> sessionType;
  std::optional<std::string> waylandDisplay;
  DisplayServer expected;
};

void setOrUnset(const char* name, const std::optional<std::string>& v) {
  if (v) {
    ::setenv(name, v->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(DisplayServerChoice, OnlyAWaylandSessionWithADisplayUsesThePortals) {
  const Case cases[] = {
      {"wayland", "wayland-0", DisplayServer::Wayland},
      {"wayland", "", DisplayServer::X11},             // no display to talk to
      {"wayland", std::nullopt, DisplayServer::X11},
      {"x11", "wayland-0", DisplayServer::X11},        // an X11 session beside a nested compositor
      {"Wayland", "wayland-0", DisplayServer::X11},    // the value is lower case by definition
      {"tty", std::nullopt, DisplayServer::X11},
      {std::nullopt, "wayland-0", DisplayServer::X11},
      {std::nullopt, std::nullopt, DisplayServer::X11},
  };
  for (const auto& c : cases) {
    setOrUnset("XDG_SESSION_TYPE", c.sessionType);
    setOrUnset("WAYLAND_DISPLAY", c.waylandDisplay);
    EXPECT_EQ(displayServerOfSession(), c.expected)
        << "XDG_SESSION_TYPE=" << c.sessionType.value_or("(unset)") << " WAYLAND_DISPLAY=" << c.waylandDisplay.value_or("(unset)");
  }
}

}  // namespace
}  // namespace pivra::wayland
