// The NACK responder's memory: the last protected RTP packets by sequence number, for about one
// second, so a packet the peer reports lost can be resent exactly as first sent.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vt::webrtc {

class SendHistory {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kSlots = 2048;  // a second of a 20 Mbps stream in 1.2 kB packets
  static constexpr auto kMaxAge = std::chrono::milliseconds(1000);
  static constexpr auto kMinResendInterval = std::chrono::milliseconds(40);

  // Every slot holds up to `slot_size` bytes.
  explicit SendHistory(std::size_t slot_size) : slot_size_(slot_size) {}

  // The slot for `sequence`: the sender builds and protects the packet right here, so keeping it
  // for resends costs no copy. Invalid until commit().
  std::span<std::uint8_t> prepare(std::uint16_t sequence) {
    // One block for all slots, taken when the first packet is sent and not cleared: the kernel
    // hands out its pages as they are first written, and a viewer that never connects costs none.
    if (!storage_) storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(kSlots * slot_size_);
    Slot& slot = slots_[sequence % kSlots];
    slot.sequence = sequence;
    slot.valid = false;
    return bytes(sequence);
  }
  // The packet built in prepare()'s slot is `length` bytes long and was sent `now`.
  std::span<const std::uint8_t> commit(std::uint16_t sequence, std::size_t length, Clock::time_point now) {
    Slot& slot = slots_[sequence % kSlots];
    slot.valid = true;
    slot.length = length;
    slot.sent = now;
    slot.resent = Clock::time_point{};
    return bytes(sequence).first(length);
  }

  // The packet to resend for `sequence`, or an empty span when it is unknown, too old, or was
  // resent within the last 40 ms (the peer's next NACK often repeats the same loss).
  std::span<const std::uint8_t> take_for_resend(std::uint16_t sequence, Clock::time_point now) {
    Slot& slot = slots_[sequence % kSlots];
    if (!slot.valid || slot.sequence != sequence || now - slot.sent > kMaxAge) return {};
    if (slot.resent != Clock::time_point{} && now - slot.resent < kMinResendInterval) return {};
    slot.resent = now;
    return bytes(sequence).first(slot.length);
  }

 private:
  struct Slot {
    std::uint16_t sequence = 0;
    bool valid = false;
    Clock::time_point sent;
    Clock::time_point resent;
    std::size_t length = 0;
  };
  std::span<std::uint8_t> bytes(std::uint16_t sequence) {
    return {storage_.get() + (sequence % kSlots) * slot_size_, slot_size_};
  }

  std::size_t slot_size_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::array<Slot, kSlots> slots_;
};

}  // namespace vt::webrtc
