// Monitor and window thumbnails read from the X server (sizes and encoding live beside this file).
#include "capture/thumbnails.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "capture/area_scale.h"
#include "capture/net_wm_icon.h"
#include "capture/thumbnail_size.h"
#include "platform/x11_connection.h"
#include "platform/x11_outputs.h"
#include "platform/x11_pixel_format.h"
#include "platform/x11_properties.h"
#include "platform/x11_shm_image.h"

namespace vt::capture {

namespace {

using platform::X11Connection;

// The rectangle of the screen scaled to `size`, B, G, R, A. The fourth byte of a 24-bit screen is
// padding, not alpha; taken as it comes, every thumbnail would be fully transparent.
Result<std::vector<std::uint8_t>> grab_scaled_bgra(X11Connection& conn,
                                                   const platform::Adapter& adapter,
                                                   std::int32_t left, std::int32_t top,
                                                   std::uint32_t width, std::uint32_t height,
                                                   ThumbnailSize size) {
  auto image = platform::ShmImage::create(conn, width, height);
  if (!image) return fail(image.error().context("CreateCompatibleBitmap failed"));
  auto grabbed = image->grab(adapter.root(), static_cast<std::int16_t>(left),
                             static_cast<std::int16_t>(top));
  if (!grabbed) return fail(grabbed.error().context("failed to capture screen content"));
  const auto format =
      platform::image_format_number(xcb_get_setup(conn.raw()), grabbed->depth, grabbed->visual);
  if (format != platform::kFormatB8G8R8A8) {
    return fail(Error(fmt::format("unsupported screen pixel format {}", format))
                    .context("failed to capture screen content"));
  }
  const platform::Texture& texture = image->texture();
  return area_scale({texture.bytes(), width, height, texture.row_pitch(), /*opaque=*/true},
                    size.width, size.height);
}

}  // namespace

Result<std::vector<std::uint8_t>> monitor_thumbnail_gdi(std::uint32_t adapter_index,
                                                        std::uint32_t output_index,
                                                        std::uint32_t max_edge) {
  auto conn = X11Connection::open();
  if (!conn) return fail(std::move(conn.error()));
  auto adapter = platform::enum_adapter(*conn, adapter_index);
  if (!adapter) return fail(std::move(adapter.error()));
  auto monitor = platform::enum_output(*conn, *adapter, output_index);
  if (!monitor) return fail(std::move(monitor.error()));

  const auto& rect = monitor->rect;
  const std::int64_t source_width = std::max<std::int64_t>(std::int64_t{rect.right} - rect.left, 1);
  const std::int64_t source_height = std::max<std::int64_t>(std::int64_t{rect.bottom} - rect.top, 1);
  const ThumbnailSize size = monitor_thumbnail_size(source_width, source_height, max_edge);

  auto thumbnail = grab_scaled_bgra(*conn, *adapter, rect.left, rect.top,
                                    static_cast<std::uint32_t>(source_width),
                                    static_cast<std::uint32_t>(source_height), size);
  if (!thumbnail) return fail(std::move(thumbnail.error()));
  swap_red_and_blue(*thumbnail);
  return encode_thumbnail_png(size.width, size.height, std::move(*thumbnail));
}

Result<std::vector<std::uint8_t>> window_icon_thumbnail(std::int64_t hwnd, std::uint32_t max_edge) {
  if (hwnd <= 0 || hwnd > std::numeric_limits<xcb_window_t>::max()) {
    return fail("window has no icon");
  }
  auto conn = X11Connection::open();
  if (!conn) return fail(std::move(conn.error()));
  const char* const icon_name[] = {"_NET_WM_ICON"};
  auto icon_atom = platform::intern_atoms(*conn, icon_name);
  if (!icon_atom) return fail(std::move(icon_atom.error()));

  // The server answers for the window's client, so a hung client cannot hold this up; a window
  // that is gone answers BadWindow, which counts as having no icon.
  platform::PropertyRequest request(*conn, static_cast<xcb_window_t>(hwnd), icon_atom->front(),
                                    XCB_ATOM_CARDINAL);
  auto property = request.take(*conn);
  if (!property) return fail(property.error().context("window has no icon"));
  auto icon = icon_thumbnail(property->items32(), max_edge);
  if (!icon) return fail("window has no icon");
  return encode_thumbnail_png(icon->edge, icon->edge, std::move(icon->rgba));
}

}  // namespace vt::capture
