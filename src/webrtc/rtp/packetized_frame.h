// One access unit cut into its RTP payloads once, shared by every viewer it is written to: the
// per-viewer work is then only the RTP header, SRTP and the send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "webrtc/rtp/h264_packetizer.h"

namespace vt::webrtc {

struct PacketizedFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> data;  // the payloads are views into it
  std::vector<H264Payload> payloads;
  std::size_t payload_bytes = 0;
  bool key_frame = false;  // holds an IDR slice: a viewer can start decoding here
};

// The payloads of `data`. Writing one shared access unit to many tracks cuts it only once: the
// last result is remembered until another access unit comes.
std::shared_ptr<const PacketizedFrame> packetize_once(const std::shared_ptr<const std::vector<std::uint8_t>>& data);

}  // namespace vt::webrtc
