// Pacing of one viewer's frames: the datagrams leave in bursts of at most 32, at a rate of at
// least 2.5 times the stream's own bitrate and fast enough that a frame (a key frame too) is out
// within one frame interval; a viewer holds at most one frame of backlog (a key frame under way
// counts as one for a few intervals): when a frame would have to wait behind more, the waiting
// ones are dropped and the viewer waits for a key frame (drop-to-key-frame) instead of building
// a queue. Pure logic: the caller passes the time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "webrtc/rtp/packetized_frame.h"

namespace vt::webrtc {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxBurst = 32;
  // RTP and extension header, SRTP tag, UDP and IP headers around a payload.
  static constexpr double kDatagramOverhead = 64;
  static constexpr double kBurstBytes = kMaxBurst * (kMaxH264Payload + kDatagramOverhead);
  static constexpr double kPaceFactor = 2.5;
  // Bursts stay apart on the wire even when the rate would allow the next one at once.
  static constexpr std::chrono::microseconds kMinGap{250};
  // Frames that may wait behind a key frame that is still on its way (100 ms at 60 fps).
  static constexpr std::size_t kFramesBehindKeyFrame = 6;
  // Key frames are asked for at most this often (repeated while the viewer still waits).
  static constexpr std::chrono::milliseconds kKeyFrameRequestInterval{500};

  struct Admission {
    bool queued = false;
    bool request_key_frame = false;
  };
  // A new frame for this viewer, `interval` after the previous one.
  Admission admit(std::shared_ptr<const PacketizedFrame> frame, std::uint32_t timestamp,
                  std::chrono::nanoseconds interval, Clock::time_point now);

  // Takes the datagrams that may leave now, at most kMaxBurst, calling
  // emit(const PacketizedFrame&, std::size_t payload_index, std::uint32_t timestamp) for each in
  // order. Returns how many.
  template <class Emit>
  std::size_t release(Clock::time_point now, Emit&& emit);

  // The last released datagrams left at `at`: the gap to the next burst counts from there, so a
  // sender that was held up between release() and its send does not put two bursts together.
  void sent(Clock::time_point at) { released_at_ = std::max(released_at_, at); }

  // When release() has something next; nothing while idle.
  std::optional<Clock::time_point> next_release() const;

  void clear() { jobs_.clear(); }
  std::size_t queued_frames() const { return jobs_.size(); }
  std::uint64_t dropped_frames() const { return dropped_frames_; }
  std::uint64_t key_frame_requests() const { return key_frame_requests_; }
  double pacing_rate() const { return pacing_rate_; }  // bytes per second

 private:
  struct Job {
    std::shared_ptr<const PacketizedFrame> frame;
    std::uint32_t timestamp = 0;
    std::size_t next = 0;  // first payload not yet released
  };
  static double cost(const H264Payload& payload);
  void refill(Clock::time_point now);
  bool may_request_key_frame(Clock::time_point now);
  double backlog_bytes() const;

  std::vector<Job> jobs_;
  double media_rate_ = 0;  // bytes per second the encoder hands us, averaged over about a second
  double pacing_rate_ = 0;
  double budget_ = kBurstBytes;  // bytes that may leave back to back
  Clock::time_point refilled_at_{};
  Clock::time_point released_at_{};
  bool awaiting_key_frame_ = false;
  Clock::time_point key_frame_requested_at_{};
  std::uint64_t dropped_frames_ = 0;
  std::uint64_t key_frame_requests_ = 0;
};

template <class Emit>
std::size_t FramePacer::release(Clock::time_point now, Emit&& emit) {
  if (jobs_.empty() || now < released_at_ + kMinGap) return 0;
  refill(now);
  std::size_t count = 0;
  while (count < kMaxBurst && !jobs_.empty() && budget_ > 0) {
    Job& job = jobs_.front();
    const H264Payload& payload = job.frame->payloads[job.next];
    emit(*job.frame, job.next, job.timestamp);
    budget_ -= cost(payload);
    ++count;
    if (++job.next == job.frame->payloads.size()) jobs_.erase(jobs_.begin());
  }
  if (count) released_at_ = now;
  return count;
}

}  // namespace vt::webrtc
