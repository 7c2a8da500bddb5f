/*
 * Builds an emulated slow link by running ip, vde_switch and wirefilter as commands, then steers
 * it over a management socket. setUp() makes the namespaces first, then the switch, then the
 * filter that plugs into the switch, and ends with a setRate(0) that proves the filter answers.
 * From then on setRate() goes through manage(), which opens a new connection for each command. A
 * failed step, the destructor and the signal hook all end in tearDown(), which up_ lets run once
 * per setup.
 */
#include "bench_link.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "bench_processes.h"

namespace castbench {

namespace {

// Not owned. A signal handler takes no argument, so the link to remove has to be reachable from
// here.
NetnsLink* gLink = nullptr;

void tearDownOnSignal() {
  if (gLink) gLink->tearDown();
}

// Polls every 20 ms, about 2 s with the default attempts. A file that exists but is still empty
// fails the extraction and is tried again.
pid_t readPidFile(const std::string& path, int attempts = 100) {
  for (int i = 0; i < attempts; ++i) {
    std::ifstream in(path);
    pid_t pid = -1;
    if (in >> pid && pid > 0) return pid;
    usleep(20000);
  }
  return -1;
}

// The daemons have detached and are not our children, so waitpid() cannot watch them; signal 0
// only asks whether the pid still exists. After about 1 s of SIGTERM comes SIGKILL. The pid is
// reset so that a second call does nothing.
void stopDaemon(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i) usleep(20000);
  if (kill(pid, 0) == 0) kill(pid, SIGKILL);
  pid = -1;
}

// Reads what the management console says until its prompt; false on an error or a silence.
bool readUntilPrompt(int fd, std::string& said) {
  char buf[512];
  // With the 100 ms receive timeout that manage() sets, a silent console is given up after about
  // 10 s.
  for (int i = 0; i < 100; ++i) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      said.append(buf, static_cast<size_t>(n));
      // Searched in all the text so far, since the two characters of the prompt may come in
      // separate reads.
      if (said.find("$ ") != std::string::npos) return true;
    } else if (n == 0) {
      return false;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
  }
  return false;
}

}  // namespace

// Pass nullptr before the link is destroyed, or the handler would use a dangling pointer.
void setLinkForSignals(NetnsLink* link) {
  gLink = link;
  setSignalCleanup(link ? tearDownOnSignal : nullptr);
}

NetnsLink::~NetnsLink() { tearDown(); }

bool NetnsLink::run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  if (pid <= 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // spawn() remembered the pid; once reaped it may be reused, and killChildren() must not signal a
  // stranger.
  forget(pid);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool NetnsLink::setUp(int delayMs, std::string& error) {
  // The pid keeps parallel runs apart: pid 4242 gives namespace cb4242S and interface cb4242s0.
  // Keep the prefix short, as Linux allows interface names of at most 15 characters.
  const std::string id = "cb" + std::to_string(getpid());
  sender_ = id + "S";
  receiver_ = id + "R";
  wire_ = id + "W";
  char tmpl[] = "/tmp/cast_bench_link.XXXXXX";
  if (!mkdtemp(tmpl)) {
    error = "no temporary folder";
    return false;
  }
  dir_ = tmpl;
  // Set before the first namespace is made, so tearDown() also removes a half-built link.
  up_ = true;
  const std::string s0 = id + "s0", s1 = id + "s1", r0 = id + "r0", r1 = id + "r1";
  auto inWire = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", wire_});
    return run(argv);
  };
  // Sender's veth - bridge brA - tapA - vde_switch - wirefilter - tapB - bridge brB - receiver's veth.
  const bool made =
      run({"ip", "netns", "add", sender_}) && run({"ip", "netns", "add", receiver_}) && run({"ip", "netns", "add", wire_}) &&
      run({"ip", "link", "add", s0, "type", "veth", "peer", "name", s1}) &&
      run({"ip", "link", "set", s0, "netns", sender_}) && run({"ip", "link", "set", s1, "netns", wire_}) &&
      run({"ip", "link", "add", r0, "type", "veth", "peer", "name", r1}) &&
      run({"ip", "link", "set", r0, "netns", receiver_}) && run({"ip", "link", "set", r1, "netns", wire_}) &&
      inWire({"ip", "link", "set", "lo", "up"}) && inWire({"ip", "tuntap", "add", "tapA", "mode", "tap"}) &&
      inWire({"ip", "tuntap", "add", "tapB", "mode", "tap"}) && inWire({"ip", "link", "add", "brA", "type", "bridge"}) &&
      inWire({"ip", "link", "add", "brB", "type", "bridge"}) && inWire({"ip", "link", "set", s1, "master", "brA"}) &&
      inWire({"ip", "link", "set", "tapA", "master", "brA"}) && inWire({"ip", "link", "set", r1, "master", "brB"}) &&
      inWire({"ip", "link", "set", "tapB", "master", "brB"}) && inWire({"ip", "link", "set", s1, "up"}) &&
      inWire({"ip", "link", "set", r1, "up"}) && inWire({"ip", "link", "set", "tapA", "up"}) &&
      inWire({"ip", "link", "set", "tapB", "up"}) && inWire({"ip", "link", "set", "brA", "up"}) &&
      inWire({"ip", "link", "set", "brB", "up"}) && run({"ip", "-n", sender_, "link", "set", "lo", "up"}) &&
      run({"ip", "-n", sender_, "addr", "add", "10.77.0.1/24", "dev", s0}) &&
      run({"ip", "-n", sender_, "link", "set", s0, "up"}) && run({"ip", "-n", receiver_, "link", "set", "lo", "up"}) &&
      run({"ip", "-n", receiver_, "addr", "add", "10.77.0.2/24", "dev", r0}) &&
      run({"ip", "-n", receiver_, "link", "set", r0, "up"});
  if (!made) {
    error = "the namespaces or their links could not be made (root and iproute2 needed)";
    tearDown();
    return false;
  }
  const std::string sw = dir_ + "/sw", mgmt = dir_ + "/wf.mgmt";
  // With --daemon the started command returns while the daemon lives on under another pid, which
  // only the pid file tells.
  if (!inWire({"vde_switch", "--daemon", "--hub", "--tap", "tapA", "--sock", sw, "--pidfile", dir_ + "/sw.pid"}) ||
      (switchPid_ = readPidFile(dir_ + "/sw.pid")) <= 0) {
    error = "vde_switch did not start (package vde-switch)";
    tearDown();
    return false;
  }
  if (!inWire({"wirefilter", "-v", sw + ":tap://tapB", "-d", std::to_string(delayMs), "-M", mgmt, "--daemon",
               "--pidfile", dir_ + "/wf.pid"}) ||
      (filterPid_ = readPidFile(dir_ + "/wf.pid")) <= 0) {
    error = "wirefilter did not start (package vde-wirefilter)";
    tearDown();
    return false;
  }
  // Takes the limit away and at the same time waits until the management socket accepts commands.
  if (!setRate(0)) {
    error = "wirefilter's management socket does not answer";
    tearDown();
    return false;
  }
  return true;
}

bool NetnsLink::enterSender() {
  const std::string path = "/var/run/netns/" + sender_;
  const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return false;
  const bool ok = setns(ns, CLONE_NEWNET) == 0;
  // The thread stays in the namespace after the descriptor is closed.
  close(ns);
  return ok;
}

bool NetnsLink::manage(const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = dir_ + "/wf.mgmt";
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  timeval tv{0, 100'000};
  // Keeps recv() from blocking for good, so readUntilPrompt() can count its attempts.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  // The socket may not exist yet just after the daemon started; connecting is retried for about 1
  // s.
  for (int i = 0; i < 50 && !ok; ++i) {
    ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok) usleep(20000);
  }
  std::string said;
  // The greeting ends with a prompt of its own. It has to be consumed first, or it would be taken
  // for the end of the command's reply.
  ok = ok && readUntilPrompt(fd, said);
  said.clear();
  const std::string line = command + "\n";
  ok = ok && send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()) &&
       readUntilPrompt(fd, said) && said.find("1000 Success") != std::string::npos;
  close(fd);
  return ok;
}

// One kbit/s is 125 bytes per second, so 8000 becomes "bandwidth 1000000". The product is formed
// in 64 bits, where a large rate cannot overflow.
bool NetnsLink::setRate(int kbps) {
  // wirefilter counts bytes per second; 0 is no limit.
  return manage("bandwidth " + std::to_string(static_cast<long long>(kbps) * 125));
}

void NetnsLink::tearDown() {
  if (!up_) return;
  up_ = false;
  // A daemon whose pid file came late (a loaded machine) or that a signal caught before its pid
  // was read: its pid file tells it now.
  if (!dir_.empty()) {
    // A single attempt: a filter that was never started has no pid file, and waiting for one would
    // only delay the cleanup.
    if (filterPid_ <= 0) filterPid_ = readPidFile(dir_ + "/wf.pid", 1);
    if (switchPid_ <= 0) switchPid_ = readPidFile(dir_ + "/sw.pid", 1);
  }
  // The filter goes first, as it is plugged into the switch.
  stopDaemon(filterPid_);
  stopDaemon(switchPid_);
  // The veth pairs and taps go with their namespaces.
  for (const std::string* ns : {&sender_, &receiver_, &wire_}) {
    // After a partial setup some of these names were never made; ip then fails and the result is
    // ignored.
    if (!ns->empty()) run({"ip", "netns", "del", *ns});
  }
  if (!dir_.empty()) {
    for (const char* f : {"/sw.pid", "/wf.pid", "/wf.mgmt"}) unlink((dir_ + f).c_str());
    // vde_switch's socket folder holds its control socket and one per port.
    run({"rm", "-rf", dir_});
  }
}

}  // namespace castbench
