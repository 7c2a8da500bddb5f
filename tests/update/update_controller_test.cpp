// The update controller over the scripted HTTP client: the query and its kept answer, the
// cards' texts, one download at a time, progress in order and without a length, the quit
// after a running file push, and the opening of the checked file at termination.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/http/fake_http_client.h"
#include "support/test_main_loop.h"
#include "update/gated_queue.h"
#include "update/signing.h"
#include "update/update_fixture.h"

using namespace pivra;
using namespace pivra::update;
using namespace std::chrono_literals;

namespace {

// What the query's block last delivered, with a count of its runs. The count stays 0 until the
// block has run, which gives the tests something to wait on, and it would reach 2 if the block ran
// twice.
struct Answer {
  bool newer = false;
  OptionalText version, url, describe;
  int calls = 0;
};

// Drives the controller through a scripted client: each request gets an index in order of sending,
// and the test answers it by that index. The controller is built by make() in the test body and
// not in SetUp, so a test can first replace the work queue or the assessor.
class UpdateControllerTest : public test::UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    NetworkHelper::setClient(fake);
  }

  // Runs one query to its end. The index is read before the call because the new request will get
  // the current count as its index: with one request already recorded, the new one is number 1.
  Answer query(const std::function<void(size_t index)>& answer) {
    Answer a;
    const size_t index = fake->count();
    controller->getVersionUpdateInfo([&a](bool newer, const OptionalText& v, const OptionalText& u, const OptionalText& d) {
      // The right side is built in full from the old count before it is assigned, so a second run
      // of the block gives 2 instead of starting again at 1.
      a = {newer, v, u, d, a.calls + 1};
    });
    // The request must already be recorded when the call returns, since the next line answers it
    // by its index.
    EXPECT_EQ(fake->count(), index + 1);
    answer(index);
    EXPECT_TRUE(test::runUntil([&] { return a.calls > 0; }, 20s));
    // The wait above ends at the first run of the block. Emptying the main queue lets a second
    // delivery arrive before the count is checked.
    test::drainMainQueue();
    EXPECT_EQ(a.calls, 1) << "the block runs exactly once";
    return a;
  }
  // Answers with a body and a status. The lambda holds references to this call's arguments, which
  // is sound because query() runs it before returning.
  Answer reply(const std::string& body, long status = 200) {
    return query([&](size_t i) {
      http::Response r;
      r.status = status;
      r.body = body;
      fake->respond(i, r);
    });
  }

  // Shared with NetworkHelper, so the test keeps its own handle for reading the recorded requests
  // and scripting their answers.
  std::shared_ptr<http::FakeHttpClient> fake = std::make_shared<http::FakeHttpClient>();
};

// Checks the request built from the default settings, then the one built after three settings
// change.
TEST_F(UpdateControllerTest, QueryAsksTheServiceWithTheSettingsAndTheHeader) {
  make();
  reply("{}");
  auto req = fake->requests().at(0).request;
  EXPECT_EQ(req.url, "https://apistore.pivra.com/apistore-web/a/softwareRelated/ota?modelName=pivracast_mac_dunmo&fileType=5");
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0], (http::Header{"Content-Type", "text/encode"}));
  EXPECT_EQ(req.idleTimeout, 15000ms);
  // The query does not demand HTTPS of the client, whereas the download and signature requests do.
  EXPECT_FALSE(req.httpsOnly);

  // No second make() follows, so these values take effect only because the controller reads its
  // settings for each query. The trailing slash must not be doubled in the address, and the model
  // name must be escaped: a bare "&" would end the parameter early.
  settings().setString(kUpdateServiceURLKey, "https://updates.example.test:8443/");
  settings().setString(kUpdateModelNameKey, "model & name");
  settings().setString(kUpdateCAFileKey, "/tmp/ca.pem");
  reply("{}");
  req = fake->requests().at(1).request;
  EXPECT_EQ(req.url, "https://updates.example.test:8443/apistore-web/a/softwareRelated/ota?modelName=model%20%26%20name&fileType=5");
  EXPECT_EQ(req.caFile, "/tmp/ca.pem");
}

// The yes or no belongs to the current reply, while the version, address and notes come from the
// record the controller keeps. The steps build on one another, so their order matters.
TEST_F(UpdateControllerTest, AnswersKeepTheLastRecordAcrossQueries) {
  make("1.2.3");
  // No network at the first query: NO, and nothing kept yet.
  Answer a = query([&](size_t i) { fake->fail(i, {http::ErrorCode::Transport, "unreachable"}); });
  EXPECT_FALSE(a.newer);
  EXPECT_EQ(a.version, std::nullopt);
  EXPECT_EQ(a.url, std::nullopt);

  // Version parts compare as numbers: 10 is greater than 3, although as text "1.2.10" sorts before
  // "1.2.3". The underscore in the notes becomes a line break.
  a = reply(R"({"list":[{"versionName":"1.2.10","downUrl":"u","describe":"a_b"}]})");
  EXPECT_TRUE(a.newer);
  EXPECT_EQ(a.version, "1.2.10");
  EXPECT_EQ(a.url, "u");
  EXPECT_EQ(a.describe, "a\nb");

  // A record replaces the kept one even when it is not newer, so the address changes from "u" to
  // "v".
  a = reply(R"({"list":[{"versionName":"1.2.3","downUrl":"v","describe":"same"}]})");
  EXPECT_FALSE(a.newer) << "an equal version is not newer";
  EXPECT_EQ(a.version, "1.2.3");
  EXPECT_EQ(a.url, "v");

  // The kept version is now itself newer than the running 1.2.3. The NO answers below therefore
  // show that the verdict is not worked out again from the kept record.
  a = reply(R"({"list":[{"versionName":"2.0","downUrl":"w","describe":"two"}]})");
  EXPECT_TRUE(a.newer);
  // An empty list, a reply that is no JSON, a failure and an error status keep the last record.
  for (const char* body : {R"({"list":[]})", "<html>not json</html>", R"([1,2])"}) {
    SCOPED_TRACE(body);
    a = reply(body);
    EXPECT_FALSE(a.newer);
    EXPECT_EQ(a.version, "2.0");
    EXPECT_EQ(a.url, "w");
    EXPECT_EQ(a.describe, "two");
  }
  // The body is well formed and offers 9.9, so only the status can keep it out of the record.
  a = reply(R"({"list":[{"versionName":"9.9"}]})", 500);
  EXPECT_FALSE(a.newer);
  EXPECT_EQ(a.version, "2.0");

  // A number as the version: NO, and the kept values are the record's (none where missing).
  a = reply(R"({"list":[{"versionName":3,"downUrl":"x"}]})");
  // This reply does hold a record, so it replaces the old one as a whole: the notes "two" are gone
  // rather than carried over, and the unusable version leaves none.
  EXPECT_FALSE(a.newer);
  EXPECT_EQ(a.version, std::nullopt);
  EXPECT_EQ(a.url, "x");
  EXPECT_EQ(a.describe, std::nullopt);
  EXPECT_EQ(controller->downloadUrl(), "x");
}

// With a failure block given, a query that gets no usable reply calls that block alone. Without
// one, as in query(), the same failures arrive at the answer block as a NO with the kept record.
TEST_F(UpdateControllerTest, AQueryWithoutAnAnswerGoesToTheFailureBlock) {
  make("1.2.3");
  reply(R"({"list":[{"versionName":"2.0","downUrl":"w","describe":"two"}]})");
  struct Case {
    const char* name;
    std::function<void(size_t)> answer;
  } cases[] = {
      {"no network", [&](size_t i) { fake->fail(i, {http::ErrorCode::Transport, "unreachable"}); }},
      {"a time-out", [&](size_t i) { fake->fail(i, {http::ErrorCode::Timeout, "idle"}); }},
      {"an error status", [&](size_t i) { http::Response r; r.status = 503; fake->respond(i, r); }},
      {"a body that is no JSON", [&](size_t i) { http::Response r; r.status = 200; r.body = "<html>"; fake->respond(i, r); }},
      {"a body nested too deep", [&](size_t i) {
         http::Response r;
         r.status = 200;
         // The brackets balance, so the text is valid JSON in form and only its depth of 1000 can
         // make the decoding fail.
         r.body = std::string(1000, '[') + std::string(1000, ']');
         fake->respond(i, r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int answers = 0;
    std::vector<std::string> failures;
    controller->getVersionUpdateInfo([&](bool, const OptionalText&, const OptionalText&, const OptionalText&) { ++answers; },
                                     [&](const std::string& why) { failures.push_back(why); });
    // The request just sent is the last one recorded: index 1 in the first case, after the reply
    // that set up the record.
    c.answer(fake->count() - 1);
    ASSERT_TRUE(test::runUntil([&] { return !failures.empty(); }, 20s));
    // Gives a wrongly sent answer, or a second failure, time to arrive before the counts are
    // checked.
    test::drainMainQueue();
    EXPECT_EQ(answers, 0) << "a failure is no answer";
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_FALSE(failures[0].empty());
    EXPECT_EQ(controller->version(), "2.0") << "the kept record stays";
  }
  // A readable reply that offers nothing is an answer.
  int answers = 0, failures = 0;
  // An empty list was understood and merely has nothing to offer, so it goes to the answer block
  // and not to the failure block.
  controller->getVersionUpdateInfo([&](bool newer, const OptionalText&, const OptionalText&, const OptionalText&) {
    EXPECT_FALSE(newer);
    ++answers;
  }, [&](const std::string&) { ++failures; });
  http::Response r;
  r.status = 200;
  r.body = R"({"list":[]})";
  fake->respond(fake->count() - 1, r);
  ASSERT_TRUE(test::runUntil([&] { return answers == 1; }, 20s));
  EXPECT_EQ(failures, 0);
}

// Holds the work queue shut to show that the answer depends on it, then opens it and checks which
// thread did the work.
TEST_F(UpdateControllerTest, TheReplyIsDecodedOffTheMainQueue) {
  auto work = std::make_shared<test::GatedQueue>();
  NetworkHelper::setWorkQueue(work);
  make("1.2.3");
  Answer a;
  controller->getVersionUpdateInfo([&a](bool newer, const OptionalText& v, const OptionalText& u, const OptionalText& d) {
    a = {newer, v, u, d, a.calls + 1};
  });
  http::Response r;
  r.status = 200;
  r.body = R"({"list":[{"versionName":"1.3","downUrl":"https://h/a.deb"}]})";
  fake->respond(0, r);
  ASSERT_TRUE(test::runUntil([&] { return work->held() == 1; }, 20s)) << "the body was not handed to the work queue";
  // There is no event to wait for when nothing should happen, so the main loop runs for a while to
  // give a decode on the main queue the chance to show itself.
  test::runFor(100ms);
  EXPECT_EQ(a.calls, 0) << "decoded before the work queue ran";
  // The task leaves the session list once its reply is in, even though the body still waits to be
  // decoded.
  EXPECT_TRUE(NetworkHelper::allSessionTask().empty());
  work->open();
  ASSERT_TRUE(test::runUntil([&] { return a.calls == 1; }, 20s));
  EXPECT_TRUE(a.newer);
  EXPECT_EQ(a.version, "1.3");
  EXPECT_FALSE(work->ranOnTheMainThread());
}

// The version and notes hold format directives and markup, which must reach the screen unchanged:
// they are inserted as text and never used as a format. Only the underscore in the notes is turned
// into a line break.
TEST_F(UpdateControllerTest, CardsShowPeerTextAsItIs) {
  make("1.0");
  reply(R"({"list":[{"versionName":"%@%n%s {}","downUrl":"https://h/a.deb","describe":"<b>bold</b>_%s"}]})");
  controller->setUpdateVersionType(kUpdateVersionTypeNewVersion);
  EXPECT_EQ(screen->versionText, "<setting_newVersion> v%@%n%s {}");
  EXPECT_EQ(screen->notes, "<b>bold</b>\n%s");
  controller->setUpdateVersionType(kUpdateVersionTypeDownloading);
  EXPECT_EQ(screen->versionText, "v%@%n%s {}<setting_Updating>");
  controller->setUpdateVersionType(kUpdateVersionTypeLatest);
  // An unknown type is stored and reads back as 7, but it shows no card, so the list below still
  // has three entries.
  controller->setUpdateVersionType(7);
  EXPECT_EQ(controller->updateVersionType(), 7);
  EXPECT_EQ(screen->cards, (std::vector<std::string>{"new", "downloading", "latest"}));
}

// No query has run after make(), so there is no kept address to download from.
TEST_F(UpdateControllerTest, UpdateWithoutAnAddressDoesNothing) {
  make();
  controller->update();
  EXPECT_EQ(fake->count(), 0u);
  EXPECT_FALSE(controller->isDownloading());
}

// The card's button and the about panel share one download slot. A refused start sends no request,
// and downloadLatestVersion() reports it by returning false.
TEST_F(UpdateControllerTest, OnlyOneDownloadRunsAtATime) {
  make();
  reply(R"({"list":[{"versionName":"9","downUrl":"https://h/files/a.deb"}]})");
  const size_t before = fake->count();
  controller->update();                                                  // the card's button
  EXPECT_FALSE(controller->downloadLatestVersion("https://h/files/a.deb", nullptr));  // the about panel
  controller->update();                                                  // a second click
  EXPECT_EQ(fake->count(), before + 1);
  EXPECT_TRUE(controller->isDownloading());
  // A failure frees the slot: the button can try again.
  fake->fail(before, {http::ErrorCode::Transport, "reset"});
  ASSERT_TRUE(test::runUntil([&] { return !controller->isDownloading(); }, 20s));
  // The failure puts the bar back to zero, and the application must not quit for it.
  EXPECT_EQ(screen->bar.back(), 0.0);
  EXPECT_EQ(terminations, 0);
  controller->update();
  EXPECT_EQ(fake->count(), before + 2);
}

// The three rounds share one controller. Each can start its download only because the failure
// before it has freed the slot.
TEST_F(UpdateControllerTest, AFailedDownloadTakesTheCardsDisplayAwayAndSaysSo) {
  make();
  reply(R"({"list":[{"versionName":"9","downUrl":"https://h/files/a.deb"}]})");
  struct Case {
    const char* name;
    http::ErrorCode code;
    DownloadDisplayState card;
  } cases[] = {
      {"a reset", http::ErrorCode::Transport, {false, "<下载失败>", 0, true}},
      {"too large", http::ErrorCode::TooLarge, {false, "<下载失败>", 0, true}},
      {"cancelled", http::ErrorCode::Cancelled, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller->update();
    const size_t d = fake->count() - 1;
    fake->progress(d, {375, 1000});
    // The display must be up before the failure is sent, or the round would not show that a
    // failure takes it away.
    ASSERT_TRUE(test::runUntil([&] { return controller->discoverDownloadState().shown; }, 20s));
    fake->fail(d, {c.code, c.name});
    ASSERT_TRUE(test::runUntil([&] { return !controller->isDownloading(); }, 20s));
    EXPECT_EQ(screen->discover.back(), c.card);
    EXPECT_EQ(screen->bar.back(), 0.0);
  }
  // The about panel's download hears of its failure; the card's display is not its own.
  std::vector<bool> failed;
  // Taken after the card's three rounds. An unchanged size later proves that the about panel's
  // failure left the card's display alone.
  const size_t shown = screen->discover.size();
  // The failure block is told whether the download was cancelled: false for the 404 here, true for
  // the cancel below.
  ASSERT_TRUE(controller->downloadLatestVersion("https://h/files/a.deb", nullptr, [&](bool cancelled) { failed.push_back(cancelled); }));
  fake->fail(fake->count() - 1, {http::ErrorCode::HttpStatus, "404", 404});
  ASSERT_TRUE(test::runUntil([&] { return !failed.empty(); }, 20s));
  EXPECT_EQ(failed, std::vector<bool>{false});
  EXPECT_EQ(screen->discover.size(), shown);
  ASSERT_TRUE(controller->downloadLatestVersion("https://h/files/a.deb", nullptr, [&](bool cancelled) { failed.push_back(cancelled); }));
  // The test cancels the task and then plays the client's Cancelled ending itself; that ending is
  // what the failure block hears of.
  controller->sessionTask()->cancel();
  fake->fail(fake->count() - 1, {http::ErrorCode::Cancelled, "cancelled"});
  ASSERT_TRUE(test::runUntil([&] { return failed.size() == 2; }, 20s));
  EXPECT_TRUE(failed[1]);
  EXPECT_EQ(terminations, 0);
}

// Four reports and the final success give five steps on both displays. The bar follows the reports
// exactly (120 of 1000 is 12), while the card starts at "0%" whatever the first report says and is
// taken away at 100.
TEST_F(UpdateControllerTest, ProgressIsShownInOrderAndTheHundredStepIsNotOvertaken) {
  make();
  reply(R"({"list":[{"versionName":"9","downUrl":"https://h/files/a.deb"}]})");
  std::vector<std::pair<double, double>> block;
  controller->update();
  const size_t d = fake->count() - 1;
  EXPECT_TRUE(fake->requests()[d].request.httpsOnly);
  for (int64_t done : {120, 375, 990, 1000}) fake->progress(d, {done, 1000});
  http::Response r;
  r.status = 200;
  r.effectiveUrl = "https://h/files/a.deb";
  // Sent straight after the last report without running the loop in between, so a late progress
  // step could overtake the success if the order were not kept.
  fake->finishDownload(d, r, "bytes");
  ASSERT_TRUE(test::runUntil([&] { return !controller->isDownloading(); }, 20s));
  test::drainMainQueue();
  ASSERT_EQ(screen->discover.size(), 5u);
  EXPECT_EQ(screen->discover[0], (DownloadDisplayState{true, "<下载中>  0%", 0}));
  EXPECT_EQ(screen->discover[1], (DownloadDisplayState{true, "<下载中>  37.5%", 91.5}));
  EXPECT_EQ(screen->discover[2].label, "<下载中>  99.0%");
  EXPECT_FALSE(screen->discover[3].shown) << "a report of 100 removes the display";
  EXPECT_FALSE(screen->discover[4].shown) << "the success's 100 comes last; nothing brings the bar back";
  EXPECT_FALSE(controller->discoverDownloadState().shown);
  EXPECT_EQ(screen->bar, (std::vector<double>{12, 37.5, 99, 100, 100}));
}

// Reports with a total of -1 have no percentage, so they reach neither the block nor the bar. Of
// the four reports only two count: 500 of 1000 gives 50, and 5000 of 1000 would give 500 but is
// held at 100.
TEST_F(UpdateControllerTest, ADownloadWithoutLengthShowsRunningAndNeverNaN) {
  make();
  std::vector<std::pair<double, double>> block;
  ASSERT_TRUE(controller->downloadLatestVersion("https://h/files/a.deb",
                                                [&](double p, double total) { block.emplace_back(p, total); }));
  const size_t d = fake->count() - 1;
  fake->progress(d, {0, -1});
  fake->progress(d, {5000, -1});
  fake->progress(d, {500, 1000});
  fake->progress(d, {5000, 1000});  // a server that sends more than it said
  // Two of the reports should leave no trace, so there is no condition to wait for; the loop
  // simply runs for a moment before the results are read.
  test::runFor(20ms);
  test::drainMainQueue();
  EXPECT_EQ(block, (std::vector<std::pair<double, double>>{{50, 1000}, {100, 1000}}));
  for (double p : screen->bar) EXPECT_TRUE(std::isfinite(p) && p >= 0 && p <= 100) << p;
  EXPECT_EQ(screen->bar, (std::vector<double>{50, 100}));
  EXPECT_TRUE(screen->discover.empty()) << "the about panel's download does not drive the card's display";
}

// As with a known length, the first report shows "0%". The second drops the number and keeps only
// the word, and the bar is never touched because there is no percentage to give it.
TEST_F(UpdateControllerTest, TheCardsDisplayRunsWithoutANumberWhenThereIsNoLength) {
  make();
  reply(R"({"list":[{"versionName":"9","downUrl":"https://h/files/a.deb"}]})");
  controller->update();
  const size_t d = fake->count() - 1;
  fake->progress(d, {0, -1});
  fake->progress(d, {4096, -1});
  test::runFor(20ms);
  test::drainMainQueue();
  ASSERT_EQ(screen->discover.size(), 2u);
  EXPECT_EQ(screen->discover[0].label, "<下载中>  0%");
  EXPECT_EQ(screen->discover[1], (DownloadDisplayState{true, "<下载中>", 0}));
  EXPECT_TRUE(screen->bar.empty());
}

TEST_F(UpdateControllerTest, AnAddressThatIsNotHttpsIsRefusedBeforeAnyRequest) {
  make();
  for (const char* url : {"http://h/files/a.deb", "file:///etc/passwd", "ftp://h/a.deb", "a.deb"}) {
    SCOPED_TRACE(url);
    // The call returns true because the slot was free and has been taken. The refusal arrives
    // afterwards like any failed download, setting the bar to zero and freeing the slot for the
    // next address.
    ASSERT_TRUE(controller->downloadLatestVersion(url, nullptr));
    ASSERT_TRUE(test::runUntil([&] { return !controller->isDownloading(); }, 20s));
    EXPECT_EQ(screen->bar.back(), 0.0);
  }
  // The scheme is judged before the client is involved, so even the http address leaves no request
  // behind.
  EXPECT_EQ(fake->count(), 0u);
  EXPECT_EQ(terminations, 0);
}

// The request is cancelled and the card removed as soon as cancelDownload() returns. The Cancelled
// ending, played afterwards, then clears the running state without a quit.
TEST_F(UpdateControllerTest, CancelStopsTheTaskAndClosesTheCard) {
  make();
  controller->setUpdateVersionType(kUpdateVersionTypeDownloading);
  ASSERT_TRUE(controller->downloadLatestVersion("https://h/files/a.deb", nullptr));
  controller->cancelDownload();
  EXPECT_TRUE(fake->requests().back().cancelled);
  EXPECT_EQ(screen->removed, 1);
  fake->fail(fake->count() - 1, {http::ErrorCode::Cancelled, "cancelled"});
  ASSERT_TRUE(test::runUntil([&] { return !controller->isDownloading(); }, 20s));
  EXPECT_EQ(terminations, 0);
}

// The whole road over the scripted client: the signature is fetched from downUrl + ".sig".
class UpdateDownloadTest : public UpdateControllerTest {
 protected:
  // The test framework builds a new fixture for each test, so each has its own key pair. The
  // public half goes into the settings, where the check of the downloaded file looks for it.
  void SetUp() override {
    UpdateControllerTest::SetUp();
    ASSERT_TRUE(key.ok());
    settings().setString(kUpdatePublicKeyKey, key.publicKeyPem());
  }
  // Downloads `body` as the server names it, answers the signature request with `signature`
  // and (unless told not to) waits for the verdict.
  void downloadAndSign(const std::string& body, const std::string& disposition, const std::string& signature,
                       bool awaitVerdict = true) {
    // The query comes first because update() downloads from the kept address.
    reply(R"({"list":[{"versionName":"9","downUrl":"https://h/files/a.deb"}]})");
    controller->update();
    const size_t d = fake->count() - 1;
    http::Response r;
    r.status = 200;
    r.effectiveUrl = "https://h/files/a.deb";
    // Without this header the file takes its name from the address and becomes "a.deb".
    if (!disposition.empty()) r.headers = {{"content-disposition", disposition}};
    fake->finishDownload(d, r, body);
    // The download is request d and the signature request d + 1, so the count must reach d + 2.
    // After the one query above, d is 1 and the signature is request 2.
    ASSERT_TRUE(test::runUntil([&] { return fake->count() == d + 2; }, 20s)) << "no signature request";
    const auto sigRequest = fake->requests()[d + 1].request;
    EXPECT_EQ(sigRequest.url, "https://h/files/a.deb.sig");
    EXPECT_TRUE(sigRequest.httpsOnly);
    http::Response s;
    s.status = 200;
    s.body = signature;
    fake->respond(d + 1, s);
    // A test that holds the worker back has to leave here, since no verdict can come before it
    // opens the queue.
    if (!awaitVerdict) return;
    ASSERT_TRUE(test::runUntil([&] { return controller->assessment().has_value(); }, 20s));
    // Lets the steps that follow the verdict, such as the alert or the quit, run before the test
    // looks at them.
    test::drainMainQueue();
  }
  test::SigningKey key;
};

TEST_F(UpdateDownloadTest, AGoodFileIsRenamedQuitsAndIsOpenedAtTermination) {
  make();
  const std::string body = "the new version";
  // The server's name tries to climb out of the folder. Only its last part is used, so "../../x"
  // is saved as "x" inside the download folder.
  downloadAndSign(body, "attachment; filename=\"../../x\"", key.sign(body));
  const auto file = downloadFolder() / "x";
  EXPECT_EQ(readAll(file), body);
  EXPECT_TRUE(controller->assessment()->passed) << controller->assessment()->reason;
  // Says that an opening is due at termination. It turns false once closeApp() has opened the
  // file, which is why the second closeApp() below opens nothing.
  EXPECT_TRUE(controller->reboot());
  EXPECT_EQ(controller->filePath(), "file://" + file.string());
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(opened.empty()) << "nothing opens before termination";
  for (const auto& entry : std::filesystem::directory_iterator(downloadFolder()))
    EXPECT_EQ(entry.path().filename(), "x") << "only the renamed file is left";

  controller->closeApp();
  EXPECT_EQ(opened, (std::vector<std::filesystem::path>{file}));
  EXPECT_FALSE(controller->reboot());
  controller->closeApp();
  EXPECT_EQ(opened.size(), 1u) << "opened once";
  EXPECT_FALSE(controller->openFilePath("file:///etc/hostname")) << "only the checked file opens";
  EXPECT_EQ(opened.size(), 1u);
}

// The signature is well formed and made with the right key, but over a different text, so only the
// comparison with the file's content can reject it.
TEST_F(UpdateDownloadTest, ABadSignatureIsToldAndNeverOpened) {
  make();
  // Keeps the alert up until the test dismisses it, so the state before and after the dismissal
  // can be told apart.
  screen->dismissAtOnce = false;
  const std::string body = "the new version";
  downloadAndSign(body, "", key.sign(body + "tampered"));
  const auto file = downloadFolder() / "a.deb";
  EXPECT_FALSE(controller->assessment()->passed);
  ASSERT_EQ(screen->notOpened, (std::vector<std::string>{file.string()}));
  EXPECT_EQ(terminations, 0) << "the user reads where the file is first";
  // Stands for the user closing the alert; the quit hangs on this callback.
  screen->pendingDismiss();
  EXPECT_EQ(terminations, 1) << "the application still quits";
  controller->closeApp();
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(std::filesystem::exists(file)) << "the file stays where the user was told";
}

TEST_F(UpdateDownloadTest, AMissingSignatureOrKeyOpensNothing) {
  make();
  // The key is removed after make() and still counts as missing, so it is read when the file is
  // checked. The signature below is good, which leaves the key as the sole reason for the refusal.
  settings().removeObjectForKey(kUpdatePublicKeyKey);
  const std::string body = "v";
  downloadAndSign(body, "", key.sign(body));
  EXPECT_FALSE(controller->assessment()->passed);
  EXPECT_EQ(terminations, 1);
  controller->closeApp();
  EXPECT_TRUE(opened.empty());
}

// A passed verdict is not enough to open the file: its content must still be the checked one at
// termination.
TEST_F(UpdateDownloadTest, AFileChangedAfterItsCheckIsNotOpened) {
  make();
  const std::string body = "the new version";
  downloadAndSign(body, "", key.sign(body));
  ASSERT_TRUE(controller->assessment()->passed);
  // Appending keeps the name and place and changes only the content, between the verdict and the
  // opening.
  std::ofstream(downloadFolder() / "a.deb", std::ios::app) << "appended later";
  controller->closeApp();
  EXPECT_TRUE(opened.empty());
}

TEST_F(UpdateDownloadTest, ARunningFilePushIsAwaitedBeforeQuitting) {
  make();
  // Set before the download finishes, because a running push turns the quit into a waiter.
  push->running = true;
  const std::string body = "v";
  downloadAndSign(body, "", key.sign(body));
  EXPECT_EQ(terminations, 0);
  ASSERT_EQ(push->waiters.size(), 1u);
  // Ending the push runs the waiter, and the quit follows at once, without the main loop having to
  // turn.
  push->end();
  EXPECT_EQ(terminations, 1);
  // One quit, whatever else asks.
  controller->closeApp();
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(UpdateDownloadTest, TheFileIsVerifiedOnAWorkerAndNoSecondCopyIsFetchedBeforeTheQuit) {
  auto work = std::make_shared<test::GatedQueue>();
  DownloadAssessor::Dependencies a;
  a.publicKey = [this] { return key.publicKeyPem(); };
  a.workQueue = work;
  // Must replace the assessor before make(), which builds the controller with it. This one does
  // its work on the gated queue and takes the key straight from the test, not from the settings.
  assessor = std::make_shared<DownloadAssessor>(a);
  make();
  push->running = true;
  const std::string body = "the new version";
  downloadAndSign(body, "", key.sign(body), /*awaitVerdict=*/false);
  ASSERT_TRUE(test::runUntil([&] { return work->held() == 1; }, 20s)) << "the file was not handed to a worker";
  test::runFor(100ms);
  EXPECT_FALSE(controller->assessment().has_value()) << "verified before the worker ran";
  // Clicks meanwhile fetch nothing: the one slot stays closed from the finished download on.
  const size_t requests = fake->count();
  // The download itself is over, but its file is neither judged nor opened yet; a second copy
  // could otherwise replace it in the middle of the check.
  controller->update();
  EXPECT_FALSE(controller->downloadLatestVersion("https://h/files/a.deb", nullptr));
  work->open();
  ASSERT_TRUE(test::runUntil([&] { return controller->assessment().has_value(); }, 5s));
  EXPECT_TRUE(controller->assessment()->passed) << controller->assessment()->reason;
  EXPECT_FALSE(work->ranOnTheMainThread());
  // Still waiting for the file push: still no second download.
  controller->update();
  EXPECT_FALSE(controller->downloadLatestVersion("https://h/files/a.deb", nullptr));
  // Compared with the count taken before the first click, so it covers the clicks during the check
  // as well as those during the push.
  EXPECT_EQ(fake->count(), requests);
  EXPECT_EQ(terminations, 0);
  push->end();
  EXPECT_EQ(terminations, 1);
  controller->closeApp();
  EXPECT_EQ(opened, (std::vector<std::filesystem::path>{downloadFolder() / "a.deb"}));
}

// Termination is also the ordinary end of a session without an update, so closeApp() has to cope
// with having no file at all.
TEST_F(UpdateDownloadTest, AWindowOrTerminationWithoutADownloadOpensNothing) {
  make();
  controller->closeApp();
  EXPECT_TRUE(opened.empty());
}

}  // namespace
