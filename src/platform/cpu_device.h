// A small CPU "device" standing in for the GPU device of the capture pipeline: it owns frame
// buffers in the roles of the copy texture (BGRA) and the NV12 texture, and an immediate context
// that copies whole resources. Buffers are page aligned (so vector code can use them) and live in
// a memory file that can be shared with the X server, which then writes captured images straight
// into them (see platform/x11_shm_image.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "error.h"

namespace vt::platform {

// Numbered as the pixel formats the pipeline talks about (87 = BGRA 8-bit, 103 = NV12).
enum class PixelFormat : std::uint32_t { B8G8R8A8 = 87, NV12 = 103 };

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::B8G8R8A8;
};

class Texture {
 public:
  explicit Texture(const TextureDesc& desc);

  const TextureDesc& desc() const { return desc_; }
  std::uint32_t width() const { return desc_.width; }
  std::uint32_t height() const { return desc_.height; }
  // Bytes per row: width*4 for BGRA; width for both NV12 planes (the UV plane interleaves U, V).
  std::uint32_t row_pitch() const;

  // The memory file holding the buffer; lives as long as the texture.
  int memory_fd() const { return data_.get_deleter().fd; }

  std::span<std::uint8_t> bytes() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  // NV12 planes; the luma plane is the whole buffer's first width*height bytes.
  std::span<std::uint8_t> luma_plane();
  std::span<std::uint8_t> chroma_plane();
  std::span<const std::uint8_t> luma_plane() const;
  std::span<const std::uint8_t> chroma_plane() const;

 private:
  // Unmaps the buffer and closes its memory file.
  struct Unmap {
    std::size_t mapped_size = 0;
    int fd = -1;
    void operator()(std::uint8_t* p) const;
  };
  TextureDesc desc_;
  std::size_t size_ = 0;
  std::unique_ptr<std::uint8_t[], Unmap> data_;
};

// The device: creates textures. One per capture back-end; the converter and encoder use it too.
class Device {
 public:
  explicit Device(std::uint32_t adapter_index) : adapter_index_(adapter_index) {}
  std::uint32_t adapter_index() const { return adapter_index_; }
  // Fails for an empty size, an NV12 texture of odd width or height, or a buffer too large to
  // allocate.
  Result<std::shared_ptr<Texture>> create_texture(const TextureDesc& desc) const;

 private:
  std::uint32_t adapter_index_;
};

// The immediate context: used from the capture loop's thread only.
class DeviceContext {
 public:
  // Plain resource copy between textures of the same description.
  Status copy_resource(Texture& dst, const Texture& src) const;
};

}  // namespace vt::platform
