/*
 * Reads each viewer's RTCP in a detached coroutine and applies every batch of packets to the run's
 * shared lost-picture flag, viewer bitrates and target. Picture-loss and full-intra packets set
 * the flag. Each receiver-report block's fraction lost moves a BitrateAdaptation that the task
 * owns, and the resulting rate is published. Feedback is applied only while the registration check
 * passes. Reading goes on either way until the sender's read fails, and only then does the task
 * log its end.
 */
#include "transport/rtcp_feedback.h"

#include <array>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "transport/bitrate_adaptation.h"

namespace vt::transport {

void spawn_rtcp_feedback(boost::asio::any_io_executor executor, std::string viewer_id,
                         std::shared_ptr<webrtc::RtpSender> sender,
                         std::shared_ptr<std::atomic<bool>> lost_picture_request,
                         std::shared_ptr<ViewerBitrates> viewer_bitrates,
                         std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate,
                         std::uint32_t max_bitrate, RegistrationCheck is_registered,
                         std::shared_ptr<ConnectionLog> log) {
  boost::asio::co_spawn(
      executor,
      run_rtcp_feedback(std::move(viewer_id), std::move(sender), std::move(lost_picture_request),
                        std::move(viewer_bitrates), std::move(target_bitrate), max_bitrate,
                        std::move(is_registered), std::move(log)),
      boost::asio::detached);
}

namespace {

// What one read's packets ask of the run: key frames, and the viewer's bitrate from each report
// block.
void apply_feedback(const std::vector<webrtc::rtcp::Packet>& packets, const std::string& viewer_id,
                    BitrateAdaptation& adaptation, std::atomic<bool>& lost_picture_request,
                    ViewerBitrates& viewer_bitrates, std::atomic<std::uint32_t>& target_bitrate,
                    std::uint32_t max_bitrate, ConnectionLog& log) {
  for (const auto& packet : packets) {
    if (std::holds_alternative<webrtc::rtcp::PictureLossIndication>(packet) ||
        std::holds_alternative<webrtc::rtcp::FullIntraRequest>(packet)) {
      // Several requests that arrive before the encoder clears the flag fold into one set flag.
      lost_picture_request.exchange(true);
    } else if (const auto* report = std::get_if<webrtc::rtcp::ReceiverReport>(&packet)) {
      for (const auto& block : report->reports) {
        // Each block moves the adaptation one step, so a report with two blocks is applied twice,
        // in order. A line is logged only when publishing returns a change.
        const std::uint32_t current = adaptation.apply(block.fraction_lost);
        const auto change = publish_viewer_bitrate(viewer_id, current, viewer_bitrates, target_bitrate, max_bitrate);
        if (change) log.bitrate_adapted(bitrate_adapt_line(viewer_id, *change, block.fraction_lost));
      }
    }
  }
}

}  // namespace

boost::asio::awaitable<void> run_rtcp_feedback(
    std::string viewer_id, std::shared_ptr<webrtc::RtpSender> sender,
    std::shared_ptr<std::atomic<bool>> lost_picture_request,
    std::shared_ptr<ViewerBitrates> viewer_bitrates,
    std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate, std::uint32_t max_bitrate,
    RegistrationCheck is_registered, std::shared_ptr<ConnectionLog> log) {
  // The adaptation lives as long as the task, so its state carries over from one report to the
  // next.
  BitrateAdaptation adaptation(max_bitrate);
  std::vector<std::uint8_t> buffer(1500);
  for (;;) {
    auto packets = co_await sender->read_rtcp(buffer);
    if (!packets) {
      log->rtcp_reader_ended();
      co_return;
    }
    // Checked on every read, not once at the start: a connection replaced under the same id keeps
    // draining its RTCP but stops steering the encoder from its next read on.
    if (is_registered()) {
      apply_feedback(*packets, viewer_id, adaptation, *lost_picture_request, *viewer_bitrates, *target_bitrate,
                     max_bitrate, *log);
    }
    log->rtcp_read();
  }
}

}  // namespace vt::transport
