// What the real window shows under a private X server: its texts in every script the host writes,
// and the look of what the web view lays out or draws natively.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "glyph_ink.h"
#include "shell_window.h"
#include "ui_shell/payloads.h"
#include "x11_test_window.h"

namespace vt::ui_shell {
namespace {

using nlohmann::json;

std::string status_with_error(const std::string& error) {
  HostStatusDto status;
  status.error = error;
  return to_json(status);
}

class WindowLook : public ShellWindow {
 protected:
  // Shows `error` in the page's error line, enlarged so that glyph shapes are clear, and gives the
  // boxes of its characters from `first` (in UTF-16 units) on.
  std::vector<PixelRect> show_error_line(const std::string& error, std::size_t first) {
    EXPECT_TRUE(shell_->emit("host-status", status_with_error(error)).has_value());
    wait_in_page("document.getElementById('error-text').textContent === " +
                 json("Error: " + error).dump());
    run_in_page("document.getElementById('error-text').style.fontSize = '36px'; return 1;");
    wait_for_paint();
    const auto boxes = json::parse(run_in_page(R"(
        const text = document.getElementById('error-text').firstChild;
        const boxes = [];
        for (let i = )" + std::to_string(first + 7) + R"(; i < text.length; ++i) {
          const range = document.createRange();
          range.setStart(text, i);
          range.setEnd(text, i + 1);
          const r = range.getBoundingClientRect();
          const left = Math.floor(r.left), top = Math.floor(r.top);
          boxes.push([left, top, Math.ceil(r.right) - left, Math.ceil(r.bottom) - top]);
        }
        return boxes;)"));
    std::vector<PixelRect> out;
    for (const auto& box : boxes) out.push_back({box[0], box[1], box[2], box[3]});
    return out;
  }

  std::vector<test::InkMask> glyphs(const std::vector<PixelRect>& boxes) {
    auto shot = screenshot();
    std::vector<test::InkMask> out;
    if (!shot) return out;
    for (const auto& box : boxes) out.push_back(test::ink_in(shot.get(), box));
    return out;
  }
};

// The error and warning lines are Japanese for many failures. Without a font that covers Japanese
// the web view draws nothing (or the same missing-glyph box) in their place.
TEST_F(WindowLook, JapaneseErrorLineIsDrawnWithRealGlyphs) {
  // A code point that no font has: what the window draws for a missing glyph.
  const auto missing = glyphs(show_error_line("\xcd\xb8", 0));  // U+0378, unassigned
  ASSERT_EQ(missing.size(), 1u);

  const std::string line = "backendへの接続に失敗";
  const auto boxes = show_error_line(line, 7);  // the seven Japanese characters
  ASSERT_EQ(boxes.size(), 7u);
  std::vector<test::InkMask> drawn;
  // A late paint only delays the right picture; a missing font never gives it.
  for (int attempt = 0; attempt < 10; ++attempt) {
    drawn = glyphs(boxes);
    const bool all_inked = drawn.size() == boxes.size() &&
                           std::all_of(drawn.begin(), drawn.end(),
                                       [](const test::InkMask& g) { return g.ink_pixels() > 20; });
    if (all_inked) break;
    wait_for_paint();
  }
  ASSERT_EQ(drawn.size(), boxes.size());
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    EXPECT_GT(drawn[i].ink_pixels(), 20u) << "Japanese character " << i << " of \"" << line
                                          << "\" is drawn as a gap";
    if (missing[0].ink_pixels() > 0) {
      EXPECT_LT(test::shape_overlap(drawn[i], missing[0]), 0.8)
          << "Japanese character " << i << " is drawn as the missing-glyph box";
    }
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_LT(test::shape_overlap(drawn[i], drawn[j]), 0.8)
          << "characters " << j << " and " << i << " look the same: missing-glyph boxes";
    }
  }
}

// A grid filled while its row is hidden (the window cards at start-up) must still keep Refresh
// 8 px below its scroll bar when the row is shown.
TEST_F(WindowLook, RefreshSitsBelowTheWindowGridScrollBarAfterSwitchingToWindow) {
  display_.start_window_manager();
  // With the program's own window these are more cards than the control column holds.
  std::vector<std::unique_ptr<test::X11TestWindow>> windows;
  for (int i = 0; i < 4; ++i) {
    windows.push_back(std::make_unique<test::X11TestWindow>(display_.display(), 120, 80,
                                                            "Game " + std::to_string(i)));
    windows.back()->set_icon(32, 32, std::vector<std::uint32_t>(32 * 32, 0xff20c040));
  }
  loaded_ = false;
  webkit_web_view_reload(shell_->web_view());
  ASSERT_TRUE(spin_until([&] { return loaded_; }));
  // Every card and its picture are in place before the row is first shown.
  wait_in_page(R"((() => { const images = [...document.querySelectorAll('#window-grid img')];
      return images.length >= 5 && images.every((i) => i.complete && i.naturalWidth > 0); })())");
  wait_for_paint();

  run_in_page("document.querySelector('#capture-mode-toggle [data-value=window]').click();"
              "return 1;");
  wait_for_paint();
  const auto layout = json::parse(run_in_page(R"(
      const grid = document.getElementById('window-grid');
      const refresh = document.getElementById('refresh-windows');
      return { scrolls: grid.scrollWidth > grid.clientWidth,
               scrollBar: grid.offsetHeight - grid.clientHeight,
               gap: refresh.getBoundingClientRect().top - grid.getBoundingClientRect().bottom };)"));
  EXPECT_EQ(layout["scrolls"], true) << layout;
  EXPECT_EQ(layout["scrollBar"], 6) << layout;
  EXPECT_EQ(layout["gap"], 8) << "Refresh must sit 8 px below the grid and its scroll bar: "
                              << layout;
}

// In Monitor mode nothing reserves the window grid's scroll bar: a monitor grid that does not
// scroll keeps the FPS row 24 px below its cards (8 px under the grid and 16 px under the row).
TEST_F(WindowLook, MonitorCardsSit24PxAboveTheFpsRow) {
  wait_in_page("document.querySelectorAll('#monitor-grid .thumb-card').length > 0");
  wait_for_paint();
  const auto layout = json::parse(run_in_page(R"(
      const grid = document.getElementById('monitor-grid');
      const card = grid.querySelector('.thumb-card');
      const fpsRow = document.getElementById('fps-select').closest('.row');
      return { scrolls: grid.scrollWidth > grid.clientWidth,
               gap: fpsRow.getBoundingClientRect().top - card.getBoundingClientRect().bottom };)"));
  EXPECT_EQ(layout["scrolls"], false) << layout;
  EXPECT_EQ(layout["gap"], 24) << layout;
}

// The metrics line keeps its three spaces between items; HTML would collapse them into one.
TEST_F(WindowLook, MetricsLineShowsThreeSpacesBetweenItems) {
  HostStatusDto status;
  status.running = true;
  status.room_code = "(direct)";
  status.width = 1600;
  status.height = 1000;
  status.measured_fps = 25.2;
  status.current_bitrate_bps = 20000000;
  const std::string line = "Resolution: 1600x1000   FPS: 25.2   Bitrate: 20Mbps";
  ASSERT_TRUE(shell_->emit("host-status", to_json(status)).has_value());
  wait_in_page("document.getElementById('metrics').textContent === " + json(line).dump());
  wait_for_paint();
  // The distance from the end of one item to the start of the next, in character widths of the
  // line's monospace face.
  const auto gaps = json::parse(run_in_page(R"(
      const text = document.getElementById('metrics').firstChild;
      const box = (from, to) => {
        const range = document.createRange();
        range.setStart(text, from);
        range.setEnd(text, to);
        return range.getBoundingClientRect();
      };
      const width = box(0, 1).width;
      const gap = (item) => {
        const at = text.data.indexOf(item);
        return (box(at, at + 1).left - box(at - 4, at - 3).right) / width;
      };
      return [gap('FPS'), gap('Bitrate')];)"));
  ASSERT_EQ(gaps.size(), 2u) << gaps;
  for (const auto& gap : gaps) EXPECT_NEAR(gap.get<double>(), 3.0, 0.1) << gaps;
}

// WebKitGTK draws a native range input without its CSS border: the focus border has to be drawn
// by an element that can carry one.
TEST_F(WindowLook, FocusedBitrateSliderShowsTheAccentBorder) {
  run_in_page("document.getElementById('bitrate-slider').focus(); return 1;");
  wait_in_page("document.activeElement === document.getElementById('bitrate-slider')");
  // The border hugs the slider: a 2 px band just outside the slider's own box.
  const PixelRect slider = element_rect("#bitrate-slider");
  const PixelRect frame{slider.x - 2, slider.y - 2, slider.width + 4, slider.height + 4};
  const test::Rgb accent{0x00, 0x70, 0xd1};
  double share = 0;
  for (int attempt = 0; attempt < 10 && share < 0.9; ++attempt) {
    wait_for_paint();
    auto shot = screenshot();
    ASSERT_TRUE(shot);
    share = test::border_share(shot.get(), frame, 2, accent);
  }
  EXPECT_GE(share, 0.9) << "the 2 px band around the focused slider is not the accent colour";

  run_in_page("document.getElementById('bitrate-slider').blur(); return 1;");
  wait_for_paint();
  auto shot = screenshot();
  ASSERT_TRUE(shot);
  EXPECT_LT(test::border_share(shot.get(), frame, 2, accent), 0.1)
      << "without focus the slider has no accent border";
}

}  // namespace
}  // namespace vt::ui_shell
