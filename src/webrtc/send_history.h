// The NACK responder's memory: the last protected RTP packets by sequence number, for about one
// second, so a packet the peer reports lost can be resent exactly as first sent.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace vt::webrtc {

class SendHistory {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kSlots = 2048;  // a second of a 20 Mbps stream in 1.2 kB packets
  static constexpr auto kMaxAge = std::chrono::milliseconds(1000);
  static constexpr auto kMinResendInterval = std::chrono::milliseconds(40);

  // The slot for `sequence`, at least `capacity` bytes: the sender builds and protects the packet
  // right here, so keeping it for resends costs no copy. Invalid until commit().
  std::span<std::uint8_t> prepare(std::uint16_t sequence, std::size_t capacity) {
    Slot& slot = slots_[sequence % kSlots];
    slot.sequence = sequence;
    slot.valid = false;
    if (slot.bytes.size() < capacity) slot.bytes.resize(capacity);
    return slot.bytes;
  }
  // The packet built in prepare()'s slot is `length` bytes long and was sent `now`.
  std::span<const std::uint8_t> commit(std::uint16_t sequence, std::size_t length, Clock::time_point now) {
    Slot& slot = slots_[sequence % kSlots];
    slot.valid = true;
    slot.length = length;
    slot.sent = now;
    slot.resent = Clock::time_point{};
    return std::span(slot.bytes).first(length);
  }

  // The packet to resend for `sequence`, or an empty span when it is unknown, too old, or was
  // resent within the last 40 ms (the peer's next NACK often repeats the same loss).
  std::span<const std::uint8_t> take_for_resend(std::uint16_t sequence, Clock::time_point now) {
    Slot& slot = slots_[sequence % kSlots];
    if (!slot.valid || slot.sequence != sequence || now - slot.sent > kMaxAge) return {};
    if (slot.resent != Clock::time_point{} && now - slot.resent < kMinResendInterval) return {};
    slot.resent = now;
    return std::span(slot.bytes).first(slot.length);
  }

 private:
  struct Slot {
    std::uint16_t sequence = 0;
    bool valid = false;
    Clock::time_point sent;
    Clock::time_point resent;
    std::size_t length = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::array<Slot, kSlots> slots_;
};

}  // namespace vt::webrtc
