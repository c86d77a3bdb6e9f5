// What a person watching through the viewer page sees when another browser takes over, when broken
// offers arrive meanwhile, when the host cannot set up a connection, when the host program ends and
// comes back, when its run ends with an error, and when the STUN server cannot be reached: the real program in direct mode, watched
// by headless Chromium through the page it serves (see direct_lan.h).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "direct_lan.h"
#include "fake_upnp_gateway.h"
#include "nft_counter.h"
#include "runtime.h"
#include "test_paths.h"
#include "transport/lan_server.h"
#include "x11_test_window.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReady = "Open http://10.77.0.1:8787/ in a browser on the same LAN";
constexpr const char* kConnectedLine = "[transport] PeerConnectionState(viewer=direct): connected\n";
constexpr const char* kReplaced = "別のブラウザに交代しました";

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

int offers_of(const LoggedProcess& viewer) { return last_report(viewer).value("offers", -1); }

bool resume_shown(const LoggedProcess& viewer) { return last_report(viewer).value("resumeShown", false); }

std::string tail(const LoggedProcess& process) {
  const std::string out = process.output();
  return out.substr(out.size() > 1500 ? out.size() - 1500 : 0);
}

// Waits until the viewer is connected and decodes pictures of the screen's size.
::testing::AssertionResult watching(LoggedProcess& viewer, const LoggedProcess& host) {
  if (!viewer.wait_for_output("接続済み", 60s) ||
      !viewer.wait_for_output(fmt::format("\"width\":{},\"height\":{}", kScreenWidth, kScreenHeight), 30s))
    return ::testing::AssertionFailure() << tail(viewer) << host.output();
  return ::testing::AssertionSuccess();
}

// Whether the viewer decodes at least `frames` more frames within `within`.
bool decodes(const LoggedProcess& viewer, int frames, std::chrono::milliseconds within) {
  const int from = frames_of(viewer);
  return eventually([&] { return frames_of(viewer) >= from + frames; }, within);
}

TEST(ViewerPage, ANewerViewerKeepsTheStreamAndTheReplacedPageWaitsForItsButton) {
  DirectLan lan("replace");
  auto host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output(kReady, 30s)) << host->output();
  auto first = lan.open_viewer();
  ASSERT_TRUE(watching(*first, *host));
  std::this_thread::sleep_for(20s);  // the first viewer watches for a while, as a person would

  auto second = lan.open_viewer();
  ASSERT_TRUE(watching(*second, *host));
  ASSERT_TRUE(eventually([&] { return overlay_of(*first).find(kReplaced) != std::string::npos; }, 10s))
      << overlay_of(*first) << "\n" << host->output();
  EXPECT_TRUE(resume_shown(*first));
  // Its picture is gone, and so are the figures that described it.
  for (const char* cleared : {"解像度: -\n", "fps: 0.0\n", "ビットレート: 0 kbps\n"})
    EXPECT_NE(overlay_of(*first).find(cleared), std::string::npos) << cleared << "\n" << overlay_of(*first);
  const int connections = occurrences(host->output(), kConnectedLine);
  const int first_offers = offers_of(*first);

  // For a minute the second viewer's picture never stands still (its reports come every 500 ms),
  // and the first page stays put.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(decodes(*second, 1, 2s)) << "the picture stood still\n" << tail(*second) << host->output();
  }
  EXPECT_EQ(occurrences(host->output(), kConnectedLine), connections) << host->output();
  EXPECT_EQ(offers_of(*first), first_offers);
  EXPECT_NE(overlay_of(*first).find(kReplaced), std::string::npos) << overlay_of(*first);

  // The second browser goes; the first one's button takes the stream back.
  second.reset();
  ASSERT_EQ(::kill(first->pid(), SIGUSR1), 0);
  EXPECT_TRUE(eventually([&] { return overlay_of(*first).find("接続済み") != std::string::npos; }, 15s))
      << overlay_of(*first) << "\n" << host->output();
  EXPECT_TRUE(decodes(*first, 30, 10s)) << tail(*first);
  EXPECT_FALSE(resume_shown(*first));
}

// Offers that cannot be set up (SDP text that does not parse), several at once, with and without a
// page id, while a person watches: every one is refused, and the page is watching again within its
// retry pause; it is never told that another browser took over.
TEST(ViewerPage, ConcurrentBrokenOffersLeaveTheWatchingPageWatching) {
  constexpr int kSources = 4;  // the server admits only a few connections per address
  DirectLan lan("broken");
  for (int i = 0; i < kSources; ++i)
    lan.viewer_ns.run(fmt::format("ip addr add 10.77.0.{}/24 dev {}", 10 + i, lan.link.b_interface));
  auto host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output(kReady, 30s)) << host->output();
  auto viewer = lan.open_viewer();
  ASSERT_TRUE(watching(*viewer, *host));

  for (int concurrent : {2, 5, 20}) {
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < concurrent; ++i) {
      clients.emplace_back([&, i] {
        ScopedNamespaceEntry inside(lan.viewer_ns);
        nlohmann::json body = {{"type", "offer"}, {"sdp", fmt::format("v=0\r\nbroken offer {}", i)}};
        if (i % 2 == 1) body["pageId"] = fmt::format("other-page-{}-{}", concurrent, i);
        if (post_offer(fmt::format("10.77.0.{}", 10 + i % kSources), body.dump()) == 500) ++refused;
      });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(refused, concurrent);
    // The page's first pause after a loss is 1 s; an attempt then takes a few seconds at most.
    EXPECT_TRUE(decodes(*viewer, 15, 1s + 5s)) << concurrent << " offers\n" << tail(*viewer) << host->output();
    EXPECT_EQ(overlay_of(*viewer).find(kReplaced), std::string::npos) << overlay_of(*viewer);
    EXPECT_FALSE(resume_shown(*viewer));
  }
}

// Every ICE port that the router forwards is held by another program, so the host cannot set up a
// connection: the page shows why, as the host's reply gives it, not only the status.
TEST(ViewerPage, TheCauseOfAFailedSetUpIsShownOnThePage) {
  DirectLan lan("noport");
  std::unique_ptr<FakeUpnpGateway> gateway;
  {
    ScopedNamespaceEntry inside(lan.viewer_ns);
    gateway = std::make_unique<FakeUpnpGateway>(kViewerAddress, FakeGatewayBehaviour{});
  }
  std::vector<int> held;
  {
    ScopedNamespaceEntry inside(lan.host_ns);
    for (int port = 40000; port <= 40029; ++port) {
      held.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      ASSERT_EQ(::bind(held.back(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
    }
  }
  auto host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output("[upnp] mapped UDP 40000..=40029", 30s)) << host->output();
  ASSERT_TRUE(host->wait_for_output(kReady, 30s)) << host->output();
  auto viewer = lan.open_viewer();
  const std::string cause =
      "エラー: Error: オファー送信に失敗: HTTP 500: peer connection setup failed: the connection was failed "
      "before it could be registered: ICE gathering failed (no free UDP port in 40000..40029 on every "
      "local address)";
  EXPECT_TRUE(eventually([&] { return overlay_of(*viewer).find(cause) != std::string::npos; }, 30s))
      << overlay_of(*viewer) << "\n" << host->output();
  for (int fd : held) ::close(fd);
}

// Whatever the host's reply says about a refused offer is shown as plain text on one line of
// bounded length: markup stays text, a line break or a bidirectional override becomes a space, and
// a long reason is cut. The line wraps inside the page, whole, in a wide window and in a small one.
// (The page is served by the real server, whose offer handler fails so.)
TEST(ViewerPage, ARefusalsReasonIsShownAsOneBoundedLineOfText) {
  // Chromium gathers no candidate, and never posts its offer, in a namespace without a route out.
  NetworkNamespace server_ns("reason-srv");
  NetworkNamespace page_ns("reason-page");
  const VethLink link = connect_as_lan(server_ns, "10.83.0.1", page_ns, "10.83.0.2");
  const std::string reason = "<b>bold</b>\nsecond line\u202Eevil " + std::string(1000, 'x');
  auto runtime = std::move(*Runtime::create(2));
  auto router = std::make_shared<transport::LanRouter>();
  router->handle_offer = [&](webrtc::SessionDescription) -> boost::asio::awaitable<Result<webrtc::SessionDescription>> {
    co_return fail(reason);
  };
  std::uint16_t port = 0;
  {
    ScopedNamespaceEntry inside(server_ns);
    boost::asio::ip::tcp::acceptor acceptor(
        runtime->io(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.83.0.1"), 0));
    port = acceptor.local_endpoint().port();
    boost::asio::co_spawn(runtime->io(), transport::run_http_server(std::move(acceptor), router),
                          boost::asio::detached);
  }
  struct Window {
    int width;
    int height;
  };
  const Window windows[] = {{1280, 720}, {800, 600}};
  std::vector<std::unique_ptr<LoggedProcess>> viewers;
  for (const Window& window : windows) {
    viewers.push_back(std::make_unique<LoggedProcess>(
        page_ns.exec_argv({"node", source_dir() + "/tests/js/direct_viewer.mjs", fmt::format("http://10.83.0.1:{}/", port),
                           "--viewport", fmt::format("{}x{}", window.width, window.height)})));
  }
  const std::string shown = "エラー: Error: オファー送信に失敗: HTTP 500: peer connection setup failed: "
                            "<b>bold</b> second line evil xxx";
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    const LoggedProcess& viewer = *viewers[i];
    SCOPED_TRACE(fmt::format("{}x{}", windows[i].width, windows[i].height));
    ASSERT_TRUE(eventually([&] { return overlay_of(viewer).find(shown) != std::string::npos; }, 30s))
        << overlay_of(viewer);
    const std::string overlay = overlay_of(viewer);
    const std::string line = overlay.substr(overlay.find("エラー: "));
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;  // the last line, and one line
    // 300 characters of the reply's text, then "…".
    const std::string text_start = "peer connection setup failed: <b>bold</b> second line evil ";
    EXPECT_TRUE(line.ends_with(std::string(300 - text_start.size(), 'x') + "…")) << line;
    EXPECT_EQ(line.find(std::string(301 - text_start.size(), 'x')), std::string::npos) << line;
    // All of it lies in the window, whose size the page has.
    const nlohmann::json box = last_report(viewer)["errorLine"];
    ASSERT_TRUE(box.is_object()) << last_report(viewer);
    EXPECT_EQ(box["viewportWidth"], windows[i].width);
    EXPECT_EQ(box["viewportHeight"], windows[i].height);
    EXPECT_GE(box["left"].get<double>(), 0) << box;
    EXPECT_GE(box["top"].get<double>(), 0) << box;
    EXPECT_LE(box["right"].get<double>(), windows[i].width) << box;
    EXPECT_LE(box["bottom"].get<double>(), windows[i].height) << box;
  }
  runtime->shutdown();
}

TEST(ViewerPage, TheHostsEndReachesThePageAtOnceAndItsRestartIsWatchedSoon) {
  DirectLan lan("restart");
  auto host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output(kReady, 30s)) << host->output();
  auto viewer = lan.open_viewer();
  ASSERT_TRUE(watching(*viewer, *host));

  // The page hears of the end before the connection closes and may close it first: either side's
  // close_notify ends it at once, where a connection left to time out would not.
  DtlsAlertCounter alerts(lan.host_ns);
  NftCounter alerts_from_page(lan.host_ns, "dtls_alerts_in", "input", "@th,64,8 21");
  ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  // A Stop gives no reason: the page says only that the host ended the share.
  EXPECT_TRUE(eventually([&] { return overlay_of(*viewer).find("状態: ホストが配信を終了しました\n") != std::string::npos; }, 2s))
      << overlay_of(*viewer);
  EXPECT_EQ(overlay_of(*viewer).find("エラー: "), std::string::npos) << overlay_of(*viewer);
  ASSERT_TRUE(host->wait_for_exit(15s)) << host->output();
  EXPECT_EQ(host->exit_status(), 0) << host->output();
  EXPECT_NE(host->output().find("[capture] stop requested, ending stream"), std::string::npos) << host->output();
  EXPECT_GE(alerts.packets() + alerts_from_page.packets(), 1) << "no close_notify ended the connection";

  // The page's pauses after the loss are 1, 2 and 4 s, so the third attempt at the latest finds
  // the new host, once the pause in effect and an attempt's own few seconds have passed.
  host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output(kReady, 30s)) << host->output();
  EXPECT_TRUE(decodes(*viewer, 1, 4s + 3s)) << overlay_of(*viewer) << "\n" << host->output();
}

// A captured window that changes its size ends the run with an error: the page of the person who
// watched it says that the host ended the share, and why, and keeps saying so while it tries again
// and finds no host.
TEST(ViewerPage, ARunThatEndsWithAnErrorTellsThePageWhy) {
  DirectLan lan("winsize", /*moving_screen=*/false);
  X11TestWindow window(lan.x.display(), 320, 240, "captured");
  window.fill(0x2060A0);
  auto host = lan.start_host({}, {"--window", std::to_string(window.handle())});
  ASSERT_TRUE(host->wait_for_output(kReady, 30s)) << host->output();
  auto viewer = lan.open_viewer();
  ASSERT_TRUE(viewer->wait_for_output("\"width\":320,\"height\":240", 60s)) << tail(*viewer) << host->output();

  window.resize(400, 300);
  const std::string reason =
      "エラー: キャプチャ対象のサイズが320x240から400x300に変わりました。一度配信を停止し、再度開始してください。";
  const auto ended = [&] {
    const std::string overlay = overlay_of(*viewer);
    return overlay.find("状態: ホストが配信を終了しました\n") != std::string::npos && overlay.ends_with(reason);
  };
  EXPECT_TRUE(eventually(ended, 5s)) << overlay_of(*viewer) << "\n" << host->output();
  ASSERT_TRUE(host->wait_for_exit(15s)) << host->output();
  EXPECT_EQ(host->exit_status(), 1) << host->output();

  // Its pauses after the end are 1 and 2 s: two attempts find no host, and the page says as before.
  const int offers = offers_of(*viewer);
  EXPECT_TRUE(eventually([&] { return offers_of(*viewer) >= offers + 2; }, 10s)) << tail(*viewer);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(ended()) << overlay_of(*viewer);
}

TEST(ViewerPage, AStunServerThatCannotBeReachedDoesNotHoldTheFirstPictureBack) {
  DirectLan lan("nostun");
  auto host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output(kReady, 30s)) << host->output();
  // The STUN server's packets never reach the page's browser, nor do its requests leave.
  lan.viewer_ns.run(
      "nft 'add table inet nostun; "
      "add chain inet nostun out { type filter hook output priority 0; policy accept; }; "
      "add chain inet nostun in { type filter hook input priority 0; policy accept; }; "
      "add rule inet nostun out udp dport 3478 drop; "
      "add rule inet nostun in udp sport 3478 drop'");
  auto viewer = lan.open_viewer();
  ASSERT_TRUE(viewer->wait_for_output("{\"overlay\"", 30s)) << viewer->output();  // the page is loaded
  EXPECT_TRUE(eventually([&] { return frames_of(*viewer) > 0; }, 5s)) << overlay_of(*viewer) << host->output();
}

}  // namespace
}  // namespace vt::test
