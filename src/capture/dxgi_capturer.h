// The desktop-duplication back-end: captures one whole monitor, re-creates its duplication when
// access to it is lost, and gives up after more than 200 losses in a row so that the capture loop
// can switch the monitor to the window-capture back-end. A re-created duplication that finds the
// monitor in a mode of another size ends this capturer: the capture loop builds a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "capture/capture_backend.h"
#include "error.h"
#include "platform/cpu_device.h"
#include "platform/output_duplication.h"

namespace vt::capture {

class DxgiCapturer final : public CaptureBackend {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // Monitor `output_index` of adapter `adapter_index` of the X display in $DISPLAY. `stop`, when
  // given, cuts a failing re-creation short (see acquire_frame).
  static Result<std::unique_ptr<DxgiCapturer>> create(std::uint32_t adapter_index,
                                                      std::uint32_t output_index,
                                                      const std::atomic<bool>* stop = nullptr);
  // The same over any duplication platform; `sleep` makes the pauses between re-creations.
  static Result<std::unique_ptr<DxgiCapturer>> create_with(
      std::unique_ptr<platform::DuplicationFactory> factory, std::uint32_t adapter_index,
      std::uint32_t output_index, const std::atomic<bool>* stop, Sleep sleep);
  ~DxgiCapturer() override;

  // NewFrame, NoNewFrame (time-out), DuplicationRecreated after an access loss, DxgiGaveUp after
  // more than 200 losses in a row. A re-creation that finds the monitor at another size gives
  // CaptureSizeChanged, and so does every later call. A re-creation that keeps failing is retried
  // every 100 ms for at most kRecreateAttempts attempts and then fails the call; a stop request
  // ends the retrying with NoNewFrame.
  Result<AcquireOutcome> acquire_frame(std::uint32_t timeout_ms) override;
  platform::Device& device() override { return *device_; }
  platform::DeviceContext& context() override { return *context_; }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

  static constexpr std::uint32_t kRecreateAttempts = 50;

 private:
  DxgiCapturer() = default;
  Result<AcquireOutcome> handle_access_lost();
  Result<AcquireOutcome> recreate_duplication();
  void log_format_once(std::uint32_t format);

  std::unique_ptr<platform::DuplicationFactory> factory_;
  std::unique_ptr<platform::Device> device_;
  std::unique_ptr<platform::DeviceContext> context_;
  std::unique_ptr<platform::OutputDuplication> duplication_;
  std::shared_ptr<platform::Texture> copy_texture_;
  std::uint32_t adapter_index_ = 0;
  std::uint32_t output_index_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t access_lost_count_ = 0;
  bool format_logged_ = false;
  bool size_changed_ = false;  // the monitor's mode no longer has the capture size
  const std::atomic<bool>* stop_ = nullptr;
  Sleep sleep_;
};

}  // namespace vt::capture
