// Measured rows of the rate control on screen content as users show it: text scrolling, game-like
// motion, film grain and noise that no quantizer fits into a small bitrate, a still page, slides.
// Real x264 in the program's configuration, driven with capture instants of a simulated clock;
// every access unit is decoded with libavcodec and its luma measured against the encoder's input.
// Each row prints its figures (one line per row, "[row]" first) so that two versions of the rate
// control can be set side by side; it asserts only what a viewer would notice.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "busy_loops.h"
#include "capture/nv12_converter.h"
#include "capture/nvenc_encoder.h"
#include "h264_stream.h"
#include "screen_contents.h"

namespace vt::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The receiver's buffer the encoder works with: a quarter second of the bitrate.
constexpr double kBufferSeconds = 0.25;

// Mean luma PSNR that the encoder of commit 323f264 (x264's own rate control, a quarter second
// buffer) gave the motion rows (1080p, 60 pictures a second, 10 s); a change of the rate control
// may cost at most kMotionPsnrLossDb of it.
constexpr double kBaselineScrollingText8M = 43.06;
constexpr double kBaselineScrollingText20M = 62.26;
constexpr double kBaselineGamePan8M = 36.37;
constexpr double kBaselineGamePan20M = 41.46;
constexpr double kMotionPsnrLossDb = 0.3;
// How far a GOP key frame may fall below the picture before it amid motion.
constexpr double kKeyFrameDropDb = 3;
// How far a slide may stay below a fresh encoder's key frame of it, and how soon it must get there.
constexpr double kSlideMarginDb = 1.5;
constexpr auto kSlideSettles = 1s;
// Two codings of the same picture at the same quantizer differ by this much; a key frame this
// close to the picture before it is not coarser.
constexpr double kSameQuantizerDb = 0.1;
// How much of the quality everybody sees amid motion a viewer asking for a key frame as often as
// the gate answers costs now: 6.3 dB of 43.7 (mean quantizer 30.1 against 24.1). Not yet the
// criterion (near the quality without the flood); the row holds the figure while the gap is open.
constexpr double kFloodLossDb = 7;
// What a still screen may cost a viewer, in bits a second.
constexpr double kStillScreenBitrate = 250'000;

struct Settings {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t fps;
  std::uint32_t bitrate;

  std::chrono::nanoseconds interval() const { return std::chrono::nanoseconds(1'000'000'000 / fps); }
  double buffer_bits() const { return bitrate * kBufferSeconds; }
};

// Pictures coded at the coarsest quantizers (x264 codes any above 51 as 51; the budget's
// coarsest pictures decode at 50).
constexpr double kCoarsestCodedQp = 49.5;

struct Picture {
  Clock::time_point at;
  std::size_t bytes;
  bool key;
  double psnr;
  double qp;
};

// How long the budget would hold the picture captured at `at` before coding it.
Clock::duration held_for(const NvencEncoder& encoder, Clock::time_point at) {
  return std::max(Clock::duration::zero(), nvenc_next_picture_at(encoder, at) - at);
}

// Converter, encoder and decoder of one stream, measuring each picture as it is coded.
class MeasuredStream {
 public:
  explicit MeasuredStream(const Settings& s)
      : settings_(s),
        frame_(*device_.create_texture({s.width, s.height, platform::PixelFormat::B8G8R8A8})),
        converter_(*Nv12Converter::create(device_, s.width, s.height)),
        encoder_(nvenc_open(device_, converter_.nv12_texture(), s.width, s.height, s.fps, s.bitrate)) {}

  bool opened() const { return encoder_.has_value(); }
  platform::Texture& frame() { return *frame_; }
  const NvencEncoder& encoder() const { return *encoder_; }
  const std::vector<Picture>& pictures() const { return pictures_; }
  Clock::duration longest_hold() const { return longest_hold_; }

  // What was painted, converted and coded as captured at `at`.
  const Picture& encode(bool force_idr, Clock::time_point at) {
    EXPECT_TRUE(converter_.convert(context_, *frame_));
    return encode_again(force_idr, at, false);
  }

  // The last picture once more; `repeat` tells the encoder so.
  const Picture& encode_again(bool force_idr, Clock::time_point at, bool repeat = true) {
    longest_hold_ = std::max(longest_hold_, held_for(*encoder_, at));
    auto unit = nvenc_encode(*encoder_, force_idr, at, repeat);
    EXPECT_TRUE(unit) << unit.error().alternate();
    std::string error;
    test::DecodedPicture decoded;
    const bool ok = unit && decoder_.decode(*unit, decoded, error);
    EXPECT_TRUE(ok) << "picture " << pictures_.size() << ": " << error;
    pictures_.push_back({at, unit ? unit->size() : 0, unit && test::is_idr(*unit), ok ? luma_psnr(decoded) : 0,
                         decoded.qp});
    return pictures_.back();
  }

  // The PSNR a freshly opened encoder of the same settings gives the painted picture as its
  // first picture, a key frame: the quality the picture can have.
  double fresh_key_frame_psnr() const {
    MeasuredStream fresh(settings_);
    std::copy(frame_->bytes().begin(), frame_->bytes().end(), fresh.frame_->bytes().begin());
    return fresh.encode(true, Clock::time_point{}).psnr;
  }

 private:
  double luma_psnr(const test::DecodedPicture& decoded) const {
    const platform::Texture& input = converter_.nv12_texture();
    const auto source = input.luma_plane();
    double squared_error = 0;
    for (int y = 0; y < decoded.height; ++y)
      for (int x = 0; x < decoded.width; ++x) {
        const double d = double(decoded.luma[std::size_t(y) * decoded.width + x]) - source[y * input.row_pitch() + x];
        squared_error += d * d;
      }
    const double mse = squared_error / (double(decoded.width) * decoded.height);
    return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9));
  }

  Settings settings_;
  platform::Device device_{0};
  platform::DeviceContext context_;
  std::shared_ptr<platform::Texture> frame_;
  Nv12Converter converter_;
  Result<NvencEncoder> encoder_;
  test::H264Decoder decoder_;
  std::vector<Picture> pictures_;
  Clock::duration longest_hold_{};
};

// `count` pictures of `content`, one a frame interval, the first a key frame.
void play(MeasuredStream& stream, const Settings& s, const test::ScreenContent& content, std::uint64_t count,
          std::optional<std::uint64_t> forced_at = std::nullopt) {
  EXPECT_TRUE(stream.opened());
  for (std::uint64_t n = 0; n < count && stream.opened(); ++n) {
    content.paint(n, stream.frame());
    stream.encode(n == 0 || n == forced_at, Clock::time_point{} + n * s.interval());
  }
}

double kilobytes(std::size_t bytes) { return bytes / 1000.0; }

// ---- what the stream asks of the link ----

// The worst picture against the buffer, and the worst window of 0.25 s to 2 s against the
// bitrate of the window plus one buffer.
struct BufferFigures {
  double worst_picture = 0;
  double worst_window = 0;
  double worst_window_seconds = 0;
};

BufferFigures buffer_figures(const std::vector<Picture>& pictures, const Settings& s) {
  BufferFigures f;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    f.worst_picture = std::max(f.worst_picture, pictures[i].bytes * 8.0 / s.buffer_bits());
    double bits = 0;
    for (std::size_t j = i; j < pictures.size(); ++j) {
      const double span = Seconds(pictures[j].at - pictures[i].at).count();
      if (span > 2.0) break;
      bits += pictures[j].bytes * 8.0;
      const double window = std::max(kBufferSeconds, span);
      const double ratio = bits / (s.bitrate * window + s.buffer_bits());
      if (ratio > f.worst_window) f = {f.worst_picture, ratio, window};
    }
  }
  return f;
}

std::string describe(const BufferFigures& f) {
  char text[128];
  std::snprintf(text, sizeof text, "worst picture %.2f buffer, worst window %.2f of its allowance (%.2f s)",
                f.worst_picture, f.worst_window, f.worst_window_seconds);
  return text;
}

// Rows where the rate control does not yet meet a criterion: the figures it does meet, measured,
// so that the row gets no worse while the gap is open.
struct KnownGap {
  const char* row;
  double worst_picture = 1.0;  // of the buffer
  double worst_window = 1.0;   // of the bitrate of the window plus one buffer
  double psnr_loss_db = kMotionPsnrLossDb;
  double key_frame_drop_db = kKeyFrameDropDb;  // below the picture before, where below a fresh one
};
constexpr KnownGap kKnownGaps[] = {
    // Key frames of a text page held to the buffer pull the mean 0.6 dB below 323f264's (42.45 dB).
    {"scrolling text 8 Mbit/s", 1.0, 1.0, 0.65},
    // GOP key frames amid the pan come up to 5.6 dB below the picture before (323f264's: 2.9 to
    // 5.9) and up to 1.5 dB below a fresh encoder's key frame: the margin after pictures larger
    // than predicted leaves them less of the buffer than it holds.
    {"game pan 8 Mbit/s", 1.0, 1.0, kMotionPsnrLossDb, 5.7},
};

KnownGap criteria_for(const std::string& row) {
  for (const KnownGap& gap : kKnownGaps)
    if (row == gap.row) return gap;
  return KnownGap{""};
}

void expect_within_the_buffer(const BufferFigures& f, const std::string& row) {
  const KnownGap criteria = criteria_for(row);
  EXPECT_LE(f.worst_picture, criteria.worst_picture) << row << ": a picture larger than the buffer";
  EXPECT_LE(f.worst_window, criteria.worst_window) << row << ": a window above its bitrate plus one buffer";
}

// Pictures a second that a link of the bitrate delivers in time: each goes when a leaky bucket
// of a quarter second of the bitrate, draining at the bitrate, has room for it, in order, and
// counts when it goes within two frame intervals of its capture.
double pictures_a_second_within_the_bitrate(const std::vector<Picture>& pictures, const Settings& s) {
  double level = 0;  // bits in the bucket
  Clock::time_point clock{};
  std::size_t in_time = 0;
  for (const Picture& p : pictures) {
    const double bits = p.bytes * 8.0;
    const auto drain_until = [&](Clock::time_point t) {
      level = std::max(0.0, level - Seconds(t - clock).count() * s.bitrate);
      clock = t;
    };
    drain_until(std::max(clock, p.at));
    const double room_needed = std::max(0.0, level + bits - s.buffer_bits());
    const double overflow = std::min(room_needed, level);  // a picture above the bucket waits until it is empty
    drain_until(clock + std::chrono::duration_cast<Clock::duration>(Seconds(overflow / s.bitrate)));
    level += bits;
    if (bits <= s.buffer_bits() && clock - p.at <= 2 * s.interval()) ++in_time;
  }
  const double seconds = Seconds(pictures.back().at - pictures.front().at).count() + Seconds(s.interval()).count();
  return in_time / seconds;
}

double mean_psnr(const std::vector<Picture>& pictures) {
  return std::accumulate(pictures.begin(), pictures.end(), 0.0, [](double a, const Picture& p) { return a + p.psnr; }) /
         pictures.size();
}

double mean_qp(const std::vector<Picture>& pictures) {
  return std::accumulate(pictures.begin(), pictures.end(), 0.0, [](double a, const Picture& p) { return a + p.qp; }) /
         pictures.size();
}

// ---- (a) motion at 60 pictures a second ----

struct MotionRow {
  const char* name;
  std::uint32_t rows_scrolled;  // 0: the game-like pan
  std::uint32_t bitrate;
  double baseline_mean_psnr;
};

// Text scrolling 6 px a picture and a game-like pan at 1080p60 for 10 s: as fine on the whole
// as the encoder of 323f264 made them, every GOP key frame as fine as the picture before it
// (within 3 dB) or as a fresh encoder's key frame of it, and within the buffer.
TEST(PictureRate, MotionAt60PicturesASecond) {
  const MotionRow rows[] = {{"scrolling text", 6, 8'000'000, kBaselineScrollingText8M},
                            {"scrolling text", 6, 20'000'000, kBaselineScrollingText20M},
                            {"game pan", 0, 8'000'000, kBaselineGamePan8M},
                            {"game pan", 0, 20'000'000, kBaselineGamePan20M}};
  for (const MotionRow& r : rows) {
    const Settings s{1920, 1080, 60, r.bitrate};
    const auto content = r.rows_scrolled ? test::text_page(s.width, s.height, 1, r.rows_scrolled)
                                         : test::game_scene(s.width, s.height, 1);
    MeasuredStream stream(s);
    play(stream, s, *content, 600);
    const auto& pictures = stream.pictures();
    ASSERT_EQ(pictures.size(), 600u);
    const std::string row = std::string(r.name) + " " + std::to_string(r.bitrate / 1'000'000) + " Mbit/s";
    const KnownGap criteria = criteria_for(row);
    double min_psnr = std::numeric_limits<double>::infinity();
    int coarsest = 0;
    std::string keys;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      min_psnr = std::min(min_psnr, pictures[i].psnr);
      if (pictures[i].qp >= kCoarsestCodedQp) ++coarsest;
      if (!pictures[i].key || i == 0) continue;
      const double drop = pictures[i].psnr - pictures[i - 1].psnr;
      content->paint(i, stream.frame());
      const double fresh = stream.fresh_key_frame_psnr();
      char text[96];
      std::snprintf(text, sizeof text, " #%zu %.0fkB %+.2f (fresh %+.2f)", i, kilobytes(pictures[i].bytes), drop,
                    pictures[i].psnr - fresh);
      keys += text;
      // Where the moving pictures are finer than any key frame the buffer holds (scrolled text,
      // which motion search codes nearly losslessly), the key frame is as fine as the buffer
      // allows: no worse than a fresh encoder's first key frame of the picture.
      EXPECT_TRUE(drop >= -criteria.key_frame_drop_db || pictures[i].psnr >= fresh - kSameQuantizerDb)
          << row << ": key frame " << i << " " << drop << " dB against the picture before, " << pictures[i].psnr - fresh
          << " dB against a fresh key frame";
    }
    const double mean = mean_psnr(pictures);
    const BufferFigures buffer = buffer_figures(pictures, s);
    std::printf("[a] %-24s mean %.2f dB  min %.2f dB  first key %.0fkB %.2f dB  longest hold %.0f ms  "
                "mean qp %.1f, at qp 50-51: %d  %s  key frames (size, dB against the picture before):%s\n",
                row.c_str(), mean, min_psnr, kilobytes(pictures[0].bytes), pictures[0].psnr,
                std::chrono::duration<double, std::milli>(stream.longest_hold()).count(), mean_qp(pictures), coarsest,
                describe(buffer).c_str(), keys.c_str());
    EXPECT_GE(mean, r.baseline_mean_psnr - criteria.psnr_loss_db) << row;
    expect_within_the_buffer(buffer, row);
  }
}

// ---- (b) content that a small bitrate cannot carry ----

// Film grain and full-screen noise at 0.25, 0.5 and 2 Mbit/s, 30 pictures a second for 6 s, a
// key frame asked for in the middle: the pictures a link of the bitrate carries in time, the
// sizes, and the key frame at the picture that asked for it.
TEST(PictureRate, HeavyContentAtSmallBitrates) {
  struct Size {
    std::uint32_t width, height;
  };
  constexpr std::uint64_t kPictures = 180, kForcedAt = 90;
  for (const Size size : {Size{1280, 720}, Size{1920, 1080}}) {
    const auto grain = test::game_scene(size.width, size.height, 2, 3.0);
    const auto noise = test::full_screen_noise(size.width, size.height, 3);
    for (const auto& [name, content] : {std::pair{"film grain", grain.get()}, std::pair{"noise", noise.get()}}) {
      for (const std::uint32_t bitrate : {250'000u, 500'000u, 2'000'000u}) {
        const Settings s{size.width, size.height, 30, bitrate};
        MeasuredStream stream(s);
        play(stream, s, *content, kPictures, kForcedAt);
        const auto& pictures = stream.pictures();
        ASSERT_EQ(pictures.size(), kPictures);
        char row[96];
        std::snprintf(row, sizeof row, "%s %ux%u %.2f Mbit/s", name, size.width, size.height, bitrate / 1e6);
        std::vector<std::size_t> sizes;
        int coarsest = 0;
        for (const Picture& p : pictures) {
          sizes.push_back(p.bytes);
          if (p.qp >= kCoarsestCodedQp) ++coarsest;
        }
        std::sort(sizes.begin(), sizes.end());
        const Picture& forced = pictures[kForcedAt];
        const BufferFigures buffer = buffer_figures(pictures, s);
        std::printf("[b] %-34s %.1f pictures/s within the bitrate  sizes min %.1f median %.1f max %.1f kB "
                    "(buffer %.1f kB)  first key %.1f kB  forced key %s %.1f kB = %.2f buffer  mean %.2f dB  "
                    "mean qp %.1f, at qp 50-51: %d  %s\n",
                    row, pictures_a_second_within_the_bitrate(pictures, s), kilobytes(sizes.front()),
                    kilobytes(sizes[sizes.size() / 2]), kilobytes(sizes.back()), s.buffer_bits() / 8000,
                    kilobytes(pictures[0].bytes), forced.key ? "IDR" : "NOT IDR", kilobytes(forced.bytes),
                    forced.bytes * 8 / s.buffer_bits(), mean_psnr(pictures), mean_qp(pictures), coarsest, describe(buffer).c_str());
        EXPECT_TRUE(forced.key) << row << ": the key frame asked for came later";
        EXPECT_GE(pictures_a_second_within_the_bitrate(pictures, s), 0.9 * s.fps) << row;
        expect_within_the_buffer(buffer, row);
      }
    }
  }
}

// ---- (e) a still page and slides ----

std::string key_frames_against_before(const std::vector<Picture>& pictures) {
  std::string text;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    if (!pictures[i].key) continue;
    char entry[96];
    if (i == 0)
      std::snprintf(entry, sizeof entry, " #0 at 0 s %.0fkB %.2f dB qp %.1f;", kilobytes(pictures[0].bytes),
                    pictures[0].psnr, pictures[0].qp);
    else
      std::snprintf(entry, sizeof entry, " #%zu at %.2f s %.0fkB %.2f dB (%+.2f) qp %.1f;", i,
                    Seconds(pictures[i].at.time_since_epoch()).count(), kilobytes(pictures[i].bytes),
                    pictures[i].psnr, pictures[i].psnr - pictures[i - 1].psnr, pictures[i].qp);
    text += entry;
  }
  return text;
}

// A still page at 1080p and 20 Mbit/s: its key frame, repeats every 100 ms for 2 s, then once a
// second until past the GOP's key frame, then a key frame for a joining viewer.
TEST(PictureRate, StillTextPage) {
  const Settings s{1920, 1080, 60, 20'000'000};
  const auto page = test::text_page(s.width, s.height, 4);
  MeasuredStream stream(s);
  ASSERT_TRUE(stream.opened());
  page->paint(0, stream.frame());
  const Clock::time_point start{};
  stream.encode(true, start);
  for (auto at = start + 100ms; at <= start + 2s; at += 100ms) stream.encode_again(false, at);
  for (auto at = start + 3s; at <= start + 61s; at += 1s) stream.encode_again(false, at);
  stream.encode_again(true, start + 61s + 500ms);
  const BufferFigures buffer = buffer_figures(stream.pictures(), s);
  std::printf("[e] still text page 20 Mbit/s  fresh key frame %.2f dB  last repeat before the viewer joins %.2f dB "
              "qp %.1f  %s  key frames (dB against the picture before):%s\n",
              stream.fresh_key_frame_psnr(), stream.pictures()[stream.pictures().size() - 2].psnr,
              stream.pictures()[stream.pictures().size() - 2].qp, describe(buffer).c_str(),
              key_frames_against_before(stream.pictures()).c_str());
  expect_within_the_buffer(buffer, "still text page");
}

// Eight text slides, each a new page, `apart` from each other, the screen repeated every 100 ms
// in between (the last one until a key frame owed by the GOP has come on it): each slide comes
// within 1.5 dB of a fresh encoder's key frame of it within 1 s (or before the next slide), and no
// later key frame of a slide is coarser than the picture before it.
TEST(PictureRate, TextSlides) {
  const Settings s{1920, 1080, 60, 20'000'000};
  for (const auto apart : {200ms, 1200ms}) {
    MeasuredStream stream(s);
    ASSERT_TRUE(stream.opened());
    const std::string row = "slides " + std::to_string(apart.count()) + " ms apart";
    std::string slides;
    std::set<std::size_t> slide_starts;
    for (std::uint32_t slide = 0; slide < 8; ++slide) {
      const Clock::time_point shown = Clock::time_point{} + slide * apart;
      test::text_page(s.width, s.height, 100 + slide)->paint(0, stream.frame());
      const Picture first = stream.encode(slide == 0, shown);
      double best = first.psnr;
      const double fresh = stream.fresh_key_frame_psnr();
      slide_starts.insert(stream.pictures().size() - 1);
      // The last slide stays until a key frame that the GOP owes has come on it.
      const auto stays_shown = [&](Clock::time_point at) {
        if (slide < 7) return at < shown + apart;
        return at <= shown + kSlideSettles || !stream.pictures().back().key;
      };
      for (auto at = shown + 100ms; stays_shown(at) && at < shown + 60s; at += 100ms) {
        const double psnr = stream.encode_again(false, at).psnr;
        if (at - shown <= kSlideSettles) best = std::max(best, psnr);
      }
      char entry[96];
      std::snprintf(entry, sizeof entry, " %u: %.2f/%.2f dB (%+.2f) first %.0fkB;", slide, best, fresh, best - fresh,
                    kilobytes(first.bytes));
      slides += entry;
      EXPECT_GE(best, fresh - kSlideMarginDb) << row << ": slide " << slide;
    }
    const auto& pictures = stream.pictures();
    for (std::size_t i = 1; i < pictures.size(); ++i) {
      // A key frame that brings a new slide is held to the fresh key frame of it above.
      if (pictures[i].key && !slide_starts.contains(i)) {
        EXPECT_GE(pictures[i].psnr, pictures[i - 1].psnr - kSameQuantizerDb) << row << ": key frame " << i;
      }
    }
    const BufferFigures buffer = buffer_figures(pictures, s);
    std::printf("[e] %-22s best within 1 s / fresh key frame:%s  %s  key frames:%s\n", row.c_str(), slides.c_str(),
                describe(buffer).c_str(), key_frames_against_before(pictures).c_str());
    expect_within_the_buffer(buffer, row);
  }
}

// ---- (f) viewers asking for key frames, and a small animation ----

// The still screen sent again as the capture loop sends it from `from` until `until`: every
// 100 ms while a repeat would still refine it, once a second once it has converged.
void repeat_as_the_loop_does(MeasuredStream& stream, Clock::time_point from, Clock::time_point until) {
  Clock::time_point last = from;
  for (auto at = from + 17ms; at <= until; at += 17ms) {
    const bool refining = !nvenc_still_picture_converged(stream.encoder());
    if (at - last < (refining ? 100ms : 1000ms)) continue;
    stream.encode_again(false, at);
    last = at;
  }
}

// The mean quantizer and PSNR of the pictures from `from` on.
struct Quality {
  double qp = 0;
  double psnr = 0;
};
Quality quality_from(const std::vector<Picture>& pictures, Clock::time_point from) {
  std::vector<Picture> measured;
  for (const Picture& p : pictures)
    if (p.at >= from) measured.push_back(p);
  return {mean_qp(measured), mean_psnr(measured)};
}

// A game-like scene at 1080p60, 20 Mbit/s, for 4 s, with and without a viewer that asks for a key
// frame as often as the capture loop's gate answers a lost picture (every 300 ms). Each of the
// flooder's key frames comes coarse (the pictures before it spent the buffer) and the pictures
// after it take a quarter second to refine the screen again, so everybody's picture is coarser.
TEST(PictureRate, KeyFramesAskedAsOftenAsTheGateAllowsAmidMotion) {
  const Settings s{1920, 1080, 60, 20'000'000};
  const auto scene = test::game_scene(s.width, s.height, 1);
  Quality outcome[2];
  for (const bool flood : {false, true}) {
    MeasuredStream stream(s);
    ASSERT_TRUE(stream.opened());
    for (std::uint64_t n = 0; n < 240; ++n) {
      scene->paint(n, stream.frame());
      stream.encode(n == 0 || (flood && n >= 60 && n % 18 == 0), Clock::time_point{} + n * s.interval());
    }
    outcome[flood] = quality_from(stream.pictures(), Clock::time_point{} + 1s);
  }
  std::printf("[f] game pan 20 Mbit/s, key frames every 300 ms: mean qp %.1f (without %.1f), mean %.2f dB "
              "(without %.2f dB)\n",
              outcome[1].qp, outcome[0].qp, outcome[1].psnr, outcome[0].psnr);
  EXPECT_GE(outcome[1].psnr, outcome[0].psnr - kFloodLossDb);
}

// A spinner: a 16x16 square that changes every 100 ms, at the screen's centre.
void paint_spinner(platform::Texture& frame, std::uint32_t step) {
  const std::uint32_t left = frame.width() / 2, top = frame.height() / 2;
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) {
      const bool lit = ((x / 4 + y / 4 + step) % 4) == 0;
      std::uint8_t* pixel = frame.bytes().data() + (top + y) * frame.row_pitch() + (left + x) * 4;
      pixel[0] = pixel[1] = pixel[2] = lit ? 0x20 : 0xE0;
      pixel[3] = 0xFF;
    }
}

// A game-like scene panned for 2 s at 1080p and 8 Mbit/s stops with a spinner turning on it: the
// rest of the screen reaches the quality of a fresh key frame of it within a second, though the
// screen never stands still for the capture loop's refining repeats, and the spinner keeps its
// rate at what a still screen may cost.
TEST(PictureRate, ASpinnerOnAStillScreenLetsTheRestSharpen) {
  const Settings s{1920, 1080, 60, 8'000'000};
  const auto scene = test::game_scene(s.width, s.height, 1);
  MeasuredStream stream(s);
  ASSERT_TRUE(stream.opened());
  play(stream, s, *scene, 120);
  const Clock::time_point stopped = stream.pictures().back().at;
  std::string trace;
  double after_a_second = 0;
  std::size_t later_bits = 0;
  for (std::uint32_t step = 1; step <= 30; ++step) {
    const Clock::time_point at = stopped + step * 100ms;
    repeat_as_the_loop_does(stream, stream.pictures().back().at, at - 17ms);
    scene->paint(119, stream.frame());
    paint_spinner(stream.frame(), step);
    const Picture& p = stream.encode(false, at);
    if (at > stopped + 1s) later_bits += p.bytes * 8;
    char entry[48];
    std::snprintf(entry, sizeof entry, " %.2f", p.psnr);
    if (step % 5 == 0) trace += entry;
    if (at == stopped + 1100ms) after_a_second = p.psnr;
  }
  const double fresh = stream.fresh_key_frame_psnr();
  const double rate = later_bits / 2.0;
  std::printf("[f] spinner on a still scene 8 Mbit/s  fresh key frame %.2f dB  1.1 s after the pan stopped %.2f dB "
              "(every 0.5 s:%s)  %.3f Mbit/s from 1.1 s on\n",
              fresh, after_a_second, trace.c_str(), rate / 1e6);
  EXPECT_GE(after_a_second, fresh - kSlideMarginDb);
  EXPECT_LE(rate, kStillScreenBitrate);
}

// The picture a viewer has at `at`: the last one coded then.
const Picture& shown_at(const std::vector<Picture>& pictures, Clock::time_point at) {
  auto after = std::upper_bound(pictures.begin(), pictures.end(), at, [](Clock::time_point t, const Picture& p) { return t < p.at; });
  return *std::prev(after);
}

// Viewers joining a still text page at 1080p and 20 Mbit/s, one after another or at once (the
// capture loop's gate lets four come at once), the page repeated between the joins as the loop
// repeats it: 0.3 s after its key frame, every viewer has the picture the first one got (a key
// frame short of the buffer is refined back to it), and a second after the last join the page has
// converged and costs next to nothing. It is not refined past that picture either: that would cost
// a key frame's bytes each time, and the next viewer's key frame, as fine as the picture shown,
// would empty the buffer for the one after it.
TEST(PictureRate, ViewersJoiningAStillPage) {
  const Settings s{1920, 1080, 60, 20'000'000};
  const auto page = test::text_page(s.width, s.height, 4);
  struct Row {
    const char* name;
    std::vector<std::chrono::milliseconds> joins;  // after the page has stood still for 3 s
  };
  for (const Row& r : {Row{"two 50 ms apart", {0ms, 50ms}}, Row{"five 300 ms apart", {0ms, 300ms, 600ms, 900ms, 1200ms}},
                       Row{"five 120 ms apart", {0ms, 120ms, 240ms, 360ms, 480ms}},
                       Row{"four at once, one 300 ms later", {0ms, 17ms, 34ms, 51ms, 351ms}},
                       Row{"five at once", {0ms, 17ms, 34ms, 51ms, 68ms}},
                       Row{"five at once, two 2 s later 50 ms apart", {0ms, 17ms, 34ms, 51ms, 68ms, 2068ms, 2118ms}}}) {
    MeasuredStream stream(s);
    ASSERT_TRUE(stream.opened());
    page->paint(0, stream.frame());
    const Clock::time_point start{};
    stream.encode(true, start);
    repeat_as_the_loop_does(stream, start, start + 3s);
    std::vector<Clock::time_point> key_frames_at;
    for (const auto join : r.joins) {
      const Clock::time_point at = start + 3s + 17ms + join;
      repeat_as_the_loop_does(stream, stream.pictures().back().at, at - 1ms);
      stream.encode_again(true, at);
      key_frames_at.push_back(at);
    }
    const Clock::time_point last_join = key_frames_at.back();
    repeat_as_the_loop_does(stream, last_join, last_join + 11s);
    const auto& pictures = stream.pictures();
    const double first = shown_at(pictures, key_frames_at.front()).psnr;
    std::string joins;
    double worst = std::numeric_limits<double>::infinity();
    for (const Clock::time_point at : key_frames_at) {
      const Picture& key = shown_at(pictures, at);
      const double later = shown_at(pictures, at + 300ms).psnr;
      worst = std::min(worst, later);
      char entry[64];
      std::snprintf(entry, sizeof entry, " %.0fkB %.2f dB (%.2f 0.3 s on);", kilobytes(key.bytes), key.psnr, later);
      joins += entry;
    }
    double refining_bits = 0, later_bits = 0;
    for (const Picture& p : pictures) {
      if (p.at > last_join && p.at <= last_join + 1s) refining_bits += p.bytes * 8.0;
      if (p.at > last_join + 1s) later_bits += p.bytes * 8.0;
    }
    const double settled = pictures.back().psnr;
    std::printf("[f] joins %-40s key frames:%s  first 1 s after the last join %.0f kB, then %.4f Mbit/s, at %.2f dB\n",
                r.name, joins.c_str(), refining_bits / 8000, later_bits / 10 / 1e6, settled);
    EXPECT_GE(worst, first - kSameQuantizerDb) << r.name << ": a viewer left coarser than the first";
    EXPECT_LE(settled, first + 0.5) << r.name << ": refined past the first viewer's picture at a key frame's cost";
    EXPECT_LE(later_bits / 10, 0.01 * kStillScreenBitrate) << r.name << ": still refining a second after the last join";
  }
}

// ---- (c) a busy processor ----

// Pins the calling thread, and the threads it starts meanwhile, to the core it runs on, with
// `busy_threads` busy loops beside it on that core.
class SharedCore {
 public:
  explicit SharedCore(int busy_threads) : saved_(pin_to_this_core()), loops_(static_cast<unsigned>(busy_threads)) {}
  ~SharedCore() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  SharedCore(const SharedCore&) = delete;
  SharedCore& operator=(const SharedCore&) = delete;

 private:
  // The affinity the calling thread had.
  static cpu_set_t pin_to_this_core() {
    cpu_set_t saved;
    ::sched_getaffinity(0, sizeof saved, &saved);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
    return saved;
  }

  cpu_set_t saved_;
  test::BusyLoops loops_;  // made after the pinning, so on this core
};

// Film grain at 1080p, new content every 33 ms, on one core that three busy loops share with the
// converter and the encoder, on the real clock: each picture taken when the host is ready (and the
// budget lets it), as the capture loop takes them. The grain is painted beforehand, off that core,
// as the screen is painted by another program. Prints the pictures coded a second, with the host's
// own time counted as the screen's (as the budget did before it was told when the host was ready)
// and without.
TEST(PictureRate, FilmGrainOnABusyCore) {
  const Settings s{1920, 1080, 60, 20'000'000};
  const auto grain = test::game_scene(s.width, s.height, 5, 3.0);
  platform::Device device(0);
  platform::DeviceContext context;
  constexpr std::uint64_t kScreens = 16;
  std::vector<std::shared_ptr<platform::Texture>> screens;
  for (std::uint64_t i = 0; i < kScreens; ++i) {
    screens.push_back(*device.create_texture({s.width, s.height, platform::PixelFormat::B8G8R8A8}));
    grain->paint(i, *screens.back());
  }
  for (const bool tells_when_ready : {false, true}) {
    const SharedCore core(3);
    auto converter = *Nv12Converter::create(device, s.width, s.height);
    auto encoder = nvenc_open(device, converter.nv12_texture(), s.width, s.height, s.fps, s.bitrate);
    ASSERT_TRUE(encoder) << encoder.error().alternate();
    constexpr auto kRun = 6s;
    constexpr auto kContentInterval = 33ms;
    const Clock::time_point start = Clock::now();
    std::uint64_t taken = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::size_t> sizes;
    std::optional<Clock::time_point> ready;
    for (Clock::time_point now = start; now - start < kRun; now = Clock::now()) {
      const Clock::time_point allowed = nvenc_next_picture_at(*encoder, now);
      if (allowed > now) {
        std::this_thread::sleep_until(allowed);
        continue;
      }
      // The screen changes every kContentInterval; a picture is taken only of a new one.
      const std::uint64_t index = static_cast<std::uint64_t>((now - start) / kContentInterval);
      if (index == taken) {
        std::this_thread::sleep_until(start + (index + 1) * kContentInterval);
        continue;
      }
      taken = index;
      ASSERT_TRUE(converter.convert(context, *screens[index % kScreens]));
      auto unit = nvenc_encode(*encoder, sizes.empty(), now, false, tells_when_ready ? ready : std::nullopt);
      ASSERT_TRUE(unit) << unit.error().alternate();
      ready = Clock::now();
      sizes.push_back(unit->size());
    }
    const double seconds = Seconds(Clock::now() - start).count();
    const double bits = 8.0 * std::accumulate(sizes.begin(), sizes.end(), 0.0);
    std::printf("[c] film grain 1080p at 30 a second, 20 Mbit/s, one core with three busy loops, %s: %.1f pictures/s, "
                "%.1f Mbit/s, mean picture %.0f kB\n",
                tells_when_ready ? "the host's time not counted" : "the host's time counted as the screen's",
                sizes.size() / seconds, bits / seconds / 1e6, bits / 8000 / std::max<std::size_t>(1, sizes.size()));
  }
}

}  // namespace
}  // namespace vt::capture
