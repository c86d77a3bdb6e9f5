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
  // Opened in the member initializer so the constructor can bind it; if socket fails, fd stays -1
  // and the destructor skips close.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  LoopbackSocket() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // Port stays 0, so bind takes one the kernel picks; address() reads it back with getsockname.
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
  // The first poll waits `wait`, each later one 100 ms, so datagrams arriving together all count;
  // returns after 100 ms with nothing new, and 0 ms counts only what is already queued.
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
  // Sets fd to -1 so the destructor leaves the descriptor open for whoever now holds it.
  int release() { return std::exchange(fd, -1); }
};

// done() runs once more after the deadline, so a condition met just as time runs out still counts.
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
  // Ending 2 s in the past makes the schedule consider the first repeat due already.
  const auto ended_at = Clock::now() - 2s;  // the first repeat is due
  // start runs on the loop thread; invoke_and_wait returns only after it has.
  loop->invoke_and_wait([&] { FarewellSocket::start(loop, ended.release(), peer.address(), record, FarewellSchedule(ended_at)); });

  stranger.send_to(host_side);
  // The stranger is checked only for what already waits, since the peer's 300 ms already passed.
  EXPECT_EQ(peer.received_within(300ms) + stranger.received_within(0ms), 0) << "a stranger made it send";
  peer.send_to(host_side);
  EXPECT_EQ(peer.received_within(1000ms), 1);
  peer.send_to(host_side);
  // A second datagram within a second of the first repeat gets no answer.
  EXPECT_EQ(peer.received_within(300ms), 0) << "more than once a second";
  EXPECT_TRUE(wait_until([] { return FarewellSocket::running() == 0; }, 7s)) << "a quiet peer was not forgotten";
}

TEST(FarewellSocket, AFloodOfEndedConnectionsKeepsTheNewestFewEachForABoundedTime) {
  constexpr std::size_t kBeyond = 4;
  auto loop = std::make_shared<GlibLoop>();
  LoopbackSocket peer;
  std::vector<int> fds;
  // Each temporary is bound, then released, so its socket outlives it with a loopback port.
  for (std::size_t i = 0; i < FarewellSocket::kMostAtOnce + kBeyond; ++i) fds.push_back(LoopbackSocket().release());
  // Ending times step by 1 ms, so index order is age order and the first farewell ends about a
  // second from now.
  const auto first_end = Clock::now() - FarewellSchedule::kQuietBeforeForgetting + 1s;  // over in a second
  loop->invoke_and_wait([&] {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      FarewellSocket::start(loop, fds[i], peer.address(), {21}, FarewellSchedule(first_end + i * 1ms));
    }
  });
  const auto closed = [&](std::size_t from, std::size_t to) {
    std::size_t n = 0;
    // fcntl fails with -1 on a descriptor that is no longer open.
    for (std::size_t i = from; i < to; ++i) n += ::fcntl(fds[i], F_GETFD) == -1;
    return n;
  };

  EXPECT_TRUE(wait_until([] { return FarewellSocket::running() == FarewellSocket::kMostAtOnce; }, 500ms))
      << FarewellSocket::running();
  // Starting kMostAtOnce + 4 farewells leaves only the newest kMostAtOnce; the four oldest are
  // closed.
  EXPECT_EQ(closed(0, kBeyond), kBeyond) << "the farewells of the first connections to end gave way";
  EXPECT_EQ(closed(kBeyond, fds.size()), 0u);
  EXPECT_TRUE(wait_until([] { return FarewellSocket::running() == 0; }, 3s));
  EXPECT_EQ(closed(0, fds.size()), fds.size()) << "each socket closes when its farewell ends";
}

}  // namespace
}  // namespace vt::webrtc
