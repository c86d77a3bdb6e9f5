// The batched send delivers every datagram exactly and in order, whichever way it takes: UDP GSO,
// plain sendmmsg once the kernel refuses GSO, or the ICE agent's one-at-a-time path when there is
// no socket of the selected pair or the kernel refuses the batch.
#include "webrtc/rtp/batch_sender.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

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

// A socket that ignores UDP_SEGMENT as a control message, as kernels before 4.18 do (here a Unix
// datagram socket): the sender must find that out before its first batch and send each datagram
// as a message of its own, never one oversized datagram.
TEST(BatchSenderProbe, SendsNoSuperDatagramOnASocketThatIgnoresSegmentation) {
  const int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const int sender_fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender_fd, 0);
  sockaddr_un address{.sun_family = AF_UNIX};
  const std::string name = "batch-sender-probe-" + std::to_string(::getpid());
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: nothing to clean up
  const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), address_length), 0);
  UdpPath path{.fd = sender_fd, .remote_length = address_length};
  std::memcpy(&path.remote, &address, address_length);
  const DatagramTransport transport{.send = [](std::span<const std::uint8_t>) { FAIL() << "sent through the agent"; },
                                    .selected_path = [&] { return std::optional(path); }};

  const std::vector<Bytes> datagrams = {Bytes(100, 1), Bytes(100, 2), Bytes(100, 3), Bytes(40, 4)};
  std::vector<std::span<const std::uint8_t>> views(datagrams.begin(), datagrams.end());
  BatchSender sender(BatchMode::Gso);
  sender.send(views, transport);

  std::vector<Bytes> received;
  Bytes buffer(4096);
  for (ssize_t n; (n = ::recv(receiver, buffer.data(), buffer.size(), 0)) >= 0;) {
    received.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  EXPECT_EQ(received, datagrams);
  EXPECT_EQ(sender.mode(), BatchMode::Sendmmsg);
  ::close(sender_fd);
  ::close(receiver);
}

}  // namespace
}  // namespace vt::webrtc
