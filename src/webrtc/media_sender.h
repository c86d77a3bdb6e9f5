// The sending side of the one video track of a connection: RTP packetisation, SRTP, the send
// history for NACKs, sender reports, and the queue of RTCP from the peer for the track's reader.
// Shared by the track (writes, any thread), the connection (its loop thread) and the reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "webrtc/rtcp_packet.h"
#include "webrtc/send_history.h"
#include "webrtc/srtp_session.h"
#include "webrtc/track_local_static_sample.h"

namespace vt::webrtc {

struct SenderConfig {
  std::uint32_t ssrc = 0;
  std::uint16_t first_sequence = 0;
  std::uint32_t first_timestamp = 0;
  std::uint8_t payload_type = 0;
  int transport_cc_id = 0;  // header extension id, 0 when not negotiated
  std::string cname;
  bool nack_responder = true;
};

class MediaSender : public std::enable_shared_from_this<MediaSender> {
 public:
  using SendDatagram = std::function<void(std::span<const std::uint8_t>)>;
  using ReadResult = Result<std::vector<rtcp::Packet>>;

  // Picks a random SSRC, first sequence number and first timestamp.
  explicit MediaSender(std::string cname);
  std::uint32_t ssrc() const { return config_.ssrc; }
  const std::string& cname() const { return config_.cname; }

  // The negotiated payload type, header extension and NACK use; before start().
  void configure(std::uint8_t payload_type, int transport_cc_id, bool nack_responder);

  // Transport is up: samples from now on are sent through `send` with `srtp`.
  void start(std::unique_ptr<SrtpSession> srtp, SendDatagram send);
  // The connection closed or failed: writes and reads fail from now on. Idempotent.
  void close();

  Status send_sample(const Sample& sample);
  // A decrypted compound RTCP packet from the peer: answers NACKs and queues it for the reader.
  void on_rtcp(std::span<const std::uint8_t> plain, std::vector<rtcp::Packet> packets);
  // Sends a sender report (with the CNAME) when anything was sent yet.
  void send_sender_report();

  boost::asio::awaitable<ReadResult> read_rtcp(std::span<std::uint8_t> buffer);

 private:
  struct QueuedRtcp {
    std::vector<std::uint8_t> bytes;
    std::vector<rtcp::Packet> packets;
  };
  using Waiter = std::move_only_function<void(std::optional<QueuedRtcp>)>;
  void start_read(std::span<std::uint8_t> buffer, Waiter waiter);
  void send_packet(const struct H264Payload& payload, std::uint32_t timestamp);
  void resend(const rtcp::Nack& nack);

  SenderConfig config_;
  std::mutex mutex_;
  bool started_ = false;
  bool closed_ = false;
  std::unique_ptr<SrtpSession> srtp_;
  SendDatagram send_;
  std::uint16_t sequence_;
  std::uint16_t transport_sequence_ = 1;
  std::chrono::nanoseconds media_time_{0};  // sum of the durations written so far
  std::uint32_t last_timestamp_ = 0;
  std::chrono::steady_clock::time_point last_timestamp_at_;
  std::uint32_t packets_sent_ = 0;
  std::uint32_t octets_sent_ = 0;
  SendHistory history_;
  std::vector<std::uint8_t> scratch_;
  std::deque<QueuedRtcp> queue_;
  Waiter waiter_;
};

}  // namespace vt::webrtc
