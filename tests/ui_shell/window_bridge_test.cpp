// The real web view under a private X server: the page's bridge, the commands' round trip, the
// status events and the refusal of foreign content.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "evaluate_probe.h"
#include "platform/x11_properties.h"
#include "shell_window.h"
#include "x11_test_window.h"

namespace vt::ui_shell {
namespace {

using nlohmann::json;

TEST_F(ShellWindow, OpensWithItsSettingsAndPolicy) {
  int width = 0, height = 0;
  gtk_window_get_size(shell_->window(), &width, &height);
  EXPECT_EQ(width, 560);
  EXPECT_EQ(height, 760);
  EXPECT_STREQ(gtk_window_get_title(shell_->window()), "Veltrasol");
  EXPECT_NE(gtk_window_get_icon(shell_->window()), nullptr);
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->web_view()), "veltrasol://localhost/index.html");
  // No page operation changes the window.
  run_in_page("window.resizeTo(300, 300); window.moveTo(40, 40); window.close(); return 1;");
  run_in_page("return 2;");  // the web process has handled the requests above by now
  gtk_window_get_size(shell_->window(), &width, &height);
  EXPECT_EQ(width, 560);
  EXPECT_EQ(height, 760);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell_->window())));
  // The page's files are served from the program, fonts included.
  EXPECT_EQ(run_in_page("await document.fonts.ready; return [...document.fonts].some("
                        "(face) => face.status === 'loaded');"),
            "true");
  // ... and images only from there or from data URLs.
  EXPECT_EQ(run_in_page(R"(return await new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective));
      const image = new Image();
      image.src = 'http://127.0.0.1:9/elsewhere.png';
      document.body.append(image);
    });)"),
            "\"img-src\"");
  // The page's policy admits no evaluated script.
  EXPECT_EQ(run_in_page("try { eval('1'); return 'allowed'; } catch (e) { return 'blocked'; }"),
            "\"blocked\"");
}

TEST_F(ShellWindow, PageDrivesARunThroughTheCommands) {
  start_status_pump();
  const auto defaults = json::parse(run_in_page("return await veltrasol.invoke('get_defaults');"));
  EXPECT_EQ(defaults["defaultFps"], 60);
  EXPECT_EQ(defaults["fpsChoices"], json::parse("[60,120,144,165,240]"));

  EXPECT_EQ(run_in_page("try { await veltrasol.invoke('get_default', {}); return 'resolved'; }"
                        " catch (e) { return e; }"),
            "\"Command get_default not found\"");
  EXPECT_EQ(run_in_page("try { await veltrasol.invoke('start_streaming', {}); }"
                        " catch (e) { return e; }"),
            "\"invalid args `settings` for command `start_streaming`: command start_streaming "
            "missing required key settings\"");

  EXPECT_EQ(run_in_page(R"(return await veltrasol.invoke('start_streaming', {settings: {
              captureMode: 'monitor', adapterIndex: 0, outputIndex: 0, windowHwnd: null,
              fps: 30, bitrateMbps: 4, useMesh: false, publicHost: '127.0.0.1'}});)"),
            "null");
  const auto status = json::parse(run_in_page(R"(return await new Promise((resolve) => {
      veltrasol.listen('host-status', (status) => { if (status.running) resolve(status); });
    });)"));
  EXPECT_EQ(status["roomCode"], "(direct)");
  EXPECT_EQ(status["captureWarning"], nullptr);
  EXPECT_EQ(run_in_page("try { await veltrasol.invoke('start_streaming', {settings: "
                        "['monitor', 0, 0, null, 30, 4, false, 'h']}); } catch (e) { return e; }"),
            "\"already streaming\"");
  EXPECT_EQ(run_in_page("return await veltrasol.invoke('stop_streaming');"), "null");
  const auto stopped = json::parse(run_in_page(R"(return await new Promise((resolve) => {
      veltrasol.listen('host-status', (status) => { if (!status.running) resolve(status); });
    });)"));
  EXPECT_EQ(stopped["running"], false);
}

// The window's own page: its start button starts a run with the page's settings, the status events
// turn it into a stop button, and stopping returns it.
TEST_F(ShellWindow, ThePageItselfStartsAndStopsARun) {
  start_status_pump();
  wait_in_page("document.querySelectorAll('#monitor-grid > *').length > 0");
  run_in_page("document.getElementById('start-stop-button').click(); return 1;");
  wait_in_page("document.getElementById('start-stop-button').textContent === 'Stop Streaming'");
  EXPECT_EQ(run_in_page("return document.getElementById('room-code').textContent;"),
            "\"(direct)\"");
  EXPECT_TRUE(app_->lock()->stream_started.has_value());
  run_in_page("document.getElementById('start-stop-button').click(); return 1;");
  wait_in_page("document.getElementById('start-stop-button').textContent === 'Start Streaming'");
  EXPECT_FALSE(app_->lock()->stream_started.has_value());
}

// The window's own page shows the display's monitor and its application windows as cards whose
// pictures are the thumbnails that the commands made (the monitor's screen, the window's icon).
TEST_F(ShellWindow, ThePageShowsMonitorAndWindowCardsWithThumbnails) {
  display_.start_window_manager();
  test::X11TestWindow target(display_.display(), 200, 100, "Shared game");
  target.set_icon(32, 32, std::vector<std::uint32_t>(32 * 32, 0xff20c040));
  loaded_ = false;
  webkit_web_view_reload(shell_->web_view());  // the page lists its targets at start-up
  ASSERT_TRUE(spin_until([&] { return loaded_; }));

  wait_in_page(R"(document.querySelector('#monitor-grid .thumb-image[src^="data:image/png;base64,"]'))");
  wait_in_page(R"([...document.querySelectorAll('#window-grid .thumb-card')].some((card) =>
      card.textContent === 'Shared game' &&
      card.querySelector('img').src.startsWith('data:image/png;base64,')))");
  const auto monitor_label =
      json::parse(run_in_page("return document.querySelector('#monitor-grid .thumb-label').textContent;"));
  EXPECT_NE(monitor_label.get<std::string>().find("screen 0)"), std::string::npos) << monitor_label;
  // The icon arrives at its own size: 32 x 32.
  EXPECT_EQ(run_in_page(R"(const card = [...document.querySelectorAll('#window-grid .thumb-card')]
      .find((c) => c.textContent === 'Shared game');
      const img = card.querySelector('img'); await img.decode();
      return [img.naturalWidth, img.naturalHeight];)"),
            "[32,32]");
}

// A window whose icon property claims an absurd image (the whole 16 MiB the host reads, as one
// column) fails its own thumbnail, which leaves its card empty; the other windows' thumbnails and
// the window go on as before. (No window manager here: openbox would replace such an icon.)
TEST_F(ShellWindow, AHostileWindowIconFailsOnlyItsOwnThumbnail) {
  test::X11TestWindow hostile(display_.display(), 120, 80, "Hostile icon");
  std::vector<std::uint32_t> column = {1, platform::kMaxPropertyBytes / 4 - 2};
  column.resize(platform::kMaxPropertyBytes / 4, 0xffff0000);
  hostile.set_icon_values(column);
  test::X11TestWindow good(display_.display(), 120, 80, "Good icon");
  good.set_icon(32, 32, std::vector<std::uint32_t>(32 * 32, 0xff20c040));

  const auto thumbnail = [&](const test::X11TestWindow& window) {
    return run_in_page("try { return await veltrasol.invoke('capture_window_thumbnail', {hwnd: '" +
                       std::to_string(window.handle()) + "'}); } catch (e) { return {refused: e}; }");
  };
  EXPECT_EQ(json::parse(thumbnail(hostile)), json({{"refused", "window has no icon"}}));
  EXPECT_EQ(json::parse(thumbnail(good)).get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_TRUE(json::parse(run_in_page("return await veltrasol.invoke('get_defaults');")).is_object());
}

TEST_F(ShellWindow, PickersListMonitorsWithThumbnails) {
  const auto monitors =
      json::parse(run_in_page("return await veltrasol.invoke('list_monitor_targets');"));
  ASSERT_TRUE(monitors.is_array());
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors[0]["adapterIndex"], 0);
  const auto thumbnail = json::parse(run_in_page(
      "return await veltrasol.invoke('capture_monitor_thumbnail', {adapterIndex: 0, "
      "outputIndex: 0});"));
  ASSERT_TRUE(thumbnail.is_string());
  EXPECT_EQ(thumbnail.get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  const auto missing = json::parse(run_in_page(
      "try { await veltrasol.invoke('capture_monitor_thumbnail', {adapterIndex: 7, "
      "outputIndex: 0}); return 'answered'; } catch (e) { return e; }"));
  ASSERT_TRUE(missing.is_string());
  EXPECT_NE(missing, "answered");
  EXPECT_TRUE(json::parse(run_in_page("return await veltrasol.invoke('list_window_targets');"))
                  .is_array());
}

TEST_F(ShellWindow, CopiesTextToTheClipboard) {
  EXPECT_EQ(run_in_page("return await veltrasol.invoke('copy_to_clipboard', "
                        "{text: 'ROOM-42', unused: [1]});"),
            "null");
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "ROOM-42");
  g_free(text);
}

// The status pump emits from a thread of its own. The page is reached only from the GTK thread,
// even when the GTK loop is idle and another thread could run the delivery at once.
TEST_F(ShellWindow, EventsFromAnotherThreadAreDeliveredOnTheGtkThread) {
  run_in_page("window.seen = []; veltrasol.listen('probe', (p) => seen.push(p)); return 1;");
  // The GTK thread is idle (not iterating) while the other thread emits.
  std::thread([&] { EXPECT_TRUE(shell_->emit("probe", "7").has_value()); }).join();
  wait_in_page("seen.length === 1 && seen[0] === 7");
  EXPECT_EQ(test::evaluations_off_thread(std::this_thread::get_id()), 0u)
      << "the web view was used off the GTK thread";
}

// Events still queued when the window goes away are dropped, not delivered to a freed view.
TEST_F(ShellWindow, EventsQueuedForAClosedWindowAreDropped) {
  std::thread([&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(shell_->emit("probe", std::to_string(i)).has_value());
  }).join();
  *emit_target_->lock() = nullptr;
  shell_.reset();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  spin_until([&] { return std::chrono::steady_clock::now() >= until; });
}

TEST_F(ShellWindow, ForeignContentCannotInvokeCommands) {
  loaded_ = false;
  webkit_web_view_load_html(shell_->web_view(), "<p>elsewhere</p>", "http://127.0.0.1:9/");
  ASSERT_TRUE(spin_until([&] { return loaded_; }));
  const std::string answer = run_in_page(
      "try { await window.webkit.messageHandlers.veltrasol.postMessage("
      "{command: 'get_defaults', args: {}}); return 'answered'; }"
      " catch (e) { return String(e.message || e); }");
  EXPECT_NE(answer.find("not allowed"), std::string::npos) << answer;
}

}  // namespace
}  // namespace vt::ui_shell
