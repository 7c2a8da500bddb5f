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

// The windows of a Wayland session go through Xwayland where it runs; elsewhere, or where the
// user named a platform, Qt chooses.
TEST(DisplayServerChoice, AWaylandSessionsWindowsGoThroughXwaylandWhereItRuns) {
  struct Row {
    std::optional<std::string> sessionType, waylandDisplay, x11Display, named;
    const char* expected;
  };
  const Row rows[] = {
      {"wayland", "wayland-0", ":0", std::nullopt, "xcb"},
      {"wayland", "wayland-0", ":0", "", "xcb"},               // an empty choice is none
      {"wayland", "wayland-0", std::nullopt, std::nullopt, nullptr},  // no Xwayland: Qt's own
      {"wayland", "wayland-0", "", std::nullopt, nullptr},
      {"wayland", "wayland-0", ":0", "wayland", nullptr},       // the user's choice stands
      {"x11", std::nullopt, ":0", std::nullopt, nullptr},        // X11 needs no choice
      {std::nullopt, std::nullopt, ":0", std::nullopt, nullptr},
  };
  for (const auto& r : rows) {
    setOrUnset("XDG_SESSION_TYPE", r.sessionType);
    setOrUnset("WAYLAND_DISPLAY", r.waylandDisplay);
    setOrUnset("DISPLAY", r.x11Display);
    setOrUnset("QT_QPA_PLATFORM", r.named);
    const char* got = preferredQtPlatform();
    EXPECT_EQ(std::string(got ? got : "(Qt's)"), std::string(r.expected ? r.expected : "(Qt's)"))
        << "XDG_SESSION_TYPE=" << r.sessionType.value_or("(unset)") << " DISPLAY=" << r.x11Display.value_or("(unset)")
        << " QT_QPA_PLATFORM=" << r.named.value_or("(unset)");
  }
}

}  // namespace
}  // namespace pivra::wayland
