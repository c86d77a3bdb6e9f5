/*
 * Checks that the X server offers the extensions window capture relies on, and builds capture
 * items. A window item is made only after the server confirms that its id names a window. A
 * monitor item covers the adapter's root window and keeps the adapter and output index so that its
 * rectangle can be looked up again. size answers a monitor from its stored rectangle but asks the
 * server about a window on every call.
 */
#include "platform/x11_capture_item.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <limits>

namespace vt::platform {

Status check_capture_support(const X11Connection& conn) {
  // The answers come from the cache that X11Connection::open filled, so no round trip is made; the
  // loop stops at the first missing extension, and the error names only that one.
  for (xcb_extension_t* ext : {&xcb_composite_id, &xcb_damage_id, &xcb_xfixes_id, &xcb_shm_id}) {
    if (!conn.has_extension(*ext))
      return fail(Error::platform(fmt::format("the X server has no {} extension", ext->name), kBadMatch));
  }
  return {};
}

Result<CaptureItem> CaptureItem::for_window(std::shared_ptr<X11Connection> conn, std::int64_t handle) {
  // A non-positive id or one wider than 32 bits cannot name an X window, so it is refused with the
  // same BadWindow message the server would give, without asking the server.
  if (handle <= 0 || handle > std::numeric_limits<xcb_window_t>::max())
    return fail(x_request_error("GetWindowAttributes", kBadWindow));
  const auto window = static_cast<xcb_window_t>(handle);
  auto attributes = conn->wait_reply<xcb_get_window_attributes_reply_t>(
      xcb_get_window_attributes(conn->raw(), window).sequence, "GetWindowAttributes");
  if (!attributes) return fail(attributes.error());
  return CaptureItem(std::move(conn), true, window, {});
}

CaptureItem CaptureItem::for_monitor(std::shared_ptr<X11Connection> conn, const Adapter& adapter,
                                     std::uint32_t output_index, DesktopRect rect) {
  // A monitor is read from its screen's root window, and its rectangle selects the part that
  // belongs to it.
  CaptureItem item(std::move(conn), false, adapter.root(), rect);
  item.adapter_ = adapter;
  item.output_index_ = output_index;
  return item;
}

Status CaptureItem::refresh_monitor_rect() {
  auto monitor = enum_output(*conn_, adapter_, output_index_);
  if (!monitor) return fail(monitor.error());
  rect_ = monitor->rect;
  return {};
}

Result<ItemSize> CaptureItem::size() const {
  if (!is_window_) return ItemSize{static_cast<std::int32_t>(rect_.width()), static_cast<std::int32_t>(rect_.height())};
  // Both asked before either answer is awaited: one round trip.
  const auto attributes_cookie = xcb_get_window_attributes(conn_->raw(), drawable_);
  const auto geometry_cookie = xcb_get_geometry(conn_->raw(), drawable_);
  auto attributes = conn_->wait_reply<xcb_get_window_attributes_reply_t>(attributes_cookie.sequence,
                                                                         "GetWindowAttributes");
  auto geometry = conn_->wait_reply<xcb_get_geometry_reply_t>(geometry_cookie.sequence, "GetGeometry");
  if (!attributes) return fail(attributes.error());
  if (!geometry) return fail(geometry.error());
  // An unmapped window still answers GetGeometry with its size, so viewability is checked first
  // and reported as 0 by 0.
  if ((*attributes)->map_state != XCB_MAP_STATE_VIEWABLE) return ItemSize{0, 0};
  return ItemSize{(*geometry)->width, (*geometry)->height};
}

}  // namespace vt::platform
