/*
 * Tests the bounded sample channel that make_sample_channel returns as a sender and receiver pair
 * with a fixed capacity. try_send returns at once with Sent, Full or Closed. receive is a
 * coroutine that yields queued samples in order, then an empty optional once every sender copy is
 * gone and the queue is empty. The tests cover capacity, ordering, closing from either end, and a
 * send from another thread waking a parked receiver.
 */
#include "sample_channel.h"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace vt {
namespace {

using namespace std::chrono_literals;

// The one-byte payload is a tag for checking order; 16,666,667 ns is 1e9/60 rounded, one frame at
// 60 fps.
EncodedSample sample(std::uint8_t tag) { return {{tag}, 16'666'667ns}; }

// Drives one receive() on its own io_context thread and returns its result.
std::optional<EncodedSample> receive_once(SampleReceiver& rx) {
  boost::asio::io_context io;
  // use_future hands the coroutine's result back through a std::future, read after run() returns.
  auto f = boost::asio::co_spawn(io, rx.receive(), boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(SampleChannel, HoldsCapacityThenReportsFullAndDeliversInOrder) {
  boost::asio::io_context io;
  auto [tx, rx] = make_sample_channel(io.get_executor(), 3);
  EXPECT_EQ(tx.free_slots(), 3u);
  EXPECT_EQ(tx.try_send(sample(1)), SendOutcome::Sent);
  EXPECT_EQ(tx.try_send(sample(2)), SendOutcome::Sent);
  EXPECT_EQ(tx.try_send(sample(3)), SendOutcome::Sent);
  EXPECT_EQ(tx.free_slots(), 0u);
  // With capacity 3 and three samples queued, a fourth send is refused as Full, not queued or
  // blocked.
  EXPECT_EQ(tx.try_send(sample(4)), SendOutcome::Full);

  auto first = receive_once(rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, std::vector<std::uint8_t>{1});
  EXPECT_EQ(first->duration, 16'666'667ns);
  // Three sent and one received leaves exactly one free slot.
  EXPECT_EQ(tx.free_slots(), 1u);
}

TEST(SampleChannel, LastSenderGoneDrainsQueueThenEnds) {
  boost::asio::io_context io;
  auto [tx, rx] = make_sample_channel(io.get_executor(), 3);
  {
    // Copies count as separate senders, so dropping this copy leaves tx open and the channel
    // alive.
    SampleSender copy = tx;
    EXPECT_EQ(copy.try_send(sample(7)), SendOutcome::Sent);
  }
  { SampleSender gone = std::move(tx); }
  auto queued = receive_once(rx);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->data, std::vector<std::uint8_t>{7});
  EXPECT_FALSE(receive_once(rx));
}

TEST(SampleChannel, ReceiverGoneReportsClosedEvenWhenQueueWasFull) {
  boost::asio::io_context io;
  auto [tx, rx] = make_sample_channel(io.get_executor(), 1);
  EXPECT_EQ(tx.try_send(sample(1)), SendOutcome::Sent);
  { SampleReceiver gone = std::move(rx); }
  // Once the receiver is gone a slot reads as free, yet the send is still refused: Closed is
  // reported rather than Full.
  EXPECT_GT(tx.free_slots(), 0u);
  EXPECT_EQ(tx.try_send(sample(2)), SendOutcome::Closed);
}

TEST(SampleChannel, WaitingReceiverIsWokenBySendFromAnotherThread) {
  boost::asio::io_context io;
  auto [tx, rx] = make_sample_channel(io.get_executor(), 3);
  std::promise<void> waiting;
  auto result = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::vector<std::uint8_t>> {
        waiting.set_value();
        std::vector<std::uint8_t> tags;
        while (auto s = co_await rx.receive()) tags.push_back(s->data.at(0));
        co_return tags;
      },
      boost::asio::use_future);
  std::thread io_thread([&] { io.run(); });
  std::thread producer([&, sender = std::move(tx)]() mutable {
    waiting.get_future().wait();
    std::this_thread::sleep_for(20ms);  // let the receiver park on its wait
    for (std::uint8_t i = 1; i <= 50; ++i) {
      while (sender.try_send(sample(i)) == SendOutcome::Full) std::this_thread::yield();
    }
  });
  // The producer's lambda owns the only sender, so its end closes the channel, ends the receive
  // loop and lets io.run() return.
  producer.join();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  io_thread.join();
  auto tags = result.get();
  ASSERT_EQ(tags.size(), 50u);
  // All 50 tags arrive in send order across the thread hop, tag i+1 at index i.
  for (std::size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i], i + 1);
}

}  // namespace
}  // namespace vt
