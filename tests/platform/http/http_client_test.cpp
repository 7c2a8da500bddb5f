// The libcurl client against our HTTPS peer on a loopback address of this test: replies and
// headers, trust through the CA file, the scheme limits, redirects, the idle limit (short,
// injected), downloads with and without a length, and bodies held to their length and limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/dispatch/dispatch.h"
#include "platform/http/http.h"
#include "support/https/HttpsTestServer.h"
#include "support/loopback.h"
#include "support/test_main_loop.h"

using namespace pivra;
using namespace pivra::http;
using namespace std::chrono_literals;

namespace {

// Drives the curl client against an HTTPS peer that the fixture runs on loopback. A test registers
// replies or files with the peer, builds a request that trusts its CA file, and goes through get()
// or download(), which start the transfer and pump the main loop until the completion arrives. The
// outcome is gathered in a plain result struct and compared with what the peer was told to send,
// and in some tests with the requests the peer saw. Downloads write below a scratch folder made
// for each test and removed after it.
struct GetResult {
  Response response;
  std::optional<Error> error;
  bool onMainThread = false;
};

// progress keeps the reports in arrival order, and progressAfterCompletion is set when one arrives
// behind the completion.
struct DownloadResult {
  Response response;
  std::filesystem::path file;
  std::optional<Error> error;
  std::vector<Progress> progress;
  bool progressAfterCompletion = false;
};

// A file that cannot be opened reads as an empty string, so comparing with a non-empty body then
// fails as it should.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each step moves 7 letters on, giving a, h, o, v, c, and the text repeats every 26 bytes. A lost
// block of 1024 bytes shifts the rest by 10 letters, so missing or swapped chunks show up in a
// comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy of the environment must not carry our loopback requests elsewhere.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
    ASSERT_TRUE(server.ok()) << "the HTTPS peer did not start";
    client = createCurlClient();
    // mkdtemp overwrites the X characters in place, which is why it gets a writable string and why
    // scratch is set only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pivra-http-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    scratch = tmpl;
  }
  void TearDown() override {
    // The client goes first, before its download folder is deleted and before the server member is
    // destroyed. The error_code form keeps a failed removal from throwing.
    client.reset();
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }

  Request trusted(const std::string& url) {
    Request r;
    r.url = url;
    r.caFile = server.caFile().string();
    return r;
  }

  // wait limits how long the test pumps the loop and is separate from the idle limit of the
  // request. It has to be longer than the time in which the expected error can arise.
  GetResult get(Request r, std::chrono::milliseconds wait = 10s) {
    std::optional<GetResult> out;
    client->get(std::move(r), [&](const Response& resp, const std::optional<Error>& err) {
      out = GetResult{resp, err, dispatch::isMainThread()};
    });
    EXPECT_TRUE(test::runUntil([&] { return out.has_value(); }, wait));
    // Without an answer the caller gets a made-up Transport error, so its own checks can go on
    // without reading an empty optional.
    return out.value_or(GetResult{{}, Error{ErrorCode::Transport, "no answer"}});
  }

  DownloadResult download(Request r, const std::filesystem::path& folder, std::chrono::milliseconds wait = 20s) {
    auto out = std::make_shared<DownloadResult>();
    bool done = false;
    DownloadHandlers h;
    // done is set by the completion handler, so a report that finds it set has come too late. Such
    // a report is still stored as well.
    h.progress = [out, &done](const Progress& p) {
      if (done) out->progressAfterCompletion = true;
      out->progress.push_back(p);
    };
    h.completion = [out, &done](const Response& resp, const std::filesystem::path& file, const std::optional<Error>& err) {
      out->response = resp;
      out->file = file;
      out->error = err;
      done = true;
    };
    client->download(std::move(r), folder, std::move(h));
    EXPECT_TRUE(test::runUntil([&] { return done; }, wait));
    test::runFor(50ms);  // a report behind the completion would show now
    return *out;
  }

  test::HttpsTestServer server;
  ClientPtr client;
  std::filesystem::path scratch;
};

TEST(HttpUrls, QueryEncodingAndSchemes) {
  EXPECT_EQ(urlWithQuery("https://h/p", {{"modelName", "pivracast_mac_dunmo"}, {"fileType", "5"}}),
            "https://h/p?modelName=pivracast_mac_dunmo&fileType=5");
  // An existing query is extended with & and the fragment stays last. Names and values are escaped
  // byte by byte: a space becomes %20, and é, two bytes in UTF-8, becomes %C3%A9.
  EXPECT_EQ(urlWithQuery("https://h/p?a=1#frag", {{"b c", "d&e=f/é"}}), "https://h/p?a=1&b%20c=d%26e%3Df%2F%C3%A9#frag");
  EXPECT_EQ(urlWithQuery("https://h/p", {}), "https://h/p");
  // Only a percent sign with two hex digits is decoded; %zz and the cut-off %4 pass through
  // unchanged.
  EXPECT_EQ(percentDecode("a%2Fb%zz%4"), "a/b%zz%4");
  EXPECT_EQ(percentDecode(percentEncode("\x01 ü/..")), "\x01 ü/..");
  EXPECT_EQ(urlScheme("HTTPS://x"), "https");
  EXPECT_EQ(urlScheme("file:///etc/passwd"), "file");
  EXPECT_EQ(urlScheme("/no/scheme"), "");
  // A scheme must begin with a letter, so this counts as having none.
  EXPECT_EQ(urlScheme("1http://x"), "");
}

TEST_F(HttpClientTest, GetSendsHeadersAndHandsOverAnyContentTypeOnTheMainQueue) {
  server.setOtaReply(R"({"list":[]})");
  Request r = trusted(urlWithQuery(server.url("/apistore-web/a/softwareRelated/ota"), {{"modelName", "m"}}));
  r.headers = {{"Content-Type", "text/encode"}, {"X-Extra", "1"}};
  const GetResult res = get(r);
  ASSERT_FALSE(res.error) << res.error->message;
  EXPECT_TRUE(res.onMainThread);
  EXPECT_EQ(res.response.status, 200);
  EXPECT_EQ(res.response.body, R"({"list":[]})");
  // Header lookup ignores case. The JSON body arrives labelled text/html and must be handed over
  // all the same.
  EXPECT_EQ(res.response.header("CONTENT-TYPE"), "text/html");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req["path"], "/apistore-web/a/softwareRelated/ota");
  // The peer records the query as a list of values for each name, and header names in lower case.
  EXPECT_EQ(req["query"]["modelName"][0], "m");
  EXPECT_EQ(req["headers"]["content-type"], "text/encode");
  EXPECT_EQ(req["headers"]["x-extra"], "1");
}

TEST_F(HttpClientTest, StatusOutsideTwoHundredsIsAnErrorWithTheStatus) {
  const GetResult res = get(trusted(server.url("/status/503")));
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->code, ErrorCode::HttpStatus);
  EXPECT_EQ(res.error->status, 503);
}

TEST_F(HttpClientTest, UntrustedCertificateFailsWithoutTheCaFile) {
  // Built without trusted(), so the request carries no CA file for the peer's certificate.
  Request r;
  r.url = server.url("/status/200");
  const GetResult res = get(r);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->code, ErrorCode::Tls) << res.error->message;
  EXPECT_TRUE(server.requests().empty()) << "no request may be sent over an unverified connection";
}

TEST_F(HttpClientTest, SchemesOtherThanHttpsAreRefusedWhereAsked) {
  struct Case {
    std::string url;
    bool httpsOnly;
  } cases[] = {
      {"http://" + server.address() + ":" + std::to_string(server.port()) + "/status/200", true},
      {"file:///etc/hostname", true},
      {"file:///etc/hostname", false},
      {"ftp://" + server.address() + "/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The CA file is set even here, so a refusal cannot be put down to missing trust.
    Request r = trusted(c.url);
    // Plain http is tried with httpsOnly set, while file and ftp must be refused without it too.
    // The empty request list afterwards shows that the peer was not contacted.
    r.httpsOnly = c.httpsOnly;
    const GetResult res = get(r);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->code, ErrorCode::BadRequest) << res.error->message;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToFiveAndNeverToAnotherScheme) {
  server.addFile("small.bin", "hello");
  // The target is a URL inside a query value, so it has to be escaped to survive as one parameter.
  const std::string target = percentEncode(server.url("/files/small.bin"));
  {
    // /redirect/0 already redirects once, straight to the target, so /redirect/4 makes five hops
    // and /redirect/5 one too many.
    const GetResult res = get(trusted(server.url("/redirect/4?to=" + target)));  // five redirects
    ASSERT_FALSE(res.error) << res.error->message;
    EXPECT_EQ(res.response.body, "hello");
    EXPECT_EQ(res.response.effectiveUrl, server.url("/files/small.bin"));
  }
  {
    const GetResult res = get(trusted(server.url("/redirect/5?to=" + target)));  // six
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->code, ErrorCode::Transport) << res.error->message;
  }
  {
    // The first hop is https and passes the check on the request itself; the refusal has to come
    // from checking the redirect target. BadRequest rather than a connection error tells that the
    // scheme was the reason.
    Request r = trusted(server.url("/redirect/0?to=" + percentEncode("http://" + server.address() + ":1/x")));
    r.httpsOnly = true;
    const GetResult res = get(r);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->code, ErrorCode::BadRequest) << res.error->message;
  }
}

TEST_F(HttpClientTest, ABodyAboveTheLimitIsRefused) {
  server.addFile("big.bin", pattern(10000));
  Request r = trusted(server.url("/files/big.bin"));
  r.maxBodyBytes = 4096;
  const GetResult res = get(r);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->code, ErrorCode::TooLarge);
}

TEST_F(HttpClientTest, BodiesEndAtTheirAnnouncedLengthAndAtTheLimitAndLeaveNoFile) {
  const std::string body = pattern(100 * 1024);
  server.addFile("hundred.bin", body);
  // limit goes to maxFileBytes or maxBodyBytes depending on download, and an empty error means
  // that the whole body must arrive. The limit is inclusive: for the body of 102400 bytes, 102399
  // is refused and 102400 succeeds. The overlength cases keep the default limits, so there it is
  // the announced length that stops the transfer.
  struct Case {
    const char* name;
    std::string path;
    bool download;
    uint64_t limit;
    std::optional<ErrorCode> error;
  } cases[] = {
      {"a download that never ends", "/endless?chunk=16384", true, 512 * 1024, ErrorCode::TooLarge},
      {"a download beyond its length", "/files/hundred.bin?overlength=50000", true, kDefaultMaxFileBytes, ErrorCode::TooLarge},
      {"a download announced above the limit", "/files/hundred.bin", true, 100 * 1024 - 1, ErrorCode::TooLarge},
      {"a download without a length above the limit", "/files/hundred.bin?nolength=1&chunk=8192", true, 64 * 1024, ErrorCode::TooLarge},
      {"a download of exactly the limit", "/files/hundred.bin", true, 100 * 1024, std::nullopt},
      {"a reply beyond its length", "/files/hundred.bin?overlength=50000", false, kDefaultMaxBodyBytes, ErrorCode::TooLarge},
      {"a reply that never ends", "/endless?chunk=16384", false, 256 * 1024, ErrorCode::TooLarge},
      {"a reply of exactly the limit", "/files/hundred.bin", false, 100 * 1024, std::nullopt},
  };
  // All download cases share this folder, so a file left by one of them is noticed at once.
  const auto folder = scratch / "limits";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = trusted(server.url(c.path));
    if (c.download) {
      r.maxFileBytes = c.limit;
      const DownloadResult res = download(r, folder, 60s);
      // Fatal on purpose: the lines below read res.error wherever c.error is set, which needs both
      // to be present.
      ASSERT_EQ(res.error.has_value(), c.error.has_value()) << (res.error ? res.error->message : "");
      if (c.error) {
        EXPECT_EQ(res.error->code, *c.error) << res.error->message;
        EXPECT_TRUE(res.file.empty());
      } else {
        EXPECT_EQ(readAll(res.file), body);
        // A successful download leaves its file to the caller, so it is removed here before the
        // folder is checked for leftovers.
        std::filesystem::remove(res.file);
      }
      std::error_code ec;
      // is_empty returns false when it fails, for instance on a missing folder, so this also
      // requires that the folder was created.
      EXPECT_TRUE(std::filesystem::is_empty(folder, ec)) << "a partial file was left behind";
    } else {
      r.maxBodyBytes = c.limit;
      const GetResult res = get(r, 60s);
      ASSERT_EQ(res.error.has_value(), c.error.has_value()) << (res.error ? res.error->message : "");
      if (c.error) EXPECT_EQ(res.error->code, *c.error) << res.error->message;
      else EXPECT_EQ(res.response.body, body);
    }
  }
}

TEST_F(HttpClientTest, IdleLimitEndsASilentReplyAndASilentHandshake) {
  {
    Request r = trusted(server.url("/silent"));
    r.idleTimeout = 1000ms;
    const auto start = std::chrono::steady_clock::now();
    const GetResult res = get(r, 15s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->code, ErrorCode::Timeout) << res.error->message;
    // The lower bound, with 100 ms of slack, shows that the limit was really waited for; the upper
    // one shows that the idle limit of 1s ended the request, not some longer timeout.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 8s);
  }
  {
    // A listener that never accepts: TCP connects (the kernel's backlog), TLS never answers.
    const std::string addr = test::allocateLoopbackAddress();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Zeroed, so the port is 0 and bind lets the kernel choose a free one. getsockname reads it
    // back, in network byte order, for the URL.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Without listen the connection would be refused at once, and the error would not be a
    // timeout.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    Request r = trusted("https://" + addr + ":" + std::to_string(ntohs(sa.sin_port)) + "/x");
    r.idleTimeout = 1000ms;
    // The socket stays open until the request has ended, since closing it earlier could reset the
    // connection and give another error than Timeout.
    const GetResult res = get(r, 15s);
    ::close(fd);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->code, ErrorCode::Timeout) << res.error->message;
  }
}

TEST_F(HttpClientTest, ASteadyTransferLongerThanTheIdleLimitCompletes) {
  const std::string body = pattern(8 * 1024);
  server.addFile("steady.bin", body);
  // 8 chunks, 300 ms apart: about 2.4 s in all, never 1 s without a byte.
  Request r = trusted(server.url("/files/steady.bin?chunk=1024&pause=300"));
  // The limit is shorter than the whole transfer but longer than each pause, so it must start
  // afresh whenever data arrives.
  r.idleTimeout = 1000ms;
  const DownloadResult res = download(r, scratch / "steady");
  ASSERT_FALSE(res.error) << res.error->message;
  EXPECT_EQ(readAll(res.file), body);
}

TEST_F(HttpClientTest, DownloadWithLengthReportsProgressInOrderThenTheFile) {
  const std::string body = pattern(256 * 1024);
  server.addFile("app.deb", body);
  const auto folder = scratch / "Download";
  // The body goes out as 16 chunks of 16384 bytes with short pauses, which gives the client room
  // to report more than once.
  const DownloadResult res = download(trusted(server.url("/files/app.deb?chunk=16384&pause=5")), folder);
  ASSERT_FALSE(res.error) << res.error->message;
  EXPECT_EQ(res.file.parent_path(), folder);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(res.file.filename().string().rfind(kTemporaryDownloadPrefix, 0), 0u) << res.file;
  EXPECT_EQ(readAll(res.file), body);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone. The
  // folder did not exist before, so the client created it with this mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_FALSE(res.progress.empty());
  // Starts below zero so that a first report of 0 bytes passes. Equal values in a row are allowed,
  // falling ones are not.
  int64_t last = -1;
  for (const auto& p : res.progress) {
    EXPECT_EQ(p.total, static_cast<int64_t>(body.size()));
    EXPECT_GE(p.completed, last);
    last = p.completed;
  }
  EXPECT_FALSE(res.progressAfterCompletion);
}

TEST_F(HttpClientTest, DownloadWithoutLengthHasNoTotal) {
  const std::string body = pattern(64 * 1024);
  server.addFile("nolength.bin", body);
  const DownloadResult res = download(trusted(server.url("/files/nolength.bin?nolength=1&chunk=8192&pause=5")), scratch);
  ASSERT_FALSE(res.error) << res.error->message;
  EXPECT_EQ(readAll(res.file), body);
  ASSERT_FALSE(res.progress.empty());
  // A total of -1 stands for a length the server did not announce.
  for (const auto& p : res.progress) EXPECT_EQ(p.total, -1);
}

TEST_F(HttpClientTest, FailedAndCancelledDownloadsLeaveNoFile) {
  const auto folder = scratch / "failed";
  {
    // The body of an error reply must not end up as a downloaded file.
    const DownloadResult res = download(trusted(server.url("/files/missing.bin")), folder);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->code, ErrorCode::HttpStatus);
    EXPECT_EQ(res.error->status, 404);
    EXPECT_TRUE(res.file.empty());
  }
  {
    server.addFile("stall.bin", pattern(64 * 1024));
    std::optional<Error> error;
    bool done = false;
    int reportsAfterCancel = 0;
    bool cancelled = false;
    DownloadHandlers h;
    // Captured by reference because it gets its value only when download() returns, after the
    // handlers have been handed over.
    TaskPtr task;
    h.progress = [&](const Progress& p) {
      if (cancelled) ++reportsAfterCancel;
      // Cancels from inside a progress report, once some bytes have arrived and the transfer has
      // therefore begun. Any report after that is counted and must not occur.
      if (p.completed > 0 && !cancelled) {
        cancelled = true;
        task->cancel();
      }
    };
    h.completion = [&](const Response&, const std::filesystem::path& f, const std::optional<Error>& e) {
      error = e;
      // done here records that the completion came without a file path, not merely that it came.
      done = f.empty();
    };
    // The peer stalls partway, so the cancel meets an unfinished transfer instead of one that has
    // already completed.
    task = client->download(trusted(server.url("/files/stall.bin?chunk=1024&stall=5000")), folder, h);
    ASSERT_TRUE(test::runUntil([&] { return error.has_value(); }, 10s));
    EXPECT_EQ(error->code, ErrorCode::Cancelled);
    EXPECT_TRUE(done);
    EXPECT_EQ(reportsAfterCancel, 0);
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(folder, ec)) << "a temporary file was left behind";
}

}  // namespace
