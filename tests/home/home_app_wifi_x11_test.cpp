// The program itself on an X server of its own, its system bus our fake NetworkManager's private
// bus (the standard DBUS_SYSTEM_BUS_ADDRESS): the Wi-Fi label beside "Network:" shows the joined
// network's name, the wired primary connection's name, or the no-network text when there is no
// connection at all. The label is read back
// from the X server (the extent of its blue text against the text's own measure) and from the
// program's log once it quit.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QGuiApplication>

#include <climits>
#include <string>
#include <vector>

#include "home/pivracast_app.h"
#include "support/fake_networkmanager/fake_networkmanager.h"
#include "views/core/LocalizedString.h"

namespace pivra::test {
namespace {

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Measures texts with the fonts the program gets on this X server.
QGuiApplication& gui() {
  static int argc = 1;
  static char name[] = "home_app_wifi_x11_test";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "xcb");
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  return *app;
}

// The ink width of `text` in the Wi-Fi label's font (the system font at 18 pixels).
int inkWidth(const std::string& text) {
  gui();
  QFont f = QGuiApplication::font();
  f.setPixelSize(18);
  return int(std::lround(QFontMetricsF(f).tightBoundingRect(QString::fromStdString(text)).width()));
}

// The left and right ends of the blue text in the header row ("Network:" is grey).
std::pair<int, int> blueSpan(const QImage& shot) {
  int left = INT_MAX, right = -1;
  for (int y = 36; y < 68 && y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.blue() > 200 && c.blue() - c.red() > 70) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  return {left, right};
}

// The left end of the grey title in the header row.
int titleLeft(const QImage& shot) {
  for (int x = 0; x < shot.width(); ++x)
    for (int y = 36; y < 68 && y < shot.height(); ++y) {
      const QColor c = shot.pixelColor(x, y);
      if (c.lightness() < 160 && std::abs(c.blue() - c.red()) < 20) return x;
    }
  return -1;
}

TEST(HomeAppWifi, TheLabelShowsTheFakeNetworkManagersNetworkOrNoNetwork) {
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
  X11Driver x;
  if (!x.connected()) GTEST_SKIP() << "no X server";
  const std::string joined = "Caf\xC3\xA9 Pivra 5G";
  const std::string none = views::LocalizedString("noNetwork");
  ASSERT_FALSE(none.empty());
  struct Case {
    const char* what;
    std::vector<std::string> devices;
    std::string shown;
    const char* screenshot;
  };
  const std::vector<Case> cases{
      {"joined", {"--device", "1:eth0", "--device", "2:wlp2s0:" + hex(joined)}, joined, "app_wifi_name"},
      // On a wired network the network is named by its connection, as NetworkManager names it.
      {"wired primary connection", {"--device", "1:enp3s0", "--primary", "0", "--name", "0:Wired connection 1"},
       "Wired connection 1", "app_wired_network"},
      {"no network at all", {"--device", "1:eth0"}, none, "app_wifi_none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateDbus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon cannot be started";
    FakeNetworkManager nm(bus.address(), c.devices);
    ASSERT_TRUE(nm.ready());
    PivracastApp app(x, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
    ASSERT_TRUE(app.started()) << "no home window";
    const int expected = inkWidth(c.shown);
    std::pair<int, int> span;
    const bool shown = waitFor([&] {
      span = blueSpan(app.grab());
      return span.second >= 0 && std::abs(span.second - span.first + 1 - expected) <= 3;
    });
    app.screenshot(c.screenshot);
    EXPECT_TRUE(shown) << "blue text from " << span.first << " to " << span.second << ", the name is " << expected
                       << " wide";
    // Title and name stay centred as a pair.
    const int title = titleLeft(app.grab());
    EXPECT_LE(std::abs((title + span.second + 1) - PivracastApp::kWidth), 4) << title << " to " << span.second;
    ASSERT_EQ(app.stop(), 0);
    EXPECT_NE(app.log().find("Wi-Fi name shown: " + c.shown), std::string::npos);
  }
}

}  // namespace
}  // namespace pivra::test
