#pragma once
// Send-buffer levels that settle on a slow link, for the media channel.
//
// Why: the plain rule (SendBufferLevel.h) posts the level of each reading. On a slow link one
// encoded picture, or one block taken by a receiver that reads in blocks, moves the fill by
// more than a level, so the posted level swung between 1 and 5 several times a second: every
// picture took the encoder from its full rate to its lowest and back, the capture paused after
// each large picture, and few pictures got through although the link stayed full.
//
// Here the level that sets the encoder's rate (1..4) is taken over a short window and held.
// Readings come before writes, so they see the buffer after its drain and before the next
// picture goes in; the lowest reading of a window is the queue that stays while pictures and
// a receiver's blocks come and go.
// - Down at once: to the level of the lowest reading of the last `window` seconds when that is
//   above the rate's level; and one level down when the capture spent `pausedShare` of a `hold`
//   paused at level 5 (pictures too large for the link pass only between pauses, smaller ones
//   pass more often).
// - Up one level after a `hold` without level 5 in which the lowest readings stayed at level 1,
//   or (from level 4) at level 2; a step that passed its trial is followed by the next at once
//   while they stay at level 1, so a link that got faster gets its rate back in about a hold.
// - A step up is on trial for `trial` seconds: when the queue grows (the lowest reading of the
//   last `trialWindow` at level 3) or the capture pauses for `trialPausedShare` of a hold, it is
//   undone at once, before the pauses cost pictures, and the hold before the next try doubles
//   (at most 8 holds, 2 while the buffer drains to level 1). A step up undone later, within
//   `proven` seconds (the queue grew slowly, or the capture paused), doubles it too; one that
//   stays that long brings it back to one hold.
// Level 5 itself, the capture's pause, is the plain rule's: posted as soon as a reading is 5 and
// left as soon as a reading is below 5, so the link stays full.
//
// A receiver that reads more slowly than the link carries keeps the data in its own receive
// buffer, and our send buffer stays empty until that one is full: a rate that does not fit
// shows only seconds later, when the capture has to pause. What the receiver holds unread is
// the amount by which the window it advertises is below the widest it advertised on the
// connection; the readings that set the rate count it besides what the send buffer holds.

#include <cstdint>
#include <deque>
#include <optional>

#include "platform/dispatch/dispatch.h"

namespace pivra::stream {

struct SendBufferLevelSettling {
  double window = 0.4;            // seconds whose lowest reading gives the level
  double hold = 1.0;              // seconds a lower level must last before the rate goes up a level
  double pausedShare = 0.25;      // share of a hold at level 5 that takes the rate a level down
  double trial = 0.5;             // seconds a step up is on trial
  double trialPausedShare = 0.1;  // the same as pausedShare, for a step up on trial
  double trialWindow = 0.1;       // seconds whose lowest reading tells a step up that does not fit
  double proven = 3.0;            // seconds a step up stays before the next try waits one hold again
};

class SettledSendBufferLevel {
 public:
  explicit SettledSendBufferLevel(SendBufferLevelSettling settling);

  // One reading of the buffer (bytes held, size) and of the receive window the peer advertised
  // last (0 when unknown); the level to post now, 1..5.
  int reading(dispatch::TimePoint now, int32_t held, int32_t size, uint32_t peerWindow = 0);

  // The level that sets the rate, 1..4.
  int rateLevel() const { return rate_; }

 private:
  struct Reading {
    dispatch::TimePoint at;
    int level;   // of the send buffer alone
    int queued;  // of the send buffer and the receiver's unread data together
  };
  double pausedShareOfHold(dispatch::TimePoint now) const;
  int lowestSince(dispatch::TimePoint from) const;

  const SendBufferLevelSettling settling_;
  std::deque<Reading> readings_;  // the last max(window, hold) seconds, oldest first
  int rate_ = 1;
  std::optional<dispatch::TimePoint> changedAt_;   // of rate_
  std::optional<dispatch::TimePoint> roomSince_;   // the lowest readings showed room since then
  std::optional<dispatch::TimePoint> clearSince_;  // the lowest readings were level 1 since then
  std::optional<dispatch::TimePoint> trialSince_;  // rate_ is a step up on trial since then
  std::optional<dispatch::TimePoint> steppedUpAt_;  // rate_ is a step up not yet proven, since then
  std::optional<dispatch::TimePoint> lastFive_;    // the last reading at level 5
  int backoff_ = 1;  // holds of room (not clear) before the next step up
  uint32_t widestPeerWindow_ = 0;
};

}  // namespace pivra::stream
