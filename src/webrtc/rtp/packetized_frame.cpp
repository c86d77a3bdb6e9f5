#include "webrtc/rtp/packetized_frame.h"

#include <mutex>

namespace vt::webrtc {
namespace {

constexpr std::uint8_t kIdrSlice = 5;
constexpr std::uint8_t kNalTypeMask = 0x1f;

std::uint8_t nal_type(const H264Payload& payload) {
  // A fragment carries the type in its FU header; a whole NAL unit in its own first byte.
  if (payload.prefix_length == 2) return payload.prefix[1] & kNalTypeMask;
  return payload.body.empty() ? 0 : payload.body[0] & kNalTypeMask;
}

std::shared_ptr<const PacketizedFrame> packetize(const std::shared_ptr<const std::vector<std::uint8_t>>& data) {
  auto frame = std::make_shared<PacketizedFrame>();
  frame->data = data;
  packetize_h264(*data, kMaxH264Payload, [&](const H264Payload& payload) {
    frame->payloads.push_back(payload);
    frame->payload_bytes += payload.size();
    if (nal_type(payload) == kIdrSlice) frame->key_frame = true;
  });
  return frame;
}

}  // namespace

std::shared_ptr<const PacketizedFrame> packetize_once(const std::shared_ptr<const std::vector<std::uint8_t>>& data) {
  // The last frame stays until the next one: while it holds `data`, no other buffer can have the
  // same address; and a viewer that finished sending it early does not make the next cut it again.
  static std::mutex mutex;
  static std::shared_ptr<const PacketizedFrame> last;
  {
    std::lock_guard lock(mutex);
    if (last && last->data.get() == data.get()) return last;
  }
  auto frame = packetize(data);
  std::lock_guard lock(mutex);
  last = frame;
  return frame;
}

}  // namespace vt::webrtc
