// A private X server for one test (or one test suite): Xvfb on a display number it picks itself
// (-displayfd), so that parallel tests never collide; optionally with openbox as window manager.
//
//   vt::test::XvfbServer x;                       // one 1920x1080x24 screen
//   vt::test::XvfbServer x({1280, 720}, {{800, 600}});  // screen 0 and screen 1
//   x.start_window_manager();                     // when a test needs EWMH (_NET_CLIENT_LIST...)
//   x.set_mode(1280, 720);                        // a mode change, as a game makes one
//   X11Connection::open(x.display());
//
// Everything it started is killed by its destructor (and by the kernel if the test process dies).
// Failures to start throw std::runtime_error.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/x11_connection.h"

namespace vt::test {

struct ScreenSpec {
  int width = 1920;
  int height = 1080;
  int depth = 24;
};

class XvfbServer {
 public:
  explicit XvfbServer(ScreenSpec screen = {}, std::vector<ScreenSpec> extra_screens = {});
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer();

  // ":N"
  const std::string& display() const { return display_; }
  // Starts openbox and returns once it has announced itself (_NET_SUPPORTING_WM_CHECK on the root).
  void start_window_manager();
  // Switches screen 0's monitor to a mode of that size and the screen to the same size, as xrandr
  // --output screen --mode WxH --fb WxH does (adding the mode first if the server lacks it). The
  // server's largest screen is the one it started with.
  void set_mode(int width, int height) const;

 private:
  using Clock = std::chrono::steady_clock;
  void wait_until_managing(platform::X11Connection& conn, Clock::time_point deadline);
  void wait_for_client_list(platform::X11Connection& conn, xcb_atom_t client_list,
                            xcb_window_t window, bool listed, Clock::time_point deadline);

  std::string display_;
  ChildProcess server_;
  ChildProcess window_manager_;
};

}  // namespace vt::test
