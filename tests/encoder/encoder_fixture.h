// A small pipeline of converter and encoder for the encoder's tests: it paints pictures (moving
// content, detailed slides, parts of them), encodes them as captured at given instants, decodes
// every access unit with libavcodec and measures the decoded luma against the encoder's input.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/nv12_converter.h"
#include "capture/nvenc_encoder.h"
#include "h264_stream.h"
#include "moving_frames.h"

namespace vt::capture {

using Clock = std::chrono::steady_clock;

// How an encoder is opened.
struct EncoderSettings {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t fps;
  std::uint32_t bitrate;
};

class EncoderFixture {
 public:
  // A part of the picture, in pixels.
  struct Area {
    int left, top, width, height;
  };

  EncoderFixture(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t bitrate);
  explicit EncoderFixture(const EncoderSettings& s) : EncoderFixture(s.width, s.height, s.fps, s.bitrate) {}

  Result<NvencEncoder>& encoder() { return encoder_; }

  // The next picture of the moving content, captured one frame interval (or `gap`) after the last one.
  std::vector<std::uint8_t> next(bool force_idr = false) { return next_after(interval_, force_idr); }
  std::vector<std::uint8_t> next_after(std::chrono::nanoseconds gap, bool force_idr = false);
  // A still picture as detailed as small text all over the screen, captured one frame interval
  // after the last picture.
  std::vector<std::uint8_t> detailed(bool force_idr);
  // A detailed picture of its own for each seed (a slide, a page), on the whole screen or a part.
  // Each row's pixels follow from the seed and the row alone, so that a slide painted in bands
  // ends as the same picture as one painted at once.
  void paint_detailed(std::uint32_t seed) { paint_detailed(seed, {0, 0, int(width_), int(height_)}); }
  void paint_detailed(std::uint32_t seed, const Area& area);
  // The whole screen of the detailed picture of `seed` as if panned `offset` columns to the left.
  void paint_panned(std::uint32_t seed, std::uint32_t offset);
  // Text-like detail over a part, as busy as a chat panel's small text: grey strokes on a light
  // ground, one pixel in twelve.
  void paint_glyphs(std::uint32_t seed, const Area& area);
  // Picture `index` of the moving content, without encoding it: a still desktop or game scene.
  void paint_scene(std::uint64_t index);
  // A square of one colour (a caret) over what was painted last.
  void paint_square(std::uint32_t left, std::uint32_t top, std::uint32_t side, std::uint8_t value);
  // What was painted, converted and encoded as captured at `captured_at`.
  std::vector<std::uint8_t> encode_painted(bool force_idr, Clock::time_point captured_at);
  // The last picture once more, as captured at `captured_at`; `repeat` tells the encoder so.
  std::vector<std::uint8_t> encode_again(bool force_idr, Clock::time_point captured_at, bool repeat = false);
  Clock::time_point captured_at() const { return captured_at_; }

  // PSNR of the last decoded picture's luma against the encoder's input, in dB.
  double luma_psnr() const { return luma_psnr({0, 0, decoded_.width, decoded_.height}); }
  // The same over a part of the picture.
  double luma_psnr(const Area& area) const;
  // The PSNR that a freshly opened encoder of the same settings gives the last painted picture as
  // its first picture, a key frame: the quality the picture can have.
  double fresh_key_frame_psnr() const { return fresh_key_frame_psnr({0, 0, int(width_), int(height_)}); }
  // The same over a part of the picture.
  double fresh_key_frame_psnr(const Area& area) const;

 private:
  // Rows of the detailed picture of `seed`, each started `offset` pixels into the row.
  void paint_rows(std::uint32_t seed, const Area& area, std::uint32_t offset);

  platform::Device device_{0};
  platform::DeviceContext context_;
  EncoderSettings settings_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::optional<test::MovingFrames> frames_;
  std::shared_ptr<platform::Texture> frame_;
  Nv12Converter converter_;
  Result<NvencEncoder> encoder_;
  test::H264Decoder decoder_;
  test::DecodedPicture decoded_;
  std::uint64_t index_ = 0;
  std::chrono::nanoseconds interval_;
  Clock::time_point captured_at_{};
};

// Runs the encoders opened meanwhile on one core. With a slice per core, x264's row-level VBV
// reads the progress of the other slices' threads, so a picture's quality shifts with how the
// threads were scheduled; on one core it depends on the rate control alone.
class OneCore {
 public:
  OneCore();
  ~OneCore();
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  cpu_set_t saved_;
};

}  // namespace vt::capture
