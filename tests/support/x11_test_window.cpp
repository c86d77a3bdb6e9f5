/*
 * Wraps an X connection around one top-level window that tests drive with blocking calls. The
 * constructor opens the connection, creates the window and a graphics context, sets the title and
 * then maps it. Drawing, moving and raising end with a round trip through sync(). Mapping,
 * unmapping and resizing instead wait in wait_for() until the server reports a structure event for
 * this window. Every failure becomes std::runtime_error.
 */
#include "x11_test_window.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vt::test {

namespace {

using Clock = std::chrono::steady_clock;
// One budget for each wait_for() call, covering all the events skipped before the awaited one
// arrives.
constexpr std::chrono::seconds kEventTimeout{10};

platform::X11Connection connect(const std::string& display) {
  auto conn = platform::X11Connection::open(display);
  if (!conn) throw std::runtime_error(fmt::format("{:#}", conn.error()));
  return std::move(*conn);
}

}  // namespace

// The window selects StructureNotify so that map(), unmap() and resize() can see their MapNotify,
// UnmapNotify and ConfigureNotify events. X takes value lists in mask-bit order, so the background
// pixel comes before the event mask.
X11TestWindow::X11TestWindow(const std::string& display, std::uint16_t width, std::uint16_t height,
                             const std::string& title, std::int16_t x, std::int16_t y)
    : conn_(connect(display)) {
  xcb_screen_t* screen = conn_.screen(0);
  window_ = xcb_generate_id(conn_.raw());
  const std::uint32_t values[] = {screen->black_pixel,
                                  XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(conn_.raw(), XCB_COPY_FROM_PARENT, window_, screen->root, x, y, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  gc_ = xcb_generate_id(conn_.raw());
  xcb_create_gc(conn_.raw(), gc_, window_, 0, nullptr);
  set_title(title);
  map();
}

// close() leaves window_ as XCB_NONE, so a closed window is not destroyed twice. The flush sends
// the requests, since nothing here waits for a reply.
X11TestWindow::~X11TestWindow() {
  if (window_ != XCB_NONE) xcb_destroy_window(conn_.raw(), window_);
  xcb_free_gc(conn_.raw(), gc_);
  xcb_flush(conn_.raw());
}

xcb_atom_t X11TestWindow::atom(const char* name) {
  // The intern request carries the name length as 16 bits, and the name is not looked up only if
  // it already exists.
  const auto length = static_cast<std::uint16_t>(std::string_view(name).size());
  auto reply = conn_.wait_reply<xcb_intern_atom_reply_t>(
      xcb_intern_atom(conn_.raw(), 0, length, name).sequence, "InternAtom");
  if (!reply) throw std::runtime_error(fmt::format("{:#}", reply.error()));
  return (*reply)->atom;
}

void X11TestWindow::sync() {
  if (auto s = conn_.sync(); !s) throw std::runtime_error(fmt::format("{:#}", s.error()));
}

// Events that do not match are read and dropped. An empty event means the deadline passed, while
// an error value means the connection failed.
template <class Match>
void X11TestWindow::wait_for(std::uint8_t response_type, Match matches, const char* what) {
  const auto deadline = Clock::now() + kEventTimeout;
  for (;;) {
    auto event = conn_.wait_event(deadline);
    if (!event) throw std::runtime_error(fmt::format("{:#}", event.error()));
    if (!*event) throw std::runtime_error(std::string("timed out waiting for ") + what);
    // The top bit of response_type marks events sent by another client, so it is masked off before
    // comparing.
    if (((*event)->response_type & 0x7F) == response_type && matches(event->get())) return;
  }
}

void X11TestWindow::fill(std::uint32_t rgb) {
  xcb_change_window_attributes(conn_.raw(), window_, XCB_CW_BACK_PIXEL, &rgb);
  // Width and height of 0 clear to the window's edges, repainting everything with the new
  // background.
  xcb_clear_area(conn_.raw(), 0, window_, 0, 0, 0, 0);
  sync();
}

void X11TestWindow::fill_rect(std::int16_t x, std::int16_t y, std::uint16_t width,
                              std::uint16_t height, std::uint32_t rgb) {
  xcb_change_gc(conn_.raw(), gc_, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t rect{x, y, width, height};
  xcb_poly_fill_rectangle(conn_.raw(), window_, gc_, 1, &rect);
  sync();
}

void X11TestWindow::resize(std::uint16_t width, std::uint16_t height) {
  const std::uint32_t values[] = {width, height};
  xcb_configure_window(conn_.raw(), window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                       values);
  wait_for(XCB_CONFIGURE_NOTIFY, [&](xcb_generic_event_t* e) {
    auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(e);
    return c->window == window_ && c->width == width && c->height == height;
  }, "the new window size");
}

void X11TestWindow::move(std::int16_t x, std::int16_t y) {
  // Negative coordinates travel as their two's-complement 32-bit value.
  const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
  xcb_configure_window(conn_.raw(), window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  sync();
}

void X11TestWindow::raise() {
  const std::uint32_t value = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(conn_.raw(), window_, XCB_CONFIG_WINDOW_STACK_MODE, &value);
  sync();
}

void X11TestWindow::map() {
  xcb_map_window(conn_.raw(), window_);
  wait_for(XCB_MAP_NOTIFY, [&](xcb_generic_event_t* e) {
    return reinterpret_cast<xcb_map_notify_event_t*>(e)->window == window_;
  }, "the window to be mapped");
}

void X11TestWindow::unmap() {
  xcb_unmap_window(conn_.raw(), window_);
  wait_for(XCB_UNMAP_NOTIFY, [&](xcb_generic_event_t* e) {
    return reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window == window_;
  }, "the window to be unmapped");
}

void X11TestWindow::close() {
  if (window_ == XCB_NONE) return;
  xcb_destroy_window(conn_.raw(), window_);
  window_ = XCB_NONE;
  sync();
}

void X11TestWindow::put_property(xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
                                 const void* data, std::size_t items) {
  // With format 32, item_bytes is 4 and each piece holds 1,048,576 items, so 3,000,000 values take
  // three requests.
  constexpr std::size_t kPieceBytes = 4u << 20;  // well below the request limit
  const std::size_t item_bytes = format / 8;
  const std::size_t piece = kPieceBytes / item_bytes;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t at = 0;
  // Because this is a do/while, zero items still send one REPLACE request with count 0, which
  // leaves the property empty.
  do {
    const std::size_t count = std::min(piece, items - at);
    xcb_change_property(conn_.raw(), at == 0 ? XCB_PROP_MODE_REPLACE : XCB_PROP_MODE_APPEND,
                        window_, property, type, format, static_cast<std::uint32_t>(count),
                        bytes + at * item_bytes);
    at += count;
  } while (at < items);
  sync();
}

void X11TestWindow::set_title(const std::string& title) {
  put_property(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.data(), title.size());
  // The same bytes go to both the legacy STRING name and the UTF8_STRING EWMH name.
  put_property(atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title.data(), title.size());
}

void X11TestWindow::set_icon(std::uint32_t width, std::uint32_t height,
                             const std::vector<std::uint32_t>& argb) {
  // The property begins with the width and height, then holds the pixels, as _NET_WM_ICON lays
  // them out.
  std::vector<std::uint32_t> data = {width, height};
  data.insert(data.end(), argb.begin(), argb.end());
  set_icon_values(data);
}

void X11TestWindow::set_icon_values(const std::vector<std::uint32_t>& values) {
  put_property(atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32, values.data(), values.size());
}

}  // namespace vt::test
