#include "sample_channel.h"

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt {

namespace detail {

// A one-token "doorbell" wakes the waiting receiver: a ring that finds the bell already rung is
// simply dropped, and a ring made between the receiver's look at the queue and its wait stays
// buffered, so no wake-up is ever lost.
using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct SampleChannelState {
  SampleChannelState(boost::asio::any_io_executor executor, std::size_t capacity)
      : capacity(capacity), doorbell(std::make_unique<Doorbell>(std::move(executor), 1)) {}

  void ring() {
    if (doorbell) doorbell->try_send(boost::system::error_code{});
  }

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::deque<EncodedSample> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // Bound to the receiver's executor, so it is destroyed with the receiver (never after the
  // receiver's io_context).
  std::unique_ptr<Doorbell> doorbell;
};

}  // namespace detail

SampleSender::SampleSender(std::shared_ptr<detail::SampleChannelState> state) : state_(std::move(state)) {}

SampleSender::SampleSender(const SampleSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

SampleSender& SampleSender::operator=(const SampleSender& other) {
  if (this != &other) *this = SampleSender(other);
  return *this;
}

SampleSender& SampleSender::operator=(SampleSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SampleSender::~SampleSender() { release(); }

void SampleSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->ring();
  }
  state_.reset();
}

SendOutcome SampleSender::try_send(EncodedSample sample) {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return SendOutcome::Closed;
  if (state_->queue.size() >= state_->capacity) return SendOutcome::Full;
  state_->queue.push_back(std::move(sample));
  state_->ring();
  return SendOutcome::Sent;
}

std::size_t SampleSender::free_slots() const {
  std::lock_guard lock(state_->mutex);
  return state_->capacity - state_->queue.size();
}

SampleReceiver::SampleReceiver(std::shared_ptr<detail::SampleChannelState> state)
    : state_(std::move(state)) {}

SampleReceiver& SampleReceiver::operator=(SampleReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SampleReceiver::~SampleReceiver() { release(); }

void SampleReceiver::release() {
  if (!state_) return;
  std::unique_ptr<detail::Doorbell> doorbell;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    // Queued samples can never be delivered now; dropping them frees the slots so that the
    // sender's next attempt learns that the receiver is gone instead of seeing a full queue.
    state_->queue.clear();
    doorbell = std::move(state_->doorbell);
  }
  state_.reset();
}

boost::asio::awaitable<std::optional<EncodedSample>> SampleReceiver::receive() {
  for (;;) {
    detail::Doorbell* doorbell = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty()) {
        EncodedSample sample = std::move(state_->queue.front());
        state_->queue.pop_front();
        co_return sample;
      }
      if (state_->senders == 0) co_return std::nullopt;
      doorbell = state_->doorbell.get();
    }
    co_await doorbell->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

std::pair<SampleSender, SampleReceiver> make_sample_channel(boost::asio::any_io_executor receiver_executor,
                                                            std::size_t capacity) {
  auto state = std::make_shared<detail::SampleChannelState>(std::move(receiver_executor), capacity);
  return {SampleSender(state), SampleReceiver(state)};
}

}  // namespace vt
