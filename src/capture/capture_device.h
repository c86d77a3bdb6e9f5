// The two device operations both capture back-ends share: a device with its immediate context on
// an adapter, and the BGRA copy texture into which every captured frame goes.
#pragma once

#include <cstdint>
#include <memory>

#include "error.h"
#include "platform/cpu_device.h"
#include "platform/x11_outputs.h"

namespace vt::capture {

struct DeviceAndContext {
  std::unique_ptr<platform::Device> device;
  std::unique_ptr<platform::DeviceContext> context;
};

Result<DeviceAndContext> create_d3d11_device(const platform::Adapter& adapter);
// A BGRA texture of the capture size; "コピー先テクスチャ作成に失敗" when none can be made.
Result<std::shared_ptr<platform::Texture>> create_copy_texture(const platform::Device& device,
                                                               std::uint32_t width,
                                                               std::uint32_t height);

}  // namespace vt::capture
