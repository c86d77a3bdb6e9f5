// Pacing of one viewer, on a clock the test sets: bursts of at most 32 datagrams with gaps
// between them, a frame (a key frame too) out within its interval at no less than 2.5 times the
// stream's rate, and drop-to-key-frame when a frame would wait behind more than one other.
#include "webrtc/rtp/pacer.h"

#include <gtest/gtest.h>

namespace vt::webrtc {
namespace {

using Clock = FramePacer::Clock;
using namespace std::chrono_literals;
constexpr auto kInterval = std::chrono::nanoseconds(16'666'667);  // 60 fps

// A frame of `bytes` payload bytes in full-size packets, as the packetiser cuts a big slice.
std::shared_ptr<const PacketizedFrame> frame(std::size_t bytes, bool key) {
  static const std::vector<std::uint8_t> body(kMaxH264Payload, 0x55);
  auto f = std::make_shared<PacketizedFrame>();
  f->key_frame = key;
  while (f->payload_bytes < bytes) {
    H264Payload p;
    p.body = std::span(body).first(std::min(bytes - f->payload_bytes, kMaxH264Payload));
    f->payloads.push_back(p);
    f->payload_bytes += p.size();
  }
  f->payloads.back().last_of_access_unit = true;
  return f;
}

struct Burst {
  Clock::time_point at;
  std::size_t datagrams;
};

// Plays the timer: releases at every time the pacer asks for, until `until` or idle.
std::vector<Burst> run(FramePacer& pacer, Clock::time_point from, Clock::time_point until) {
  std::vector<Burst> bursts;
  auto now = from;
  while (now < until) {
    const std::size_t n = pacer.release(now, [](const PacketizedFrame&, std::size_t, std::uint32_t) {});
    if (n) bursts.push_back({now, n});
    auto next = pacer.next_release();
    if (!next) break;
    now = std::max(*next, now + 1us);
  }
  return bursts;
}

std::size_t total(const std::vector<Burst>& bursts) {
  std::size_t n = 0;
  for (auto& b : bursts) n += b.datagrams;
  return n;
}

TEST(FramePacer, KeyFrameLeavesInSeparateBurstsOfAtMost32WithinOneInterval) {
  FramePacer pacer;
  auto now = Clock::time_point(1s);
  // A second of 20 Mbps frames sets the stream's rate.
  for (int i = 0; i < 60; ++i, now += kInterval) {
    ASSERT_TRUE(pacer.admit(frame(41'667, false), 0, kInterval, now).queued);
    run(pacer, now, now + kInterval);
  }
  auto key = frame(400'000, true);
  ASSERT_TRUE(pacer.admit(key, 0, kInterval, now).queued);
  auto bursts = run(pacer, now, now + 1s);
  EXPECT_EQ(total(bursts), key->payloads.size());
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    EXPECT_LE(bursts[i].datagrams, FramePacer::kMaxBurst);
    if (i) {
      EXPECT_GE(bursts[i].at - bursts[i - 1].at, FramePacer::kMinGap);
    }
  }
  EXPECT_GT(bursts.size(), 10u);
  EXPECT_LE(bursts.back().at - now, kInterval) << "the next frame must not wait behind it";
}

TEST(FramePacer, OrdinaryFrameGoesAtOnceAndItsRestAtTwoAndAHalfTimesTheRate) {
  FramePacer pacer;
  auto now = Clock::time_point(1s);
  for (int i = 0; i < 60; ++i, now += kInterval) {
    pacer.admit(frame(41'667, false), 0, kInterval, now);
    run(pacer, now, now + kInterval);
  }
  auto f = frame(41'667, false);  // 35 packets
  pacer.admit(f, 0, kInterval, now);
  auto bursts = run(pacer, now, now + 1s);
  ASSERT_EQ(total(bursts), f->payloads.size());
  EXPECT_EQ(bursts.front().at, now);
  EXPECT_EQ(bursts.front().datagrams, FramePacer::kMaxBurst);
  const double rate = 20e6 / 8;
  EXPECT_GE(pacer.pacing_rate(), 2.5 * rate * 0.99);
  // The last 3 datagrams wait for their budget at 2.5x: about 0.6 ms, far below the interval.
  EXPECT_LE(bursts.back().at - now, 1ms);
}

TEST(FramePacer, TheGapCountsFromWhenABurstReallyLeft) {
  FramePacer pacer;
  auto now = Clock::time_point(1s);
  pacer.admit(frame(400'000, true), 0, kInterval, now);
  ASSERT_EQ(pacer.release(now, [](auto&, auto, auto) {}), FramePacer::kMaxBurst);
  pacer.sent(now + 3ms);  // the sender was held up before its send
  EXPECT_EQ(pacer.release(now + 3ms, [](auto&, auto, auto) {}), 0u) << "it would follow the first back to back";
  EXPECT_GE(*pacer.next_release(), now + 3ms + FramePacer::kMinGap);
  EXPECT_GT(pacer.release(now + 3ms + FramePacer::kMinGap, [](auto&, auto, auto) {}), 0u);
}

TEST(FramePacer, SmallFramesLeaveWhole) {
  FramePacer pacer;
  auto now = Clock::time_point(1s);
  for (int i = 0; i < 5; ++i, now += kInterval) {
    pacer.admit(frame(20'000, false), 0, kInterval, now);
    auto bursts = run(pacer, now, now + kInterval);
    ASSERT_EQ(bursts.size(), 1u);
    EXPECT_EQ(bursts[0].at, now);
  }
}

TEST(FramePacer, DropsToKeyFrameInsteadOfQueueingASecondFrame) {
  FramePacer pacer;
  auto now = Clock::time_point(1s);
  EXPECT_TRUE(pacer.admit(frame(100'000, false), 0, kInterval, now).queued);
  pacer.release(now, [](auto&, auto, auto) {});  // the first frame is on its way
  EXPECT_TRUE(pacer.admit(frame(40'000, false), 0, kInterval, now).queued) << "one frame of backlog is fine";
  auto third = pacer.admit(frame(40'000, false), 0, kInterval, now);
  EXPECT_FALSE(third.queued);
  EXPECT_TRUE(third.request_key_frame);
  EXPECT_EQ(pacer.queued_frames(), 1u) << "the started frame still finishes";
  EXPECT_EQ(pacer.dropped_frames(), 2u);
  // Until a key frame comes nothing is sent; the request is repeated now and then.
  auto waiting = pacer.admit(frame(40'000, false), 0, kInterval, now + 100ms);
  EXPECT_FALSE(waiting.queued);
  EXPECT_FALSE(waiting.request_key_frame);
  EXPECT_TRUE(pacer.admit(frame(40'000, false), 0, kInterval, now + 600ms).request_key_frame);
  EXPECT_EQ(pacer.key_frame_requests(), 2u);
  auto key = pacer.admit(frame(100'000, true), 0, kInterval, now + 700ms);
  EXPECT_TRUE(key.queued);
  EXPECT_FALSE(key.request_key_frame);
  run(pacer, now + 700ms, now + 800ms);
  EXPECT_EQ(pacer.queued_frames(), 0u);
  EXPECT_TRUE(pacer.admit(frame(40'000, false), 0, kInterval, now + 800ms).queued);
}

TEST(FramePacer, FramesWaitBehindAKeyFrameForAFewIntervalsButAreNotAskedForAgainAtOnce) {
  // The loop is overloaded: a key frame is still under way when more frames come.
  FramePacer pacer;
  auto now = Clock::time_point(1s);
  auto overload = [&](Clock::time_point at) {
    for (auto t = at - 1s; pacer.queued_frames(); t += 1ms) pacer.release(t, [](auto&, auto, auto) {});
    EXPECT_TRUE(pacer.admit(frame(400'000, true), 0, kInterval, at).queued);
    pacer.release(at, [](auto&, auto, auto) {});
    for (std::size_t i = 1; i <= FramePacer::kFramesBehindKeyFrame; ++i) {
      EXPECT_TRUE(pacer.admit(frame(40'000, false), 0, kInterval, at + i * kInterval).queued)
          << "frame " << i << " after a key frame under way";
    }
    return pacer.admit(frame(40'000, false), 0, kInterval, at + 7 * kInterval).request_key_frame;
  };
  EXPECT_TRUE(overload(now));
  EXPECT_EQ(pacer.queued_frames(), 1u) << "only the started key frame";
  EXPECT_FALSE(overload(now + 8 * kInterval)) << "a request per drop would make every frame a key frame";
  EXPECT_TRUE(overload(now + 600ms));
  EXPECT_EQ(pacer.key_frame_requests(), 2u);
}

TEST(FramePacer, KeyFrameBehindABacklogReplacesTheWaitingFrames) {
  FramePacer pacer;
  auto now = Clock::time_point(1s);
  pacer.admit(frame(40'000, false), 0, kInterval, now);  // nothing released: the loop is late
  pacer.admit(frame(40'000, false), 0, kInterval, now);
  auto key = pacer.admit(frame(100'000, true), 0, kInterval, now);
  EXPECT_TRUE(key.queued);
  EXPECT_FALSE(key.request_key_frame);
  EXPECT_EQ(pacer.queued_frames(), 1u);
}

}  // namespace
}  // namespace vt::webrtc
