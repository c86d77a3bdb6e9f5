/*
 * Lets waiting requests hear of the share's end, and lets the run announce that end once and wait
 * briefly for the replies. Each hold registers a one-place signal under a fresh id. announce
 * records the end, fires every registered signal, then waits until the last hold's release fires
 * all_released_ or the bound passes. Both sides take one mutex, so a hold taken after the end is
 * signalled at once and never registered.
 */
#include "transport/share_end.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace vt::transport {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

// A wait that is cancelled or whose channel closes returns its code instead of throwing, and the
// code is ignored.
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

}  // namespace

std::string share_ended_json(const ShareEnded& ended) {
  nlohmann::json body = nlohmann::json::object();
  body["reason"] = ended.reason ? nlohmann::json(*ended.reason) : nlohmann::json(nullptr);
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<ShareEnd> ShareEnd::create() { return std::shared_ptr<ShareEnd>(new ShareEnd()); }

ShareEnd::Hold ShareEnd::hold(net::any_io_executor executor) {
  auto signal = std::make_shared<Signal>(std::move(executor), 1);
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  // A request that comes after the end is answered at once; the run is not held up for it.
  if (ended_)
    signal->try_send(boost::system::error_code{});
  else
    holds_.emplace(id, signal);
  return Hold(shared_from_this(), id, std::move(signal));
}

ShareEnd::Hold::~Hold() {
  if (owner_) owner_->release(id_);
}

net::awaitable<void> ShareEnd::Hold::ended() { co_await signal_->async_receive(kNoThrow); }

std::optional<ShareEnded> ShareEnd::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void ShareEnd::release(std::uint64_t id) {
  std::shared_ptr<Signal> last_gone;
  {
    std::lock_guard lock(mutex_);
    // Only the release that empties the map signals, and only once announce has set all_released_.
    // An id that is not in the map does nothing.
    if (holds_.erase(id) == 0 || !holds_.empty()) return;
    last_gone = all_released_;
  }
  if (last_gone) last_gone->try_send(boost::system::error_code{});
}

net::awaitable<void> ShareEnd::announce(ShareEnded ended, std::chrono::milliseconds bound) {
  auto executor = co_await net::this_coro::executor;
  auto all_released = std::make_shared<Signal>(executor, 1);
  std::vector<std::shared_ptr<Signal>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (ended_) co_return;
    ended_ = std::move(ended);
    for (const auto& [id, signal] : holds_) waiting.push_back(signal);
    all_released_ = all_released;
  }
  // With no holds, no release would ever fire all_released, so the wait is skipped.
  if (waiting.empty()) co_return;
  for (const auto& signal : waiting) signal->try_send(boost::system::error_code{});
  // A hold released after the lock above still finds all_released_ and sets it: the wait below
  // then completes at once.
  net::steady_timer deadline(executor, bound);
  co_await (all_released->async_receive(kNoThrow) || deadline.async_wait(kNoThrow));
}

}  // namespace vt::transport
