/*
 * Reads back the converter's NV12 output for diagnostics: run_debug_dump acquires one frame and
 * converts it, nv12_debug_stats copies the NV12 texture into a fresh texture of the same format,
 * accumulates each plane's minimum, maximum and sum and logs them, and then the frame is released.
 */
#include "capture/nv12_debug_stats.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "log_line.h"

namespace vt::capture {

namespace {

struct PlaneStats {
  // Minimum starts at 255 and maximum at 0 so the first sample sets both; the 64-bit sum is wide
  // enough for any plane's bytes.
  std::uint8_t min = std::numeric_limits<std::uint8_t>::max();
  std::uint8_t max = 0;
  std::uint64_t sum = 0;

  void add(std::uint8_t value) {
    min = std::min(min, value);
    max = std::max(max, value);
    sum += value;
  }
  double average(std::uint64_t count) const { return static_cast<double>(sum) / static_cast<double>(count); }
};

}  // namespace

Status nv12_debug_stats(const platform::Device& device, platform::DeviceContext& context,
                        const platform::Texture& nv12_texture, std::uint32_t width, std::uint32_t height) {
  auto staging = device.create_texture({width, height, nv12_texture.desc().format});
  if (!staging) return fail(staging.error());
  if (auto copied = context.copy_resource(**staging, nv12_texture); !copied) return fail(copied.error());

  // The staging copy is laid out as NV12: `height` rows of luma, then `height`/2 rows of U,V
  // pairs, each row `pitch` bytes apart.
  const std::uint8_t* data = (*staging)->bytes().data();
  const std::size_t pitch = (*staging)->row_pitch();
  PlaneStats y, u, v;
  for (std::uint32_t row = 0; row < height; ++row)
    for (std::uint32_t x = 0; x < width; ++x) y.add(data[row * pitch + x]);
  for (std::uint32_t row = 0; row < height / 2; ++row) {
    // Chroma rows follow the luma rows, so chroma row r starts at row height + r; for a 4 x 2
    // frame that is one row at 2 * pitch holding two U,V pairs.
    const std::uint8_t* pairs = data + (height + row) * pitch;
    for (std::uint32_t c = 0; c < width / 2; ++c) {
      u.add(pairs[2 * c]);
      v.add(pairs[2 * c + 1]);
    }
  }
  const std::uint64_t luma_count = std::uint64_t{width} * height;
  // Odd sizes round down, matching the chroma loops above.
  const std::uint64_t chroma_count = std::uint64_t{width / 2} * (height / 2);
  log_line(stdout, "[debug] Y: min={} max={} avg={:.1f} (n={})", y.min, y.max, y.average(luma_count), luma_count);
  log_line(stdout, "[debug] U: min={} max={} avg={:.1f} / V: min={} max={} avg={:.1f} (n={})", u.min, u.max,
           u.average(chroma_count), v.min, v.max, v.average(chroma_count), chroma_count);
  return {};
}

Status run_debug_dump(CapturePipeline& pipeline) {
  CaptureBackend& capturer = *pipeline.capturer;
  auto outcome = capturer.acquire_frame(200);
  if (!outcome) return fail(outcome.error());
  auto* frame = std::get_if<NewFrame>(&*outcome);
  if (frame == nullptr) return {};
  if (auto converted = pipeline.converter.convert(capturer.context(), *frame->texture); !converted)
    return fail(converted.error());
  if (auto stats = nv12_debug_stats(capturer.device(), capturer.context(), pipeline.converter.nv12_texture(),
                                    capturer.width(), capturer.height());
      !stats)
    return fail(stats.error());
  // The frame is released only after the stats copy has read the converted texture, and that
  // release's status is the result.
  return capturer.release_frame();
}

}  // namespace vt::capture
