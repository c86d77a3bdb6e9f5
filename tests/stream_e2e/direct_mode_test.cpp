// The host as a user runs it in direct mode: the real program, headless, on a private X server
// inside a "host" network namespace, watched by headless Chromium from a "viewer" namespace joined
// to it by a veth link, through the viewer page that the host serves.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "logged_process.h"
#include "netns.h"
#include "test_paths.h"
#include "x11_test_window.h"
#include "xvfb.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 360;

// A window that keeps moving and changing colour, so that every captured frame differs.
class MovingWindow {
 public:
  explicit MovingWindow(const std::string& display) : window_(display, 160, 120, "moving") {
    painter_ = std::thread([this] {
      for (int step = 0; !stop_; ++step) {
        window_.move(static_cast<std::int16_t>((step * 7) % (kScreenWidth - 160)),
                     static_cast<std::int16_t>((step * 3) % (kScreenHeight - 120)));
        window_.fill(step % 2 ? 0xD04020 : 0x2040D0);
        std::this_thread::sleep_for(30ms);
      }
    });
  }
  ~MovingWindow() {
    stop_ = true;
    painter_.join();
  }

 private:
  X11TestWindow window_;
  std::atomic<bool> stop_{false};
  std::thread painter_;
};

// The last report line of a direct_viewer.mjs process.
nlohmann::json last_report(const LoggedProcess& viewer) {
  const std::string out = viewer.output();
  auto end = out.rfind('\n');
  if (end == std::string::npos) return {};
  auto start = out.rfind('\n', end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
}

int frames_of(const LoggedProcess& viewer) {
  auto r = last_report(viewer);
  return r.is_object() && r.contains("frames") ? r["frames"].get<int>() : -1;
}

std::unique_ptr<LoggedProcess> open_viewer(const NetworkNamespace& ns, const std::string& url) {
  return std::make_unique<LoggedProcess>(
      ns.exec_argv({"node", source_dir() + "/tests/js/direct_viewer.mjs", url}));
}

TEST(DirectMode, ABrowserOnTheLanWatchesAndASecondOneTakesOver) {
  XvfbServer x({kScreenWidth, kScreenHeight, 24});
  MovingWindow moving(x.display());
  NetworkNamespace host_ns("host");
  NetworkNamespace viewer_ns("viewer");
  connect_with_veth(host_ns, "10.77.0.1/24", viewer_ns, "10.77.0.2/24");
  // Without a default route Chromium offers no host candidate at all.
  viewer_ns.run("ip route add default via 10.77.0.1");
  host_ns.run("ip route add default via 10.77.0.2");

  // A real STUN server at the address the host and the page are given, so that neither side's
  // ICE gathering has to wait for an unanswered STUN request to time out.
  LoggedProcess stun(host_ns.exec_argv({"turnserver", "--stun-only", "--no-cli", "--no-tls",
                                        "--no-dtls", "-L", "10.77.0.1", "-p", "3478",
                                        "--log-file", "stdout", "--simple-log"}));
  LoggedProcess host(host_ns.exec_argv({program_path(), "--headless", "--sfu", "direct",
                                        "--public-host", "10.77.0.1", "--stun-server",
                                        "10.77.0.1:3478", "--fps", "30", "--bitrate", "2000000"}),
                     {"DISPLAY=" + x.display()});
  ASSERT_TRUE(host.wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s))
      << host.output();
  EXPECT_NE(host.output().find("[transport] signaling server listening on http://0.0.0.0:8787/"),
            std::string::npos);

  auto first = open_viewer(viewer_ns, "http://10.77.0.1:8787/");
  ASSERT_TRUE(first->wait_for_output("接続済み", 60s)) << first->output() << host.output();
  // Frames of the screen's size arrive at a steady rate.
  ASSERT_TRUE(first->wait_for_output(fmt::format("\"width\":{},\"height\":{}", kScreenWidth, kScreenHeight), 30s))
      << first->output();
  const int before = frames_of(*first);
  std::this_thread::sleep_for(3s);
  const int after = frames_of(*first);
  EXPECT_GE(after - before, 30) << "decoded " << (after - before) << " frames in 3 s";

  // A second viewer's offer replaces the first one, whose video then stands still.
  auto second = open_viewer(viewer_ns, "http://10.77.0.1:8787/");
  ASSERT_TRUE(second->wait_for_output("接続済み", 60s)) << second->output() << host.output();
  ASSERT_TRUE(second->wait_for_output(fmt::format("\"width\":{}", kScreenWidth), 30s));
  std::this_thread::sleep_for(1500ms);
  const int first_frozen = frames_of(*first);
  const int second_start = frames_of(*second);
  std::this_thread::sleep_for(3s);
  EXPECT_LE(frames_of(*first) - first_frozen, 2);
  EXPECT_GE(frames_of(*second) - second_start, 30);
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
