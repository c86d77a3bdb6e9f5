// What is left of ended connections: each tells its peer again when the peer is heard, nobody
// else, and only a few are kept at once.
#include "webrtc/ice/farewell_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace vt::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = FarewellSchedule::Clock;

// A UDP socket on 127.0.0.1 at a port of the kernel's choice.
struct LoopbackSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  LoopbackSocket() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  ~LoopbackSocket() {
    if (fd >= 0) ::close(fd);
  }
  PeerAddress address() const {
    sockaddr_storage at{};
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    return *peer_address_of(reinterpret_cast<const sockaddr*>(&at));
  }
  void send_to(const PeerAddress& to) const {
    const std::uint8_t check[] = {0, 1, 0, 0};
    ::sendto(fd, check, sizeof check, 0, reinterpret_cast<const sockaddr*>(&to.address), to.length);
  }
  int received_within(std::chrono::milliseconds wait) const {
    int n = 0;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      std::uint8_t buffer[64];
      n += ::recv(fd, buffer, sizeof buffer, 0) > 0;
      wait = 100ms;
    }
    return n;
  }
  int release() { return std::exchange(fd, -1); }
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(FarewellSocket, TellsThePeerAgainWhenItIsHeardAndNobodyElse) {
  auto loop = std::make_shared<GlibLoop>();
  LoopbackSocket ended;
  const PeerAddress host_side = ended.address();
  LoopbackSocket peer;
  LoopbackSocket stranger;
  const std::vector<std::uint8_t> record = {21, 0xfe, 0xfd, 0, 1};
  const auto ended_at = Clock::now() - 2s;  // the first repeat is due
  loop->invoke_and_wait([&] { FarewellSocket::start(loop, ended.release(), {peer.address()}, record, FarewellSchedule(ended_at)); });

  stranger.send_to(host_side);
  EXPECT_EQ(peer.received_within(300ms) + stranger.received_within(0ms), 0) << "a stranger made it send";
  peer.send_to(host_side);
  EXPECT_EQ(peer.received_within(1000ms), 1);
  peer.send_to(host_side);
  EXPECT_EQ(peer.received_within(300ms), 0) << "more than once a second";
  EXPECT_TRUE(wait_until([] { return FarewellSocket::running() == 0; }, 7s)) << "a quiet peer was not forgotten";
}

TEST(FarewellSocket, AFloodOfEndedConnectionsKeepsAFewAndEachForABoundedTime) {
  auto loop = std::make_shared<GlibLoop>();
  LoopbackSocket peer;
  std::vector<int> fds;
  for (std::size_t i = 0; i < FarewellSocket::kMostAtOnce + 4; ++i) fds.push_back(LoopbackSocket().release());
  const auto ended_at = Clock::now() - FarewellSchedule::kQuietBeforeForgetting + 1s;  // over in a second
  loop->invoke_and_wait([&] {
    for (int fd : fds) FarewellSocket::start(loop, fd, {peer.address()}, {21}, FarewellSchedule(ended_at));
  });

  EXPECT_EQ(FarewellSocket::running(), FarewellSocket::kMostAtOnce);
  int closed = 0;
  for (int fd : fds) closed += ::fcntl(fd, F_GETFD) == -1;
  EXPECT_EQ(closed, 4) << "the sockets beyond the bound are closed at once";
  EXPECT_TRUE(wait_until([] { return FarewellSocket::running() == 0; }, 3s));
  closed = 0;
  for (int fd : fds) closed += ::fcntl(fd, F_GETFD) == -1;
  EXPECT_EQ(closed, static_cast<int>(fds.size()));
}

}  // namespace
}  // namespace vt::webrtc
