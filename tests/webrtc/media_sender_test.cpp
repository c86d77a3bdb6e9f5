// The sending side of a track: RTP headers of the packets it sends, the send history that answers
// NACKs, and the reader's queue, with a fake transport that keeps every datagram.
#include "webrtc/rtp/media_sender.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "srtp_receiver.h"
#include "webrtc/loop/glib_loop.h"
#include "webrtc/rtp/packetized_frame.h"
#include "webrtc/rtp/rtcp_writer.h"
#include "webrtc/wire/byte_io.h"

namespace vt::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

void flush(MediaSender& sender) {
  auto now = MediaSender::Clock::now();
  while (auto next = sender.release(now)) now = std::max(now, *next);
}

// Protects packets of `ssrc` until the highest index protected is first_sequence + 0x7000 (ROC
// estimation follows the highest index within half the sequence space, so no step is longer):
// every sequence from first_sequence to there is then behind it and refused.
void spend_indices(SrtpOutbound& session, std::uint32_t ssrc, std::uint16_t first_sequence) {
  const auto start = static_cast<std::uint16_t>(first_sequence + 0x7001);
  for (std::uint16_t step : {0x0000, 0x4000, 0x8000, 0xC000, 0xFFFF}) {
    Bytes packet(12 + kSrtpMaxTrailer);
    packet[0] = 0x80;
    put_u16(&packet[2], static_cast<std::uint16_t>(start + step));
    put_u32(&packet[8], ssrc);
    std::size_t length = 12;
    ASSERT_TRUE(session.protect_rtp(packet.data(), length));
  }
}

struct Fixture {
  std::shared_ptr<MediaSender> sender = std::make_shared<MediaSender>("cname");
  std::vector<Bytes> sent;

  // A spent session has already protected every index the sender is about to use: it stands for
  // a cipher that fails on every packet.
  void start(bool spent = false) {
    sender->configure(102, {.transport_cc = 3}, true);
    auto srtp = SrtpOutbound::create(SrtpProfile::Aes128CmHmacSha1_80, Bytes(30, 0x11));
    if (srtp && spent) spend_indices(**srtp, sender->ssrc(), sender->first_sequence());
    ASSERT_TRUE(srtp);
    sender->start(std::move(*srtp),
                  {.send = [this](std::span<const std::uint8_t> d) { sent.emplace_back(d.begin(), d.end()); }},
                  nullptr);
  }
  // Writes a picture captured at `captured_at` (none: now) and lets the pacer send all of it (no
  // loop here: the test plays the timer).
  Status write(const Bytes& au, MediaSender::Clock::time_point captured_at = {}) {
    auto status = sender->send_sample({std::make_shared<const Bytes>(au), std::chrono::nanoseconds(33'333'333), {},
                                       captured_at});
    flush(*sender);
    return status;
  }
};

Bytes access_unit() {
  Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x65};
  for (int i = 0; i < 3000; ++i) au.push_back(static_cast<std::uint8_t>(i % 200 + 1));
  return au;
}

// RTP header fields stay in the clear under SRTP.
struct Header {
  bool marker;
  int payload_type;
  std::uint16_t sequence;
  std::uint32_t timestamp;
  std::uint32_t ssrc;
  int extension_id;
  std::uint16_t transport_sequence;
};
Header header_of(const Bytes& p) {
  return {(p[1] & 0x80) != 0, p[1] & 0x7f, get_u16(&p[2]), get_u32(&p[4]), get_u32(&p[8]),
          (p[0] & 0x10) ? p[16] >> 4 : 0, get_u16(&p[17])};
}

// Packets that fail to protect are dropped; the first failure of each connection says so on
// stderr with its cause, and only the first: every later packet would fail the same way.
TEST(MediaSender, AProtectFailureIsReportedOncePerConnectionWithItsCause) {
  Fixture first;
  Fixture second;
  testing::internal::CaptureStderr();
  for (Fixture* f : {&first, &second}) {
    f->start(/*spent=*/true);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f->write(access_unit()));
  }
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(first.sent.empty());
  EXPECT_TRUE(second.sent.empty());
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;
  for (Fixture* f : {&first, &second}) {
    EXPECT_NE(report.find(fmt::format("[transport] SRTP protect failed (ssrc={}), packets are dropped: SRTP "
                                      "packet index was already used\n",
                                      f->sender->ssrc())),
              std::string::npos)
        << report;
  }
}

TEST(MediaSender, DiscardsUntilStartedThenSendsOneAccessUnitAsMarkedPackets) {
  Fixture f;
  ASSERT_TRUE(f.write(access_unit()));
  EXPECT_TRUE(f.sent.empty()) << "not connected yet: dropped silently";
  f.start();
  ASSERT_TRUE(f.write(access_unit()));
  ASSERT_EQ(f.sent.size(), 4u);  // SPS alone, the 3001-byte slice as three FU-A fragments
  const Header first = header_of(f.sent[0]);
  for (std::size_t i = 0; i < f.sent.size(); ++i) {
    const Header h = header_of(f.sent[i]);
    EXPECT_EQ(h.marker, i + 1 == f.sent.size());
    EXPECT_EQ(h.payload_type, 102);
    EXPECT_EQ(h.sequence, static_cast<std::uint16_t>(first.sequence + i));
    EXPECT_EQ(h.timestamp, first.timestamp);
    EXPECT_EQ(h.ssrc, f.sender->ssrc());
    EXPECT_EQ(h.extension_id, 3);
    EXPECT_EQ(h.transport_sequence, static_cast<std::uint16_t>(first.transport_sequence + i));
  }
}

// RTP time is capture time at 90 kHz from a random start, however far apart the pictures come (a
// still screen sends one now and then), and sender reports pair it with the wall clock read at
// the same moment, so that a receiver that maps timestamps through them gets the real instants.
TEST(MediaSender, TimestampsFollowTheCaptureInstantsAndSenderReportsMapTheSameClock) {
  Fixture f;
  f.start();
  const auto t0 = MediaSender::Clock::now() - std::chrono::seconds(10);
  using std::chrono::milliseconds;
  struct Step {
    MediaSender::Clock::duration captured;  // after t0
    std::uint32_t timestamp;                // after the first picture's
  };
  const Step steps[] = {{milliseconds(0), 0},
                        {milliseconds(500), 45'000},
                        {milliseconds(1000), 90'000},
                        {std::chrono::nanoseconds(1'016'666'667), 91'500},   // one 60 fps frame on
                        {milliseconds(4100), 369'000},                      // seconds later
                        {milliseconds(4100), 369'001}};  // the same instant again: never two pictures at one time
  std::uint32_t first_timestamp = 0;
  for (const Step& step : steps) {
    f.sent.clear();
    ASSERT_TRUE(f.write(access_unit(), t0 + step.captured));
    ASSERT_FALSE(f.sent.empty());
    if (step.captured == milliseconds(0)) first_timestamp = header_of(f.sent[0]).timestamp;
    for (const Bytes& packet : f.sent)
      EXPECT_EQ(header_of(packet).timestamp - first_timestamp, step.timestamp) << step.captured.count();
  }

  f.sent.clear();
  const auto wall_before = rtcp::to_ntp(std::chrono::system_clock::now());
  const auto before = MediaSender::Clock::now();
  f.sender->send_sender_report();
  const auto after = MediaSender::Clock::now();
  const auto wall_after = rtcp::to_ntp(std::chrono::system_clock::now());
  ASSERT_EQ(f.sent.size(), 1u);
  auto inbound = SrtpInbound::create(SrtpProfile::Aes128CmHmacSha1_80, Bytes(30, 0x11));
  ASSERT_TRUE(inbound);
  std::size_t length = f.sent[0].size();
  ASSERT_TRUE((*inbound)->unprotect_rtcp(f.sent[0].data(), length));
  auto packets = rtcp::parse_compound(std::span(f.sent[0]).first(length));
  ASSERT_TRUE(packets);
  const auto& report = std::get<rtcp::SenderReport>(packets->front());
  EXPECT_GE(report.ntp_time, wall_before);
  EXPECT_LE(report.ntp_time, wall_after);
  const auto ticks = [&](MediaSender::Clock::time_point at) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(at - t0).count() * 9 / 100);
  };
  EXPECT_GE(report.rtp_time - first_timestamp, ticks(before) - 1);
  EXPECT_LE(report.rtp_time - first_timestamp, ticks(after) + 1);
}

// The extension block (RFC 8285 one-byte form) holds each negotiated element under its id, the
// playout delay as min 0 max 0 on every packet, padded to whole words; without one, no X bit.
TEST(MediaSender, EveryPacketCarriesTheNegotiatedHeaderExtensionsInWholeWords) {
  struct Case {
    const char* name;
    HeaderExtensionIds ids;
    Bytes block;  // after the 12-byte header; the transport sequence number left as 0xFF 0xFF
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"transport-cc", {.transport_cc = 3}, {0xBE, 0xDE, 0, 1, 0x31, 0xFF, 0xFF, 0}},
      {"playout delay", {.playout_delay = 14}, {0xBE, 0xDE, 0, 1, 0xE2, 0, 0, 0}},
      {"both", {.transport_cc = 4, .playout_delay = 5}, {0xBE, 0xDE, 0, 2, 0x41, 0xFF, 0xFF, 0x52, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.start();
    f.sender->configure(102, c.ids, true);
    ASSERT_TRUE(f.write(access_unit()));
    ASSERT_EQ(f.sent.size(), 4u);
    for (const auto& packet : f.sent) {
      EXPECT_EQ((packet[0] & 0x10) != 0, !c.block.empty()) << "X bit";
      ASSERT_GE(packet.size(), 12 + c.block.size());
      Bytes block(packet.begin() + 12, packet.begin() + 12 + static_cast<std::ptrdiff_t>(c.block.size()));
      if (c.ids.transport_cc) block[5] = block[6] = 0xFF;
      EXPECT_EQ(block, c.block);
    }
    // The SPS packet: header, block, its 4 bytes and the 10-byte HMAC-SHA1-80 tag.
    EXPECT_EQ(f.sent[0].size(), 12 + c.block.size() + 4 + 10);
  }
}

TEST(MediaSender, ResendsWhatANackNamesOnceWithinFortyMilliseconds) {
  Fixture f;
  f.start();
  ASSERT_TRUE(f.write(access_unit()));
  const auto original = f.sent;
  const std::uint16_t base = header_of(original[0]).sequence;
  rtcp::Nack nack;
  nack.media_ssrc = f.sender->ssrc();
  nack.pairs = {{static_cast<std::uint16_t>(base + 1), 0b10}};  // packets base+1 and base+3
  f.sent.clear();
  f.sender->on_rtcp({}, {nack});
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0], original[1]) << "the very packet first sent";
  EXPECT_EQ(f.sent[1], original[3]);
  f.sent.clear();
  f.sender->on_rtcp({}, {nack});
  EXPECT_TRUE(f.sent.empty()) << "the browser repeats its NACK before the resend can arrive";
  rtcp::Nack other_stream = nack;
  other_stream.media_ssrc ^= 1;
  f.sender->on_rtcp({}, {other_stream});
  EXPECT_TRUE(f.sent.empty());
}

TEST(MediaSender, ASampleWithoutNalUnitsSendsNothingAndStopsNothing) {
  Fixture f;
  f.start();
  ASSERT_TRUE(f.write({}));
  ASSERT_TRUE(f.write({0x12, 0x34, 0x56}));  // no start code
  ASSERT_TRUE(f.write({0, 0, 0, 1, 0x09, 0xf0}));  // an access unit delimiter alone
  EXPECT_TRUE(f.sent.empty());
  ASSERT_TRUE(f.write(access_unit()));
  EXPECT_EQ(f.sent.size(), 4u);
}

TEST(MediaSender, ReaderGetsQueuedRtcpAndFailsOnceClosed) {
  Fixture f;
  f.start();
  boost::asio::io_context io;
  Bytes buffer(8, 0);
  const Bytes raw = {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
  f.sender->on_rtcp(raw, {rtcp::PictureLossIndication{1, 2}});
  auto first = boost::asio::co_spawn(io, f.sender->read_rtcp(buffer), boost::asio::use_future);
  io.run();
  auto packets = first.get();
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rtcp::PictureLossIndication>((*packets)[0]));
  EXPECT_EQ(buffer, Bytes(raw.begin(), raw.begin() + 8)) << "copied as far as it fits";

  // A waiting reader is woken by the close.
  io.restart();
  auto second = boost::asio::co_spawn(io, f.sender->read_rtcp(buffer), boost::asio::use_future);
  io.poll();
  f.sender->close();
  io.run();
  auto closed = second.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "connection closed");
  auto write = f.write(access_unit());
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "connection closed");
}


// A key frame sent to a loopback receiver that holds the same keys: whichever way the batch
// takes, every packet authenticates and carries the payload, header and order it should.
struct LoopbackCase {
  SrtpProfile profile;
  BatchMode mode;
  bool path;  // the selected pair has a socket of its own
};

class MediaSenderLoopback : public testing::TestWithParam<LoopbackCase> {};

Bytes key_frame(std::size_t slice_bytes) {
  Bytes au = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xee, 0, 0, 0, 1, 0x65};
  for (std::size_t i = 0; i < slice_bytes; ++i) au.push_back(static_cast<std::uint8_t>(i % 251 + 1));
  return au;
}

TEST_P(MediaSenderLoopback, DeliversByteExactSrtpAndAnswersNacksWithTheSameBytes) {
  const auto& c = GetParam();
  const Bytes key(srtp_key_length(c.profile) + srtp_salt_length(c.profile), 0x3c);
  test::SrtpLoopbackReceiver receiver(c.profile, key);
  const int socket = test::loopback_udp_socket();
  const auto path = receiver.path_from(socket);
  std::vector<Bytes> through_agent;
  DatagramTransport transport{.send = [&](std::span<const std::uint8_t> d) {
    through_agent.emplace_back(d.begin(), d.end());
    ::sendto(socket, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&path.remote), path.remote_length);
  }};
  if (c.path) transport.selected_path = [&] { return std::optional(path); };
  auto sender = std::make_shared<MediaSender>("cname");
  sender->configure(102, {.transport_cc = 3, .playout_delay = 5}, true);  // as Chromium negotiates
  auto srtp = SrtpOutbound::create(c.profile, key);
  ASSERT_TRUE(srtp);
  sender->start(std::move(*srtp), std::move(transport), nullptr, c.mode);

  const auto au = std::make_shared<const Bytes>(key_frame(100'000));
  ASSERT_TRUE(sender->send_sample({au, std::chrono::milliseconds(16), {}}));
  flush(*sender);
  const auto expected = packetize_once(au);
  auto received = receiver.receive(expected->payloads.size() + 1, std::chrono::milliseconds(300));
  ASSERT_EQ(received.size(), expected->payloads.size());
  EXPECT_EQ(through_agent.empty(), c.path && c.mode != BatchMode::PerDatagram);
  std::uint16_t first_sequence = 0;
  for (std::size_t i = 0; i < received.size(); ++i) {
    auto plain = receiver.unprotect(received[i].bytes);
    ASSERT_TRUE(plain) << "packet " << i << " does not authenticate";
    const Header h = header_of(*plain);
    if (i == 0) first_sequence = h.sequence;
    EXPECT_EQ(h.sequence, static_cast<std::uint16_t>(first_sequence + i));
    EXPECT_EQ(h.marker, i + 1 == received.size());
    EXPECT_EQ(h.ssrc, sender->ssrc());
    const auto& payload = expected->payloads[i];
    Bytes want(payload.prefix.begin(), payload.prefix.begin() + payload.prefix_length);
    want.insert(want.end(), payload.body.begin(), payload.body.end());
    EXPECT_EQ(Bytes(plain->begin() + 24, plain->end()), want) << "payload of packet " << i;
    // UDP and IPv6 headers included, within the 1280 bytes every path carries.
    EXPECT_LE(received[i].bytes.size() + 48, 1280u) << "packet " << i;
  }

  // A NACK for packets 5 and 7 resends the very datagrams that arrived.
  through_agent.clear();
  rtcp::Nack nack;
  nack.media_ssrc = sender->ssrc();
  nack.pairs = {{static_cast<std::uint16_t>(first_sequence + 5), 0b10}};
  sender->on_rtcp({}, {nack});
  ASSERT_EQ(through_agent.size(), 2u);
  EXPECT_EQ(through_agent[0], received[5].bytes);
  EXPECT_EQ(through_agent[1], received[7].bytes);
  ::close(socket);
}

INSTANTIATE_TEST_SUITE_P(Paths, MediaSenderLoopback,
                         testing::Values(LoopbackCase{SrtpProfile::Aes128CmHmacSha1_80, BatchMode::Gso, true},
                                         LoopbackCase{SrtpProfile::AeadAes128Gcm, BatchMode::Gso, true},
                                         LoopbackCase{SrtpProfile::Aes128CmHmacSha1_80, BatchMode::Sendmmsg, true},
                                         LoopbackCase{SrtpProfile::AeadAes128Gcm, BatchMode::Gso, false},
                                         LoopbackCase{SrtpProfile::Aes128CmHmacSha1_80, BatchMode::PerDatagram, true}));

TEST(MediaSender, TheConnectionsLoopSendsWhatWasWrittenAndTheWriteDoesNotWaitForIt) {
  const Bytes key(30, 0x42);
  test::SrtpLoopbackReceiver receiver(SrtpProfile::Aes128CmHmacSha1_80, key);
  const int socket = test::loopback_udp_socket();
  const auto path = receiver.path_from(socket);
  GlibLoop loop;
  auto sender = std::make_shared<MediaSender>("cname");
  sender->configure(102, {.transport_cc = 3}, true);
  auto srtp = SrtpOutbound::create(SrtpProfile::Aes128CmHmacSha1_80, key);
  ASSERT_TRUE(srtp);
  sender->start(std::move(*srtp), {.send = [](std::span<const std::uint8_t>) {},
                                   .selected_path = [&] { return std::optional(path); }},
                loop.context());
  const auto au = std::make_shared<const Bytes>(key_frame(300'000));
  ASSERT_TRUE(sender->send_sample({au, std::chrono::milliseconds(16), {}}));
  const std::size_t packets = packetize_once(au)->payloads.size();
  auto received = receiver.receive(packets, std::chrono::seconds(2));
  ASSERT_EQ(received.size(), packets);
  for (auto& d : received) ASSERT_TRUE(receiver.unprotect(d.bytes));
  sender->close();
  loop.stop();
  ::close(socket);
}

TEST(MediaSender, AViewerTooFarBehindDropsToAKeyFrameAndAsksForOneThroughItsReader) {
  Fixture f;
  f.start();
  auto write_only = [&](const Bytes& au) {
    return f.sender->send_sample({std::make_shared<const Bytes>(au), std::chrono::milliseconds(16), {}});
  };
  // Nothing leaves in between (the loop is stuck): the third frame would wait behind two.
  const Bytes delta = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x03};
  ASSERT_TRUE(write_only(delta));
  ASSERT_TRUE(write_only(delta));
  ASSERT_TRUE(write_only(delta));
  EXPECT_EQ(f.sender->dropped_frames(), 3u);
  boost::asio::io_context io;
  Bytes buffer(64, 0);
  auto read = boost::asio::co_spawn(io, f.sender->read_rtcp(buffer), boost::asio::use_future);
  io.run();
  auto packets = read.get();
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  auto* pli = std::get_if<rtcp::PictureLossIndication>(&(*packets)[0]);
  ASSERT_NE(pli, nullptr);
  EXPECT_EQ(pli->media_ssrc, f.sender->ssrc());
  // Nothing at all went out: the dropped frames never reach the wire, so no sequence gap either.
  flush(*f.sender);
  EXPECT_TRUE(f.sent.empty());
  ASSERT_TRUE(write_only(key_frame(3000)));
  flush(*f.sender);
  EXPECT_EQ(f.sent.size(), 5u) << "the key frame: SPS, PPS and a slice in three fragments";
}

}  // namespace
}  // namespace vt::webrtc
