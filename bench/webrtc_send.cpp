// Per-viewer cost of sending the host's stream: one 20 Mbps 1080p60 access unit per iteration,
// packetised (H.264 FU-A), SRTP-protected and sent over loopback UDP by one track's sender.
// "viewers_per_core" = how many such viewers one core keeps up with at 60 frames a second
// (the benchmark's CPU time of the sending thread, system calls included).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <random>

#include "webrtc/h264_packetizer.h"
#include "webrtc/media_sender.h"

namespace {

using namespace vt::webrtc;

constexpr std::size_t kBitrate = 20'000'000;
constexpr std::size_t kFps = 60;
constexpr std::size_t kAccessUnitBytes = kBitrate / 8 / kFps;  // ~41.7 kB

// One slice NAL unit of random bytes (without start-code emulation), as x264 would emit.
std::vector<std::uint8_t> access_unit() {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x41};
  std::mt19937 rng(7);
  while (au.size() < kAccessUnitBytes) au.push_back(static_cast<std::uint8_t>(rng() % 255 + 1));
  return au;
}

// A UDP socket connected to a bound one on 127.0.0.1 (whose queue simply overflows).
struct LoopbackPair {
  int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  LoopbackPair() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~LoopbackPair() {
    ::close(sender);
    ::close(receiver);
  }
};

void BM_PacketizeH264(benchmark::State& state) {
  const auto au = access_unit();
  std::size_t packets = 0;
  for (auto _ : state) {
    packetize_h264(au, kMaxH264Payload, [&](const H264Payload& p) {
      benchmark::DoNotOptimize(p.body.data());
      ++packets;
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.size()));
  state.counters["packets_per_au"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PacketizeH264);

void BM_SendPerViewer(benchmark::State& state) {
  const auto profile = state.range(0) == 0 ? SrtpProfile::Aes128CmHmacSha1_80 : SrtpProfile::AeadAes128Gcm;
  std::vector<std::uint8_t> key(SrtpSession::key_length(profile) + SrtpSession::salt_length(profile), 0x5a);
  auto srtp = SrtpSession::create(profile, SrtpSession::Direction::Outbound, key);
  if (!srtp) {
    state.SkipWithError("srtp");
    return;
  }
  const bool to_socket = state.range(1) != 0;
  LoopbackPair sockets;
  auto sender = std::make_shared<MediaSender>("bench");
  sender->configure(102, 3, true);
  sender->start(std::move(*srtp), {.send = [fd = sockets.sender, to_socket](std::span<const std::uint8_t> d) {
    if (to_socket) benchmark::DoNotOptimize(::send(fd, d.data(), d.size(), MSG_DONTWAIT));
  }}, nullptr, BatchMode::PerDatagram);
  const auto au = std::make_shared<const std::vector<std::uint8_t>>(access_unit());
  const Sample sample{au, std::chrono::microseconds(16667), {}};
  for (auto _ : state) {
    if (!sender->send_sample(sample)) state.SkipWithError("send_sample");
    auto now = MediaSender::Clock::now();
    while (auto next = sender->release(now)) now = std::max(now, *next);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au->size()));
  // Seconds of CPU per frame times frames per second = share of one core per viewer.
  state.counters["viewers_per_core"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / static_cast<double>(kFps), benchmark::Counter::kIsRate);
}
// gcm: AES-CM-HMAC-SHA1-80 (0) or AEAD-AES-128-GCM (1); udp: sent over loopback (1) or dropped
// after SRTP (0), which shows what the system call costs.
BENCHMARK(BM_SendPerViewer)->ArgsProduct({{0, 1}, {1, 0}})->ArgNames({"gcm", "udp"});

}  // namespace
