// What the ICE layer offers the layers above for sending: one datagram at a time through the
// agent, or the selected pair's own socket for sending batches past it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace vt::webrtc {

// Where the selected pair sends from and to.
struct UdpPath {
  int fd = -1;
  sockaddr_storage remote{};
  socklen_t remote_length = 0;
};

// What a connection's sending side needs of its transport. Both are called on one thread at a
// time (the connection's loop thread).
struct DatagramTransport {
  std::function<void(std::span<const std::uint8_t>)> send;  // one datagram on the ICE path
  std::function<std::optional<UdpPath>()> selected_path;     // empty: use send() for everything
};

}  // namespace vt::webrtc
