// A run's fresh transport state, created where no gateway can answer: inside a namespace of the
// test's own with nothing but loopback, so the search cannot even send.
#include <gtest/gtest.h>

#include "netns.h"
#include "runtime.h"
#include "transport/transport_state.h"
#include "transport/viewer_connection.h"

namespace vt::transport {
namespace {

TEST(NewTransportState, StartsEmptyAtTheConfiguredBitrateWithoutAMapping) {
  test::NetworkNamespace isolated("tstate");
  std::unique_ptr<Runtime> runtime;
  {
    test::ScopedNamespaceEntry inside(isolated);  // the workers, and their sockets, stay inside
    runtime = std::move(*Runtime::create(2));
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto state = runtime->block_on([]() -> boost::asio::awaitable<Result<std::shared_ptr<TransportState>>> {
    // Named: g++ 12 destroys temporaries of a co_await expression twice.
    auto ice_servers = ice_server_list("stun.example.test:3478");
    std::optional<webrtc::StunServer> stun_server = webrtc::StunServer{"stun.example.test", 3478};
    co_return co_await new_transport_state(std::move(ice_servers), std::move(stun_server), 6'000'000);
  }());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(state);
  EXPECT_EQ(out,
            "[upnp] no UPnP gateway found, skipping port forwarding: IO error: Network is "
            "unreachable\n");

  const TransportState& s = **state;
  ASSERT_EQ(s.ice_servers.size(), 1u);
  EXPECT_EQ(s.ice_servers[0].urls, std::vector<std::string>{"stun:stun.example.test:3478"});
  EXPECT_FALSE(s.port_mapping.has_value());
  EXPECT_FALSE(s.stun_address().has_value()) << "no DNS server can be reached in there";
  EXPECT_FALSE(s.stun_address().has_value());
  // The run's start says once that its connections go without the server, however often asked.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[transport] STUN server stun.example.test has no address yet: connections go without "
            "server-reflexive candidates until it has one (a failed lookup is tried again when a "
            "connection needs the address, at most every 30 s)\n");
  EXPECT_EQ(s.max_bitrate, 6'000'000u);
  EXPECT_EQ(s.target_bitrate->load(), 6'000'000u);
  EXPECT_FALSE(s.keyframe_request->load());
  EXPECT_TRUE(s.viewer_bitrates->lock()->empty());
  EXPECT_TRUE((*state)->viewer_tracks.lock()->empty());
}

}  // namespace
}  // namespace vt::transport
