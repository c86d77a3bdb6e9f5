// Finds the IPv4 address of the STUN server once per run, off every loop thread. getaddrinfo cannot
// be cancelled and waits out each unanswered query (5 s and more): the lookup runs on a thread of
// its own that nobody waits for beyond their own deadline. Its answer, however late, is kept: the
// connections made after it use the server, those made before it go without.
#pragma once

#include <atomic>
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

  // The address if the lookup has ended with one; never waits. The first call that finds none
  // says so on standard error, once for the lookup: until then connections go without
  // server-reflexive candidates, and nothing else would tell.
  std::optional<StunServerAddress> address();

  // The same once the lookup has ended or `deadline` has passed, whichever comes first. Waits
  // without holding a thread.
  boost::asio::awaitable<std::optional<StunServerAddress>> address_by(std::chrono::steady_clock::time_point deadline);

 private:
  StunServer server_;
  std::shared_future<std::optional<std::string>> ip_;
  std::atomic<bool> miss_told_{false};
};

}  // namespace vt::webrtc
