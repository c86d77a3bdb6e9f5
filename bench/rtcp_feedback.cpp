// What a viewer's receiver reports cost the host, per report:
// - BM_FlippingReports: a report through the real RTCP reader and the feedback task, the viewer's
//   loss flipping with every report so that each one moves the encoder's target (heavy loss, then
//   three clean blocks). Standard output goes to a file for the run; "lines_per_report" counts what
//   was written there.
// - BM_ArrivalReport: the media-arrival check's work for one packet sent and one report block of a
//   peer that received it, with the watchdog's question, for a peer counting wraps and for one
//   that reports only 16 bits; the stream wraps every 65,536 iterations.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "transport/rtcp_feedback.h"
#include "transport/transport_state.h"
#include "webrtc/rtp/media_arrival_check.h"
#include "webrtc/rtp/media_sender.h"
#include "webrtc/rtp_sender.h"
#include "webrtc/srtp/srtp_outbound.h"

namespace {

using namespace vt;

std::vector<std::uint8_t> receiver_report(std::size_t blocks, std::uint8_t fraction_lost) {
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(0x80 | blocks), 201, 0,
                                     static_cast<std::uint8_t>(1 + 6 * blocks), 0, 0, 0, 1};
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::uint8_t block[24] = {0, 0, 0, 2, fraction_lost};
    bytes.insert(bytes.end(), std::begin(block), std::end(block));
  }
  return bytes;
}

// Standard output into a file of its own while it lives; counts the lines written there.
class StdoutToFile {
 public:
  StdoutToFile() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (!std::freopen(path_, "w", stdout)) std::abort();
  }
  std::size_t lines() {
    std::fflush(stdout);
    std::ifstream in(path_);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::remove(path_);
  }

 private:
  const char* path_ = "/tmp/vt-bench-rtcp-feedback-stdout";
  int saved_ = -1;
};

void BM_FlippingReports(benchmark::State& state) {
  boost::asio::io_context io;
  auto transport = transport::make_transport_state({}, 20'000'000, std::nullopt);
  auto media = std::make_shared<webrtc::MediaSender>("viewer");
  media->configure(102, {}, true);
  media->start(*webrtc::SrtpOutbound::create(webrtc::SrtpProfile::Aes128CmHmacSha1_80,
                                             std::vector<std::uint8_t>(30, 0x11)),
               {.send = [](std::span<const std::uint8_t>) {}}, nullptr);
  transport::spawn_rtcp_feedback(
      io.get_executor(), "v1", std::make_shared<webrtc::RtpSender>(media), transport->lost_picture_request,
      transport->viewer_bitrates, transport->target_bitrate, transport->max_bitrate, [] { return true; },
      std::make_shared<transport::ConnectionLog>("v1", transport::SummedConnectionLogs{},
                                                 transport::SummedConnectionLogs{}, io.get_executor()));
  io.poll();
  const auto lossy = receiver_report(1, 40);
  const auto clean = receiver_report(3, 0);
  const auto lossy_packets = *webrtc::rtcp::parse_compound(lossy);
  const auto clean_packets = *webrtc::rtcp::parse_compound(clean);
  StdoutToFile out;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    media->on_rtcp(flip ? lossy : clean, flip ? lossy_packets : clean_packets);
    io.poll();
  }
  state.counters["lines_per_report"] = static_cast<double>(out.lines()) / static_cast<double>(state.iterations());
  media->close();
  io.poll();
}
BENCHMARK(BM_FlippingReports)->MinTime(3.0);

void BM_ArrivalReport(benchmark::State& state) {
  const bool counts_wraps = state.range(0) != 0;
  webrtc::MediaArrivalCheck check;
  auto now = webrtc::MediaArrivalCheck::Clock::time_point(std::chrono::seconds(100));
  std::uint16_t sequence = 60000;
  std::uint32_t peer_count = sequence - 1u;  // the packet before the first
  for (auto _ : state) {
    check.sent(sequence++, now);
    ++peer_count;
    now += std::chrono::milliseconds(1);
    check.reported(counts_wraps ? peer_count : peer_count & 0xffff, now);
    benchmark::DoNotOptimize(check.stopped_for(now));
  }
  if (check.stopped_for(now)) state.SkipWithError("the check saw media arriving as stopped");
}
BENCHMARK(BM_ArrivalReport)->Arg(1)->Arg(0)->ArgName("counts_wraps");

}  // namespace
