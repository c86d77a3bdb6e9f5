// The host as a user runs it in direct mode: the real program, headless, on a private X server
// inside a "host" network namespace, watched by headless Chromium from a "viewer" namespace joined
// to it by a veth link, through the viewer page that the host serves.
#include <gtest/gtest.h>


#include "comes_to_rest.h"
#include "direct_lan.h"
#include "test_paths.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

TEST(DirectMode, ABrowserOnTheLanWatchesAndASecondOneTakesOver) {
  DirectLan lan("host");
  auto host_process = lan.start_host();
  auto& host = *host_process;
  ASSERT_TRUE(host.wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s))
      << host.output();
  EXPECT_NE(host.output().find("[transport] signaling server listening on http://0.0.0.0:8787/"),
            std::string::npos);

  auto first = lan.open_viewer();
  ASSERT_TRUE(first->wait_for_output("接続済み", 60s)) << first->output() << host.output();
  // Frames of the screen's size arrive at a steady rate.
  ASSERT_TRUE(first->wait_for_output(fmt::format("\"width\":{},\"height\":{}", kScreenWidth, kScreenHeight), 30s))
      << first->output() << host.output();
  EXPECT_TRUE(wait_for_frames(*first, frames_of(*first) + 30, 10s)) << first->output();

  // A second viewer's offer replaces the first one, whose connection the host closes and whose
  // video then stands still while the second one's runs.
  auto second = lan.open_viewer();
  ASSERT_TRUE(second->wait_for_output("接続済み", 60s)) << second->output() << host.output();
  ASSERT_TRUE(second->wait_for_output(fmt::format("\"width\":{}", kScreenWidth), 30s))
      << second->output() << host.output();
  ASSERT_TRUE(host.wait_for_output("PeerConnectionState(viewer=direct): closed\n", 10s)) << host.output();
  EXPECT_TRUE(comes_to_rest([&] { return frames_of(*first); }, 1500ms, 10s)) << first->output();
  const int first_frozen = frames_of(*first);
  EXPECT_TRUE(wait_for_frames(*second, frames_of(*second) + 30, 10s)) << second->output();
  EXPECT_LE(frames_of(*first) - first_frozen, 2);
}

// Nothing draws on the screen: after its first picture the capture brings no new frame at all, and
// a viewer that joins later still gets a picture to start from.
TEST(DirectMode, AViewerJoiningAStillScreenSeesItAtOnce) {
  DirectLan lan("still", false);
  auto host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output("[capture] frame#0 force_idr=true", 30s)) << host->output();
  std::this_thread::sleep_for(5s);  // the screen stands still for that long before the viewer comes

  auto viewer = lan.open_viewer();
  // Timed from the host's side of the connection, so that a slow handshake (a sanitized build) does
  // not count against the picture.
  ASSERT_TRUE(host->wait_for_output("PeerConnectionState(viewer=direct): connected\n", 60s))
      << viewer->output() << host->output();
  EXPECT_TRUE(viewer->wait_for_output(fmt::format("\"width\":{},\"height\":{}", kScreenWidth, kScreenHeight), 1s))
      << viewer->output() << host->output();
}

TEST(DirectMode, ARunWhoseCaptureCannotStartEndsWithTheExitReport) {
  NetworkNamespace host_ns("nocapture");
  // No X server at that display: the first pipeline cannot be built.
  LoggedProcess host(host_ns.exec_argv({program_path(), "--headless", "--sfu", "direct"}),
                     {"DISPLAY=:59999"});
  ASSERT_TRUE(host.wait_for_exit(60s)) << host.output();
  EXPECT_EQ(host.exit_status(), 1);
  const std::string out = host.output();
  EXPECT_NE(out.find("Open http://127.0.0.1:8787/ in a browser on the same LAN"), std::string::npos);
  EXPECT_NE(out.find("\nError: "), std::string::npos) << out;
}

TEST(DirectMode, AFrameRateOfZeroIsRefusedBeforeAnythingStarts) {
  NetworkNamespace host_ns("fps0");
  LoggedProcess host(host_ns.exec_argv({program_path(), "--headless", "--sfu", "direct", "--fps", "0"}),
                     {"DISPLAY=:59999"});
  ASSERT_TRUE(host.wait_for_exit(30s));
  EXPECT_EQ(host.exit_status(), 1);
  EXPECT_EQ(host.output(), "Error: the frame rate must be at least 1 (--fps 0 was given)\n");
}

}  // namespace
}  // namespace vt::test
