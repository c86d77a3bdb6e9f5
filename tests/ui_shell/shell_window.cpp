/*
 * Builds a window test fixture with a private display, a scratch home, the program's web-view
 * shell and an app state whose run is idle_run, then spins the GTK loop until the page has loaded.
 * The helpers drive the page through WebKit's async JavaScript calls and pump the GTK loop with
 * spin_until until each call finishes. They then read pixels back from the X window. Status events
 * reach the shell only through emit_target_, a guarded pointer that the pump's callback shares.
 * TearDown nulls it so that a pump outliving the test stops emitting into a destroyed window.
 */
#include "shell_window.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "ui_shell/app_context.h"
#include "ui_shell/gui.h"
#include "ui_shell/status_pump.h"

namespace vt::ui_shell {

using namespace std::chrono_literals;

// The thread running the coroutine polls the stop flag every millisecond, so it stays busy until
// stop is set. The room code is the value that page tests expect to read back.
boost::asio::awaitable<Status> idle_run(HostConfig, SharedStatus status, StopFlag stop,
                                        PendingTargetSlot) {
  {
    // The status lock is taken in its own scope so it is released before the polling loop.
    // Otherwise readers such as the status pump would block for the whole run.
    auto s = status->lock();
    s->running = true;
    s->room_code = "(direct)";
  }
  while (!stop->load()) std::this_thread::sleep_for(1ms);
  status->lock()->running = false;
  co_return Status{};
}

void ShellWindow::SetUp() {
  // These are set before the shell is created, so GTK connects to the private server and WebKit's
  // data, cache and config go under the scratch home.
  setenv("DISPLAY", display_.display().c_str(), 1);
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
    setenv(name, home_.path().c_str(), 1);
  auto shell = platform::WebViewShell::create(build_app_context(page_files(), shell_resources()));
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  shell_ = std::move(*shell);
  *emit_target_->lock() = shell_.get();
  app_ = new_app_state(HostConfig{}, idle_run);
  shell_->set_command_handler(command_handler_for(app_));
  shell_->open_window();
  // loaded_ is passed by address and set on the GTK thread, where spin_until polls it. Tests that
  // reload reset it to false and wait again.
  g_signal_connect(shell_->web_view(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer loaded) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(loaded) = true;
                   }),
                   &loaded_);
  ASSERT_TRUE(spin_until([&] { return loaded_; }));
}

void ShellWindow::TearDown() { *emit_target_->lock() = nullptr; }

void ShellWindow::spin_once() {
  // Drains every pending event without blocking, then sleeps 2 ms so that spin_until's polling
  // does not spin the CPU.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  usleep(2000);
}

// The callback writes into the stack-local outcome, and spin_until keeps this frame alive until
// done is set. The result is the value's JSON text, "undefined" when it has no JSON form, or
// "script error: " plus the message.
std::string ShellWindow::run_in_page(const std::string& body) {
  struct Outcome {
    bool done = false;
    std::string text;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      shell_->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (value) {
          char* json_text = jsc_value_to_json(value, 0);
          // jsc_value_to_json gives null for a value JSON cannot represent, such as undefined.
          out->text = json_text ? json_text : "undefined";
          g_free(json_text);
          g_object_unref(value);
        } else {
          out->text = std::string("script error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        out->done = true;
      },
      &outcome);
  EXPECT_TRUE(spin_until([&] { return outcome.done; })) << body;
  return outcome.text;
}

// The page retries the condition every 50 ms with setTimeout. The whole wait is bounded by
// run_in_page's 90 s spin.
void ShellWindow::wait_in_page(const std::string& condition) {
  EXPECT_EQ(run_in_page("return await new Promise((resolve) => { const test = () => (" +
                        condition + ") ? resolve(true) : setTimeout(test, 50); test(); });"),
            "true")
      << condition;
}

void ShellWindow::wait_for_paint() {
  // Two animation frames: the second begins only after the first one's paint was committed.
  run_in_page("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
              "return 1;");
  // After the frames, 300 ms of loop iterations pass. gdk_display_sync then waits until the X
  // server has handled every request sent so far, so the next screenshot reads updated pixels.
  const auto until = std::chrono::steady_clock::now() + 300ms;
  spin_until([&] { return std::chrono::steady_clock::now() >= until; });
  gdk_display_sync(gdk_display_get_default());
}

// The pointer is null when the web view has no GdkWindow yet. unique_ptr skips the g_object_unref
// deleter for null.
std::unique_ptr<GdkPixbuf, void (*)(void*)> ShellWindow::screenshot() {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shell_->web_view()));
  GdkPixbuf* pixbuf = nullptr;
  if (window) {
    pixbuf = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                        gdk_window_get_height(window));
  }
  return {pixbuf, g_object_unref};
}

PixelRect ShellWindow::element_rect(const std::string& selector) {
  // The selector is JSON-encoded so that any quotes in it still form a valid JavaScript string
  // literal. Rounding happens in the page, so the values arrive as whole pixels.
  const auto rect = nlohmann::json::parse(run_in_page(
      "const r = document.querySelector(" + nlohmann::json(selector).dump() +
      ").getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round);"));
  return {rect[0], rect[1], rect[2], rect[3]};
}

void ShellWindow::start_status_pump() {
  // The callback captures the shared slot rather than this, so it stays valid after the fixture is
  // gone. While the slot is null it returns a failure instead of touching a window.
  setup_app(AppHandle{app_, [target = emit_target_](std::string_view event, std::string payload) {
                        auto shell = target->lock();
                        if (!*shell) return Status(fail("the window is gone"));
                        return (*shell)->emit(event, std::move(payload));
                      }});
}

}  // namespace vt::ui_shell
