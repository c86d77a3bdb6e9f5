#include "webrtc/rtp/header_extensions.h"

namespace vt::webrtc {
namespace {

constexpr std::uint16_t kOneByteHeaderProfile = 0xBEDE;
constexpr std::size_t kBlockHeader = 4;

// An element's first byte: its id and its length minus one.
std::uint8_t element_header(int id, std::size_t length) {
  return static_cast<std::uint8_t>(id << 4 | (length - 1));
}

}  // namespace

ExtensionBlock::ExtensionBlock(const HeaderExtensionIds& ids) {
  if (!ids.transport_cc && !ids.playout_delay) return;
  std::size_t at = kBlockHeader;
  if (ids.transport_cc) {
    bytes_[at] = element_header(ids.transport_cc, 2);
    sequence_at_ = at + 1;
    at += 3;
  }
  if (ids.playout_delay) {
    // Minimum and maximum delay 0 (12 bits each, in 10 ms; the three bytes stay 0): a live screen
    // wants each picture shown as soon as it is decoded. Without it a receiver sizes a playout
    // delay by its jitter estimate, and a screen whose pictures come seconds apart leaves that
    // estimate, and with it each change's display, hundreds of milliseconds late.
    bytes_[at] = element_header(ids.playout_delay, 3);
    at += 4;
  }
  size_ = (at + 3) / 4 * 4;  // padding: zero bytes
  put_u16(bytes_.data(), kOneByteHeaderProfile);
  put_u16(bytes_.data() + 2, static_cast<std::uint16_t>((size_ - kBlockHeader) / 4));
}

}  // namespace vt::webrtc
