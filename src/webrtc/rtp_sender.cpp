/*
 * RtpSender hands RTCP reads to the shared MediaSender, which queues the peer's RTCP.
 */
#include "webrtc/rtp_sender.h"

#include "webrtc/rtp/media_sender.h"

namespace vt::webrtc {

RtpSender::RtpSender(std::shared_ptr<MediaSender> sender) : sender_(std::move(sender)) {}

boost::asio::awaitable<Result<std::vector<rtcp::Packet>>> RtpSender::read_rtcp(std::span<std::uint8_t> buffer) {
  return sender_->read_rtcp(buffer);
}

}  // namespace vt::webrtc
