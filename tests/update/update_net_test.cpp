// The update check over libcurl against our HTTPS peer on a loopback address of this test,
// trusted through the CA-file setting: the query and its header, the idle limit, downloads
// with and without a length, the server's suggested name, refused addresses and the signature;
// and a hostile service: a body that never ends, one beyond its length, a reply of 4 MiB of
// nesting, and checks that get no answer.
#include <gtest/gtest.h>

#include <cmath>

#include "support/https/HttpsTestServer.h"
#include "support/loopback.h"
#include "support/test_main_loop.h"
#include "update/signing.h"
#include "update/update_fixture.h"

using namespace pivra;
using namespace pivra::update;
using namespace std::chrono_literals;

namespace {

struct Answer {
  bool newer = false;
  OptionalText version, url, describe;
  int calls = 0;
};

// Byte i is i * 131 modulo 256: 0, 131, 6, 137 and so on. As 131 is odd, the sequence takes all
// 256 values before it repeats, so bytes that are lost, doubled or shifted show in a comparison
// unless the shift is a multiple of 256.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) & 0xFF);
  return s;
}

class UpdateNetTest : public test::UpdateFixture {
 protected:
  void SetUp() override {
    // libcurl takes proxies from these variables; with one set, requests to the loopback peer
    // could go to the proxy instead.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
    UpdateFixture::SetUp();
    ASSERT_TRUE(server.ok()) << "the HTTPS peer did not start";
    ASSERT_TRUE(key.ok());
    settings().setString(kUpdateServiceURLKey, server.base());
    settings().setString(kUpdateCAFileKey, server.caFile().string());
    settings().setString(kUpdatePublicKeyKey, key.publicKeyPem());
    make("1.2.3");
  }

  Answer query(std::chrono::milliseconds wait = 10s) {
    Answer a;
    controller->getVersionUpdateInfo([&a](bool newer, const OptionalText& v, const OptionalText& u, const OptionalText& d) {
      a = {newer, v, u, d, a.calls + 1};
    });
    EXPECT_TRUE(test::runUntil([&] { return a.calls > 0; }, wait));
    return a;
  }

  // Offers version 9 at `downUrl` and starts the card's download.
  void offerAndUpdate(const std::string& downUrl) {
    // The nested braces make list an array of one object. 9.0 is above the 1.2.3 that SetUp() runs
    // as, so the query has to report it as newer before update() is called.
    server.setOtaReply(nlohmann::json{{"list", {{{"versionName", "9.0"}, {"downUrl", downUrl}, {"describe", "new"}}}}}.dump());
    ASSERT_TRUE(query().newer);
    controller->setUpdateVersionType(kUpdateVersionTypeNewVersion);
    controller->update();
  }
  bool waitForEnd(std::chrono::milliseconds wait = 20s) {
    // The end of the transfer is not enough: while reboot() is set, the wait goes on until the
    // termination has been counted. A download that failed leaves reboot() false and is over at
    // once, with terminations still 0.
    return test::runUntil([&] { return !controller->isDownloading() && (terminations > 0 || !controller->reboot()); }, wait);
  }
  void publish(const std::string& name, const std::string& body, bool goodSignature = true) {
    server.addFile(name, body);
    // The bad signature is a real one by the same key over other bytes, so the fetch succeeds and
    // only the verification can refuse it.
    server.addFile(name + ".sig", goodSignature ? key.sign(body) : key.sign(body + "!"));
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r["path"]);
    return out;
  }

  test::HttpsTestServer server;
  test::SigningKey key;
};

TEST_F(UpdateNetTest, TheQueryCarriesItsParametersAndHeader) {
  // Compared as text, 1.2.10 would sort before the running 1.2.3; by number its last component is
  // the greater, so this offer is newer. The underscore in describe stands for a line break.
  server.setOtaReply(R"({"list":[{"versionName":"1.2.10","downUrl":"https://x/a.deb","describe":"a_b"}]})");
  const Answer a = query();
  EXPECT_TRUE(a.newer);
  EXPECT_EQ(a.version, "1.2.10");
  EXPECT_EQ(a.describe, "a\nb");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/apistore-web/a/softwareRelated/ota");
  EXPECT_EQ(requests[0]["query"], (nlohmann::json{{"modelName", {"pivracast_mac_dunmo"}}, {"fileType", {"5"}}}));
  EXPECT_EQ(requests[0]["headers"]["content-type"], "text/encode");
  EXPECT_TRUE(NetworkHelper::allSessionTask().empty());
}

TEST_F(UpdateNetTest, RepliesThatAreNoUsableAnswer) {
  struct Case {
    const char* body;
    int status;
  } cases[] = {{"not json", 200}, {"", 200}, {R"({"list":"x"})", 200}, {R"({"list":[{"versionName":"9"}]})", 404}};
  // The last body would offer version 9; its 404 alone makes it no answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.setOtaReply(c.body, c.status);
    const Answer a = query();
    // query() passes no failure callback, so a failed check still arrives as one answer that is
    // not newer. ChecksWithoutAnAnswerAreFailuresAndKeepTheLastRecord passes one and then gets no
    // answer at all.
    EXPECT_EQ(a.calls, 1);
    EXPECT_FALSE(a.newer);
  }
}

TEST_F(UpdateNetTest, ASilentServiceEndsAtTheIdleLimitAndNoServiceAnswersAtOnce) {
  NetworkHelper::setRequestTimeout(1000ms);
  server.setOtaSilent(true);
  const auto start = std::chrono::steady_clock::now();
  Answer a = query(15s);
  EXPECT_EQ(a.calls, 1);
  EXPECT_FALSE(a.newer);
  // The lower bound shows that the limit ended the wait and not an early error; it sits 100 ms
  // under the 1000 ms set above to allow for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  ASSERT_TRUE(server.waitForRequests(1));

  // Nobody listens on this address: refused, NO.
  settings().setString(kUpdateServiceURLKey, "https://" + test::allocateLoopbackAddress() + ":9");
  a = query();
  EXPECT_EQ(a.calls, 1);
  EXPECT_FALSE(a.newer);
}

TEST_F(UpdateNetTest, AGoodDownloadWithLengthIsOpenedAtTermination) {
  const std::string body = pattern(300 * 1024);
  publish("PivraCast-9.0.deb", body);
  std::vector<std::pair<double, double>> progress;
  offerAndUpdate(server.url("/files/PivraCast-9.0.deb?chunk=32768&pause=10"));
  ASSERT_TRUE(waitForEnd());
  const auto file = downloadFolder() / "PivraCast-9.0.deb";
  EXPECT_EQ(readAll(file), body);
  ASSERT_TRUE(controller->assessment().has_value());
  EXPECT_TRUE(controller->assessment()->passed) << controller->assessment()->reason;
  // terminate only counts in this fixture, so the quit has to be played out by the closeApp() call
  // below, after which the opener must have got the file.
  EXPECT_EQ(terminations, 1);
  ASSERT_FALSE(screen->discover.empty());
  EXPECT_EQ(screen->discover.front().label, "<下载中>  0%");
  EXPECT_FALSE(screen->discover.back().shown);
  for (double p : screen->bar) EXPECT_TRUE(p >= 0 && p <= 100);
  EXPECT_EQ(screen->bar.back(), 100.0);
  // The signature came from beside the file, after it.
  const auto p = paths();
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p[p.size() - 2], "/files/PivraCast-9.0.deb");
  EXPECT_EQ(p.back(), "/files/PivraCast-9.0.deb.sig");

  controller->closeApp();
  EXPECT_EQ(opened, (std::vector<std::filesystem::path>{file}));
}

TEST_F(UpdateNetTest, ADownloadWithoutLengthShowsNoNumberAndCompletes) {
  const std::string body = pattern(200 * 1024);
  publish("nolength.deb", body);
  std::vector<double> percents;
  server.setOtaReply("{}");
  ASSERT_TRUE(controller->downloadLatestVersion(server.url("/files/nolength.deb?nolength=1&chunk=16384&pause=10"),
                                                [&](double p, double) { percents.push_back(p); }));
  ASSERT_TRUE(waitForEnd());
  EXPECT_TRUE(percents.empty()) << "no length, no percent";
  EXPECT_EQ(readAll(downloadFolder() / "nolength.deb"), body);
  EXPECT_EQ(screen->bar, (std::vector<double>{100})) << "only the success moves the bar";
  controller->closeApp();
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(UpdateNetTest, TheSuggestedNameCannotLeaveTheDownloadFolder) {
  const std::string body = "payload";
  publish("y.deb", body);
  // The name is percent-encoded because its quotes, space and slashes travel inside a query
  // parameter; the peer sends it back as the file's Content-Disposition.
  offerAndUpdate(server.url("/files/y.deb?cd=" + http::percentEncode("attachment; filename=\"../../x\"")));
  ASSERT_TRUE(waitForEnd());
  EXPECT_EQ(readAll(downloadFolder() / "x"), body);
  std::vector<std::string> inCache;
  for (const auto& e : std::filesystem::recursive_directory_iterator(cache))
    inCache.push_back(std::filesystem::relative(e.path(), cache).string());
  std::sort(inCache.begin(), inCache.end());
  // The whole tree is listed, so a signature or a partial file left behind would fail this as well
  // as a stray name.
  EXPECT_EQ(inCache, (std::vector<std::string>{"Download", "Download/x"}));
  // Joined to the Download folder, ../../x would end up exactly here, one level above the cache
  // folder.
  EXPECT_FALSE(std::filesystem::exists(cache.parent_path() / "x"));
  // The signature is that of the file as served, fetched from beside its address.
  EXPECT_TRUE(controller->assessment()->passed) << controller->assessment()->reason;
}

TEST_F(UpdateNetTest, AddressesThatAreNotHttpsAreRefused) {
  publish("a.deb", "bytes");
  const std::string http = "http://" + server.address() + ":" + std::to_string(server.port()) + "/files/a.deb";
  // The string named http does not hide the namespace: a name before :: is looked up among
  // namespaces, types and templates only.
  const std::string toHttp = server.url("/redirect/0?to=" + http::percentEncode(http));
  for (const std::string& url : {http, std::string("file:///etc/hostname"), toHttp}) {
    SCOPED_TRACE(url);
    const size_t before = server.requests().size();
    offerAndUpdate(url);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(terminations, 0);
    EXPECT_FALSE(controller->reboot());
    EXPECT_EQ(screen->bar.back(), 0.0);
    const auto p = paths();
    // Only the query (and for the redirect, the https hop) reached the server.
    EXPECT_EQ(p.size(), before + (url == toHttp ? 2 : 1));
  }
  EXPECT_FALSE(std::filesystem::exists(downloadFolder() / "a.deb"));
  EXPECT_FALSE(std::filesystem::exists(downloadFolder() / "hostname"));
}

TEST_F(UpdateNetTest, ABadSignatureIsNotOpened) {
  publish("bad.deb", "bytes", /*goodSignature=*/false);
  offerAndUpdate(server.url("/files/bad.deb"));
  ASSERT_TRUE(waitForEnd());
  ASSERT_TRUE(controller->assessment().has_value());
  EXPECT_FALSE(controller->assessment()->passed);
  EXPECT_EQ(screen->notOpened, (std::vector<std::string>{(downloadFolder() / "bad.deb").string()}));
  // The download itself succeeded, so the quit still goes ahead; only the opening is withheld.
  EXPECT_EQ(terminations, 1);
  controller->closeApp();
  EXPECT_TRUE(opened.empty());
}

TEST_F(UpdateNetTest, NoSignatureBesideTheFileIsNotOpened) {
  server.addFile("unsigned.deb", "bytes");
  offerAndUpdate(server.url("/files/unsigned.deb"));
  ASSERT_TRUE(waitForEnd());
  // A signature that cannot be fetched counts as a failed check and not as nothing to check.
  EXPECT_FALSE(controller->assessment()->passed);
  controller->closeApp();
  EXPECT_TRUE(opened.empty());
}

TEST_F(UpdateNetTest, ADownloadEndsAtItsLimitOrItsLengthAndLeavesNothing) {
  publish("long.deb", pattern(200 * 1024));
  // The first body can only be ended by the 1 MiB limit. The second runs past the length it
  // announced, with the limit left at its default. The third announces 204800 bytes against a
  // limit of 102400.
  struct Case {
    const char* name;
    std::string path;
    int64_t maxBytes;  // 0: the default
  } cases[] = {
      {"a body that never ends", "/endless?chunk=65536", 1024 * 1024},
      {"a body that goes on beyond its length", "/files/long.deb?overlength=300000", 0},
      {"a length above the limit", "/files/long.deb", 100 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For 0 the key is removed, or the limit of the case before would stay in force.
    if (c.maxBytes > 0) settings().setInteger(kUpdateMaxDownloadBytesKey, c.maxBytes);
    else settings().removeObjectForKey(kUpdateMaxDownloadBytesKey);
    const size_t asked = server.requests().size();
    offerAndUpdate(server.url(c.path));
    // Two requests, the query and the download itself, must have arrived; otherwise a download
    // that had not started would pass for one that ended.
    ASSERT_TRUE(server.waitForRequests(asked + 2));
    ASSERT_TRUE(test::runUntil([&] { return !controller->isDownloading(); }, 60s));
    EXPECT_EQ(terminations, 0);
    EXPECT_FALSE(controller->reboot());
    ASSERT_FALSE(screen->discover.empty());
    EXPECT_EQ(screen->discover.back(), (DownloadDisplayState{false, "<下载失败>", 0, true}));
    EXPECT_EQ(screen->bar.back(), 0.0);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(downloadFolder())) left.push_back(e.path().filename());
    // gtest evaluates the streamed part only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(left.empty()) << left.front();
  }
  // Within the limit the same file comes whole.
  settings().setInteger(kUpdateMaxDownloadBytesKey, 200 * 1024);
  // The limit itself is allowed: 204800 bytes against a limit of 204800.
  offerAndUpdate(server.url("/files/long.deb"));
  ASSERT_TRUE(waitForEnd());
  EXPECT_EQ(readAll(downloadFolder() / "long.deb"), pattern(200 * 1024));
  EXPECT_EQ(terminations, 1);
}

TEST_F(UpdateNetTest, ChecksWithoutAnAnswerAreFailuresAndKeepTheLastRecord) {
  server.setOtaReply(R"({"list":[{"versionName":"9.0","downUrl":"https://x/a.deb","describe":"d"}]})");
  ASSERT_TRUE(query().newer);
  NetworkHelper::setRequestTimeout(1000ms);
  // The 300 KiB of describe go over the 256 KiB bound on a version list; the 200 KiB of brackets
  // stay under it, so only their depth can refuse them. The two bodies offering 10.0 would show in
  // version() if they were taken.
  struct Case {
    const char* name;
    std::string body;
    int status;
    bool silent;
  } cases[] = {
      {"a reply of 4 MiB of nesting", std::string(4 * 1024 * 1024, '['), 200, false},
      {"a version list above 256 KiB", nlohmann::json{{"list", {{{"versionName", "10.0"}, {"describe", std::string(300 * 1024, 'a')}}}}}.dump(), 200, false},
      {"a short reply nested too deep", std::string(100 * 1024, '[') + std::string(100 * 1024, ']'), 200, false},
      {"a body that is no JSON", "<html><h1>Maintenance</h1></html>", 200, false},
      {"an error status", R"({"list":[{"versionName":"10.0"}]})", 500, false},
      {"a silent service", "{}", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.setOtaReply(c.body, c.status);
    server.setOtaSilent(c.silent);
    int answers = 0;
    std::optional<std::string> failed;
    controller->getVersionUpdateInfo([&](bool, const OptionalText&, const OptionalText&, const OptionalText&) { ++answers; },
                                     [&](const std::string& why) { failed = why; });
    ASSERT_TRUE(test::runUntil([&] { return failed.has_value() || answers > 0; }, 20s));
    // Lets callbacks already queued run, so an answer following the failure would be counted.
    test::drainMainQueue();
    EXPECT_EQ(answers, 0);
    EXPECT_TRUE(failed.has_value());
    // The record of the first, good query stays: a failed check must not wipe an offer already
    // made.
    EXPECT_EQ(controller->version(), "9.0");
    EXPECT_EQ(controller->downloadUrl(), "https://x/a.deb");
  }
  server.setOtaSilent(false);
}

TEST_F(UpdateNetTest, TheHelperTracksItsTasksAndLandsFilesInDownload) {
  server.addFile("t.bin", pattern(64 * 1024));
  std::optional<std::string> fileURL;
  // 65536 bytes in chunks of 4096 make sixteen paused pieces, which keeps the task running while
  // the list is read below.
  auto task = NetworkHelper::downloadWithURL(server.url("/files/t.bin?chunk=4096&pause=20"), std::nullopt, nullptr,
                                             [&](const std::string& u) { fileURL = u; }, nullptr);
  ASSERT_TRUE(task);
  const auto running = NetworkHelper::allSessionTask();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]->identifier(), task->identifier());
  ASSERT_TRUE(test::runUntil([&] { return fileURL.has_value(); }, 10s));
  EXPECT_EQ(*fileURL, "file://" + (downloadFolder() / "t.bin").string());
  EXPECT_TRUE(NetworkHelper::allSessionTask().empty());
}

}  // namespace
