#include "webrtc/rtp/header_extensions.h"

#include "webrtc/wire/byte_io.h"

namespace vt::webrtc {
namespace {

constexpr std::uint16_t kOneByteHeaderProfile = 0xBEDE;
constexpr std::size_t kBlockHeader = 4;

// An element's first byte: its id and its length minus one.
std::uint8_t element_header(int id, std::size_t length) {
  return static_cast<std::uint8_t>(id << 4 | (length - 1));
}

}  // namespace

std::size_t write_extension_block(std::uint8_t* out, const HeaderExtensionIds& ids,
                                  std::uint16_t transport_sequence) {
  if (!ids.any()) return 0;
  std::size_t at = kBlockHeader;
  if (ids.transport_cc) {
    out[at] = element_header(ids.transport_cc, 2);
    put_u16(out + at + 1, transport_sequence);
    at += 3;
  }
  if (ids.playout_delay) {
    // Minimum and maximum delay 0 (12 bits each, in 10 ms): a live screen wants each picture shown
    // as soon as it is decoded. Without it a receiver sizes a playout delay by its jitter
    // estimate, and a screen whose pictures come seconds apart leaves that estimate, and with it
    // each change's display, hundreds of milliseconds late.
    out[at] = element_header(ids.playout_delay, 3);
    out[at + 1] = out[at + 2] = out[at + 3] = 0;
    at += 4;
  }
  while (at % 4) out[at++] = 0;  // padding
  put_u16(out, kOneByteHeaderProfile);
  put_u16(out + 2, static_cast<std::uint16_t>((at - kBlockHeader) / 4));
  return at;
}

}  // namespace vt::webrtc
