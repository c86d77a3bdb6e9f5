// Listing monitors and windows and their thumbnails against a private Xvfb server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "capture/target_enumeration.h"
#include "capture/thumbnails.h"
#include "capture/window_title.h"
#include "platform/x11_properties.h"
#include "png_reader.h"
#include "test_paths.h"
#include "ui_shell/target_commands.h"
#include "x11_test_window.h"
#include "xvfb.h"

namespace vt::capture {
namespace {

using platform::X11Connection;
using test::X11TestWindow;
using test::XvfbServer;

// Makes the routines under test, which use $DISPLAY, talk to this test's server.
void use_display(const XvfbServer& server) { ::setenv("DISPLAY", server.display().c_str(), 1); }

// Packs the RGBA bytes of one pixel as 0xRRGGBBAA. `y` is widened to `size_t` before the multiply
// so that row times width cannot wrap in 32 bits.
std::uint32_t pixel_at(const DecodedPng& png, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &png.rgba[(std::size_t{y} * png.width + x) * 4];
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// On failure this records the error and returns an empty image, so later size checks fail instead
// of reading through an empty result. PNG colour type 6 is truecolour with alpha, which
// `pixel_at`'s four bytes per pixel rely on.
DecodedPng decoded(const Result<std::vector<std::uint8_t>>& png) {
  EXPECT_TRUE(png) << (png ? "" : png.error().alternate());
  if (!png) return {};
  auto image = decode_png(*png);
  EXPECT_TRUE(image);
  EXPECT_EQ(image->colour_type, 6);
  return image.value_or(DecodedPng{});
}

// The server has two X screens. Each is listed as its own adapter with a single output 0, which is
// why the adapter indices go 0, 1 and both output indices are 0.
TEST(MonitorTargets, EveryScreenAndMonitorIsListedAndThumbnailed) {
  XvfbServer server({1920, 1080}, {{276, 100}});
  use_display(server);
  // Red on the left half of screen 0 and blue on the right; no window manager moves them.
  X11TestWindow left(server.display(), 960, 1080, "left", 0, 0);
  X11TestWindow right(server.display(), 960, 1080, "right", 960, 0);
  left.fill(0xff0000);
  right.fill(0x0000ff);

  auto outputs = enumerate_dxgi_outputs();
  ASSERT_TRUE(outputs) << outputs.error().alternate();
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].adapter_index, 0u);
  EXPECT_EQ((*outputs)[0].output_index, 0u);
  EXPECT_EQ((*outputs)[1].adapter_index, 1u);
  EXPECT_EQ((*outputs)[1].output_index, 0u);
  EXPECT_FALSE((*outputs)[0].output_name.empty());
  EXPECT_NE((*outputs)[0].adapter_name.find("screen 0"), std::string::npos);
  EXPECT_NE((*outputs)[1].adapter_name.find("screen 1"), std::string::npos);

  // 1920x1080 scaled to a longest edge of 240 gives 240x135.
  const DecodedPng screen0 = decoded(monitor_thumbnail_gdi(0, 0, 240));
  ASSERT_EQ(screen0.width, 240u);
  ASSERT_EQ(screen0.height, 135u);
  EXPECT_EQ(pixel_at(screen0, 10, 60), 0xff0000ffu);
  EXPECT_EQ(pixel_at(screen0, 230, 60), 0x0000ffffu);
  // 1920 -> 240 is exactly 8:1, so the halves meet between columns 119 and 120.
  EXPECT_EQ(pixel_at(screen0, 119, 60), 0xff0000ffu);
  EXPECT_EQ(pixel_at(screen0, 120, 60), 0x0000ffffu);

  const DecodedPng screen1 = decoded(monitor_thumbnail_gdi(1, 0, 240));
  // Screen 1 is built from the extra `{276, 100}` entry. Its thumbnail still fits within the 240
  // edge.
  EXPECT_EQ(screen1.width, 239u);
  EXPECT_EQ(screen1.height, 86u);

  // A longest edge of 1 still gives a 1x1 image, not an empty one.
  const DecodedPng small = decoded(monitor_thumbnail_gdi(1, 0, 1));
  EXPECT_EQ(small.width, 1u);
  EXPECT_EQ(small.height, 1u);
}

TEST(MonitorTargets, TwoMonitorsOfOneScreenShareTheAdapterName) {
  XvfbServer server({1920, 1080});
  use_display(server);
  // A second monitor on the right half of the one screen, as RandR 1.5 allows.
  const auto added = test::run_command("xrandr --display " + server.display() +
                                       " --setmonitor LEFT-1 960/254x1080/286+960+0 none");
  ASSERT_EQ(added.exit_status, 0) << added.err;

  auto outputs = enumerate_dxgi_outputs();
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 2u);
  // Both monitors lie on screen 0, so they share its adapter name and are told apart only by
  // `output_index`.
  EXPECT_EQ((*outputs)[0].adapter_name, (*outputs)[1].adapter_name);
  EXPECT_EQ((*outputs)[0].output_index, 0u);
  EXPECT_EQ((*outputs)[1].output_index, 1u);
  const auto named = std::find_if(outputs->begin(), outputs->end(),
                                  [](const DxgiOutputInfo& o) { return o.output_name == "LEFT-1"; });
  ASSERT_NE(named, outputs->end());
  // The named monitor is looked up by name rather than by position, and its `output_index` is then
  // used as the thumbnail address.
  const DecodedPng half_thumb = decoded(monitor_thumbnail_gdi(0, named->output_index, 240));
  EXPECT_EQ(half_thumb.width, 213u);  // 960 x 1080 -> 240 / 1080 * 960
  EXPECT_EQ(half_thumb.height, 240u);
}

TEST(MonitorTargets, MissingAddressesAndDisplaysAreErrors) {
  XvfbServer server({640, 480});
  use_display(server);
  // The server has only screen 0, so screen 1 is an error. Screen 0 has only one monitor, so
  // output 5 is an error too.
  EXPECT_FALSE(monitor_thumbnail_gdi(1, 0, 240));
  EXPECT_FALSE(monitor_thumbnail_gdi(0, 5, 240));
  ::setenv("DISPLAY", ":99999", 1);
  EXPECT_FALSE(enumerate_dxgi_outputs());
  EXPECT_FALSE(monitor_thumbnail_gdi(0, 0, 240));
  EXPECT_TRUE(enumerate_windows().empty());
}

// Windows under openbox, which keeps _NET_CLIENT_LIST.
class WindowTargets : public ::testing::Test {
 protected:
  // The manager is started before DISPLAY is switched and before this connection opens, so every
  // helper below talks to a managed server.
  void SetUp() override {
    server_.start_window_manager();
    use_display(server_);
    auto conn = X11Connection::open(server_.display());
    ASSERT_TRUE(conn);
    conn_.emplace(std::move(*conn));
  }

  // Interns a single atom. `value()` makes a failed intern fail the test instead of returning a
  // bad atom.
  xcb_atom_t atom(const char* name) {
    const char* const names[] = {name};
    return platform::intern_atoms(*conn_, names).value().front();
  }

  void set_atoms(xcb_window_t window, const char* property, std::vector<const char*> values) {
    std::vector<xcb_atom_t> atoms;
    for (const char* v : values) atoms.push_back(atom(v));
    xcb_change_property(conn_->raw(), XCB_PROP_MODE_REPLACE, window, atom(property), XCB_ATOM_ATOM,
                        32, static_cast<std::uint32_t>(atoms.size()), atoms.data());
    // The sync makes sure the property is on the server before the caller maps the window and the
    // manager reads it.
    ASSERT_TRUE(conn_->sync());
  }

  // A window that carries `setup`'s properties before the window manager manages it.
  template <class Setup>
  std::unique_ptr<X11TestWindow> window_with(const std::string& title, Setup setup) {
    auto window = std::make_unique<X11TestWindow>(server_.display(), 200, 100, title);
    // The window is taken out of management first, because the manager clears EWMH state when it
    // releases a window. Setting properties before that clearing finished could lose them.
    window->unmap();
    // The manager clears the window's EWMH state when it lets the window go.
    wait_until_client_list(window->id(), false);
    setup(*window);
    window->map();
    wait_until_client_list(window->id(), true);
    return window;
  }

  // Polls the root's `_NET_CLIENT_LIST` until `window`'s membership equals `listed`. The wait is
  // bounded by a five-second deadline.
  void wait_until_client_list(xcb_window_t window, bool listed) {
    const xcb_window_t root = conn_->screen(0)->root;
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // PropertyChange is selected before the first read, so a change between the read and
    // `wait_event` still wakes the loop.
    xcb_change_window_attributes(conn_->raw(), root, XCB_CW_EVENT_MASK, &mask);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      platform::PropertyRequest request(*conn_, root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
      const auto list = request.take(*conn_).value().items32();
      if ((std::find(list.begin(), list.end(), window) != list.end()) == listed) return;
      auto event = conn_->wait_event(deadline);
      // An empty event here means the deadline passed without any property change on the root.
      ASSERT_TRUE(event && *event) << "_NET_CLIENT_LIST never changed for the window";
    }
  }

  // A request to the window manager about a managed window, as a pager or taskbar sends it.
  void send_to_manager(xcb_window_t window, const char* type, std::uint32_t data0, std::uint32_t data1) {
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // This selects property changes on the target window, so `wait_for_item`'s `wait_event` wakes
    // when the manager updates it.
    xcb_change_window_attributes(conn_->raw(), window, XCB_CW_EVENT_MASK, &mask);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom(type);
    message.data.data32[0] = data0;
    message.data.data32[1] = data1;
    // Client messages to the manager go to the root with both substructure masks and propagation
    // off, as EWMH requires.
    xcb_send_event(conn_->raw(), 0, conn_->screen(0)->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
  }

  // Waits until the window's format-32 property `property` holds `value` as its item `at`
  // (any position when `at` is negative).
  void wait_for_item(xcb_window_t window, const char* property, xcb_atom_t type, std::uint32_t value,
                     int at = -1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      platform::PropertyRequest request(*conn_, window, atom(property), type);
      const auto items = request.take(*conn_).value().items32();
      // With a non-negative `at`, the size check comes before indexing, so a short list counts as
      // not found.
      const bool found = at < 0 ? std::find(items.begin(), items.end(), value) != items.end()
                                : items.size() > static_cast<std::size_t>(at) && items[at] == value;
      if (found) return;
      auto event = conn_->wait_event(deadline);
      ASSERT_TRUE(event && *event) << property << " never got the value";
    }
  }

  void add_state(xcb_window_t window, const char* state) {
    // In `_NET_WM_STATE` requests, data0 of 1 means add. The wait then confirms the manager really
    // stored the state.
    send_to_manager(window, "_NET_WM_STATE", 1 /* add */, atom(state));
    wait_for_item(window, "_NET_WM_STATE", XCB_ATOM_ATOM, atom(state));
  }

  void minimise(xcb_window_t window) {
    send_to_manager(window, "WM_CHANGE_STATE", 3 /* IconicState */, 0);
    // 3 is IconicState. The manager is treated as done once item 0 of `WM_STATE` reads 3.
    wait_for_item(window, "WM_STATE", atom("WM_STATE"), 3, 0);
  }

  std::vector<std::string> listed_titles() {
    std::vector<std::string> titles;
    for (const auto& entry : enumerate_windows()) titles.push_back(entry.title);
    return titles;
  }

  XvfbServer server_;
  std::optional<X11Connection> conn_;
};

// Expected outcomes: a utility-only window, a skip-taskbar window, a transient dialog, an empty
// title, a minimised window and an unmapped window are all dropped. A window with a utility type
// that also carries the normal type is kept.
TEST_F(WindowTargets, OnlyApplicationWindowsAreListedInClientListOrder) {
  auto first = window_with("First app", [](X11TestWindow&) {});
  auto tool = window_with("Palette", [&](X11TestWindow& w) {
    set_atoms(w.id(), "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_UTILITY"});
  });
  auto tool_app = window_with("Tool marked as app", [&](X11TestWindow& w) {
    set_atoms(w.id(), "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_NORMAL"});
  });
  auto skip = window_with("Not on the taskbar", [](X11TestWindow&) {});
  // The skip-taskbar state is added after mapping, through the manager, because the manager would
  // clear a state set before management.
  add_state(skip->id(), "_NET_WM_STATE_SKIP_TASKBAR");
  auto dialog = window_with("Owned dialog", [&](X11TestWindow& w) {
    const xcb_window_t owner = first->id();
    xcb_change_property(conn_->raw(), XCB_PROP_MODE_REPLACE, w.id(), XCB_ATOM_WM_TRANSIENT_FOR,
                        XCB_ATOM_WINDOW, 32, 1, &owner);
    ASSERT_TRUE(conn_->sync());
  });
  auto untitled = window_with("", [](X11TestWindow&) {});
  // Its `_NET_WM_NAME` must win over the plain title "ignored". The trailing invalid byte must
  // come back as a replacement sequence.
  auto unicode = window_with("ignored", [&](X11TestWindow& w) {
    const std::string title = "\xE6\x97\xA5\xE6\x9C\xAC \xFF";
    xcb_change_property(conn_->raw(), XCB_PROP_MODE_REPLACE, w.id(), atom("_NET_WM_NAME"),
                        atom("UTF8_STRING"), 8, static_cast<std::uint32_t>(title.size()), title.data());
    ASSERT_TRUE(conn_->sync());
  });
  auto last = window_with("Last app", [](X11TestWindow&) {});
  auto minimised = window_with("Minimised", [](X11TestWindow&) {});
  minimise(minimised->id());
  auto withdrawn = window_with("Withdrawn", [](X11TestWindow&) {});
  // Unmapping takes the window out of the client list, so it is absent even though it still
  // exists.
  withdrawn->unmap();

  EXPECT_EQ(listed_titles(), (std::vector<std::string>{"First app", "Tool marked as app",
                                                        "\xE6\x97\xA5\xE6\x9C\xAC \xEF\xBF\xBD",
                                                        "Last app"}));
  const auto entries = enumerate_windows();
  ASSERT_FALSE(entries.empty());
  // The front entry is the first window created, which confirms that order follows
  // `_NET_CLIENT_LIST`.
  EXPECT_EQ(entries.front().hwnd, first->handle());
}

// The peak resident size of this process so far, in KiB.
long peak_rss_kib() {
  // VmHWM is the peak resident set size in KiB. The function returns -1 when the line is missing
  // or unreadable.
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "VmHWM:" && status >> value) return value;
    // Skips the rest of each line not used, so the next `>>` reads the next key.
    status.ignore(1 << 16, '\n');
  }
  return value;
}

// Parsed from the child's report, which is its seconds, its peak growth in KiB, then the JSON
// text.
struct MeasuredListing {
  nlohmann::json answer;
  double seconds = 0;
  // The rise in VmHWM across the one listing call, measured after the peak was reset.
  long peak_growth_kib = 0;
};

// One list_window_targets as the page calls it, run in a child process whose peak resident size is
// reset first, so that only what the listing itself held counts.
MeasuredListing measure_window_listing() {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  // The listing runs in a forked child, so the parent's earlier allocations cannot set the
  // measured peak.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Writing 5 to clear_refs resets the process's peak resident size on Linux, so `before` starts
    // from current use.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peak_rss_kib();
    const auto start = std::chrono::steady_clock::now();
    const auto answer = ui_shell::list_window_targets();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // A failed listing is written as `null`, which parses to a non-array and fails the callers'
    // `is_array` checks.
    const std::string report = fmt::format("{} {} {}", took.count(), peak_rss_kib() - before,
                                           answer ? *answer : std::string("null"));
    for (std::size_t at = 0; at < report.size();) {
      const ssize_t n = ::write(pipe_fds[1], report.data() + at, report.size() - at);
      // `_exit` is used instead of `exit`, so the child skips the exit handlers and destructors it
      // shares with the parent's test framework.
      if (n <= 0) ::_exit(1);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  MeasuredListing measured;
  std::istringstream in(report);
  in >> measured.seconds >> measured.peak_growth_kib;
  // Parsing with exceptions off gives a discarded value on bad JSON instead of throwing.
  measured.answer = nlohmann::json::parse(in, nullptr, false);
  return measured;
}

// Without a window manager the test itself keeps _NET_CLIENT_LIST, as any client may.
void set_client_list(const XvfbServer& server, const std::vector<xcb_window_t>& windows) {
  auto conn = X11Connection::open(server.display()).value();
  const char* const names[] = {"_NET_CLIENT_LIST"};
  const xcb_atom_t list = platform::intern_atoms(conn, names).value().front();
  // The property is replaced whole, so each call sets the complete list in the given order,
  // duplicates included.
  xcb_change_property(conn.raw(), XCB_PROP_MODE_REPLACE, conn.screen(0)->root, list,
                      XCB_ATOM_WINDOW, 32, static_cast<std::uint32_t>(windows.size()),
                      windows.data());
  ASSERT_TRUE(conn.sync());
}

// Any client may give its window a title of many megabytes. Listing six windows whose titles are
// 16 MB of bytes that are not UTF-8 costs little time and memory, and their titles arrive cut.
TEST(HostileWindows, HugeBrokenTitlesAreReadAndListedOnlyInPart) {
  XvfbServer server({640, 480});
  use_display(server);
  std::vector<std::unique_ptr<X11TestWindow>> windows;
  std::vector<xcb_window_t> ids;
  {
    // The block frees the 16 MiB title before the fork. All six windows carry the same bytes, none
    // of which is valid UTF-8.
    const std::string title(16u << 20, '\xFF');
    for (int i = 0; i < 6; ++i) {
      windows.push_back(std::make_unique<X11TestWindow>(server.display(), 60, 40, title));
      ids.push_back(windows.back()->id());
    }
  }
  set_client_list(server, ids);

  const MeasuredListing listing = measure_window_listing();
  // Both limits hold for six 16 MiB titles only if each title is read in part and not in full.
  EXPECT_LT(listing.seconds, 1.0);
  EXPECT_LT(listing.peak_growth_kib, 20 * 1024);
  ASSERT_TRUE(listing.answer.is_array());
  ASSERT_EQ(listing.answer.size(), 6u);
  std::string cut;
  // Each of the `kTitleDisplayLength` characters is a replacement, and the ellipsis marks that the
  // property held more than was read.
  for (std::size_t i = 0; i < kTitleDisplayLength; ++i) cut += "\xEF\xBF\xBD";
  cut += "\xE2\x80\xA6";
  for (const auto& target : listing.answer) {
    const auto title = target["title"].get<std::string>();
    EXPECT_TRUE(title == cut) << "a title of " << title.size() << " bytes";
  }
}

// Any client can write the client list. 200,000 entries cycling over six windows give each window
// once, in the order of its first listing; a list of more distinct windows than are looked at gives
// only the first of them.
TEST(HostileWindows, AHugeClientListGivesEachWindowOnceAndOnlyItsBeginning) {
  XvfbServer server({640, 480});
  use_display(server);
  std::vector<std::unique_ptr<X11TestWindow>> windows;
  std::vector<xcb_window_t> ids;
  for (int i = 0; i < 6; ++i) {
    windows.push_back(std::make_unique<X11TestWindow>(server.display(), 60, 40, "Game " + std::to_string(i)));
    ids.push_back(windows.back()->id());
  }
  std::vector<xcb_window_t> cycling;
  // The index (i*5+3) mod 6 gives 3, 2, 1, 0, 5, 4 for i = 0..5 and then repeats. The first
  // appearances therefore set the expected order below.
  for (std::size_t i = 0; cycling.size() < 200000; ++i) cycling.push_back(ids[(i * 5 + 3) % ids.size()]);
  set_client_list(server, cycling);

  MeasuredListing listing = measure_window_listing();
  EXPECT_LT(listing.seconds, 1.0);
  EXPECT_LT(listing.peak_growth_kib, 20 * 1024);
  ASSERT_TRUE(listing.answer.is_array());
  std::vector<std::string> titles;
  for (const auto& target : listing.answer) titles.push_back(target["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Game 3", "Game 2", "Game 1", "Game 0", "Game 5", "Game 4"}));

  // 1,024 ids of windows that do not exist (each looked at, none listed), then a real one.
  std::vector<xcb_window_t> beyond;
  // These ids are meant to name no window on the fresh server.
  for (xcb_window_t id = 0x7F000000; beyond.size() < 1024; ++id) beyond.push_back(id);
  beyond.push_back(ids[0]);
  set_client_list(server, beyond);
  listing = measure_window_listing();
  ASSERT_TRUE(listing.answer.is_array());
  // With 1,024 unusable entries first, the real window at position 1,025 is never reached, so at
  // most 1,024 entries are looked at.
  EXPECT_TRUE(listing.answer.empty()) << listing.answer.dump();
  // Dropping one unusable entry moves the real window to position 1,024, within the limit, so it
  // is listed.
  beyond.erase(beyond.begin());
  set_client_list(server, beyond);
  listing = measure_window_listing();
  ASSERT_TRUE(listing.answer.is_array());
  EXPECT_EQ(listing.answer.size(), 1u) << listing.answer.dump();
}

// Without a window manager: openbox gives windows without an icon its own default one.
TEST(WindowIcons, IconsBecomeSquareThumbnailsWithinTheEdgeRule) {
  // No window manager runs here. A manager could give icon-less windows a default icon and break
  // the "no icon" case.
  XvfbServer server({640, 480});
  use_display(server);
  auto window_with = [&](const std::string& title, auto setup) {
    auto window = std::make_unique<X11TestWindow>(server.display(), 100, 100, title);
    setup(*window);
    return window;
  };
  auto make_icon = [](std::uint32_t side, std::uint32_t argb) {
    return std::vector<std::uint32_t>(std::size_t{side} * side, argb);
  };
  // Icon pixels are ARGB words. The thumbnails are read back as RGBA, so 0xff00ff00 is expected as
  // 0x00ff00ff.
  auto medium = window_with("Medium icon", [&](X11TestWindow& w) { w.set_icon(48, 48, make_icon(48, 0xff00ff00)); });
  auto large = window_with("Large icon", [&](X11TestWindow& w) { w.set_icon(256, 256, make_icon(256, 0x80ff0000)); });
  auto tiny = window_with("Tiny icon", [&](X11TestWindow& w) { w.set_icon(8, 8, make_icon(8, 0xff0000ff)); });
  auto none = window_with("No icon", [](X11TestWindow&) {});

  const DecodedPng m = decoded(window_icon_thumbnail(medium->handle(), 240));
  EXPECT_EQ(m.width, 48u);
  EXPECT_EQ(m.height, 48u);
  EXPECT_EQ(pixel_at(m, 20, 20), 0x00ff00ffu);
  const DecodedPng l = decoded(window_icon_thumbnail(large->handle(), 240));
  // A 256-pixel icon is cut down to the 240 edge, while the 48-pixel one above is kept at 48.
  EXPECT_EQ(l.width, 240u);
  EXPECT_EQ(pixel_at(l, 100, 100), 0xff000080u) << "alpha is kept as the icon has it";
  const DecodedPng t = decoded(window_icon_thumbnail(tiny->handle(), 240));
  // The 8-pixel icon comes back at 16, so small icons are enlarged to that edge.
  EXPECT_EQ(t.width, 16u);
  EXPECT_EQ(pixel_at(t, 15, 15), 0x0000ffffu);

  auto no_icon = window_icon_thumbnail(none->handle(), 240);
  ASSERT_FALSE(no_icon);
  EXPECT_EQ(no_icon.error().message(), "window has no icon");
  const std::int64_t gone = tiny->handle();
  tiny->close();
  // A closed window, 0, a negative handle and one beyond 32 bits all get the same "no icon"
  // message, not separate errors.
  for (const std::int64_t handle : {gone, std::int64_t{0}, std::int64_t{-5}, std::int64_t{1} << 40}) {
    auto result = window_icon_thumbnail(handle, 240);
    ASSERT_FALSE(result) << handle;
    EXPECT_EQ(result.error().message(), "window has no icon") << handle;
  }

  // Through the data URL the page receives.
  auto url = png_data_url(window_icon_thumbnail(medium->handle(), 240).value());
  auto png = png_from_data_url(url);
  ASSERT_TRUE(png);
  EXPECT_EQ(decode_png(*png)->width, 48u);
}

// Format-32 items of a property as the server returned it; an empty property has no buffer at all.
TEST(PropertyValue, ItemsOfEmptyShortAndOtherFormatPropertiesAreNone) {
  platform::PropertyValue value;
  value.type = XCB_ATOM_CARDINAL;
  value.format = 32;
  EXPECT_TRUE(value.items32().empty());
  // Three bytes are less than one 32-bit item, so no item is returned.
  value.bytes = {1, 0, 0};
  EXPECT_TRUE(value.items32().empty());
  // Items are read little-endian, and the ninth byte, which is not a whole item, is dropped.
  value.bytes = {1, 0, 0, 0, 2, 0, 0, 0, 9};
  EXPECT_EQ(value.items32(), (std::vector<std::uint32_t>{1, 2}));
  // A property of format 8 has no 32-bit items, whatever its bytes.
  value.format = 8;
  EXPECT_TRUE(value.items32().empty());
}

// Any X client can put anything into its own _NET_WM_ICON. Absurd shapes, up to the whole 16 MiB
// the host reads, give "window has no icon" (or the next usable image) without work by their
// claimed size; an empty property is no icon either.
TEST(WindowIcons, HostileIconPropertiesAreBounded) {
  XvfbServer server({640, 480});
  use_display(server);
  // Each image is laid out as width, then height, then width*height ARGB pixels. That is the
  // `_NET_WM_ICON` layout the window carries.
  auto icon_values = [](std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint32_t> values = {width, height};
    values.resize(values.size() + std::size_t{width} * height, 0xff336699);
    return values;
  };
  struct Case {
    const char* what;
    std::vector<std::uint32_t> values;
    std::uint32_t edge;  // 0: no icon
  };
  std::vector<Case> cases;
  // Two header items plus 4,194,302 pixels fill exactly `kMaxPropertyBytes`.
  cases.push_back({"1 x 4,194,302: the whole property the host reads",
                   icon_values(1, (platform::kMaxPropertyBytes / 4) - 2), 0});
  // Both 1 x 500,000 and 500,000 x 1 are expected to give no icon.
  cases.push_back({"1 x 500,000", icon_values(1, 500000), 0});
  cases.push_back({"500,000 x 1", icon_values(500000, 1), 0});
  auto absurd_then_good = icon_values(1, 500000);
  const auto good = icon_values(32, 32);
  absurd_then_good.insert(absurd_then_good.end(), good.begin(), good.end());
  // After the unusable first image, the 32x32 image that follows is used.
  cases.push_back({"an absurd image before a good one", absurd_then_good, 32});
  cases.push_back({"empty", {}, 0});
  // A 1024x1024 icon is a usable image and is scaled down to the 240 edge.
  cases.push_back({"1024 x 1024", icon_values(1024, 1024), 240});

  for (const auto& c : cases) {
    X11TestWindow window(server.display(), 50, 50, c.what);
    // Each case gets a fresh window, so an earlier property cannot leak into the next case.
    window.set_icon_values(c.values);
    auto png = window_icon_thumbnail(window.handle(), 240);
    if (c.edge == 0) {
      ASSERT_FALSE(png) << c.what;
      EXPECT_EQ(png.error().message(), "window has no icon") << c.what;
      continue;
    }
    const DecodedPng thumbnail = decoded(png);
    EXPECT_EQ(thumbnail.width, c.edge) << c.what;
    EXPECT_EQ(pixel_at(thumbnail, c.edge / 2, c.edge / 2), 0x336699ffu) << c.what;
  }
}

}  // namespace
}  // namespace vt::capture
