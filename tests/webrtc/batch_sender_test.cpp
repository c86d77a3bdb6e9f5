// The batched send delivers every datagram exactly and in order, whichever way it takes: UDP GSO,
// plain sendmmsg once the kernel refuses GSO, or the ICE agent's one-at-a-time path when there is
// no socket of the selected pair or the kernel refuses the batch.
#include "webrtc/rtp/batch_sender.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "srtp_receiver.h"

namespace vt::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// FU-A fragments of one size, ended by shorter ones, small NAL units between: how frames look.
std::vector<Bytes> frame_like_datagrams() {
  std::vector<std::size_t> sizes = {40, 12, 1230, 1230, 1230, 1230, 700, 1230, 1230, 1230, 90, 1230, 1230, 1230,
                                    1230, 1230, 1230, 1230, 1230, 1230, 1230, 1230, 1230, 1230, 1230, 1230,
                                    1230, 1230, 1230, 1230, 1230, 333};
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes d(sizes[i]);
    for (std::size_t j = 0; j < d.size(); ++j) d[j] = static_cast<std::uint8_t>(i * 31 + j);
    out.push_back(std::move(d));
  }
  return out;
}

struct Case {
  const char* name;
  BatchMode mode;
  bool path;           // the selected pair has a socket of its own
  bool refuse_gso;     // a socket the kernel will not segment for (no UDP checksums)
  bool refuse_batch;   // a socket that refuses everything
  BatchMode mode_after;
  std::uint64_t calls;
  std::size_t through_agent;
};

class BatchSenderTest : public testing::TestWithParam<Case> {};

TEST_P(BatchSenderTest, DeliversEveryDatagramExactlyAndInOrder) {
  const Case& c = GetParam();
  test::SrtpLoopbackReceiver receiver(SrtpProfile::Aes128CmHmacSha1_80, Bytes(30, 1));
  const int socket = test::loopback_udp_socket();
  if (c.refuse_gso) {
    int on = 1;
    ASSERT_EQ(::setsockopt(socket, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  }
  UdpPath path = receiver.path_from(socket);
  if (c.refuse_batch) path.fd = -1;
  std::size_t through_agent = 0;
  DatagramTransport transport{.send =
                                  [&](std::span<const std::uint8_t> d) {
                                    ++through_agent;
                                    auto to = receiver.path_from(socket);
                                    ::sendto(socket, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to.remote),
                                             to.remote_length);
                                  }};
  if (c.path) transport.selected_path = [&] { return std::optional(path); };

  const auto datagrams = frame_like_datagrams();
  std::vector<std::span<const std::uint8_t>> views(datagrams.begin(), datagrams.end());
  BatchSender sender(c.mode);
  sender.send(views, transport);

  auto received = receiver.receive(datagrams.size(), std::chrono::milliseconds(500));
  ASSERT_EQ(received.size(), datagrams.size());
  for (std::size_t i = 0; i < datagrams.size(); ++i) EXPECT_EQ(received[i].bytes, datagrams[i]) << i;
  EXPECT_EQ(sender.mode(), c.mode_after);
  EXPECT_EQ(sender.system_calls(), c.calls);
  EXPECT_EQ(through_agent, c.through_agent);
  ::close(socket);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BatchSenderTest,
    testing::Values(Case{"Gso", BatchMode::Gso, true, false, false, BatchMode::Gso, 1, 0},
                    Case{"GsoRefusedFallsBackToSendmmsg", BatchMode::Gso, true, true, false, BatchMode::Sendmmsg, 2, 0},
                    Case{"Sendmmsg", BatchMode::Sendmmsg, true, false, false, BatchMode::Sendmmsg, 1, 0},
                    Case{"NoSelectedSocket", BatchMode::Gso, false, false, false, BatchMode::Gso, 0, 32},
                    Case{"BatchRefused", BatchMode::Gso, true, false, true, BatchMode::Gso, 1, 32},
                    Case{"PerDatagram", BatchMode::PerDatagram, true, false, false, BatchMode::PerDatagram, 0, 32}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vt::webrtc
