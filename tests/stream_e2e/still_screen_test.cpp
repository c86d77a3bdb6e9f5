// A detailed 1280x720 screen that stands still (a menu, a paused game), streamed by the real
// program at its default bitrate in direct mode to real Chromium: the viewer gets the picture at
// full quality and then next to nothing. A browser that receives no picture for about three seconds
// asks for a key frame, and answering each such request with a full key frame cost a viewer
// 0.9 Mbit/s for a screen that does not move.
#include <openssl/evp.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

#include "direct_lan.h"
#include "udp_sniffer.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Fills the window with grey 2x2 blocks of random shades, detail about as fine as small text all
// over the screen (grey, so that the whole detail is in the luma); returns the picture's luma.
std::vector<double> draw_detail(X11TestWindow& window) {
  std::mt19937 rng(7);
  constexpr int kBlock = 2;
  std::vector<std::uint8_t> shades(std::size_t{kWidth / kBlock} * (kHeight / kBlock));
  for (auto& shade : shades) shade = static_cast<std::uint8_t>(rng() & 0xF0);
  std::vector<std::uint8_t> bgrx(std::size_t{kWidth} * kHeight * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* pixel = bgrx.data() + (std::size_t{static_cast<unsigned>(y)} * kWidth + x) * 4;
      pixel[0] = pixel[1] = pixel[2] = shades[std::size_t{static_cast<unsigned>(y / kBlock)} * (kWidth / kBlock) + x / kBlock];
    }
  // Drawn into a pixmap that becomes the window's background, so that the server keeps the picture
  // through any exposure.
  xcb_connection_t* c = window.connection().raw();
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, 24, pixmap, window.id(), kWidth, kHeight);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  constexpr int kRowsPerRequest = 16;  // within the core protocol's request size
  for (int y = 0; y < kHeight; y += kRowsPerRequest) {
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, kWidth, kRowsPerRequest, 0, static_cast<std::int16_t>(y),
                  0, 24, kWidth * kRowsPerRequest * 4, bgrx.data() + std::size_t{static_cast<unsigned>(y)} * kWidth * 4);
  }
  xcb_change_window_attributes(c, window.id(), XCB_CW_BACK_PIXMAP, &pixmap);
  xcb_clear_area(c, 0, window.id(), 0, 0, 0, 0);
  xcb_free_gc(c, gc);
  xcb_free_pixmap(c, pixmap);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server drew it
  std::vector<double> luma;
  for (std::size_t i = 0; i < bgrx.size(); i += 4) luma.push_back(bgrx[i]);
  return luma;
}

// Every UDP payload byte the host sends into the viewer's namespace, counted as it arrives.
class WireBytes {
 public:
  explicit WireBytes(const NetworkNamespace& ns) : sniffer_(ns) {
    reader_ = std::thread([this] {
      while (!stop_)
        if (auto d = sniffer_.next(100ms); d && d->from.ip == kHostAddress) bytes_ += d->payload.size();
    });
  }
  ~WireBytes() {
    stop_ = true;
    reader_.join();
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  UdpSniffer sniffer_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread reader_;
};

// PSNR in dB of the picture the viewer shows now (asked for with SIGUSR2) against `source`.
double shown_psnr(LoggedProcess& viewer, const std::vector<double>& source) {
  const std::size_t before = viewer.output().size();
  EXPECT_EQ(::kill(viewer.pid(), SIGUSR2), 0);
  std::string line;
  EXPECT_TRUE(viewer.wait_for_output_where(
      [&](const std::string& out) {
        const auto at = out.find("{\"snapshot\"", before);
        const auto end = at == std::string::npos ? at : out.find('\n', at);
        if (end == std::string::npos) return false;
        line = out.substr(at, end - at);
        return true;
      },
      30s));
  auto report = nlohmann::json::parse(line, nullptr, false);  // not const: [] on a missing key gives null
  if (!report.is_object() || !report["snapshot"].is_object() || !report["snapshot"]["luma"].is_string()) {
    ADD_FAILURE() << "no snapshot: " << line.substr(0, 200);
    return 0;
  }
  const auto& snapshot = report["snapshot"];
  EXPECT_EQ(snapshot["width"], kWidth);
  EXPECT_EQ(snapshot["height"], kHeight);
  const std::string text = snapshot["luma"];
  std::vector<std::uint8_t> luma(text.size() / 4 * 3 + 3);
  const int decoded =
      EVP_DecodeBlock(luma.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (decoded < static_cast<int>(source.size())) {
    ADD_FAILURE() << "a snapshot of " << decoded << " bytes";
    return 0;
  }
  double squared_error = 0;
  for (std::size_t i = 0; i < source.size(); ++i) squared_error += std::pow(luma[i] - source[i], 2);
  return 10 * std::log10(255.0 * 255.0 / std::max(squared_error / static_cast<double>(source.size()), 1e-9));
}

TEST(DirectMode, AStillDetailedScreenCostsAViewerNextToNothingAndKeepsItsQuality) {
  DirectLan lan("still", false, {kWidth, kHeight, 24});
  X11TestWindow screen(lan.x.display(), kWidth, kHeight, "still");
  const auto source = draw_detail(screen);
  WireBytes wire(lan.viewer_ns);
  auto host = lan.start_host({}, {"--bitrate", "20000000"});
  ASSERT_TRUE(host->wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s))
      << host->output();

  const std::uint64_t before_viewer = wire.bytes();
  auto viewer = lan.open_viewer();
  ASSERT_TRUE(viewer->wait_for_output(fmt::format("\"width\":{},\"height\":{}", kWidth, kHeight), 60s))
      << viewer->output() << host->output();
  const auto first_shown = Clock::now();
  const double first_psnr = shown_psnr(*viewer, source);
  std::this_thread::sleep_until(first_shown + 30s);
  const double bytes = static_cast<double>(wire.bytes() - before_viewer);
  const double late_psnr = shown_psnr(*viewer, source);

  // From the offer to 30 s after the first picture, the first key frame included.
  const double mbps = bytes * 8 / 30 / 1e6;
  std::istringstream lines(host->output());
  int key_frames = 0;
  for (std::string line; std::getline(lines, line);) key_frames += line.find("force_idr=true") != std::string::npos;
  std::printf("still 1280x720 screen at 20 Mbps: %.0f bytes to the viewer in 30 s (%.3f Mbit/s), %d forced key "
              "frames logged; shown picture %.2f dB at first, %.2f dB after 30 s\n",
              bytes, mbps, key_frames, first_psnr, late_psnr);
  EXPECT_LE(mbps, 0.25) << host->output();
  EXPECT_GE(first_psnr, 25.0) << "the viewer shows the screen";
  EXPECT_GE(late_psnr, first_psnr - 0.5);
}

}  // namespace
}  // namespace vt::test
