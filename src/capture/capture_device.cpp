/*
 * Builds the device and immediate context for an adapter, and a BGRA texture of a given size on a
 * device. Each call turns an empty result into a failure, so callers can dereference whatever a
 * successful call returns.
 */
#include "capture/capture_device.h"

namespace vt::capture {

Result<DeviceAndContext> create_d3d11_device(const platform::Adapter& adapter) {
  DeviceAndContext created{std::make_unique<platform::Device>(adapter.index),
                           std::make_unique<platform::DeviceContext>()};
  if (!created.device) return fail("D3D11CreateDevice returned no device");
  if (!created.context) return fail("D3D11CreateDevice returned no context");
  return created;
}

Result<std::shared_ptr<platform::Texture>> create_copy_texture(const platform::Device& device,
                                                               std::uint32_t width,
                                                               std::uint32_t height) {
  auto texture = device.create_texture({width, height, platform::PixelFormat::B8G8R8A8});
  if (!texture) return fail(texture.error());
  // A call that succeeds yet yields a null texture becomes the fixed failure message.
  if (!*texture) return fail("コピー先テクスチャ作成に失敗");
  return std::move(*texture);
}

}  // namespace vt::capture
