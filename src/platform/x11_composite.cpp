/*
 * Wraps Composite requests in move-only owners. redirect waits, bounded, for the server to accept
 * the redirection, and release undoes it. name asks for a pixmap of the window without waiting,
 * and release frees that pixmap. A released or moved-from object holds XCB_NONE, so releasing it
 * again does nothing.
 */
#include "platform/x11_composite.h"

#include <utility>

namespace vt::platform {

Result<RedirectedWindow> RedirectedWindow::redirect(X11Connection& conn, xcb_window_t window) {
  if (!conn.has_extension(xcb_composite_id))
    return fail(Error::platform("the X server has no Composite extension", kBadMatch));
  const auto cookie =
      xcb_composite_redirect_window_checked(conn.raw(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  if (auto s = conn.wait_checked(cookie, "CompositeRedirectWindow"); !s) return fail(s.error());
  return RedirectedWindow(&conn, window);
}

RedirectedWindow::RedirectedWindow(RedirectedWindow&& other) noexcept
    : conn_(other.conn_), window_(std::exchange(other.window_, XCB_NONE)) {}

void RedirectedWindow::release() {
  if (window_ == XCB_NONE) return;
  // The unredirect request has no reply to wait for; the flush sends it now instead of leaving it
  // in xcb's buffer.
  xcb_composite_unredirect_window(conn_->raw(), std::exchange(window_, XCB_NONE),
                                  XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_flush(conn_->raw());
}

WindowPixmap WindowPixmap::name(X11Connection& conn, xcb_window_t window) {
  WindowPixmap pixmap;
  pixmap.conn_ = &conn;
  // The id is picked on the client side; the server learns of it only through the naming request.
  pixmap.pixmap_ = xcb_generate_id(conn.raw());
  xcb_composite_name_window_pixmap(conn.raw(), window, pixmap.pixmap_);
  return pixmap;
}

WindowPixmap::WindowPixmap(WindowPixmap&& other) noexcept
    : conn_(other.conn_), pixmap_(std::exchange(other.pixmap_, XCB_NONE)) {}

WindowPixmap& WindowPixmap::operator=(WindowPixmap&& other) noexcept {
  if (this != &other) {
    // Frees the pixmap this object already holds before it takes over the other's.
    release();
    conn_ = other.conn_;
    pixmap_ = std::exchange(other.pixmap_, XCB_NONE);
  }
  return *this;
}

void WindowPixmap::release() {
  if (pixmap_ == XCB_NONE) return;
  // Freeing an id whose naming failed only earns an ignored error event.
  xcb_free_pixmap(conn_->raw(), std::exchange(pixmap_, XCB_NONE));
}

}  // namespace vt::platform
