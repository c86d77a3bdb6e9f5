// Converts the capture back-end's BGRA texture into the pipeline's one NV12 texture, which the
// encoder reads as its input. Every call overwrites that texture.
#pragma once

#include <cstdint>
#include <memory>

#include "error.h"
#include "platform/cpu_device.h"

namespace vt::capture {

class Nv12Converter {
 public:
  // Creates the NV12 texture of the capture size; NV12 needs an even width and height, so an odd
  // size fails like the texture creation it is.
  static Result<Nv12Converter> create(const platform::Device& device, std::uint32_t width,
                                      std::uint32_t height);

  // Converts `input` (BGRA) into the NV12 texture and returns that texture. Pixels the input
  // does not cover (an input smaller than the converter) keep their previous values.
  Result<platform::Texture*> convert(platform::DeviceContext& context, const platform::Texture& input);

  platform::Texture& nv12_texture() { return *nv12_texture_; }
  const platform::Texture& nv12_texture() const { return *nv12_texture_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  Nv12Converter(std::shared_ptr<platform::Texture> texture, std::uint32_t width, std::uint32_t height)
      : nv12_texture_(std::move(texture)), width_(width), height_(height) {}

  std::shared_ptr<platform::Texture> nv12_texture_;
  std::uint32_t width_;
  std::uint32_t height_;
};

// The error for a failed NV12-texture creation of the given size, wrapping its cause.
Error nv12_texture_error_context(const Error& cause, std::uint32_t width, std::uint32_t height);

}  // namespace vt::capture
