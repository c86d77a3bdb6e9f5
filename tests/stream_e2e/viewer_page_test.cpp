// What a person watching through the viewer page sees when another browser takes over, when the
// host program ends and comes back, and when the STUN server cannot be reached: the real program
// in direct mode, watched by headless Chromium through the page it serves (see direct_lan.h).
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "direct_lan.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReady = "Open http://10.77.0.1:8787/ in a browser on the same LAN";
constexpr const char* kConnectedLine = "[transport] PeerConnectionState(viewer=direct): connected\n";
constexpr const char* kReplaced = "別のブラウザに交代しました";

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

int offers_of(const LoggedProcess& viewer) { return last_report(viewer).value("offers", -1); }

bool resume_shown(const LoggedProcess& viewer) { return last_report(viewer).value("resumeShown", false); }

std::string tail(const LoggedProcess& process) {
  const std::string out = process.output();
  return out.substr(out.size() > 1500 ? out.size() - 1500 : 0);
}

// Waits until the viewer is connected and decodes pictures of the screen's size.
::testing::AssertionResult watching(LoggedProcess& viewer, const LoggedProcess& host) {
  if (!viewer.wait_for_output("接続済み", 60s) ||
      !viewer.wait_for_output(fmt::format("\"width\":{},\"height\":{}", kScreenWidth, kScreenHeight), 30s))
    return ::testing::AssertionFailure() << tail(viewer) << host.output();
  return ::testing::AssertionSuccess();
}

// Whether the viewer decodes at least `frames` more frames within `within`.
bool decodes(const LoggedProcess& viewer, int frames, std::chrono::milliseconds within) {
  const int from = frames_of(viewer);
  return eventually([&] { return frames_of(viewer) >= from + frames; }, within);
}

TEST(ViewerPage, ANewerViewerKeepsTheStreamAndTheReplacedPageWaitsForItsButton) {
  DirectLan lan("replace");
  auto host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output(kReady, 30s)) << host->output();
  auto first = lan.open_viewer();
  ASSERT_TRUE(watching(*first, *host));
  std::this_thread::sleep_for(20s);  // the first viewer watches for a while, as a person would

  auto second = lan.open_viewer();
  ASSERT_TRUE(watching(*second, *host));
  ASSERT_TRUE(eventually([&] { return overlay_of(*first).find(kReplaced) != std::string::npos; }, 10s))
      << overlay_of(*first) << "\n" << host->output();
  EXPECT_TRUE(resume_shown(*first));
  const int connections = occurrences(host->output(), kConnectedLine);
  const int first_offers = offers_of(*first);

  // For a minute the second viewer's picture never stands still (its reports come every 500 ms),
  // and the first page stays put.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(decodes(*second, 1, 2s)) << "the picture stood still\n" << tail(*second) << host->output();
  }
  EXPECT_EQ(occurrences(host->output(), kConnectedLine), connections) << host->output();
  EXPECT_EQ(offers_of(*first), first_offers);
  EXPECT_NE(overlay_of(*first).find(kReplaced), std::string::npos) << overlay_of(*first);

  // The second browser goes; the first one's button takes the stream back.
  second.reset();
  ASSERT_EQ(::kill(first->pid(), SIGUSR1), 0);
  EXPECT_TRUE(eventually([&] { return overlay_of(*first).find("接続済み") != std::string::npos; }, 15s))
      << overlay_of(*first) << "\n" << host->output();
  EXPECT_TRUE(decodes(*first, 30, 10s)) << tail(*first);
  EXPECT_FALSE(resume_shown(*first));
}

TEST(ViewerPage, TheHostsEndReachesThePageAtOnceAndItsRestartIsWatchedSoon) {
  DirectLan lan("restart");
  auto host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output(kReady, 30s)) << host->output();
  auto viewer = lan.open_viewer();
  ASSERT_TRUE(watching(*viewer, *host));

  DtlsAlertCounter alerts(lan.host_ns);
  ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return overlay_of(*viewer).find("再接続待機中") != std::string::npos; }, 2s))
      << overlay_of(*viewer);
  ASSERT_TRUE(host->wait_for_exit(15s)) << host->output();
  EXPECT_EQ(host->exit_status(), 0) << host->output();
  EXPECT_NE(host->output().find("[capture] stop requested, ending stream"), std::string::npos) << host->output();
  EXPECT_GE(alerts.packets(), 1) << "no close_notify left the host";

  // The page's pauses after the loss are 1, 2 and 4 s, so the third attempt at the latest finds
  // the new host, once the pause in effect and an attempt's own few seconds have passed.
  host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output(kReady, 30s)) << host->output();
  EXPECT_TRUE(decodes(*viewer, 1, 4s + 3s)) << overlay_of(*viewer) << "\n" << host->output();
}

TEST(ViewerPage, AStunServerThatCannotBeReachedDoesNotHoldTheFirstPictureBack) {
  DirectLan lan("nostun");
  auto host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output(kReady, 30s)) << host->output();
  // The STUN server's packets never reach the page's browser, nor do its requests leave.
  lan.viewer_ns.run(
      "nft 'add table inet nostun; "
      "add chain inet nostun out { type filter hook output priority 0; policy accept; }; "
      "add chain inet nostun in { type filter hook input priority 0; policy accept; }; "
      "add rule inet nostun out udp dport 3478 drop; "
      "add rule inet nostun in udp sport 3478 drop'");
  auto viewer = lan.open_viewer();
  ASSERT_TRUE(viewer->wait_for_output("{\"overlay\"", 30s)) << viewer->output();  // the page is loaded
  EXPECT_TRUE(eventually([&] { return frames_of(*viewer) > 0; }, 5s)) << overlay_of(*viewer) << host->output();
}

}  // namespace
}  // namespace vt::test
