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
};

Result<NvencEncoder> nvenc_open(const platform::Device& device, const platform::Texture& nv12_texture,
                                std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                std::uint32_t bitrate_bps);

// Encodes whatever the NV12 texture holds now, a picture captured at `captured_at`; force_idr
// makes it an IDR picture. An IDR picture that comes after the screen stood still for at least
// the VBV buffer's length gets the whole buffer, as it would have after that much real time,
// rather than the one frame interval that x264 counts between two pictures.
Result<std::vector<std::uint8_t>> nvenc_encode(NvencEncoder& encoder, bool force_idr,
                                               std::chrono::steady_clock::time_point captured_at);

// Changes average and maximum bitrate from the next picture on, without a reset or an IDR.
Status nvenc_reconfigure_bitrate(NvencEncoder& encoder, std::uint32_t bitrate_bps);

// Ends the session (also done when the encoder is destroyed).
void nvenc_close(NvencEncoder& encoder);

}  // namespace vt::capture
