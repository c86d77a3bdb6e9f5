// A real headless Chromium watches H.264 sent by the WebRTC layer. The two sides live in two
// network namespaces joined by a veth pair, like two machines on a LAN; the browser's addresses
// are offered as they are (see webrtc_viewer.mjs on mDNS in the test namespaces).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "chromium_lan.h"
#include "chromium_viewer.h"
#include "dtls_alert_counter.h"
#include "webrtc/loop/shared_glib_loop.h"

namespace vt::test {
namespace {

using webrtc::PeerConnectionState;

// The offer with a server-reflexive twin after each host candidate of UDP: same address and port,
// the priority of its type.
std::string with_reflexive_twins(const std::string& offer) {
  std::istringstream in(offer);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += line + "\r\n";
    std::istringstream fields(line);
    std::string foundation, component, transport, priority, address, port, typ, type;
    fields >> foundation >> component >> transport >> priority >> address >> port >> typ >> type;
    if (foundation.rfind("a=candidate:", 0) != 0 || transport != "udp" || type != "host") continue;
    out += fmt::format("a=candidate:9{} {} udp 1677729535 {} {} typ srflx raddr {} rport {} generation 0\r\n",
                       foundation.substr(12), component, address, port, address, port);
  }
  return out;
}

TEST(ChromiumEndToEnd, ChromiumDecodesTheStreamAndReportsBack) {
  Lan lan;
  ChromiumViewer viewer({.netns = lan.viewer.name()});
  const std::string offer = viewer.wait_offer();
  ASSERT_NE(offer.find("m=video"), std::string::npos);

  SendingPeer peer({}, &lan.host);
  auto answer = peer.answer(offer);
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  EXPECT_NE(answer->find("a=candidate:"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("a=setup:active"), std::string::npos);
  ASSERT_EQ(viewer.apply_answer(*answer), "") << *answer;

  ASSERT_TRUE(peer.wait_states(
      [](auto& s) { return std::find(s.begin(), s.end(), PeerConnectionState::Connected) != s.end(); },
      std::chrono::seconds(30)))
      << "never connected";

  // Join the stream after its key frame, as a viewer joining a running stream does: the browser
  // cannot decode and asks for a key frame.
  H264TestEncoder encoder(640, 360, 30);
  for (int i = 0; i < 3; ++i) encoder.encode_next();
  nlohmann::json stats;
  stream_until(
      peer, encoder,
      [&] {
        stats = viewer.stats();
        return stats.value("framesDecoded", 0) >= 45 && peer.receiver_reports > 0 && peer.picture_loss_requests > 0;
      },
      std::chrono::seconds(40));

  EXPECT_GE(stats.value("framesDecoded", 0), 45) << stats.dump();
  EXPECT_EQ(stats.value("frameWidth", 0), 640) << stats.dump();
  EXPECT_EQ(stats.value("frameHeight", 0), 360) << stats.dump();
  EXPECT_EQ(stats.value("codec", ""), "video/H264") << stats.dump();
  EXPECT_GT(peer.picture_loss_requests.load(), 0) << "no PLI or FIR read back";
  EXPECT_GT(peer.reports_with_blocks.load(), 0) << "no receiver report with a block read back";

  auto states = peer.states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], PeerConnectionState::Connecting);
  EXPECT_EQ(states[1], PeerConnectionState::Connected);

  viewer.close_connection();
  EXPECT_TRUE(peer.wait_states(
      [](auto& s) {
        return std::find(s.begin(), s.end(), PeerConnectionState::Closed) != s.end() ||
               std::find(s.begin(), s.end(), PeerConnectionState::Failed) != s.end();
      },
      std::chrono::seconds(45)));
  // The reader ends with the connection, and writing gives an error from then on.
  auto au = std::make_shared<const std::vector<std::uint8_t>>(encoder.encode_next());
  auto late = peer.track()->write_sample({au, std::chrono::milliseconds(33), {}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "connection closed");
  for (int i = 0; i < 100 && !peer.reader_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(peer.reader_ended);
}

TEST(ChromiumEndToEnd, ForgedFingerprintFailsTheConnectionAndNoMediaFlows) {
  Lan lan;
  ChromiumViewer viewer({.netns = lan.viewer.name()});
  std::string offer = viewer.wait_offer();
  // Change one hex digit of the browser's certificate fingerprint, as a man in the middle would.
  auto at = offer.find("a=fingerprint:sha-256 ");
  ASSERT_NE(at, std::string::npos);
  char& digit = offer[at + 22];
  digit = digit == 'A' ? 'B' : 'A';

  SendingPeer peer({}, &lan.host);
  auto answer = peer.answer(offer);
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  ASSERT_EQ(viewer.apply_answer(*answer), "");

  H264TestEncoder encoder(320, 240, 30);
  stream_until(peer, encoder, [&] { return peer.saw(PeerConnectionState::Failed); }, std::chrono::seconds(30));
  // Writing stops as soon as the sender is closed; the state that closed it is announced just
  // after, through the connection's executor.
  EXPECT_TRUE(peer.wait_states(
      [](auto& s) { return std::find(s.begin(), s.end(), PeerConnectionState::Failed) != s.end(); },
      std::chrono::seconds(10)));
  EXPECT_FALSE(peer.saw(PeerConnectionState::Connected));
  auto stats = viewer.stats();
  EXPECT_EQ(stats.value("framesDecoded", 0), 0) << stats.dump();
  EXPECT_EQ(stats.value("packetsReceived", 0), 0) << stats.dump();
}

// A browser with a public address, or one whose STUN server sees it without a NAT, may offer the
// same address and port twice: as its host candidate and as a server-reflexive one.
TEST(ChromiumEndToEnd, AnOfferListingOneAddressAsHostAndServerReflexiveConnects) {
  Lan lan;
  ChromiumViewer viewer({.netns = lan.viewer.name()});
  const std::string offer = with_reflexive_twins(viewer.wait_offer());
  ASSERT_NE(offer.find(" typ srflx raddr "), std::string::npos) << offer;

  SendingPeer peer({}, &lan.host);
  auto answer = peer.answer(offer);
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  // The host's own check on the pair has its answer before the browser's nominating checks come
  // (the browser answers checks before it has the answer): the order in which a LAN viewer's page
  // usually connects, and the one where the twin went wrong.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(viewer.apply_answer(*answer), "");

  H264TestEncoder encoder(320, 240, 30);
  nlohmann::json stats;
  stream_until(
      peer, encoder,
      [&] {
        stats = viewer.stats();
        return stats.value("framesDecoded", 0) >= 15;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(peer.saw(PeerConnectionState::Connected));
  EXPECT_GE(stats.value("framesDecoded", 0), 15) << stats.dump();
}

// A run that ends drops its runtime and, with it, its handles to the connections: the browser must
// still be told by a close_notify, also when the connection goes before the loop thread has run
// the close that the runtime's end asked for. The test holds the loop threads busy meanwhile.
TEST(ChromiumEndToEnd, AConnectionEndingWithItsRuntimeSendsCloseNotify) {
  Lan lan;
  ChromiumViewer viewer({.netns = lan.viewer.name()});
  const std::string offer = viewer.wait_offer();

  // The namespace's whole pool of loops, so that the connection gets one that the test holds.
  std::vector<std::shared_ptr<webrtc::GlibLoop>> loops;
  {
    ScopedNamespaceEntry inside(lan.host);
    for (std::size_t i = 0; i < webrtc::shared_glib_loop_count(); ++i) loops.push_back(webrtc::shared_glib_loop());
  }
  auto io = std::make_unique<boost::asio::io_context>();
  auto work = boost::asio::make_work_guard(*io);
  std::thread runner([&] { io->run(); });
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  {
    webrtc::MediaEngine engine;
    ASSERT_TRUE(engine.register_codec(host_h264_codec(), webrtc::CodecKind::Video));
    webrtc::InterceptorRegistry registry;
    ASSERT_TRUE(webrtc::register_default_interceptors(engine, registry));
    const webrtc::Api api(std::move(engine), registry, {});
    ScopedNamespaceEntry inside(lan.host);
    auto pc = api.new_peer_connection({}, io->get_executor());
    ASSERT_TRUE(pc);
    ASSERT_TRUE((*pc)->add_track(std::make_shared<webrtc::TrackLocalStaticSample>(
        webrtc::RtpCodecCapability{"video/H264", 90000, 0, "", {}}, "video", "veltrasol")));
    (*pc)->on_peer_connection_state_change([&](PeerConnectionState state) {
      std::lock_guard lock(mutex);
      connected = connected || state == PeerConnectionState::Connected;
      changed.notify_all();
    });
    ASSERT_TRUE((*pc)->set_remote_description({"offer", offer}));
    auto answer = (*pc)->create_answer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE((*pc)->set_local_description(*answer));
    boost::asio::co_spawn(*io, (*pc)->gathering_complete_promise(), boost::asio::use_future).get();
    ASSERT_EQ(viewer.apply_answer((*pc)->local_description()->sdp), "");
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return connected; }));
  }  // the test's handle goes; the connection keeps itself alive until its runtime ends

  DtlsAlertCounter alerts(lan.host);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (auto& loop : loops) loop->invoke([released] { released.wait(); });
  std::thread end_of_run([&] {
    work.reset();
    io->stop();
    runner.join();
    io.reset();  // closes the connection; it goes as its last reference does, the loop still busy
  });
  // Time for the runtime's end to reach the connection's teardown, which then waits for the loop.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  release.set_value();
  end_of_run.join();

  EXPECT_GE(alerts.packets(), 1) << "no close_notify left the host";
}

}  // namespace
}  // namespace vt::test
