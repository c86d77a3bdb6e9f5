// The window-capture back-end: captures a window (or a monitor) by polling its frame pool every
// millisecond until a frame arrives or the time-out passes. The capture size is fixed at start;
// a window whose size changes ends the capture with an error asking to restart the stream, and a
// monitor whose mode changes its size ends this capturer so that the capture loop builds a new one.
#pragma once

#include <cstdint>
#include <memory>

#include "capture/capture_backend.h"
#include "capture/capture_device.h"
#include "error.h"
#include "platform/cpu_device.h"
#include "platform/x11_capture_item.h"
#include "platform/x11_capture_session.h"
#include "platform/x11_frame_pool.h"

namespace vt::capture {

class WgcCapturer final : public CaptureBackend {
 public:
  // Monitor `output_index` of adapter `adapter_index` of the X display in $DISPLAY.
  static Result<std::unique_ptr<WgcCapturer>> for_monitor(std::uint32_t adapter_index,
                                                          std::uint32_t output_index);
  static Result<std::unique_ptr<WgcCapturer>> start_session(DeviceAndContext device,
                                                            platform::CaptureItem item,
                                                            std::uint32_t width, std::uint32_t height);
  ~WgcCapturer() override;

  // NewFrame or NoNewFrame; when the source's size changed, an error for a window and
  // CaptureSizeChanged (from then on on every call) for a monitor.
  Result<AcquireOutcome> acquire_frame(std::uint32_t timeout_ms) override;
  platform::Device& device() override { return *device_; }
  platform::DeviceContext& context() override { return *context_; }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

 private:
  WgcCapturer(DeviceAndContext device, platform::CaptureItem item,
              std::unique_ptr<platform::FramePool> frame_pool,
              std::unique_ptr<platform::CaptureSession> session,
              std::shared_ptr<platform::Texture> copy_texture, std::uint32_t width,
              std::uint32_t height);

  std::unique_ptr<platform::Device> device_;
  std::unique_ptr<platform::DeviceContext> context_;
  std::unique_ptr<platform::CaptureItem> item_;
  std::unique_ptr<platform::FramePool> frame_pool_;
  std::unique_ptr<platform::CaptureSession> session_;
  std::shared_ptr<platform::Texture> copy_texture_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool size_changed_ = false;
};

}  // namespace vt::capture
