// What a viewer's set-up may leave behind: nothing registered for a connection that ended before
// registration, and no more than a fixed number of connections still waiting to connect.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "captured_offer.h"
#include "netns.h"
#include "runtime_in_namespace.h"
#include "stdout_watch.h"
#include "transport/viewer_connection.h"
#include "transport/viewer_removal.h"

namespace vt::transport {
namespace {

using namespace std::chrono_literals;

webrtc::SessionDescription chromium_offer() { return {"offer", test::captured_chromium_offer()}; }

TEST(ViewerSetup, AConnectionThatFailsBeforeItIsRegisteredStaysUnregistered) {
  test::NetworkNamespace ns("tr-noport");
  ns.add_interface("10.81.0.1/24");
  // Another program holds the mapped range's only port.
  int holder = -1;
  {
    test::ScopedNamespaceEntry inside(ns);
    holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(40000);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  auto runtime = runtime_inside(ns);
  const auto external = boost::asio::ip::make_address("11.77.0.7");
  auto state = make_transport_state({}, 20'000'000, upnp::PortMapping{external, 40000, 40000});

  test::StdoutWatch out;
  auto answer = runtime->block_on(setup_viewer_connection(chromium_offer(), "v", state));
  // However its state changes and clean-ups interleave, the viewer is not (or no longer) there.
  EXPECT_TRUE(out.wait_for("PeerConnectionState(viewer=v): failed", 10s)) << out.text();
  pass_queued_work(*runtime);
  ASSERT_FALSE(answer) << answer->sdp;
  // The cause travels with the error, so the caller's log line says why.
  EXPECT_EQ(fmt::format("{:#}", answer.error()),
            "the connection was failed before it could be registered: ICE gathering failed (no free "
            "UDP port in 40000..40000 on every local address)");
  EXPECT_FALSE(state->viewer_tracks.lock()->contains("v"));
  EXPECT_FALSE(state->keyframe_request->load());
  EXPECT_TRUE(eventually([&] { return state->connecting_viewers.in_use() == 0; }, 5s));
  runtime->shutdown();
  ::close(holder);
}

TEST(ViewerSetup, ConnectingViewersAreBoundedAndARemovedOneIsClosed) {
  test::NetworkNamespace ns("tr-limit");
  ns.add_interface("10.81.1.1/24");
  auto runtime = runtime_inside(ns);
  auto state = make_transport_state({}, 20'000'000, std::nullopt);

  ::testing::internal::CaptureStdout();
  // Offers that never connect, as a flood sends them: each holds its place until it ends.
  for (int i = 0; i < kMaxConnectingViewers; ++i) {
    auto answer = runtime->block_on(setup_viewer_connection(chromium_offer(), fmt::format("v{}", i), state));
    ASSERT_TRUE(answer) << i << ": " << fmt::format("{:#}", answer.error());
  }
  auto refused = runtime->block_on(setup_viewer_connection(chromium_offer(), "one-too-many", state));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().has_kind(ErrorKind::Overloaded));
  EXPECT_NE(refused.error().message().find("too many viewers are connecting"), std::string::npos);
  EXPECT_FALSE(state->viewer_tracks.lock()->contains("one-too-many"));
  EXPECT_EQ(state->viewer_tracks.lock()->size(), static_cast<std::size_t>(kMaxConnectingViewers));

  // A viewer taken out of the maps (here as "viewer_left" does) has its connection closed, which
  // gives its place to the next offer.
  runtime->block_on([](std::shared_ptr<TransportState> s) -> boost::asio::awaitable<Result<int>> {
    co_await remove_viewer(s, "v0");
    co_return 0;
  }(state));
  EXPECT_TRUE(eventually([&] { return state->connecting_viewers.in_use() < kMaxConnectingViewers; }, 5s));
  auto admitted = runtime->block_on(setup_viewer_connection(chromium_offer(), "next", state));
  EXPECT_TRUE(admitted) << fmt::format("{:#}", admitted.error());

  // A new direct-mode offer takes every viewer out: all are closed and all places are free.
  remove_all_viewers(*state);
  EXPECT_TRUE(eventually([&] { return state->connecting_viewers.in_use() == 0; }, 5s));
  runtime->shutdown();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // v0 was removed on its own: its line is whole. The others were replaced by the new offer, as a
  // flood of offers replaces them: the first one's line is whole, the rest are held for a summary.
  EXPECT_NE(out.find("PeerConnectionState(viewer=v0): closed\n"), std::string::npos) << out;
  int closed_lines = 0;
  for (auto at = out.find("): closed\n"); at != std::string::npos; at = out.find("): closed\n", at + 1))
    ++closed_lines;
  EXPECT_EQ(closed_lines, 2) << out;
}

}  // namespace
}  // namespace vt::transport
