// The RTP header extension block of our packets (RFC 8285, one-byte header form, profile 0xBEDE):
// the elements the peer negotiated, in one block padded to whole 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt::webrtc {

// The ids (1..14) the answer gave each extension; 0 for one not negotiated.
struct HeaderExtensionIds {
  int transport_cc = 0;   // transport-wide sequence number, 2 bytes
  int playout_delay = 0;  // playout delay limits, 3 bytes: always min 0, max 0
  bool any() const { return transport_cc != 0 || playout_delay != 0; }
};

// The largest block: the 4-byte block header, 3 + 4 bytes of elements, 1 byte of padding.
inline constexpr std::size_t kMaxExtensionBlock = 12;

// Writes the block at `out` (room for kMaxExtensionBlock bytes) and returns its length: 0 when no
// extension is negotiated (the packet then has no X bit).
std::size_t write_extension_block(std::uint8_t* out, const HeaderExtensionIds& ids,
                                  std::uint16_t transport_sequence);

}  // namespace vt::webrtc
