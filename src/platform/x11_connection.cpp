/*
 * Opens and owns an xcb connection, readies the extensions this program uses while opening, and
 * turns xcb replies, X errors and connection failures into Results. Every wait flushes first, then
 * alternates a non-blocking xcb poll with poll(2) on the socket until a deadline. wait_checked
 * puts a GetInputFocus request behind the request it waits for, and sync waits on such a request
 * directly.
 */
#include "platform/x11_connection.h"

#include <poll.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace vt::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::array<xcb_extension_t*, 5> used_extensions() {
  return {&xcb_shm_id, &xcb_damage_id, &xcb_composite_id, &xcb_randr_id, &xcb_xfixes_id};
}

// This is used only in messages: xcb_connect reads $DISPLAY itself when given nullptr, and this
// reproduces the name it used, or an empty string when the variable is unset.
std::string shown_display(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env != nullptr ? env : "";
}

}  // namespace

// Core protocol codes 0 to 17 have names; any other code, such as an extension's error 150,
// becomes "X error 150".
std::string x_error_name(std::uint8_t code) {
  static constexpr std::array<const char*, 18> kNames = {
      "Success",  "BadRequest", "BadValue",  "BadWindow", "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",   "BadMatch",  "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor", "BadGC",      "BadIDChoice", "BadName", "BadLength", "BadImplementation"};
  if (code < kNames.size()) return kNames[code];
  return fmt::format("X error {}", code);
}

Error x_request_error(std::string_view request, std::uint8_t code) {
  return Error::platform(fmt::format("{} failed: {}", request, x_error_name(code)), code);
}

X11Connection::X11Connection(xcb_connection_t* conn, int default_screen, std::string display_name)
    : conn_(conn),
      default_screen_(static_cast<std::uint32_t>(default_screen)),
      display_name_(std::move(display_name)) {}

Result<X11Connection> X11Connection::open(const std::string& display_name) {
  int screen = 0;
  // xcb_connect returns a connection object even when it fails, so failure is detected with
  // xcb_connection_has_error, and the object must still be disconnected.
  xcb_connection_t* conn = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen);
  const std::string shown = shown_display(display_name);
  if (int code = xcb_connection_has_error(conn); code != 0) {
    xcb_disconnect(conn);
    return fail(Error::platform(fmt::format("cannot connect to X display \"{}\"", shown),
                                static_cast<std::uint32_t>(code), ErrorKind::DisplayLost));
  }
  X11Connection connection(conn, screen, shown);

  // Extension requests made later look their opcodes up in xcb's cache; fill it now, behind one
  // bounded round trip, so that those look-ups never wait on the server.
  for (xcb_extension_t* ext : used_extensions()) xcb_prefetch_extension_data(conn, ext);
  // This round trip bounds the wait for the prefetched extension data and also catches a server
  // that stops answering after its greeting.
  if (auto s = connection.sync(); !s) return fail(s.error().context("X server did not answer"));
  for (xcb_extension_t* ext : used_extensions()) {
    if (!connection.has_extension(*ext)) continue;
    // DAMAGE, XFIXES and Composite refuse requests from clients that never stated a version.
    if (ext == &xcb_damage_id) xcb_discard_reply(conn, xcb_damage_query_version(conn, 1, 1).sequence);
    if (ext == &xcb_xfixes_id) xcb_discard_reply(conn, xcb_xfixes_query_version(conn, 5, 0).sequence);
    if (ext == &xcb_composite_id)
      xcb_discard_reply(conn, xcb_composite_query_version(conn, 0, 4).sequence);
  }
  // The version replies are discarded; this second round trip only makes sure the server has
  // handled them before any extension request follows.
  if (auto s = connection.sync(); !s) return fail(s.error().context("X server did not answer"));
  return connection;
}

X11Connection::X11Connection(X11Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      default_screen_(other.default_screen_),
      display_name_(std::move(other.display_name_)) {}

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) xcb_disconnect(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    default_screen_ = other.default_screen_;
    display_name_ = std::move(other.display_name_);
  }
  return *this;
}

X11Connection::~X11Connection() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

std::uint32_t X11Connection::screen_count() const {
  return static_cast<std::uint32_t>(xcb_setup_roots_length(xcb_get_setup(conn_)));
}

// xcb's iterator can only walk forward from the first screen, so index N takes N steps; an
// out-of-range index returns nullptr instead of reading past the list.
xcb_screen_t* X11Connection::screen(std::uint32_t index) const {
  if (index >= screen_count()) return nullptr;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (std::uint32_t i = 0; i < index; ++i) xcb_screen_next(&it);
  return it.data;
}

bool X11Connection::has_extension(xcb_extension_t& ext) const {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn_, &ext);
  return data != nullptr && data->present != 0;
}

Status X11Connection::check_connection() const {
  if (int code = xcb_connection_has_error(conn_); code != 0) {
    // Only a failed socket means the server went away; the other codes are this client's faults.
    const ErrorKind kind = code == XCB_CONN_ERROR ? ErrorKind::DisplayLost : ErrorKind::Generic;
    return fail(Error::platform(fmt::format("connection to X display \"{}\" broken", display_name_),
                                static_cast<std::uint32_t>(code), kind));
  }
  return {};
}

Status X11Connection::flush() {
  // xcb_flush returns 0 or less only when the connection has failed, and check_connection then
  // reports the reason.
  if (xcb_flush(conn_) <= 0) return check_connection();
  return {};
}

Result<bool> X11Connection::wait_readable(Clock::time_point deadline) {
  for (;;) {
    // The time left is rounded up so that a wait with less than a millisecond remaining still
    // polls once; for example, 0.3 ms becomes 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{xcb_get_file_descriptor(conn_), POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    // A signal that interrupts poll restarts the wait with whatever time remains.
    if (n < 0 && errno != EINTR) return fail(Error::from_errno(errno));
  }
}

Result<void*> X11Connection::wait_raw_reply(unsigned sequence, std::string_view request,
                                            std::uint8_t* x_error_code,
                                            std::chrono::milliseconds timeout) {
  if (x_error_code != nullptr) *x_error_code = 0;
  const auto deadline = Clock::now() + timeout;
  // Without this flush the request could stay in xcb's buffer, and the wait would always time out;
  // on failure the pending reply is discarded so that xcb does not keep it queued.
  if (auto s = flush(); !s) {
    xcb_discard_reply(conn_, sequence);
    return fail(s.error());
  }
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // A non-zero result means xcb has settled this sequence number: a reply, an X error, or, for a
    // request without a reply, the arrival of a later reply.
    if (xcb_poll_for_reply(conn_, sequence, &reply, &error) != 0) {
      if (error != nullptr) {
        const std::uint8_t code = error->error_code;
        std::free(error);
        std::free(reply);
        if (x_error_code != nullptr) *x_error_code = code;
        return fail(x_request_error(request, code));
      }
      if (reply == nullptr) {
        // Getting neither a reply nor an error can also mean the connection broke, which is
        // reported as that failure rather than as success.
        if (auto s = check_connection(); !s) return fail(s.error());
      }
      return reply;  // nullptr for a request without reply that succeeded
    }
    auto readable = wait_readable(deadline);
    if (!readable || !*readable) {
      // On a time-out or a poll failure the sequence is discarded, so a late reply is dropped by
      // xcb and not left queued.
      xcb_discard_reply(conn_, sequence);
      if (!readable) return fail(readable.error());
      return fail(fmt::format("{}: no answer from the X server within {} ms", request, timeout.count()));
    }
  }
}

Status X11Connection::wait_checked(xcb_void_cookie_t cookie, std::string_view request,
                                   std::uint8_t* x_error_code, std::chrono::milliseconds timeout) {
  // A request without a reply counts as processed once anything later has been answered.
  const xcb_get_input_focus_cookie_t marker = xcb_get_input_focus(conn_);
  auto done = wait_raw_reply(cookie.sequence, request, x_error_code, timeout);
  xcb_discard_reply(conn_, marker.sequence);
  if (!done) return fail(done.error());
  return {};
}

Status X11Connection::sync(std::chrono::milliseconds timeout) {
  auto reply = wait_reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(conn_).sequence,
                                                       "GetInputFocus", nullptr, timeout);
  if (!reply) return fail(reply.error());
  return {};
}

XEvent X11Connection::poll_event() { return XEvent(xcb_poll_for_event(conn_)); }

Result<XEvent> X11Connection::wait_event(Clock::time_point deadline) {
  if (auto s = flush(); !s) return fail(s.error());
  for (;;) {
    // Queued events are handed out first; the connection is checked and the socket waited on only
    // when no event is queued.
    if (XEvent event = poll_event()) return event;
    if (auto s = check_connection(); !s) return fail(s.error());
    auto readable = wait_readable(deadline);
    if (!readable) return fail(readable.error());
    if (!*readable) return XEvent{};
  }
}

}  // namespace vt::platform
