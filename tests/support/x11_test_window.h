// A small X client for tests: one top-level window of its own connection (like a real
// application) that it paints with solid colours, resizes, moves, maps, unmaps and closes.
// Every operation returns once the server has processed it; failures throw std::runtime_error.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/x11_connection.h"

namespace vt::test {

class X11TestWindow {
 public:
  // Creates and maps the window at (x, y) on screen 0 of `display`; returns once it is mapped
  // (under a window manager: once the manager has mapped it).
  X11TestWindow(const std::string& display, std::uint16_t width, std::uint16_t height,
                const std::string& title, std::int16_t x = 0, std::int16_t y = 0);
  X11TestWindow(const X11TestWindow&) = delete;
  X11TestWindow& operator=(const X11TestWindow&) = delete;
  ~X11TestWindow();

  xcb_window_t id() const { return window_; }
  // The window handle as the host's targets carry it.
  std::int64_t handle() const { return static_cast<std::int64_t>(window_); }

  // Paints the whole window (and makes it the background, so exposures keep the colour).
  // Colours are 0xRRGGBB.
  void fill(std::uint32_t rgb);
  void fill_rect(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                 std::uint32_t rgb);
  // Returns once the window has the new size.
  void resize(std::uint16_t width, std::uint16_t height);
  void move(std::int16_t x, std::int16_t y);
  void raise();
  void map();
  void unmap();
  // Destroys the window; the object then only holds the connection.
  void close();
  // WM_NAME and _NET_WM_NAME hold exactly these bytes, of any size.
  void set_title(const std::string& title);
  // _NET_WM_ICON with one image; pixels are 0xAARRGGBB, row by row.
  void set_icon(std::uint32_t width, std::uint32_t height, const std::vector<std::uint32_t>& argb);
  // _NET_WM_ICON holding exactly `values` (any content, as a hostile client may set it), written
  // in pieces so that it may be larger than one X request.
  void set_icon_values(const std::vector<std::uint32_t>& values);

  platform::X11Connection& connection() { return conn_; }

 private:
  xcb_atom_t atom(const char* name);
  // Replaces the property with `items` items of `format` bits, written in pieces so that it may be
  // larger than one X request.
  void put_property(xcb_atom_t property, xcb_atom_t type, std::uint8_t format, const void* data,
                    std::size_t items);
  void sync();
  // Waits for a structure event of the window accepted by `matches`.
  template <class Match>
  void wait_for(std::uint8_t response_type, Match matches, const char* what);

  platform::X11Connection conn_;
  xcb_window_t window_ = XCB_NONE;
  xcb_gcontext_t gc_ = XCB_NONE;
};

}  // namespace vt::test
