#include "webrtc/rtp/pacer.h"

#include <algorithm>

namespace vt::webrtc {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr double kMinRate = 1'000'000 / 8.0;
constexpr auto kDefaultInterval = std::chrono::nanoseconds(16'666'667);
constexpr auto kMaxInterval = std::chrono::milliseconds(200);
constexpr auto kAveragingTime = Seconds(1);
// A release waits until it can carry a few datagrams: fewer wake-ups at no cost in burst size.
constexpr std::size_t kMinRelease = 4;

}  // namespace

double FramePacer::cost(const H264Payload& payload) { return static_cast<double>(payload.size()) + kDatagramOverhead; }

double FramePacer::backlog_bytes() const {
  double bytes = 0;
  for (const Job& job : jobs_) {
    for (std::size_t i = job.next; i < job.frame->payloads.size(); ++i) bytes += cost(job.frame->payloads[i]);
  }
  return bytes;
}

void FramePacer::refill(Clock::time_point now) {
  if (now > refilled_at_) {
    budget_ = std::min(kBurstBytes, budget_ + pacing_rate_ * Seconds(now - refilled_at_).count());
    refilled_at_ = now;
  }
}

FramePacer::Admission FramePacer::admit(std::shared_ptr<const PacketizedFrame> frame, std::uint32_t timestamp,
                                        std::chrono::nanoseconds interval, Clock::time_point now) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultInterval;
  interval = std::min<std::chrono::nanoseconds>(interval, kMaxInterval);
  const Seconds seconds(interval);
  const double frame_rate = static_cast<double>(frame->payload_bytes) / seconds.count();
  const double weight = std::min(1.0, seconds / kAveragingTime);
  media_rate_ = media_rate_ == 0 ? frame_rate : media_rate_ + weight * (frame_rate - media_rate_);

  Admission admission;
  if (frame->payloads.empty()) return admission;  // nothing to send (no NAL unit in the sample)
  const bool key_frame = frame->key_frame;
  if (awaiting_key_frame_ && !key_frame) {
    ++dropped_frames_;
    admission.request_key_frame = may_request_key_frame(now);
    return admission;
  }
  awaiting_key_frame_ = false;
  // A key frame under way counts as the one frame of backlog for as many frames as it takes to
  // leave: reaching every viewer of a shared loop takes several intervals of its time, and
  // dropping its successors would only ask for the next one.
  const std::size_t limit = jobs_.empty() || !jobs_.front().frame->key_frame ? 2 : 1 + kFramesBehindKeyFrame;
  if (jobs_.size() >= limit) {
    // It would wait behind more than one frame: keep only what is already on its way.
    const bool started = jobs_.front().next > 0;
    dropped_frames_ += jobs_.size() - (started ? 1 : 0);
    jobs_.erase(jobs_.begin() + (started ? 1 : 0), jobs_.end());
    if (!key_frame) {
      // The new frame refers to what was dropped: nothing is decodable before a key frame.
      ++dropped_frames_;
      awaiting_key_frame_ = true;
      admission.request_key_frame = may_request_key_frame(now);
      return admission;
    }
  }
  refill(now);
  jobs_.push_back({std::move(frame), timestamp, 0});
  pacing_rate_ = std::max({kPaceFactor * media_rate_, backlog_bytes() / seconds.count(), kMinRate});
  admission.queued = true;
  return admission;
}

bool FramePacer::may_request_key_frame(Clock::time_point now) {
  // Key frames cost many times an ordinary frame: when one could not reach this viewer in time,
  // asking again at once would only feed the overload that dropped it.
  if (key_frame_requests_ && now - key_frame_requested_at_ < kKeyFrameRequestInterval) return false;
  key_frame_requested_at_ = now;
  ++key_frame_requests_;
  return true;
}

std::optional<FramePacer::Clock::time_point> FramePacer::next_release() const {
  if (jobs_.empty()) return std::nullopt;
  std::size_t waiting = 0;
  for (const Job& job : jobs_) waiting += job.frame->payloads.size() - job.next;
  const double wanted = static_cast<double>(std::min(waiting, kMinRelease)) * (kMaxH264Payload + kDatagramOverhead);
  auto at = refilled_at_;
  if (budget_ < wanted) {
    at += std::chrono::duration_cast<Clock::duration>(Seconds((wanted - budget_) / pacing_rate_));
  }
  return std::max(at, released_at_ + kMinGap);
}

}  // namespace vt::webrtc
