// Opening one connection to the signaling backend: the endpoint URL, the WebSocket handshake and
// the backend's first message, which must be "room_created". The open connection is handed out
// as two halves: the read half (one owner) and the write half behind an asynchronous mutex.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async_mutex.h"
#include "error.h"
#include "transport/websocket_channel.h"

namespace vt::transport {

class BackendReadHalf {
 public:
  BackendReadHalf() = default;
  explicit BackendReadHalf(std::shared_ptr<WebSocketChannel> channel) : channel_(std::move(channel)) {}
  // The next data message; ping, pong and close frames are answered by the client itself.
  boost::asio::awaitable<WebSocketRead> next() { return channel_->read(false); }

 private:
  std::shared_ptr<WebSocketChannel> channel_;
};

class BackendWriteHalf {
 public:
  explicit BackendWriteHalf(std::shared_ptr<WebSocketChannel> channel) : channel_(std::move(channel)) {}
  // Sends one text message; an empty error code on success.
  boost::asio::awaitable<boost::system::error_code> send_text(std::string text) {
    return channel_->write_text(std::move(text));
  }

 private:
  std::shared_ptr<WebSocketChannel> channel_;
};

struct SharedWriteHalf {
  SharedWriteHalf(boost::asio::any_io_executor executor, BackendWriteHalf write_half)
      : mutex(std::move(executor)), half(std::move(write_half)) {}
  AsyncMutex mutex;
  BackendWriteHalf half;
};

struct BackendConnection {
  std::string room_code;
  std::shared_ptr<SharedWriteHalf> write;
  BackendReadHalf read;
};

// Limit for each start-up step of a connection (connect with TLS and upgrade; first message).
inline constexpr std::chrono::seconds kBackendStartupLimit{15};

// One connection attempt to "{base}/v1/host-signal?...". A "version_rejected" first reply gives
// the error of kind VersionRejected; every other failure a single Japanese message naming the step.
boost::asio::awaitable<Result<BackendConnection>> backend_connect_once(
    std::string websocket_base_url, std::optional<std::string> room_code);

}  // namespace vt::transport
