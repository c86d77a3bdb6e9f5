// An SRTCP datagram from a viewer's 5-tuple: authenticated and decrypted with the keys of the
// handshake, then parsed as the sender's reader does. The first byte picks the SRTP profile.
#include <array>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "webrtc/rtp/rtcp_packet.h"
#include "webrtc/srtp/srtp_inbound.h"

namespace {

using vt::webrtc::SrtpProfile;
using vt::webrtc::SrtpInbound;

// The key the seed corpus was protected with (key || salt; GCM uses the first 12 salt bytes).
constexpr std::array<std::uint8_t, 30> kKeyAndSalt = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e};

std::unique_ptr<SrtpInbound> inbound(SrtpProfile profile) {
  const std::size_t length = srtp_key_length(profile) + srtp_salt_length(profile);
  auto session = SrtpInbound::create(profile, std::span(kKeyAndSalt).first(length));
  vt::fuzz::require(session.has_value());
  return std::move(*session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vt::fuzz::FuzzInput input(data, size);
  const SrtpProfile profile = input.byte() & 1 ? SrtpProfile::AeadAes128Gcm : SrtpProfile::Aes128CmHmacSha1_80;
  // A session per input: the replay window must not make one input depend on those before it.
  auto session = inbound(profile);
  const auto packet = input.rest();
  std::vector<std::uint8_t> buffer(packet.begin(), packet.end());
  std::size_t length = buffer.size();
  if (!session->unprotect_rtcp(buffer.data(), length)) return 0;
  vt::fuzz::require(length <= packet.size());
  (void)vt::webrtc::rtcp::parse_compound({buffer.data(), length});
  return 0;
}
