// Finds the IPv4 address of the STUN server for a run, off every loop thread. getaddrinfo cannot
// be cancelled and waits out each unanswered query (5 s and more): a lookup runs on a thread of its
// own that nobody waits for beyond their own deadline. Its answer, however late, is kept: the
// connections made after it use the server, those made before it go without. A lookup that fails
// outright (a host started before its network is up, say) is tried again when a later connection
// asks for the address, at most once per retry interval; that connection goes without, the ones
// after the answer have the server.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "webrtc/ice/stun_server.h"

namespace vt::webrtc {

class StunServerLookup {
 public:
  using Clock = std::chrono::steady_clock;
  // The least time from the start of one lookup to the start of the next.
  static constexpr std::chrono::seconds kRetryInterval{30};

  // Starts the lookup at once; without a thread for it, the lookup ends at once with nothing.
  explicit StunServerLookup(const StunServer& server, Clock::duration retry_interval = kRetryInterval);

  // The address if a lookup has ended with one; never waits. When the last lookup has failed and
  // the retry interval has passed since it started, starts the next one. The first call that
  // finds no address says so on standard error, once for the run: until then connections go
  // without server-reflexive candidates, and nothing else would tell. The first call that finds
  // one after that says so too.
  std::optional<StunServerAddress> address();

  // The same once the current lookup has ended or `deadline` has passed, whichever comes first.
  // Waits without holding a thread.
  boost::asio::awaitable<std::optional<StunServerAddress>> address_by(Clock::time_point deadline);

 private:
  using Answer = std::shared_future<std::optional<std::string>>;
  // The current lookup; starts the next one first when the last failed and may be retried.
  Answer current_lookup();
  void start_lookup();  // with `mutex_` held

  const StunServer server_;
  const Clock::duration retry_interval_;
  std::mutex mutex_;
  Answer ip_;
  Clock::time_point started_;
  std::atomic<bool> miss_told_{false};
  std::atomic<bool> found_told_{false};
};

}  // namespace vt::webrtc
