// A streaming run in mesh mode against a signaling backend written for the test, with a real
// headless Chromium as the remote viewer. The run lives in this process, inside a "host" network
// namespace (its UPnP search and the backend on 127.0.0.1 stay in there); Chromium sits in a
// "viewer" namespace joined to it by a veth link.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "chromium_viewer.h"
#include "comes_to_rest.h"
#include "fake_signaling_backend.h"
#include "netns.h"
#include "runtime.h"
#include "stdout_watch.h"
#include "stream_run.h"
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
  Lan() {
    connect_as_lan(host, "10.77.0.1", viewer, "10.77.0.2");
  }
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

TEST(MeshMode, AVersionRejectionOnTheFirstConnectionEndsTheRun) {
  NetworkNamespace ns("mesh-old");
  ScopedNamespaceEntry inside(ns);
  RelayBackend relay([](int) { return R"({"type":"version_rejected","min_version":"0.2.0"})"; });
  StreamRun run(mesh_config(relay.base_http_url()));
  ASSERT_EQ(run.result.wait_for(30s), std::future_status::ready);
  auto result = run.result.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::VersionRejected);
  EXPECT_EQ(result.error().alternate(),
            "このバージョンは古いためbackendに拒否されました（必要バージョン: 0.2.0以上）。"
            "新しいveltrasol.exeをダウンロードしてください。");
  auto s = run.status->lock();
  EXPECT_FALSE(s->running);
  EXPECT_TRUE(s->room_code.empty());
}

}  // namespace
}  // namespace vt::test
