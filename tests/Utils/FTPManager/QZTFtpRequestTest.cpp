// The FTP client against the scripted FTP server on loopback: the login and upload dialogue,
// replies split and joined over reads, banners, refusals, silence (with short time-outs), closes
// and failures after the data, resumed uploads, cancel, and what never reaches the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "Utils/FTPManager/QZTFtpRequest.h"
#include "Utils/FTPManager/ftp_test_support.h"
#include "platform/log/log.h"
#include "support/capture_sink.h"
#include "support/ftp/FakeFtpServer.h"

namespace pivra::ftp {
namespace {

using namespace std::chrono_literals;
using test::ftp::Answer;
using test::ftp::FakeFtpServer;
using testing::Outcome;
using testing::pattern;
using testing::ScratchFolder;

// The log tests search for the beginning "s3cr" instead of the whole password, so that a part of
// it is found too. A new value here has to keep that beginning, or those checks pass without
// testing anything.
constexpr const char* kPassword = "s3cr:et-Pw9";

// Where the server answers, waits a loaded machine meets; where it stays silent, short ones, so
// the silence is found in a fraction of a second.
FtpTimeouts generousWaits() { return {std::chrono::seconds(20), std::chrono::seconds(20)}; }
FtpTimeouts shortWaits() { return {std::chrono::milliseconds(700), std::chrono::milliseconds(700)}; }
// A row that expects the time-out has to sit the wait out, so it gets 700 ms. With the other codes
// a wait that ends early would be a false failure, so they get 20 s.
FtpTimeouts waitsFor(int64_t expectedCode) { return expectedCode == FtpErrorTimeout ? shortWaits() : generousWaits(); }

// Each test gets a fresh server and folder. The tests hold client and Outcome as locals, so both
// are gone before the fixture's server is destroyed.
class FtpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<QZTFtpRequest> client(FtpTimeouts t = generousWaits()) {
    auto c = QZTFtpRequest::create(t);
    c->setFtpUser("sim");
    c->setFtpPassword(kPassword);
    return c;
  }
  // Gives "address:port/dir/file". The client splits it again: the directory goes out with CWD and
  // the bare file name with STOR.
  std::string serverPath(const std::string& file, const std::string& dir = "/inbox") const {
    return server.address() + ":" + std::to_string(server.port()) + dir + "/" + file;
  }
  // One upload of `bytes` under `name`; waits for its completion.
  void upload(QZTFtpRequest& c, Outcome& o, const std::string& name, const std::string& bytes, bool resume = false) {
    // The counter gives each upload a local file of its own, so a second upload in a test does not
    // rewrite the first one's source.
    c.setLocalPath(folder.write("local-" + std::to_string(++files), bytes).string());
    c.setServersPath(serverPath(name));
    c.uploadProgressComplete(resume, o.progress(), o.complete());
    // A failed ASSERT leaves this helper but not the test, so callers still check the code
    // themselves.
    ASSERT_TRUE(o.waitForCompletions(1));
  }
  std::vector<std::string> verbsAfterLogin() const {
    auto v = server.verbs();
    v.erase(std::remove_if(v.begin(), v.end(), [](const std::string& x) { return x == "USER" || x == "PASS"; }),
            v.end());
    return v;
  }

  FakeFtpServer server;
  ScratchFolder folder;
  int files = 0;
};

TEST_F(FtpClientTest, UploadsTheFileOverTheWholeDialogue) {
  // Created before the client, so that the login lines are captured as well.
  test::CaptureSink sink;
  auto c = client();
  Outcome o;
  const std::string bytes = pattern(300000);
  upload(*c, o, "report.pdf", bytes);
  EXPECT_EQ(o.onlyCode(), 0);
  // The exact list also proves what is absent: without resume no SIZE is asked, and no command
  // comes between the login and CWD.
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"USER sim", std::string("PASS ") + kPassword, "CWD /inbox/",
                                                         "TYPE I", "PASV", "STOR report.pdf"}));
  ASSERT_EQ(server.uploads().size(), 1u);
  EXPECT_TRUE(server.uploads()[0].complete);
  EXPECT_EQ(server.file("report.pdf"), bytes);

  const auto progress = o.progressReports();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, bytes.size());
  EXPECT_FLOAT_EQ(progress.back().second, 1.0f);
  // The reports are pairs of bytes and fraction, compared by bytes first, so sorted means that the
  // progress never goes back.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_TRUE(c->isLogin());
  EXPECT_EQ(c->serversPath(), serverPath("report.pdf"));

  // PASS is handed to the log without its argument, and no line anywhere holds the password.
  pivra::log::flush();
  EXPECT_TRUE(sink.contains("PASS"));
  EXPECT_FALSE(sink.contains("PASS ******")) << "the client must not rely on the sink's mask";
  EXPECT_EQ(sink.all().find("s3cr"), std::string::npos);

  // The second upload to the same server reuses the logged-in connection.
  Outcome o2;
  upload(*c, o2, "second.txt", "hello");
  EXPECT_EQ(o2.onlyCode(), 0);
  EXPECT_EQ(server.connectionCount(), 1);
  EXPECT_EQ(server.file("second.txt"), "hello");
}

// Replies may arrive cut at any byte, so the client has to gather lines before it judges them. The
// server's own refusal codes come through as they are, while silence and a closed connection give
// the client's own error codes.
TEST_F(FtpClientTest, WelcomeAndLoginReplies) {
  struct Row {
    const char* name;
    Answer welcome;
    // Without a value the server gives its usual answer to PASS.
    std::optional<Answer> pass;
    int64_t code;  // of the one completion; 0: success
  };
  // In the banner row the three pieces join to "220-Welcome", "220-rules: be nice" and "220
  // ready". The "-" after the code marks a line with more to follow, and the space ends the reply,
  // so USER may go out only after the third line.
  const std::vector<Row> rows{
      {"welcome split inside its code", Answer::pieces({"2", "20 Split welcome\r\n"}), {}, 0},
      {"multi-line banner over several reads",
       Answer::pieces({"220-Welcome\r\n220-", "rules: be nice\r\n2", "20 ready\r\n"}), {}, 0},
      {"120 before the welcome", Answer::text("120 Ready in a moment\r\n").then(Answer::text("220 ready\r\n").after(50ms)), {}, 0},
      {"a first line without a code", Answer::text("hello stranger\r\n"), {}, 0},
      {"welcome and a stray line joined", Answer::text("220 ready\r\n220 and again\r\n"), {}, 0},
      {"230- lines before the final 230", Answer::text("220 ready\r\n"),
       Answer::pieces({"230-Welcome back\r\n230-You have", " mail\r\n230 ", "Logged in\r\n"}), 0},
      {"421 instead of a welcome", Answer::text("421 Too many users\r\n"), {}, 421},
      {"530 to PASS", Answer::text("220 ready\r\n"), Answer::text("530 Login incorrect.\r\n"), 530},
      {"530 multi-line", Answer::text("220 ready\r\n"), Answer::text("530-Login incorrect.\r\n530 Goodbye\r\n"), 530},
      {"no welcome at all", Answer::silence(), {}, FtpErrorTimeout},
      {"closed before the welcome", Answer::close(), {}, FtpErrorConnect},
      {"PASS unanswered", Answer::text("220 ready\r\n"), Answer::silence(), FtpErrorTimeout},
      {"closed after PASS", Answer::text("220 ready\r\n"), Answer::close(), FtpErrorConnect},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A server for each row keeps a scripted answer or an open connection from reaching the next
    // row.
    FakeFtpServer own;
    own.setWelcome(row.welcome);
    if (row.pass) own.answerNext("PASS", *row.pass);
    auto c = client(waitsFor(row.code));
    Outcome o;
    c->setLocalPath(folder.write("w", "data").string());
    c->setServersPath(own.address() + ":" + std::to_string(own.port()) + "/f.bin");
    c->uploadProgressComplete(false, o.progress(), o.complete());
    ASSERT_TRUE(o.waitForCompletions(1));
    std::this_thread::sleep_for(100ms);  // a second completion would come now
    EXPECT_EQ(o.onlyCode(), row.code);
    // A refused, silent or closed login must not leave the client believing that it is logged in.
    EXPECT_EQ(c->isLogin(), row.code == 0);
    if (row.code == 0) {
      EXPECT_EQ(own.file("f.bin"), "data");
    }
    if (row.code == 530) {
      ASSERT_FALSE(o.completions().empty());
      // The caller gets the server's words along with the code, also when they stand in the first
      // line of a multi-line reply.
      EXPECT_NE(o.completions()[0]->text.find("Login incorrect"), std::string::npos);
    }
  }
}

TEST_F(FtpClientTest, RefusedLoginLogsInAgainAtTheNextUpload) {
  // The script covers one PASS, so the second login meets the server's usual answer.
  server.answerNext("PASS", Answer::text("530 Login incorrect.\r\n"));
  auto c = client();
  Outcome o1;
  upload(*c, o1, "a.txt", "one");
  EXPECT_EQ(o1.onlyCode(), 530);
  Outcome o2;
  upload(*c, o2, "a.txt", "two");
  EXPECT_EQ(o2.onlyCode(), 0);
  // The second connection shows that the refused one was not used again.
  EXPECT_EQ(server.connectionCount(), 2);
  EXPECT_EQ(server.file("a.txt"), "two");
}

TEST_F(FtpClientTest, NewCredentialsOrServerLogInAgain) {
  auto c = client();
  Outcome o1;
  upload(*c, o1, "a.txt", "one");
  ASSERT_EQ(o1.onlyCode(), 0);
  // Set while the client is still logged in: the open connection belongs to the old password and
  // must not serve the next upload.
  c->setFtpPassword("another-pass");
  Outcome o2;
  upload(*c, o2, "b.txt", "two");
  EXPECT_EQ(o2.onlyCode(), 0);
  EXPECT_EQ(server.connectionCount(), 2);
  // The first upload took six commands, USER, PASS, CWD, TYPE, PASV and STOR, at indexes 0 to 5.
  // Index 6 is therefore the first command after the change, and a QUIT sent in between would
  // shift it.
  EXPECT_EQ(server.commands()[6], "USER sim") << "a fresh login with the new password";
  EXPECT_EQ(server.commands()[7], "PASS another-pass");

  // The credentials stay the same here, so the changed address and port alone must lead to a new
  // login.
  FakeFtpServer other;
  c->setLocalPath(folder.write("c", "three").string());
  c->setServersPath(other.address() + ":" + std::to_string(other.port()) + "/c.txt");
  Outcome o3;
  c->uploadProgressComplete(false, o3.progress(), o3.complete());
  ASSERT_TRUE(o3.waitForCompletions(1));
  EXPECT_EQ(o3.onlyCode(), 0);
  EXPECT_EQ(other.file("c.txt"), "three");
}

TEST_F(FtpClientTest, RepliesToCommandsAndTheTransfer) {
  struct Row {
    const char* name;
    // Prepares the row's server before the client connects.
    std::function<void(FakeFtpServer&)> script;
    int64_t code;
    size_t size = 2'000'000;
  };
  const std::vector<Row> rows{
      {"CWD refused", [](FakeFtpServer& s) { s.answerNext("CWD", Answer::text("550 No such directory\r\n")); }, 550},
      {"CWD unanswered", [](FakeFtpServer& s) { s.answerNext("CWD", Answer::silence()); }, FtpErrorTimeout},
      {"closed instead of the CWD reply", [](FakeFtpServer& s) { s.answerNext("CWD", Answer::close()); }, FtpErrorConnect},
      {"TYPE split and a late line", [](FakeFtpServer& s) { s.answerNext("TYPE", Answer::pieces({"20", "0 ok\r\n"})); }, 0},
      {"PASV with five numbers",
       [](FakeFtpServer& s) { s.answerNext("PASV", Answer::text("227 Entering Passive Mode (127,0,0,1,8)\r\n")); },
       FtpErrorBadReply},
      {"PASV with a number above 255",
       [](FakeFtpServer& s) { s.answerNext("PASV", Answer::text("227 Entering Passive Mode (127,0,0,300,8,1)\r\n")); },
       FtpErrorBadReply},
      {"STOR refused", [](FakeFtpServer& s) { s.answerNext("STOR", Answer::text("553 Not allowed\r\n")); }, 553},
      {"STOR unanswered", [](FakeFtpServer& s) { s.answerNext("STOR", Answer::silence()); }, FtpErrorTimeout},
      {"125 before the data", [](FakeFtpServer& s) { s.answerNext("STOR", Answer::text("125 Data connection already open\r\n")); }, 0},
      {"552 after the data", [](FakeFtpServer& s) { s.finalNext(Answer::text("552 Quota exceeded\r\n")); }, 552},
      {"451 after the data, multi-line",
       [](FakeFtpServer& s) { s.finalNext(Answer::pieces({"451-Local error\r\n", "451 in processing\r\n"})); }, 451},
      {"no final reply", [](FakeFtpServer& s) { s.finalNext(Answer::silence()); }, FtpErrorTimeout},
      {"closed instead of the final reply", [](FakeFtpServer& s) { s.finalNext(Answer::close()); }, FtpErrorConnect},
      {"the data connection cut halfway", [](FakeFtpServer& s) { s.cutNextDataAfter(100000); }, 426},
      {"cut, then a success reply all the same",
       [](FakeFtpServer& s) {
         // The row sends 40 MB, far more than socket buffers usually hold, so the client still has
         // bytes left when the server cuts after 100000. The 226 that follows must not turn the
         // broken transfer into a success.
         s.cutNextDataAfter(100000);
         s.finalNext(Answer::text("226 ok\r\n"));
       },
       FtpErrorTransferInterrupted, 40'000'000},
      {"250 as the final reply", [](FakeFtpServer& s) { s.finalNext(Answer::text("250 Done\r\n")); }, 0},
      {"a PASV address that is not the server's",
       [](FakeFtpServer& s) { s.setPassiveAddress("10.99.1.2"); }, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bytes = pattern(row.size, 7);
    FakeFtpServer own;
    row.script(own);
    auto c = client(waitsFor(row.code));
    Outcome o;
    c->setLocalPath(folder.write("r", bytes).string());
    c->setServersPath(own.address() + ":" + std::to_string(own.port()) + "/d/f.bin");
    c->uploadProgressComplete(false, o.progress(), o.complete());
    ASSERT_TRUE(o.waitForCompletions(1));
    // Leaves time for a wrong second completion, which onlyCode() would then show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(o.onlyCode(), row.code);
    if (row.code == 0) {
      EXPECT_EQ(own.file("f.bin"), bytes);
      EXPECT_TRUE(c->isLogin()) << "kept for the next upload";
    } else {
      EXPECT_FALSE(c->isLogin()) << "a failure leaves nothing half-done for the next upload";
    }
    if (row.code == FtpErrorBadReply) {
      // A bad PASV reply has to be refused before any connection is tried with its numbers.
      EXPECT_EQ(own.dataConnectionCount(), 0);
    }
  }
}

TEST_F(FtpClientTest, AJoinedPreliminaryAndFinalReplyForAnEmptyFile) {
  // Both replies can arrive in one read. The client has to keep the 226 line until it waits for
  // the final reply, or it would wait for a line that has already come.
  server.answerNext("STOR", Answer::text("150 ok\r\n226 done\r\n"));
  auto c = client();
  Outcome o;
  upload(*c, o, "empty.txt", "");
  EXPECT_EQ(o.onlyCode(), 0);
  ASSERT_FALSE(o.progressReports().empty());
  // With a size of 0 the fraction cannot come from a division, yet the last report still has to
  // say complete.
  EXPECT_FLOAT_EQ(o.progressReports().back().second, 1.0f);
}

TEST_F(FtpClientTest, KeepsWhatASlowServerCannotTakeYet) {
  // The server reads nothing for a while: the client's writes meet a full socket, take part of
  // a chunk or nothing, and the rest must still go out, in order.
  server.setDataReadPause(400ms);
  // The 5 s wait is well above the 400 ms pause, so the full socket alone must not end the upload.
  auto c = client({std::chrono::seconds(5), std::chrono::seconds(5)});
  Outcome o;
  const std::string bytes = pattern(12'000'000, 3);
  upload(*c, o, "big.bin", bytes);
  EXPECT_EQ(o.onlyCode(), 0);
  const auto got = server.file("big.bin");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), bytes.size());
  // Compared as a bool, so that a failure does not print 12 MB; the size check before it already
  // tells a lost part from a wrong order.
  EXPECT_TRUE(*got == bytes);
}

TEST_F(FtpClientTest, ATransferThatStopsMovingTimesOut) {
  // The server reads nothing for far longer than the wait: once the socket is full no byte moves.
  constexpr auto kPause = 40s;
  server.setDataReadPause(kPause);
  auto c = client(shortWaits());
  Outcome o;
  // 24 MB is more than the socket buffers are expected to take; a file that fits in them would be
  // sent in full, and the stall would not be met during the transfer.
  c->setLocalPath(folder.write("stall", pattern(24'000'000, 5)).string());
  c->setServersPath(serverPath("stall.bin"));
  const auto start = std::chrono::steady_clock::now();
  c->uploadProgressComplete(false, o.progress(), o.complete());
  // This limit of 30 s is below the server's pause of 40 s, so a completion within it cannot come
  // from the server reading on.
  ASSERT_TRUE(o.waitForCompletions(1, 30s));
  EXPECT_EQ(o.onlyCode(), FtpErrorTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPause) << "not left hanging until the server reads";
  EXPECT_TRUE(server.uploads().empty()) << "the server had not read on yet";
}

TEST_F(FtpClientTest, PreliminaryRepliesDoNotExtendAWait) {
  // A hostile server repeats "150" or "125" every 200 ms for 12 s while it reads nothing, or in
  // place of its final reply: each wait keeps its one deadline and ends with the time-out.
  // Only bytes that move on the data connection give the transfer more time.
  auto flood = [](const char* line) { return Answer::pieces(std::vector<std::string>(60, line), 200ms); };
  struct Row {
    const char* name;
    std::function<void(FakeFtpServer&)> script;
    size_t size;
    std::chrono::milliseconds timeout;  // the client's wait for a reply
    int64_t code;
    // The upper limit for the completion. The 6 s of the flood rows lie between the client's wait
    // of 1 s and the 12 s of the flood, so a client that starts its wait anew at each line misses
    // the limit.
    std::chrono::milliseconds within;
  };
  const std::vector<Row> rows{
      {"150 again and again, the data never read",
       [&](FakeFtpServer& s) { s.answerNext("STOR", flood("150 Opening BINARY mode data connection\r\n")); },
       24'000'000, 1000ms, FtpErrorTimeout, 6000ms},
      {"125 again and again, the data never read",
       [&](FakeFtpServer& s) { s.answerNext("STOR", flood("125 Data connection already open\r\n")); }, 24'000'000,
       1000ms, FtpErrorTimeout, 6000ms},
      {"150 again and again in place of the final reply",
       [&](FakeFtpServer& s) { s.finalNext(flood("150 Still storing\r\n").then(Answer::text("226 Transfer complete\r\n"))); },
       300'000, 1000ms, FtpErrorTimeout, 6000ms},
      // At most 1.6 MB/s, so at least 10 s for the file: many times what the socket buffers hold
      // goes while the client waits, and what waits in them at its end is read within one wait.
      // The wait is long enough for a loaded machine's stall of the server.
      {"a transfer that keeps moving for longer than the wait",
       [](FakeFtpServer& s) { s.setDataThrottle(64 * 1024, 40ms); }, 16'000'000, 8000ms, 0, 90000ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bytes = pattern(row.size, 13);
    FakeFtpServer own;
    row.script(own);
    auto c = client({row.timeout, row.timeout});
    Outcome o;
    c->setLocalPath(folder.write("flood", bytes).string());
    c->setServersPath(own.address() + ":" + std::to_string(own.port()) + "/d/f.bin");
    const auto start = std::chrono::steady_clock::now();
    c->uploadProgressComplete(false, o.progress(), o.complete());
    if (!o.waitForCompletions(1, row.within)) {
      // Does not end the test, so the remaining rows still run.
      ADD_FAILURE() << "still waiting after " << row.within.count() << " ms";
      c->quit();  // no report may reach `o` once the row is over
      continue;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.onlyCode(), row.code);
    if (row.code == 0) {
      const auto got = own.file("f.bin");
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size(), bytes.size());
      EXPECT_TRUE(*got == bytes);
      // 64 KiB every 40 ms is about 1.6 MB/s, so 16 MB take nearly 10 s against a wait of 8 s. The
      // margin is small: a smaller file, a faster throttle or a longer wait would make this check
      // fail.
      EXPECT_GT(took, row.timeout) << "the file took longer than one wait, so the moving bytes gave it more";
    } else {
      EXPECT_FALSE(c->isLogin());
    }
  }
}

TEST_F(FtpClientTest, ResumesOnlyATrueBeginningOfTheFile) {
  const std::string bytes = pattern(500000, 11);
  struct Row {
    const char* name;
    // No value means that the file does not exist, which is not the same as the empty string, a
    // file of 0 bytes.
    std::optional<std::string> remote;  // what the server holds before
    std::string sizeReply;              // empty: the server's own answer
    const char* command;                // STOR or APPE
  };
  // APPE is expected where the server holds more than nothing and less than the whole: 200000 of
  // 500000 bytes. With 0, 500000 or 700000 bytes there, or no usable size, the upload starts over
  // with STOR. The rows of equal and larger size hold other bytes, so the final comparison shows
  // that they were replaced.
  const std::vector<Row> rows{
      {"half there: the rest is appended", bytes.substr(0, 200000), "", "APPE"},
      {"nothing there (550)", std::nullopt, "", "STOR"},
      {"an empty file there", std::string(), "", "STOR"},
      {"the same size there", pattern(500000, 99), "", "STOR"},
      {"a larger file there", pattern(700000, 99), "", "STOR"},
      {"a size that is no number", std::nullopt, "213 unknown\r\n", "STOR"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeFtpServer own;
    if (row.remote) own.setFile("f.bin", *row.remote);
    if (!row.sizeReply.empty()) own.answerNext("SIZE", Answer::text(row.sizeReply));
    auto c = client();
    Outcome o;
    c->setLocalPath(folder.write("s", bytes).string());
    c->setServersPath(own.address() + ":" + std::to_string(own.port()) + "/f.bin");
    c->uploadProgressComplete(true, o.progress(), o.complete());
    ASSERT_TRUE(o.waitForCompletions(1));
    EXPECT_EQ(o.onlyCode(), 0);
    auto v = own.verbs();
    // SIZE has to follow TYPE, because the size a server reports can depend on the transfer type,
    // and it has to precede the choice between STOR and APPE.
    EXPECT_EQ(v, (std::vector<std::string>{"USER", "PASS", "CWD", "TYPE", "SIZE", "PASV", row.command}));
    EXPECT_EQ(own.file("f.bin"), bytes);
    ASSERT_EQ(own.uploads().size(), 1u);
    const size_t sent = own.uploads()[0].bytes.size();
    // What came over this data connection, not the whole file: 500000 - 200000 = 300000 bytes
    // after a resume.
    EXPECT_EQ(sent, std::string(row.command) == "APPE" ? 300000u : bytes.size());
    if (std::string(row.command) == "APPE") {
      // The bytes already on the server count as done, so the first report starts at 200000 /
      // 500000 = 0.4 or above.
      EXPECT_GE(o.progressReports().front().second, 0.4f);
    }
  }
}

TEST_F(FtpClientTest, CancelSendsQuitAndReportsNothing) {
  // Slows the server down, so that the cancel falls into a running transfer and not after its end.
  server.setDataReadPause(200ms);
  auto c = client({std::chrono::seconds(5), std::chrono::seconds(5)});
  Outcome o;
  std::atomic<bool> quitSent{false};
  o.setOnProgress([&](uint64_t done, float) {
    // Calls quit() from inside the client's own progress report, which must not block. The
    // exchange lets it through once, although later reports may pass the limit too.
    if (done > 1'000'000 && !quitSent.exchange(true)) c->quit();
  });
  c->setLocalPath(folder.write("q", pattern(20'000'000)).string());
  c->setServersPath(serverPath("big.bin"));
  c->uploadProgressComplete(false, o.progress(), o.complete());
  ASSERT_TRUE(server.waitForVerb("QUIT"));
  EXPECT_FALSE(o.waitForCompletions(1, 800ms)) << "a cancelled upload completes neither way";
  EXPECT_FALSE(c->isLogin());
  // The server's record of the upload is complete only once the data connection has ended, so wait
  // for it before reading the size.
  ASSERT_TRUE(server.waitForUploads(1));
  EXPECT_LT(server.uploads()[0].bytes.size(), 20'000'000u);

  // The next upload logs in anew and works.
  Outcome o2;
  upload(*c, o2, "after.txt", "after cancel");
  EXPECT_EQ(o2.onlyCode(), 0);
  // The cancelled connection counts as the first; it is not used again.
  EXPECT_EQ(server.connectionCount(), 2);
}

TEST_F(FtpClientTest, CancelWhileWaitingForAReply) {
  server.answerNext("CWD", Answer::silence());
  auto c = client({std::chrono::seconds(5), std::chrono::seconds(5)});
  Outcome o;
  c->setLocalPath(folder.write("q", "x").string());
  c->setServersPath(serverPath("x.bin"));
  c->uploadProgressComplete(false, o.progress(), o.complete());
  // Once the server has seen CWD, which it leaves unanswered, the quit() meets a client that waits
  // for a reply and not one that is still logging in.
  ASSERT_TRUE(server.waitForVerb("CWD"));
  c->quit();
  ASSERT_TRUE(server.waitForVerb("QUIT"));
  // These 500 ms end long before the client's 5 s wait, so a completion seen here would come from
  // the cancel and not from a time-out.
  EXPECT_FALSE(o.waitForCompletions(1, 500ms));
}

// FTP ends a command at the line break, so "pw\r\nDELE x" would reach the server as two commands,
// PASS pw and DELE x. The client has to refuse such values before it connects.
TEST_F(FtpClientTest, RefusesArgumentsThatWouldEndTheLine) {
  struct Row {
    const char* name;
    std::string user, password, file;
  };
  // The name with the NUL passes its length of 7, or the string would end after "a" and be a valid
  // name.
  const std::vector<Row> rows{
      {"CR LF in the password", "sim", "pw\r\nDELE x", "a.txt"},
      {"LF in the user", "sim\nDELE x", "pw", "a.txt"},
      {"NUL in the file name", "sim", "pw", std::string("a\0b.txt", 7)},
      {"CR LF in the file name", "sim", "pw", "a\r\nDELE b.txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeFtpServer own;
    // Made without the fixture's client(), because each row brings its own user and password.
    auto c = QZTFtpRequest::create();
    c->setFtpUser(row.user);
    c->setFtpPassword(row.password);
    c->setLocalPath(folder.write("a", "x").string());
    c->setServersPath(own.address() + ":" + std::to_string(own.port()) + "/d/" + row.file);
    Outcome o;
    c->uploadProgressComplete(false, o.progress(), o.complete());
    ASSERT_TRUE(o.waitForCompletions(1));
    EXPECT_EQ(o.onlyCode(), FtpErrorInvalidArgument);
    EXPECT_EQ(own.connectionCount(), 0) << "nothing is sent";
  }
}

TEST_F(FtpClientTest, UnusablePathOrFileFailsAtOnce) {
  auto c = client();
  Outcome o1;
  c->setLocalPath(folder.write("x", "x").string());
  c->setServersPath(server.address() + ":0/x.bin");
  // Port 0 cannot be connected to, so the path is not kept. The upload that follows still has to
  // report through its completion.
  EXPECT_EQ(c->serversPath(), "");
  c->uploadProgressComplete(false, o1.progress(), o1.complete());
  ASSERT_TRUE(o1.waitForCompletions(1));
  EXPECT_EQ(o1.onlyCode(), FtpErrorInvalidArgument);

  Outcome o2;
  c->setLocalPath((folder.dir() / "missing").string());
  c->setServersPath(serverPath("x.bin"));
  c->uploadProgressComplete(false, o2.progress(), o2.complete());
  ASSERT_TRUE(o2.waitForCompletions(1));
  EXPECT_EQ(o2.onlyCode(), FtpErrorLocalFile);
  // The missing local file has to be noticed before connecting; opening it only after the login
  // would leave a connection here.
  EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(FtpClientTest, APasswordTheServerEchoesIsScrubbed) {
  // The reply text goes both to the caller and to the log, so the password has to be taken out on
  // both ways. The words around it must stay, since they tell the user what went wrong.
  server.answerNext("PASS", Answer::text(std::string("530 Wrong password ") + kPassword + "\r\n"));
  test::CaptureSink sink;
  auto c = client();
  Outcome o;
  upload(*c, o, "a.txt", "x");
  ASSERT_EQ(o.onlyCode(), 530);
  EXPECT_EQ(o.completions()[0]->text.find("s3cr"), std::string::npos);
  EXPECT_NE(o.completions()[0]->text.find("Wrong password"), std::string::npos);
  // The lines have to reach the sink before it is searched, or a missing password would prove
  // nothing.
  pivra::log::flush();
  EXPECT_EQ(sink.all().find("s3cr"), std::string::npos);
}

}  // namespace
}  // namespace pivra::ftp
