// A streaming run in mesh mode against a signaling backend written for the test, with a real
// headless Chromium as the remote viewer. The run lives in this process, inside a "host" network
// namespace (its UPnP search and the backend on 127.0.0.1 stay in there); Chromium sits in a
// "viewer" namespace joined to it by a veth link.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "captured_offer.h"
#include "chromium_viewer.h"
#include "comes_to_rest.h"
#include "direct_lan.h"
#include "fake_signaling_backend.h"
#include "netns.h"
#include "nft_counter.h"
#include "peer_text.h"
#include "runtime.h"
#include "stdout_watch.h"
#include "stream_run.h"
#include "udp_cut.h"
#include "unanswered_resolver.h"
#include "x11_test_window.h"
#include "xvfb.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

// A backend whose connections the test steers: each one is opened with the first message the test
// chose; afterwards the test's texts are sent in order, the host's texts are collected, and "drop"
// ends the connection without a close message.
class RelayBackend {
 public:
  explicit RelayBackend(std::function<std::string(int connection)> first_message)
      : first_message_(std::move(first_message)) {
    backend_.set_script([this](BackendPeer& peer) { serve(peer); });
  }
  ~RelayBackend() { stopping_ = true; }

  std::string base_http_url() const { return fmt::format("http://127.0.0.1:{}", backend_.port()); }
  FakeSignalingBackend& backend() { return backend_; }

  void send(std::string text) {
    std::lock_guard lock(mutex_);
    outbound_.push_back(std::move(text));
  }
  void drop() { send(kDrop); }
  std::optional<std::string> next_from_host(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return !inbound_.empty(); })) return std::nullopt;
    std::string text = std::move(inbound_.front());
    inbound_.pop_front();
    return text;
  }

 private:
  static constexpr const char* kDrop = "\x01drop";

  void serve(BackendPeer& peer) {
    peer.send_text(first_message_(++connections_));
    while (!stopping_ && !peer.wait_closed(0ms)) {
      std::optional<std::string> out;
      {
        std::lock_guard lock(mutex_);
        if (!outbound_.empty()) {
          out = std::move(outbound_.front());
          outbound_.pop_front();
        }
      }
      if (out && *out == kDrop) return peer.drop();
      if (out) peer.send_text(*out);
      if (auto in = peer.read_text(20ms)) {
        std::lock_guard lock(mutex_);
        inbound_.push_back(std::move(*in));
        arrived_.notify_all();
      }
    }
  }

  std::function<std::string(int)> first_message_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> outbound_;
  std::deque<std::string> inbound_;
  FakeSignalingBackend backend_;
};

struct Lan {
  NetworkNamespace host{"mesh-host"};
  NetworkNamespace viewer{"mesh-view"};
  VethLink link = connect_as_lan(host, kHostAddress, viewer, kViewerAddress);
};

// One streaming run on a runtime of its own.
struct StreamRun {
  SharedStatus status = new_stream_status();
  StopFlag stop = new_stop_flag();
  std::unique_ptr<Runtime> runtime = std::move(*Runtime::create(4));
  std::future<Status> result;

  explicit StreamRun(HostConfig config) {
    result = boost::asio::co_spawn(
        runtime->io(), run_stream(std::move(config), status, stop, new_pending_target_slot()),
        boost::asio::use_future);
  }
  ~StreamRun() {
    stop->store(true);
    if (result.valid()) result.wait_for(30s);
    runtime->shutdown();
  }
  template <class Pred>
  bool wait_status(Pred pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(*status->lock())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

HostConfig mesh_config(const std::string& backend_url) {
  HostConfig config;
  config.use_mesh = true;
  config.headless = true;
  config.backend_url = backend_url;
  config.stun_server = "127.0.0.1:3478";
  config.fps = 30;
  config.bitrate_bps = 2'000'000;
  return config;
}

int frames_decoded(ChromiumViewer& viewer) { return viewer.stats().value("framesDecoded", 0); }

// `offer` naming also `count` made-up host candidates at `address`, as a hostile viewer could.
std::string with_candidates_at(std::string offer, const std::string& address, int count) {
  const auto mid = offer.find("a=mid:");
  const auto after = offer.find("\r\n", mid) + 2;
  std::string lines;
  for (int i = 0; i < count; ++i)
    lines += fmt::format("a=candidate:{} 1 udp 2122260223 {} {} typ host\r\n", 9000 + i, address, 30000 + i);
  return offer.insert(after, lines);
}

TEST(MeshMode, ARemoteViewerWatchesThroughTheBackendAndTheRunReconnects) {
  XvfbServer x({640, 360, 24});
  X11TestWindow window(x.display(), 200, 150, "moving");
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    for (int i = 0; painting; ++i) {
      window.fill(i % 2 ? 0x30A050 : 0xA03050);
      window.move(static_cast<std::int16_t>((i * 5) % 400), static_cast<std::int16_t>((i * 3) % 200));
      std::this_thread::sleep_for(30ms);
    }
  });
  struct StopPainter {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~StopPainter() {
      flag = false;
      thread.join();
    }
  } stop_painter{painting, painter};

  Lan lan;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ScopedNamespaceEntry inside(lan.host);
  RelayBackend relay([](int) { return R"({"type":"room_created","room_code":"ROOM-1"})"; });

  StdoutWatch out;
  StreamRun run(mesh_config(relay.base_http_url()));
  ASSERT_TRUE(run.wait_status([](const StreamStatus& s) { return s.running; }, 30s)) << out.text();
  {
    auto s = run.status->lock();
    EXPECT_EQ(s->room_code, "ROOM-1");
    EXPECT_EQ(s->viewer_url, relay.base_http_url() + "/watch/ROOM-1");
    EXPECT_FALSE(s->port_forward.has_value());
  }
  EXPECT_EQ(relay.backend().targets().at(0), "/v1/host-signal?client_version=0.1.0");

  ChromiumViewer viewer({.netns = lan.viewer.name()});
  const std::string offer = viewer.wait_offer();
  relay.send(nlohmann::json{{"type", "offer"}, {"viewer_id", "alpha"}, {"sdp", offer}}.dump());
  auto answer = relay.next_from_host(60s);
  ASSERT_TRUE(answer.has_value()) << out.text();
  EXPECT_TRUE(answer->starts_with(R"({"sdp":")"));
  EXPECT_TRUE(answer->ends_with(R"(","type":"answer","viewer_id":"alpha"})"));
  ASSERT_EQ(viewer.apply_answer(nlohmann::json::parse(*answer)["sdp"]), "");

  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (frames_decoded(viewer) < 30 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(250ms);
  ASSERT_GE(frames_decoded(viewer), 30);
  EXPECT_EQ(viewer.stats().value("frameWidth", 0), 640);
  EXPECT_EQ(viewer.stats().value("frameHeight", 0), 360);

  // The backend says the viewer left: its track goes and its video stands still.
  relay.send(R"({"type":"viewer_left","viewer_id":"alpha"})");
  ASSERT_TRUE(out.wait_for("[transport] PeerConnectionState(viewer=alpha): closed\n", 10s)) << out.text();
  EXPECT_TRUE(comes_to_rest([&] { return frames_decoded(viewer); }, 2s, 10s));

  // A dropped connection is re-established at once, asking for the same room.
  relay.drop();
  ASSERT_TRUE(relay.backend().wait_for_connections(2, 30s));
  EXPECT_EQ(relay.backend().targets().at(1), "/v1/host-signal?room_code=ROOM-1&client_version=0.1.0");
  ASSERT_TRUE(out.wait_for("[transport] reconnected to backend (room=ROOM-1)\n", 10s)) << out.text();

  run.stop->store(true);
  ASSERT_EQ(run.result.wait_for(30s), std::future_status::ready);
  auto result = run.result.get();
  EXPECT_TRUE(result) << result.error().alternate();
  EXPECT_FALSE(run.status->lock()->running);

  const std::string printed = out.text();
  const std::string rule(40, '=');
  EXPECT_NE(printed.find(fmt::format("[transport] connected to backend signaling (room=ROOM-1)\n\n{}\n"
                                    "  Room code : ROOM-1\n  Watch URL : {}/watch/ROOM-1\n{}\n"
                                    "  Open the URL above to watch (multiple viewers OK)\n\n",
                                    rule, relay.base_http_url(), rule)),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[transport] signaling connection to backend dropped, reconnecting...\n"
                         "[transport] reconnected to backend (room=ROOM-1)\n"),
            std::string::npos)
      << printed;
}

TEST(MeshMode, TheLastRecordReachesNoAddressThatOnlyTheOfferNames) {
  XvfbServer x({640, 360, 24});
  MovingWindow moving(x.display());
  Lan lan;
  lan.viewer.run(fmt::format("ip addr add {}/24 dev {}", kUninvolvedAddress, lan.link.b_interface));
  const NftCounter at_named(lan.viewer, "named_dtls", "input", fmt::format("ip daddr {} @th,64,8 20-63", kUninvolvedAddress));
  const NftCounter to_viewer(lan.host, "viewer_alerts", "output", fmt::format("ip daddr {} @th,64,8 21", kViewerAddress));
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ScopedNamespaceEntry inside(lan.host);
  RelayBackend relay([](int) { return R"({"type":"room_created","room_code":"ROOM-5"})"; });
  StdoutWatch out;
  StreamRun run(mesh_config(relay.base_http_url()));
  ASSERT_TRUE(run.wait_status([](const StreamStatus& s) { return s.running; }, 30s)) << out.text();

  ChromiumViewer viewer({.netns = lan.viewer.name()});
  const std::string offer = with_candidates_at(viewer.wait_offer(), kUninvolvedAddress, 1000);
  relay.send(nlohmann::json{{"type", "offer"}, {"viewer_id", "alpha"}, {"sdp", offer}}.dump());
  auto answer = relay.next_from_host(60s);
  ASSERT_TRUE(answer.has_value()) << out.text();
  ASSERT_EQ(viewer.apply_answer(nlohmann::json::parse(*answer)["sdp"]), "");
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (frames_decoded(viewer) < 30 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(250ms);
  ASSERT_GE(frames_decoded(viewer), 30);

  // The host ends the connection once the viewer's reports show no media arriving.
  UdpCut cut(lan.viewer, kViewerAddress);
  ASSERT_TRUE(out.wait_for("[transport] PeerConnectionState(viewer=alpha): failed\n", 20s)) << out.text();
  std::this_thread::sleep_for(3s);  // the viewer is told again while it sends; nothing of that may go astray

  EXPECT_EQ(at_named.packets(), 0);
  EXPECT_GE(to_viewer.packets(), 1) << "the viewer was not told";
}

// Sixteen viewers on another network whose downlink breaks for good: the host ends their
// connections, and their browsers, hearing nothing, keep sending for half a minute. A viewer whose
// own downlink then breaks for 8 s is ended too, and still told once its network is back: the
// farewells of the sixteen, which never hear their peers fall silent, give way to its farewell.
TEST(MeshMode, AViewerEndedAfterSixteenThatKeepSendingIsToldOnceItIsBack) {
  constexpr int kKeepSending = 16;
  constexpr const char* kCrowdHostAddress = "10.78.0.1";
  constexpr const char* kCrowdAddress = "10.78.0.2";
  constexpr auto kBreak = 8s;
  constexpr auto kToldWithin = 2s;
  XvfbServer x({640, 360, 24});
  MovingWindow moving(x.display());
  Lan lan;
  NetworkNamespace crowd("mesh-crowd");
  connect_with_veth(lan.host, fmt::format("{}/24", kCrowdHostAddress), crowd, fmt::format("{}/24", kCrowdAddress));
  crowd.run(fmt::format("ip route add default via {}", kCrowdHostAddress));  // Chromium gathers only with one
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ScopedNamespaceEntry inside(lan.host);
  RelayBackend relay([](int) { return R"({"type":"room_created","room_code":"ROOM-7"})"; });
  std::optional<StdoutWatch> out(std::in_place);  // let go before the verdict, which gtest prints there
  HostConfig config = mesh_config(relay.base_http_url());
  config.fps = 10;  // seventeen streams into two browsers on a shared machine
  config.bitrate_bps = 500'000;
  StreamRun run(config);
  ASSERT_TRUE(run.wait_status([](const StreamStatus& s) { return s.running; }, 30s)) << out->text();
  const auto connect = [&](ChromiumViewer& browser, const std::string& offer, const std::string& id, int index) {
    relay.send(nlohmann::json{{"type", "offer"}, {"viewer_id", id}, {"sdp", offer}}.dump());
    auto answer = relay.next_from_host(60s);
    return answer && browser.apply_answer(nlohmann::json::parse(*answer)["sdp"], index).empty() &&
           out->wait_for(fmt::format("PeerConnectionState(viewer={}): connected\n", id), 30s);
  };
  const auto crowd_id = [](int i) { return fmt::format("crowd{}", i); };

  ChromiumViewer crowd_browser({.netns = crowd.name(), .connections = kKeepSending});
  std::vector<std::string> offers;  // all of them first: applying an answer reads past the rest
  for (int i = 0; i < kKeepSending; ++i) offers.push_back(crowd_browser.wait_offer());
  for (int i = 0; i < kKeepSending; ++i) ASSERT_TRUE(connect(crowd_browser, offers[static_cast<std::size_t>(i)], crowd_id(i), i)) << out->text();
  ChromiumViewer viewer({.netns = lan.viewer.name()});
  ASSERT_TRUE(connect(viewer, viewer.wait_offer(), "honest", 0)) << out->text();
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (frames_decoded(viewer) < 30 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(250ms);
  ASSERT_GE(frames_decoded(viewer), 30);

  UdpCut crowd_cut(crowd, kCrowdAddress);
  for (int i = 0; i < kKeepSending; ++i) {
    ASSERT_TRUE(out->wait_for(fmt::format("PeerConnectionState(viewer={}): failed\n", crowd_id(i)), 20s)) << out->text();
  }
  {
    UdpCut cut(lan.viewer, kViewerAddress);
    std::this_thread::sleep_for(kBreak);  // the break's length, not a wait for an event
  }
  const std::string log = out->text();
  out.reset();
  ASSERT_NE(log.find("PeerConnectionState(viewer=honest): failed\n"), std::string::npos)
      << "the host did not end the viewer during the break\n" << log;
  const auto ended = [](const nlohmann::json& stats) {
    const auto over = [](const std::string& state) { return state == "failed" || state == "closed"; };
    return over(stats.value("connectionState", "")) || over(stats.value("transportState", ""));
  };
  EXPECT_TRUE(eventually([&] { return ended(viewer.stats()); }, kToldWithin)) << viewer.stats().dump();
}

// The default STUN server is a host name, and here the resolver never answers. The run looks the
// name up once, for a bounded time, away from the connections' loop: every viewer is answered at
// once, and a viewer that is watching keeps its frame rate while others join.
TEST(MeshMode, AnUnansweredNameLookupHoldsUpNeitherAnswersNorAWatchingViewer) {
  XvfbServer x({640, 360, 24});
  MovingWindow moving(x.display());
  Lan lan;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ScopedNamespaceEntry inside(lan.host);
  UnansweredResolver resolver(lan.host, "10.77.0.1");
  RelayBackend relay([](int) { return R"({"type":"room_created","room_code":"ROOM-9"})"; });
  HostConfig config = mesh_config(relay.base_http_url());
  config.stun_server = HostConfig{}.stun_server;

  StreamRun run(config);
  ASSERT_TRUE(run.wait_status([](const StreamStatus& s) { return s.running; }, 30s));
  const auto answer_to = [&](const std::string& viewer_id, const std::string& offer) {
    relay.send(nlohmann::json{{"type", "offer"}, {"viewer_id", viewer_id}, {"sdp", offer}}.dump());
    return relay.next_from_host(1s);
  };

  ChromiumViewer watching({.netns = lan.viewer.name()});
  auto answer = answer_to("alpha", watching.wait_offer());
  ASSERT_TRUE(answer.has_value()) << "no answer within 1 s";
  ASSERT_EQ(watching.apply_answer(nlohmann::json::parse(*answer)["sdp"]), "");
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (frames_decoded(watching) < 30 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(250ms);
  ASSERT_GE(frames_decoded(watching), 30);

  const auto joins_started = std::chrono::steady_clock::now();
  const int before = frames_decoded(watching);
  const std::vector<std::string> joining = {"beta", "delta", "gamma"};
  for (const auto& id : joining) {
    relay.send(nlohmann::json{{"type", "offer"}, {"viewer_id", id}, {"sdp", captured_chromium_offer()}}.dump());
  }
  std::vector<std::string> answered;
  for (std::size_t i = 0; i < joining.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        joins_started + 1s - std::chrono::steady_clock::now());
    auto joined = relay.next_from_host(std::max(left, 0ms));
    if (!joined) break;
    answered.push_back(nlohmann::json::parse(*joined).value("viewer_id", ""));
  }
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, joining) << "the answers within 1 s";
  std::this_thread::sleep_until(joins_started + 3s);
  EXPECT_GE(frames_decoded(watching) - before, 30) << "frames decoded in the 3 s in which the others joined";
}
TEST(MeshMode, PeerTextIsLoggedEscapedAndCut) {
  XvfbServer x({640, 360, 24});
  NetworkNamespace ns("mesh-text");
  ns.add_interface("10.81.2.1/24");  // an address for ICE to gather
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ScopedNamespaceEntry inside(ns);
  RelayBackend relay([](int) { return R"({"type":"room_created","room_code":"ROOM-\u001b[2J"})"; });
  std::string overriding_id;
  for (int i = 0; i < 1000; ++i) overriding_id += "\u202E";
  std::string huge = R"({"type":")";
  huge += std::string(2'000'136 - huge.size() - 2, 'A') + R"("})";

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  StreamRun run(mesh_config(relay.base_http_url()));
  relay.send(nlohmann::json{{"type", "offer"}, {"viewer_id", overriding_id}, {"sdp", "hello\x1b[2J"}}.dump());
  relay.send(huge);
  relay.send(nlohmann::json{{"type", "offer"}, {"viewer_id", overriding_id}, {"sdp", captured_chromium_offer()}}.dump());
  const bool answered = relay.next_from_host(60s).has_value();
  // The viewer leaves (its connection is closed); the next answer shows that this was handled.
  relay.send(nlohmann::json{{"type", "viewer_left"}, {"viewer_id", overriding_id}}.dump());
  relay.send(nlohmann::json{{"type", "offer"}, {"viewer_id", "next"}, {"sdp", captured_chromium_offer()}}.dump());
  const bool answered_next = relay.next_from_host(60s).has_value();
  run.stop->store(true);
  run.result.wait_for(30s);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answered && answered_next) << out << err.substr(0, 4000);

  std::string shown_id;
  while (shown_id.size() + 8 <= kPeerTextShown) shown_id += "\\u{202e}";
  shown_id += "…(3000 bytes)";
  EXPECT_NE(err.find("[transport] failed to parse offer from viewer " + shown_id +
                     ": SdpInvalidSyntax: hello\\u{1b}[2J\n"),
            std::string::npos)
      << err.substr(0, 4000);
  EXPECT_NE(err.find("[transport] failed to parse signaling message: unknown variant `AAAA"), std::string::npos);
  EXPECT_NE(err.find("…(2000136 bytes)\n"), std::string::npos);
  EXPECT_NE(out.find("[transport] PeerConnectionState(viewer=" + shown_id + "): closed\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[transport] connected to backend signaling (room=ROOM-\\u{1b}[2J)\n"), std::string::npos)
      << out;
  // No line is longer than a few quoted texts, and none carries a control or override character.
  std::istringstream lines(out + err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 4 * kPeerTextShown) << line.substr(0, 200);
    EXPECT_EQ(line.find("\u202E"), std::string::npos) << line.substr(0, 200);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line.substr(0, 200);
  }
}

TEST(MeshMode, ARefusedFirstConnectionEndsTheRunWithTheReason) {
  struct Case {
    std::string first_message;             // the backend's first message, when it upgrades
    std::optional<unsigned> upgrade_refusal;  // the HTTP status it refuses the upgrade with
    ErrorKind kind;
    std::string error;
  };
  const Case cases[] = {
      {R"({"type":"version_rejected","min_version":"0.2.0"})", std::nullopt, ErrorKind::VersionRejected,
       "このバージョンは古いためbackendに拒否されました（必要バージョン: 0.2.0以上）。"
       "新しいveltrasol.exeをダウンロードしてください。"},
      {"", 503, ErrorKind::Generic, "backendへの接続に失敗: HTTP 503"},
  };
  NetworkNamespace ns("mesh-old");
  ScopedNamespaceEntry inside(ns);
  for (const auto& c : cases) {
    RelayBackend relay([&](int) { return c.first_message; });
    if (c.upgrade_refusal) relay.backend().refuse_upgrades(*c.upgrade_refusal);
    StreamRun run(mesh_config(relay.base_http_url()));
    ASSERT_EQ(run.result.wait_for(30s), std::future_status::ready) << c.error;
    auto result = run.result.get();
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().alternate(), c.error);
    auto s = run.status->lock();
    EXPECT_FALSE(s->running);
    EXPECT_TRUE(s->room_code.empty());
  }
}

}  // namespace
}  // namespace vt::test
