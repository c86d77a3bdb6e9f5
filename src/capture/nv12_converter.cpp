/*
 * Owns the NV12 texture the converter writes, created once at the capture size, and fills it from
 * BGRA textures with convert_bgra_to_nv12 on each call.
 */
#include "capture/nv12_converter.h"

#include "capture/bgra_to_nv12.h"

namespace vt::capture {

Error nv12_texture_error_context(const Error& cause, std::uint32_t width, std::uint32_t height) {
  return cause.context(
      fmt::format("NV12テクスチャ作成に失敗（{}x{}、NV12は幅・高さが偶数である必要があります）", width, height));
}

Result<Nv12Converter> Nv12Converter::create(const platform::Device& device, std::uint32_t width,
                                            std::uint32_t height) {
  auto texture = device.create_texture({width, height, platform::PixelFormat::NV12});
  if (!texture) return fail(nv12_texture_error_context(texture.error(), width, height));
  return Nv12Converter(std::move(*texture), width, height);
}

Result<platform::Texture*> Nv12Converter::convert(platform::DeviceContext&, const platform::Texture& input) {
  // The input is read as BGRA; anything else cannot be viewed that way.
  if (input.desc().format != platform::PixelFormat::B8G8R8A8)
    return fail(Error::platform("The parameter is incorrect.", 0x80070057));
  platform::Texture& out = *nv12_texture_;
  // The source is described by the input's own pitch and size, the destination by the converter's
  // planes, shared pitch and stored size, so the two sizes may differ.
  convert_bgra_to_nv12({input.bytes().data(), input.row_pitch(), input.width(), input.height()},
                       {out.luma_plane().data(), out.chroma_plane().data(), out.row_pitch(), width_, height_});
  return &out;
}

}  // namespace vt::capture
