// The rule that ends a viewer whose reports show our media no longer arriving, on a simulated
// session: a sender of pictures, a path that delivers them (or stops), a peer that reports its
// extended highest sequence number once a second, and the watchdog asking once a second.
#include "webrtc/rtp/media_arrival_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vt::webrtc {
namespace {

using Clock = MediaArrivalCheck::Clock;
using namespace std::chrono_literals;

struct Session {
  std::string name;
  std::uint16_t first_sequence = 1000;
  int packets_per_picture = 10;
  Clock::duration picture_interval = 33ms;  // zero: nothing is sent
  // Before then no packet reaches the peer (its own count of wraps starts later than ours).
  Clock::duration arrives_from = 0s;
  // From then on no packet reaches the peer; its reports still reach us unless reports_stop.
  std::optional<Clock::duration> lost_from;
  bool reports_stop = false;
  // false: the peer's reports carry only the 16-bit highest sequence number, their wrap count
  // always 0, as some WebRTC libraries send them.
  bool counts_wraps = true;
  // When in each second the peer's report leaves (just before a picture arrives is the hardest).
  Clock::duration report_phase = 370ms;
  // Expected: the check never fires, or fires within [earliest, latest] after lost_from.
  std::optional<Clock::duration> earliest;
  std::optional<Clock::duration> latest;
};

// The peer's own count: wraps counted from its first packet, as a browser's report blocks carry.
struct Peer {
  bool counts_wraps = true;
  std::optional<std::uint32_t> highest;
  std::uint32_t reported() const { return counts_wraps ? highest.value_or(0) : highest.value_or(0) & 0xffff; }
  void receive(std::uint16_t sequence) {
    if (!highest) {
      highest = sequence;
      return;
    }
    const auto ahead = static_cast<std::int16_t>(sequence - static_cast<std::uint16_t>(*highest));
    if (ahead > 0) *highest += static_cast<std::uint32_t>(ahead);
  }
};

// Runs 60 s of the session; returns when the check first said stopped, from the session's start.
std::optional<Clock::duration> first_stop(const Session& s) {
  constexpr auto kStep = 1ms;
  constexpr auto kPathDelay = 20ms;
  const auto start = Clock::time_point(100s);
  MediaArrivalCheck check;
  Peer peer{.counts_wraps = s.counts_wraps};
  std::uint16_t sequence = s.first_sequence;
  struct InFlight {
    std::uint16_t sequence;
    Clock::time_point arrives;
  };
  std::vector<InFlight> in_flight;
  auto next_picture = start;
  for (auto t = Clock::duration::zero(); t < 60s; t += kStep) {
    const auto now = start + t;
    const bool lost = t < s.arrives_from || (s.lost_from && t >= *s.lost_from);
    if (s.picture_interval > 0s && now >= next_picture) {
      next_picture += s.picture_interval;
      for (int i = 0; i < s.packets_per_picture; ++i, ++sequence) {
        check.sent(sequence, now);
        if (!lost) in_flight.push_back({sequence, now + kPathDelay});
      }
    }
    std::erase_if(in_flight, [&](const InFlight& p) {
      if (p.arrives > now) return false;
      peer.receive(p.sequence);
      return true;
    });
    const bool reports_flow = !(s.lost_from && t >= *s.lost_from && s.reports_stop);
    if (reports_flow && t % 1s == s.report_phase) check.reported(peer.reported(), now);
    if (t % 1s == 500ms && check.stopped_for(now)) return t;
  }
  return std::nullopt;
}

TEST(MediaArrivalCheck, EndsOnlyAPeerWhoseReportsShowTheMediaStopped) {
  const Session sessions[] = {
      {.name = "media arriving at 30 fps"},
      {.name = "media arriving across the sequence number wrap", .first_sequence = 65000},
      {.name = "still screen, one small picture a second, reported just before the next arrives",
       .packets_per_picture = 1, .picture_interval = 1s, .report_phase = 10ms},
      {.name = "nothing sent while the peer reports", .picture_interval = 0s},
      {.name = "media lost while reports keep coming", .lost_from = 20s, .earliest = 6s, .latest = 8s},
      {.name = "media lost after the wrap, the peer counting from its own first packet", .first_sequence = 60000,
       .arrives_from = 3s, .lost_from = 20s, .earliest = 6s, .latest = 8s},
      {.name = "still screen lost while reports keep coming", .packets_per_picture = 1, .picture_interval = 1s,
       .lost_from = 20500ms, .report_phase = 10ms, .earliest = 6s, .latest = 9s},
      {.name = "media and reports lost: consent's case, not this one", .lost_from = 20s, .reports_stop = true},
      // At these rates the 16-bit sequence number wraps every 6.5 s and 2.7 s: a frozen count must
      // not read as progress once the sender passes it again.
      {.name = "10,000 packets a second lost while reports keep coming, each late in its second",
       .packets_per_picture = 100, .picture_interval = 10ms, .lost_from = 20s, .report_phase = 700ms,
       .earliest = 6s, .latest = 8s},
      {.name = "24,000 packets a second lost while reports keep coming", .packets_per_picture = 240,
       .picture_interval = 10ms, .lost_from = 20s, .earliest = 6s, .latest = 8s},
      {.name = "media arriving, the peer counting from its first packet, which came after our first wrap",
       .first_sequence = 65000, .arrives_from = 3s},
      // Their number falls back by almost 65,536 at each of our wraps; a number that repeats must
      // still read as no progress, however often the sender passes it again.
      {.name = "media arriving across our wrap, the peer reporting 16 bits", .first_sequence = 60000,
       .counts_wraps = false},
      {.name = "24,000 packets a second arriving, the peer reporting 16 bits", .packets_per_picture = 240,
       .picture_interval = 10ms, .counts_wraps = false},
      {.name = "media lost after our wrap, the peer reporting 16 bits", .first_sequence = 60000, .lost_from = 20s,
       .counts_wraps = false, .earliest = 6s, .latest = 8s},
      {.name = "10,000 packets a second lost, the peer reporting 16 bits", .packets_per_picture = 100,
       .picture_interval = 10ms, .lost_from = 20s, .counts_wraps = false, .report_phase = 700ms, .earliest = 6s,
       .latest = 8s},
      {.name = "24,000 packets a second lost, the peer reporting 16 bits", .packets_per_picture = 240,
       .picture_interval = 10ms, .lost_from = 20s, .counts_wraps = false, .earliest = 6s, .latest = 8s},
  };
  for (const auto& s : sessions) {
    SCOPED_TRACE(s.name);
    const auto stop = first_stop(s);
    if (!s.earliest) {
      EXPECT_FALSE(stop) << "fired at " << std::chrono::duration<double>(*stop).count() << " s";
      continue;
    }
    ASSERT_TRUE(stop);
    const auto after_loss = *stop - *s.lost_from;
    EXPECT_GE(after_loss, *s.earliest);
    EXPECT_LE(after_loss, *s.latest);
  }
}

}  // namespace
}  // namespace vt::webrtc
