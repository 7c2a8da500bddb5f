#include <gtest/gtest.h>
#include <sys/stat.h>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "platform/log/log.h"
#include "support/capture_sink.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pivra::log::RollingRule;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "pivra-log-test-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The log files in a folder, oldest first (the name carries the creation time).
std::vector<fs::path> logFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".log") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string allText(const fs::path& dir) {
  std::string s;
  for (const auto& f : logFiles(dir)) s += readFile(f);
  return s;
}

// 2026-12-15 16:05:07.089 UTC
const std::chrono::system_clock::time_point kStart =
    std::chrono::system_clock::from_time_t(1797350707) + std::chrono::milliseconds(89);

struct FakeClock {
  std::shared_ptr<std::chrono::system_clock::time_point> t =
      std::make_shared<std::chrono::system_clock::time_point>(kStart);
  pivra::log::WallClock fn() const {
    auto p = t;
    return [p] { return *p; };
  }
  void advance(std::chrono::milliseconds d) { *t += d; }
};

void write(const spdlog::sink_ptr& sink, const std::string& text, std::chrono::system_clock::time_point when) {
  spdlog::details::log_msg msg(when, spdlog::source_loc{"f.cpp", 1, "fn"}, "pivra", spdlog::level::info,
                               spdlog::string_view_t(text.data(), text.size()));
  sink->log(msg);
}

TEST(Redact, PasswordLinesLoseTheirValue) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"password:xyz\r\n", "password:******\r\n"},
      {"password:s3cr:et", "password:******"},
      {"PassWord = hunter2\nnext: line", "PassWord = ******\nnext: line"},
      {"RTSP/1.0 200 OK\r\nhost:10.0.0.2\r\nport:21\r\nusername:u\r\npassword:abc\r\ncurrentDirectory:/\r\n",
       "RTSP/1.0 200 OK\r\nhost:10.0.0.2\r\nport:21\r\nusername:u\r\npassword:******\r\ncurrentDirectory:/\r\n"},
      {"reply: password:abc", "reply: password:******"},         // key not at the line start
      {"ftpPassword=abc", "ftpPassword=******"},
      {"{\"password\": \"abc\"}", "{\"password\": ******"},
      {"PASS abc\r\n", "PASS ******\r\n"},
      {"password:\r\nx", "password:******\r\nx"},
      {"no secret here", "no secret here"},
      {"passwordless: yes", "passwordless: yes"},
      {"the password was wrong", "the password was wrong"},
      {"", ""},
      {"\r\n\r\n", "\r\n\r\n"},
      // The session's parser ends a line at CR LF only: a lone CR or LF is part of the value.
      {"password:abc\rLEAKCR\r\nport:21\r\n", "password:******\r\nport:21\r\n"},
      {"password:abc\nLEAKLF\r\nport:21", "password:******\r\nport:21"},
      {"user:u\npassword:abc\r\nport:21", "user:u\npassword:******\r\nport:21"},
      // Without CR LF a line ends at LF; a lone CR still does not end it.
      {"password=abc\rLEAK\nnext", "password=******\nnext"},
      {"password:abc\r", "password:******"},
  };
  for (const auto& c : cases) EXPECT_EQ(pivra::log::redact(c.in), c.out) << testing::PrintToString(c.in);
}

// Whatever reaches the log stays one line of plain text: a peer's line ends, terminal controls
// and bytes that are not UTF-8 are written as escapes; text of its own stays as it is.
TEST(Sanitize, ControlCharactersBecomeEscapesAndSecretsStayRedacted) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"plain text, 投屏 and \xF0\x9F\x98\x80", "plain text, 投屏 and \xF0\x9F\x98\x80"},
      {"Room\n2026/01/01 00:00:00:000  fake", "Room\\n2026/01/01 00:00:00:000  fake"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0bel\aesc\x1b[2Jdel\x7f", 19), "nul\\x00bel\\x07esc\\x1b[2Jdel\\x7f"},
      {"csi \xC2\x9B" "31m, nbsp \xC2\xA0", "csi \\u009b31m, nbsp \xC2\xA0"},
      {"bad \xFF, cut \xE6\x8A, overlong \xC0\xAF, surrogate \xED\xA0\x80",
       "bad \\xff, cut \\xe6\\x8a, overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
      {"host:h\r\npassword:s3cr:et\r\nport:21", "host:h\\r\\npassword:******\\r\\nport:21"},
      {"a back\\slash stays", "a back\\slash stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(pivra::log::sanitize(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Sanitize, AnEntryIsCutAfterItsLimitWithTheLengthOfTheRest) {
  const std::string fits(pivra::log::kMaxEntryBytes, 'a');
  EXPECT_EQ(pivra::log::sanitize(fits), fits);
  const std::string header(50'000, 'h');
  EXPECT_EQ(pivra::log::sanitize(header),
            std::string(pivra::log::kMaxEntryBytes, 'h') + "\u2026 (" + std::to_string(50'000 - pivra::log::kMaxEntryBytes) +
                " more bytes)");
  // Escapes count with their own length, and a cut never splits a character.
  const std::string garbage(10'000, '\x1b');
  const std::string cut = pivra::log::sanitize(garbage);
  EXPECT_LT(cut.size(), pivra::log::kMaxEntryBytes + 32);
  EXPECT_EQ(cut.find('\x1b'), std::string::npos);
  EXPECT_NE(cut.find(" more bytes)"), std::string::npos);
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "投";
  const std::string w = pivra::log::sanitize(wide);
  EXPECT_EQ(w.substr(0, w.find("\u2026")).size() % 3, 0u);
}

TEST(Throttle, TheFirstOfABurstPassesThenOnePerIntervalWithTheCountHeldBack) {
  std::chrono::nanoseconds now{0};
  pivra::log::Throttle t(10s, [&] { return now; });
  EXPECT_EQ(t.pass(), std::optional<uint64_t>(0));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(t.pass(), std::nullopt);
  now += 9s;
  EXPECT_EQ(t.pass(), std::nullopt);
  now += 1s;
  EXPECT_EQ(t.pass(), std::optional<uint64_t>(1001));
  now += 60s;
  EXPECT_EQ(t.pass(), std::optional<uint64_t>(0)) << "a new burst";
  EXPECT_EQ(pivra::log::heldBack(0), "");
  EXPECT_EQ(pivra::log::heldBack(1001), " (1001 more held back)");
}

TEST(Throttle, ABurstAllowanceLetsTheFirstFewOfAnIntervalPass) {
  std::chrono::nanoseconds now{0};
  pivra::log::Throttle t(10s, [&] { return now; }, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.pass(), std::optional<uint64_t>(0)) << i;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(t.pass(), std::nullopt);
  // While the flood goes on, one line an interval.
  now += 10s;
  EXPECT_EQ(t.pass(), std::optional<uint64_t>(1000));
  EXPECT_EQ(t.pass(), std::nullopt);
  now += 10s;
  EXPECT_EQ(t.pass(), std::optional<uint64_t>(1));
  // After an interval with nothing held back, the allowance again.
  now += 10s;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.pass(), std::optional<uint64_t>(0)) << i;
  EXPECT_EQ(t.pass(), std::nullopt);
}

TEST(RollingFile, NameAndLineFormat) {
  TempDir dir;
  FakeClock clock;
  auto sink = pivra::log::makeRollingFileSink(dir.path(), "pivracast", {}, clock.fn());
  write(sink, "hello", kStart);
  write(sink, "second line", kStart + 1001ms);
  auto files = logFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string(), "pivracast 2026-12-15--16-05-07-089.log");
  EXPECT_EQ(readFile(files[0]), "2026/12/15 16:05:07:089  hello\n2026/12/15 16:05:08:090  second line\n");
  // The fixed format wins over a pattern set on the sink.
  sink->set_pattern("[%l] %v");
  write(sink, "third", kStart);
  EXPECT_NE(readFile(files[0]).find("\n2026/12/15 16:05:07:089  third\n"), std::string::npos);
}

TEST(RollingFile, FolderAndFileArePrivate) {
  TempDir dir;
  const fs::path folder = dir.path() / "state" / "pivracast";
  const mode_t old = ::umask(0);  // modes must not depend on the caller's umask
  auto sink = pivra::log::makeRollingFileSink(folder, "pivracast", {}, FakeClock{}.fn());
  write(sink, "x", kStart);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto files = logFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RollingFile, RollsWhenAFileReachesTheSizeLimit) {
  TempDir dir;
  FakeClock clock;
  RollingRule rule;
  rule.maxFileSize = 100;
  auto sink = pivra::log::makeRollingFileSink(dir.path(), "p", rule, clock.fn());
  const std::string text(24, 'a');  // each line: 23 + 2 + 24 + 1 = 50 bytes
  for (int i = 0; i < 5; ++i) {
    write(sink, text, kStart);
    clock.advance(1ms);
  }
  // A file that has reached the limit exactly is done; the next line starts a new one.
  auto files = logFiles(dir.path());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(fs::file_size(files[0]), 100u);
  EXPECT_EQ(fs::file_size(files[1]), 100u);
  EXPECT_EQ(fs::file_size(files[2]), 50u);
  // Lines are never split across files.
  for (const auto& f : files) EXPECT_EQ(readFile(f).back(), '\n');
}

TEST(RollingFile, RollsWhenAFileIsADayOld) {
  TempDir dir;
  FakeClock clock;
  auto sink = pivra::log::makeRollingFileSink(dir.path(), "p", {}, clock.fn());
  write(sink, "first", kStart);
  clock.advance(std::chrono::milliseconds(86'400'000 - 1));
  write(sink, "still first file", kStart);
  EXPECT_EQ(logFiles(dir.path()).size(), 1u);
  clock.advance(1ms);
  write(sink, "new day", kStart);
  auto files = logFiles(dir.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].filename().string(), "p 2026-12-16--16-05-07-089.log");
  EXPECT_NE(readFile(files[1]).find("new day"), std::string::npos);
  EXPECT_EQ(readFile(files[0]).find("new day"), std::string::npos);
}

TEST(RollingFile, KeepsAtMostSevenFilesAndTheEighthRollRemovesTheOldest) {
  TempDir dir;
  FakeClock clock;
  auto sink = pivra::log::makeRollingFileSink(dir.path(), "p", {}, clock.fn());
  std::vector<std::string> names;
  for (int day = 0; day < 10; ++day) {
    write(sink, "day " + std::to_string(day), kStart);
    auto files = logFiles(dir.path());
    names.push_back(files.back().filename().string());
    EXPECT_EQ(files.size(), std::min(day + 1, 7)) << day;
    clock.advance(86400s);
  }
  auto files = logFiles(dir.path());
  ASSERT_EQ(files.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(files[i].filename().string(), names[i + 3]);
}

TEST(RollingFile, KeepsAtMostTheTotalSizeButAlwaysTheNewestFile) {
  TempDir dir;
  FakeClock clock;
  RollingRule rule;
  rule.maxFileSize = 1000;
  rule.maxTotal = 2500;
  auto sink = pivra::log::makeRollingFileSink(dir.path(), "p", rule, clock.fn());
  const std::string big(975, 'b');  // one line of 1001 bytes fills a file
  for (int i = 0; i < 5; ++i) {
    write(sink, big, kStart);
    clock.advance(1s);
  }
  // Each new file was empty when the old ones were counted: 1001 + 1001 fit, the third
  // older one would pass 2500, so two old ones and the newest stay.
  auto files = logFiles(dir.path());
  ASSERT_EQ(files.size(), 3u);
  write(sink, "small", kStart);  // a sixth file
  files = logFiles(dir.path());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_NE(readFile(files.back()).find("small"), std::string::npos);

  // A newest file bigger than the whole allowance is still kept.
  TempDir dir2;
  rule.maxTotal = 10;
  auto sink2 = pivra::log::makeRollingFileSink(dir2.path(), "p", rule, clock.fn());
  write(sink2, big, kStart);
  clock.advance(1s);
  write(sink2, big, kStart);
  files = logFiles(dir2.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]), 1001u);
}

TEST(RollingFile, ANewRunContinuesTheNewestFileUntilItIsDue) {
  TempDir dir;
  FakeClock clock;
  std::ofstream(dir.path() / "notes.txt") << "keep";
  {
    auto sink = pivra::log::makeRollingFileSink(dir.path(), "p", {}, clock.fn());
    write(sink, "run 1", kStart);
  }
  clock.advance(3600s);
  {
    auto sink = pivra::log::makeRollingFileSink(dir.path(), "p", {}, clock.fn());
    write(sink, "run 2", kStart);
  }
  ASSERT_EQ(logFiles(dir.path()).size(), 1u);
  clock.advance(86400s);
  {
    auto sink = pivra::log::makeRollingFileSink(dir.path(), "p", {}, clock.fn());
    write(sink, "run 3", kStart);
  }
  auto files = logFiles(dir.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(readFile(files[0]).find("run 2"), std::string::npos);
  EXPECT_NE(readFile(files[1]).find("run 3"), std::string::npos);
  // Files of other names in the folder are left alone.
  EXPECT_EQ(readFile(dir.path() / "notes.txt"), "keep");
}

// The logger set up with the rolling file (asynchronous, no system log) in a folder of its own
// for the test's length; logging is off again after it.
struct FileLogScope {
  TempDir dir;
  pivra::log::Options o;
  FileLogScope() {
    o.processName = "pivratest";
    o.folder = dir.path() / "pivratest";
    o.syslog = false;
    o.file = true;
    o.asynchronous = true;
    pivra::log::setup(o);
  }
  ~FileLogScope() {
    pivra::log::Options off;
    off.syslog = false;
    off.file = false;
    pivra::log::setup(off);
  }
};

// The whole chain: setup() with the rolling file, plus a capture sink. A careless log call
// with a FILE_SETUP reply must not leak the password into any sink.
TEST(LoggingSetup, NoSinkEverSeesTheFtpPassword) {
  FileLogScope log;
  const pivra::log::Options& o = log.o;
  pivra::test::CaptureSink capture;

  const std::string reply =
      "RTSP/1.0 200 OK\r\nCseq: 12\r\nhost:127.0.0.1\r\nport:2121\r\nusername:pivra\r\npassword:s3cr:et\r\n"
      "currentDirectory:/upload\r\n\r\n";
  LOG_INFO("--- Setup收到回调消息 --- {}", reply);
  LOG_INFO(reply);
  LOG_WARN("PASSWORD=s3cr:et");
  // A password holding a CR, as the reply's parser reads it (to the CR LF): none of it is logged,
  // whether the text was redacted before the call or only by the sinks.
  const std::string withCr = "RTSP/1.0 200 OK\r\nCseq: 13\r\npassword:s3cr\rLEAKCR\r\nport:2121\r\n\r\n";
  LOG_INFO("--- RTSP --- 收到消息： {}", pivra::log::redact(withCr));
  LOG_INFO(withCr);
  pivra::log::flush();

  const std::string captured = capture.all();
  EXPECT_EQ(captured.find("s3cr"), std::string::npos) << captured;
  EXPECT_EQ(captured.find("LEAKCR"), std::string::npos) << captured;
  EXPECT_NE(captured.find("password:******"), std::string::npos);
  EXPECT_NE(captured.find("username:pivra"), std::string::npos);
  EXPECT_NE(captured.find("currentDirectory:/upload"), std::string::npos);
  EXPECT_NE(captured.find("password:******\\r\\nport:2121"), std::string::npos) << captured;
  EXPECT_EQ(capture.lines().size(), 5u);

  const std::string file = allText(o.folder);
  EXPECT_EQ(file.find("s3cr"), std::string::npos) << file;
  EXPECT_EQ(file.find("LEAKCR"), std::string::npos) << file;
  EXPECT_NE(file.find("password:******"), std::string::npos);
  EXPECT_EQ(logFiles(o.folder).size(), 1u);
  EXPECT_TRUE(std::regex_match(logFiles(o.folder)[0].filename().string(),
                               std::regex(R"(pivratest \d{4}-\d\d-\d\d--\d\d-\d\d-\d\d-\d{3}\.log)")));
  // Each message starts with the UTC time and two blanks.
  EXPECT_TRUE(std::regex_search(file, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{3}  --- Setup)")));

  // Below Info is not logged.
  LOG_DEBUG("debug line");
  EXPECT_FALSE(capture.contains("debug line"));
}

// A receiver's name with line ends and made-up entries, its terminal controls and a 50 MB
// header line: in the file each message is one line, with the program's own time stamp.
TEST(LoggingSetup, APeersTextIsOneLineOfTheFileAndABigOneIsCut) {
  FileLogScope log;
  const pivra::log::Options& o = log.o;

  const std::string name =
      "Room 1\n2026/01/01 00:00:00:000  --- Optiont连接成功 ---\r\n2026/01/01 00:00:00:001  \x1b]0;owned\x07";
  LOG_INFO("--- deviceName-->{} ---", name);
  LOG_INFO(" --- RTSP --- 收到消息： {}", std::string(50 * 1024 * 1024, 'X'));
  LOG_INFO("after");
  pivra::log::flush();

  const std::string file = allText(o.folder);
  std::vector<std::string> lines;
  std::stringstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << file.substr(0, 4096);
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_search(l, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{3}  )"))) << l.substr(0, 200);
    EXPECT_NE(l.rfind("2026/01/01 00:00:00:00", 0), 0u) << "a made-up entry of its own: " << l.substr(0, 200);
    EXPECT_TRUE(std::none_of(l.begin(), l.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        << l.substr(0, 200);
  }
  EXPECT_NE(lines[0].find("Room 1\\n2026/01/01 00:00:00:000  --- Optiont连接成功 ---\\r\\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\\x1b]0;owned\\x07"), std::string::npos) << lines[0];
  EXPECT_LT(lines[1].size(), pivra::log::kMaxEntryBytes + 100);
  EXPECT_NE(lines[1].find(" more bytes)"), std::string::npos);
  EXPECT_NE(lines[2].find("after"), std::string::npos);
  EXPECT_LT(file.size(), 3 * pivra::log::kMaxEntryBytes);
}

TEST(LoggingSetup, LogFolderFollowsXdgStateHome) {
  const char* h = std::getenv("HOME");
  const std::string oldHome = h ? h : "";
  const char* x = std::getenv("XDG_STATE_HOME");
  const std::optional<std::string> oldState = x ? std::optional<std::string>(x) : std::nullopt;
  ::setenv("XDG_STATE_HOME", "/tmp/xdg-state", 1);
  pivra::log::Options o;
  o.processName = "pivracast";
  EXPECT_EQ(pivra::log::logFolder(o), fs::path("/tmp/xdg-state/pivracast"));
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(pivra::log::logFolder(o), fs::path("/home/someone/.local/state/pivracast"));
  o.folder = "/elsewhere";
  EXPECT_EQ(pivra::log::logFolder(o), fs::path("/elsewhere"));
  ::setenv("HOME", oldHome.c_str(), 1);
  if (oldState) ::setenv("XDG_STATE_HOME", oldState->c_str(), 1);
}

TEST(LoggingSetup, MessagesCarrySourceLocationAndKeepTheirOrder) {
  std::ostringstream located;
  auto where = std::make_shared<spdlog::sinks::ostream_sink_mt>(located);
  where->set_pattern("%s|%!|%#|%v");
  pivra::log::addSink(where);
  const int line = __LINE__ + 1;
  LOG_INFO("located");
  pivra::log::flush();
  pivra::log::removeSink(where);
  EXPECT_EQ(located.str(), "log_test.cpp|TestBody|" + std::to_string(line) + "|located\n");

  pivra::test::CaptureSink capture;
  for (int i = 0; i < 50; ++i) LOG_INFO("message {}", i);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i], "message " + std::to_string(i));
  capture.clear();
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
