// A screen that changes twice a second and stands still in between, as a desktop, a menu or a
// turn-based game does, streamed by the real program in direct mode to real Chromium: on the wire
// each picture's RTP timestamp moves by the time that passed since the one before, and the browser
// shows every change about as soon as in full motion, also after half a minute. The display
// delays of full motion and of the still screen are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <sstream>

#include "direct_lan.h"
#include "udp_sniffer.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPalette[] = {0xE02020, 0x20C020, 0x2040E0, 0xE0E020, 0x20E0E0, 0xE020E0};
constexpr int kColours = sizeof kPalette / sizeof kPalette[0];
constexpr auto kChangeEvery = 500ms;

double wall_ms_now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The whole screen takes the next colour of the palette every 500 ms. While the corner moves, a
// small square in the top left corner also changes at 60 Hz, as a screen in full motion does.
class PulsingScreen {
 public:
  struct Change {
    double wall_ms;  // when the X server had drawn it
    Clock::time_point at;  // the same on the monotonic clock
    int colour;      // index into kPalette
  };

  explicit PulsingScreen(const std::string& display)
      : background_(display, kScreenWidth, kScreenHeight, "pulse"), corner_(display, 48, 48, "corner") {
    painter_ = std::thread([this] { paint(); });
  }
  ~PulsingScreen() {
    stop_ = true;
    painter_.join();
  }
  void stop_corner() { corner_moves_ = false; }
  std::vector<Change> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  void paint() {
    auto next_change = Clock::now();
    int colour = 0;
    for (int step = 0; !stop_; ++step) {
      if (Clock::now() >= next_change) {
        colour = (colour + 1) % kColours;
        background_.fill(kPalette[colour]);
        std::lock_guard lock(mutex_);
        changes_.push_back({wall_ms_now(), Clock::now(), colour});
        next_change += kChangeEvery;
      }
      if (corner_moves_) corner_.fill(step % 2 ? 0x909090 : 0x303030);
      std::this_thread::sleep_for(corner_moves_ ? 16ms : 2ms);
    }
  }

  X11TestWindow background_;
  X11TestWindow corner_;  // made second, so it lies on top
  std::atomic<bool> stop_{false};
  std::atomic<bool> corner_moves_{true};
  mutable std::mutex mutex_;
  std::vector<Change> changes_;
  std::thread painter_;
};

// The RTP timestamp of each picture the host sends into the viewer's namespace, with the instant
// its first packet arrived there. RTP headers stay in the clear under SRTP.
class WirePictures {
 public:
  struct Picture {
    std::uint32_t timestamp;
    Clock::time_point arrived;
  };

  explicit WirePictures(const NetworkNamespace& ns) : sniffer_(ns) {
    reader_ = std::thread([this] {
      while (!stop_) {
        auto datagram = sniffer_.next(100ms);
        if (!datagram || datagram->from.ip != kHostAddress) continue;
        const auto& p = datagram->payload;
        // RTP version 2 with a dynamic payload type; RTCP, STUN and DTLS fail this.
        if (p.size() < 12 || p[0] >> 6 != 2 || (p[1] & 0x7f) < 96) continue;
        const std::uint32_t timestamp = std::uint32_t{p[4]} << 24 | p[5] << 16 | p[6] << 8 | p[7];
        std::lock_guard lock(mutex_);
        const bool seen = std::any_of(pictures_.rbegin(), pictures_.rbegin() + std::min<std::size_t>(8, pictures_.size()),
                                      [&](const Picture& q) { return q.timestamp == timestamp; });  // resends
        if (!seen) pictures_.push_back({timestamp, Clock::now()});
      }
    });
  }
  ~WirePictures() {
    stop_ = true;
    reader_.join();
  }
  std::vector<Picture> pictures() const {
    std::lock_guard lock(mutex_);
    return pictures_;
  }

 private:
  UdpSniffer sniffer_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Picture> pictures_;
  std::thread reader_;
};

struct Presented {
  double wall_ms;
  int colour;          // the palette's nearest colour
  double received_ms;  // when its last packet arrived
};

int nearest_colour(int r, int g, int b) {
  int best = 0;
  long best_distance = std::numeric_limits<long>::max();
  for (int i = 0; i < kColours; ++i) {
    const long dr = r - int(kPalette[i] >> 16), dg = g - int(kPalette[i] >> 8 & 0xFF), db = b - int(kPalette[i] & 0xFF);
    if (dr * dr + dg * dg + db * db < best_distance) {
      best_distance = dr * dr + dg * dg + db * db;
      best = i;
    }
  }
  return best;
}

// Every frame the viewer reported as presented, in order.
std::vector<Presented> presented_frames(const LoggedProcess& viewer) {
  std::vector<Presented> frames;
  for (const auto& f : presented_entries(viewer))
    frames.push_back({f[0].get<double>(), nearest_colour(f[1].get<int>(), f[2].get<int>(), f[3].get<int>()),
                      f.size() > 4 ? f[4].get<double>() : 0.0});
  return frames;
}

// How late each change made in [from_ms, to_ms) reached the viewer and was shown: from the X
// server drawing it to the first presented frame of its colour, and to that frame's last packet.
// A change never shown counts as very late.
struct Delays {
  std::vector<double> shown;
  std::vector<double> received;
};
Delays display_delays(const std::vector<PulsingScreen::Change>& changes, const std::vector<Presented>& frames,
                      double from_ms, double to_ms) {
  Delays delays;
  for (const auto& change : changes) {
    if (change.wall_ms < from_ms || change.wall_ms >= to_ms) continue;
    double shown = 1e9;
    for (const auto& frame : frames) {
      if (frame.wall_ms >= change.wall_ms && frame.colour == change.colour) {
        shown = frame.wall_ms - change.wall_ms;
        if (frame.received_ms > 0) delays.received.push_back(frame.received_ms - change.wall_ms);
        break;
      }
    }
    delays.shown.push_back(shown);
  }
  std::sort(delays.shown.begin(), delays.shown.end());
  std::sort(delays.received.begin(), delays.received.end());
  return delays;
}

double quantile(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? 1e9 : sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

std::string listed(const std::vector<double>& values) {
  std::string text;
  for (double v : values) text += fmt::format("{:.0f} ", v);
  return text;
}

TEST(DirectMode, AScreenChangingTwiceASecondIsTimedByItsChangesAndEveryChangeIsShown) {
  DirectLan lan("pulse", false);
  PulsingScreen screen(lan.x.display());
  WirePictures wire(lan.viewer_ns);
  auto host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s))
      << host->output();
  auto viewer = lan.open_viewer({"--presented-frames"});
  ASSERT_TRUE(viewer->wait_for_output(fmt::format("\"width\":{},\"height\":{}", kScreenWidth, kScreenHeight), 60s))
      << viewer->output() << host->output();

  // Full motion first: the figure to hold the still screen to.
  std::this_thread::sleep_for(3s);
  const double full_motion_from = wall_ms_now();
  std::this_thread::sleep_for(10s);
  screen.stop_corner();
  const double still_from = wall_ms_now();
  const auto still_from_steady = Clock::now();
  // Browsers were seen to fall behind such a screen after 10 to 25 s of it.
  std::this_thread::sleep_for(32s);
  const double late_from = still_from + 17'000;
  const double late_to = wall_ms_now() - 1'000;
  std::this_thread::sleep_for(1500ms);  // the viewer's last reports

  const auto frames = presented_frames(*viewer);
  const auto changes = screen.changes();
  const auto full_motion = display_delays(changes, frames, full_motion_from, still_from);
  const auto still_delays = display_delays(changes, frames, late_from, late_to);
  const auto& still = still_delays.shown;
  ASSERT_GE(full_motion.shown.size(), 15u);
  ASSERT_GE(still.size(), 25u);
  std::printf("ms from a change to its display, full motion: %s\nstill screen after 17 s: %s\n"
              "ms from a change to its last packet at the viewer, still screen: %s\n",
              listed(full_motion.shown).c_str(), listed(still).c_str(), listed(still_delays.received).c_str());
  // Every change reaches the screen: a browser that cannot place a picture in time drops it.
  EXPECT_LT(still.back(), 1000.0);
  // And about as soon as in full motion (25-65 ms here), four in five within 150 ms: without the
  // host asking for no playout delay, a browser whose jitter estimate grew on pictures that come
  // half a second apart held a third to all of them back by about as long, starting at some point
  // of the half minute.
  EXPECT_LT(quantile(still, 0.8), 150.0);

  // On the wire: from one change of the still screen to the next, the RTP timestamp of the
  // picture that brought it moved as far as the time between the two changes.
  const auto pictures = wire.pictures();
  const auto picture_of = [&](const PulsingScreen::Change& change) -> const WirePictures::Picture* {
    for (const auto& picture : pictures)
      if (picture.arrived >= change.at) return picture.arrived - change.at < 250ms ? &picture : nullptr;
    return nullptr;
  };
  std::vector<double> mismatch;
  for (std::size_t i = 1; i < changes.size(); ++i) {
    if (changes[i - 1].at < still_from_steady + 1s) continue;
    const auto* before = picture_of(changes[i - 1]);
    const auto* after = picture_of(changes[i]);
    if (!before || !after) continue;
    const double rtp_ms = static_cast<std::uint32_t>(after->timestamp - before->timestamp) / 90.0;
    mismatch.push_back(std::abs(rtp_ms - std::chrono::duration<double, std::milli>(changes[i].at - changes[i - 1].at).count()));
  }
  std::sort(mismatch.begin(), mismatch.end());
  std::printf("RTP time against the time between changes, ms: %s\n", listed(mismatch).c_str());
  ASSERT_GE(mismatch.size(), 50u);
  EXPECT_LE(quantile(mismatch, 0.5), 5.0);
  EXPECT_LE(quantile(mismatch, 0.9), 25.0);
}

}  // namespace
}  // namespace vt::test
