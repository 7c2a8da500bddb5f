/*
 * Socket callbacks each build an Event through make(), fill in their arguments and pass it to
 * record(), which adds the queue label, appends it to the list under m_, runs onEvent and wakes
 * the main loop. Tests read that list through the counting and summing methods, or poll it with
 * waitFor(), which keeps the main queue running so that callbacks delivered there can arrive. The
 * time-out questions also take an answer from a deque before they record, and return it
 * afterwards. Events accumulate until clear() is called.
 */
#pragma once
// A socket delegate that records every callback (with the queue it ran on) for the stream tests,
// and can act inside a callback, answer time-out questions and notice overlapping callbacks.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "stream/TarvexSocket.h"
#include "support/test_main_loop.h"

namespace pivra::stream::testing {

enum class Kind { Connect, Disconnect, Read, Write, Partial, CloseReadStream, AskRead, AskWrite };

inline const char* kindName(Kind k) {
  switch (k) {
    case Kind::Connect: return "Connect";
    case Kind::Disconnect: return "Disconnect";
    case Kind::Read: return "Read";
    case Kind::Write: return "Write";
    case Kind::Partial: return "Partial";
    case Kind::CloseReadStream: return "CloseReadStream";
    case Kind::AskRead: return "AskRead";
    case Kind::AskWrite: return "AskWrite";
  }
  return "?";
}

// One struct serves every kind: a callback sets only the fields it has arguments for, so a tag of
// 0 in a Connect event is just the default.
struct Event {
  Kind kind = Kind::Connect;
  bool socketNull = false;
  std::string host;
  uint16_t port = 0;
  // A copy of what the callback's pointer referred to, so it outlives the callback; empty if the
  // disconnect came without an error.
  std::optional<SocketError> error;
  Data data;
  int64_t tag = 0;
  uint64_t length = 0;   // partial length
  double elapsed = 0;    // time-out questions
  uint64_t bytesDone = 0;
  std::string queue;     // label of the queue the callback ran on
};

class RecordingDelegate : public TarvexSocketDelegate {
 public:
  // Runs inside each callback, after it was recorded (e.g. to queue the next read).
  std::function<void(const Event&, const TarvexSocketPtr&)> onEvent;
  // Answers to the time-out questions, in order; 0 once they run out.
  std::deque<double> readExtensions;
  std::deque<double> writeExtensions;
  bool answerReads = false;
  bool answerWrites = false;
  // Callbacks take this long (to make overlapping visible).
  std::chrono::microseconds callbackDelay{0};

  // Returns a copy, so a test can walk it while further callbacks append.
  std::vector<Event> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  size_t count(Kind k) const {
    std::lock_guard l(m_);
    size_t n = 0;
    for (auto& e : events_) n += e.kind == k;
    return n;
  }
  std::optional<Event> last(Kind k) const {
    std::lock_guard l(m_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->kind == k) return *it;
    return std::nullopt;
  }
  std::string summary() const {
    std::lock_guard l(m_);
    std::string s;
    for (auto& e : events_) s += std::string(kindName(e.kind)) + " ";
    return s;
  }
  // Joins the data in recorded order, whatever the tags: reads of "ab" and "c" give "abc".
  Data readBytes() const {
    std::lock_guard l(m_);
    Data all;
    for (auto& e : events_)
      if (e.kind == Kind::Read) all.insert(all.end(), e.data.begin(), e.data.end());
    return all;
  }
  uint64_t partialBytes() const {
    std::lock_guard l(m_);
    uint64_t n = 0;
    for (auto& e : events_)
      if (e.kind == Kind::Partial) n += e.length;
    return n;
  }
  bool overlapped() const { return overlapped_.load(); }
  void clear() {
    std::lock_guard l(m_);
    events_.clear();
  }
  // Runs the main queue (which may be the delegate queue) until `k` was seen `n` times.
  bool waitFor(Kind k, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    // Counts run from the last clear(), so events already recorded satisfy the wait at once. To
    // wait for one more, take count(k) first and pass that plus one: after 3 writes, pass 4.
    return test::runUntil([&] { return count(k) >= n; }, timeout);
  }
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return test::runUntil(done, timeout);
  }

  void socketDidConnectToHostPort(const TarvexSocketPtr& s, const std::string& host, uint16_t port) override {
    Event e = make(Kind::Connect);
    e.host = host;
    e.port = port;
    record(std::move(e), s);
  }
  void socketDidDisconnectWithError(const TarvexSocketPtr& s, const SocketError* err) override {
    Event e = make(Kind::Disconnect);
    if (err) e.error = *err;
    record(std::move(e), s);
  }
  void socketDidReadDataWithTag(const TarvexSocketPtr& s, const Data& data, int64_t tag) override {
    Event e = make(Kind::Read);
    e.data = data;
    e.tag = tag;
    record(std::move(e), s);
  }
  void socketDidWriteDataWithTag(const TarvexSocketPtr& s, int64_t tag) override {
    Event e = make(Kind::Write);
    e.tag = tag;
    record(std::move(e), s);
  }
  void socketDidWritePartialDataOfLengthTag(const TarvexSocketPtr& s, uint64_t length, int64_t tag) override {
    Event e = make(Kind::Partial);
    e.length = length;
    e.tag = tag;
    record(std::move(e), s);
  }
  void socketDidCloseReadStream(const TarvexSocketPtr& s) override { record(make(Kind::CloseReadStream), s); }

  bool answersReadTimeouts() const override { return answerReads; }
  bool answersWriteTimeouts() const override { return answerWrites; }
  double socketShouldTimeoutReadWithTagElapsedBytesDone(const TarvexSocketPtr& s, int64_t tag, double elapsed,
                                                        uint64_t done) override {
    Event e = make(Kind::AskRead);
    e.tag = tag;
    e.elapsed = elapsed;
    e.bytesDone = done;
    double answer = 0;
    {
      // This lock must end before record(), which takes m_ again; the mutex is not recursive.
      std::lock_guard l(m_);
      if (!readExtensions.empty()) {
        answer = readExtensions.front();
        readExtensions.pop_front();
      }
    }
    // Recorded before the answer is returned, so a waiting test can see the question while the
    // socket still lacks its answer.
    record(std::move(e), s);
    return answer;
  }
  double socketShouldTimeoutWriteWithTagElapsedBytesDone(const TarvexSocketPtr& s, int64_t tag, double elapsed,
                                                         uint64_t done) override {
    Event e = make(Kind::AskWrite);
    e.tag = tag;
    e.elapsed = elapsed;
    e.bytesDone = done;
    double answer = 0;
    {
      std::lock_guard l(m_);
      if (!writeExtensions.empty()) {
        answer = writeExtensions.front();
        writeExtensions.pop_front();
      }
    }
    record(std::move(e), s);
    return answer;
  }

 private:
  static Event make(Kind k) {
    Event e;
    e.kind = k;
    return e;
  }
  void record(Event e, const TarvexSocketPtr& s) {
    // fetch_add returns the count before this call: 0 means alone, 1 means another callback is
    // still inside. A callback entered from within onEvent counts as well.
    if (inCallback_.fetch_add(1) != 0) overlapped_ = true;
    e.socketNull = s == nullptr;
    auto q = dispatch::currentQueue();
    e.queue = q ? q->label() : "";
    // Sleeps inside the counted span but without m_, so a second callback can enter and be
    // noticed.
    if (callbackDelay.count() > 0) std::this_thread::sleep_for(callbackDelay);
    {
      std::lock_guard l(m_);
      // Copied rather than moved, because onEvent still needs the event.
      events_.push_back(e);
    }
    // Called without m_, so the handler may use count() or last(), and both already include this
    // event.
    if (onEvent) onEvent(e, s);
    inCallback_.fetch_sub(1);
    test::wakeMainLoop();
  }

  mutable std::mutex m_;
  std::vector<Event> events_;
  std::atomic<int> inCallback_{0};
  // Once set it stays set; clear() empties only the events.
  std::atomic<bool> overlapped_{false};
};

}  // namespace pivra::stream::testing
