// What the window-capture back-end captures: one top-level window (its own contents, also where
// other windows cover it) or one monitor's rectangle of its screen. The item shares its
// connection with the frame pool and session made for it.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>

#include "error.h"
#include "platform/x11_connection.h"
#include "platform/x11_outputs.h"

namespace vt::platform {

// Whether the server has what window capture needs (Composite 0.2, DAMAGE, XFIXES, MIT-SHM).
Status check_capture_support(const X11Connection& conn);

struct ItemSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class CaptureItem {
 public:
  // The window whose X id is `handle`; fails with the X error (BadWindow) when there is none.
  static Result<CaptureItem> for_window(std::shared_ptr<X11Connection> conn, std::int64_t handle);
  // Monitor `output_index` of the adapter, which lies at `rect` when capture starts.
  static CaptureItem for_monitor(std::shared_ptr<X11Connection> conn, const Adapter& adapter,
                                 std::uint32_t output_index, DesktopRect rect);

  // The size now: a window's inner size, 0 by 0 while it is not viewable (unmapped, or on an
  // unmapped parent); a monitor's rectangle.
  Result<ItemSize> size() const;

  bool is_window() const { return is_window_; }
  // The window, or the root window of the monitor's screen.
  xcb_window_t drawable() const { return drawable_; }
  // Where the monitor lies on its root window (unused for windows).
  const DesktopRect& rect() const { return rect_; }
  // Looks the monitor up again after a change of the screen's mode and takes its new rectangle;
  // fails, keeping the old one, while the monitor is not there (e.g. halfway through the change).
  Status refresh_monitor_rect();
  X11Connection& connection() const { return *conn_; }
  const std::shared_ptr<X11Connection>& shared_connection() const { return conn_; }

 private:
  CaptureItem(std::shared_ptr<X11Connection> conn, bool is_window, xcb_window_t drawable, DesktopRect rect)
      : conn_(std::move(conn)), is_window_(is_window), drawable_(drawable), rect_(rect) {}

  std::shared_ptr<X11Connection> conn_;
  bool is_window_ = false;
  xcb_window_t drawable_ = XCB_NONE;
  DesktopRect rect_;
  Adapter adapter_;  // a monitor's adapter and output index, for refresh_monitor_rect
  std::uint32_t output_index_ = 0;
};

}  // namespace vt::platform
