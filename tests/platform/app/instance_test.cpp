// The hand-over between starts of the program, on real Unix sockets and lock files in a
// runtime folder of the test's own: where the instances meet, a second start's tokens reaching
// the running one's handler before the second start ends, a start after the running one quit
// or crashed running by itself, a holder that never answers, and strangers on the socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/app/app.h"
#include "platform/dispatch/dispatch.h"

namespace pivra::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Role = StartResult::Role;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: a socket's path has room for 107 bytes.
    char dir[] = "/tmp/pivra-inst-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    runtime = dir;
    auto a = instanceAddress(runtime, ":7");
    ASSERT_TRUE(a);
    address = *a;
  }
  void TearDown() override { fs::remove_all(runtime); }

  // A start whose handler records what was handed over.
  StartResult claim(const ReopenRequest& mine = {}, StartOptions options = {}) {
    return claimOrHandOver(address, mine, [this](const ReopenRequest& r) {
      std::this_thread::sleep_for(100ms);  // the second start must wait for this
      std::lock_guard g(m);
      received.push_back(r);
    }, handlers, options);
  }
  std::vector<ReopenRequest> got() {
    std::lock_guard g(m);
    return received;
  }
  // A raw client on the socket.
  int rawConnect() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, address.socket.c_str(), sizeof(a.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  }
  // True when the peer closes the connection within `limit` (nothing else arrives first).
  static bool closedByPeer(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) != 1) return false;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    // Closed with bytes of ours unread, the end shows as a reset.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  fs::path runtime;
  InstanceAddress address;
  dispatch::QueuePtr handlers = dispatch::createSerialQueue("test.reopen");
  std::mutex m;
  std::vector<ReopenRequest> received;
};

TEST_F(InstanceTest, TheAddressIsTheUsersOwnAndOnePerDisplay) {
  const fs::path dir = runtime / "pivracast";
  EXPECT_EQ(address.socket.parent_path(), dir);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // One X display however it is written; another host, another display and Wayland apart.
  for (const char* same : {":7", ":7.0", ":7.1", "unix:7"}) {
    SCOPED_TRACE(same);
    auto a = instanceAddress(runtime, same);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->socket, address.socket);
    EXPECT_EQ(a->lock, address.lock);
  }
  std::vector<fs::path> others;
  for (const char* other : {":8", "elsewhere:7", "wayland-0", "/run/user/1000/wayland-7", ""}) {
    SCOPED_TRACE(other);
    auto a = instanceAddress(runtime, other);
    ASSERT_TRUE(a);
    EXPECT_NE(a->socket, address.socket);
    EXPECT_EQ(a->socket.parent_path(), dir) << "a display name never leaves the folder";
    for (const auto& o : others) EXPECT_NE(a->socket, o);
    others.push_back(a->socket);
  }

  // No address, so every start runs alone: no folder, one open to others, a relative path, a
  // file, a path too long for a socket, a "pivracast" that is a link elsewhere.
  const fs::path open = runtime / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  const fs::path file = runtime / "file";
  std::ofstream(file) << "x";
  const fs::path deep = runtime / std::string(100, 'd');
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all);
  const fs::path linked = runtime / "linked";
  fs::create_directories(linked);
  fs::permissions(linked, fs::perms::owner_all);
  fs::create_directory_symlink(runtime / "open", linked / "pivracast");
  for (const fs::path& bad : {runtime / "missing", open, fs::path("relative/run"), file, deep, linked}) {
    SCOPED_TRACE(bad.string());
    EXPECT_FALSE(instanceAddress(bad, ":7"));
  }
  const auto alone = claimOrHandOver(std::nullopt, {}, {}, handlers);
  EXPECT_EQ(alone.role, Role::Alone);
  EXPECT_FALSE(alone.claim);
}

TEST_F(InstanceTest, ASecondStartHandsItsTokensOverAndEndsOnceTheRunningOneActed) {
  auto first = claim({"first_TIME1", ""});
  ASSERT_EQ(first.role, Role::First) << first.message;
  ASSERT_TRUE(first.claim);
  EXPECT_TRUE(got().empty()) << "the first start hands nothing to itself";

  const ReopenRequest tokens{"launcher-42_TIME123456", "wl-token:abc/DEF=="};
  auto second = claim(tokens);
  EXPECT_EQ(second.role, Role::HandedOver) << second.message;
  EXPECT_FALSE(second.claim);
  // Handed over means acted on: the handler has returned by now.
  ASSERT_EQ(got().size(), 1u);
  EXPECT_EQ(got()[0], tokens);

  // Tokens that could not pass as one plain word are not passed on at all; a start without
  // tokens hands over all the same.
  auto third = claim({"two words", "line\nbreak"});
  EXPECT_EQ(third.role, Role::HandedOver);
  auto fourth = claim({});
  EXPECT_EQ(fourth.role, Role::HandedOver);
  ASSERT_EQ(got().size(), 3u);
  EXPECT_EQ(got()[1], ReopenRequest{});
  EXPECT_EQ(got()[2], ReopenRequest{});
}

TEST_F(InstanceTest, AStartAfterTheRunningOneQuitOrCrashedRunsByItself) {
  {
    auto first = claim();
    ASSERT_EQ(first.role, Role::First);
  }  // quits: the claim goes
  EXPECT_FALSE(fs::exists(address.socket)) << "the socket goes with the claim";
  auto next = claim();
  ASSERT_EQ(next.role, Role::First) << next.message;
  next.claim.reset();

  // A crash leaves its socket behind, with nobody listening and the lock free.
  {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, address.socket.c_str(), sizeof(a.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(address.socket));
  auto afterCrash = claim();
  ASSERT_EQ(afterCrash.role, Role::First) << afterCrash.message;
  EXPECT_EQ(claim().role, Role::HandedOver) << "the new one answers at the old place";
  EXPECT_EQ(got().size(), 1u);
}

TEST_F(InstanceTest, AHolderThatNeverAnswersIsGivenUpAfterTheWait) {
  // Somebody holds the lock and nobody listens (an instance stuck in its quit).
  const int lock = ::open(address.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = claim({}, StartOptions{600ms});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.role, Role::Failed);
  EXPECT_FALSE(r.claim);
  EXPECT_FALSE(r.message.empty());
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 20s);

  // The holder lets go while a start waits: that start runs as the instance.
  StartResult waited;
  std::thread t([&] { waited = claim({}, StartOptions{20s}); });
  std::this_thread::sleep_for(200ms);
  ::close(lock);
  t.join();
  EXPECT_EQ(waited.role, Role::First) << waited.message;
}

TEST_F(InstanceTest, StrangersOnTheSocketAreClosedAndTheHandOverStillWorks) {
  auto first = claim();
  ASSERT_EQ(first.role, Role::First);
  struct Row {
    const char* what;
    std::string bytes;
  };
  for (const Row& row : {Row{"not a request", "hello\n\n"}, Row{"no end in 4 KiB", std::string(5000, 'a')},
                         Row{"an end but no reopen", "startup-id x\n\n"}}) {
    SCOPED_TRACE(row.what);
    const int fd = rawConnect();
    ASSERT_EQ(::send(fd, row.bytes.data(), row.bytes.size(), MSG_NOSIGNAL), ssize_t(row.bytes.size()));
    EXPECT_TRUE(closedByPeer(fd, 10s));
    ::close(fd);
  }
  EXPECT_TRUE(got().empty());
  EXPECT_EQ(claim({"ok_TIME1", ""}).role, Role::HandedOver);
  ASSERT_EQ(got().size(), 1u);
  EXPECT_EQ(got()[0].startupId, "ok_TIME1");
}

TEST(StartupId, TheTimeIsTheNumberAfterTheLastTimeMark) {
  struct Row {
    const char* id;
    uint32_t time;
  };
  for (const Row& row : {Row{"xterm-1234-host-pivracast-0_TIME8437563", 8437563u}, Row{"a_TIME1_TIME7", 7u},
                         Row{"4294967295_TIME4294967295", 4294967295u}, Row{"no-time", 0u}, Row{"x_TIME", 0u},
                         Row{"x_TIME12a", 0u}, Row{"x_TIME4294967296", 0u}, Row{"x_TIME99999999999999", 0u},
                         Row{"", 0u}}) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(startupIdTimestamp(row.id), row.time);
  }
}

}  // namespace
}  // namespace pivra::app
