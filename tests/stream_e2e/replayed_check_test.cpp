// Someone on the LAN who has seen one of a watching viewer's STUN checks (a Binding request that
// nominates its pair, with valid integrity) sends it again, unchanged, from an address of their own.
// The viewer sits behind a NAT, as every viewer does whose browser hides its address (mDNS) or who
// is on another network: the pair in use has a reflexive remote candidate, so the replayed check's
// pair ranks no lower and the host's ICE takes it up and checks it. A connection that has connected
// is ended only by lost consent or a real ICE failure: the host stays connected, the page keeps
// watching without a stall, and the media does not move to the replaying address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "check_capture.h"
#include "direct_lan.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReplayAddress = "10.77.0.3";  // a second address of the viewer's LAN

// What reaches the replaying address, by first byte (RFC 7983).
struct Arrivals {
  int stun = 0;
  int dtls = 0;
  int media = 0;  // RTP or RTCP
};

// Sends `payload` once from a fresh UDP socket at kReplayAddress and counts what comes back to
// that socket for `listen`.
Arrivals replay_and_listen(const NetworkNamespace& viewer_ns, const SniffedDatagram& captured,
                           std::chrono::milliseconds listen) {
  int fd = -1;
  {
    ScopedNamespaceEntry inside(viewer_ns);
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, kReplayAddress, &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_port = htons(captured.to.port);
  ::inet_pton(AF_INET, captured.to.ip.c_str(), &host.sin_addr);
  EXPECT_EQ(::sendto(fd, captured.payload.data(), captured.payload.size(), 0, reinterpret_cast<sockaddr*>(&host),
                     sizeof host),
            static_cast<ssize_t>(captured.payload.size()));
  Arrivals arrivals;
  const auto deadline = std::chrono::steady_clock::now() + listen;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    std::uint8_t buffer[1500];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 1) continue;
    if (buffer[0] <= 3) ++arrivals.stun;
    else if (buffer[0] >= 20 && buffer[0] <= 63) ++arrivals.dtls;
    else if (buffer[0] >= 128 && buffer[0] <= 191) ++arrivals.media;
  }
  ::close(fd);
  return arrivals;
}

// The longest time between two pictures the page presented at or after `from_ms` (wall clock),
// counting up to `to_ms`.
double longest_stall_ms(const LoggedProcess& viewer, double from_ms, double to_ms) {
  double last = from_ms;
  double longest = 0;
  for (const auto& entry : presented_entries(viewer)) {
    const double at = entry[0].get<double>();
    if (at < from_ms) continue;
    longest = std::max(longest, at - last);
    last = at;
  }
  return std::max(longest, to_ms - last);
}

TEST(ReplayedCheck, AViewersCheckReplayedFromAnotherAddressLeavesItWatching) {
  constexpr auto kSessionAge = 40s;  // older than the 30 s connect timeout
  constexpr auto kWatched = 35s;
  constexpr double kLongestStallMs = 2000;
  DirectLan lan("replay");
  lan.viewer_ns.run(fmt::format("ip addr add {}/24 dev {}", kReplayAddress, lan.link.b_interface));
  put_viewer_behind_nat(lan);
  CheckCapture capture(lan.host_ns, kViewerNatAddress, kHostAddress, /*nominating=*/true);
  auto started = start_connected_viewer(lan, {"--presented-frames"});
  ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
  auto& [host, viewer] = *started;
  const auto connected_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(viewer->wait_for_output("接続済み", 30s)) << viewer->output();
  std::this_thread::sleep_until(connected_at + kSessionAge);  // the session's age, not a wait for an event
  const auto captured = capture.latest();
  ASSERT_TRUE(captured) << "no nominating check of the viewer was seen";

  const std::size_t log_from = host->output().size();
  const int offers = last_report(*viewer).value("offers", -1);
  const double replayed_ms = wall_ms();
  const Arrivals arrivals = replay_and_listen(lan.viewer_ns, *captured, kWatched);
  const double watched_until_ms = wall_ms();
  const std::string log = host->output().substr(log_from);

  EXPECT_GE(arrivals.stun, 1) << "the host did not take the replayed check (no answer, no check of its own)";
  EXPECT_EQ(arrivals.media, 0) << "media went to the replaying address";
  EXPECT_EQ(arrivals.dtls, 0);
  EXPECT_EQ(log.find("PeerConnectionState(viewer=direct)"), std::string::npos) << "the state moved:\n" << log;
  EXPECT_NE(overlay_of(*viewer).find("接続済み"), std::string::npos) << overlay_of(*viewer);
  EXPECT_EQ(last_report(*viewer).value("offers", -1), offers) << "the page connected anew";
  EXPECT_LE(longest_stall_ms(*viewer, replayed_ms, watched_until_ms - 1000), kLongestStallMs);
}

}  // namespace
}  // namespace vt::test
