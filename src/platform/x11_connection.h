// An owned connection to an X server, and bounded waits for its replies and events.
//
// Every wait here has a deadline: another client holding a server grab, or a server that stopped
// answering, must not freeze the caller. Two waits cannot be bounded and are kept out of hot paths:
// the connection set-up itself (xcb_connect reads the server's greeting synchronously) and the
// first use of each extension, which X11Connection::open makes harmless by prefetching every
// extension this program uses and then waiting, bounded, for a round trip behind them.
// (xcb_generate_id may also ask the server for ids, but only once a client has used up its
// million-odd ids, which this program's few long-lived objects never do.)
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace vt::platform {

// Replies and events from xcb are malloc'd.
struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, XcbFree>;
using XEvent = XReply<xcb_generic_event_t>;

// How long a reply may take before the request counts as failed.
inline constexpr std::chrono::milliseconds kReplyTimeout{3000};

// X protocol error codes that callers react to.
inline constexpr std::uint8_t kBadWindow = 3;
inline constexpr std::uint8_t kBadMatch = 8;
inline constexpr std::uint8_t kBadDrawable = 9;

class X11Connection {
 public:
  // Connects to `display_name` (":N"), or to $DISPLAY when it is empty.
  static Result<X11Connection> open(const std::string& display_name = {});

  X11Connection(X11Connection&& other) noexcept;
  X11Connection& operator=(X11Connection&& other) noexcept;
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;
  ~X11Connection();

  xcb_connection_t* raw() const { return conn_; }
  const std::string& display_name() const { return display_name_; }
  // The screen named by the display string (":N.S"), 0 by default.
  std::uint32_t default_screen() const { return default_screen_; }
  std::uint32_t screen_count() const;
  // nullptr when the server has no screen with that index.
  xcb_screen_t* screen(std::uint32_t index) const;
  // Whether the server supports the extension (answered from the cache filled by open).
  bool has_extension(xcb_extension_t& ext) const;

  // Sends buffered requests; fails when the connection is broken.
  Status flush();
  // Fails when the connection has broken (the server went away or a protocol error closed it);
  // the error has the kind DisplayLost when the server went away.
  Status check_connection() const;

  // Waits for the reply of the request with the given sequence number. An X error becomes an
  // Error naming `request`; its protocol error code is stored in *x_error_code when given (0 for
  // time-outs and a broken connection).
  template <class Reply>
  Result<XReply<Reply>> wait_reply(unsigned sequence, std::string_view request,
                                   std::uint8_t* x_error_code = nullptr,
                                   std::chrono::milliseconds timeout = kReplyTimeout) {
    auto raw_reply = wait_raw_reply(sequence, request, x_error_code, timeout);
    if (!raw_reply) return std::unexpected(std::move(raw_reply.error()));
    if (*raw_reply == nullptr) return fail(fmt::format("{}: the X server sent no reply", request));
    return XReply<Reply>(static_cast<Reply*>(*raw_reply));
  }
  // Waits until a request sent with an xcb_*_checked function has been processed.
  Status wait_checked(xcb_void_cookie_t cookie, std::string_view request,
                      std::uint8_t* x_error_code = nullptr,
                      std::chrono::milliseconds timeout = kReplyTimeout);
  // A round trip: every request sent before it has been processed when it returns.
  Status sync(std::chrono::milliseconds timeout = kReplyTimeout);

  // The next event already received, or nullptr. Never blocks.
  XEvent poll_event();
  // The next event, waiting until `deadline`; nullptr when the deadline passed first.
  Result<XEvent> wait_event(std::chrono::steady_clock::time_point deadline);

 private:
  X11Connection(xcb_connection_t* conn, int default_screen, std::string display_name);
  Result<void*> wait_raw_reply(unsigned sequence, std::string_view request,
                               std::uint8_t* x_error_code, std::chrono::milliseconds timeout);
  // Waits until the socket is readable or the deadline passes; false on the deadline.
  Result<bool> wait_readable(std::chrono::steady_clock::time_point deadline);

  xcb_connection_t* conn_ = nullptr;
  std::uint32_t default_screen_ = 0;
  std::string display_name_;
};

// "BadWindow" etc. for core error codes, "X error N" for others.
std::string x_error_name(std::uint8_t code);
// An Error for a failed request: "<request> failed: <error name> (0x000000NN)".
Error x_request_error(std::string_view request, std::uint8_t code);

}  // namespace vt::platform
