/*
 * Backs each texture with a memory file that is mapped shared, sized for its pixel format and
 * rounded up to whole pages; the mapping and the file are released together with the buffer.
 * Device::create_texture rejects bad descriptions before construction and turns the constructor's
 * std::bad_alloc into a platform error. copy_resource copies whole buffers between textures whose
 * descriptions are equal.
 */
#include "platform/cpu_device.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace vt::platform {

namespace {
constexpr std::size_t kPageSize = 4096;

// NV12 is a full luma plane plus a half-size chroma plane, so 1920x1080 takes 2,073,600 +
// 1,036,800 = 3,110,400 bytes; BGRA takes four bytes per pixel.
std::size_t buffer_size(const TextureDesc& d) {
  const std::size_t pixels = std::size_t{d.width} * d.height;
  return d.format == PixelFormat::NV12 ? pixels + pixels / 2 : pixels * 4;
}
}  // namespace

void Texture::Unmap::operator()(std::uint8_t* p) const {
  ::munmap(p, mapped_size);
  ::close(fd);
}

Texture::Texture(const TextureDesc& desc)
    : desc_(desc), size_(buffer_size(desc)), data_(nullptr, Unmap{}) {
  // The mapping is made in whole pages, so 100x100 BGRA needs 40,000 bytes and maps 40,960 (ten
  // pages), while bytes() still exposes only size_. A zero size maps one page, because mmap
  // rejects a length of zero.
  const std::size_t rounded = size_ == 0 ? kPageSize : (size_ + kPageSize - 1) / kPageSize * kPageSize;
  const int fd = ::memfd_create("veltrasol-texture", MFD_CLOEXEC);
  if (fd < 0) throw std::bad_alloc();
  void* p = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(rounded)) == 0)
    p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // No deleter owns the file yet, so the file is closed here on either failure.
  if (p == MAP_FAILED) {
    ::close(fd);
    throw std::bad_alloc();
  }
  data_ = std::unique_ptr<std::uint8_t[], Unmap>(static_cast<std::uint8_t*>(p), Unmap{rounded, fd});
}

std::uint32_t Texture::row_pitch() const {
  return desc_.format == PixelFormat::NV12 ? desc_.width : desc_.width * 4;
}

std::span<std::uint8_t> Texture::luma_plane() {
  return bytes().first(std::size_t{desc_.width} * desc_.height);
}
std::span<std::uint8_t> Texture::chroma_plane() {
  return bytes().subspan(std::size_t{desc_.width} * desc_.height);
}
std::span<const std::uint8_t> Texture::luma_plane() const {
  return bytes().first(std::size_t{desc_.width} * desc_.height);
}
std::span<const std::uint8_t> Texture::chroma_plane() const {
  return bytes().subspan(std::size_t{desc_.width} * desc_.height);
}

Result<std::shared_ptr<Texture>> Device::create_texture(const TextureDesc& desc) const {
  // NV12 stores one chroma sample per 2x2 block, so its size must be even in both directions.
  const bool odd_nv12 = desc.format == PixelFormat::NV12 && (desc.width % 2 != 0 || desc.height % 2 != 0);
  if (desc.width == 0 || desc.height == 0 || odd_nv12)
    return fail(Error::platform("The parameter is incorrect.", 0x80070057));
  try {
    return std::make_shared<Texture>(desc);
  } catch (const std::bad_alloc&) {
    return fail(Error::platform("Not enough memory resources are available to complete this operation.",
                                0x8007000E));
  }
}

Status DeviceContext::copy_resource(Texture& dst, const Texture& src) const {
  if (dst.desc().width != src.desc().width || dst.desc().height != src.desc().height ||
      dst.desc().format != src.desc().format)
    return fail(Error::platform("The parameter is incorrect.", 0x80070057));
  // Equal descriptions give equal buffer sizes, so src's whole buffer fits into dst.
  std::memcpy(dst.bytes().data(), src.bytes().data(), src.bytes().size());
  return {};
}

}  // namespace vt::platform
