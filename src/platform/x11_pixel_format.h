// Which pixel layout the X server delivers for a visual, numbered like the texture formats the
// capture pipeline reports (87 = 8-bit B, G, R, A in memory, the layout the converter assumes).
#pragma once

#include <xcb/xcb.h>

#include <cstdint>

namespace vt::platform {

inline constexpr std::uint32_t kFormatUnknown = 0;
inline constexpr std::uint32_t kFormatR10G10B10A2 = 24;  // depth 30
inline constexpr std::uint32_t kFormatR8G8B8A8 = 28;     // 32 bpp with red in the low byte
inline constexpr std::uint32_t kFormatB5G6R5 = 85;       // 16 bpp
inline constexpr std::uint32_t kFormatB5G5R5A1 = 86;     // 15 bpp
inline constexpr std::uint32_t kFormatB8G8R8A8 = 87;     // 32 bpp little-endian BGRX

// The format of images of `depth` and `visual` read from the server whose set-up is given.
std::uint32_t image_format_number(const xcb_setup_t* setup, std::uint8_t depth, xcb_visualid_t visual);

}  // namespace vt::platform
