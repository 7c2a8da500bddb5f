// The file push from the program itself, on an X server of its own, driven through XTEST as a
// user would: the scripted receiver of this process grants the push and hands out a pyftpdlib
// server on its own loopback address (user "sim", a password with a colon); the file is picked
// in the open panel by typing its path, the progress sheet stands over the connected screen (on
// its top edge, in the home window itself) while the server takes the file in slowly, and the
// server ends up with the very bytes. The sheet's button stops an upload: QUIT, no FILE_PLAY.
// Screenshots go to the build's artifacts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "home/pivracast_app.h"
#include "support/ftp/PyFtpd.h"
#include "support/loopback_peer/loopback_peer.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/receiver/ext/FramedChannelHandler.h"

namespace pivra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ftp::PyFtpd;
using ftp::PyFtpdOptions;
using receiver::Answer;
using receiver::Channel;
using receiver::FramedChannelHandler;
using receiver::ReceiverPeer;

constexpr const char* kPassword = "s3cr:et";
constexpr int kHeight = PivracastApp::kHeight;
// Window points: the address field; a point of it the connected screen covers; the file-push
// button (beside the reverse button, which this receiver keeps).
constexpr int kFieldX = 240, kFieldY = 123, kFieldBlankY = 110;
constexpr int kPushX = 277, kPushY = kHeight - 36;

class ConnectedPushApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    if (!x.connected()) GTEST_SKIP() << "no X server";
    // Typed into the open panel: only keys without Shift.
    home = fs::path("/tmp") / ("pivra-push-app-" + std::to_string(::getpid()));
    fs::create_directories(home / "files");
    peer.setChannelHandler(Channel::Rtcp, rtcpPeer);
  }
  void TearDown() override {
    if (app) {
      EXPECT_EQ(app->stop(), 0);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // The receiver hands out this FTP server, a blank after each colon as receivers write it.
  void handOut(const PyFtpd& ftpd) {
    const std::string port = std::to_string(ftpd.port());
    peer.answerAlways("FILE_SETUP", Answer::text([port](const auto& r, const auto&, const auto& c) {
      return receiver::replies::ok(r.cseq, "host: " + c.address + "\r\nport: " + port +
                                               "\r\nusername: sim\r\npassword: " + kPassword +
                                               "\r\ncurrentDirectory: /inbox\r\n");
    }));
  }
  void startAndConnect() {
    // The pushed copies go to ~/tmp: a home of the test's own.
    app = std::make_unique<PivracastApp>(x, std::vector<std::string>{"HOME=" + home.string()});
    ASSERT_TRUE(app->started()) << "no home window";
    ASSERT_TRUE(waitFor([&] { return near(app->pixel(kFieldX, kFieldBlankY), 255, 255, 255, 2); }));
    app->clickAt(kFieldX, kFieldY);
    x.type(peer.address());
    x.pressReturn();
    ASSERT_TRUE(peer.waitForRequests("OPTIONS", 1));
    ASSERT_TRUE(waitFor([&] { return near(app->pixel(kFieldX, kFieldBlankY), 241, 243, 245, 2); }))
        << "no connected screen";
    ASSERT_TRUE(waitFor([&] { return !rtcpPeer->frames(1).empty(); })) << "the RTCP channel never spoke";
  }
  fs::path writeFile(const std::string& name, const std::string& bytes) {
    const fs::path p = home / "files" / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Clicks the push button and answers the open panel with the file's path, typed. With
  // `waits`, the receiver's moderator first asks the user to wait, then grants.
  void pushThroughThePanel(const fs::path& file, bool waits = false) {
    if (waits) {
      auto reply = [](int64_t answer) {
        return Answer::text([answer](const auto& r, const auto&, const auto&) {
          return receiver::replies::moderatorControl(r.cseq, answer, 0);
        });
      };
      Answer a = reply(2);
      a.then(reply(1).after(1500ms));
      peer.answerNext("MODERATOR_CONTROL", a);
    }
    // The wait lasts 1.5 s: looked for from before the click on.
    std::optional<WindowWatch> approval;
    if (waits) approval.emplace(app->mainWindow(), showsApproval);
    app->clickAt(kPushX, kPushY);
    if (waits) {
      ASSERT_TRUE(approval->seenWithin(20s)) << "no approval-wait overlay";
      EXPECT_FALSE(app->otherWindow().has_value()) << "no panel before the grant";
      saveShot(approval->shot(), "push_approval_wait");
      ASSERT_TRUE(waitFor([&] { return !approvalShown(); }));
    }
    ASSERT_TRUE(waitFor([&] { return (panel = app->otherWindow()).has_value(); })) << "no open panel";
    EXPECT_TRUE(waitFor([&] { return painted(*panel); })) << "the panel is never drawn";
    screenshot(*panel, "push_open_panel");
    // The pointer onto the panel's bottom left (its file-type label), where its keys go; the
    // file name field has the focus.
    x.click(panel->x + 12, panel->y + panel->height - 14);
    x.type(file.string());
    x.pressReturn();
  }
  // A dialog window's own grey at its bottom left (before its first paint the grab shows what
  // lies beneath).
  bool painted(const TopWindow& w) {
    const QImage shot = x.grab(w);
    return !shot.isNull() && near(shot.pixelColor(4, w.height - 4), 239, 239, 239, 3);
  }
  // The progress sheet: a white card on the top edge of the home window, centred and 420 wide,
  // over the connected screen's grey (which shows left and right of it).
  bool sheetShown() {
    const QImage shot = app->grab();
    if (shot.isNull()) return false;
    const int mid = PivracastApp::kWidth / 2;
    return near(shot.pixelColor(mid, 6), 255, 255, 255, 2) && near(shot.pixelColor(mid - 200, 6), 255, 255, 255, 2) &&
           near(shot.pixelColor(mid + 200, 6), 255, 255, 255, 2) && near(shot.pixelColor(mid - 225, 6), 241, 243, 245, 3) &&
           near(shot.pixelColor(mid + 225, 6), 241, 243, 245, 3);
  }
  // The centre of the sheet's one button: its blue title and border in the card's lower right.
  std::optional<QPoint> sheetButton() {
    const QImage shot = app->grab();
    // The card ends where its white ends, at its left edge's inside.
    int card = 0;
    while (card < shot.height() && near(shot.pixelColor(PivracastApp::kWidth / 2 - 200, card), 255, 255, 255, 2)) ++card;
    int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;
    for (int y = 0; y < card; ++y)
      for (int x = PivracastApp::kWidth / 2; x < PivracastApp::kWidth / 2 + 210; ++x)
        if (near(shot.pixelColor(x, y), 55, 114, 251, 40)) {
          left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
        }
    if (right < 0) return std::nullopt;
    return QPoint((left + right) / 2, (top + bottom) / 2);
  }
  void screenshot(const TopWindow& w, const char* name) { saveShot(x.grab(w), name); }
  static void saveShot(const QImage& shot, const char* name) {
    QDir().mkpath(ARTIFACT_DIR);
    EXPECT_TRUE(shot.save(QString("%1/%2.png").arg(ARTIFACT_DIR, name)));
  }
  // The approval-wait overlay: the window dimmed, its white card in the middle.
  static bool showsApproval(const QImage& shot) {
    return !shot.isNull() && shot.pixelColor(8, kHeight - 8).lightness() < 235 &&
           near(shot.pixelColor(345, 310), 255, 255, 255, 2);
  }
  bool approvalShown() { return showsApproval(app->grab()); }
  // A toast: a dark box across the middle of the home window (a short text's).
  static bool showsShortToast(const QImage& shot) { return showsToast(shot, 40); }
  bool toastShown() { return showsShortToast(app->grab()); }
  static bool has(const std::vector<std::string>& lines, const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  }

  X11Driver x;
  fs::path home;
  ReceiverPeer peer;
  std::shared_ptr<FramedChannelHandler> rtcpPeer = FramedChannelHandler::rtcp(false);
  std::unique_ptr<PivracastApp> app;
  std::optional<TopWindow> panel;
};

TEST_F(ConnectedPushApp, AFilePickedInThePanelReachesTheServerUnderTheSheetAndTheReceiverOpensIt) {
  // Slow enough to see the sheet with its progress.
  PyFtpdOptions o{peer.address(), "sim", kPassword, ""};
  o.readLimit = 4 * 1024 * 1024;
  PyFtpd ftpd(o);
  ASSERT_TRUE(ftpd.started());
  fs::create_directories(ftpd.root() / "inbox");
  handOut(ftpd);
  const std::string bytes = [] {
    const auto b = patternBytes(24 * 1024 * 1024 + 77, 9);
    return std::string(b.begin(), b.end());
  }();
  const fs::path file = writeFile("my file: notes?.pdf", bytes);
  startAndConnect();

  pushThroughThePanel(file, true);
  ASSERT_TRUE(waitFor([&] { return sheetShown(); })) << "no progress sheet";
  EXPECT_TRUE(waitFor([&] { return !app->otherWindow().has_value(); })) << "the panel has gone, and no window came";
  // Some of the file is there: the sheet shows a percentage by now.
  ASSERT_TRUE(waitFor([&] {
    auto f = ftpd.file("inbox/my_file__notes_.pdf");
    return f && f->size() > bytes.size() / 4;
  })) << "the upload does not run";
  EXPECT_TRUE(sheetShown());
  app->screenshot("push_progress_sheet_over_screen");

  // The toast lasts two seconds from the sheet's end: looked for from before it.
  WindowWatch toast(app->mainWindow(), showsShortToast);
  ASSERT_TRUE(waitFor([&] { return !sheetShown(); }, 30s)) << "the sheet stays";
  EXPECT_TRUE(toast.seenWithin(20s)) << "no toast";
  saveShot(toast.shot(), "push_done_toast");
  ASSERT_TRUE(peer.waitForRequests("FILE_PLAY", 1));
  const auto uploaded = ftpd.file("inbox/my_file__notes_.pdf");
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->size(), bytes.size());
  EXPECT_TRUE(*uploaded == bytes) << "byte-identical";
  EXPECT_EQ(peer.requests("FILE_PLAY")[0].header("path"), std::optional<std::string>("/inbox/my_file__notes_.pdf"));
  EXPECT_EQ(peer.requests("MODERATOR_CONTROL").size(), 1u) << "one request, two replies";
  EXPECT_EQ(peer.requests("MODERATOR_CONTROL")[0].header("controltype"), std::optional<std::string>("5"));
  EXPECT_TRUE(fs::exists(home / "tmp" / "my_file__notes_.pdf")) << "the pushed copy in ~/tmp, its name cleaned";
  app->screenshot("push_done");

  // The program's whole log holds no password.
  ASSERT_EQ(app->stop(), 0);
  const std::string log = app->log();
  EXPECT_NE(log.find("FTP-- pathName:my file: notes?.pdf"), std::string::npos);
  EXPECT_EQ(log.find("s3cr"), std::string::npos);
  app.reset();
}

TEST_F(ConnectedPushApp, TheSheetsButtonStopsTheUploadWithoutFilePlay) {
  PyFtpdOptions o{peer.address(), "sim", kPassword, ""};
  o.readLimit = 1024 * 1024;
  PyFtpd ftpd(o);
  ASSERT_TRUE(ftpd.started());
  fs::create_directories(ftpd.root() / "inbox");
  handOut(ftpd);
  const auto b = patternBytes(32 * 1024 * 1024, 5);
  const fs::path file = writeFile("movie.mov", std::string(b.begin(), b.end()));
  startAndConnect();

  pushThroughThePanel(file);
  ASSERT_TRUE(waitFor([&] { return sheetShown(); })) << "no progress sheet";
  ASSERT_TRUE(waitFor([&] {
    auto f = ftpd.file("inbox/movie.mov");
    return f && !f->empty();
  }));
  // Its one button, in the card's lower right.
  std::optional<QPoint> button;
  ASSERT_TRUE(waitFor([&] { return (button = sheetButton()).has_value(); })) << "no button on the sheet";
  app->screenshot("push_sheet_before_cancel");
  app->clickAt(button->x(), button->y());
  ASSERT_TRUE(waitFor([&] { return has(ftpd.commands(), "QUIT"); }, 10s)) << "no QUIT";
  ASSERT_TRUE(waitFor([&] { return !sheetShown(); })) << "the sheet stays";
  // No toast follows a cancel: look for a while.
  EXPECT_FALSE(waitFor([&] { return toastShown(); }, 1500ms)) << "a toast after the cancel";
  EXPECT_TRUE(peer.requests("FILE_PLAY").empty());
  const auto part = ftpd.file("inbox/movie.mov");
  ASSERT_TRUE(part);
  EXPECT_LT(part->size(), b.size());
  EXPECT_FALSE(app->otherWindow().has_value()) << "nothing else opened";
}

TEST_F(ConnectedPushApp, AServerRefusingAfterTheDataShowsTheFailureToastAndNoFilePlay) {
  PyFtpdOptions o{peer.address(), "sim", kPassword, "552 Quota exceeded."};
  PyFtpd ftpd(o);
  ASSERT_TRUE(ftpd.started());
  fs::create_directories(ftpd.root() / "inbox");
  handOut(ftpd);
  const auto b = patternBytes(1024 * 1024, 3);
  const fs::path file = writeFile("sheet.xlsx", std::string(b.begin(), b.end()));
  startAndConnect();

  WindowWatch toast(app->mainWindow(), showsShortToast);
  pushThroughThePanel(file);
  ASSERT_TRUE(waitFor([&] { return has(ftpd.commands(), "STOR sheet.xlsx"); })) << "no upload";
  ASSERT_TRUE(toast.seenWithin(20s)) << "no failure toast";
  saveShot(toast.shot(), "push_failed_toast");
  EXPECT_FALSE(sheetShown()) << "the sheet is closed";
  // FILE_PLAY would follow the success at once: none comes.
  EXPECT_FALSE(peer.waitForRequests("FILE_PLAY", 1, 1500ms));
}

}  // namespace
}  // namespace pivra::test
