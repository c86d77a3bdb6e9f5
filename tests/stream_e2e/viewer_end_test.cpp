// Where the host's word that it ended a viewer's connection goes: to the viewer, also over a path
// towards it that was cut for a while, to no address that only the viewer's offer names, and again
// to no address that only a check names.
#include <gtest/gtest.h>

#include <thread>

#include "check_capture.h"
#include "direct_lan.h"
#include "nft_counter.h"
#include "spoofed_udp.h"
#include "udp_cut.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

bool connected(const LoggedProcess& viewer) { return overlay_of(viewer).find("接続済み") != std::string::npos; }

TEST(ViewerEnd, AViewerWhoseDownlinkBreaksFor8sIsToldOnceItIsBackAndWatchesAgain) {
  constexpr auto kBreak = 8s;
  constexpr auto kToldWithin = 2s;
  constexpr auto kWatchingWithin = 5s;
  constexpr int kPictures = 10;
  DirectLan lan("downlink");
  auto started = start_connected_viewer(lan, {"--presented-frames"});
  ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
  auto& [host, viewer] = *started;
  ASSERT_TRUE(wait_for_frames(*viewer, 30, 30s)) << viewer->output();

  const std::size_t log_from = host->output().size();
  {
    UdpCut cut(lan.viewer_ns, kViewerAddress);
    std::this_thread::sleep_for(kBreak);  // the break's length, not a wait for an event
  }
  const auto back_at = std::chrono::steady_clock::now();
  const double back_ms = wall_ms();
  ASSERT_TRUE(connected(*viewer)) << "the page left 接続済み during the break: " << overlay_of(*viewer);
  const bool told = eventually([&] { return !connected(*viewer); }, kToldWithin);
  const auto pictures_since_back = [&] {
    int n = 0;
    for (const auto& entry : presented_entries(*viewer)) n += entry[0].get<double>() > back_ms;
    return n;
  };
  const auto watching_left = std::chrono::duration_cast<std::chrono::milliseconds>(
      back_at + kWatchingWithin - std::chrono::steady_clock::now());
  const bool watching = eventually([&] { return pictures_since_back() >= kPictures; }, watching_left);

  const std::string log = host->output().substr(log_from);
  EXPECT_TRUE(told) << "still " << overlay_of(*viewer) << "\n" << log;
  EXPECT_TRUE(watching) << pictures_since_back() << " pictures within 5 s of the network's return\n" << log;
}

TEST(ViewerEnd, TheLastRecordReachesNoAddressThatOnlyTheOfferNames) {
  DirectLan lan("named");
  lan.viewer_ns.run(fmt::format("ip addr add {}/24 dev {}", kUninvolvedAddress, lan.link.b_interface));
  const NftCounter at_named(lan.viewer_ns, "named_dtls", "input", fmt::format("ip daddr {} @th,64,8 20-63", kUninvolvedAddress));
  const NftCounter to_viewer(lan.host_ns, "viewer_alerts", "output", fmt::format("ip daddr {} @th,64,8 21", kViewerAddress));
  auto started = start_connected_viewer(lan, {"--extra-candidates", fmt::format("{},1000", kUninvolvedAddress)});
  ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
  auto& [host, viewer] = *started;
  ASSERT_TRUE(wait_for_frames(*viewer, 30, 30s)) << viewer->output();

  // The host ends the connection once the viewer's reports show no media arriving.
  UdpCut cut(lan.viewer_ns, kViewerAddress);
  ASSERT_TRUE(host->wait_for_output("PeerConnectionState(viewer=direct): failed\n", 20s)) << host->output();
  std::this_thread::sleep_for(3s);  // the viewer is told again while it sends; nothing of that may go astray

  EXPECT_EQ(at_named.packets(), 0);
  EXPECT_GE(to_viewer.packets(), 1) << "the viewer was not told";
}

// A check of the viewer's, captured and sent again with a forged source, makes that source an
// address the peer showed itself at: it may get the one last record at the end, but the record's
// repeats answer what the viewer sends from where it answered the host's checks, and go there
// alone.
TEST(ViewerEnd, AForgedCheckSourceGetsNoRepeatOfTheLastRecord) {
  constexpr const char* kForgedSource = "10.77.0.5";
  constexpr auto kViewerStillSending = 5s;  // about five repeats were due meanwhile
  DirectLan lan("forged");
  lan.viewer_ns.run(fmt::format("ip addr add {}/24 dev {}", kForgedSource, lan.link.b_interface));
  const NftCounter at_forged(lan.viewer_ns, "forged_dtls", "input", fmt::format("ip daddr {} @th,64,8 20-63", kForgedSource));
  const NftCounter to_viewer(lan.host_ns, "viewer_alerts", "output", fmt::format("ip daddr {} @th,64,8 21", kViewerAddress));
  CheckCapture capture(lan.host_ns, kViewerAddress, kHostAddress, /*nominating=*/false);
  auto started = start_connected_viewer(lan, {});
  ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
  auto& [host, viewer] = *started;
  ASSERT_TRUE(wait_for_frames(*viewer, 30, 30s)) << viewer->output();
  ASSERT_TRUE(eventually([&] { return capture.latest().has_value(); }, 15s)) << "no check of the viewer was seen";

  const auto check = *capture.latest();
  SpoofedUdpSender(lan.viewer_ns).send({kForgedSource, 40000}, check.to, check.payload);
  UdpCut cut(lan.viewer_ns, kViewerAddress);
  ASSERT_TRUE(host->wait_for_output("PeerConnectionState(viewer=direct): failed\n", 20s)) << host->output();
  std::this_thread::sleep_for(kViewerStillSending);

  EXPECT_LE(at_forged.packets(), 1) << "records that reached the forged source";
  EXPECT_GE(to_viewer.packets(), 2) << "the viewer was not told again";
}

}  // namespace
}  // namespace vt::test
