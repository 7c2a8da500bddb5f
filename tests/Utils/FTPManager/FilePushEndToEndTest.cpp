// The whole file push over the real session manager and channels against the scripted receiver,
// with the real FTPPush and FTP client against pyftpdlib on the receiver's own loopback address;
// only the connected screen's view is a recording stand-in (its open panel answers with a file).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "Utils/FTPManager/FTPPush.h"
#include "Utils/FTPManager/FilePushFlow.h"
#include "Utils/FTPManager/file_push_fakes.h"
#include "Utils/FTPManager/ftp_test_support.h"
#include "platform/log/log.h"
#include "protocol/scratch_config.h"
#include "support/capture_sink.h"
#include "support/ftp/PyFtpd.h"
#include "support/manual_clock.h"
#include "support/receiver/ReceiverPeer.h"
#include "support/screens/SessionStack.h"
#include "support/test_main_loop.h"

namespace pivra::ftp {
namespace {

using namespace std::chrono_literals;
using test::ftp::PyFtpd;
using test::ftp::PyFtpdOptions;
using test::receiver::Answer;
using test::receiver::ReceiverPeer;
using testing::RecordingPushView;
using testing::ScratchFolder;

// The colon inside shows that a reply line may be split at its first colon only. The part before
// it, s3cr, is what the log check searches for.
constexpr const char* kPassword = "s3cr:et";

// Each test starts an FTP server on the receiver's address, then calls handOut, makeFlow and
// connect before clicking. The session manager comes from the session stack built in SetUp, so
// makeFlow cannot run earlier.
class FilePushEndToEndTest : public ::testing::Test, protected test::SessionStack {
 protected:
  void SetUp() override {
    build(info);
    // The blanks, the colon and the question mark each become an underscore on the way, which
    // gives my_file__notes_.pdf on the server.
    view->pick = folder.write("my file: notes?.pdf", bytes).string();
  }
  void TearDown() override {
    // The flow works through a session port made from the manager's raw pointer, so it goes before
    // the stack is stopped. The short run afterwards lets work already queued on the main loop
    // finish while the fixture's members still exist.
    flow.reset();
    stop();
    test::runFor(50ms);
  }

  // The receiver hands out this FTP server, as a receiver writes it: a blank after each colon.
  void handOut(const PyFtpd& ftpd) {
    const std::string port = std::to_string(ftpd.port());
    // The reply is composed for each request: it returns that request's sequence number and names
    // the address of the connection it came in on. The port is captured by value, so the server
    // object itself is not needed later.
    peer.answerAlways("FILE_SETUP", Answer::text([port](const auto& r, const auto&, const auto& c) {
      return test::receiver::replies::ok(r.cseq, "host: " + c.address + "\r\nport: " + port +
                                                     "\r\nusername: sim\r\npassword: " + kPassword +
                                                     "\r\ncurrentDirectory: /inbox\r\n");
    }));
  }
  void makeFlow() {
    FilePushFlow::Dependencies d;
    // The port and the uploader receive plain pointers to the manager and to push, so both must
    // outlive the flow.
    d.session = makeFilePushSessionPort(m.get());
    d.uploader = makeFTPPushUploader(&push);
    d.copyFolder = folder.dir() / "home" / "tmp";
    flow = FilePushFlow::create(view, d);
  }
  void connect() {
    // -1 stands for no answer yet; the callback's result ends the wait, and 0 means connected.
    std::atomic<int64_t> result{-1};
    m->connectRTSPWithIpBlock(peer.address(), [&](int64_t r) { result = r; });
    ASSERT_TRUE(test::runUntil([&] { return result.load() >= 0; }));
    ASSERT_EQ(result.load(), 0);
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) {
      // ACTIVE requests are left out so that the list can be compared exactly, however many of
      // them were sent during the test.
      if (r.method != "ACTIVE") out.push_back(r.method);
    }
    return out;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  }

  test::ScratchConfig config;
  test::ManualClockScope clock;
  test::CaptureSink sink;
  NetServiceInfo info;
  ReceiverPeer peer;
  ScratchFolder folder;
  std::shared_ptr<QZTFtpRequest> client = QZTFtpRequest::create();
  // Holds on to info and the client, so both are declared above it and are destroyed after it.
  FTPPush push{info, *client};
  std::shared_ptr<RecordingPushView> view = std::make_shared<RecordingPushView>();
  std::shared_ptr<FilePushFlow> flow;
  // 5,243,003 bytes: the odd size keeps the last block of the transfer a partial one for any even
  // block size.
  const std::string bytes = testing::pattern(5 * 1024 * 1024 + 123, 21);
};

TEST_F(FilePushEndToEndTest, PushesAFileTheReceiverThenOpens) {
  PyFtpd ftpd(PyFtpdOptions{peer.address(), "sim", kPassword, ""});
  ASSERT_TRUE(ftpd.started());
  // The reply sends the client to /inbox, so the folder has to exist before the push.
  std::filesystem::create_directories(ftpd.root() / "inbox");
  handOut(ftpd);
  makeFlow();
  connect();
  // The moderator first asks the user to wait, then grants.
  peer.answerNext("MODERATOR_CONTROL", Answer::waitThenGrant(300ms));

  flow->clickFilePush();
  ASSERT_TRUE(test::runUntil([&] { return view->has("toast:uploaded"); }, 30s));
  // Awaited on its own, because the toast can show before the receiver has recorded the request.
  ASSERT_TRUE(test::runUntil([&] { return !peer.requests("FILE_PLAY").empty(); }));

  EXPECT_TRUE(view->has("approvalWait:等待授权......"));
  EXPECT_TRUE(view->has("hideApprovalWait"));
  const auto mc = peer.requests("MODERATOR_CONTROL");
  // The wait and the later grant both answer one request; the flow must not ask again in between.
  ASSERT_EQ(mc.size(), 1u);
  EXPECT_EQ(mc[0].header("controltype"), std::optional<std::string>("5"));
  // The order is part of the check: permission first, then the announcement, then the FTP login
  // data, and FILE_PLAY last, after the upload.
  EXPECT_EQ(methods(), (std::vector<std::string>{"OPTIONS", "MODERATOR_CONTROL", "FILE_ANNOUNCE", "FILE_SETUP",
                                                 "FILE_PLAY"}));
  EXPECT_EQ(info.ftpPort(), std::to_string(ftpd.port())) << "the blank after the colon is gone";

  const auto uploaded = ftpd.file("inbox/my_file__notes_.pdf");
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->size(), bytes.size());
  EXPECT_TRUE(*uploaded == bytes) << "byte-identical";
  // The path joins the folder from the receiver's reply with the cleaned file name, not the name
  // on the local disk.
  EXPECT_EQ(peer.requests("FILE_PLAY")[0].header("path"), std::optional<std::string>("/inbox/my_file__notes_.pdf"));
  EXPECT_EQ(info.openPath(), "/inbox/my_file__notes_.pdf");

  const auto texts = view->sheetTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts.back().find("100%"), std::string::npos) << texts.back();
  EXPECT_TRUE(view->has("closeSheet"));
  EXPECT_FALSE(view->has("toast:file_uploaded_failed"));

  // Not one log line holds the password, and the client never handed it to the log at all.
  log::flush();
  EXPECT_EQ(sink.all().find("s3cr"), std::string::npos);
  EXPECT_FALSE(sink.contains("PASS ******"));
  EXPECT_EQ(client->serversPath().find("s3cr"), std::string::npos);
}

TEST_F(FilePushEndToEndTest, CancelSendsQuitWithoutFilePlayOrToast) {
  PyFtpd ftpd(PyFtpdOptions{peer.address(), "sim", kPassword, ""});
  ASSERT_TRUE(ftpd.started());
  std::filesystem::create_directories(ftpd.root() / "inbox");
  handOut(ftpd);
  makeFlow();
  connect();
  // Replaces the file picked in SetUp with one of 96 MiB, large enough for the transfer to be
  // still running when the cancel click comes.
  view->pick = folder.write("big video.mov", testing::pattern(96 * 1024 * 1024, 4)).string();

  flow->clickFilePush();
  ASSERT_TRUE(test::runUntil([&] { return !view->sheetTexts().empty(); }, 30s));
  // Clicked as soon as the sheet has shown its first text, that is, while the upload is under way.
  view->clickSheetButton(1000);
  ASSERT_TRUE(test::runUntil([&] { return has(ftpd.commands(), "QUIT"); }, 10s));
  // Leaves time for a late FILE_PLAY or toast to arrive; without it the negative checks below
  // could pass merely by being early.
  test::runFor(1500ms);
  EXPECT_TRUE(peer.requests("FILE_PLAY").empty());
  EXPECT_FALSE(view->has("toast:file_uploaded_failed"));
  EXPECT_FALSE(view->has("toast:uploaded"));
  EXPECT_EQ(flow->state(), FilePushFlow::State::Idle);
  // Proves that the transfer had really begun, so the cancel was not just a push that never
  // started.
  EXPECT_TRUE(has(ftpd.commands(), "STOR big_video.mov"));
}

TEST_F(FilePushEndToEndTest, AFailureAfterTheDataShowsTheFailureAndNoFilePlay) {
  // The last argument makes the server refuse with 552 once the data has arrived, so sending every
  // byte must not count as success.
  PyFtpd ftpd(PyFtpdOptions{peer.address(), "sim", kPassword, "552 Quota exceeded."});
  ASSERT_TRUE(ftpd.started());
  std::filesystem::create_directories(ftpd.root() / "inbox");
  handOut(ftpd);
  makeFlow();
  connect();

  flow->clickFilePush();
  ASSERT_TRUE(test::runUntil([&] { return view->has("toast:file_uploaded_failed"); }, 30s));
  test::runFor(500ms);
  EXPECT_TRUE(view->has("closeSheet"));
  EXPECT_FALSE(view->has("toast:uploaded"));
  EXPECT_TRUE(peer.requests("FILE_PLAY").empty());
  EXPECT_TRUE(has(ftpd.commands(), "STOR my_file__notes_.pdf")) << "the data went, the server refused after it";
}

// One receiver's FTP login never reaches the next: the second receiver's reply names only its
// port and user (no password, no folder), so the push logs in there with those alone and lands
// in that server's root, not in the first receiver's folder with its password.
TEST_F(FilePushEndToEndTest, TheNextReceiverGetsNoneOfTheLastReceiversLogin) {
  PyFtpd first(PyFtpdOptions{peer.address(), "sim", kPassword, ""});
  ASSERT_TRUE(first.started());
  std::filesystem::create_directories(first.root() / "inbox");
  handOut(first);
  makeFlow();
  connect();
  flow->clickFilePush();
  ASSERT_TRUE(test::runUntil([&] { return view->has("toast:uploaded"); }, 30s));
  ASSERT_TRUE(first.file("inbox/my_file__notes_.pdf"));
  // The first login is still stored at this point, which is the state that the second connection
  // has to clear.
  ASSERT_EQ(info.ftpPass(), kPassword);

  ReceiverPeer second;
  PyFtpd open(PyFtpdOptions{second.address(), "guest", "", ""});
  ASSERT_TRUE(open.started());
  const std::string port = std::to_string(open.port());
  // No host line either, so the address checked below has to come from the connection to the
  // second receiver.
  second.answerAlways("FILE_SETUP", Answer::text([port](const auto& r, const auto&, const auto&) {
    return test::receiver::replies::ok(r.cseq, "port: " + port + "\r\nusername: guest\r\n");
  }));
  std::atomic<int64_t> result{-1};
  m->connectRTSPWithIpBlock(second.address(), [&](int64_t r) { result = r; });
  ASSERT_TRUE(test::runUntil([&] { return result.load() >= 0; }));
  ASSERT_EQ(result.load(), 0);
  // Without this the first push's toast would still be recorded and end the next wait at once.
  view->clear();
  flow->clickFilePush();
  // Waits for either outcome, so a refused login fails straight away instead of running into the
  // timeout.
  ASSERT_TRUE(test::runUntil([&] { return view->has("toast:uploaded") || view->has("toast:file_uploaded_failed"); }, 30s));
  EXPECT_TRUE(view->has("toast:uploaded")) << "the login of the first receiver was tried on the second";
  const auto landed = open.file("my_file__notes_.pdf");
  ASSERT_TRUE(landed) << "not in the second server's root";
  EXPECT_TRUE(*landed == bytes);
  EXPECT_FALSE(has(open.commands(), "CWD /inbox")) << "the first receiver's folder";
  EXPECT_TRUE(has(open.commands(), "USER guest"));
  EXPECT_EQ(info.ftpPass(), "");
  EXPECT_EQ(info.ftpIp(), second.address());
  ASSERT_TRUE(test::runUntil([&] { return !second.requests("FILE_PLAY").empty(); }));
  // With no folder in the reply the path starts at the server's root.
  EXPECT_EQ(second.requests("FILE_PLAY")[0].header("path"), std::optional<std::string>("/my_file__notes_.pdf"));
}

}  // namespace
}  // namespace pivra::ftp
