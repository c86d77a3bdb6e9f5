// The encoded-sample channel between the capture loop and the sample writer: bounded, with a
// send that never waits (the capture loop must never block on viewers) and a receive that waits
// without blocking a thread (the sample writer is an asynchronous task).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vt {

// One encoded H.264 access unit exactly as the encoder returned it, the frame interval, and the
// instant its picture was captured (monotonic clock): media time is taken from that instant, so
// that a pause of the screen stays a pause on the viewer's side.
struct EncodedSample {
  std::vector<std::uint8_t> data;
  std::chrono::nanoseconds duration{0};
  std::chrono::steady_clock::time_point captured_at{};
};

enum class SendOutcome { Sent, Full, Closed };

namespace detail {
struct SampleChannelState;
}
class SampleReceiver;

// A sending end. Copies share the channel; destroying the last one closes it.
class SampleSender {
 public:
  SampleSender(const SampleSender& other);
  SampleSender& operator=(const SampleSender& other);
  SampleSender(SampleSender&& other) noexcept = default;
  SampleSender& operator=(SampleSender&& other) noexcept;
  ~SampleSender();

  // Never waits: queues the sample, or reports that the queue is full or the receiver is gone.
  SendOutcome try_send(EncodedSample sample);
  // How many samples can be queued right now.
  std::size_t free_slots() const;

 private:
  friend std::pair<SampleSender, SampleReceiver> make_sample_channel(
      boost::asio::any_io_executor, std::size_t);
  explicit SampleSender(std::shared_ptr<detail::SampleChannelState> state);
  void release();
  std::shared_ptr<detail::SampleChannelState> state_;
};

// The only receiving end. Destroying it makes every later try_send report Closed.
class SampleReceiver {
 public:
  SampleReceiver(SampleReceiver&&) noexcept = default;
  SampleReceiver& operator=(SampleReceiver&&) noexcept;
  SampleReceiver(const SampleReceiver&) = delete;
  SampleReceiver& operator=(const SampleReceiver&) = delete;
  ~SampleReceiver();

  // The next sample, or nullopt once every sender is gone and the queue is drained. Must be
  // awaited on the receiver executor given to make_sample_channel; one receive at a time.
  boost::asio::awaitable<std::optional<EncodedSample>> receive();

 private:
  friend std::pair<SampleSender, SampleReceiver> make_sample_channel(boost::asio::any_io_executor,
                                                                     std::size_t);
  explicit SampleReceiver(std::shared_ptr<detail::SampleChannelState> state);
  void release();
  std::shared_ptr<detail::SampleChannelState> state_;
};

std::pair<SampleSender, SampleReceiver> make_sample_channel(
    boost::asio::any_io_executor receiver_executor, std::size_t capacity);

}  // namespace vt
