// The task that carries encoded video from the capture side to every registered viewer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sample_channel.h"
#include "transport/transport_state.h"

namespace vt::transport {

// Writes every sample of the channel to the viewers until the channel is closed and drained.
boost::asio::awaitable<void> run_sample_writer(SampleReceiver receiver,
                                               std::shared_ptr<TransportState> state);

// Writes one access unit, captured at `captured_at`, to every track registered at this moment,
// one after another. A failed write is printed on standard error and the other viewers still get
// the sample.
boost::asio::awaitable<void> broadcast_sample(std::shared_ptr<TransportState> state,
                                              std::vector<std::uint8_t> data,
                                              std::chrono::nanoseconds duration,
                                              std::chrono::steady_clock::time_point captured_at);

}  // namespace vt::transport
