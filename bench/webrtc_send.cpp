// Per-viewer cost of sending the host's stream: one 20 Mbps 1080p60 access unit per iteration,
// packetised (H.264 FU-A), SRTP-protected and sent over loopback UDP by one track's sender.
// "viewers_per_core" = how many such viewers one core keeps up with at 60 frames a second
// (the benchmark's CPU time of the sending thread, system calls included).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <algorithm>
#include <optional>
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "netns.h"
#include "srtp_receiver.h"
#include "webrtc/wire/byte_io.h"
#include "webrtc/loop/glib_loop.h"
#include "webrtc/rtp/h264_packetizer.h"
#include "webrtc/rtp/packetized_frame.h"
#include "webrtc/rtp/media_sender.h"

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
// A UDP socket connected to a bound one on 127.0.0.1 (whose queue simply overflows); or, with
// `to_nic`, a socket in a network namespace of its own sending over a veth interface to a MAC
// address nobody has, so the far end drops each frame on sight: the host's whole send path
// without loopback's receive work, as if a NIC took the packets.
struct LoopbackPair {
  std::optional<vt::test::NetworkNamespace> ns;
  int receiver = -1;
  int sender = -1;
  explicit LoopbackPair(bool to_nic = false) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (to_nic) {
      ns.emplace("bench-nic");
      for (const char* command :
           {"ip link add vtnic0 type veth peer name vtnic1", "ip addr add 10.79.0.1/24 dev vtnic0",
            "ip link set vtnic0 up", "ip link set vtnic1 up", "ip neigh add 10.79.0.2 lladdr 02:00:00:00:00:02 dev vtnic0"}) {
        ns->run(command);
      }
      vt::test::ScopedNamespaceEntry inside(*ns);
      sender = ::socket(AF_INET, SOCK_DGRAM, 0);
      address.sin_port = htons(5004);
      ::inet_pton(AF_INET, "10.79.0.2", &address.sin_addr);
      ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
      return;
    }
    receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The viewer is another machine: its kernel's work is not the host's. With GRO the loopback
    // hands it each GSO super-datagram whole instead of cutting it up on our time.
    int on = 1;
    ::setsockopt(receiver, SOL_UDP, UDP_GRO, &on, sizeof on);
  }
  ~LoopbackPair() {
    ::close(sender);
    if (receiver >= 0) ::close(receiver);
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

// The way a batch reaches the kernel; PerDatagram is the path before batching (one send each).
BatchMode batch_mode(std::int64_t arg) {
  return arg == 0 ? BatchMode::PerDatagram : arg == 1 ? BatchMode::Sendmmsg : BatchMode::Gso;
}

void BM_SendPerViewer(benchmark::State& state) {
  const auto profile = state.range(0) == 0 ? SrtpProfile::Aes128CmHmacSha1_80 : SrtpProfile::AeadAes128Gcm;
  std::vector<std::uint8_t> key(srtp_key_length(profile) + srtp_salt_length(profile), 0x5a);
  auto srtp = SrtpOutbound::create(profile, key);
  if (!srtp) {
    state.SkipWithError("srtp");
    return;
  }
  const bool to_socket = state.range(1) != 0;
  const BatchMode mode = batch_mode(state.range(2));
  LoopbackPair sockets(state.range(1) == 2);
  sockaddr_in to{};
  socklen_t to_length = sizeof to;
  ::getpeername(sockets.sender, reinterpret_cast<sockaddr*>(&to), &to_length);
  auto sender = std::make_shared<MediaSender>("bench");
  sender->configure(102, {.transport_cc = 3, .playout_delay = 5}, true);
  DatagramTransport transport{.send = [fd = sockets.sender, to_socket](std::span<const std::uint8_t> d) {
    if (to_socket) benchmark::DoNotOptimize(::send(fd, d.data(), d.size(), MSG_DONTWAIT));
  }};
  if (to_socket) {
    transport.selected_path = [&] {
      UdpPath path{.fd = sockets.sender};
      std::memcpy(&path.remote, &to, sizeof to);
      path.remote_length = sizeof to;
      return std::optional(path);
    };
  }
  sender->start(std::move(*srtp), std::move(transport), nullptr, mode);
  const auto au = std::make_shared<const std::vector<std::uint8_t>>(access_unit());
  const Sample sample{au, std::chrono::microseconds(16667), {}};
  auto now = MediaSender::Clock::now();
  for (auto _ : state) {
    if (!sender->send_sample(sample)) state.SkipWithError("send_sample");
    // The pacer's timer, played at once on a clock that moves a frame interval per frame: the
    // releases are those of a real run, only without the waits between them.
    now = std::max(now + std::chrono::microseconds(16667), MediaSender::Clock::now());
    while (auto next = sender->release(now)) now = std::max(now, *next);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au->size()));
  // Seconds of CPU per frame times frames per second = share of one core per viewer.
  state.counters["viewers_per_core"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / static_cast<double>(kFps), benchmark::Counter::kIsRate);
}
// gcm: AES-CM-HMAC-SHA1-80 (0) or AEAD-AES-128-GCM (1); udp: sent over loopback (1), to a dummy
// NIC (2), or dropped after SRTP (0), which shows what the system calls cost; path: one send per
// datagram as before batching (0), sendmmsg (1), sendmmsg of UDP GSO super-datagrams (2).
BENCHMARK(BM_SendPerViewer)
    ->ArgsProduct({{0, 1}, {1, 2}, {0, 1, 2}})
    ->Args({0, 0, 2})
    ->Args({1, 0, 2})
    ->ArgNames({"gcm", "udp", "path"});


// ---------------------------------------------------------------------------------------------
// A run of the host's send side with N viewers on loopback: one writer writes 60 fps (20 Mbps,
// a 400 KB key frame every second) to every viewer in turn, as the sample writer does; the
// pacers run on the connections' GLib loop(s); each viewer has its own UDP socket and a
// receiver that stamps every datagram on arrival (kernel time). Reports the host's CPU per viewer
// (writer and loop threads; the receivers are not the host), the writer's time per frame, the
// largest burst of back-to-back datagrams and the time from a frame's write to its last packet,
// over two seconds after a warm-up second. Note that on loopback the kernel delivers each datagram
// to its receiver on the sending thread, so the host's CPU here includes the receive side.
// batched: 0 = as before (one send per datagram, inline in the writer, no pacing), 1 = paced
// GSO batches from the loops; loops: how many loops the connections share in turn (the program
// uses one per core, up to eight), 0 = a loop each.

constexpr auto kFrameInterval = std::chrono::nanoseconds(1'000'000'000 / kFps);
constexpr auto kBackToBack = std::chrono::microseconds(100);  // closer than this = one burst

std::vector<std::uint8_t> key_frame() {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x67, 0x64, 0, 0x1f, 0, 0, 0, 1, 0x68, 0xee, 0, 0, 0, 1, 0x65};
  std::mt19937 rng(9);
  while (au.size() < 400'000) au.push_back(static_cast<std::uint8_t>(rng() % 255 + 1));
  return au;
}

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct ReceiverStats {
  std::size_t datagrams = 0;
  std::size_t largest_burst = 0;
  std::vector<double> last_packet_ms;  // per frame: write start to the marker packet's arrival
};

// Drains every receiver socket; with UDP GRO a GSO send arrives whole and counts as its segments.
class Receivers {
 public:
  // Datagrams of frames before `first_counted` (the warm-up) are drained but not counted.
  Receivers(std::size_t n, const std::vector<std::chrono::system_clock::time_point>& frame_starts,
            std::size_t first_counted)
      : frame_starts_(frame_starts), first_counted_(first_counted), stats_(n), last_(n), burst_(n),
        first_timestamp_(n), started_(n) {
    epoll_ = ::epoll_create1(0);
    for (std::size_t i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      int on = 1, size = 8 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
      socklen_t length = sizeof address;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      addresses_.push_back(address);
      fds_.push_back(fd);
      epoll_event event{EPOLLIN, {.u64 = i}};
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Receivers() {
    for (int fd : fds_) ::close(fd);
    ::close(epoll_);
  }
  const sockaddr_in& address(std::size_t i) const { return addresses_[i]; }
  std::vector<ReceiverStats> stop() {
    done_ = true;
    thread_.join();
    return stats_;
  }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(65536);
    epoll_event events[64];
    while (!done_) {
      const int n = ::epoll_wait(epoll_, events, 64, 20);
      for (int e = 0; e < n; ++e) {
        const std::size_t v = events[e].data.u64;
        while (auto read = vt::test::receive_stamped(fds_[v], buffer)) {
          for (std::size_t at = 0; at < read->length; at += read->segment) {
            on_datagram(v, buffer.data() + at, read->arrived);
          }
        }
      }
    }
  }
  void on_datagram(std::size_t v, const std::uint8_t* p, std::chrono::system_clock::time_point arrived) {
    ReceiverStats& s = stats_[v];
    const std::uint32_t timestamp = get_u32(p + 4);
    if (!started_[v]) {  // the first frame, a key frame, always leaves
      started_[v] = true;
      first_timestamp_[v] = timestamp;
    }
    const std::size_t frame = (timestamp - first_timestamp_[v] + 750) / 1500;  // 90 kHz / 60 fps
    if (frame < first_counted_) return;
    ++s.datagrams;
    burst_[v] = arrived - last_[v] < kBackToBack ? burst_[v] + 1 : 1;
    last_[v] = arrived;
    s.largest_burst = std::max(s.largest_burst, burst_[v]);
    if (!(p[1] & 0x80)) return;  // the marker: the frame's last packet
    if (frame < frame_starts_.size()) {
      s.last_packet_ms.push_back(std::chrono::duration<double, std::milli>(arrived - frame_starts_[frame]).count());
    }
  }

  const std::vector<std::chrono::system_clock::time_point>& frame_starts_;
  const std::size_t first_counted_;
  std::vector<ReceiverStats> stats_;
  std::vector<std::chrono::system_clock::time_point> last_;
  std::vector<std::size_t> burst_;
  std::vector<std::uint32_t> first_timestamp_;
  std::vector<bool> started_;
  std::vector<sockaddr_in> addresses_;
  std::vector<int> fds_;
  int epoll_ = -1;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

void BM_HostRun(benchmark::State& state) {
  const auto viewers = static_cast<std::size_t>(state.range(0));
  const bool batched = state.range(1) != 0;
  const auto loop_count = state.range(2) == 0 ? viewers : static_cast<std::size_t>(state.range(2));
  // A warm-up second first: each viewer's resend history takes its memory as it first fills.
  const std::size_t warm_up = kFps;
  const std::size_t frames = warm_up + 2 * kFps;
  const auto delta = std::make_shared<const std::vector<std::uint8_t>>(access_unit());
  const auto key = std::make_shared<const std::vector<std::uint8_t>>(key_frame());
  std::vector<std::uint8_t> master(srtp_key_length(SrtpProfile::AeadAes128Gcm) +
                                       srtp_salt_length(SrtpProfile::AeadAes128Gcm),
                                   0x5a);
  for (auto _ : state) {
    std::vector<std::chrono::system_clock::time_point> frame_starts(frames);
    Receivers receivers(viewers, frame_starts, warm_up);
    // The loops the pacers' timers run on, shared by the viewers in turn.
    std::vector<std::unique_ptr<GlibLoop>> loops;
    std::vector<clockid_t> loop_cpus;
    for (std::size_t i = 0; i < loop_count; ++i) {
      loops.push_back(std::make_unique<GlibLoop>());
      std::promise<clockid_t> loop_clock;
      loops.back()->invoke([&] {
        clockid_t clock;
        ::pthread_getcpuclockid(::pthread_self(), &clock);
        loop_clock.set_value(clock);
      });
      loop_cpus.push_back(loop_clock.get_future().get());
    }
    auto host_cpu = [&](clockid_t writer) {
      double seconds = thread_cpu_seconds(writer);
      for (clockid_t clock : loop_cpus) seconds += thread_cpu_seconds(clock);
      return seconds;
    };
    std::vector<int> sockets;
    std::vector<std::shared_ptr<MediaSender>> senders;
    for (std::size_t i = 0; i < viewers; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      int size = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
      sockets.push_back(fd);
      UdpPath path{.fd = fd};
      std::memcpy(&path.remote, &receivers.address(i), sizeof(sockaddr_in));
      path.remote_length = sizeof(sockaddr_in);
      auto sender = std::make_shared<MediaSender>("bench");
      sender->configure(102, {.transport_cc = 3, .playout_delay = 5}, true);
      DatagramTransport transport{.send = [path](std::span<const std::uint8_t> d) {
                                    ::sendto(path.fd, d.data(), d.size(), 0,
                                             reinterpret_cast<const sockaddr*>(&path.remote), path.remote_length);
                                  },
                                  .selected_path = [path] { return std::optional(path); }};
      auto srtp = SrtpOutbound::create(SrtpProfile::AeadAes128Gcm, master);
      sender->start(std::move(*srtp), std::move(transport),
                    batched ? loops[i % loop_count]->context() : nullptr,
                    batched ? BatchMode::Gso : BatchMode::PerDatagram);
      senders.push_back(std::move(sender));
    }
    clockid_t writer_cpu;
    ::pthread_getcpuclockid(::pthread_self(), &writer_cpu);
    auto dropped_frames = [&] {
      double d = 0;
      for (auto& sender : senders) d += static_cast<double>(sender->dropped_frames());
      return d;
    };
    double cpu_before = 0, dropped_before = 0;
    std::vector<double> fanout_ms;
    std::size_t expected = 0;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t requests_seen = 0;
    // A clock far ahead that jumps a second per release: every release finds a full budget.
    auto unpaced = MediaSender::Clock::now() + std::chrono::hours(1);
    std::size_t key_frames = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      std::this_thread::sleep_until(start + f * kFrameInterval);
      const bool counted = f >= warm_up;
      if (f == warm_up) {
        cpu_before = host_cpu(writer_cpu);
        dropped_before = dropped_frames();
      }
      // As the capture loop does on a viewer's key-frame request: one key frame for everybody.
      std::uint64_t requests = 0;
      for (auto& sender : senders) requests += sender->key_frame_requests();
      const bool asked = requests > requests_seen;
      requests_seen = requests;
      const auto& data = f % kFps == 0 || asked ? key : delta;
      key_frames += counted && data == key ? 1 : 0;
      // Captured on the frame schedule, as the capture loop stamps its pictures.
      const Sample sample{data, kFrameInterval, {}, start + f * kFrameInterval};
      frame_starts[f] = std::chrono::system_clock::now();
      const auto t = std::chrono::steady_clock::now();
      for (auto& sender : senders) {
        sender->send_sample(sample);
        if (!batched) {  // before: the write itself sent every datagram back to back
          while (sender->release(unpaced += std::chrono::seconds(1))) {
          }
        }
      }
      if (!counted) continue;
      fanout_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
      expected += viewers * packetize_once(data)->payloads.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pacers drain
    const double cpu = host_cpu(writer_cpu) - cpu_before;
    const double dropped = dropped_frames() - dropped_before;
    for (auto& sender : senders) sender->close();
    for (auto& loop : loops) loop->stop();
    auto stats = receivers.stop();
    for (int fd : sockets) ::close(fd);
    std::size_t received = 0, largest = 0;
    std::vector<double> latencies;
    for (auto& s : stats) {
      received += s.datagrams;
      largest = std::max(largest, s.largest_burst);
      latencies.insert(latencies.end(), s.last_packet_ms.begin(), s.last_packet_ms.end());
    }
    const double fanout_p50 = percentile(fanout_ms, 0.5);
    // CPU per second of video per viewer: a late writer stretches the run, not the work.
    const double video_seconds = static_cast<double>(frames - warm_up) / static_cast<double>(kFps);
    state.counters["host_cpu_per_viewer"] = cpu / video_seconds / static_cast<double>(viewers);
    state.counters["viewers_per_core"] = static_cast<double>(viewers) * video_seconds / cpu;
    state.counters["fanout_ms_p50"] = fanout_p50;
    state.counters["fanout_ms_max"] = percentile(fanout_ms, 1.0);
    state.counters["serial_viewers_at_60fps"] =
        static_cast<double>(viewers) * std::chrono::duration<double, std::milli>(kFrameInterval).count() / fanout_p50;
    state.counters["largest_burst"] = static_cast<double>(largest);
    state.counters["last_packet_ms_p50"] = percentile(latencies, 0.5);
    // Datagrams written but never received: those of frames the pacers dropped, and any loss.
    state.counters["undelivered"] = static_cast<double>(expected - std::min(expected, received));
    state.counters["key_frames"] = static_cast<double>(key_frames);
    state.counters["dropped_frames"] = dropped;
  }
}
BENCHMARK(BM_HostRun)
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Args({50, 0, 1})
    ->Args({50, 1, 1})
    ->Args({50, 1, 4})
    ->Args({50, 1, 0})
    ->Args({300, 0, 1})
    ->Args({300, 1, 1})
    ->Args({300, 1, 4})
    ->Args({300, 1, 8})
    ->Args({300, 1, 0})
    ->ArgNames({"viewers", "batched", "loops"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
