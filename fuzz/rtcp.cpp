// A viewer's decrypted compound RTCP datagram (receiver reports, NACK, PLI, FIR, ...).
#include "fuzz_input.h"
#include "webrtc/rtp/rtcp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packets = vt::webrtc::rtcp::parse_compound({data, size});
  // Every packet takes at least its 4-byte header of the datagram.
  if (packets) vt::fuzz::require(packets->size() * 4 <= size);
  return 0;
}
