// The small pictures on the window page's target cards: a monitor shown scaled down, a window
// shown by its icon, each encoded as a PNG and handed to the page as a data URL. Nothing is cached;
// every call reads the screen or the window anew.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

namespace vt::capture {

// PNG of the monitor (adapter = X screen, output = RandR monitor) scaled with an area filter.
Result<std::vector<std::uint8_t>> monitor_thumbnail_gdi(std::uint32_t adapter_index,
                                                        std::uint32_t output_index,
                                                        std::uint32_t max_edge);

// PNG of the window's _NET_WM_ICON, square; "window has no icon" when it has none (also when the
// window does not exist).
Result<std::vector<std::uint8_t>> window_icon_thumbnail(std::int64_t hwnd, std::uint32_t max_edge);

// PNG (truecolour with alpha, 8 bits) of `rgba`: width*height pixels of R, G, B, A, top row first.
// A buffer shorter than that fails with "invalid thumbnail buffer"; extra bytes are ignored.
Result<std::vector<std::uint8_t>> encode_thumbnail_png(std::uint32_t width, std::uint32_t height,
                                                       std::vector<std::uint8_t> rgba);

// "data:image/png;base64," followed by the standard Base64 of `png`.
std::string png_data_url(std::vector<std::uint8_t> png);

}  // namespace vt::capture
