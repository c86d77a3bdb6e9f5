// When an ended connection tells its peer again. The last record (the close_notify) goes once at
// the end; a peer whose path towards it was cut then never hears it, while the peer, still
// sending, shows that it is there. So each time the peer is heard the record goes again, at most
// once a second, for a bounded time after the end and only while the peer keeps sending: a peer
// gone quiet has heard it or left, and what the connection still holds (its socket and port) goes.
// A peer that is still heard after kMostRepeats repeats has had a whole path towards it all along
// (and does not listen) or a break longer than a farewell is worth: it is told no more, so that
// peers which keep sending cannot keep a farewell's socket and port for the whole time.
#pragma once

#include <chrono>

namespace vt::webrtc {

class FarewellSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRepeatEvery = std::chrono::seconds(1);
  static constexpr auto kTellFor = std::chrono::seconds(30);
  static constexpr auto kQuietBeforeForgetting = std::chrono::seconds(5);
  static constexpr int kMostRepeats = 10;

  // The record went for the first time at `ended_at`.
  explicit FarewellSchedule(Clock::time_point ended_at);

  // The peer was heard at `now`: true when the record is to go again now.
  bool on_peer_heard(Clock::time_point now);
  // Nothing more is to be sent from `over_at()` on.
  bool over(Clock::time_point now) const { return now >= over_at(); }
  Clock::time_point over_at() const;
  Clock::time_point ended_at() const { return ended_at_; }

 private:
  Clock::time_point ended_at_;
  Clock::time_point last_sent_;
  Clock::time_point last_heard_;
  int repeats_ = 0;
};

}  // namespace vt::webrtc
