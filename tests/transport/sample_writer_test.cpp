// The sample writer's fan-out: one failing viewer costs one error line per sample and nothing else.
#include "transport/sample_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "test_paths.h"
#include "webrtc/api.h"
#include "webrtc/interceptor_registry.h"
#include "transport/viewer_connection.h"
#include "viewer_test_track.h"

namespace vt::transport {
namespace {

// A real browser's recvonly H.264 offer, captured once.
std::string browser_offer() {
  // The offer is read whole and byte for byte into a string; if the file cannot be opened, the
  // string is empty and set_remote_description's check below fails.
  std::ifstream in(test::source_dir() + "/tests/webrtc/data/chromium_offer.sdp", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both closed_track's peer connections and run share io, so the connections' work is also done
// when a test runs its task.
class SampleWriter : public ::testing::Test {
 protected:
  // A track of a negotiated connection that has closed since: every write to it fails.
  std::shared_ptr<webrtc::TrackLocalStaticSample> closed_track() {
    auto engine = build_media_engine();
    EXPECT_TRUE(engine.has_value());
    webrtc::InterceptorRegistry registry;
    EXPECT_TRUE(webrtc::register_default_interceptors(*engine, registry).has_value());
    // The track is added before the offer is applied, so the answer negotiates it. Closing the
    // connection afterwards leaves a track that is negotiated but whose connection has ended.
    webrtc::Api api(std::move(*engine), registry, {});
    auto connection = api.new_peer_connection({}, io.get_executor());
    EXPECT_TRUE(connection.has_value());
    auto track = new_viewer_track();
    EXPECT_TRUE((*connection)->add_track(track).has_value());
    EXPECT_TRUE((*connection)->set_remote_description({"offer", browser_offer()}).has_value());
    auto answer = (*connection)->create_answer();
    EXPECT_TRUE(answer.has_value());
    EXPECT_TRUE((*connection)->set_local_description(*answer).has_value());
    (*connection)->close();
    // Keeping the connection in the fixture holds it alive after the function returns, for as long
    // as the test uses its track.
    connections.push_back(*connection);
    return track;
  }
  void run(boost::asio::awaitable<void> task) {
    // io.run returns once no work is left. restart lets io run again later, and get rethrows any
    // exception the task ended with.
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    io.restart();
    done.get();
  }

  boost::asio::io_context io;
  std::vector<std::shared_ptr<webrtc::PeerConnection>> connections;
  std::shared_ptr<TransportState> state = make_transport_state({}, 20'000'000, std::nullopt);
};

TEST_F(SampleWriter, OneFailingViewerOfThreeGetsOneLinePerSample) {
  {
    // The lock is held only inside this block, so the writer can take the map's lock while run is
    // going.
    auto tracks = state->viewer_tracks.lock();
    (*tracks)["a"] = {new_viewer_track(), nullptr};
    (*tracks)["b"] = {closed_track(), nullptr};
    (*tracks)["c"] = {new_viewer_track(), nullptr};
  }
  // With a capacity of 3, both sends fit, so each reports Sent without waiting for a reader.
  auto [sender, receiver] = make_sample_channel(io.get_executor(), 3);
  ASSERT_EQ(sender.try_send({{0, 0, 0, 1, 0x65, 0x88}, std::chrono::milliseconds(16)}), SendOutcome::Sent);
  ASSERT_EQ(sender.try_send({{0, 0, 0, 1, 0x41, 0x9a}, std::chrono::milliseconds(16)}), SendOutcome::Sent);
  { auto closing = std::move(sender); }  // queued samples are still written, then the task ends

  ::testing::internal::CaptureStderr();
  run(run_sample_writer(std::move(receiver), state));
  std::string errors = ::testing::internal::GetCapturedStderr();
  // There are two samples and one failing viewer, "b", so exactly two lines appear; "a" and "c"
  // add nothing.
  EXPECT_EQ(errors,
            "[transport] write_sample error: connection closed\n"
            "[transport] write_sample error: connection closed\n");
  EXPECT_EQ(state->viewer_tracks.lock()->size(), 3u);  // the failing viewer stays registered
}

TEST_F(SampleWriter, WithoutViewersSamplesAreDrainedSilently) {
  auto [sender, receiver] = make_sample_channel(io.get_executor(), 3);
  // Three sends fill the channel's capacity of 3 exactly.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(sender.try_send({{0, 0, 1, 0x65}, std::chrono::milliseconds(33)}), SendOutcome::Sent);
  { auto closing = std::move(sender); }
  ::testing::internal::CaptureStderr();
  run(run_sample_writer(std::move(receiver), state));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vt::transport
