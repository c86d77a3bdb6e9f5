/*
 * Captures one monitor through a capture item, a frame pool and a session, with the capture size
 * fixed to the monitor's size at start. for_monitor opens the X connection, resolves adapter and
 * monitor, creates the device and checks capture support. start_session then creates the frame
 * pool, starts the session and makes the copy texture before the private constructor takes
 * ownership of all of them. acquire_frame polls the frame pool with 1 ms sleeps until a frame of
 * the start size is read into the copy texture or the deadline passes. A monitor frame of another
 * size latches `size_changed_`, and every later call then returns CaptureSizeChanged without
 * polling.
 */
#include "capture/wgc_capturer.h"

#include <chrono>
#include <thread>

namespace vt::capture {

namespace {
constexpr std::chrono::milliseconds kPollInterval{1};
}

Result<std::unique_ptr<WgcCapturer>> WgcCapturer::for_monitor(std::uint32_t adapter_index,
                                                              std::uint32_t output_index) {
  auto opened = platform::X11Connection::open();
  if (!opened) return fail(opened.error());
  // The connection is moved into a shared_ptr because CaptureItem::for_monitor takes it shared
  // rather than by reference.
  auto conn = std::make_shared<platform::X11Connection>(std::move(*opened));
  auto adapter = platform::enum_adapter(*conn, adapter_index);
  if (!adapter) return fail(adapter.error());
  auto device = create_d3d11_device(*adapter);
  if (!device) return fail(device.error().context("D3D11デバイス作成に失敗"));
  auto monitor = platform::enum_output(*conn, *adapter, output_index);
  if (!monitor) return fail(monitor.error());
  // These are the sizes every later frame's content size is compared against in acquire_frame.
  const std::uint32_t width = monitor->rect.width();
  const std::uint32_t height = monitor->rect.height();
  if (auto s = platform::check_capture_support(*conn); !s)
    return fail(s.error().context("IGraphicsCaptureItemInteropの取得に失敗"));
  auto item = platform::CaptureItem::for_monitor(conn, *adapter, output_index, monitor->rect);
  return start_session(std::move(*device), std::move(item), width, height);
}

Result<std::unique_ptr<WgcCapturer>> WgcCapturer::start_session(DeviceAndContext device,
                                                                platform::CaptureItem item,
                                                                std::uint32_t width,
                                                                std::uint32_t height) {
  auto frame_pool = platform::FramePool::create(item, width, height);
  if (!frame_pool) return fail(frame_pool.error().context("Direct3D11CaptureFramePool作成に失敗"));
  auto session = platform::CaptureSession::create(item);
  if (!session) return fail(session.error().context("GraphicsCaptureSession作成に失敗"));
  // The capture border has no counterpart here: nothing is drawn around captured windows.
  if (auto s = session->start(); !s) return fail(s.error().context("StartCaptureに失敗"));
  auto copy_texture = create_copy_texture(*device.device, width, height);
  if (!copy_texture) return fail(copy_texture.error());
  return std::unique_ptr<WgcCapturer>(new WgcCapturer(
      std::move(device), std::move(item), std::move(*frame_pool),
      std::make_unique<platform::CaptureSession>(std::move(*session)), std::move(*copy_texture),
      width, height));
}

WgcCapturer::WgcCapturer(DeviceAndContext device, platform::CaptureItem item,
                         std::unique_ptr<platform::FramePool> frame_pool,
                         std::unique_ptr<platform::CaptureSession> session,
                         std::shared_ptr<platform::Texture> copy_texture, std::uint32_t width,
                         std::uint32_t height)
    : device_(std::move(device.device)),
      context_(std::move(device.context)),
      item_(std::make_unique<platform::CaptureItem>(std::move(item))),
      frame_pool_(std::move(frame_pool)),
      session_(std::move(session)),
      copy_texture_(std::move(copy_texture)),
      width_(width),
      height_(height) {}

WgcCapturer::~WgcCapturer() {
  // The session and the frame pool are closed before any member is released. After that, members
  // are reset in this explicit order, not in reverse declaration order.
  session_->close();
  frame_pool_->close();
  device_.reset();
  context_.reset();
  item_.reset();
  frame_pool_.reset();
  session_.reset();
  copy_texture_.reset();
}

Result<AcquireOutcome> WgcCapturer::acquire_frame(std::uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // Once a size change is latched, the call answers at once and never touches the frame pool
  // again.
  if (size_changed_) return CaptureSizeChanged{};
  // A time-out of 0 puts the deadline at now, so exactly one poll is made.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto frame = frame_pool_->try_get_next_frame();
    // A failed try and an empty result are both treated as "no frame yet"; the error of a failed
    // try is not returned.
    if (frame && *frame) {
      const platform::ItemSize size = (*frame)->content_size;
      const bool same_size = static_cast<std::uint32_t>(size.width) == width_ &&
                             static_cast<std::uint32_t>(size.height) == height_;
      // A monitor in a new mode is captured anew by the capture loop; a window keeps the error.
      if (!same_size && !item_->is_window()) {
        size_changed_ = true;
        return CaptureSizeChanged{};
      }
      if (!same_size)
        return fail(fmt::format(
            "キャプチャ対象のサイズが{}x{}から{}x{}に変わりました。一度配信を停止し、再度開始してください。",
            width_, height_, size.width, size.height));
      // The server writes the image straight into the copy texture: reading it is the copy.
      if (frame_pool_->copy_to(*copy_texture_)) return NewFrame{copy_texture_};
      // A frame that cannot be read is dropped; polling goes on.
    }
    // The deadline is checked only after a poll, so a call can overrun its time-out by up to one
    // sleep and one poll.
    if (Clock::now() >= deadline) return NoNewFrame{};
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace vt::capture
