// Viewer removal: the recomputed target, the state line, and the rule that an earlier connection
// under a reused viewer id never removes the newer connection's entries.
#include "transport/viewer_removal.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "transport/connection_log.h"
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
  // A connection whose lines go through its own log, as every viewer connection's do.
  ViewerConnectionContext logged_context_of(const std::string& id) {
    ViewerConnectionContext context = context_of(id);
    context.log = std::make_shared<ConnectionLog>(id, state->replaced_connection_logs,
                                                  state->unconnected_connection_logs, io.get_executor());
    return context;
  }
  // What a failing handshake reports, in order: connecting, failed (after its cause), the end of
  // its RTCP reader, closed.
  static void fail_handshake(const ViewerConnectionContext& context) {
    on_peer_state_change(context, PeerConnectionState::Connecting);
    on_peer_state_change(context, PeerConnectionState::Failed);
    context.log->rtcp_reader_ended();
    on_peer_state_change(context, PeerConnectionState::Closed);
  }
  static std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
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
// escaped as peer text (OpenSSL's texts can quote what a peer sent). Anyone on the LAN can make
// handshakes fail one after the other with forged handshake records: such a flood costs the first
// line of each kind and one summary per kind, however many connections fail.
TEST_F(ViewerRemoval, AFailureSaysWhyAndAFloodOfThemIsSummed) {
  constexpr int kFailures = 200;
  const Error cause = Error("DTLS handshake failed: error:0A00010B:SSL routines::wrong version number\x1b[2J")
                          .context("the handshake ended");
  std::vector<ViewerConnectionContext> contexts;
  for (int i = 0; i < kFailures; ++i) {
    const std::string id = fmt::format("v{}", i);
    add_viewer(id, std::nullopt);
    contexts.push_back(logged_context_of(id));
    contexts.back().failure_cause = [cause] { return std::optional<Error>(cause); };
  }
  ::testing::internal::CaptureStdout();
  for (const auto& context : contexts) fail_handshake(context);
  io.run();  // the removals, and the summaries once the period is over
  io.restart();
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::string cause_text =
      "failed: the handshake ended: DTLS handshake failed: error:0A00010B:SSL routines::wrong version "
      "number\\u{1b}[2J";
  const std::string last = fmt::format("v{}", kFailures - 1);
  const std::string first = fmt::format("[transport] PeerConnectionState(viewer=v0): connecting\n"
                                        "[transport] PeerConnection(viewer=v0) {}\n"
                                        "[transport] RTCP read loop ended (viewer=v0 disconnected)\n",
                                        cause_text);
  EXPECT_EQ(out.substr(0, first.size()), first);
  // The three summaries are due at about the same time, in any order.
  for (const auto& summary :
       {fmt::format("[transport] PeerConnectionState(viewer={}): closed (and {} more like it in the last 5s)\n", last,
                    3 * kFailures - 1),
        fmt::format("[transport] PeerConnection(viewer={}) {} (and {} more like it in the last 5s)\n", last, cause_text,
                    kFailures - 1),
        fmt::format("[transport] RTCP read loop ended (viewer={} disconnected) (and {} more like it in the last 5s)\n",
                    last, kFailures - 1)})
    EXPECT_NE(out.find(summary), std::string::npos) << summary;
  EXPECT_EQ(count_of(out, "\n"), 6u) << out.substr(0, 2000);
  EXPECT_TRUE(state->viewer_tracks.lock()->empty());
}

// A connection that connects keeps every line, in order, while failures around it are summed: its
// "connecting", held back in the flood, is written when it connects and no longer counted.
TEST_F(ViewerRemoval, AConnectionThatConnectsKeepsEveryLineAmidFailures) {
  for (const std::string id : {"f0", "f1", "watcher"}) add_viewer(id, std::nullopt);
  const auto watcher = logged_context_of("watcher");
  ::testing::internal::CaptureStdout();
  fail_handshake(logged_context_of("f0"));
  on_peer_state_change(watcher, PeerConnectionState::Connecting);
  fail_handshake(logged_context_of("f1"));
  for (auto s : {PeerConnectionState::Connected, PeerConnectionState::Disconnected, PeerConnectionState::Failed})
    on_peer_state_change(watcher, s);
  watcher.log->rtcp_reader_ended();
  on_peer_state_change(watcher, PeerConnectionState::Closed);
  io.run();
  io.restart();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_NE(out.find("[transport] PeerConnectionState(viewer=watcher): connecting\n"
                     "[transport] PeerConnectionState(viewer=watcher): connected\n"
                     "[transport] PeerConnectionState(viewer=watcher): disconnected\n"
                     "[transport] PeerConnectionState(viewer=watcher): failed\n"
                     "[transport] RTCP read loop ended (viewer=watcher disconnected)\n"
                     "[transport] PeerConnectionState(viewer=watcher): closed\n"),
            std::string::npos)
      << out;
  // f0's connecting is whole; its failed and closed and all three of f1's are summed.
  EXPECT_NE(out.find("[transport] PeerConnectionState(viewer=f1): closed (and 5 more like it in the last 5s)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(count_of(out, "\n"), 10u) << out;
}

}  // namespace
}  // namespace vt::transport
