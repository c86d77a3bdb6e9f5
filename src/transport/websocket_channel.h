// One open client WebSocket connection (ws or wss) on Boost.Beast. Every operation runs on the
// connection's own strand, so a read and a write may be awaited from different tasks at once.
// Destroying the channel closes the socket without a close message.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "error.h"
#include "transport/websocket_url.h"

namespace vt::transport {

// One whole message as the peer sent it.
struct WebSocketMessage {
  enum class Kind { Text, Binary, Control };  // Control: a ping, pong or close frame
  Kind kind;
  std::string payload;
};
// The peer ended the connection (a close handshake or the end of the TCP stream).
struct WebSocketEnded {};
// The read failed; the text describes why.
struct WebSocketReadError {
  std::string description;
};
using WebSocketRead = std::variant<WebSocketMessage, WebSocketEnded, WebSocketReadError>;

class WebSocketChannel {
 public:
  virtual ~WebSocketChannel() = default;

  // The next data message. With `control_frames_count` a ping, pong or close frame that arrives
  // first is reported as a Control message (the connection is unusable afterwards); otherwise
  // control frames are handled silently.
  virtual boost::asio::awaitable<WebSocketRead> read(bool control_frames_count) = 0;
  // Like read(true), but gives up after `limit` with a read error.
  virtual boost::asio::awaitable<WebSocketRead> read_first(std::chrono::seconds limit) = 0;
  // Sends one text message; an empty error code on success.
  virtual boost::asio::awaitable<boost::system::error_code> write_text(std::string text) = 0;
};

struct WebSocketTimeouts {
  // Name lookup, TCP connect, TLS handshake and the upgrade handshake, each.
  std::chrono::seconds handshake{15};
  // An idle connection is pinged after half of this and counts as dead when nothing at all
  // (not even a pong) arrived within it.
  std::chrono::seconds idle{20};
};

// Connects and performs the opening handshake. For "wss" the server's certificate chain and host
// name are verified against the system's trusted roots. Fails with the reason as its message.
boost::asio::awaitable<Result<std::shared_ptr<WebSocketChannel>>> open_websocket(
    const WebSocketUrl& url, WebSocketTimeouts timeouts = {});

}  // namespace vt::transport
