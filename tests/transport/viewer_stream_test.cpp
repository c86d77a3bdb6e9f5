// A real headless Chromium as the viewer of a run: its offer goes through setup_viewer_connection,
// the frames through the sample writer, its RTCP through the feedback task, and its leaving through
// the state handler's removal. Host and viewer live in two network namespaces joined by a veth pair,
// like two machines on a LAN; the run's runtime is started inside the host namespace.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "chromium_viewer.h"
#include "h264_test_stream.h"
#include "netns.h"
#include "runtime.h"
#include "runtime_in_namespace.h"
#include "sample_channel.h"
#include "stdout_watch.h"
#include "transport/sample_writer.h"
#include "transport/viewer_connection.h"

namespace vt::transport {
namespace {

using namespace std::chrono_literals;

struct Lan {
  test::NetworkNamespace host{"tr-host"};
  test::NetworkNamespace viewer{"tr-view"};
  Lan() { test::connect_as_lan(host, "10.79.0.1", viewer, "10.79.0.2"); }
};

struct Candidate {
  std::string address;
  int port = 0;
  std::string type;
};
std::vector<Candidate> candidates_of(const std::string& sdp) {
  static const std::regex line(R"(a=candidate:\S+ \d+ (?:udp|UDP) \d+ (\S+) (\d+) typ (\w+))");
  std::vector<Candidate> found;
  for (std::sregex_iterator it(sdp.begin(), sdp.end(), line), end; it != end; ++it)
    found.push_back({(*it)[1], std::stoi((*it)[2]), (*it)[3]});
  return found;
}

TEST(ViewerStream, ChromiumWatchesTheSampleWriterAndIsRemovedWhenItLeaves) {
  Lan lan;
  auto runtime = runtime_inside(lan.host);
  auto state = make_transport_state({}, 20'000'000, std::nullopt);
  test::ChromiumViewer viewer({.netns = lan.viewer.name()});

  ::testing::internal::CaptureStdout();
  auto answer = runtime->block_on(setup_viewer_connection({"offer", viewer.wait_offer()}, "direct", state));
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  EXPECT_EQ(answer->type, "answer");
  EXPECT_TRUE(state->viewer_tracks.lock()->contains("direct"));
  EXPECT_TRUE(state->keyframe_request->load());
  ASSERT_EQ(viewer.apply_answer(answer->sdp), "");

  auto [sender, receiver] = make_sample_channel(runtime->executor(), 3);
  boost::asio::co_spawn(runtime->executor(), run_sample_writer(std::move(receiver), state),
                        boost::asio::detached);
  // Feed the channel as the capture loop does, honouring the viewers' key-frame requests.
  test::H264TestEncoder encoder(640, 360, 30);
  nlohmann::json stats;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  auto next_check = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    const bool key = state->keyframe_request->exchange(false) | state->lost_picture_request->exchange(false);
    sender.try_send({encoder.encode_next(key), 33ms});
    if (std::chrono::steady_clock::now() >= next_check) {
      stats = viewer.stats();
      if (stats.value("framesDecoded", 0) >= 30 && state->viewer_bitrates->lock()->contains("direct"))
        break;
      next_check = std::chrono::steady_clock::now() + 500ms;
    }
    std::this_thread::sleep_for(33ms);  // frame pacing, not synchronisation
  }
  EXPECT_GE(stats.value("framesDecoded", 0), 30) << stats.dump();
  EXPECT_EQ(stats.value("frameWidth", 0), 640) << stats.dump();
  EXPECT_TRUE(state->viewer_bitrates->lock()->contains("direct")) << "no receiver report adapted";

  viewer.close_connection();
  EXPECT_TRUE(eventually([&] { return state->viewer_tracks.lock()->empty(); }, 45s));
  EXPECT_TRUE(state->viewer_bitrates->lock()->empty());
  EXPECT_EQ(state->target_bitrate->load(), 20'000'000u);
  { auto closing = std::move(sender); }
  runtime->shutdown();

  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[transport] PeerConnectionState(viewer=direct): connected\n"), std::string::npos)
      << out;
  EXPECT_TRUE(out.find("[transport] PeerConnectionState(viewer=direct): closed\n") != std::string::npos ||
              out.find("[transport] PeerConnectionState(viewer=direct): failed\n") != std::string::npos)
      << out;
}

TEST(ViewerStream, MappedPortsAndExternalAddressInTheAnswerAndReplacedViewersClosed) {
  Lan lan;
  auto runtime = runtime_inside(lan.host);
  test::ChromiumViewer viewer({.netns = lan.viewer.name()});
  const webrtc::SessionDescription offer{"offer", viewer.wait_offer()};
  const auto external = boost::asio::ip::make_address("11.77.0.7");
  auto state = make_transport_state({}, 20'000'000, upnp::PortMapping{external, 40000, 40004});

  auto answer = runtime->block_on(setup_viewer_connection(offer, "v", state));
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  auto candidates = candidates_of(answer->sdp);
  ASSERT_FALSE(candidates.empty()) << answer->sdp;
  bool external_announced = false;
  for (const auto& c : candidates) {
    EXPECT_GE(c.port, 40000) << answer->sdp;
    EXPECT_LE(c.port, 40004) << answer->sdp;
    // The host's own addresses, and the router's external address as the only reflexive one.
    EXPECT_TRUE(c.type == "host" || (c.type == "srflx" && c.address == "11.77.0.7")) << answer->sdp;
    external_announced = external_announced || c.address == "11.77.0.7";
  }
  EXPECT_TRUE(external_announced) << answer->sdp;
  auto first_track = state->viewer_tracks.lock()->at("v").track;

  // The same viewer id again: the newer connection takes the entry and the earlier one is closed,
  // and its closing must not take the newer one out.
  test::StdoutWatch out;
  auto again = runtime->block_on(setup_viewer_connection(offer, "v", state));
  ASSERT_TRUE(again) << fmt::format("{:#}", again.error());
  EXPECT_TRUE(out.wait_for("[transport] PeerConnectionState(viewer=v): closed\n", 10s)) << out.text();
  pass_queued_work(*runtime);  // the earlier connection's clean-up has run
  ASSERT_TRUE(state->viewer_tracks.lock()->contains("v"));
  EXPECT_NE(state->viewer_tracks.lock()->at("v").track, first_track);
  runtime->shutdown();
}

}  // namespace
}  // namespace vt::transport
