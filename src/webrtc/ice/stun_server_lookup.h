// Finds the IPv4 address of the STUN server once, off every loop thread. getaddrinfo cannot be
// cancelled and waits out each unanswered query (5 s and more): the lookup runs on a thread of its
// own that is never waited for beyond the caller's deadline, and a late answer is simply dropped.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "webrtc/ice/stun_server.h"

namespace vt::webrtc {

class StunServerLookup {
 public:
  // Starts the lookup at once; without a thread for it, the lookup ends at once with nothing.
  explicit StunServerLookup(const StunServer& server);

  // The address, once the lookup has ended; nothing when the name does not resolve to an IPv4
  // address or the lookup has not ended by `deadline`. Waits without holding a thread.
  boost::asio::awaitable<std::optional<StunServerAddress>> address_by(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_future<std::optional<std::string>> ip_;
  std::uint16_t port_;
};

}  // namespace vt::webrtc
