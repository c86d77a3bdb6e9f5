// The feedback task driven through the real RTCP reader of a started sender, on simulated time:
// what a viewer's receiver reports make the host write about the encoder's target.
#include "transport/rtcp_feedback.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <regex>
#include <string>
#include <vector>

#include "transport/transport_state.h"
#include "webrtc/rtp/media_sender.h"
#include "webrtc/rtp_sender.h"
#include "webrtc/srtp/srtp_outbound.h"

namespace vt::transport {
namespace {

using namespace std::chrono_literals;
using Clock = SummedLog::Clock;

// A receiver report (RTCP PT 201) with one reception report block per fraction lost.
std::vector<std::uint8_t> receiver_report(const std::vector<std::uint8_t>& fractions_lost) {
  const auto words = static_cast<std::uint8_t>(1 + 6 * fractions_lost.size());
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(0x80 | fractions_lost.size()), 201, 0, words,
                                     0, 0, 0, 1};
  for (const std::uint8_t fraction : fractions_lost) {
    const std::uint8_t block[24] = {0, 0, 0, 2, fraction};
    bytes.insert(bytes.end(), std::begin(block), std::end(block));
  }
  return bytes;
}

class RtcpFeedback : public ::testing::Test {
 protected:
  RtcpFeedback() {
    media_->configure(102, {}, true);
    media_->start(*webrtc::SrtpOutbound::create(webrtc::SrtpProfile::Aes128CmHmacSha1_80,
                                                std::vector<std::uint8_t>(30, 0x11)),
                  {.send = [](std::span<const std::uint8_t>) {}}, nullptr);
    spawn_rtcp_feedback(io_.get_executor(), "v1", std::make_shared<webrtc::RtpSender>(media_),
                        state_->lost_picture_request, state_->viewer_bitrates, state_->target_bitrate,
                        state_->max_bitrate, [] { return true; }, log_);
    io_.poll();  // the reader waits for the first report
  }

  // The viewer's next report arrives `after` the one before; gives back whether it moved the target.
  bool report(const std::vector<std::uint8_t>& fractions_lost, Clock::duration after) {
    now_ += after;
    const std::uint32_t before = state_->target_bitrate->load();
    const auto bytes = receiver_report(fractions_lost);
    auto packets = webrtc::rtcp::parse_compound(bytes);
    EXPECT_TRUE(packets);
    media_->on_rtcp(bytes, std::move(*packets));
    io_.poll();
    return state_->target_bitrate->load() != before;
  }
  // The connection ends: the reader's read fails and the reader ends.
  void end_connection() {
    media_->close();
    io_.poll();
  }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<TransportState> state_ = make_transport_state({}, 20'000'000, std::nullopt);
  Clock::time_point now_ = Clock::time_point(1000s);
  std::shared_ptr<ConnectionLog> log_ = std::make_shared<ConnectionLog>(
      "v1", SummedConnectionLogs{}, SummedConnectionLogs{}, io_.get_executor(), [this] { return now_; });
  std::shared_ptr<webrtc::MediaSender> media_ = std::make_shared<webrtc::MediaSender>("viewer");
};

struct BitrateLines {
  std::size_t lines = 0;
  std::uint64_t changes = 0;  // one per whole line, and what each summary counts
};

BitrateLines bitrate_lines_of(const std::string& out) {
  static const std::regex line(R"(\[transport\] bitrate adapt \(viewer=v1\): target \d+kbps -> \d+kbps )"
                               R"(\(fraction_lost=\d+\.\d%\)(?: \(and (\d+) more like it in the last 5s\))?\n)");
  BitrateLines found;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    ++found.lines;
    found.changes += (*it)[1].matched ? std::stoull((*it)[1].str()) : 1;
  }
  return found;
}

// A viewer whose reports flip between heavy loss and three clean blocks (a 5 % rise) moves the
// target with every report; at 330 reports a second that was 330 lines a second. Its lines are
// summed: the first whole, then one summary per 5 s that counts every change, the last summary
// when its reader ends. A change after a quiet spell is written whole at once.
TEST_F(RtcpFeedback, AViewerFlippingItsLossEveryReportIsSummedAndARealChangeStillWritten) {
  ::testing::internal::CaptureStdout();
  report({40}, 0s);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[transport] bitrate adapt (viewer=v1): target 20000kbps -> 14000kbps (fraction_lost=15.6%)\n");

  ::testing::internal::CaptureStdout();
  constexpr int kReports = 30 * 330;
  constexpr auto kInterval = std::chrono::nanoseconds(1s) / 330;
  std::uint64_t changes = 0;
  for (int i = 0; i < kReports; ++i) {
    const bool lossy = i % 2 == 1;
    changes += report(lossy ? std::vector<std::uint8_t>{40} : std::vector<std::uint8_t>{0, 0, 0}, kInterval);
  }
  // Steady loss at the floor: no change, and the summary of the flood comes with these reports.
  for (int i = 0; i < 10; ++i) changes += report({40}, 1s);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(changes, static_cast<std::uint64_t>(kReports)) << "every flipped report moved the target";
  const BitrateLines flood = bitrate_lines_of(out);
  EXPECT_LE(flood.lines, 30u / 5 + 1) << out.substr(0, 2000);
  EXPECT_EQ(flood.changes, changes) << out.substr(0, 2000);

  ::testing::internal::CaptureStdout();
  report({0, 0, 0}, 1s);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[transport] bitrate adapt (viewer=v1): target 5000kbps -> 5250kbps (fraction_lost=0.0%)\n");

  // Changes held back when the connection ends are summed up before the reader's last line.
  ::testing::internal::CaptureStdout();
  report({40}, 1s);
  report({0, 0, 0}, 1s);
  end_connection();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[transport] bitrate adapt (viewer=v1): target 5000kbps -> 5250kbps (fraction_lost=0.0%)"
            " (and 2 more like it in the last 5s)\n"
            "[transport] RTCP read loop ended (viewer=v1 disconnected)\n");
}

}  // namespace
}  // namespace vt::transport
