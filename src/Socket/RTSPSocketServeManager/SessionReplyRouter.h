#pragma once
// Where each whole message read on the session channel goes, and which requests waited too
// long for their reply. No sockets and no timers: the channel tells it what it sent and read,
// and asks it, at the deadlines it hands out, which requests are overdue.
//
// By its text: a message containing "Connection:ACTIVE" is a heartbeat reply; one beginning
// with "MODERATOR_CONTROL" and containing "sender" is the receiver's own message; anything else
// is a reply, and goes to the current request (the latest sent), or while reconnecting to the
// latest sent during the reconnection. The current request keeps getting further replies (the
// moderator's decision after "wait").
//
// A reply's "Cseq" changes that in two cases only: it names an earlier request that is still
// waiting for its first reply (a later one was sent meanwhile): the reply is that request's; or
// it names an earlier request that a later one replaced and that needs nothing more: the reply
// is late and dropped. A number of a heartbeat, of a current request, of no request at all,
// and any number while the current request is the moderator's (its decision carries the number
// of whatever the receiver got last) leave the reply with the current request.
//
// A request whose reply is due expires kReplyTimeout after it was sent; from then on no
// message reaches it. Not thread-safe: the channel uses it under its own lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace pivra {

class SessionReplyRouter {
 public:
  using RequestId = uint64_t;  // 0: no request
  static constexpr dispatch::Duration kReplyTimeout = std::chrono::seconds(10);

  // Which current request a reply goes to: the session's or the reconnection's.
  enum class Routing { Session, Reconnection };

  struct Request {
    std::optional<int64_t> cseq;
    bool replyDue = true;  // false: nobody waits for its reply (no time-out)
    bool anyCseq = false;  // the moderator's request: its replies may carry any number
  };

  struct Route {
    enum Kind { Heartbeat, Pushed, Reply, Dropped };
    Kind kind = Dropped;
    RequestId request = 0;   // Reply: the request it goes to
    const char* why = "";    // Dropped: what the log says
    bool operator==(const Route& o) const { return kind == o.kind && request == o.request; }
  };

  // The request becomes the current one of its routing.
  RequestId sent(const Request& request, Routing routing, dispatch::TimePoint now);
  // `decoded`: the bytes are UTF-8 text; bytes that are not match no text and carry no number.
  Route route(std::string_view text, bool decoded, Routing routing);
  // Stops waiting for `id` (its reply is known lost): it gets nothing from now on.
  void fail(RequestId id);
  // The requests whose reply was due by `now` and did not come, oldest first; they get nothing
  // from now on.
  std::vector<RequestId> expire(dispatch::TimePoint now);
  // The connection the routing's requests went on is gone: none of them gets anything, and
  // none is current. Returns those that waited for their reply, oldest first.
  std::vector<RequestId> failRouting(Routing routing);
  std::optional<dispatch::TimePoint> nextDeadline() const;
  // A new session or the end of one: no request is current or waited for.
  void forget();

  RequestId current(Routing routing) const { return current_[index(routing)]; }
  // Whether a message may still reach `id` (it is waited for or current).
  bool mayReach(RequestId id) const;
  // Requests waited for or current.
  size_t pendingCount() const;

 private:
  struct Entry {
    RequestId id = 0;
    Request request;
    Routing routing = Routing::Session;
    dispatch::TimePoint deadline{};
    bool answered = false;
    bool over = false;  // expired or failed
    bool waiting() const { return request.replyDue && !answered && !over; }
  };
  static size_t index(Routing r) { return r == Routing::Session ? 0 : 1; }
  Entry* find(RequestId id);
  const Entry* find(RequestId id) const;
  Entry* findCseq(int64_t cseq);
  bool isCurrent(RequestId id) const { return id != 0 && (id == current_[0] || id == current_[1]); }
  Route deliver(Entry& e);
  // Keeps what is waited for or current, and the latest others for telling late replies.
  void prune();

  std::deque<Entry> entries_;  // in the order sent
  RequestId current_[2] = {0, 0};
  RequestId nextId_ = 1;
};

}  // namespace pivra
