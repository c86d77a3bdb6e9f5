// The sample writer's fan-out: one failing viewer costs one error line per sample and nothing else.
#include "transport/sample_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "webrtc/api.h"
#include "webrtc/interceptor_registry.h"
#include "transport/viewer_connection.h"

namespace vt::transport {
namespace {

// A browser's recvonly H.264 offer, as far as negotiation needs it.
constexpr const char* kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Hn2e\r\n"
    "a=ice-pwd:Vb5WQ0mR7zQ3n9bK1cL8xYtA\r\n"
    "a=fingerprint:sha-256 "
    "5B:2E:9D:43:18:A0:7C:E1:66:0F:93:B2:4D:71:C8:3A:E5:09:2F:BC:61:D4:87:3E:A2:10:FC:58:96:4B:0D:E7\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";

std::shared_ptr<webrtc::TrackLocalStaticSample> new_track() {
  return std::make_shared<webrtc::TrackLocalStaticSample>(
      webrtc::RtpCodecCapability{.mime_type = "video/H264", .clock_rate = 90000}, "video",
      "veltrasol");
}

class SampleWriter : public ::testing::Test {
 protected:
  // A track of a negotiated connection that has closed since: every write to it fails.
  std::shared_ptr<webrtc::TrackLocalStaticSample> closed_track() {
    auto engine = build_media_engine();
    EXPECT_TRUE(engine.has_value());
    webrtc::InterceptorRegistry registry;
    EXPECT_TRUE(webrtc::register_default_interceptors(*engine, registry).has_value());
    webrtc::Api api(std::move(*engine), registry, {});
    auto connection = api.new_peer_connection({}, io.get_executor());
    EXPECT_TRUE(connection.has_value());
    auto track = new_track();
    EXPECT_TRUE((*connection)->add_track(track).has_value());
    EXPECT_TRUE((*connection)->set_remote_description({"offer", kBrowserOffer}).has_value());
    auto answer = (*connection)->create_answer();
    EXPECT_TRUE(answer.has_value());
    EXPECT_TRUE((*connection)->set_local_description(*answer).has_value());
    (*connection)->close();
    connections.push_back(*connection);
    return track;
  }
  void run(boost::asio::awaitable<void> task) {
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
    auto tracks = state->viewer_tracks.lock();
    (*tracks)["a"] = {new_track(), nullptr};
    (*tracks)["b"] = {closed_track(), nullptr};
    (*tracks)["c"] = {new_track(), nullptr};
  }
  auto [sender, receiver] = make_sample_channel(io.get_executor(), 3);
  ASSERT_EQ(sender.try_send({{0, 0, 0, 1, 0x65, 0x88}, std::chrono::milliseconds(16)}), SendOutcome::Sent);
  ASSERT_EQ(sender.try_send({{0, 0, 0, 1, 0x41, 0x9a}, std::chrono::milliseconds(16)}), SendOutcome::Sent);
  { auto closing = std::move(sender); }  // queued samples are still written, then the task ends

  ::testing::internal::CaptureStderr();
  run(run_sample_writer(std::move(receiver), state));
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors,
            "[transport] write_sample error: connection closed\n"
            "[transport] write_sample error: connection closed\n");
  EXPECT_EQ(state->viewer_tracks.lock()->size(), 3u);  // the failing viewer stays registered
}

TEST_F(SampleWriter, WithoutViewersSamplesAreDrainedSilently) {
  auto [sender, receiver] = make_sample_channel(io.get_executor(), 3);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(sender.try_send({{0, 0, 1, 0x65}, std::chrono::milliseconds(33)}), SendOutcome::Sent);
  { auto closing = std::move(sender); }
  ::testing::internal::CaptureStderr();
  run(run_sample_writer(std::move(receiver), state));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vt::transport
