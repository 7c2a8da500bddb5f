// Where a message read on the session channel goes, by its text and the requests sent before it,
// and when a request's wait for its reply is over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Socket/RTSPSocketServeManager/SessionReplyRouter.h"
#include "support/receiver/SessionScript.h"

namespace pivra {
namespace {

namespace replies = test::receiver::replies;
using Route = SessionReplyRouter::Route;
using Routing = SessionReplyRouter::Routing;
using namespace std::chrono_literals;

// One step of a case: a request sent (cseq, whether a reply is due, whether it is the
// moderator's, its routing), or a message read before the one the case is about.
struct Sent {
  int64_t cseq;
  // A reply that is due gives the request a deadline, and `expire` and `failRouting` report such a
  // request when the reply does not come. Without one there is nothing to wait for: once a later
  // request replaces it, it can no longer be reached.
  bool due = true;
  // The moderator's decision arrives as a further reply and may carry another request's number.
  // With this set, Cseq 1 of a replaced request still reaches the current request, where it would
  // otherwise be dropped.
  bool moderator = false;
  // Each routing has a current request of its own, so a message without a number falls to the
  // latest request of the routing it was read under.
  Routing routing = Routing::Session;
};
struct Read {
  std::string text;
  Routing routing = Routing::Session;
};
// Both parts are present in every step; `kind` says which one the loop uses, and the other keeps
// its defaults.
struct Step {
  enum { SentRequest, ReadMessage } kind;
  Sent sent{};
  Read read{};
};
Step sent(int64_t cseq, bool due = true, bool moderator = false, Routing routing = Routing::Session) {
  return Step{Step::SentRequest, Sent{cseq, due, moderator, routing}, {}};
}
Step read(std::string text, Routing routing = Routing::Session) {
  return Step{Step::ReadMessage, {}, Read{std::move(text), routing}};
}

// Where it goes: the kind and, for a reply, the request by its place in the case's list of
// sent requests (0 the first).
struct Expected {
  Route::Kind kind;
  // A row that expects a reply must set this: the -1 left in place fails the case before it is
  // used as an index.
  int request = -1;
};

std::string withCseq(int64_t cseq) { return replies::ok(cseq, "controltype:1\r\n"); }
// With no Cseq line the router can choose only by what is current under the message's routing.
const std::string kNoCseq = "QRTSP/2.0 200 OK\r\nX: 2\r\n\r\n";

// Each row plays its earlier steps on a router of its own, then routes one more message. Compare
// two rows for Cseq 1 after requests 1 and 2: if request 1 is still waiting, the reply is its own
// (request 0 of the row); if it was answered before 2 was sent, the same text is dropped and does
// not fall to request 2.
TEST(SessionReplyRouter, EachMessageGoesWhereItsTextAndTheRequestsBeforeItSay) {
  // C3 opens a two-byte UTF-8 sequence, and 28 cannot continue it. The text also holds a
  // heartbeat's mark and the number of the first request, so reading either one would give a
  // different route from the expected second request.
  const std::string invalidUtf8 = "QRTSP/2.0 200 OK\r\nConnection:ACTIVE \xC3\x28\r\nCseq: 1\r\n\r\n";
  const struct {
    const char* name;
    // Places in `Expected::request` count the sent requests only: after sent, read, sent, read,
    // the second request is 1, not 2.
    std::vector<Step> before;
    Read message;
    Expected expected;
  } cases[] = {
      {"a heartbeat reply, whatever its number", {sent(1)}, {replies::heartbeat(1, 1, 1)}, {Route::Heartbeat}},
      {"Connection:ACTIVE anywhere", {sent(1)}, {"QRTSP/2.0 200 OK\r\nX: a Connection:ACTIVE b\r\n\r\n"}, {Route::Heartbeat}},
      {"the receiver's own message", {sent(1)}, {replies::pushedModeratorControl("x", 1, 1, 0)}, {Route::Pushed}},
      {"MODERATOR_CONTROL without sender", {sent(1)}, {"MODERATOR_CONTROL qrtsp://x QRTSP/2.0\r\ncontroltype:1\r\n\r\n"},
       {Route::Reply, 0}},
      {"sender in a message that does not begin so", {sent(1)}, {"QRTSP/2.0 200 OK\r\nMODERATOR_CONTROL sender:1\r\n\r\n"},
       {Route::Reply, 0}},
      {"no Cseq: the current request", {sent(1), sent(2)}, {kNoCseq}, {Route::Reply, 1}},
      {"the current request's Cseq", {sent(1), sent(2)}, {withCseq(2)}, {Route::Reply, 1}},
      {"a heartbeat's Cseq (no request of ours)", {sent(3)}, {withCseq(4)}, {Route::Reply, 0}},
      {"a number no request had", {sent(3)}, {withCseq(77)}, {Route::Reply, 0}},
      {"not UTF-8: no text, no number, the current request", {sent(1), sent(2)}, {invalidUtf8}, {Route::Reply, 1}},
      {"an earlier request still waiting gets its own reply", {sent(1), sent(2)}, {withCseq(1)}, {Route::Reply, 0}},
      {"a late reply to an answered request a later one replaced", {sent(1), read(withCseq(1)), sent(2)}, {withCseq(1)},
       {Route::Dropped}},
      {"a late reply to a replaced request nobody waited for", {sent(1, false), sent(2)}, {withCseq(1)}, {Route::Dropped}},
      {"the moderator's decision carries a replaced request's number",
       {sent(1), read(withCseq(1)), sent(2, true, true), read(withCseq(2))},
       {withCseq(1)},
       {Route::Reply, 1}},
      {"the moderator's decision carries a heartbeat's number", {sent(5, true, true), read(withCseq(5))}, {withCseq(6)},
       {Route::Reply, 0}},
      {"the current request keeps getting replies", {sent(5), read(withCseq(5))}, {withCseq(5)}, {Route::Reply, 0}},
      {"nothing sent", {}, {kNoCseq}, {Route::Dropped}},
      {"while reconnecting: the reconnection's request",
       {sent(1), sent(2, true, false, Routing::Reconnection)},
       {kNoCseq, Routing::Reconnection},
       {Route::Reply, 1}},
      {"after the reconnection: the session's request again",
       {sent(1), sent(2, true, false, Routing::Reconnection), read(withCseq(2), Routing::Reconnection)},
       {kNoCseq},
       {Route::Reply, 0}},
      {"a number of the current reconnection request while not reconnecting",
       {sent(1), read(withCseq(1)), sent(2, false, false, Routing::Reconnection)},
       {withCseq(2)},
       {Route::Reply, 0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SessionReplyRouter router;
    std::vector<SessionReplyRouter::RequestId> ids;
    for (const auto& step : k.before) {
      if (step.kind == Step::SentRequest) {
        // All requests share one time because the rows never call `expire`; deadlines have tests
        // of their own below.
        ids.push_back(router.sent({step.sent.cseq, step.sent.due, step.sent.moderator}, step.sent.routing,
                                  dispatch::TimePoint{}));
      } else {
        // An earlier message has to reach some request, or the row's starting state is not the one
        // it describes. The assertion ends the whole test, so the rows after a failing one do not
        // run.
        ASSERT_EQ(router.route(step.read.text, true, step.read.routing).kind, Route::Reply);
      }
    }
    // The router is told whether the text could be decoded and does not get that from this test's
    // text alone, so the one undecodable message is recognised here by its content.
    const bool decoded = k.message.text != invalidUtf8;
    const Route r = router.route(k.message.text, decoded, k.message.routing);
    EXPECT_EQ(r.kind, k.expected.kind);
    if (k.expected.kind == Route::Reply) {
      // This comes before the cast, since -1 as a `size_t` would make `at` throw instead of giving
      // a readable failure.
      ASSERT_GE(k.expected.request, 0);
      EXPECT_EQ(r.request, ids.at(static_cast<size_t>(k.expected.request)));
    } else {
      // A route other than a reply names no request, and 0 stands for that.
      EXPECT_EQ(r.request, 0u);
    }
  }
}

// Three requests go out one second apart and only the last is answered, so the first is the only
// one left with a deadline. The steps depend on each other: later checks rely on what has already
// expired or been replaced.
TEST(SessionReplyRouter, ARequestWaitsForItsReplyUntilItsDeadlineAndNoLonger) {
  SessionReplyRouter router;
  const dispatch::TimePoint t0{std::chrono::seconds(100)};
  const auto first = router.sent({1, true, false}, Routing::Session, t0);
  const auto noReplyDue = router.sent({2, false, false}, Routing::Session, t0 + 1s);
  const auto answered = router.sent({3, true, false}, Routing::Session, t0 + 2s);
  ASSERT_EQ(router.route(withCseq(3), true, Routing::Session), (Route{Route::Reply, answered}));
  // Request 2 has no reply due and request 3 has its reply, so the earliest deadline is counted
  // from `t0`, when request 1 was sent.
  EXPECT_EQ(router.nextDeadline(), t0 + SessionReplyRouter::kReplyTimeout);
  // The limit itself counts as expired: one nanosecond earlier nothing is returned, and exactly at
  // the limit request 1 is.
  EXPECT_TRUE(router.expire(t0 + SessionReplyRouter::kReplyTimeout - 1ns).empty());
  EXPECT_EQ(router.expire(t0 + SessionReplyRouter::kReplyTimeout), std::vector<SessionReplyRouter::RequestId>{first});
  EXPECT_FALSE(router.nextDeadline()) << "an answered request and one nobody waits for have none";
  EXPECT_EQ(router.route(withCseq(1), true, Routing::Session).kind, Route::Dropped) << "its reply came too late";
  EXPECT_FALSE(router.mayReach(first));
  EXPECT_FALSE(router.mayReach(noReplyDue)) << "replaced, and nobody waits for its reply";
  // An answered request stays reachable while it is current, because further replies may still
  // come for it.
  EXPECT_TRUE(router.mayReach(answered));

  // The current request expired: nothing is current any more.
  const auto silent = router.sent({4, true, false}, Routing::Session, t0 + 20s);
  // Sent at 20 s and checked at 40 s, so this holds only while `kReplyTimeout` is at most 20 s.
  EXPECT_EQ(router.expire(t0 + 40s), std::vector<SessionReplyRouter::RequestId>{silent});
  // When the current request expires, no earlier one takes its place, not even request 3, which
  // had been answered.
  EXPECT_EQ(router.route(kNoCseq, true, Routing::Session).kind, Route::Dropped);
  // A lost reply fails its request at once.
  const auto lost = router.sent({5, true, false}, Routing::Session, t0 + 41s);
  router.fail(lost);
  EXPECT_FALSE(router.nextDeadline());
  // After `fail` even the request's own number finds nothing, just as after expiry.
  EXPECT_EQ(router.route(withCseq(5), true, Routing::Session).kind, Route::Dropped);
  router.forget();
  EXPECT_EQ(router.pendingCount(), 0u);
}

// A reconnection's attempt connected anew: what its earlier connection was asked can get
// nothing here, and the session's own requests wait on.
TEST(SessionReplyRouter, AFailedRoutingLeavesTheOtherAsItWas) {
  SessionReplyRouter router;
  const dispatch::TimePoint t0{std::chrono::seconds(100)};
  const auto session = router.sent({1, true, false}, Routing::Session, t0);
  const auto replayed = router.sent({2, true, false}, Routing::Reconnection, t0 + 1s);
  const auto noReplyDue = router.sent({3, false, false}, Routing::Reconnection, t0 + 2s);
  // Only the request with a reply due is reported; the other one is given up without being
  // returned, though it was the current one.
  EXPECT_EQ(router.failRouting(Routing::Reconnection), std::vector<SessionReplyRouter::RequestId>{replayed});
  EXPECT_FALSE(router.mayReach(replayed));
  EXPECT_FALSE(router.mayReach(noReplyDue));
  EXPECT_EQ(router.route(kNoCseq, true, Routing::Reconnection).kind, Route::Dropped) << "nothing is current";
  EXPECT_EQ(router.nextDeadline(), t0 + SessionReplyRouter::kReplyTimeout) << "the session's request still waits";
  const auto next = router.sent({4, true, false}, Routing::Reconnection, t0 + 3s);
  // The failed request's number is still remembered. Were it treated as unknown, the late reply
  // would fall to `next`, the current request.
  EXPECT_EQ(router.route(withCseq(2), true, Routing::Reconnection), (Route{Route::Dropped, 0})) << "a late reply";
  EXPECT_EQ(router.route(kNoCseq, true, Routing::Reconnection), (Route{Route::Reply, next}));
  // The session's request is answered by its own number after the other routing has failed and
  // started again.
  EXPECT_EQ(router.route(withCseq(1), true, Routing::Session), (Route{Route::Reply, session}));
}

TEST(SessionReplyRouter, WhatItKeepsStaysBoundedWhateverIsSent) {
  SessionReplyRouter router;
  // The last number, 10000, is even: it is answered but stays current, and that is the single
  // request counted afterwards.
  for (int64_t n = 1; n <= 10000; ++n) {
    router.sent({n, n % 2 == 0, false}, Routing::Session, dispatch::TimePoint{});
    if (n % 2 == 0) router.route(withCseq(n), true, Routing::Session);
  }
  // The unanswered odd ones had no reply due; the answered even ones need nothing more.
  EXPECT_EQ(router.pendingCount(), 1u);
  // An early one, long forgotten, is a number like any other: the current request's.
  EXPECT_EQ(router.route(withCseq(2), true, Routing::Session).kind, Route::Reply);
}

}  // namespace
}  // namespace pivra
