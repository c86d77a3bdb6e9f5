#include "capture/dxgi_capturer.h"

#include <thread>

#include "capture/capture_device.h"
#include "log_line.h"
#include "platform/compositor.h"
#include "platform/x11_output_duplication.h"
#include "platform/x11_pixel_format.h"

namespace vt::capture {

namespace {

constexpr std::uint32_t kQuietLosses = 5;
constexpr std::uint32_t kMaxLosses = 200;
constexpr std::chrono::milliseconds kRepeatedLossPause{50};
constexpr std::chrono::milliseconds kRecreateRetryPause{100};
constexpr const char* kDuplicationFailed = "IDXGIOutputDuplication作成に失敗（マルチGPU構成の可能性）";

// Looks the adapter and output up anew each time, so that a re-creation finds a monitor whose
// place on the screen has changed.
Result<std::unique_ptr<platform::OutputDuplication>> create_duplication(
    platform::DuplicationFactory& factory, std::uint32_t adapter_index, std::uint32_t output_index) {
  return factory.duplicate_output(adapter_index, output_index);
}

}  // namespace

Result<std::unique_ptr<DxgiCapturer>> DxgiCapturer::create(std::uint32_t adapter_index,
                                                           std::uint32_t output_index,
                                                           const std::atomic<bool>* stop) {
  auto factory = platform::open_x11_duplication_factory();
  if (!factory) return fail(factory.error());
  return create_with(std::move(*factory), adapter_index, output_index, stop,
                     [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

Result<std::unique_ptr<DxgiCapturer>> DxgiCapturer::create_with(
    std::unique_ptr<platform::DuplicationFactory> factory, std::uint32_t adapter_index,
    std::uint32_t output_index, const std::atomic<bool>* stop, Sleep sleep) {
  auto adapter = factory->enum_adapter(adapter_index);
  if (!adapter) return fail(adapter.error());
  auto device = create_d3d11_device(*adapter);
  if (!device) return fail(device.error().context("D3D11デバイス作成に失敗"));
  auto duplication = create_duplication(*factory, adapter_index, output_index);
  if (!duplication) return fail(duplication.error().context(kDuplicationFailed));
  // The capture size is the duplication's own view of the monitor: a mode change between two
  // look-ups cannot give the copy texture a size that the duplication does not read.
  const platform::DesktopRect rect = (*duplication)->rect();
  auto copy_texture = create_copy_texture(*device->device, rect.width(), rect.height());
  if (!copy_texture) return fail(copy_texture.error());

  std::unique_ptr<DxgiCapturer> capturer(new DxgiCapturer());
  capturer->factory_ = std::move(factory);
  capturer->device_ = std::move(device->device);
  capturer->context_ = std::move(device->context);
  capturer->duplication_ = std::move(*duplication);
  capturer->copy_texture_ = std::move(*copy_texture);
  capturer->adapter_index_ = adapter_index;
  capturer->output_index_ = output_index;
  capturer->width_ = rect.width();
  capturer->height_ = rect.height();
  capturer->stop_ = stop;
  capturer->sleep_ = std::move(sleep);
  return capturer;
}

DxgiCapturer::~DxgiCapturer() {
  factory_.reset();
  device_.reset();
  context_.reset();
  duplication_.reset();
  copy_texture_.reset();
}

Result<AcquireOutcome> DxgiCapturer::acquire_frame(std::uint32_t timeout_ms) {
  if (size_changed_) return CaptureSizeChanged{};
  platform::wait_for_composition();
  // The server writes the monitor image straight into the copy texture: reading it is the copy.
  auto acquired = duplication_->acquire_next_frame(timeout_ms, *copy_texture_);
  if (!acquired) return fail(acquired.error());
  if (const auto* image = std::get_if<platform::DuplicatedImage>(&*acquired)) {
    access_lost_count_ = 0;
    log_format_once(image->format);
    return NewFrame{copy_texture_};
  }
  if (std::holds_alternative<platform::DuplicationTimeout>(*acquired)) return NoNewFrame{};
  return handle_access_lost();
}

void DxgiCapturer::log_format_once(std::uint32_t format) {
  if (format_logged_) return;
  format_logged_ = true;
  log_line(stdout, "[capture] captured texture format: DXGI_FORMAT({}) (expected: DXGI_FORMAT({}))",
           format, platform::kFormatB8G8R8A8);
  if (format != platform::kFormatB8G8R8A8)
    log_line(stderr,
             "[capture] warning: unexpected pixel format, possibly HDR/Auto HDR is enabled. The "
             "color-convert shader assumes SDR (B8G8R8A8_UNORM), so video may be corrupted or black.");
}

Result<AcquireOutcome> DxgiCapturer::handle_access_lost() {
  const std::uint32_t n = ++access_lost_count_;
  if (n > kMaxLosses) {
    log_line(stderr,
             "[capture] DXGI_ERROR_ACCESS_LOSTが{}回連続で発生し、DXGIでの継続を断念します。排他的フル"
             "スクリーンのゲーム・アンチチート/キャプチャ防止機能との非互換の可能性があります。WGCへフ"
             "ォールバックします。",
             n);
    return DxgiGaveUp{};
  }
  if (n > kQuietLosses) {
    log_line(stderr, "[capture] DXGI_ERROR_ACCESS_LOST occurred {} times in a row, recreating duplication", n);
    sleep_(kRepeatedLossPause);
  } else {
    log_line(stderr, "[capture] DXGI_ERROR_ACCESS_LOST detected, recreating duplication");
  }
  return recreate_duplication();
}

// A monitor that has gone never comes back: the retrying is bounded, and a stop request ends it.
Result<AcquireOutcome> DxgiCapturer::recreate_duplication() {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto duplication = create_duplication(*factory_, adapter_index_, output_index_);
    if (duplication) {
      duplication_ = std::move(*duplication);
      // A new mode: the copy texture (and the converter and encoder after it) have the old size,
      // and reading the new mode into them would crop it or fail. Only a new capturer can go on.
      const platform::DesktopRect rect = duplication_->rect();
      if (rect.width() != width_ || rect.height() != height_) {
        size_changed_ = true;
        return CaptureSizeChanged{};
      }
      return DuplicationRecreated{};
    }
    log_line(stderr, "[capture] failed to recreate IDXGIOutputDuplication, retrying in 100ms: {}",
             duplication.error());
    sleep_(kRecreateRetryPause);
    if (stop_ != nullptr && stop_->load()) return NoNewFrame{};
    if (attempt >= kRecreateAttempts) return fail(duplication.error().context(kDuplicationFailed));
  }
}

}  // namespace vt::capture
