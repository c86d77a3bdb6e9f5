// Which pictures answer the viewers' key-frame requests. The encoder is shared by every viewer, so
// each forced key frame costs every viewer picture quality: a viewer that sends a picture-loss
// request every few milliseconds must not make every picture a key frame.
//
// Two kinds of request, told apart because they cost differently when they wait:
// - a lost picture (a viewer's picture-loss or full-intra request) is answered at most once per
//   floor: one that comes sooner after the last key frame waits, and the first picture after the
//   floor is a key frame. It is never dropped.
// - a joining viewer (registered, or its connection came up) shows nothing until its key frame, so
//   it does not wait for the floor. An allowance bounds these too, so that a flood of offers cannot
//   make every picture a key frame: a few at once, refilled at one per floor. A join that finds it
//   spent waits for the refill. Key frames for lost pictures spend it too, so that joins and lost
//   pictures together still average no more than one key frame per floor.
// Every key frame, whatever made it (a new pipeline, a dropped frame, the encoder's own GOP),
// serves every request taken before it.
#pragma once

#include <chrono>

namespace vt {

class KeyFrameGate {
 public:
  using Clock = std::chrono::steady_clock;
  // The shortest time between two key frames made for lost pictures. A viewer asking every 5 ms on
  // a moving 1080p screen at 20 Mbps then gets 3.75 key frames a second (the encoder makes one a
  // second anyway), and the other viewers' ordinary pictures did not shrink (42 kB against 37 kB
  // without the requests).
  static constexpr std::chrono::milliseconds kFloor{300};
  // Joining viewers' key frames that may follow each other without waiting.
  static constexpr double kJoinAllowance = 4;

  explicit KeyFrameGate(Clock::time_point start);

  void take_join_request() { join_waiting_ = true; }
  void take_lost_picture_request() { lost_picture_waiting_ = true; }
  bool request_waiting() const { return join_waiting_ || lost_picture_waiting_; }

  // Whether the picture encoded at `now` is to be a key frame for the requests taken so far.
  bool key_frame_due(Clock::time_point now) const;

  // After a picture was encoded at `now`: `key_frame` when it is one, `for_requests` when
  // key_frame_due made it one (it spends the allowance).
  void encoded(Clock::time_point now, bool key_frame, bool for_requests);

 private:
  double allowance_at(Clock::time_point now) const;

  bool join_waiting_ = false;
  bool lost_picture_waiting_ = false;
  Clock::time_point last_key_frame_;
  // The allowance left at `counted_at_`; it grows by one per floor up to kJoinAllowance.
  double allowance_ = kJoinAllowance;
  Clock::time_point counted_at_;
};

}  // namespace vt
