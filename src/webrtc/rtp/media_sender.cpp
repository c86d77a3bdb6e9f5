#include "webrtc/rtp/media_sender.h"

#include <cstring>
#include <utility>

#include <openssl/rand.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log_line.h"
#include "webrtc/rtp/h264_packetizer.h"
#include "webrtc/rtp/packetized_frame.h"
#include "webrtc/rtp/rtcp_writer.h"
#include "webrtc/wire/byte_io.h"

namespace vt::webrtc {
namespace {

constexpr std::size_t kRtpHeader = 12;
constexpr std::size_t kMaxQueuedRtcp = 64;
constexpr std::uint32_t kVideoClock = 90000;
// Room for one packet of a batch: headers, the largest payload and the SRTP trailer.
constexpr std::size_t kSlot = kRtpHeader + kMaxExtensionBlock + kMaxH264Payload + kSrtpMaxTrailer;
// What goes on the wire, with the largest authentication tag of the SRTP profiles we offer (16
// bytes, AEAD_AES_128_GCM), stays within the 1280 bytes that every IPv6 path carries, UDP and IPv6
// headers (48 bytes) included.
static_assert(kRtpHeader + kMaxExtensionBlock + kMaxH264Payload + 16 + 48 <= 1280);

Error connection_closed() { return Error("connection closed"); }

}  // namespace

MediaSender::MediaSender(std::string cname) : history_(kSlot) {
  std::uint8_t random[10];
  RAND_bytes(random, sizeof random);
  config_.ssrc = get_u32(random);
  config_.first_sequence = get_u16(random + 4);
  config_.first_timestamp = get_u32(random + 6);
  config_.cname = std::move(cname);
  sequence_ = config_.first_sequence;
}

void MediaSender::configure(std::uint8_t payload_type, HeaderExtensionIds extensions, bool nack_responder) {
  std::lock_guard lock(mutex_);
  config_.payload_type = payload_type;
  extension_block_ = ExtensionBlock(extensions);
  config_.nack_responder = nack_responder;
}

void MediaSender::start(std::unique_ptr<SrtpOutbound> srtp, DatagramTransport transport, GMainContext* context,
                        BatchMode mode) {
  std::unique_ptr<LoopTimer> timer;
  if (context) {
    timer = std::make_unique<LoopTimer>(context, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->release(Clock::now());
    });
  }
  std::lock_guard lock(mutex_);
  if (closed_) return;
  srtp_ = std::move(srtp);
  transport_ = std::move(transport);
  batch_sender_ = BatchSender(mode);
  timer_ = std::move(timer);
  started_ = true;
}

void MediaSender::close() {
  Waiter waiter;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    started_ = false;
    queue_.clear();
    pacer_.clear();
    if (timer_) timer_->disarm();
    waiter = std::move(waiter_);
    waiter_ = nullptr;
  }
  if (waiter) waiter(std::nullopt);
  // The SRTP context, the transport and the timer stay until the sender is dropped: a release
  // running on the loop thread right now finishes its send; the connection destroys its ICE
  // agent on that same thread afterwards.
}

Status MediaSender::send_sample(const Sample& sample) {
  Waiter waiter;
  QueuedRtcp request;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail(connection_closed());
    if (!started_ || !sample.data) return {};  // not connected yet: dropped like the browsers do
    const auto now = Clock::now();
    const std::uint32_t timestamp = next_timestamp(sample.captured_at == Clock::time_point{} ? now : sample.captured_at);
    const auto admission = pacer_.admit(packetize_once(sample.data), timestamp, sample.duration, now);
    if (admission.request_key_frame) request_key_frame(waiter, request);
    if (admission.queued && timer_) timer_->arm(now);
  }
  if (waiter) waiter(std::move(request));
  return {};
}

std::uint32_t MediaSender::rtp_time_at(Clock::time_point instant) const {
  using VideoTicks = std::chrono::duration<std::int64_t, std::ratio<1, kVideoClock>>;
  const auto ticks = std::chrono::floor<VideoTicks>(instant - *media_epoch_).count();
  return config_.first_timestamp + static_cast<std::uint32_t>(ticks);  // modulo 2^32, as RTP counts
}

std::uint32_t MediaSender::next_timestamp(Clock::time_point captured_at) {
  if (!media_epoch_) {
    media_epoch_ = captured_at;
    return last_timestamp_ = config_.first_timestamp;
  }
  const std::uint32_t timestamp = rtp_time_at(captured_at);
  // Serial-number comparison (RFC 1982): a step of half the range or more counts as backwards.
  if (static_cast<std::int32_t>(timestamp - last_timestamp_) <= 0) return last_timestamp_ += 1;
  return last_timestamp_ = timestamp;
}

std::optional<MediaSender::Clock::time_point> MediaSender::release(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(mutex_);
    if (!started_) return std::nullopt;
    batch_size_ = 0;
    pacer_.release(now, [&](const PacketizedFrame& frame, std::size_t index, std::uint32_t timestamp) {
      add_packet(frame.payloads[index], timestamp, now);
    });
    next = pacer_.next_release();
    if (timer_ && next) timer_->arm(*next);
  }
  // Outside the lock: the writer queues the next frame meanwhile. Only this thread uses the batch.
  if (batch_size_) {
    batch_sender_.send(std::span(batch_).first(batch_size_), transport_);
    std::lock_guard lock(mutex_);
    pacer_.sent(Clock::now());
  }
  return next;
}

std::uint64_t MediaSender::dropped_frames() {
  std::lock_guard lock(mutex_);
  return pacer_.dropped_frames();
}

std::uint64_t MediaSender::key_frame_requests() {
  std::lock_guard lock(mutex_);
  return pacer_.key_frame_requests();
}

void MediaSender::add_packet(const H264Payload& payload, std::uint32_t timestamp, Clock::time_point now) {
  const std::uint16_t sequence = sequence_++;
  std::uint8_t* p = history_.prepare(sequence).data();
  put_u16(p + 2, sequence);
  put_u32(p + 4, timestamp);
  put_u32(p + 8, config_.ssrc);
  const std::size_t extension = extension_block_.write(p + kRtpHeader, transport_sequence_);
  if (extension_block_.carries_transport_sequence()) ++transport_sequence_;
  p[0] = static_cast<std::uint8_t>(0x80 | (extension ? 0x10 : 0));
  p[1] = static_cast<std::uint8_t>((payload.last_of_access_unit ? 0x80 : 0) | config_.payload_type);
  std::size_t length = kRtpHeader + extension;
  // The payload is encrypted straight from the shared access unit into the slot.
  const std::span<const std::uint8_t> pieces[] = {{payload.prefix.data(), payload.prefix_length}, payload.body};
  if (auto status = srtp_->protect_rtp(p, length, pieces); !status) {
    report_protect_failure(status.error());
    return;
  }
  batch_[batch_size_++] = history_.commit(sequence, length, now);
  arrival_.sent(sequence, now);
  ++packets_sent_;
  octets_sent_ += static_cast<std::uint32_t>(payload.size());
}

void MediaSender::report_protect_failure(const Error& error) {
  if (std::exchange(protect_failure_reported_, true)) return;
  log_line(stderr, "[transport] SRTP protect failed (ssrc={}), packets are dropped: {:#}", config_.ssrc, error);
}

void MediaSender::resend(const rtcp::Nack& nack) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& pair : nack.pairs) {
    for (int bit = -1; bit < 16; ++bit) {
      if (bit >= 0 && !(pair.lost_packets & (1u << bit))) continue;
      const auto sequence = static_cast<std::uint16_t>(pair.packet_id + (bit + 1));
      auto packet = history_.take_for_resend(sequence, now);
      if (!packet.empty()) transport_.send(packet);
    }
  }
}

void MediaSender::on_rtcp(std::span<const std::uint8_t> plain, std::vector<rtcp::Packet> packets) {
  Waiter waiter;
  QueuedRtcp item{{plain.begin(), plain.end()}, std::move(packets)};
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    note_reports(item.packets, Clock::now());
    if (started_ && config_.nack_responder) {
      for (const auto& packet : item.packets) {
        if (auto* nack = std::get_if<rtcp::Nack>(&packet); nack && nack->media_ssrc == config_.ssrc) resend(*nack);
      }
    }
    waiter = deliver(item);
  }
  if (waiter) waiter(std::move(item));
}

void MediaSender::note_reports(const std::vector<rtcp::Packet>& packets, Clock::time_point now) {
  auto note = [&](const std::vector<rtcp::ReceptionReport>& blocks) {
    for (const auto& block : blocks) {
      if (block.ssrc == config_.ssrc) arrival_.reported(block.last_sequence_number, now);
    }
  };
  for (const auto& packet : packets) {
    if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) note(rr->reports);
    if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet)) note(sr->reports);
  }
}

std::optional<MediaSender::Clock::duration> MediaSender::media_stopped_for(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return arrival_.stopped_for(now);
}

MediaSender::Waiter MediaSender::deliver(QueuedRtcp& item) {
  if (waiter_) return std::exchange(waiter_, nullptr);
  if (queue_.size() == kMaxQueuedRtcp) queue_.pop_front();  // an absent reader must not grow us
  queue_.push_back(std::move(item));
  return nullptr;
}

void MediaSender::request_key_frame(Waiter& waiter, QueuedRtcp& item) {
  // The pacer dropped frames of this viewer: ask for a key frame the way the viewer itself
  // would, with a picture loss indication to the track's reader.
  const rtcp::PictureLossIndication pli{0, config_.ssrc};
  item.bytes = {0x81, 206, 0, 2, 0, 0, 0, 0};
  item.bytes.resize(12);
  put_u32(item.bytes.data() + 8, config_.ssrc);
  item.packets = {pli};
  waiter = deliver(item);
}

void MediaSender::send_sender_report() {
  std::lock_guard lock(mutex_);
  if (!started_ || packets_sent_ == 0) return;
  // The wall clock and the capture clock read at the same moment: the report maps RTP time to
  // wall-clock time exactly as the packets' timestamps run.
  rtcp::SenderInfo info;
  info.ssrc = config_.ssrc;
  info.ntp_time = rtcp::to_ntp(std::chrono::system_clock::now());
  info.rtp_time = rtp_time_at(Clock::now());
  info.packet_count = packets_sent_;
  info.octet_count = octets_sent_;
  auto report = rtcp::write_sender_report(info, config_.cname);
  std::size_t length = report.size();
  report.resize(length + kSrtpMaxTrailer + 4);
  if (auto status = srtp_->protect_rtcp(report.data(), length); !status) {
    report_protect_failure(status.error());
    return;
  }
  transport_.send({report.data(), length});
}

void MediaSender::start_read(std::span<std::uint8_t> buffer, Waiter waiter) {
  (void)buffer;
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    waiter(std::nullopt);
    return;
  }
  if (!queue_.empty()) {
    QueuedRtcp item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    waiter(std::move(item));
    return;
  }
  if (waiter_) {
    // A second concurrent reader: the first one keeps waiting, this one is told off.
    lock.unlock();
    waiter(std::nullopt);
    return;
  }
  waiter_ = std::move(waiter);
}

boost::asio::awaitable<MediaSender::ReadResult> MediaSender::read_rtcp(std::span<std::uint8_t> buffer) {
  // `self` keeps the sender alive across the wait. The initiation captures only trivially
  // destructible values: g++ 12 may destroy temporaries of a co_await expression twice.
  auto self = shared_from_this();
  MediaSender* sender = self.get();
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(ReadResult)>(
      [sender, buffer](auto handler) {
        sender->start_read(buffer, [handler = std::move(handler), buffer](std::optional<QueuedRtcp> item) mutable {
          ReadResult result = fail(connection_closed());
          if (item) {
            const std::size_t n = std::min(buffer.size(), item->bytes.size());
            if (n) std::memcpy(buffer.data(), item->bytes.data(), n);
            result = std::move(item->packets);
          }
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace vt::webrtc
