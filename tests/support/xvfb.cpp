#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/x11_connection.h"
#include "test_paths.h"

namespace vt::test {

namespace {

using Clock = std::chrono::steady_clock;
// Generous: CI machines run many test programs at once.
constexpr std::chrono::seconds kStartTimeout{40};

std::string screen_arg(const ScreenSpec& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height) + "x" + std::to_string(s.depth);
}

// Reads the display number that Xvfb writes (with a line end) once it accepts connections.
std::string read_display_number(int fd) {
  std::string number;
  const auto deadline = Clock::now() + kStartTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("Xvfb did not report its display in time");
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("Xvfb exited before reporting its display");
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) return number.substr(0, number.find('\n'));
  }
}

xcb_atom_t intern(platform::X11Connection& conn, const char* name) {
  auto reply = conn.wait_reply<xcb_intern_atom_reply_t>(
      xcb_intern_atom(conn.raw(), 0, static_cast<std::uint16_t>(std::string_view(name).size()), name)
          .sequence,
      "InternAtom");
  if (!reply) throw std::runtime_error(fmt::format("{:#}", reply.error()));
  return (*reply)->atom;
}

bool has_property(platform::X11Connection& conn, xcb_window_t window, xcb_atom_t property) {
  auto reply = conn.wait_reply<xcb_get_property_reply_t>(
      xcb_get_property(conn.raw(), 0, window, property, XCB_ATOM_ANY, 0, 1).sequence, "GetProperty");
  return reply && (*reply)->type != XCB_NONE;
}

}  // namespace

XvfbServer::XvfbServer(ScreenSpec screen, std::vector<ScreenSpec> extra_screens) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset",
                                   "-nolisten", "tcp", "-screen", "0", screen_arg(screen)};
  for (std::size_t i = 0; i < extra_screens.size(); ++i) {
    argv.insert(argv.end(), {"-screen", std::to_string(i + 1), screen_arg(extra_screens[i])});
  }
  try {
    server_ = ChildProcess(argv, {}, fds[1]);
    ::close(fds[1]);
    display_ = ":" + read_display_number(fds[0]);
    ::close(fds[0]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  // -displayfd is written once the server listens; a first connection confirms it answers.
  auto conn = platform::X11Connection::open(display_);
  if (!conn) throw std::runtime_error(fmt::format("Xvfb on {}: {:#}", display_, conn.error()));
}

XvfbServer::~XvfbServer() {
  window_manager_.stop();
  server_.stop();
}

void XvfbServer::set_mode(int width, int height) const {
  const std::string xrandr = "xrandr --display " + display_;
  const std::string mode = fmt::format("{}x{}", width, height);
  const std::string set = fmt::format("{} --output screen --mode {} --fb {}", xrandr, mode, mode);
  if (run_command(set).exit_status == 0) return;
  // Timings of a 60 Hz mode; Xvfb shows any of them.
  const int htotal = width + 160;
  const int vtotal = height + 30;
  const auto added = run_command(fmt::format(
      "{0} --newmode {1} {2:.2f} {3} {4} {5} {6} {7} {8} {9} {10} && {0} --addmode screen {1} && {11}", xrandr,
      mode, htotal * vtotal * 60 / 1e6, width, width + 8, width + 16, htotal, height, height + 3, height + 6,
      vtotal, set));
  if (added.exit_status != 0) throw std::runtime_error("xrandr could not set mode " + mode + ": " + added.err);
}

void XvfbServer::start_window_manager() {
  auto conn = platform::X11Connection::open(display_);
  if (!conn) throw std::runtime_error(fmt::format("{:#}", conn.error()));
  xcb_screen_t* screen = conn->screen(0);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(conn->raw(), screen->root, XCB_CW_EVENT_MASK, &mask);
  const xcb_atom_t check = intern(*conn, "_NET_SUPPORTING_WM_CHECK");

  window_manager_ = ChildProcess({"openbox", "--sm-disable"}, {"DISPLAY=" + display_});
  const auto deadline = Clock::now() + kStartTimeout;
  while (!has_property(*conn, screen->root, check)) {
    // Any property change on the root: look again. Each wait is short so that an openbox that
    // died is noticed at once.
    auto event = conn->wait_event(std::min(deadline, Clock::now() + std::chrono::milliseconds(200)));
    if (!event) throw std::runtime_error(fmt::format("{:#}", event.error()));
    if (window_manager_.exited()) throw std::runtime_error("openbox exited while starting");
    if (!*event && Clock::now() >= deadline) throw std::runtime_error("openbox did not start in time");
  }
  wait_until_managing(*conn, deadline);
}

// openbox announces itself before it handles map requests, and drops those that arrive during its
// start-up: map a probe window until the manager maps it. The probe is then destroyed, and only
// once openbox has forgotten it may the connection close: the server gives the next client the
// same window ids, and openbox would treat that client's first window as the probe.
void XvfbServer::wait_until_managing(platform::X11Connection& conn, Clock::time_point deadline) {
  xcb_screen_t* screen = conn.screen(0);
  const xcb_window_t probe = xcb_generate_id(conn.raw());
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_create_window(conn.raw(), XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  for (bool mapped = false; !mapped;) {
    xcb_map_window(conn.raw(), probe);
    const auto attempt_end = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
    while (!mapped) {
      auto event = conn.wait_event(attempt_end);
      if (!event) throw std::runtime_error(fmt::format("{:#}", event.error()));
      if (!*event) break;
      mapped = ((*event)->response_type & 0x7F) == XCB_MAP_NOTIFY;
    }
    if (!mapped && Clock::now() >= deadline) throw std::runtime_error("openbox does not manage windows");
  }
  const xcb_atom_t client_list = intern(conn, "_NET_CLIENT_LIST");
  wait_for_client_list(conn, client_list, probe, true, deadline);
  xcb_destroy_window(conn.raw(), probe);
  wait_for_client_list(conn, client_list, probe, false, deadline);
}

// Waits until `window` is (or is no longer) listed in the root's _NET_CLIENT_LIST.
void XvfbServer::wait_for_client_list(platform::X11Connection& conn, xcb_atom_t client_list,
                                      xcb_window_t window, bool listed, Clock::time_point deadline) {
  const xcb_window_t root = conn.screen(0)->root;
  for (;;) {
    auto reply = conn.wait_reply<xcb_get_property_reply_t>(
        xcb_get_property(conn.raw(), 0, root, client_list, XCB_ATOM_WINDOW, 0, 4096).sequence,
        "GetProperty");
    if (!reply) throw std::runtime_error(fmt::format("{:#}", reply.error()));
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply->get()));
    const int count = xcb_get_property_value_length(reply->get()) / 4;
    if ((std::find(ids, ids + count, window) != ids + count) == listed) return;
    auto event = conn.wait_event(deadline);  // root property changes are selected
    if (!event) throw std::runtime_error(fmt::format("{:#}", event.error()));
    if (!*event) throw std::runtime_error("openbox did not update _NET_CLIENT_LIST in time");
  }
}

}  // namespace vt::test
