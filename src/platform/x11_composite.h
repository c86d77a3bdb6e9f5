// Composite extension wrappers: a window redirected off-screen (so its contents are kept whole
// even where other windows cover it) and a pixmap naming a redirected window's current contents.
// A window's pixmap changes when the window is resized: name a new one after each resize.
#pragma once

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include "error.h"
#include "platform/x11_connection.h"

namespace vt::platform {

// Automatic redirection: the server still paints the window on screen itself. Several clients
// may redirect the same window this way. The connection must outlive the object.
class RedirectedWindow {
 public:
  static Result<RedirectedWindow> redirect(X11Connection& conn, xcb_window_t window);
  RedirectedWindow(RedirectedWindow&& other) noexcept;
  RedirectedWindow& operator=(RedirectedWindow&&) = delete;
  RedirectedWindow(const RedirectedWindow&) = delete;
  RedirectedWindow& operator=(const RedirectedWindow&) = delete;
  ~RedirectedWindow() { release(); }
  void release();

 private:
  RedirectedWindow(X11Connection* conn, xcb_window_t window) : conn_(conn), window_(window) {}
  X11Connection* conn_ = nullptr;
  xcb_window_t window_ = XCB_NONE;
};

// The pixmap holding a redirected, mapped window's contents (border included). Naming is not
// waited for: a window that cannot be named makes reads from the pixmap fail instead.
class WindowPixmap {
 public:
  WindowPixmap() = default;
  static WindowPixmap name(X11Connection& conn, xcb_window_t window);
  WindowPixmap(WindowPixmap&& other) noexcept;
  WindowPixmap& operator=(WindowPixmap&& other) noexcept;
  WindowPixmap(const WindowPixmap&) = delete;
  WindowPixmap& operator=(const WindowPixmap&) = delete;
  ~WindowPixmap() { release(); }
  void release();

  xcb_pixmap_t id() const { return pixmap_; }
  explicit operator bool() const { return pixmap_ != XCB_NONE; }

 private:
  X11Connection* conn_ = nullptr;
  xcb_pixmap_t pixmap_ = XCB_NONE;
};

}  // namespace vt::platform
