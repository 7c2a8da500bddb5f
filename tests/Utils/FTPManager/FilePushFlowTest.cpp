// The push flow's decisions over a scripted session port and uploader: the permission answers,
// the endpoint, the open panel, the copy, the sheet, the end of the upload, and when a push is
// resumed. (The whole push over the real session manager and FTP client: FilePushEndToEndTest.)
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "Utils/FTPManager/FilePushFlow.h"
#include "Utils/FTPManager/file_push_fakes.h"
#include "Utils/FTPManager/ftp_test_support.h"
#include "protocol/NetServiceInfo.h"
#include "support/test_main_loop.h"

namespace pivra::ftp {
namespace {

using namespace std::chrono_literals;
using testing::RecordingPushView;
using testing::ScratchFolder;

// The session manager as the push sees it, answered by the test.
class ScriptedSession : public FilePushSessionPort {
 public:
  // answer() copies this block instead of taking it, so one registration serves several replies to
  // the same request, as when 2 is followed by 1 or 6.
  void severChangeModeratorControlReady(Block block) override {
    std::lock_guard<std::mutex> lock(m_);
    ready_ = std::move(block);
  }
  void requestSocketTypeModeratorControlFilePush(Block granted) override {
    std::lock_guard<std::mutex> lock(m_);
    ++permissionRequests;
    granted_ = std::move(granted);
  }
  void sendCancelModeratorControl() override {
    std::lock_guard<std::mutex> lock(m_);
    ++withdrawals;
  }
  // Only one result block is held, so a newer request replaces the block of one not yet answered.
  // The types stay in requests, whose order the tests compare.
  void requestSocketType(int64_t type, ResultBlock block) override {
    std::lock_guard<std::mutex> lock(m_);
    requests.push_back(type);
    pending_ = std::move(block);
  }
  NetServiceInfo& info() override { return info_; }

  // The receiver's answer to the permission request, as the session manager hands it on.
  void answer(int64_t controltype) {
    // The code goes into the service info before either block is called, so a block that reads it
    // finds this answer and not the previous one.
    info_.setSeverControltype(controltype);
    Block granted, ready;
    {
      std::lock_guard<std::mutex> lock(m_);
      // Both blocks are copied so that a later reply finds them again. The lock ends before they
      // are called, because a block may make a new request on this session and std::mutex cannot
      // be locked twice by one thread.
      granted = granted_;
      ready = ready_;
    }
    // For 1 and 4 the granted block runs first and the ready block after it. Other codes reach the
    // ready block alone.
    if ((controltype == 1 || controltype == 4) && granted) granted();
    if (ready) ready();
  }
  // The result of the latest FILE_* request.
  void result(int64_t r) {
    ResultBlock b;
    {
      std::lock_guard<std::mutex> lock(m_);
      // The block is moved out before it runs, so one result answers one request, and a follow-up
      // request made inside the block can store its own without being overwritten here.
      b = std::move(pending_);
    }
    if (b) b(r);
  }

  std::mutex m_;
  NetServiceInfo info_;
  int permissionRequests = 0;
  int withdrawals = 0;
  std::vector<int64_t> requests;

 private:
  Block ready_, granted_;
  ResultBlock pending_;
};

class ScriptedUploader : public FilePushUploader {
 public:
  struct Call {
    std::string path;
    bool resume;
  };
  // Nothing is reported from here. The test decides the outcome later through progress, succeed or
  // fail, which call the blocks of the newest upload.
  void upload(const std::string& localPath, bool resume, std::function<void(float)> progress,
              std::function<void()> success, std::function<void(int64_t)> fail) override {
    std::lock_guard<std::mutex> lock(m_);
    calls.push_back({localPath, resume});
    progress_ = std::move(progress);
    success_ = std::move(success);
    fail_ = std::move(fail);
  }
  // The callbacks stay stored after a cancel, so a test can still send the late reports of a
  // cancelled upload.
  void cancel() override {
    std::lock_guard<std::mutex> lock(m_);
    ++cancels;
  }
  // Runs on the caller's thread and without the lock, which lets a test report from a worker
  // thread. An upload has to have started first, since calling an empty std::function throws.
  void progress(float f) { progress_(f); }
  void succeed() { success_(); }
  void fail(int64_t code) { fail_(code); }

  // Public because the fixture and the resume test lock it themselves to read calls while they
  // wait for an upload to arrive.
  std::mutex m_;
  std::vector<Call> calls;
  int cancels = 0;

 private:
  std::function<void(float)> progress_;
  std::function<void()> success_;
  std::function<void(int64_t)> fail_;
};

class FilePushFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session->info().setFtpIp("127.10.1.2");
    session->info().setFtpPort("2121");
    session->info().setFtpName("sim");
    session->info().setFtpPass("s3cr:et");
    session->info().setFtpPath("/storage/Download");
    FilePushFlow::Dependencies d;
    d.session = session;
    d.uploader = uploader;
    d.copyFolder = scratch.dir() / "home-tmp";
    d.activity = &activity;
    // Keys come back unchanged, so an expected "toast:uploaded" names the key. Only uploadProgress
    // gets a text, the prefix that makes "Uploaded 46%".
    d.localize = [](std::string_view key) { return key == "uploadProgress" ? std::string("Uploaded ") : std::string(key); };
    d.consoleLine = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(consoleMutex);
      console.push_back(line);
    };
    flow = FilePushFlow::create(view, d);
    // The space, colon and question mark are there to be cleaned: "my file: notes?.pdf" has to be
    // uploaded as "my_file__notes_.pdf".
    view->pick = scratch.write("my file: notes?.pdf", "pdf bytes").string();
  }
  // Runs the steps waiting in the main queue, so the flow has made its next request before the
  // test answers it. Where a test needs the copy to be finished it polls with runUntil instead.
  void settle() { test::drainMainQueue(); }
  // Click, grant, endpoint: up to the open panel (answered) and the copy.
  void pushUpToUpload() {
    // A failed ASSERT further down leaves only this helper, not the test that called it, so a
    // caller's own checks still run after it.
    const size_t before = uploads();
    flow->clickFilePush();
    settle();
    session->answer(1);
    settle();
    session->result(0);  // FILE_ANNOUNCE
    settle();
    session->result(0);  // FILE_SETUP
    settle();
    // This push's upload, not an earlier one's.
    ASSERT_TRUE(test::runUntil([&] { return uploads() > before; }));
  }
  size_t uploads() {
    std::lock_guard<std::mutex> lock(uploader->m_);
    return uploader->calls.size();
  }

  ScratchFolder scratch;
  // The flow is given this object's address, so it has to outlive the flow. Members are destroyed
  // in reverse order, which is why it stands above flow.
  FilePushActivity activity;
  std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
  std::shared_ptr<ScriptedUploader> uploader = std::make_shared<ScriptedUploader>();
  std::shared_ptr<RecordingPushView> view = std::make_shared<RecordingPushView>();
  std::shared_ptr<FilePushFlow> flow;
  std::mutex consoleMutex;
  std::vector<std::string> console;
};

TEST_F(FilePushFlowTest, AWholePush) {
  pushUpToUpload();
  EXPECT_EQ(session->requests, (std::vector<int64_t>{SessionRequestFileAnnounce, SessionRequestFileSetup}));
  EXPECT_EQ(view->types(), kFilePushFileTypes);
  EXPECT_EQ(kFilePushFileTypes.size(), 18u);
  // answer(1) left a 1 here, so the 0 shows that the flow resets the code once it has used it.
  EXPECT_EQ(session->info().severControltype(), 0) << "the next push asks again";
  EXPECT_TRUE(view->has("sheet:uploading/uploadCancel"));
  ASSERT_EQ(uploader->calls.size(), 1u);
  // What is uploaded is the copy under its cleaned name, not the picked file. Reading it back
  // shows that the copy was complete when the upload began.
  EXPECT_EQ(uploader->calls[0].path, (scratch.dir() / "home-tmp" / "my_file__notes_.pdf").string());
  EXPECT_FALSE(uploader->calls[0].resume);
  EXPECT_EQ(testing::readFile(uploader->calls[0].path), "pdf bytes");

  uploader->progress(0.456f);
  uploader->progress(1.0f);
  settle();
  // 0.456 is 45.6 percent and has to be rounded to 46; cutting off the fraction would show 45.
  EXPECT_EQ(view->sheetTexts(), (std::vector<std::string>{"Uploaded 46%", "Uploaded 100%"}));
  uploader->succeed();
  settle();
  EXPECT_TRUE(view->has("toast:uploaded"));
  EXPECT_TRUE(view->has("closeSheet"));
  // The path to open is the server's directory joined with the cleaned name, not with the name of
  // the picked file.
  EXPECT_EQ(session->info().openPath(), "/storage/Download/my_file__notes_.pdf");
  EXPECT_EQ(session->requests.back(), SessionRequestFilePlay);
  EXPECT_EQ(flow->state(), FilePushFlow::State::Idle);
}

TEST_F(FilePushFlowTest, PermissionAnswers) {
  struct Row {
    int64_t answer;
    const char* toast;  // nullptr: none
    bool goesOn;
  };
  // 6, 5 and 3 each end the push with their own toast, 4 goes on to the endpoint, and 0 ends it
  // without a word. The answers 1 and 2 are covered by other tests.
  const Row rows[] = {{6, "toast:请求被拒绝", false},
                      {5, "toast:请求超时", false},
                      {3, "toast:接收端已禁用此功能", false},
                      {4, nullptr, true},
                      {0, nullptr, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.answer);
    // The rows share one flow, view and session, so what the previous row left has to go before
    // the exact comparisons below.
    view->clear();
    session->requests.clear();
    flow->clickFilePush();
    settle();
    session->answer(r.answer);
    settle();
    EXPECT_TRUE(view->has("hideLoading"));
    EXPECT_TRUE(view->has("hideApprovalWait"));
    for (const char* t : {"toast:请求被拒绝", "toast:请求超时", "toast:接收端已禁用此功能"}) {
      // Checks for the row's own toast and for the absence of the other two. The null test comes
      // first because a std::string must not be built from nullptr.
      EXPECT_EQ(view->has(t), r.toast && std::string(r.toast) == t) << t;
    }
    EXPECT_EQ(session->requests, r.goesOn ? std::vector<int64_t>{SessionRequestFileAnnounce} : std::vector<int64_t>{});
    EXPECT_EQ(flow->state(), r.goesOn ? FilePushFlow::State::AskingEndpoint : FilePushFlow::State::Idle);
    if (r.goesOn) {
      // A result other than 0 ends the push. Without it the flow would still be asking for the
      // endpoint and would ignore the next row's click.
      session->result(2);
      settle();
    }
  }
}

TEST_F(FilePushFlowTest, WaitThenGrantAndWaitCancelled) {
  flow->clickFilePush();
  settle();
  session->answer(2);
  settle();
  EXPECT_TRUE(view->has("approvalWait:等待授权......"));
  EXPECT_TRUE(session->requests.empty());
  session->answer(1);  // the receiver's final answer, a further reply to the same request
  settle();
  EXPECT_TRUE(view->has("hideApprovalWait"));
  EXPECT_EQ(session->requests, std::vector<int64_t>{SessionRequestFileAnnounce});
  session->answer(1);  // once more: no second push
  settle();
  EXPECT_EQ(session->requests, std::vector<int64_t>{SessionRequestFileAnnounce});
  // Ends the first push at its endpoint question, so that the click below starts a new one instead
  // of being ignored.
  session->result(2);
  settle();

  // The user cancels the wait: the request is withdrawn and the push ends.
  flow->clickFilePush();
  settle();
  session->answer(2);
  settle();
  view->cancelApprovalWait();
  settle();
  EXPECT_EQ(session->withdrawals, 1);
  EXPECT_EQ(flow->state(), FilePushFlow::State::Idle);
}

// Each reply is read when it arrives: "wait" and the refusal after it, handled by the main queue
// only after both came, still show the wait and then one refusal.
TEST_F(FilePushFlowTest, WaitThenRefusalCloseTogetherShowTheWaitThenOneToast) {
  flow->clickFilePush();
  settle();
  // Drops the effects of the click itself, so the list compared below holds nothing but what the
  // two replies caused.
  view->clear();
  // No settle between the two answers: the 6 overwrites the 2 in the service info before the main
  // queue runs. A flow that looked at the code only then would see 6 twice and never show the
  // wait.
  session->answer(2);
  session->answer(6);
  settle();
  EXPECT_EQ(view->effects(), (std::vector<std::string>{"hideLoading", "approvalWait:等待授权......", "hideLoading",
                                                       "hideApprovalWait", "toast:请求被拒绝"}));
  EXPECT_EQ(flow->state(), FilePushFlow::State::Idle);
  EXPECT_TRUE(session->requests.empty());
}

TEST_F(FilePushFlowTest, EndpointFailures) {
  struct Row {
    const char* name;
    // The results given to the two requests, 0 being success. A setup of -1 means FILE_SETUP is
    // not reached, so no second result is sent.
    int64_t announce, setup;
    std::string port;
    // Only an unusable port is told to the user; a failed request ends the push silently.
    bool toast;
  };
  // The bad ports are ones a careless conversion would let through: 70000 cut to 16 bits is 4464,
  // and "21a" read up to the first letter is 21.
  const std::vector<Row> rows{
      {"FILE_ANNOUNCE fails", 2, -1, "2121", false}, {"FILE_SETUP fails", 0, 2, "2121", false},
      {"port 0", 0, 0, "0", true},                   {"port above 65535", 0, 0, "70000", true},
      {"port not a number", 0, 0, "21a", true},      {"no port", 0, 0, "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    view->clear();
    session->info().setFtpPort(r.port);
    flow->clickFilePush();
    settle();
    session->answer(1);
    settle();
    session->result(r.announce);
    settle();
    if (r.setup >= 0) {
      session->result(r.setup);
      settle();
    }
    EXPECT_EQ(view->has("toast:file_uploaded_failed"), r.toast);
    // The port is checked before the panel opens, so the user does not pick a file for a push that
    // cannot run.
    EXPECT_EQ(view->count("openPanel:18"), 0u);
    EXPECT_EQ(flow->state(), FilePushFlow::State::Idle);
  }
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(FilePushFlowTest, PanelClosedOrCopyFailed) {
  // An empty pick stands for a panel closed without a file, which ends the push before the sheet
  // appears.
  view->pick.reset();
  flow->clickFilePush();
  settle();
  session->answer(1);
  settle();
  session->result(0);
  settle();
  session->result(0);
  settle();
  EXPECT_TRUE(view->has("openPanel:18"));
  EXPECT_FALSE(view->has("sheet:uploading/uploadCancel"));
  EXPECT_EQ(flow->state(), FilePushFlow::State::Idle);

  view->clear();
  // The panel returns a path where no file exists, so the push gets as far as the copy and fails
  // there.
  view->pick = (scratch.dir() / "gone.pdf").string();
  flow->clickFilePush();
  settle();
  session->answer(1);
  settle();
  session->result(0);
  settle();
  session->result(0);
  ASSERT_TRUE(test::runUntil([&] { return view->has("toast:file_uploaded_failed"); }));
  EXPECT_TRUE(view->has("closeSheet")) << "a copy error closes the sheet";
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(flow->state(), FilePushFlow::State::Idle);
}

TEST_F(FilePushFlowTest, ASecondPushWhileOneRunsIsIgnored) {
  pushUpToUpload();
  flow->clickFilePush();
  settle();
  EXPECT_EQ(session->permissionRequests, 1);
  uploader->succeed();
  settle();
  flow->clickFilePush();
  settle();
  EXPECT_EQ(session->permissionRequests, 2) << "after the end, a push starts again";
}

TEST_F(FilePushFlowTest, CancelEndsSilently) {
  pushUpToUpload();
  view->clickSheetButton(1000);
  settle();
  EXPECT_EQ(uploader->cancels, 1);
  EXPECT_EQ(console, std::vector<std::string>{"取消上传"});
  // Reports that were on their way are dropped.
  uploader->progress(0.7f);
  // A failure after the cancel must not toast, and the success after it must neither toast nor
  // request FILE_PLAY.
  uploader->fail(426);
  uploader->succeed();
  settle();
  EXPECT_FALSE(view->has("toast:file_uploaded_failed"));
  EXPECT_FALSE(view->has("toast:uploaded"));
  EXPECT_TRUE(view->sheetTexts().empty());
  EXPECT_EQ(session->requests.back(), SessionRequestFileSetup) << "no FILE_PLAY";
}

TEST_F(FilePushFlowTest, FailureToastsAndNoFilePlay) {
  pushUpToUpload();
  uploader->fail(552);
  settle();
  EXPECT_TRUE(view->has("toast:file_uploaded_failed"));
  EXPECT_TRUE(view->has("closeSheet"));
  EXPECT_EQ(session->requests.back(), SessionRequestFileSetup);
  // The path to open is set by a success only, so after a failure it is still empty.
  EXPECT_EQ(session->info().openPath(), "");
}

// What a finished update download waits for: a push from its open panel to its end, however it
// ends; the permission and endpoint questions, which may never be answered, do not count.
TEST_F(FilePushFlowTest, ThePushCountsAsRunningFromTheOpenPanelToItsEnd) {
  int ends = 0;
  // Each call registers one more block. With no push running, the settle is enough for it to be
  // called.
  auto waitForEnd = [&] {
    activity.whenPushEnds([&] { ++ends; });
    settle();
  };
  // Keeps the open panel unanswered until answerPanel, so the test can look at the activity while
  // the panel is up.
  view->answerAtOnce = false;
  flow->clickFilePush();
  settle();
  session->answer(2);
  settle();
  EXPECT_FALSE(activity.isPushRunning()) << "waiting for the moderator";
  session->answer(1);
  settle();
  session->result(0);
  settle();
  EXPECT_FALSE(activity.isPushRunning()) << "asking for the endpoint";
  session->result(0);
  settle();
  ASSERT_TRUE(view->has("openPanel:18"));
  EXPECT_TRUE(activity.isPushRunning()) << "the open panel is up";
  waitForEnd();
  EXPECT_EQ(ends, 0);
  view->answerPanel(std::nullopt);
  settle();
  EXPECT_FALSE(activity.isPushRunning());
  EXPECT_EQ(ends, 1) << "the panel closed without a file";
  waitForEnd();
  EXPECT_EQ(ends, 2) << "no push runs: at once";

  view->answerAtOnce = true;
  for (const char* end : {"success", "failure", "cancel"}) {
    SCOPED_TRACE(end);
    ends = 0;
    // Each round needs the flow idle again, so it also shows that the end before it released the
    // push.
    pushUpToUpload();
    EXPECT_TRUE(activity.isPushRunning());
    waitForEnd();
    EXPECT_EQ(ends, 0);
    if (std::string(end) == "success") uploader->succeed();
    if (std::string(end) == "failure") uploader->fail(552);
    if (std::string(end) == "cancel") view->clickSheetButton(1000);
    settle();
    EXPECT_FALSE(activity.isPushRunning());
    EXPECT_EQ(ends, 1);
  }
}

TEST_F(FilePushFlowTest, AFlowGoneMidUploadStopsTheUploadAndEndsThePush) {
  pushUpToUpload();
  int ends = 0;
  activity.whenPushEnds([&] { ++ends; });
  ASSERT_TRUE(test::releaseLast(flow));
  // Checked before settle, so the cancel has to come from the release itself and not from a block
  // still waiting in the main queue.
  EXPECT_EQ(uploader->cancels, 1) << "nobody is left to show or end the upload";
  settle();
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(activity.isPushRunning());
  // Reports of the stopped upload reach nobody.
  uploader->succeed();
  settle();
  EXPECT_FALSE(view->has("toast:uploaded"));
}

// The main queue, except that a block posted from another thread while the gate is shut waits
// in the poster until the test opens it: the moment a worker is handing a report on.
class GatedMainQueue : public dispatch::Queue {
 public:
  void async(dispatch::Block block) override {
    // The main thread is never held here: it is the one that calls open(), so it would wait for
    // itself.
    if (!dispatch::isMainThread()) {
      std::unique_lock lock(m_);
      // Set and announced under the lock before waiting, so waitForPoster cannot miss it. With the
      // gate open the wait returns at once and the block goes on to the real main queue.
      posting_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    dispatch::mainQueue()->async(std::move(block));
  }
  void sync(dispatch::Block block) override { dispatch::mainQueue()->sync(std::move(block)); }
  const std::string& label() const override { return dispatch::mainQueue()->label(); }
  bool isCurrent() const override { return dispatch::mainQueue()->isCurrent(); }
  bool isSerial() const override { return true; }
  // Blocks that pass an open gate also set posting_. It is cleared here so that waitForPoster
  // waits for a poster that came after the gate was shut.
  void shut() {
    std::lock_guard lock(m_);
    open_ = false, posting_ = false;
  }
  void waitForPoster() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return posting_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true, posting_ = false;
};

TEST_F(FilePushFlowTest, AFlowGoneWhileTheUploadReportsStopsItThenAndThere) {
  auto gated = std::make_shared<GatedMainQueue>();
  FilePushFlow::Dependencies d;
  d.session = session;
  d.uploader = uploader;
  d.copyFolder = scratch.dir() / "home-tmp";
  d.activity = &activity;
  // Replaces the queue the flow posts its main-thread work to. The flow built in SetUp is let go
  // when the new one is assigned.
  d.mainQueue = gated;
  flow = FilePushFlow::create(view, d);
  pushUpToUpload();
  // Shut only once the upload has begun, because the steps before it may post from another thread
  // and would be held too.
  gated->shut();
  // The thread enters the flow's progress callback and stays inside it, held in the gate's
  // async(), until open().
  std::thread ftp([&] { uploader->progress(0.5f); });
  gated->waitForPoster();
  // The screen goes while the FTP queue hands a report on: the upload stops now, on this
  // queue, not once that thread lets go.
  std::weak_ptr<FilePushFlow> weak = flow;
  flow.reset();
  // An EXPECT, not an ASSERT: returning from the test before the join would destroy a joinable
  // std::thread, which terminates the program.
  EXPECT_TRUE(weak.expired()) << "a worker kept the flow";
  EXPECT_EQ(uploader->cancels, 1);
  // Has to come before the join, since the thread cannot finish while the gate is shut.
  gated->open();
  ftp.join();
  settle();
  // The held report now arrives for a flow that is gone; it must not cancel a second time.
  EXPECT_EQ(uploader->cancels, 1);
  EXPECT_FALSE(activity.isPushRunning());
}

TEST_F(FilePushFlowTest, ResumesOnlyTheSameFileInterrupted) {
  // Pushes the current pick as far as its upload and checks the resume flag. How that upload ends
  // is left to the caller, since it decides what the next push may do.
  auto push = [&](bool expectResume, const char* why) {
    const size_t before = uploads();
    flow->clickFilePush();
    settle();
    session->answer(1);
    settle();
    session->result(0);
    settle();
    session->result(0);
    settle();
    ASSERT_TRUE(test::runUntil([&] { return uploads() > before; })) << why;
    std::lock_guard<std::mutex> lock(uploader->m_);
    EXPECT_EQ(uploader->calls.back().resume, expectResume) << why;
  };
  push(false, "a first push");
  uploader->fail(426);
  settle();
  push(true, "the same file after a failure");
  view->clickSheetButton(1000);
  settle();
  push(true, "the same file after a cancel");
  uploader->fail(426);
  settle();
  session->info().setFtpPath("/elsewhere");
  push(false, "the same file to another directory");
  uploader->fail(426);
  settle();
  session->info().setFtpPath("/storage/Download");
  // The same path now holds 17 bytes instead of 9. Resuming would put the end of the new content
  // after the start of the old.
  view->pick = scratch.write("my file: notes?.pdf", "changed pdf bytes").string();
  push(false, "the file changed since");
  uploader->fail(426);
  settle();
  // Both "?" and "*" are cleaned to "_", so the two files share one name on the server. Comparing
  // that name alone would continue one file with the other's bytes.
  view->pick = scratch.write("my file: notes*.pdf", "another file, same cleaned name").string();
  push(false, "another file under the same cleaned name");
  uploader->succeed();
  settle();
  // Same file and directory as the push before, so it is the success that rules out a resume.
  push(false, "after a success");
}

}  // namespace
}  // namespace pivra::ftp
