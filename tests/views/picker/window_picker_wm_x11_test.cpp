// The application-window picker under a window manager (openbox on the test's own Xvfb) with
// ordinary X clients running: xmessage (a message box 68 points high), xterm and xeyes (150 x
// 100) each get a row, with the owner's name and a thumbnail; picking the message box's row
// casts that window: the receiver is asked to play and gets pictures of it. The real home
// window, connected screen and casting screen (Qt offscreen) run over the real session manager
// and channels against the scripted receiver on loopback.
#include "Screen/vc/connected/connected_x11_fixture.h"
#include "home/x11_driver.h"
#include "support/child_process.h"

#include <map>
#include <memory>
#include <optional>

namespace pivra {
namespace {

using namespace connectedx11;
using namespace std::chrono_literals;

class PickerUnderWindowManager : public ConnectedCastX11 {
 protected:
  void SetUp() override {
    ConnectedCastX11::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!x.connected()) GTEST_SKIP() << "no X server";
  }
  // The client's window once the window manager has it framed and shown.
  std::optional<test::TopWindow> managed(const std::string& wmName) {
    for (const auto& w : x.managedWindows())
      if (w.name == wmName && x.wmState(w.id) == test::X11Driver::WmState::Normal) return w;
    return std::nullopt;
  }
  std::unique_ptr<test::ChildProcess> start(std::vector<std::string> argv) {
    return std::make_unique<test::ChildProcess>(std::move(argv));
  }

  test::X11Driver x;
};

TEST_F(PickerUnderWindowManager, OrdinaryClientsAreListedAndTheMessageBoxIsCast) {
  auto xmessage = start({"xmessage", "-center", "A message box of an ordinary client"});
  auto xterm = start({"xterm", "-geometry", "60x12+40+40"});
  auto xeyes = start({"xeyes", "-geometry", "150x100+900+60"});
  std::optional<test::TopWindow> box, term, eyes;
  ASSERT_TRUE(test::waitFor([&] {
    box = managed("xmessage");
    term = managed("xterm");
    eyes = managed("xeyes");
    return box && term && eyes;
  }, 30s)) << "the clients were not all managed (run under with_openbox.sh)";
  EXPECT_LE(box->height, 120) << "a window the size filter alone would drop";

  connect();
  peer.updateState([](auto& s) { s.moderatorControl = false; });
  test::click(screen()->appWindowBgView());
  auto* panel = screen()->findChild<views::ApplicationListView*>();
  ASSERT_NE(panel, nullptr) << "no window picker";
  std::map<QString, int> rows;
  for (int i = 0; i < panel->numberOfRows(); ++i) rows[panel->cellAt(i)->title()->text()] = i;
  for (const char* owner : {"Xmessage", "XTerm", "XEyes"}) {
    ASSERT_TRUE(rows.count(owner)) << owner << " has no row";
    EXPECT_FALSE(panel->cellAt(rows[owner])->icon()->pixmap().isNull()) << owner << " has no thumbnail";
  }
  EXPECT_FALSE(panel->emptyLabel()->isVisible());
  screenshot(("wm_window_picker_" + views::currentLanguage()).c_str());

  const int row = rows["Xmessage"];
  EXPECT_EQ(panel->dataSource()[row].windowId, box->id) << "the row is the client's window";
  panel->selectRow(row);
  ASSERT_TRUE(requestsReach("PLAY", 1)) << "the pick started no cast";
  ASSERT_TRUE(waitFor([&] { return casting(); }));
  EXPECT_EQ(castScreen()->controller().castType(), CastTypeAppWindow);
  EXPECT_EQ(castScreen()->controller().windowId(), int64_t(box->id));
  screenshot(("wm_window_cast_" + views::currentLanguage()).c_str());
  auto picture = pictures(5);
  ASSERT_TRUE(picture) << "the receiver got no pictures";
  savePicture(*picture, ("wm_received_message_box_" + views::currentLanguage()).c_str());
  // The message box alone in the middle of the canvas: its light face there, the empty canvas
  // around it dark.
  EXPECT_GT(at(*picture, 0.5, 0.5).y, 150) << at(*picture, 0.5, 0.5);
  EXPECT_LT(at(*picture, 0.05, 0.05).y, 60) << at(*picture, 0.05, 0.05);
  ASSERT_TRUE(endCast());
}

// A thumbnail is the window as its application draws it: where another client's window (and
// its frame) covers part of it, the picture still shows the window's own face, not the one
// over it.
TEST_F(PickerUnderWindowManager, AThumbnailShowsTheWindowNotTheOneOverIt) {
  auto under = start({"xterm", "-bg", "red", "-fg", "red", "-cr", "red", "-geometry", "60x12+100+100", "-title", "Under"});
  std::optional<test::TopWindow> below, above;
  ASSERT_TRUE(test::waitFor([&] { return (below = managed("Under")).has_value(); }, 30s)) << "run under with_openbox.sh";
  auto over = start({"xterm", "-bg", "blue", "-fg", "blue", "-cr", "blue", "-geometry", "30x6+200+150", "-title", "Over"});
  ASSERT_TRUE(test::waitFor([&] { return (above = managed("Over")).has_value(); }, 30s));
  // Both drawn on the screen, the blue one over the red one's middle.
  ASSERT_TRUE(test::waitFor([&] {
    const QImage shown = x.grabScreen();
    return !shown.isNull() && shown.pixelColor(above->x + above->width / 2, above->y + above->height / 2) == QColor(Qt::blue) &&
           shown.pixelColor(below->x + 10, below->y + 10) == QColor(Qt::red);
  }, 10s)) << "the windows are not shown";

  connect();
  peer.updateState([](auto& s) { s.moderatorControl = false; });
  test::click(screen()->appWindowBgView());
  auto* panel = screen()->findChild<views::ApplicationListView*>();
  ASSERT_NE(panel, nullptr) << "no window picker";
  std::shared_ptr<const x11::WindowImage> thumb;
  for (const auto& record : panel->dataSource())
    if (record.windowId == below->id) thumb = record.bgImage;
  ASSERT_TRUE(thumb) << "the red window has no row or no thumbnail";
  int red = 0, blue = 0, other = 0;
  for (int y = 0; y < thumb->height; ++y) {
    for (int xx = 0; xx < thumb->width; ++xx) {
      const uint8_t* p = thumb->bgrx.data() + static_cast<size_t>(y) * thumb->stride + static_cast<size_t>(xx) * 4;
      if (p[2] > 200 && p[1] < 60 && p[0] < 60) ++red;
      else if (p[0] > 200 && p[1] < 60 && p[2] < 60) ++blue;
      else ++other;
    }
  }
  screenshot(("wm_window_picker_covered_" + views::currentLanguage()).c_str());
  EXPECT_EQ(blue, 0) << "the window over it is in the thumbnail (" << red << " red, " << other << " other)";
  EXPECT_GT(red, (red + blue + other) * 95 / 100) << blue << " blue, " << other << " other";
  panel->clickBack();
}

}  // namespace
}  // namespace pivra
