// A viewer that moves mid-session: its LAN puts it behind a NAT that maps it anew, so its
// browser's packets, consent checks and RTCP included, now come from another address and port.
// The pair in use ran to the address the browser offered; the new one is peer-reflexive and ranks
// lower, so the host's ICE keeps the old pair and the stream goes where nothing lets it in any
// more. Consent still holds, but the viewer's receiver reports show the stream standing still: the
// host ends the connection, tells the browser at its new address, and the page reconnects.
#include <gtest/gtest.h>

#include "conntrack.h"
#include "direct_lan.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

TEST(MovedViewer, AViewerThatMovesBehindANatWatchesMovingPicturesAgainWithin20s) {
  constexpr auto kRecovery = 20s;
  constexpr int kPictures = 30;
  DirectLan lan("moved");
  auto started = start_connected_viewer(lan, {"--presented-frames"});
  ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
  auto& [host, viewer] = *started;
  ASSERT_TRUE(wait_for_frames(*viewer, kPictures, 30s)) << viewer->output();

  const std::size_t log_from = host->output().size();
  put_viewer_behind_nat(lan, "20000-20099");  // below the ports the browser's sockets use
  flush_conntrack(lan.viewer_ns);             // the browser's flow is mapped anew
  const double moved_ms = wall_ms();
  // A picture presented from a second after the move on came over a path that works.
  const auto pictures_since = [&] {
    int n = 0;
    for (const auto& entry : presented_entries(*viewer)) n += entry[0].get<double>() > moved_ms + 1000;
    return n;
  };
  const bool watching = eventually([&] { return pictures_since() >= kPictures; }, kRecovery);

  EXPECT_TRUE(watching) << pictures_since() << " pictures since the move\n"
                        << host->output().substr(log_from) << overlay_of(*viewer);
}

}  // namespace
}  // namespace vt::test
