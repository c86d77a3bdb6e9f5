/*
 * Sets up the direct-mode tests and provides their helpers. DirectLan brings up the X server, an
 * optional moving window, the two namespaces, the veth link and a STUN-only turnserver on the host
 * address. start_host and open_viewer then launch the program and the Node viewer script inside
 * those namespaces. The report helpers parse the JSON lines the viewer prints, last_report_in
 * taking only the final complete line. post_offer and put_viewer_behind_nat let tests act from the
 * viewer's side.
 */
#include "direct_lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include <fmt/format.h>

#include "test_paths.h"

namespace vt::test {

using namespace std::chrono_literals;

MovingWindow::MovingWindow(const std::string& display) : window_(display, 160, 120, "moving") {
  painter_ = std::thread([this] {
    // Each 30 ms step moves the window 7 and 3 pixels, wrapping within the screen less the
    // window's size, so it never leaves the screen. stop_ is checked once per step.
    for (int step = 0; !stop_; ++step) {
      window_.move(static_cast<std::int16_t>((step * 7) % (kScreenWidth - 160)),
                   static_cast<std::int16_t>((step * 3) % (kScreenHeight - 120)));
      window_.fill(step % 2 ? 0xD04020 : 0x2040D0);
      std::this_thread::sleep_for(30ms);
    }
  });
}

// The painter uses window_, which is destroyed only after this body returns, so the thread must be
// joined here first.
MovingWindow::~MovingWindow() {
  stop_ = true;
  painter_.join();
}

DirectLan::DirectLan(const std::string& tag, bool moving_screen, ScreenSpec screen)
    : x(screen), host_ns(tag + "-host"), viewer_ns(tag + "-view") {
  // Members are built in declaration order, so the X server already runs when the moving window
  // opens on it.
  if (moving_screen) moving.emplace(x.display());
  link = connect_as_lan(host_ns, kHostAddress, viewer_ns, kViewerAddress);
  // A real STUN server at the address the host and the page are given, so that neither side's
  // ICE gathering has to wait for an unanswered STUN request to time out.
  stun_ = std::make_unique<LoggedProcess>(
      host_ns.exec_argv({"turnserver", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L", kHostAddress,
                         "-p", "3478", "--log-file", "stdout", "--simple-log"}));
}

std::unique_ptr<LoggedProcess> DirectLan::start_host(const std::vector<std::string>& wrapper,
                                                     const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = wrapper;
  // The program path goes in once, just before the first fixed argument. For example, wrapper
  // {"prlimit", "--nofile=64"} yields prlimit --nofile=64 <program> --headless …
  for (const char* arg : {"--headless", "--sfu", "direct", "--public-host", kHostAddress, "--stun-server",
                          "10.77.0.1:3478", "--fps", "30", "--bitrate", "2000000"}) {
    if (argv.size() == wrapper.size()) argv.push_back(program_path());
    argv.emplace_back(arg);
  }
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The host gets DISPLAY so that it captures this test's X server.
  return std::make_unique<LoggedProcess>(host_ns.exec_argv(argv),
                                         std::vector<std::string>{"DISPLAY=" + x.display()});
}

std::unique_ptr<LoggedProcess> DirectLan::open_viewer(const std::vector<std::string>& options) const {
  std::vector<std::string> argv = {"node", source_dir() + "/tests/js/direct_viewer.mjs", kPageUrl};
  argv.insert(argv.end(), options.begin(), options.end());
  return std::make_unique<LoggedProcess>(viewer_ns.exec_argv(argv));
}

nlohmann::json last_report_in(const std::string& out) {
  // Only a line ended by a newline counts, so a half-written last line is ignored. For "a\nb\n",
  // end is 3, start is 2, and the line read is "b".
  auto end = out.rfind('\n');
  if (end == std::string::npos) return {};
  auto start = out.rfind('\n', end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  // With exceptions off, a line that is not JSON yields a discarded value, which callers reject
  // through is_object().
  return nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
}

namespace {

int frames_in(const std::string& out) {
  auto r = last_report_in(out);
  return r.is_object() && r.contains("frames") ? r["frames"].get<int>() : -1;
}

}  // namespace

int post_offer(const std::string& source, const std::string& body) {
  // Binding to `source` makes the request come from that address of the viewer namespace. The 5 s
  // limits keep a silent host from stalling the test.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8787);
  ::inet_pton(AF_INET, kHostAddress, &address.sin_addr);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = fmt::format(
        "POST /offer HTTP/1.1\r\nHost: {}:8787\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        kHostAddress, body.size(), body);
    char reply[64] = {};
    // MSG_WAITALL waits for 63 bytes, the close or the timeout. At least 12 bytes are needed to
    // hold "HTTP/1.1 " and a three-digit code, which atoi reads from offset 9. Any failure leaves
    // 0.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        ::recv(fd, reply, sizeof reply - 1, MSG_WAITALL) >= 12) {
      status = std::atoi(reply + 9);  // "HTTP/1.1 200"
    }
  }
  ::close(fd);
  return status;
}

nlohmann::json last_report(const LoggedProcess& viewer) { return last_report_in(viewer.output()); }

int frames_of(const LoggedProcess& viewer) { return frames_in(viewer.output()); }

bool wait_for_frames(LoggedProcess& viewer, int frames, std::chrono::milliseconds timeout) {
  // The predicate reparses the last report of the whole output each time the output is checked.
  return viewer.wait_for_output_where([&](const std::string& out) { return frames_in(out) >= frames; }, timeout);
}

std::string overlay_of(const LoggedProcess& viewer) {
  auto r = last_report(viewer);
  return r.is_object() && r.contains("overlay") ? r["overlay"].get<std::string>() : "";
}

Result<HostAndViewer> start_connected_viewer(const DirectLan& lan, const std::vector<std::string>& viewer_options) {
  using namespace std::chrono_literals;
  // The host starts with its usual arguments, and the viewer opens only once the host prints its
  // address line.
  HostAndViewer started{lan.start_host(), nullptr};
  if (!started.host->wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s))
    return fail("the host did not come up:\n" + started.host->output());
  started.viewer = lan.open_viewer(viewer_options);
  if (!started.host->wait_for_output("[transport] PeerConnectionState(viewer=direct): connected", 60s))
    return fail("the viewer did not connect:\n" + started.host->output() + started.viewer->output());
  return started;
}

void put_viewer_behind_nat(const DirectLan& lan, const std::string& ports) {
  // Adds the NAT address to the viewer's side of the link, so replies sent to it are received.
  lan.viewer_ns.run(fmt::format("ip addr replace {}/24 dev {}", kViewerNatAddress, lan.link.b_interface));
  // Flushing the table first makes a repeat call replace the rules. The doubled braces are literal
  // braces for fmt. The postrouting rule rewrites the viewer's UDP source to the NAT address,
  // optionally to a port range. The prerouting chain at priority -300 runs before conntrack and
  // drops UDP addressed straight to the viewer's own address. Replies still arrive, because they
  // are addressed to the NAT address.
  lan.viewer_ns.run(fmt::format(
      "nft 'add table ip viewer_nat; flush table ip viewer_nat; "
      "add chain ip viewer_nat post {{ type nat hook postrouting priority 100; policy accept; }}; "
      "add rule ip viewer_nat post ip saddr {0} meta l4proto udp snat to {1}{2}; "
      "add chain ip viewer_nat pre {{ type filter hook prerouting priority -300; policy accept; }}; "
      "add rule ip viewer_nat pre ip daddr {0} meta l4proto udp drop{3}'",
      kViewerAddress, kViewerNatAddress, ports.empty() ? "" : ":" + ports,
      // The browser's sockets, bound to every address, must not hear what comes to the NAT's
      // own address at a port it does not map.
      ports.empty() ? "" : fmt::format("; add rule ip viewer_nat pre ip daddr {} udp dport != {} drop", kViewerNatAddress, ports)));
}

// Skips lines that are not objects with a "presented" array, and joins the entries of all such
// lines in output order.
std::vector<nlohmann::json> presented_entries(const LoggedProcess& viewer) {
  std::vector<nlohmann::json> entries;
  std::istringstream lines(viewer.output());
  for (std::string line; std::getline(lines, line);) {
    auto report = nlohmann::json::parse(line, nullptr, false);
    if (!report.is_object() || !report.contains("presented") || !report["presented"].is_array()) continue;
    for (const auto& entry : report["presented"]) entries.push_back(entry);
  }
  return entries;
}

}  // namespace vt::test
