// Viewer lifecycle against the real program in direct mode: a flood of offers at the common
// 1024-descriptor limit leaves the host running with bounded threads and descriptors, a flood of
// offers that each replace the viewer leaves a bounded log, and a break
// in a viewer's upload costs the viewer about the break: a short one nothing, one long enough for
// the host to end the connection a page that learns of the end at once and comes back by itself.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "captured_offer.h"
#include "direct_lan.h"
#include "process_counts.h"
#include "summed_log.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

std::string offer_body() {
  return nlohmann::json{{"type", "offer"}, {"sdp", captured_chromium_offer()}}.dump();
}

// Drops the answers of the host namespace's own STUN server to the host while it lives; the
// viewer's STUN requests, answered through the link, still pass.
class HostStunAnswersHeld {
 public:
  explicit HostStunAnswersHeld(const NetworkNamespace& host_ns) : host_ns_(host_ns) {
    host_ns_.run(fmt::format(
        "nft 'add table inet held_stun; "
        "add chain inet held_stun in {{ type filter hook input priority 0; policy accept; }}; "
        "add rule inet held_stun in ip saddr {} udp sport 3478 drop'",
        kHostAddress));
  }
  ~HostStunAnswersHeld() { host_ns_.run("nft delete table inet held_stun"); }
  HostStunAnswersHeld(const HostStunAnswersHeld&) = delete;
  HostStunAnswersHeld& operator=(const HostStunAnswersHeld&) = delete;

 private:
  const NetworkNamespace& host_ns_;
};

TEST(ViewerLifecycle, AnOfferFloodAtADescriptorLimitLeavesTheHostServingANewViewer) {
  constexpr int kClients = 60;
  constexpr int kSourceAddresses = 8;  // the server admits only a few connections per address
  constexpr auto kFloodTime = 8s;
  DirectLan lan("flood");
  for (int i = 0; i < kSourceAddresses; ++i)
    lan.viewer_ns.run(fmt::format("ip addr add 10.77.0.{}/24 dev {}", 10 + i, lan.link.b_interface));
  auto host = lan.start_host({"prlimit", "--nofile=1024:1024"});
  ASSERT_TRUE(host->wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s))
      << host->output();

  // Offers are refused (503) while 16 are being set up at once. How many set-ups overlap depends
  // on how fast the host answers (thousands a second on a fast machine, a tenth of that under a
  // sanitizer or on two slow cores) when each takes milliseconds with the local STUN server. So
  // the host's STUN answers are held back during the flood: each set-up waits out its one-second
  // STUN transaction, as with a STUN server that cannot be reached, and the limit is reached on any
  // machine.
  std::optional<HostStunAnswersHeld> held_stun(std::in_place, lan.host_ns);

  const std::string body = offer_body();
  std::mutex mutex;
  std::map<int, int> replies;  // status -> count
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, source = fmt::format("10.77.0.{}", 10 + i % kSourceAddresses)] {
      ScopedNamespaceEntry inside(lan.viewer_ns);
      while (!stop) {
        const int status = post_offer(source, body);
        std::lock_guard lock(mutex);
        ++replies[status];
      }
    });
  }
  int most_threads = 0;
  int most_descriptors = 0;
  const auto until = std::chrono::steady_clock::now() + kFloodTime;
  while (std::chrono::steady_clock::now() < until) {
    most_threads = std::max(most_threads, thread_count(host->pid()));
    most_descriptors = std::max(most_descriptors, descriptor_count(host->pid()));
    std::this_thread::sleep_for(100ms);  // sampling, not synchronisation
  }
  stop = true;
  for (auto& client : clients) client.join();
  held_stun.reset();

  ASSERT_FALSE(host->wait_for_exit(1s)) << "status " << host->exit_status() << "\n" << host->output();
  std::string tally;
  for (auto [status, count] : replies) tally += fmt::format("{}: {}  ", status, count);
  EXPECT_GT(replies[200], 0) << tally;
  EXPECT_GT(replies[503], 0) << tally;
  EXPECT_LE(most_threads, 64) << tally;
  EXPECT_LE(most_descriptors, 400) << tally;
  std::cerr << "flood: " << tally << " threads<=" << most_threads << " descriptors<=" << most_descriptors << "\n";
  // Offers that fail (most are closed when the next one replaces them) are summed up: a line at the
  // start and one summary per period at most, whatever the rate.
  EXPECT_TRUE(host->wait_for_output("more offers in the last", SummedLog::kPeriod + 2s))
      << host->output();
  const std::string log = host->output();
  int failure_lines = 0;
  for (auto at = log.find("[transport] failed to handle"); at != std::string::npos;
       at = log.find("[transport] failed to handle", at + 1))
    ++failure_lines;
  EXPECT_LE(failure_lines, kFloodTime / SummedLog::kPeriod + 2) << log;

  // A real viewer afterwards connects and decodes.
  auto viewer = lan.open_viewer();
  ASSERT_TRUE(viewer->wait_for_output("接続済み", 60s)) << viewer->output() << host->output();
  ASSERT_TRUE(viewer->wait_for_output(fmt::format("\"width\":{}", kScreenWidth), 30s))
      << viewer->output() << host->output();
  EXPECT_TRUE(wait_for_frames(*viewer, frames_of(*viewer) + 15, 10s)) << viewer->output();
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool has_line_with(const std::string& text, const std::string& first, const std::string& second) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) return true;
  return false;
}

// Offers that each become the viewer, one after the other as fast as the host answers: every one
// replaces the one before, whose end (its state, its RTCP reader) and the key frame that each new
// viewer asks for would each be a line. Each kind costs the first line of a period and one summary.
TEST(ViewerLifecycle, AFloodOfOffersThatEachReplaceTheViewerWritesABoundedLog) {
  constexpr int kClients = 8;
  constexpr auto kFloodTime = 12s;
  DirectLan lan("oflood");
  for (int i = 0; i < kClients; ++i)
    lan.viewer_ns.run(fmt::format("ip addr add 10.77.0.{}/24 dev {}", 10 + i, lan.link.b_interface));
  auto host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s))
      << host->output();
  ASSERT_TRUE(host->wait_for_output("[capture] frame#2 ", 30s)) << host->output();
  const std::size_t flood_start = host->output().size();

  const std::string body = offer_body();
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, source = fmt::format("10.77.0.{}", 10 + i)] {
      ScopedNamespaceEntry inside(lan.viewer_ns);
      while (!stop)
        if (post_offer(source, body) == 200) ++answered;
    });
  }
  std::this_thread::sleep_for(kFloodTime);  // the flood's length, not a wait for an event
  stop = true;
  for (auto& client : clients) client.join();
  // The last period's summaries come at its end.
  std::this_thread::sleep_for(SummedLog::kPeriod + 2s);
  ASSERT_FALSE(host->wait_for_exit(1s)) << host->output();

  const std::string log = host->output().substr(flood_start);
  const int periods = static_cast<int>(kFloodTime / SummedLog::kPeriod) + 2;
  EXPECT_GE(answered, 100) << "too few offers to tell a flood from single events";
  for (const std::string kind : {"[transport] RTCP read loop ended (viewer=direct", "[transport] PeerConnectionState(viewer=direct)",
                                 "force_idr=true"}) {
    EXPECT_LE(count_of(log, kind), 2 * periods + 2) << kind << " (" << answered << " offers)\n"
                                                   << log.substr(0, 3000);
    // Each kind is summed up on its own.
    EXPECT_TRUE(has_line_with(log, kind, "more like it in the last 5s)")) << kind << "\n" << log.substr(0, 3000);
  }
  std::cerr << "offers answered: " << answered << ", log lines: " << count_of(log, "\n") << "\n";
}

// Drops every UDP datagram that the viewer's namespace sends while it lives: the viewer's upload
// breaks off, as in a Wi-Fi hiccup, while what the host sends still arrives.
class UploadBreak {
 public:
  explicit UploadBreak(const NetworkNamespace& viewer_ns) : viewer_ns_(viewer_ns) {
    viewer_ns_.run(
        "nft 'add table inet upload_break; "
        "add chain inet upload_break out { type filter hook output priority 0; policy accept; }; "
        "add rule inet upload_break out meta l4proto udp drop'");
  }
  ~UploadBreak() { viewer_ns_.run("nft delete table inet upload_break"); }
  UploadBreak(const UploadBreak&) = delete;
  UploadBreak& operator=(const UploadBreak&) = delete;

 private:
  const NetworkNamespace& viewer_ns_;
};

// Whether the page is connected and its picture moves, at some point before `deadline`.
bool picture_moves_by(const LoggedProcess& viewer, std::chrono::steady_clock::time_point deadline) {
  do {
    const int before = frames_of(viewer);
    std::this_thread::sleep_for(600ms);  // more than one report apart
    if (overlay_of(viewer).find("接続済み") != std::string::npos && frames_of(viewer) > before && before >= 0)
      return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(ViewerLifecycle, ABreakInTheViewersUploadCostsAboutTheBreakAndTheEndReachesThePage) {
  struct Break {
    std::chrono::seconds length;
    bool ends_connection;  // the host gives a silent viewer 10 s
  };
  constexpr Break kBreaks[] = {{3s, false}, {6s, false}, {15s, true}};
  constexpr auto kBackWithin = 3s;  // after the break
  // A connection that outlives the break must not end once traffic flows again either.
  constexpr auto kWatchedAfterTheBreak = 5s;

  DirectLan lan("upbreak");
  auto host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s))
      << host->output();
  auto viewer = lan.open_viewer();
  ASSERT_TRUE(viewer->wait_for_output("接続済み", 60s)) << viewer->output() << host->output();
  ASSERT_TRUE(viewer->wait_for_output(fmt::format("\"width\":{}", kScreenWidth), 30s))
      << viewer->output() << host->output();

  for (const Break& b : kBreaks) {
    SCOPED_TRACE(fmt::format("a break of {} s", b.length.count()));
    const std::size_t log_from = host->output().size();
    const auto log_since = [&] { return host->output().substr(log_from); };
    const int offers = last_report(*viewer).value("offers", -1);
    const int frames = frames_of(*viewer);
    DtlsAlertCounter alerts(lan.host_ns);
    const auto begun = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> ended_at;
    // Waits up to `within` for the host to end the connection; the page must learn it at once.
    const auto watch_for_the_end = [&](std::chrono::milliseconds within) {
      const bool ended = host->wait_for_output_where(
          [&](const std::string& out) {
            return out.find("(viewer=direct): failed", log_from) != std::string::npos ||
                   out.find("(viewer=direct): closed", log_from) != std::string::npos;
          },
          within);
      if (!ended) return;
      ended_at = std::chrono::steady_clock::now();
      EXPECT_TRUE(eventually([&] { return overlay_of(*viewer).find("接続済み") == std::string::npos; }, 2s))
          << "the page still shows a connection the host ended: " << overlay_of(*viewer) << "\n" << log_since();
      EXPECT_GE(alerts.packets(), 1) << "no close_notify left the host";
    };
    {
      UploadBreak upload_break(lan.viewer_ns);
      watch_for_the_end(b.length);
      std::this_thread::sleep_until(begun + b.length);
    }
    const auto lifted = std::chrono::steady_clock::now();
    EXPECT_TRUE(picture_moves_by(*viewer, lifted + kBackWithin)) << overlay_of(*viewer) << "\n" << log_since();
    const auto picture_back = std::chrono::steady_clock::now() - lifted;
    if (!ended_at) watch_for_the_end(std::chrono::duration_cast<std::chrono::milliseconds>(
                       lifted + kWatchedAfterTheBreak - std::chrono::steady_clock::now()));
    std::cerr << fmt::format("upload break of {} s: {}, picture moving {} ms after the break\n", b.length.count(),
                             ended_at ? fmt::format("ended after {} ms", (*ended_at - begun) / 1ms) : "kept",
                             picture_back / 1ms);
    EXPECT_EQ(ended_at.has_value(), b.ends_connection) << log_since();
    if (!b.ends_connection) {
      EXPECT_EQ(last_report(*viewer).value("offers", -1), offers) << "the page connected anew";
      EXPECT_GT(frames_of(*viewer), frames + 15) << "the picture stood still";
      EXPECT_EQ(alerts.packets(), 0);
    }
  }
}

}  // namespace
}  // namespace vt::test
