// Starting programs from an argument vector, the relaunch, the process activity, sleep and wake
// from logind's signal on a private bus of the test's own, and showing a folder through our
// fake file manager on such a bus or, without one, through xdg-open.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/workspace/workspace.h"
#include "support/capture_sink.h"
#include "support/child_process.h"
#include "support/fake_filemanager/fake_filemanager.h"
#include "support/test_main_loop.h"

using namespace pivra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened gives an empty vector, not an error, so a caller may
// poll a file that another process has yet to create.
std::vector<std::string> readLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The condition is tested before the clock, so one that already holds returns true without
// sleeping. The steady clock keeps the limit right even if the system time is changed meanwhile.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ScratchDir {
 public:
  // The process id keeps test programs running side by side apart, and the counter keeps
  // directories within one process apart: the second one made by process 4242 is pivra-ws-4242-2.
  ScratchDir() : path_(fs::temp_directory_path() / ("pivra-ws-" + std::to_string(::getpid()) + "-" + std::to_string(++n_))) {
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  static inline int n_ = 0;
};

// An "xdg-open" on PATH that writes each argument it got on a line of its own.
class FakeOpener {
 public:
  // The scratch directory goes to the front of PATH, so a lookup of xdg-open by name meets this
  // script before an installed one. The old value is kept for the destructor to put back.
  FakeOpener() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const fs::path script = dir_.path() / "xdg-open";
    // The script writes to args.tmp and then renames it, so args appears only once it is complete;
    // waitForArgs takes its mere existence as the sign to read. The temporary stream closes at the
    // end of this statement, before the script can be run.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << out().string()
                          << ".tmp\"\nmv \"" << out().string() << ".tmp\" \"" << out().string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", oldPath_.c_str(), 1); }
  fs::path out() const { return dir_.path() / "args"; }
  // Gives nullopt if the script has not finished within waitFor's 10 s. A script run without
  // arguments still creates the file, and that gives an empty vector instead.
  std::optional<std::vector<std::string>> waitForArgs() {
    if (!waitFor([&] { return fs::exists(out()); })) return std::nullopt;
    return readLines(out());
  }

 private:
  ScratchDir dir_;
  std::string oldPath_;
};

TEST(WorkspaceOpen, EveryTextIsOneArgumentAndNeverShellText) {
  const std::string texts[] = {
      "https://example.invalid/a?b=c&d=e",
      "file with spaces; touch /tmp/pivra-ws-pwned $(id) `id` | cat",
      "-n --help",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // A new opener for each text: with a shared one, the args file left by the previous text would
    // end the wait at once.
    FakeOpener opener;
    ASSERT_TRUE(workspace::openURL(t));
    auto args = opener.waitForArgs();
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(*args, std::vector<std::string>{t});
  }
  // The second text would create this file if a shell ever interpreted it.
  EXPECT_FALSE(fs::exists("/tmp/pivra-ws-pwned"));
}

TEST(WorkspaceOpen, ARelativeFileThatLooksLikeAnOptionIsMadeAbsolute) {
  FakeOpener opener;
  ASSERT_TRUE(workspace::openFile("-rf"));
  auto args = opener.waitForArgs();
  ASSERT_TRUE(args.has_value());
  ASSERT_EQ(args->size(), 1u);
  EXPECT_EQ((*args)[0], (fs::current_path() / "-rf").string());
}

TEST(WorkspaceOpen, AMissingProgramIsReportedNotStarted) {
  test::CaptureSink sink;
  EXPECT_FALSE(workspace::startDetached("pivra-no-such-program-here", {"x"}));
  EXPECT_FALSE(workspace::startDetached("/nonexistent/pivra", {}));
  // One check serves both calls above, so it holds as soon as either of them has logged the
  // message.
  EXPECT_TRUE(sink.contains("no such program"));
  // A file that exists but cannot be run fails at exec, and says so.
  ScratchDir dir;
  const fs::path bad = dir.path() / "not-a-program";
  // The literal is in two pieces because a hex escape takes every hex digit that follows: joined
  // up, the E of ELF would become part of the escape.
  std::ofstream(bad) << "\x7f" "ELF garbage";
  fs::permissions(bad, fs::perms::owner_all);
  EXPECT_FALSE(workspace::startDetached(bad.string(), {}));
}

// The helper counts the lines in the record before adding its own. The first instance finds 0 and
// relaunches; the second finds 1 and just exits.
TEST(WorkspaceRelaunch, StartsExactlyOneNewInstanceWithTheSameArguments) {
  ScratchDir dir;
  const fs::path record = dir.path() / "starts";
  test::ChildProcess first({RELAUNCH_HELPER, record.string(), "an argument with spaces"});
  // Waiting for at least two, not exactly two, lets a surplus start reach the size check below
  // instead of ending as a timeout.
  ASSERT_TRUE(waitFor([&] { return readLines(record).size() >= 2; }));
  const auto lines = readLines(record);
  ASSERT_EQ(lines.size(), 2u);
  int pid1 = 0, ppid1 = 0, pid2 = 0, ppid2 = 0;
  std::string arg1, arg2;
  std::istringstream(lines[0]) >> pid1 >> ppid1;
  std::istringstream(lines[1]) >> pid2 >> ppid2;
  EXPECT_EQ(pid1, first.pid());
  EXPECT_NE(pid2, pid1);
  // Detached: the new instance is not a child of the one that relaunched it.
  EXPECT_NE(ppid2, pid1);
  EXPECT_NE(lines[1].find("an argument with spaces"), std::string::npos);
  // Both have ended once their shared output closes.
  EXPECT_FALSE(first.readLine(10s).has_value());
  // The helper's first instance exits with 0 only if relaunch() returned true.
  EXPECT_EQ(first.stop(), 0);
  // The second one ends without starting a third.
  ASSERT_TRUE(waitFor([&] { return ::kill(pid2, 0) != 0; }));
  EXPECT_EQ(readLines(record).size(), 2u);
}

TEST(WorkspaceRelaunch, KnowsItsOwnProgram) {
  const auto exe = workspace::executablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.filename(), "workspace_test");
  EXPECT_TRUE(exe.is_absolute());
}

TEST(WorkspaceActivity, ATokenThatOnlyLogs) {
  test::CaptureSink sink;
  // The options are expected in the log as lower-case hex, and the reason inside double quotes.
  auto token = workspace::beginActivityWithOptionsReason(0xFF, "whatever");
  EXPECT_NE(token, nullptr);
  EXPECT_TRUE(sink.contains("\"whatever\""));
  EXPECT_TRUE(sink.contains("0xff"));
}

// ---- sleep and wake -------------------------------------------------------------------------

class PrivateBus {
 public:
  // The address stays empty if there is no daemon to run or it prints nothing within 10 s, and
  // tests skip on that. With --nofork the child started here is the daemon itself, and
  // --print-address=1 sends the address to the standard output that readLine reads.
  PrivateBus() {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    daemon_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
    if (auto line = daemon_->readLine(10s)) address_ = *line;
  }
  const std::string& address() const { return address_; }

  // A client of the bus that emits PrepareForSleep, owning logind's name or not.
  struct Emitter {
    sd_bus* bus = nullptr;
    Emitter(const std::string& address, bool ownName) {
      sd_bus_new(&bus);
      sd_bus_set_address(bus, address.c_str());
      // An address set by hand is otherwise treated as a direct peer connection. This makes the
      // client register with the daemon, which it needs to own a name, and it must be set before
      // the start.
      sd_bus_set_bus_client(bus, 1);
      ok = sd_bus_start(bus) >= 0 && (!ownName || sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0);
    }
    ~Emitter() { sd_bus_flush_close_unref(bus); }
    // No event loop serves this connection, so the flush is what pushes the signal out. True means
    // that it was sent, not that an observer has received it.
    bool emit(bool sleeping) {
      int r = sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                                 sleeping ? 1 : 0);
      return r >= 0 && sd_bus_flush(bus) >= 0;
    }
    bool ok = false;
  };

 private:
  std::unique_ptr<test::ChildProcess> daemon_;
  std::string address_;
};

TEST(WorkspaceSleepWake, FollowsLogindAndOnlyLogind) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  // Declared before the observer, whose callback refers to it, so it is destroyed after it.
  std::vector<std::string> seen;
  auto observer = workspace::observeSleepWake([&](const std::string& name) { seen.push_back(name); }, bus.address());
  ASSERT_NE(observer, nullptr);

  PrivateBus::Emitter impostor(bus.address(), false);
  PrivateBus::Emitter logind(bus.address(), true);
  ASSERT_TRUE(impostor.ok);
  ASSERT_TRUE(logind.ok);
  // Neither the impostor's wake nor its sleep may pass for logind's.
  ASSERT_TRUE(impostor.emit(false));
  test::runFor(100ms);
  ASSERT_TRUE(impostor.emit(true));
  ASSERT_TRUE(logind.emit(true));
  ASSERT_TRUE(test::runUntil([&] { return seen.size() >= 1; }, 20s));
  ASSERT_TRUE(logind.emit(false));
  ASSERT_TRUE(test::runUntil([&] { return seen.size() >= 2; }, 20s));
  test::runFor(50ms);
  // Comparing the whole list also catches a forged or doubled signal: had the impostor's sleep
  // counted, there would be a second sleep entry.
  EXPECT_EQ(seen, (std::vector<std::string>{workspace::kWillSleepNotification, workspace::kDidWakeNotification}));

  // Gone: nothing more arrives.
  observer.reset();
  ASSERT_TRUE(logind.emit(true));
  test::runFor(100ms);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(WorkspaceSleepWake, NoBusMeansNoObserver) {
  test::CaptureSink sink;
  auto observer = workspace::observeSleepWake([](const std::string&) {}, "unix:path=/nonexistent/pivra-bus");
  EXPECT_EQ(observer, nullptr);
  EXPECT_TRUE(sink.contains("sleep and wake go unnoticed"));
}


// ---- the file viewer ------------------------------------------------------------------------

TEST(WorkspaceFileViewer, FileURIsEncodeEverythingButTheUnreservedAndSlashes) {
  EXPECT_EQ(workspace::fileURI("/home/a/.local/state/pivracast"), "file:///home/a/.local/state/pivracast");
  // The percent sign must be encoded too, or a reader would take "%e" for the start of an escape.
  EXPECT_EQ(workspace::fileURI("/tmp/a b#c?d%e"), "file:///tmp/a%20b%23c%3Fd%25e");
  // Text outside ASCII is encoded byte by byte from its UTF-8 form, so these two characters of
  // three bytes each become six escapes.
  EXPECT_EQ(workspace::fileURI("/tmp/日志"), "file:///tmp/%E6%97%A5%E5%BF%97");
}

TEST(WorkspaceFileViewer, TheFileManagerOnTheSessionBusShowsTheFolder) {
  test::PrivateDbus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  test::FakeFileManager manager(bus.address());
  ASSERT_TRUE(manager.ready());
  // Here the opener is a trap: a stray fallback to xdg-open would leave its args file, which the
  // end of the test looks for.
  FakeOpener opener;
  ScratchDir dir;
  // The space makes the URI differ from the plain path, so the call must carry "log%20folder" to
  // match.
  const fs::path folder = dir.path() / "log folder";
  fs::create_directories(folder);
  EXPECT_EQ(workspace::showFolderInFileViewer(folder, bus.address()), workspace::ShownBy::FileManager1);
  EXPECT_EQ(manager.nextCall(), "ShowFolders " + workspace::fileURI(folder));
  // Not both.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(opener.out()));
}

TEST(WorkspaceFileViewer, WithoutAFileManagerTheFolderGoesToXdgOpen) {
  test::PrivateDbus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  ScratchDir dir;
  // A bus where nobody owns the name, and no bus at all.
  for (const std::string& address : {bus.address(), std::string("unix:path=/nonexistent/pivra-bus")}) {
    SCOPED_TRACE(address);
    FakeOpener opener;
    EXPECT_EQ(workspace::showFolderInFileViewer(dir.path(), address), workspace::ShownBy::XdgOpen);
    auto args = opener.waitForArgs();
    ASSERT_TRUE(args.has_value());
    // The fallback passes the plain path, not the file URI that the file manager gets.
    EXPECT_EQ(*args, std::vector<std::string>{dir.path().string()});
  }
}

}  // namespace
