// A still screen's picture encoded again as an ordinary picture that only repeats the last one.
// x264's rate control counts time in pictures: a still screen's pictures, a second apart, look to it
// like pictures far below their budget, and it spends the difference refining the unchanged picture
// (a 640x360 screen at 20 Mbps: 7, 58 and 40 kB for the first three repeats), so a screen that does
// not move would cost about the whole bitrate's share of every picture. At the quantizer of the
// picture it repeats, nearly every block of the unchanged picture is skipped and the repeat costs a
// few dozen bytes. A coarser quantizer would skip them as well, but x264 then takes it for the level
// of the stream: its next key frame of its own came out at a sixth of the size and 13 dB worse.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "capture/nvenc_encoder.h"
#include "error.h"

namespace vt::capture {

// Encodes what the NV12 texture holds, which must be the picture encoded last, as an ordinary
// picture at `quantizer` (0 to 51), the one of that picture; counted like any picture of
// nvenc_encode.
Result<std::vector<std::uint8_t>> nvenc_encode_repeat(NvencEncoder& encoder,
                                                      std::chrono::steady_clock::time_point captured_at,
                                                      int quantizer);

}  // namespace vt::capture
