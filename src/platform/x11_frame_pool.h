// Frames of a capture item, taken by polling: a frame is there whenever the item's contents
// changed (DAMAGE), a window's size changed (ConfigureNotify) or the screen of a monitor changed
// its mode (RandR ScreenChangeNotify) since the last frame, and once right after creation.
// Reading a frame copies the window's pixmap (named anew after every resize), or the monitor's
// rectangle of the root window, into a texture with MIT-SHM. A monitor is looked up again after
// each mode change: the next frame carries its new size, and it moves with its rectangle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "error.h"
#include "platform/cpu_device.h"
#include "platform/x11_capture_item.h"
#include "platform/x11_composite.h"
#include "platform/x11_damage.h"
#include "platform/x11_shm_image.h"

namespace vt::platform {

struct PooledFrame {
  ItemSize content_size;  // the item's size when the frame was taken
};

class FramePool {
 public:
  // `width` by `height` is the item's size when capture starts.
  static Result<std::unique_ptr<FramePool>> create(const CaptureItem& item, std::uint32_t width,
                                                   std::uint32_t height);
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool() { close(); }

  // The next frame if there is one; never waits.
  Result<std::optional<PooledFrame>> try_get_next_frame();
  // Copies the item's current image into `destination`, whose size must be the frame's content
  // size. Fails when the image cannot be read (a window that was unmapped or destroyed), and for
  // a monitor whose screen changed its mode meanwhile (the image may be of the new mode).
  Status copy_to(Texture& destination);
  // Frees the server objects; the pool gives no frames afterwards.
  void close();

 private:
  FramePool(const CaptureItem& item, ItemSize size, std::uint16_t border)
      : conn_(item.shared_connection()), item_(item), content_size_(size), border_(border) {}
  void note(const xcb_generic_event_t& event);
  void follow_monitor_mode();

  std::shared_ptr<X11Connection> conn_;
  CaptureItem item_;
  std::optional<DamageTracker> damage_;
  std::optional<ShmAttachment> attachment_;
  const Texture* attached_to_ = nullptr;
  WindowPixmap pixmap_;
  bool pixmap_stale_ = true;
  ItemSize content_size_;
  std::uint16_t border_ = 0;
  bool frame_ready_ = true;
  bool closed_ = false;
  std::uint8_t screen_change_type_ = 0;  // the RandR event of a monitor's screen; 0 for a window
  // A monitor is looked up at the first frame too: a change between its first look-up and the
  // pool's request for the events would otherwise go unseen.
  bool mode_changed_ = true;
  bool monitor_missing_ = false;  // the last look-up found no monitor: no frames until it returns
};

}  // namespace vt::platform
