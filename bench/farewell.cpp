// What ended connections' farewells cost while they run: "heap_bytes" is the heap memory (malloc's
// count, GLib's sources included) that one running farewell holds, "sockets" the descriptors it
// keeps open (each holding a port), both with kMostAtOnce running. "repeats" is how often a
// farewell sends its record again to a peer heard every 100 ms from the end on, and
// "seconds_held" how long it keeps its socket and port for such a peer.
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "webrtc/ice/farewell_socket.h"

namespace {

using namespace vt::webrtc;
using Clock = FarewellSchedule::Clock;

int loopback_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  return fd;
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

void BM_RunningFarewells(benchmark::State& state) {
  constexpr std::size_t kCount = FarewellSocket::kMostAtOnce;
  auto loop = std::make_shared<GlibLoop>();
  const int peer_fd = loopback_socket();
  sockaddr_storage at{};
  socklen_t length = sizeof at;
  ::getsockname(peer_fd, reinterpret_cast<sockaddr*>(&at), &length);
  const PeerAddress peer = *peer_address_of(reinterpret_cast<const sockaddr*>(&at));
  const std::vector<std::uint8_t> close_notify(39, 21);  // an AES-GCM DTLS 1.2 alert record's size
  double heap_bytes = 0;
  double sockets = 0;
  for (auto _ : state) {
    std::vector<int> fds;
    for (std::size_t i = 0; i < kCount; ++i) fds.push_back(loopback_socket());
    const std::size_t descriptors_before = open_descriptors() - kCount;
    // Over in half a second, so that the next iteration starts with none running.
    const auto ended_at = Clock::now() - FarewellSchedule::kQuietBeforeForgetting + std::chrono::milliseconds(500);
    const auto heap_before = mallinfo2().uordblks;
    loop->invoke_and_wait([&] {
      for (int fd : fds) FarewellSocket::start(loop, fd, {peer}, close_notify, FarewellSchedule(ended_at));
    });
    heap_bytes = static_cast<double>(mallinfo2().uordblks - heap_before) / kCount;
    sockets = static_cast<double>(open_descriptors() - descriptors_before) / kCount;
    while (FarewellSocket::running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(peer_fd);
  state.counters["heap_bytes"] = heap_bytes;
  state.counters["sockets"] = sockets;
}
BENCHMARK(BM_RunningFarewells)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FarewellToAPeerThatKeepsSending(benchmark::State& state) {
  int repeats = 0;
  double seconds_held = 0;
  for (auto _ : state) {
    const auto ended = Clock::now();
    FarewellSchedule schedule(ended);
    repeats = 0;
    auto now = ended;
    for (; !schedule.over(now); now += std::chrono::milliseconds(100)) repeats += schedule.on_peer_heard(now);
    seconds_held = std::chrono::duration<double>(schedule.over_at() - ended).count();
  }
  state.counters["repeats"] = repeats;
  state.counters["seconds_held"] = seconds_held;
}
BENCHMARK(BM_FarewellToAPeerThatKeepsSending);

}  // namespace
