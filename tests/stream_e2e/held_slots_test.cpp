// The host's page server while eight other machines on the LAN hold all of its connection slots,
// each in its own way: a viewer from a ninth machine still loads the page and gets its offer
// answered, a real browser there still connects, and one that was watching goes on watching. And
// while more machines than it has places each wait for the end of the share, the watching page is
// the one that hears of it.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "direct_lan.h"
#include "slot_holders.h"
#include "transport/lan_server.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

constexpr std::uint16_t kPagePort = 8787;
constexpr int kHoldingMachines = 8;
constexpr int kConnectionsPerMachine = 8;  // the server's share for one address
constexpr int kVisits = 25;
constexpr const char* kListening = "Open http://10.77.0.1:8787/ in a browser on the same LAN";

const HoldingPattern kPatterns[] = {
    {"trickled heads, connecting again every 10 s", "GET / HTTP/1.1\r\n", "X-Trickle: 1\r\n", 1s, 10s},
    {"slow body", "POST /offer HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n",
     " ", 5s},
    {"slow chunked body",
     "POST /offer HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nF4240\r\n",
     " ", 5s},
    {"kept-alive requests every 8 s", "GET /ice-config HTTP/1.1\r\nHost: x\r\n\r\n",
     "GET /ice-config HTTP/1.1\r\nHost: x\r\n\r\n", 8s},
};

// The other machines: more addresses on the viewer namespace's interface.
std::vector<std::string> add_machines(const DirectLan& lan, int count) {
  std::vector<std::string> addresses;
  for (int i = 0; i < count; ++i) {
    addresses.push_back(fmt::format("10.77.0.{}", 11 + i));
    lan.viewer_ns.run("ip addr add " + addresses.back() + "/24 dev " + lan.link.b_interface);
  }
  return addresses;
}

// An offer's worth of SDP (about 5 KB) that no peer connection accepts: any definite reply counts.
std::string offer_body() {
  std::string sdp = "v=0\r\n";
  while (sdp.size() < 5000) sdp += "a=x-filler:0123456789abcdef0123456789abcdef\r\n";
  return nlohmann::json{{"type", "offer"}, {"sdp", sdp}}.dump();
}

// Machines that ask for the page twenty times at once and never read a byte of the replies, with
// a receive buffer of 1 KiB; a byte more every second, and connecting again every 5 s.
const HoldingPattern kSlowReaders{"twenty pipelined pages, never read",
                                  [] {
                                    std::string pages;
                                    for (int i = 0; i < 20; ++i) pages += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
                                    return pages;
                                  }(),
                                  "G", 1s, 5s, 1024};

enum class Visit { PageOnly, PageAndOffer };

// One visit as the viewer page makes it, on one kept-alive connection from `source`: the page,
// then (PageAndOffer) the ICE configuration and the offer sent at once. True when the GETs got 200
// and the offer got a reply, each within 10 s.
bool visit(const std::string& source, Visit kind) {
  constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
  net::io_context io;
  bool served = false;
  auto visit_once = [&]() -> net::awaitable<void> {
    beast::tcp_stream stream(io);
    stream.socket().open(tcp::v4());
    stream.socket().bind(tcp::endpoint(net::ip::make_address(source), 0));
    stream.expires_after(10s);
    auto [connect_error] = co_await stream.async_connect(
        tcp::endpoint(net::ip::make_address(kHostAddress), kPagePort), kNoThrow);
    if (connect_error) co_return;
    beast::flat_buffer buffer;
    auto exchange = [&](http::request<http::string_body> req) -> net::awaitable<unsigned> {
      req.set(http::field::host, kHostAddress);
      req.prepare_payload();
      stream.expires_after(10s);
      auto [write_error, written] = co_await http::async_write(stream, req, kNoThrow);
      if (write_error) co_return 0;
      http::response<http::string_body> res;
      auto [read_error, read] = co_await http::async_read(stream, buffer, res, kNoThrow);
      co_return read_error ? 0 : res.result_int();
    };
    if (co_await exchange({http::verb::get, "/", 11}) != 200) co_return;
    if (kind == Visit::PageOnly) {
      served = true;
      co_return;
    }
    if (co_await exchange({http::verb::get, "/ice-config", 11}) != 200) co_return;
    http::request<http::string_body> offer(http::verb::post, "/offer", 11);
    offer.set(http::field::content_type, "application/json");
    offer.body() = offer_body();
    served = co_await exchange(std::move(offer)) != 0;
  };
  net::co_spawn(io, visit_once(), net::detached);
  io.run();
  return served;
}

// Visits from the ninth machine at a visitor's pace; how many were served.
int visits_served(const DirectLan& lan, Visit kind) {
  ScopedNamespaceEntry inside(lan.viewer_ns);
  int served = 0;
  for (int i = 0; i < kVisits; ++i) {
    served += visit(kViewerAddress, kind) ? 1 : 0;
    std::this_thread::sleep_for(150ms);  // a visitor's pace, spread over the holders' steps
  }
  return served;
}

// A real browser on the ninth machine connects and gets a picture.
void expect_a_new_browser_to_connect(const DirectLan& lan) {
  auto viewer = lan.open_viewer();
  ASSERT_TRUE(viewer->wait_for_output("接続済み", 30s)) << viewer->output();
  EXPECT_TRUE(viewer->wait_for_output(fmt::format("\"width\":{}", kScreenWidth), 20s)) << viewer->output();
}

bool all_held(const SlotHolders& holders, int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (holders.open() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);  // polling a count that has no event of its own
  }
  return true;
}

// Starts the host and a browser that watches it.
::testing::AssertionResult start_watched_host(const DirectLan& lan, std::unique_ptr<LoggedProcess>& host,
                                              std::unique_ptr<LoggedProcess>& watching) {
  host = lan.start_host();
  if (!host->wait_for_output(kListening, 30s)) return ::testing::AssertionFailure() << host->output();
  watching = lan.open_viewer();
  if (!watching->wait_for_output(fmt::format("\"width\":{}", kScreenWidth), 60s))
    return ::testing::AssertionFailure() << watching->output() << host->output();
  return ::testing::AssertionSuccess();
}

TEST(DirectMode, AViewerGetsInWhileOtherMachinesHoldEverySlot) {
  DirectLan lan("slots");
  const auto machines = add_machines(lan, kHoldingMachines);
  auto host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output(kListening, 30s)) << host->output();

  std::unique_ptr<SlotHolders> holders;
  for (const auto& pattern : kPatterns) {
    SCOPED_TRACE(pattern.name);
    holders.reset();  // the previous pattern's connections go first
    holders = std::make_unique<SlotHolders>(lan.viewer_ns, machines, kConnectionsPerMachine,
                                            kHostAddress, kPagePort, pattern);
    ASSERT_TRUE(all_held(*holders, kHoldingMachines * kConnectionsPerMachine, 10s));
    EXPECT_GE(visits_served(lan, Visit::PageAndOffer), kVisits - 1);
  }

  // While the last pattern still holds the slots, a real browser on the ninth machine connects.
  expect_a_new_browser_to_connect(lan);
}

// A browser that watches while the other machines hold every slot with replies they never read:
// it goes on watching, undisturbed, while the ninth machine loads the page; and a new browser
// there still connects.
TEST(DirectMode, MachinesThatNeverReadTheirRepliesHoldNoSlotFromViewers) {
  DirectLan lan("unread");
  const auto machines = add_machines(lan, kHoldingMachines);
  std::unique_ptr<LoggedProcess> host, watching;
  ASSERT_TRUE(start_watched_host(lan, host, watching));

  SlotHolders holders(lan.viewer_ns, machines, kConnectionsPerMachine, kHostAddress, kPagePort,
                      kSlowReaders);
  ASSERT_TRUE(all_held(holders, kHoldingMachines * kConnectionsPerMachine, 10s));
  EXPECT_GE(visits_served(lan, Visit::PageOnly), kVisits - 1);
  EXPECT_TRUE(wait_for_frames(*watching, frames_of(*watching) + 30, 10s)) << watching->output();
  const auto report = last_report(*watching);
  EXPECT_EQ(report.value("offers", 0), 1) << watching->output();  // it never had to connect again
  EXPECT_EQ(host->output().find("PeerConnectionState(viewer=direct): closed"), std::string::npos)
      << host->output();
  expect_a_new_browser_to_connect(lan);
}

// Machines that each wait for the end of the share as a watching page does, one request apiece, and
// ask again as soon as it is closed: more of them than the server has places.
const HoldingPattern kEndWaiters{"a request for the end of the share from each", "GET /share-end HTTP/1.1\r\nHost: x\r\n\r\n",
                                 "", 1h};

// However many machines wait for the end beside it, the page that watches is the one told when
// the host stops: the places they take in turn are never its own.
TEST(DirectMode, AWatchingPageHearsTheEndWhileMoreMachinesThanPlacesWaitForIt) {
  constexpr int kWaitingMachines = 70;
  DirectLan lan("endwait");
  const auto machines = add_machines(lan, kWaitingMachines);
  std::unique_ptr<LoggedProcess> host, watching;
  ASSERT_TRUE(start_watched_host(lan, host, watching));

  SlotHolders waiters(lan.viewer_ns, machines, 1, kHostAddress, kPagePort, kEndWaiters);
  ASSERT_TRUE(all_held(waiters, transport::LanServerLimits{}.max_connections - 8, 10s));
  // Longer than the page's pause before it asks again after losing its request, so that a page
  // whose request was closed for room would be found without one.
  std::this_thread::sleep_for(4s);

  ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return overlay_of(*watching).find("状態: ホストが配信を終了しました\n") != std::string::npos; }, 2s))
      << overlay_of(*watching);
  ASSERT_TRUE(host->wait_for_exit(15s)) << host->output();
  EXPECT_EQ(host->exit_status(), 0) << host->output();
}

}  // namespace
}  // namespace vt::test
