// The sending side of a track: RTP headers of the packets it sends, the send history that answers
// NACKs, and the reader's queue, with a fake transport that keeps every datagram.
#include "webrtc/media_sender.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "webrtc/byte_io.h"

namespace vt::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

void flush(MediaSender& sender) {
  auto now = MediaSender::Clock::now();
  while (auto next = sender.release(now)) now = std::max(now, *next);
}

struct Fixture {
  std::shared_ptr<MediaSender> sender = std::make_shared<MediaSender>("cname");
  std::vector<Bytes> sent;

  void start() {
    sender->configure(102, 3, true);
    auto srtp = SrtpSession::create(SrtpProfile::Aes128CmHmacSha1_80, SrtpSession::Direction::Outbound,
                                    Bytes(30, 0x11));
    ASSERT_TRUE(srtp);
    sender->start(std::move(*srtp),
                  {.send = [this](std::span<const std::uint8_t> d) { sent.emplace_back(d.begin(), d.end()); }},
                  nullptr);
  }
  // Writes and lets the pacer send all of it (no loop here: the test plays the timer).
  Status write(const Bytes& au, std::chrono::nanoseconds duration = std::chrono::nanoseconds(33'333'333)) {
    auto status = sender->send_sample({std::make_shared<const Bytes>(au), duration, {}});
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
  // The dropped sample still advanced the clock; the next one moves it by its duration at 90 kHz.
  ASSERT_TRUE(f.write(access_unit()));
  EXPECT_EQ(header_of(f.sent[4]).timestamp - first.timestamp, 3000u);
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

}  // namespace
}  // namespace vt::webrtc
