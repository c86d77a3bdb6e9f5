// The one-frame diagnostic: statistics of what the converter wrote into the NV12 texture.
#pragma once

#include <cstdint>

#include "capture/capture_pipeline.h"
#include "error.h"
#include "platform/cpu_device.h"

namespace vt::capture {

// Copies the NV12 texture into a staging texture and prints the minimum, maximum and average of
// the luma plane and of each chroma component on standard output ("[debug] " lines).
Status nv12_debug_stats(const platform::Device& device, platform::DeviceContext& context,
                        const platform::Texture& nv12_texture, std::uint32_t width, std::uint32_t height);

// Captures one frame (waiting at most 200 ms), converts it and prints its statistics. No frame
// in that time is a success without output.
Status run_debug_dump(CapturePipeline& pipeline);

}  // namespace vt::capture
