// The pipeline's H.264 encoder: one software encoder session (libx264) reading the converter's
// NV12 texture. High profile, no B-frames, one second of pictures per GOP, SPS/PPS before every
// IDR, byte-stream output. Each call takes one picture and returns its whole access unit:
// nothing is queued inside. x264 codes each picture at a quantizer given with it: the rate control
// is the PictureBudget, which follows the capture clock (x264's own counts pictures).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <x264.h>

#include "capture/complexity_sampler.h"
#include "capture/picture_budget.h"
#include "error.h"
#include "platform/cpu_device.h"
#include "platform/x264_session.h"

namespace vt::capture {

struct NvencEncoder {
  // The configuration given at opening; its rate fields follow every reconfiguration (x264 itself
  // only sees the quantizer of each picture).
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
  PictureBudget budget;
  ComplexitySampler complexity{};
  // Pictures since the last IDR picture, so that the one the GOP owes next is known beforehand.
  std::uint32_t pictures_since_idr = 0;
};

Result<NvencEncoder> nvenc_open(const platform::Device& device, const platform::Texture& nv12_texture,
                                std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                std::uint32_t bitrate_bps);

// Encodes whatever the NV12 texture holds now, a picture captured at `captured_at`; force_idr
// makes it an IDR picture (as does the end of a GOP), always within the running session;
// repeats_last_picture says that the texture holds the picture of the last call again (a still
// screen sent once more): it refines the picture until it has converged, and then only keeps it
// alive at the coarsest quantizer. host_ready_at is when the caller was done with the last
// picture and ready for this one: the host's own time beyond a frame interval buys no bits.
Result<std::vector<std::uint8_t>> nvenc_encode(
    NvencEncoder& encoder, bool force_idr, std::chrono::steady_clock::time_point captured_at,
    bool repeats_last_picture = false,
    std::optional<std::chrono::steady_clock::time_point> host_ready_at = std::nullopt);

// Whether a repeat of the last picture would refine it no further.
bool nvenc_still_picture_converged(const NvencEncoder& encoder);

// When the next picture may be coded, from `now` on: when the clock has paid for the pictures
// already sent, or a frame interval or two after the last one, whichever comes first.
std::chrono::steady_clock::time_point nvenc_next_picture_at(const NvencEncoder& encoder,
                                                            std::chrono::steady_clock::time_point now);

// Changes the bitrate (and the buffer with it) from the next picture on, without an IDR.
Status nvenc_reconfigure_bitrate(NvencEncoder& encoder, std::uint32_t bitrate_bps);

// Ends the session (also done when the encoder is destroyed).
void nvenc_close(NvencEncoder& encoder);

}  // namespace vt::capture
