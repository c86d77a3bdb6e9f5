/*
 * Resolves the STUN server's host to IPv4 on a detached thread whose result arrives through the
 * shared_future `ip_`, guarded by `mutex_`. address() reads that future without waiting and starts
 * a new lookup when the last one failed and the retry interval has passed since it began;
 * address_by polls on a coroutine timer until the lookup ends or its deadline passes. Two atomic
 * flags keep each of the two log lines to one print per instance.
 */
#include "webrtc/ice/stun_server_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <memory>
#include <system_error>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log_line.h"

namespace vt::webrtc {
namespace {

using namespace std::chrono_literals;

// How often a waiting caller looks whether the lookup has ended.
constexpr auto kPollStep = 10ms;

std::optional<std::string> resolve_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  // Only the first result is used; an error or an empty list gives nothing.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(result);
  return std::string(text);
}

bool ended(const std::shared_future<std::optional<std::string>>& ip) {
  // Ready without blocking: a zero wait only looks.
  return ip.wait_for(0s) == std::future_status::ready;
}

}  // namespace

StunServerLookup::StunServerLookup(const StunServer& server, Clock::duration retry_interval)
    : server_(server), retry_interval_(retry_interval) {
  // start_lookup expects `mutex_` held, even in the constructor.
  std::lock_guard lock(mutex_);
  start_lookup();
}

void StunServerLookup::start_lookup() {
  // The retry interval is measured from here, the start of a lookup, not from its failure.
  started_ = Clock::now();
  // The thread owns everything it touches, so that it may outlive the run that started it.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  ip_ = answer->get_future().share();
  try {
    // Captures the host by value and the promise by shared pointer, never `this`, so it needs
    // nothing from the object.
    std::thread([host = server_.host, answer] { answer->set_value(resolve_ipv4(host)); }).detach();
  } catch (const std::system_error&) {
    answer->set_value(std::nullopt);  // no thread to spare: the run goes on without the server
  }
}

StunServerLookup::Answer StunServerLookup::current_lookup() {
  std::lock_guard lock(mutex_);
  // Example with 30 s: a lookup fails 2 s after it started; a call at 10 s gets the failed answer,
  // a call at 31 s starts a new lookup and itself gets the new, unready future, so nothing.
  if (ended(ip_) && !ip_.get() && Clock::now() - started_ >= retry_interval_) start_lookup();
  return ip_;
}

std::optional<StunServerAddress> StunServerLookup::address() {
  const Answer ip = current_lookup();
  if (ended(ip) && ip.get()) {
    // The found message is printed only after a miss was, and only once.
    if (miss_told_.load() && !found_told_.exchange(true)) {
      log_line(stderr, "[transport] STUN server {} has the address {} now: connections from now on get "
                       "server-reflexive candidates", server_.host, *ip.get());
    }
    return StunServerAddress{*ip.get(), server_.port};
  }
  // exchange lets just one caller print, even when several threads arrive together.
  if (!miss_told_.exchange(true)) {
    log_line(stderr, "[transport] STUN server {} has no address yet: connections go without "
                     "server-reflexive candidates until it has one (a failed lookup is tried again when "
                     "a connection needs the address, at most every {} s)", server_.host,
             std::chrono::duration_cast<std::chrono::seconds>(retry_interval_).count());
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<StunServerAddress>> StunServerLookup::address_by(Clock::time_point deadline) {
  // Takes the current future without starting a retry; the closing address() call may start one.
  const Answer ip = [this] {
    std::lock_guard lock(mutex_);
    return ip_;
  }();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Polls every 10 ms; once the deadline passes, whatever address() gives at that moment is
  // returned.
  while (!ended(ip) && Clock::now() < deadline) {
    timer.expires_after(kPollStep);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return address();
}

}  // namespace vt::webrtc
