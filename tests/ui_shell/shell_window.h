// A fixture for tests of the real window: the program's web-view shell with its own page under a
// private X server, the page's commands wired to a fresh AppState, and helpers that run script in
// the page, spin the GTK loop and read back what the window shows on the X server.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/webview_shell.h"
#include "ui_shell/app_state.h"
#include "window_lookup.h"
#include "xvfb.h"

namespace vt::ui_shell {

// A run that says "running" at once and ends when asked to stop.
boost::asio::awaitable<Status> idle_run(HostConfig, SharedStatus status, StopFlag stop,
                                        PendingTargetSlot);

// An on-screen area in the window's own pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override;
  // The status pump outlives the test's window: it must stop reaching it first.
  void TearDown() override;

  // Runs the GTK loop until the condition holds, at most `limit`.
  template <class Condition>
  bool spin_until(Condition done, std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      spin_once();
      if (done()) return true;
    }
    return false;
  }
  void spin_once();

  // Runs an async function body in the page and gives its result as JSON text.
  std::string run_in_page(const std::string& body);
  // Waits in the page until the expression holds.
  void wait_in_page(const std::string& condition);
  // Waits until the page has painted its current state and the window shows it.
  void wait_for_paint();
  // The window's pixels as the X server holds them (RGB, no alpha); null when unreadable.
  std::unique_ptr<GdkPixbuf, void (*)(void*)> screenshot();
  // The element's border box in window pixels (the web view fills the window).
  PixelRect element_rect(const std::string& selector);

  void start_status_pump();

  test::XvfbServer display_;
  test::ScratchHome home_;
  std::unique_ptr<platform::WebViewShell> shell_;
  SharedAppState app_;
  std::shared_ptr<Guarded<platform::WebViewShell*>> emit_target_ =
      std::make_shared<Guarded<platform::WebViewShell*>>();
  bool loaded_ = false;
};

}  // namespace vt::ui_shell
