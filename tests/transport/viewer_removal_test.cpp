// Viewer removal: the recomputed target, the state line, and the rule that an earlier connection
// under a reused viewer id never removes the newer connection's entries.
#include "transport/viewer_removal.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "transport/transport_state.h"
#include "viewer_test_track.h"

namespace vt::transport {
namespace {

using webrtc::PeerConnectionState;

class ViewerRemoval : public ::testing::Test {
 protected:
  void add_viewer(const std::string& id, std::optional<std::uint32_t> bitrate,
                  std::shared_ptr<webrtc::TrackLocalStaticSample> track = new_viewer_track()) {
    (*state->viewer_tracks.lock())[id] = ViewerTrack{std::move(track), nullptr};
    if (bitrate) (*state->viewer_bitrates->lock())[id] = *bitrate;
  }
  void run(boost::asio::awaitable<void> task) {
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    io.restart();
    done.get();
  }
  void remove(const std::string& id) { run(remove_viewer(state, id)); }
  std::string change_state(const ViewerConnectionContext& context, PeerConnectionState s) {
    ::testing::internal::CaptureStdout();
    on_peer_state_change(context, s);
    io.run();
    io.restart();
    return ::testing::internal::GetCapturedStdout();
  }
  ViewerConnectionContext context_of(const std::string& id) {
    return {id, state, state->viewer_tracks.lock()->at(id).track, io.get_executor()};
  }

  boost::asio::io_context io;
  std::shared_ptr<TransportState> state = make_transport_state({}, 20'000'000, std::nullopt);
};

TEST_F(ViewerRemoval, RecomputesTheTargetFromWhatIsLeft) {
  add_viewer("a", 6'000'000);
  add_viewer("b", 9'000'000);
  state->target_bitrate->store(6'000'000);
  remove("a");
  EXPECT_EQ(state->target_bitrate->load(), 9'000'000u);
  add_viewer("a", 6'000'000);
  remove("b");  // not the minimum: the other's value is still the target
  EXPECT_EQ(state->target_bitrate->load(), 6'000'000u);
  remove("a");  // the last viewer: back to the configured bitrate
  EXPECT_EQ(state->target_bitrate->load(), 20'000'000u);
  EXPECT_TRUE(state->viewer_tracks.lock()->empty());
  EXPECT_TRUE(state->viewer_bitrates->lock()->empty());
}

TEST_F(ViewerRemoval, UnknownIdLeavesTheMapsButStillStoresTheTarget) {
  add_viewer("a", 7'000'000);
  state->target_bitrate->store(1'234'567);
  remove("nobody");
  EXPECT_EQ(state->viewer_tracks.lock()->size(), 1u);
  EXPECT_EQ(state->viewer_bitrates->lock()->size(), 1u);
  EXPECT_EQ(state->target_bitrate->load(), 7'000'000u);
}

TEST_F(ViewerRemoval, StateLinesAndRemovalOnTheEndingStates) {
  add_viewer("v", 6'000'000);
  add_viewer("w", 9'000'000);
  auto context = context_of("v");
  change_state(context, PeerConnectionState::Connecting);
  EXPECT_FALSE(state->keyframe_request->load());
  EXPECT_EQ(change_state(context, PeerConnectionState::Connected),
            "[transport] PeerConnectionState(viewer=v): connected\n");
  EXPECT_EQ(state->viewer_tracks.lock()->size(), 2u);
  EXPECT_TRUE(state->keyframe_request->load()) << "a viewer that now receives is owed a key frame";

  // A break that may mend keeps the viewer.
  EXPECT_EQ(change_state(context, PeerConnectionState::Disconnected),
            "[transport] PeerConnectionState(viewer=v): disconnected\n");
  EXPECT_TRUE(state->viewer_tracks.lock()->contains("v"));
  EXPECT_TRUE(state->viewer_bitrates->lock()->contains("v"));

  std::string lines = change_state(context, PeerConnectionState::Failed) +
                      change_state(context, PeerConnectionState::Closed);
  EXPECT_EQ(lines,
            "[transport] PeerConnectionState(viewer=v): failed\n"
            "[transport] PeerConnectionState(viewer=v): closed\n");
  EXPECT_FALSE(state->viewer_tracks.lock()->contains("v"));
  EXPECT_FALSE(state->viewer_bitrates->lock()->contains("v"));
  EXPECT_EQ(state->target_bitrate->load(), 9'000'000u);
}

TEST_F(ViewerRemoval, AnEarlierConnectionCannotRemoveTheNewerViewer) {
  add_viewer("direct", 6'000'000);
  auto old_connection = context_of("direct");
  auto newer_track = new_viewer_track();
  add_viewer("direct", 8'000'000, newer_track);  // the viewer id registered again
  state->target_bitrate->store(8'000'000);

  change_state(old_connection, PeerConnectionState::Failed);
  ASSERT_TRUE(state->viewer_tracks.lock()->contains("direct"));
  EXPECT_EQ(state->viewer_tracks.lock()->at("direct").track, newer_track);
  EXPECT_EQ(state->viewer_bitrates->lock()->at("direct"), 8'000'000u);
  EXPECT_EQ(state->target_bitrate->load(), 8'000'000u);
  EXPECT_FALSE(holds_own_track(*state, "direct", old_connection.track.lock()));

  // The newer connection's own end still removes it.
  change_state(context_of("direct"), PeerConnectionState::Failed);
  EXPECT_FALSE(state->viewer_tracks.lock()->contains("direct"));
  EXPECT_EQ(state->target_bitrate->load(), 20'000'000u);
}

// A failed connection that knows why says so in a line of its own before the state line, its cause
// escaped as peer text (OpenSSL's texts can quote what a peer sent); a flood of failures, as anyone
// on the LAN can cause with forged handshake records, costs one line and one summary.
TEST_F(ViewerRemoval, AFailureSaysWhyAndAFloodOfThemIsSummed) {
  constexpr int kFailures = 20;
  const Error cause = Error("DTLS handshake failed: error:0A00010B:SSL routines::wrong version number\x1b[2J")
                          .context("the handshake ended");
  std::vector<ViewerConnectionContext> contexts;
  for (int i = 0; i < kFailures; ++i) {
    const std::string id = fmt::format("v{}", i);
    add_viewer(id, std::nullopt);
    contexts.push_back(context_of(id));
    contexts.back().failure_cause = [cause] { return std::optional<Error>(cause); };
  }
  ::testing::internal::CaptureStdout();
  for (const auto& context : contexts) on_peer_state_change(context, PeerConnectionState::Failed);
  on_peer_state_change(contexts.front(), PeerConnectionState::Closed);  // no cause line for closed
  io.run();  // the removals, and the summary once the period is over
  io.restart();
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::string first =
      "[transport] PeerConnection(viewer=v0) failed: the handshake ended: DTLS handshake failed: "
      "error:0A00010B:SSL routines::wrong version number\\u{1b}[2J\n"
      "[transport] PeerConnectionState(viewer=v0): failed\n";
  EXPECT_EQ(out.substr(0, first.size()), first);
  EXPECT_NE(out.find(fmt::format("[transport] PeerConnection(viewer=v{}) failed: the handshake ended: DTLS handshake "
                                 "failed: error:0A00010B:SSL routines::wrong version number\\u{{1b}}[2J (and {} more "
                                 "like it in the last 5s)\n",
                                 kFailures - 1, kFailures - 1)),
            std::string::npos)
      << out;
  std::size_t cause_lines = 0;
  for (std::size_t at = 0; (at = out.find(") failed: ", at)) != std::string::npos; ++at) ++cause_lines;
  EXPECT_EQ(cause_lines, 2u) << out;
  for (int i = 0; i < kFailures; ++i) {
    EXPECT_NE(out.find(fmt::format("[transport] PeerConnectionState(viewer=v{}): failed\n", i)), std::string::npos);
  }
  EXPECT_TRUE(state->viewer_tracks.lock()->empty());
}

}  // namespace
}  // namespace vt::transport
