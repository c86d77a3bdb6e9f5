// Another program's _NET_WM_ICON property (any X client may set one on its own window), taken the
// way a window card's thumbnail is made from it. The first byte sets the card's largest edge; the
// rest are the property's 32-bit values.
#include <cstring>
#include <vector>

#include "capture/net_wm_icon.h"
#include "capture/thumbnail_size.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt::capture;
  vt::fuzz::FuzzInput input(data, size);
  const std::uint32_t max_edge = 16 + input.byte();
  const auto bytes = input.rest();
  std::vector<std::uint32_t> values(bytes.size() / 4);
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);

  const auto images = parse_net_wm_icon(values);
  for (const auto& image : images) {
    vt::fuzz::require(std::uint64_t{image.width} * image.height <= values.size());
  }
  // The card costs what its edge costs, whatever shape the source claims (libFuzzer's
  // -malloc_limit_mb in scripts/fuzz.sh turns an allocation sized by the source into a finding).
  const auto thumbnail = icon_thumbnail(values, max_edge);
  vt::fuzz::require(thumbnail.has_value() == !images.empty());
  if (!thumbnail) return 0;
  vt::fuzz::require(thumbnail->edge == window_thumbnail_edge(largest_icon_size(images), max_edge));
  vt::fuzz::require(thumbnail->rgba.size() == std::size_t{thumbnail->edge} * thumbnail->edge * 4);
  return 0;
}
