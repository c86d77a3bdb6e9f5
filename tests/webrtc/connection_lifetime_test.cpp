// Lifetime of peer connections: they share a small fixed pool of GLib loop threads, closing a connection from its
// own state handler (dropping the last handle there) tears it down cleanly, and a connection may outlive the
// io_context its state handler runs on.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "captured_offer.h"
#include "netns.h"
#include "process_counts.h"
#include "sending_peer.h"
#include "webrtc/api.h"
#include "webrtc/loop/glib_loop.h"
#include "webrtc/loop/shared_glib_loop.h"

namespace vt::test {
namespace {

using webrtc::PeerConnectionState;

int threads() { return thread_count(::getpid()); }
int descriptors() { return descriptor_count(::getpid()); }

// The API as the host sets it up: its H.264 codec and the default interceptors.
webrtc::Api host_api(const webrtc::SettingEngine& settings = {}) {
  webrtc::MediaEngine engine;
  EXPECT_TRUE(engine.register_codec(host_h264_codec(), webrtc::CodecKind::Video));
  webrtc::InterceptorRegistry registry;
  EXPECT_TRUE(webrtc::register_default_interceptors(engine, registry));
  return webrtc::Api(std::move(engine), registry, settings);
}

std::shared_ptr<webrtc::TrackLocalStaticSample> video_track() {
  return std::make_shared<webrtc::TrackLocalStaticSample>(webrtc::RtpCodecCapability{"video/H264", 90000, 0, "", {}},
                                                          "video", "veltrasol");
}

// Negotiates as the host does with a browser's offer, so that the connection keeps itself alive.
void negotiate_with_captured_offer(webrtc::PeerConnection& pc) {
  ASSERT_TRUE(pc.add_track(video_track()));
  ASSERT_TRUE(pc.set_remote_description({"offer", captured_chromium_offer()}));
  auto answer = pc.create_answer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(pc.set_local_description(*answer));
}

// Holds the given UDP port on every address of the namespace, so that gathering there fails.
class HeldPort {
 public:
  HeldPort(const NetworkNamespace& ns, std::uint16_t port) {
    ScopedNamespaceEntry inside(ns);
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Makes `count` connections whose gathering fails at once; each one's state handler closes it and
// drops the last handle to it. Returns how many handlers did so.
int close_from_own_handlers(const webrtc::Api& api, boost::asio::io_context& io, const NetworkNamespace& ns,
                            int count, int& threads_while_open) {
  std::mutex mutex;
  std::condition_variable changed;
  int closed_by_handler = 0;
  std::vector<std::shared_ptr<webrtc::PeerConnection>> handles(count);
  {
    ScopedNamespaceEntry inside(ns);
    for (auto& handle : handles) {
      auto pc = api.new_peer_connection({}, io.get_executor());
      if (!pc) return 0;
      handle = *pc;
    }
  }
  threads_while_open = threads();
  for (int i = 0; i < count; ++i) {
    auto pc = handles[i];
    if (!pc->add_track(video_track())) return 0;
    pc->on_peer_connection_state_change([&, i](PeerConnectionState state) {
      if (state != PeerConnectionState::Failed) return;
      std::shared_ptr<webrtc::PeerConnection> own;
      {
        std::lock_guard lock(mutex);
        own = std::move(handles[i]);
      }
      if (!own) return;
      own->close();
      own.reset();
      std::lock_guard lock(mutex);
      ++closed_by_handler;
      changed.notify_all();
    });
    if (!pc->set_remote_description({"offer", captured_chromium_offer()})) return 0;
    auto answer = pc->create_answer();
    if (!answer || !pc->set_local_description(*answer)) return 0;
  }
  std::unique_lock lock(mutex);
  changed.wait_for(lock, std::chrono::seconds(20), [&] { return closed_by_handler == count; });
  return closed_by_handler;
}

TEST(ConnectionLifetime, ConnectionsShareOneLoopThreadAndCloseFromTheirOwnHandlers) {
  constexpr int kConnections = 12;
  NetworkNamespace ns("wrtc-life");
  ns.add_interface("10.79.0.1/24");
  HeldPort holder(ns, 40000);
  ASSERT_TRUE(holder.bound());
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
  webrtc::SettingEngine settings;
  ASSERT_TRUE(settings.set_udp_port_range(40000, 40000));
  const webrtc::Api api = host_api(settings);

  // The first round also sets up what GLib, libnice and the io_context make once per process.
  int threads_while_open = 0;
  ASSERT_EQ(close_from_own_handlers(api, io, ns, 1, threads_while_open), 1);
  const auto wait_for_threads = [](int at_most) {
    for (int i = 0; i < 200 && threads() > at_most; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  wait_for_threads(3);
  const int threads_before = threads();
  const int descriptors_before = descriptors();

  ASSERT_EQ(close_from_own_handlers(api, io, ns, kConnections, threads_while_open), kConnections);
  EXPECT_LE(threads_while_open, threads_before + 1 + static_cast<int>(webrtc::shared_glib_loop_count()))
      << "all connections together add the loop pool's threads, not one each";
  // Every connection is gone: so are the loops' threads and every descriptor they used.
  wait_for_threads(threads_before);
  EXPECT_EQ(threads(), threads_before);
  EXPECT_EQ(descriptors(), descriptors_before);
  work.reset();
  for (auto& t : workers) t.join();
}

// A streaming run ends: its io_context goes while a connection is still alive (negotiated, or only created),
// and the connection's last reference goes later on a loop thread, as when a queued loop closure held it.
// The io_context's end closes the connection, and what goes later must touch nothing of that io_context.
// Without the fix this is a use after free of the io_context's strand service that only AddressSanitizer
// shows (scripts/sanitize.sh address); a normal build may pass either way.
TEST(ConnectionLifetime, OutlivesItsIoContextAndEndsOnALoopThread) {
  NetworkNamespace ns("wrtc-outl");
  ns.add_interface("10.79.1.1/24");
  const webrtc::Api api = host_api();

  for (const bool negotiated : {false, true}) {
    SCOPED_TRACE(negotiated ? "negotiated" : "only created");
    auto io = std::make_unique<boost::asio::io_context>();
    std::shared_ptr<webrtc::PeerConnection> pc;
    std::shared_ptr<webrtc::GlibLoop> loop;
    {
      ScopedNamespaceEntry inside(ns);
      auto created = api.new_peer_connection({}, io->get_executor());
      ASSERT_TRUE(created);
      pc = *created;
      loop = webrtc::shared_glib_loop();
    }
    std::atomic<int> handler_calls = 0;
    pc->on_peer_connection_state_change([&](PeerConnectionState) { ++handler_calls; });
    if (negotiated) {
      ASSERT_NO_FATAL_FAILURE(negotiate_with_captured_offer(*pc));
    }

    io.reset();
    EXPECT_EQ(pc->connection_state(), PeerConnectionState::Closed);
    EXPECT_FALSE(pc->add_track(video_track())) << "a connection whose runtime is gone takes nothing new";
    loop->invoke_and_wait([&] { pc.reset(); });
    EXPECT_EQ(handler_calls.load(), 0) << "nothing ran the io_context, so no handler ran";
  }
}

// A run ends while a closed connection is held only by its runtime (the keep-alive a negotiated
// connection holds until its io_context goes). The io_context's end closes it again, which queues
// loop work, and lets go of it. The connection must end right there, on that thread: had the queued
// closure held the last reference, it would end later on the loop's thread, which nobody waits
// for, and a program exiting then has OpenSSL cleaning up while that thread still frees the
// connection's DTLS objects. Its sockets and the loop's own descriptors show where it ended.
// Without the fix the loop thread wins that race within a few rounds in the sanitizer builds
// (scripts/sanitize.sh); a normal build is too quick for it and may pass either way.
TEST(ConnectionLifetime, EndsWithItsRuntimeOnTheThreadThatEndsIt) {
  constexpr int kRounds = 40;  // the loop thread must win a short race to take the last reference
  NetworkNamespace ns("wrtc-endr");
  ns.add_interface("10.79.2.1/24");
  const webrtc::Api api = host_api();
  const auto run_and_end = [&] {
    auto io = std::make_unique<boost::asio::io_context>();
    {
      ScopedNamespaceEntry inside(ns);
      auto pc = api.new_peer_connection({}, io->get_executor());
      ASSERT_TRUE(pc);
      ASSERT_NO_FATAL_FAILURE(negotiate_with_captured_offer(**pc));
      (*pc)->close();
    }
    io.reset();
  };

  // The first round also sets up what GLib, libnice and OpenSSL make once per process.
  run_and_end();
  const int descriptors_before = descriptors();
  for (int round = 0; round < kRounds; ++round) {
    run_and_end();
    ASSERT_EQ(descriptors(), descriptors_before) << "round " << round << ": the connection outlived its runtime";
  }
}

}  // namespace
}  // namespace vt::test
