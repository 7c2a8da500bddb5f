/*
 * Plays an FTP server on a loopback address whose replies a test can script, and records what the
 * client does. One thread accepts command connections and gives each a thread of its own, which
 * splits the input into lines, records them and plays a scripted answer or a plain default. PASV
 * opens a data listener, and a following STOR or APPE reads the upload from it. The scripts,
 * settings and records are shared between these threads and the test under one mutex; answers are
 * copied out and played without it.
 */
#include "support/ftp/FakeFtpServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "support/loopback.h"
#include "support/loopback_peer/loopback_peer.h"

namespace pivra::test::ftp {

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `ms` for the descriptor to become readable.
bool readable(int fd, int ms) {
  // A hang-up or an error counts as readable too, so the recv that follows gets to see the end of
  // the connection.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- Answer -------------------------------------------------------------------------------------

Answer Answer::text(std::string bytes) {
  Answer a;
  a.steps_.push_back({Step::Send, std::move(bytes), milliseconds(0)});
  return a;
}

// Splits a reply so that the client has to join it: {"22", "0 Hi\r\n"} with a gap of 100 ms sends
// "22" at once and the rest 100 ms later.
Answer Answer::pieces(std::vector<std::string> pieces, milliseconds gap) {
  Answer a;
  for (size_t i = 0; i < pieces.size(); ++i) {
    a.steps_.push_back({Step::Send, std::move(pieces[i]), i == 0 ? milliseconds(0) : gap});
  }
  return a;
}

Answer Answer::silence() {
  Answer a;
  a.steps_.push_back({Step::Silence, {}, milliseconds(0)});
  return a;
}

Answer Answer::close() {
  Answer a;
  a.steps_.push_back({Step::Close, {}, milliseconds(0)});
  return a;
}

// Adds to the first step's delay, so the whole answer shifts and repeated calls add up; an answer
// without steps stays as it is.
Answer& Answer::after(milliseconds delay) {
  if (!steps_.empty()) steps_.front().delay += delay;
  return *this;
}

Answer& Answer::then(Answer more) {
  steps_.insert(steps_.end(), more.steps_.begin(), more.steps_.end());
  return *this;
}

bool Answer::silent() const {
  for (const auto& s : steps_) {
    if (s.kind != Step::Silence) return false;
  }
  return true;
}

// ---- the server ---------------------------------------------------------------------------------

struct FakeFtpServer::Session {
  std::unique_ptr<LoopbackListener> data;
};

FakeFtpServer::FakeFtpServer(std::string address) : welcome_(Answer::text("220 Fake FTP ready\r\n")) {
  ListenerOptions o;
  o.address = address.empty() ? allocateLoopbackAddress() : address;
  listener_ = std::make_unique<LoopbackListener>(o);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeFtpServer::~FakeFtpServer() {
  // The accept thread is joined before the session threads: it alone appends to sessions_, without
  // a lock, so the vector may be walked only once that thread has ended.
  stop_.store(true);
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& t : sessions_) {
    if (t.joinable()) t.join();
  }
}

const std::string& FakeFtpServer::address() const { return listener_->address(); }
uint16_t FakeFtpServer::port() const { return listener_->port(); }

void FakeFtpServer::setWelcome(Answer a) {
  std::lock_guard<std::mutex> lock(m_);
  welcome_ = std::move(a);
}
// One-shot answers are used up in the order they were added, before any answerAlways. Pass `verb`
// in upper case, because serve looks it up that way.
void FakeFtpServer::answerNext(const std::string& verb, Answer a) {
  std::lock_guard<std::mutex> lock(m_);
  next_[verb].push_back(std::move(a));
}
void FakeFtpServer::answerAlways(const std::string& verb, Answer a) {
  std::lock_guard<std::mutex> lock(m_);
  always_[verb] = std::move(a);
}
void FakeFtpServer::finalNext(Answer a) {
  std::lock_guard<std::mutex> lock(m_);
  finalNext_.push_back(std::move(a));
}
void FakeFtpServer::finalAlways(Answer a) {
  std::lock_guard<std::mutex> lock(m_);
  finalAlways_ = std::move(a);
}
// Changes only the address written in the default 227 reply; the data listener stays on address().
void FakeFtpServer::setPassiveAddress(std::string dotted) {
  std::lock_guard<std::mutex> lock(m_);
  passiveAddress_ = std::move(dotted);
}
void FakeFtpServer::cutNextDataAfter(size_t bytes) {
  std::lock_guard<std::mutex> lock(m_);
  cutAfter_ = bytes;
}
void FakeFtpServer::setDataReadPause(milliseconds pause) {
  std::lock_guard<std::mutex> lock(m_);
  readPause_ = pause;
}
void FakeFtpServer::setDataThrottle(size_t bytes, milliseconds step) {
  std::lock_guard<std::mutex> lock(m_);
  throttleBytes_ = bytes;
  throttleStep_ = step;
}
void FakeFtpServer::setFile(const std::string& name, std::string bytes) {
  std::lock_guard<std::mutex> lock(m_);
  files_[name] = std::move(bytes);
}

std::vector<std::string> FakeFtpServer::commands() const {
  std::lock_guard<std::mutex> lock(m_);
  return commands_;
}
std::vector<std::string> FakeFtpServer::verbs() const {
  std::vector<std::string> out;
  for (const auto& c : commands()) out.push_back(upper(c.substr(0, c.find(' '))));
  return out;
}
std::optional<std::string> FakeFtpServer::file(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}
std::vector<Upload> FakeFtpServer::uploads() const {
  std::lock_guard<std::mutex> lock(m_);
  return uploads_;
}
int FakeFtpServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(m_);
  return connections_;
}
int FakeFtpServer::dataConnectionCount() const {
  std::lock_guard<std::mutex> lock(m_);
  return dataConnections_;
}
bool FakeFtpServer::commandConnectionClosedByClient() const {
  std::lock_guard<std::mutex> lock(m_);
  return closedByClient_;
}

// `pred` runs without m_, since predicates such as those below lock it themselves and std::mutex
// is not recursive. A change between the check and the wait would go unnoticed, so each wait is
// limited to 10 ms. A time-out of 0 still checks once.
bool FakeFtpServer::waitUntil(const std::function<bool()>& pred, milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, milliseconds(10));
  }
}

bool FakeFtpServer::waitForVerb(const std::string& verb, size_t count, milliseconds timeout) const {
  return waitUntil([&] {
    const auto v = verbs();
    return static_cast<size_t>(std::count(v.begin(), v.end(), verb)) >= count;
  }, timeout);
}

bool FakeFtpServer::waitForUploads(size_t count, milliseconds timeout) const {
  return waitUntil([&] { return uploads().size() >= count; }, timeout);
}

void FakeFtpServer::changed() { cv_.notify_all(); }

// Picks the answer for a verb: the oldest one-shot, else the standing one, else nullopt, which
// leaves the caller to its default.
std::optional<Answer> FakeFtpServer::scripted(const std::string& verb) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = next_.find(verb);
  if (it != next_.end() && !it->second.empty()) {
    Answer a = it->second.front();
    it->second.erase(it->second.begin());
    return a;
  }
  auto al = always_.find(verb);
  if (al != always_.end()) return al->second;
  return std::nullopt;
}

std::optional<Answer> FakeFtpServer::scriptedFinal() {
  std::lock_guard<std::mutex> lock(m_);
  if (!finalNext_.empty()) {
    Answer a = finalNext_.front();
    finalNext_.erase(finalNext_.begin());
    return a;
  }
  return finalAlways_;
}

void FakeFtpServer::acceptLoop() {
  while (!stop_.load()) {
    auto c = listener_->accept(milliseconds(50));
    if (!c) continue;
    std::shared_ptr<PeerConnection> shared(c.release());
    sessions_.emplace_back([this, shared] { serve(shared); });
  }
}

// Plays the steps in order. False means the command connection is finished, by a failed send or a
// Close step, and later steps are dropped; a Silence step contributes nothing but its delay.
bool FakeFtpServer::run(PeerConnection& c, const Answer& a) {
  for (const auto& step : a.steps()) {
    if (step.delay.count() > 0) std::this_thread::sleep_for(step.delay);
    switch (step.kind) {
      case Answer::Step::Send:
        if (!c.sendAll(step.bytes)) return false;
        break;
      case Answer::Step::Close:
        c.close();
        return false;
      case Answer::Step::Silence:
        break;
    }
  }
  return true;
}

void FakeFtpServer::serve(std::shared_ptr<PeerConnection> c) {
  Answer welcome;
  {
    std::lock_guard<std::mutex> lock(m_);
    ++connections_;
    closedByClient_ = false;
    welcome = welcome_;
  }
  changed();
  if (!run(*c, welcome)) return;
  Session s;
  std::string buffer;
  char chunk[4096];
  while (!stop_.load()) {
    if (!readable(c->fd(), 50)) continue;
    const ssize_t n = ::recv(c->fd(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      std::lock_guard<std::mutex> lock(m_);
      closedByClient_ = true;
      break;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    bool open = true;
    // One recv may bring part of a line or several. From "TYPE I\r\nPA" the line "TYPE I" is
    // handled and "PA" waits in `buffer` for the next round.
    for (size_t lf = buffer.find('\n'); open && lf != std::string::npos; lf = buffer.find('\n')) {
      std::string line = buffer.substr(0, lf);
      buffer.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      {
        std::lock_guard<std::mutex> lock(m_);
        // Recorded before the answer goes out, so a test whose client has the reply finds the
        // command in commands().
        commands_.push_back(line);
      }
      changed();
      const size_t sp = line.find(' ');
      const std::string verb = upper(line.substr(0, sp));
      const std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);

      // Done before the scripted answers are looked up, so a scripted PASV reply has a new
      // listener behind it too. The throttle in force now is passed on as its receive buffer.
      if (verb == "PASV") {
        int receiveBuffer = 0;
        {
          std::lock_guard<std::mutex> lock(m_);
          receiveBuffer = static_cast<int>(throttleBytes_);
        }
        s.data = std::make_unique<LoopbackListener>(ListenerOptions{address(), 0, 4, receiveBuffer});
      }
      if (verb == "STOR" || verb == "APPE") {
        open = handleTransfer(*c, s, verb, arg);
        continue;
      }
      std::optional<Answer> a = scripted(verb);
      if (!a) {
        if (verb == "USER") a = Answer::text("331 Password required\r\n");
        else if (verb == "PASS") a = Answer::text("230 Logged in\r\n");
        else if (verb == "CWD") a = Answer::text("250 Directory changed\r\n");
        else if (verb == "TYPE") a = Answer::text("200 Type set to I\r\n");
        else if (verb == "NOOP") a = Answer::text("200 ok\r\n");
        else if (verb == "SIZE") {
          const auto f = file(arg);
          a = Answer::text(f ? "213 " + std::to_string(f->size()) + "\r\n" : std::string("550 No such file\r\n"));
        } else if (verb == "PASV") {
          std::string host;
          {
            std::lock_guard<std::mutex> lock(m_);
            host = passiveAddress_.empty() ? address() : passiveAddress_;
          }
          std::replace(host.begin(), host.end(), '.', ',');
          const uint16_t p = s.data->port();
          a = Answer::text("227 Entering Passive Mode (" + host + "," + std::to_string(p / 256) + "," +
                           std::to_string(p % 256) + ").\r\n");
        } else if (verb == "QUIT") {
          a = Answer::text("221 Bye\r\n").then(Answer::close());
        } else {
          a = Answer::text("502 Not implemented\r\n");
        }
      }
      open = run(*c, *a);
    }
    if (!open) break;
  }
}

// Runs one upload on the listener the last PASV opened; without one the wait is skipped. Returns
// whether the command connection stays open, which serve uses to go on or end the session.
bool FakeFtpServer::handleTransfer(PeerConnection& c, Session& s, const std::string& verb, const std::string& arg) {
  // The client's data connection: a loaded machine may take seconds to make it.
  std::unique_ptr<PeerConnection> dc;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       s.data && !dc && !stop_.load() && std::chrono::steady_clock::now() < until;)
    dc = s.data->accept(milliseconds(50));
  if (dc) {
    std::lock_guard<std::mutex> lock(m_);
    ++dataConnections_;
  }
  changed();
  std::optional<Answer> pre = scripted(verb);
  if (!pre) pre = Answer::text("150 Opening BINARY mode data connection\r\n");
  // The first byte sent decides: a reply starting with '1' lets the data flow, while a scripted
  // "550 Denied" ends the command with nothing stored and no final answer.
  bool preliminary = false;
  for (const auto& step : pre->steps()) {
    if (step.kind == Answer::Step::Send && !step.bytes.empty()) {
      preliminary = step.bytes[0] == '1';
      break;
    }
  }
  if (!run(c, *pre)) return false;
  if (!preliminary || !dc) return true;

  std::optional<size_t> cut;
  milliseconds pause{0};
  size_t throttleBytes = 0;
  milliseconds throttleStep{0};
  {
    std::lock_guard<std::mutex> lock(m_);
    // Taken and cleared under one lock, so the cut hits this transfer alone; a refused one has
    // returned above and leaves it for the next.
    cut = cutAfter_;
    cutAfter_.reset();
    pause = readPause_;
    throttleBytes = throttleBytes_;
    throttleStep = throttleStep_;
  }
  // Paused, but not past the server's end (a test's long pause must not hold its teardown).
  for (auto until = std::chrono::steady_clock::now() + pause; !stop_.load() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(milliseconds(20), until - std::chrono::steady_clock::now()));
  Upload u;
  u.command = verb;
  u.name = arg;
  char chunk[65536];
  size_t stepTaken = 0;
  while (!stop_.load()) {
    if (throttleBytes > 0 && stepTaken >= throttleBytes) {
      std::this_thread::sleep_for(throttleStep);
      stepTaken = 0;
    }
    if (!readable(dc->fd(), 50)) continue;
    size_t want = sizeof chunk;
    if (throttleBytes > 0) want = std::min(want, throttleBytes - stepTaken);
    // Asking for no more than is left keeps the cut exact: with a cut of 10 and 7 bytes read, recv
    // is asked for 3 at most.
    if (cut) want = std::min(want, *cut - u.bytes.size());
    const ssize_t n = ::recv(dc->fd(), chunk, want, 0);
    if (n <= 0) {
      // recv gives 0 when the client ended the stream in order and a negative value on an error,
      // so only the first counts as complete. Reaching the cut leaves the loop below without
      // coming here.
      u.complete = n == 0;
      break;
    }
    u.bytes.append(chunk, static_cast<size_t>(n));
    stepTaken += static_cast<size_t>(n);
    if (cut && u.bytes.size() >= *cut) break;
  }
  dc->close();
  bool complete = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    // Partial bytes are stored as well, so a client can resume: after a cut at 10 of 25 bytes SIZE
    // answers "213 10", and an APPE of the other 15 makes the file whole. A new name starts empty.
    std::string& f = files_[arg];
    if (verb == "APPE") f += u.bytes;
    else f = u.bytes;
    complete = u.complete;
    uploads_.push_back(std::move(u));
  }
  changed();
  // Comes after the file is stored, so a test whose client has the final reply finds the upload in
  // file() and uploads().
  std::optional<Answer> final = scriptedFinal();
  if (!final) {
    final = Answer::text(complete ? "226 Transfer complete\r\n" : "426 Connection closed; transfer aborted\r\n");
  }
  return run(c, *final);
}

}  // namespace pivra::test::ftp
