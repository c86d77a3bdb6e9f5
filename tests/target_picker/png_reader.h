// Decodes a PNG back for checks: its header and its pixels as R, G, B, A bytes.
#pragma once

#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colour_type = -1;
  int bit_depth = 0;
  std::vector<std::uint8_t> rgba;
};

inline std::optional<DecodedPng> decode_png(const std::vector<std::uint8_t>& png) {
  if (png.size() < 26) return std::nullopt;
  DecodedPng decoded;
  decoded.bit_depth = png[24];
  decoded.colour_type = png[25];
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  decoded.width = image.width;
  decoded.height = image.height;
  decoded.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) return std::nullopt;
  return decoded;
}

// The PNG bytes inside a "data:image/png;base64," URL; nullopt when it is not one.
std::optional<std::vector<std::uint8_t>> png_from_data_url(const std::string& url);
