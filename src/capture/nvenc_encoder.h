// The pipeline's H.264 encoder: one software encoder session (libx264) reading the converter's
// NV12 texture. High profile, no B-frames, one second of pictures per GOP, constant bitrate
// (average = maximum, held by a short VBV buffer), SPS/PPS before every IDR, byte-stream output.
// Each call takes one picture and returns its whole access unit: nothing is queued inside.
// Pictures come with the instant they were captured, so that the rate control can follow real
// time where x264 itself only counts pictures (see nvenc_encode).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <x264.h>

#include "capture/change_sampler.h"
#include "capture/real_time_buffer.h"
#include "error.h"
#include "platform/cpu_device.h"
#include "platform/x264_session.h"

namespace vt::capture {

struct NvencEncoder {
  // The configuration given at opening; its rate fields follow every reconfiguration.
  x264_param_t encode_config;
  platform::X264Session session;
  // The converter's NV12 texture, read for every picture; owned by the converter, which outlives
  // the encoder inside a pipeline.
  const platform::Texture* input;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t fps;
  // Pictures encoded successfully so far; the presentation number of the next picture.
  std::uint32_t frame_index;
  // The capture instant of the last picture encoded; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last_picture_at{};
  // The receiver's buffer as the capture clock fills it.
  RealTimeBuffer real_buffer{0, 0, 0};
  ChangeSampler change{};
  // Pictures since the last IDR picture, so that the one the GOP owes next is known beforehand.
  std::uint32_t pictures_since_idr = 0;
  // The idr_pic_id the next IDR picture must carry: consecutive ones differ (H.264 7.4.3), also
  // across renewed sessions.
  std::uint32_t next_idr_pic_id = 0;
};

Result<NvencEncoder> nvenc_open(const platform::Device& device, const platform::Texture& nv12_texture,
                                std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                std::uint32_t bitrate_bps);

// Encodes whatever the NV12 texture holds now, a picture captured at `captured_at`; force_idr
// makes it an IDR picture; repeats_last_picture says that the texture holds the picture of the
// last call again (a still screen sent once more). A picture that follows a pause (kPause or
// more after the previous one) is budgeted by the time that really passed, not by the one frame
// interval x264 counts:
// - a key frame (forced, or the one the GOP owes), and a change of a large part of the screen
//   after at least the buffer's length, come from a renewed x264 session whose buffer holds
//   what the real buffer holds: an IDR picture at the quality a fresh session gives it;
// - a small change is coded with the buffer cut for that picture to what the change needs (at
//   least 1/kSmallChangeBufferDivisor of it), so that it costs about what changed rather than a
//   refinement of the whole still screen;
// - a repeated picture is coded the same way at the coarsest quantizer: a few hundred bytes;
// - a large change after a shorter pause is left to x264.
// At the full frame rate nothing of this applies (only a repeated picture is coded as one).
Result<std::vector<std::uint8_t>> nvenc_encode(NvencEncoder& encoder, bool force_idr,
                                               std::chrono::steady_clock::time_point captured_at,
                                               bool repeats_last_picture = false);

// The shortest gap between two pictures that counts as a pause: six frame intervals at 60 fps,
// longer than any frame a moving scene delivers late, short enough for a key frame that a viewer
// asks for soon after a change.
inline constexpr std::chrono::milliseconds kPause{100};
// The share of the screen that must change after a pause for the picture to become a key frame.
// x264 codes a change after a pause well below the key frame's quality (a tenth of the screen:
// 8 dB less), and only a renewed session's IDR picture comes as well as a fresh one; from a
// sixteenth on it costs at most about sixteen times the P picture it replaces, which the pause
// has paid for (a key frame takes about half the buffer). Typing and a blinking caret stay far
// below.
inline constexpr double kLargeChange = 1.0 / 16;
// The smallest part of the stream's buffer a small change is given: at most about 3% of the
// buffer then goes on refining what did not change (x264 would spend up to an eighth).
inline constexpr int kSmallChangeBufferDivisor = 32;
// The quantizer of a repeated picture: every macroblock that can be skipped is.
inline constexpr int kCoarsestQp = 51;

// Changes average and maximum bitrate from the next picture on, without a reset or an IDR.
Status nvenc_reconfigure_bitrate(NvencEncoder& encoder, std::uint32_t bitrate_bps);

// Ends the session (also done when the encoder is destroyed).
void nvenc_close(NvencEncoder& encoder);

}  // namespace vt::capture
