// The pipeline's H.264 encoder: one software encoder session (libx264) reading the converter's
// NV12 texture. High profile, no B-frames, one second of pictures per GOP, constant bitrate
// (average = maximum, held by a short VBV buffer), SPS/PPS before every IDR, byte-stream output.
// Each call takes one picture and returns its whole access unit: nothing is queued inside.
#pragma once

#include <cstdint>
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
};

Result<NvencEncoder> nvenc_open(const platform::Device& device, const platform::Texture& nv12_texture,
                                std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                std::uint32_t bitrate_bps);

// Encodes whatever the NV12 texture holds now; force_idr makes it an IDR picture.
Result<std::vector<std::uint8_t>> nvenc_encode(NvencEncoder& encoder, bool force_idr);

// Changes average and maximum bitrate from the next picture on, without a reset or an IDR.
Status nvenc_reconfigure_bitrate(NvencEncoder& encoder, std::uint32_t bitrate_bps);

// Ends the session (also done when the encoder is destroyed).
void nvenc_close(NvencEncoder& encoder);

}  // namespace vt::capture
