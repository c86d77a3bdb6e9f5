// The sending side of the one video track of a connection: RTP packetisation, pacing, SRTP, the
// batched send, the send history for NACKs, sender reports, and the queue of RTCP from the peer
// for the track's reader. Shared by the track (writes, any thread), the connection (its loop
// thread: everything that goes on the wire leaves from there) and the reader.
#pragma once

#include <array>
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
#include "webrtc/loop/loop_timer.h"
#include "webrtc/rtp/batch_sender.h"
#include "webrtc/rtp/header_extensions.h"
#include "webrtc/rtp/media_arrival_check.h"
#include "webrtc/rtp/pacer.h"
#include "webrtc/rtp/rtcp_packet.h"
#include "webrtc/rtp/sample.h"
#include "webrtc/rtp/send_history.h"
#include "webrtc/srtp/srtp_outbound.h"

namespace vt::webrtc {

struct SenderConfig {
  std::uint32_t ssrc = 0;
  std::uint16_t first_sequence = 0;
  std::uint32_t first_timestamp = 0;
  std::uint8_t payload_type = 0;
  std::string cname;
  bool nack_responder = true;
};

class MediaSender : public std::enable_shared_from_this<MediaSender> {
 public:
  using Clock = std::chrono::steady_clock;
  using ReadResult = Result<std::vector<rtcp::Packet>>;

  // Picks a random SSRC, first sequence number and first timestamp.
  explicit MediaSender(std::string cname);
  std::uint32_t ssrc() const { return config_.ssrc; }
  std::uint16_t first_sequence() const { return config_.first_sequence; }
  const std::string& cname() const { return config_.cname; }

  // The negotiated payload type, header extensions and NACK use; before start().
  void configure(std::uint8_t payload_type, HeaderExtensionIds extensions, bool nack_responder);

  // Transport is up: samples from now on are protected with `srtp` and leave through `transport`,
  // paced by a timer on `context` (the connection's loop). Without a context nothing leaves until
  // the caller calls release() itself.
  void start(std::unique_ptr<SrtpOutbound> srtp, DatagramTransport transport, GMainContext* context,
             BatchMode mode = BatchMode::Gso);
  // The connection closed or failed: writes and reads fail from now on. Idempotent.
  void close();

  // Queues the sample for the pacer and returns; does not wait for it to leave.
  Status send_sample(const Sample& sample);
  // Sends what the pacer lets leave at `now`; returns when to call again (nothing while idle).
  // On the connection's loop thread (its timer calls it).
  std::optional<Clock::time_point> release(Clock::time_point now);
  std::uint64_t dropped_frames();
  std::uint64_t key_frame_requests();
  // A decrypted compound RTCP packet from the peer: answers NACKs and queues it for the reader.
  void on_rtcp(std::span<const std::uint8_t> plain, std::vector<rtcp::Packet> packets);
  // Sends a sender report (with the CNAME) when anything was sent yet.
  void send_sender_report();
  // How long the peer's reports have shown our media not arriving (MediaArrivalCheck), if they do.
  std::optional<Clock::duration> media_stopped_for(Clock::time_point now);

  boost::asio::awaitable<ReadResult> read_rtcp(std::span<std::uint8_t> buffer);

 private:
  struct QueuedRtcp {
    std::vector<std::uint8_t> bytes;
    std::vector<rtcp::Packet> packets;
  };
  using Waiter = std::move_only_function<void(std::optional<QueuedRtcp>)>;
  void start_read(std::span<std::uint8_t> buffer, Waiter waiter);
  // Writes the protected RTP packet into its history slot and adds it to the batch; drops a
  // packet that fails to protect.
  void add_packet(const H264Payload& payload, std::uint32_t timestamp, Clock::time_point now);
  // The first packet of the connection that fails to protect is reported on stderr with its cause:
  // a viewer that gets no media otherwise shows only a frozen picture.
  void report_protect_failure(const Error& error);
  void resend(const rtcp::Nack& nack);
  // Hands the report blocks about our SSRC to arrival_.
  void note_reports(const std::vector<rtcp::Packet>& packets, Clock::time_point now);
  // Hands `item` to the waiting reader (returned, to be called without the lock) or queues it.
  Waiter deliver(QueuedRtcp& item);
  void request_key_frame(Waiter& waiter, QueuedRtcp& item);
  // The RTP timestamp of a picture captured at `instant`, on the clock that the first sample sent
  // started at the random first timestamp.
  std::uint32_t rtp_time_at(Clock::time_point instant) const;
  // The timestamp of the next sample: its capture instant's, and after the previous sample's even
  // when a writer gives instants out of order (equal timestamps would merge two pictures).
  std::uint32_t next_timestamp(Clock::time_point captured_at);

  SenderConfig config_;
  std::mutex mutex_;
  bool started_ = false;
  bool closed_ = false;
  std::unique_ptr<SrtpOutbound> srtp_;
  DatagramTransport transport_;
  std::uint16_t sequence_;
  std::uint16_t transport_sequence_ = 1;
  ExtensionBlock extension_block_;  // the negotiated header extensions
  // The capture instant of the first sample sent; its timestamp is config_.first_timestamp.
  std::optional<Clock::time_point> media_epoch_;
  std::uint32_t last_timestamp_ = 0;
  std::uint32_t packets_sent_ = 0;
  std::uint32_t octets_sent_ = 0;
  bool protect_failure_reported_ = false;
  SendHistory history_;
  FramePacer pacer_;
  MediaArrivalCheck arrival_;
  std::unique_ptr<LoopTimer> timer_;
  // The packets of one release, protected into their history slots under the lock, sent
  // after it (loop thread).
  std::array<std::span<const std::uint8_t>, BatchSender::kMaxDatagrams> batch_;
  std::size_t batch_size_ = 0;
  BatchSender batch_sender_;
  std::deque<QueuedRtcp> queue_;
  Waiter waiter_;
};

}  // namespace vt::webrtc
