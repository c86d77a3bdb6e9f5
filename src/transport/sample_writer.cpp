#include "transport/sample_writer.h"

#include "log_line.h"

namespace vt::transport {

boost::asio::awaitable<void> run_sample_writer(SampleReceiver receiver,
                                               std::shared_ptr<TransportState> state) {
  while (auto sample = co_await receiver.receive())
    co_await broadcast_sample(state, std::move(sample->data), sample->duration, sample->captured_at);
}

boost::asio::awaitable<void> broadcast_sample(std::shared_ptr<TransportState> state,
                                              std::vector<std::uint8_t> data,
                                              std::chrono::nanoseconds duration,
                                              std::chrono::steady_clock::time_point captured_at) {
  // Only the handles are copied under the lock, so viewers can join and leave during the writes.
  std::vector<std::shared_ptr<webrtc::TrackLocalStaticSample>> snapshot;
  {
    auto tracks = state->viewer_tracks.lock();
    snapshot.reserve(tracks->size());
    for (const auto& [viewer_id, viewer] : *tracks) snapshot.push_back(viewer.track);
  }
  if (snapshot.empty()) co_return;

  // One immutable buffer shared by every viewer's sample; the bytes are moved, never copied.
  auto shared_data = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  for (const auto& track : snapshot) {
    webrtc::Sample sample{shared_data, duration, std::chrono::system_clock::now(), captured_at};
    if (auto written = track->write_sample(sample); !written)
      log_line(stderr, "[transport] write_sample error: {}", written.error());
  }
}

}  // namespace vt::transport
