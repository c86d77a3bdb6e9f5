// The set-up of the direct-mode tests: a private X server with a moving window, a "host" and a
// "viewer" network namespace joined by a veth link, a STUN server on the host's side, and helpers
// that start the real program and real Chromium viewers (tests/js/direct_viewer.mjs).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dtls_alert_counter.h"
#include "error.h"
#include "logged_process.h"
#include "netns.h"
#include "x11_test_window.h"
#include "xvfb.h"

namespace vt::test {

inline constexpr int kScreenWidth = 640;
inline constexpr int kScreenHeight = 360;
inline constexpr const char* kHostAddress = "10.77.0.1";
inline constexpr const char* kViewerAddress = "10.77.0.2";
// Another address of the viewer's LAN, which nobody there uses to talk to the host.
inline constexpr const char* kUninvolvedAddress = "10.77.0.9";
inline constexpr const char* kPageUrl = "http://10.77.0.1:8787/";

// A window that keeps moving and changing colour, so that every captured frame differs.
class MovingWindow {
 public:
  explicit MovingWindow(const std::string& display);
  ~MovingWindow();

 private:
  X11TestWindow window_;
  std::atomic<bool> stop_{false};
  std::thread painter_;
};

class DirectLan {
 public:
  // `tag` keeps the namespaces of tests that run at the same time apart. Without a moving window
  // the screen never changes.
  explicit DirectLan(const std::string& tag, bool moving_screen = true,
                     ScreenSpec screen = {kScreenWidth, kScreenHeight, 24});

  // The program in direct mode inside the host namespace, run through `wrapper` (e.g. prlimit);
  // `arguments` come after the usual ones (so they win where they repeat one).
  std::unique_ptr<LoggedProcess> start_host(const std::vector<std::string>& wrapper = {},
                                            const std::vector<std::string>& arguments = {}) const;
  // A viewer of the page; `options` go to tests/js/direct_viewer.mjs after the address.
  std::unique_ptr<LoggedProcess> open_viewer(const std::vector<std::string>& options = {}) const;

  XvfbServer x;
  std::optional<MovingWindow> moving;
  NetworkNamespace host_ns;
  NetworkNamespace viewer_ns;
  VethLink link;

 private:
  std::unique_ptr<LoggedProcess> stun_;
};

// The program and one viewer of its page (`viewer_options` as for open_viewer), once the host
// calls the viewer connected; or what went wrong, with their output.
struct HostAndViewer {
  std::unique_ptr<LoggedProcess> host;
  std::unique_ptr<LoggedProcess> viewer;
};
Result<HostAndViewer> start_connected_viewer(const DirectLan& lan, const std::vector<std::string>& viewer_options);

// Where the viewer's UDP appears to come from once behind its NAT.
inline constexpr const char* kViewerNatAddress = "10.77.0.4";
// Puts the viewer behind a NAT: its UDP leaves from kViewerNatAddress (from a port of `ports`,
// e.g. "20000-20099", when given), and only what answers it comes back in: checks sent straight to
// the address the browser offered do not reach it. Called again it replaces the mapping rule;
// flows keep their mapping until the viewer's conntrack table is flushed.
void put_viewer_behind_nat(const DirectLan& lan, const std::string& ports = "");

// One POST /offer with `body` on a fresh connection from `source`, an address of the viewer
// namespace (call it from inside that namespace); the reply's status code, or 0 when there was none.
int post_offer(const std::string& source, const std::string& body);

// The last report line of a direct_viewer.mjs process (or of its output so far), and its decoded
// frame count (-1 if none).
nlohmann::json last_report(const LoggedProcess& viewer);
nlohmann::json last_report_in(const std::string& out);
int frames_of(const LoggedProcess& viewer);
// Waits until the viewer reports at least `frames` decoded frames; false after `timeout`.
bool wait_for_frames(LoggedProcess& viewer, int frames, std::chrono::milliseconds timeout);
// The overlay's text in the viewer's last report (empty if none).
std::string overlay_of(const LoggedProcess& viewer);
// Every picture that a viewer opened with --presented-frames reported as presented, in order:
// [wall-clock ms when presented, red, green, blue of the picture's centre, ms when received].
std::vector<nlohmann::json> presented_entries(const LoggedProcess& viewer);
// Now on the wall clock, in ms, as presented_entries count.
inline double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Waits, checking every 250 ms (twice per viewer report), until `done` holds; false after `timeout`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return true;
}


}  // namespace vt::test
