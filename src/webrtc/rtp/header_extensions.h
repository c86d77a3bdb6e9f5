// The RTP header extension block of our packets (RFC 8285, one-byte header form, profile 0xBEDE):
// the elements the peer negotiated, in one block padded to whole 32-bit words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "webrtc/wire/byte_io.h"

namespace vt::webrtc {

// The ids (1..14) the answer gave each extension; 0 for one not negotiated.
struct HeaderExtensionIds {
  int transport_cc = 0;   // transport-wide sequence number, 2 bytes
  int playout_delay = 0;  // playout delay limits, 3 bytes: always min 0, max 0
};

// The largest block: the 4-byte block header, 3 + 4 bytes of elements, 1 byte of padding.
inline constexpr std::size_t kMaxExtensionBlock = 12;

// The block is the same in every packet of a connection but for the transport sequence number:
// it is built once, and each packet copies it (the per-viewer send path writes one per packet).
class ExtensionBlock {
 public:
  explicit ExtensionBlock(const HeaderExtensionIds& ids = {});

  // Writes the block at `out` (room for kMaxExtensionBlock bytes) and returns its length: 0 when
  // no extension is negotiated (the packet then has no X bit).
  std::size_t write(std::uint8_t* out, std::uint16_t transport_sequence) const {
    std::memcpy(out, bytes_.data(), size_);
    if (sequence_at_) put_u16(out + sequence_at_, transport_sequence);
    return size_;
  }
  bool carries_transport_sequence() const { return sequence_at_ != 0; }

 private:
  std::array<std::uint8_t, kMaxExtensionBlock> bytes_{};
  std::size_t size_ = 0;
  std::size_t sequence_at_ = 0;  // where the transport sequence number goes; 0: nowhere
};

}  // namespace vt::webrtc
