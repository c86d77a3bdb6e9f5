// The sending side of one track on a connection, as returned by addTrack. Its reader gets the RTCP
// that the peer sends about this track.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "webrtc/rtp/rtcp_packet.h"

namespace vt::webrtc {

class MediaSender;

class RtpSender {
 public:
  explicit RtpSender(std::shared_ptr<MediaSender> sender);

  // Waits until the sender has started (DTLS-SRTP is up) and an RTCP compound packet from the peer
  // has arrived, then copies its decrypted bytes into `buffer` (as far as they fit) and returns its
  // parsed packets. Completes on the awaiting coroutine's executor. Fails ("connection closed")
  // once the connection has closed or failed, or has been dropped. One reader at a time.
  boost::asio::awaitable<Result<std::vector<rtcp::Packet>>> read_rtcp(std::span<std::uint8_t> buffer);

 private:
  std::shared_ptr<MediaSender> sender_;
};

}  // namespace vt::webrtc
