/*
 * Turns a capture target into a running back-end. A window target goes through a fixed chain: an
 * X11 connection, the first adapter, a D3D11 device, a support check, a capture item for the
 * window and a size check, before a WGC session starts. A monitor target goes to DxgiCapturer or
 * WgcCapturer, chosen by the kind. Each step that fails returns an error with context, and every
 * later step is skipped.
 */
#include "capture/select_backend.h"

#include "capture/capture_device.h"
#include "capture/dxgi_capturer.h"
#include "capture/wgc_capturer.h"
#include "log_line.h"
#include "platform/x11_capture_item.h"

namespace vt::capture {

namespace {

Result<std::unique_ptr<CaptureBackend>> select_window_backend(const WindowTarget& target,
                                                              CaptureBackendKind kind) {
  // Only Dxgi is refused for a window; both Auto and Wgc go on to window capture.
  if (kind == CaptureBackendKind::Dxgi)
    return fail(
        "ウィンドウ指定のキャプチャはDXGIでは非対応です（WGCのみ対応。DXGI Desktop "
        "Duplicationは単一ウィンドウを対象にできません）");
  log_line(stdout, "[capture] using WGC (window capture)");
  auto opened = platform::X11Connection::open();
  if (!opened) return fail(opened.error());
  // The connection is held in a shared pointer because CaptureItem::for_window below takes it in
  // that form.
  auto conn = std::make_shared<platform::X11Connection>(std::move(*opened));
  // A window is always captured on the first adapter, whatever the configured adapter is.
  auto adapter = platform::enum_adapter(*conn, 0);
  if (!adapter) return fail(adapter.error());
  auto device = create_d3d11_device(*adapter);
  if (!device) return fail(device.error().context("D3D11デバイス作成に失敗"));
  // Support is checked before the item is made, so a platform without it reports that and not an
  // item failure.
  if (auto s = platform::check_capture_support(*conn); !s)
    return fail(s.error().context("IGraphicsCaptureItemInteropの取得に失敗"));
  auto item = platform::CaptureItem::for_window(conn, target.hwnd);
  if (!item)
    return fail(item.error().context("GraphicsCaptureItem作成に失敗（ウィンドウが閉じられた可能性があります）"));
  auto size = item->size();
  if (!size) return fail(size.error().context("ウィンドウサイズの取得に失敗"));
  // A zero or negative size is rejected here, before the casts to unsigned below would turn it
  // into a huge width or height.
  if (size->width <= 0 || size->height <= 0)
    return fail("キャプチャ対象のウィンドウサイズが不正です（最小化されている可能性があります）");
  auto backend = WgcCapturer::start_session(std::move(*device), std::move(*item),
                                            static_cast<std::uint32_t>(size->width),
                                            static_cast<std::uint32_t>(size->height));
  if (!backend) return fail(backend.error());
  return std::unique_ptr<CaptureBackend>(std::move(*backend));
}

// Widens a concrete back-end's result to the CaptureBackend interface and forwards its error.
template <class Backend>
Result<std::unique_ptr<CaptureBackend>> as_backend(Result<std::unique_ptr<Backend>> built) {
  if (!built) return fail(built.error());
  return std::unique_ptr<CaptureBackend>(std::move(*built));
}

Result<std::unique_ptr<CaptureBackend>> select_monitor_backend(const MonitorTarget& target,
                                                               CaptureBackendKind kind,
                                                               const std::atomic<bool>* stop) {
  switch (kind) {
    // The duplication error is only logged. If WGC then fails too, only WGC's error reaches the
    // caller.
    case CaptureBackendKind::Auto: {
      auto dxgi = DxgiCapturer::create(target.adapter_index, target.output_index, stop);
      if (dxgi) {
        log_line(stdout, "[capture] using DXGI Desktop Duplication");
        return std::unique_ptr<CaptureBackend>(std::move(*dxgi));
      }
      log_line(stderr, "[capture] DXGI init failed, falling back to WGC: {}", dxgi.error());
      // WGC is not given `stop`; only the duplication back-end takes it.
      return as_backend(WgcCapturer::for_monitor(target.adapter_index, target.output_index));
    }
    case CaptureBackendKind::Dxgi:
      log_line(stdout, "[capture] forcing DXGI Desktop Duplication");
      return as_backend(DxgiCapturer::create(target.adapter_index, target.output_index, stop));
    case CaptureBackendKind::Wgc:
      log_line(stdout, "[capture] forcing WGC (Windows.Graphics.Capture)");
      return as_backend(WgcCapturer::for_monitor(target.adapter_index, target.output_index));
  }
  // Reached only when kind holds a value outside its named cases, since every named case returns.
  return fail("unknown capture back-end kind");
}

}  // namespace

Result<std::unique_ptr<CaptureBackend>> select_capture_backend(const CaptureTarget& target,
                                                               CaptureBackendKind kind,
                                                               const std::atomic<bool>* stop) {
  // Any target that is not a WindowTarget goes to the monitor path.
  if (const auto* window = std::get_if<WindowTarget>(&target)) return select_window_backend(*window, kind);
  return select_monitor_backend(std::get<MonitorTarget>(target), kind, stop);
}

}  // namespace vt::capture
