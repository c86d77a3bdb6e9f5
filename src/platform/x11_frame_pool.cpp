#include "platform/x11_frame_pool.h"

#include <xcb/randr.h>

namespace vt::platform {

Result<std::unique_ptr<FramePool>> FramePool::create(const CaptureItem& item, std::uint32_t width,
                                                     std::uint32_t height) {
  std::uint16_t border = 0;
  if (item.is_window()) {
    auto geometry = item.connection().wait_reply<xcb_get_geometry_reply_t>(
        xcb_get_geometry(item.connection().raw(), item.drawable()).sequence, "GetGeometry");
    if (!geometry) return fail(geometry.error());
    border = (*geometry)->border_width;
  }
  std::unique_ptr<FramePool> pool(new FramePool(
      item, ItemSize{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)}, border));
  auto damage = DamageTracker::create(*pool->conn_, item.drawable());
  if (!damage) return fail(damage.error());
  pool->damage_.emplace(std::move(*damage));
  if (!item.is_window()) {
    xcb_randr_select_input(pool->conn_->raw(), item.drawable(), XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    pool->screen_change_type_ = static_cast<std::uint8_t>(
        xcb_get_extension_data(pool->conn_->raw(), &xcb_randr_id)->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY);
  }
  return pool;
}

void FramePool::note(const xcb_generic_event_t& event) {
  if (damage_->is_notify(event)) {
    frame_ready_ = true;
    return;
  }
  if (screen_change_type_ != 0 && (event.response_type & 0x7F) == screen_change_type_) {
    mode_changed_ = true;
    frame_ready_ = true;
    return;
  }
  if ((event.response_type & 0x7F) != XCB_CONFIGURE_NOTIFY || !item_.is_window()) return;
  const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
  if (configure.window != item_.drawable()) return;
  if (configure.width != content_size_.width || configure.height != content_size_.height ||
      configure.border_width != border_) {
    content_size_ = ItemSize{configure.width, configure.height};
    border_ = configure.border_width;
    pixmap_stale_ = true;  // a resized window has a new pixmap
    frame_ready_ = true;
  }
}

Result<std::optional<PooledFrame>> FramePool::try_get_next_frame() {
  if (closed_) return std::optional<PooledFrame>{};
  if (auto s = conn_->flush(); !s) return fail(s.error());
  while (XEvent event = conn_->poll_event()) note(*event);
  if (auto s = conn_->check_connection(); !s) return fail(s.error());
  if (!item_.is_window()) follow_monitor_mode();
  if (!frame_ready_ || monitor_missing_) return std::optional<PooledFrame>{};
  frame_ready_ = false;
  damage_->take();  // re-armed before the read, so a change during it makes the next frame
  return std::optional<PooledFrame>(PooledFrame{content_size_});
}

void FramePool::follow_monitor_mode() {
  if (!mode_changed_) return;
  mode_changed_ = false;
  // Halfway through a change the monitor may be off; the change's last event brings it back.
  monitor_missing_ = !item_.refresh_monitor_rect();
  if (monitor_missing_) return;
  content_size_ = ItemSize{static_cast<std::int32_t>(item_.rect().width()),
                           static_cast<std::int32_t>(item_.rect().height())};
}

Status FramePool::copy_to(Texture& destination) {
  if (closed_) return fail(Error::platform("the frame pool is closed", kBadDrawable));
  if (attached_to_ != &destination) {
    attachment_.reset();
    auto attachment = ShmAttachment::attach(*conn_, destination);
    if (!attachment) return fail(attachment.error());
    attachment_.emplace(std::move(*attachment));
    attached_to_ = &destination;
  }
  xcb_drawable_t source = item_.drawable();
  std::int16_t x = static_cast<std::int16_t>(item_.rect().left);
  std::int16_t y = static_cast<std::int16_t>(item_.rect().top);
  if (item_.is_window()) {
    if (pixmap_stale_) {
      pixmap_ = WindowPixmap::name(*conn_, item_.drawable());
      pixmap_stale_ = false;
    }
    source = pixmap_.id();
    x = y = static_cast<std::int16_t>(border_);
  }
  auto grabbed = attachment_->grab(source, x, y);
  if (!grabbed) {
    pixmap_stale_ = true;  // e.g. unmapped and mapped again: the next read names a fresh pixmap
    return fail(grabbed.error());
  }
  // The server reports a mode change before the answer to any later read: a change announced by
  // now may have come before this read, which would then show the new mode at the old size.
  if (item_.is_window()) return {};
  while (XEvent event = conn_->poll_event()) note(*event);
  if (mode_changed_) return fail(Error::platform("the screen changed its mode during the read", kBadMatch));
  return {};
}

void FramePool::close() {
  if (closed_) return;
  closed_ = true;
  attachment_.reset();
  pixmap_.release();
  if (damage_) damage_->destroy();
  xcb_flush(conn_->raw());
}

}  // namespace vt::platform
