// A viewer's offer as the host reads it (LAN "/offer" body or a relayed backend offer): parse,
// match against the host's H.264 codec, and write the answer from whatever the match accepted.
#include "fuzz_input.h"
#include "webrtc/sdp.h"

namespace {

vt::webrtc::RtpCodecParameters host_codec() {
  vt::webrtc::RtpCodecParameters codec;
  codec.capability.mime_type = "video/H264";
  codec.capability.clock_rate = 90000;
  codec.capability.sdp_fmtp_line = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f";
  codec.capability.rtcp_feedback = {
      {"goog-remb", ""}, {"transport-cc", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  codec.payload_type = 125;
  return codec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt::webrtc;
  static const RtpCodecParameters codec = host_codec();
  auto offer = sdp::parse(vt::fuzz::as_text({data, size}));
  if (!offer) return 0;
  auto video = sdp::match_offer(*offer, codec, true);
  if (!video) return 0;
  vt::fuzz::require(video->section_index < offer->media.size());
  sdp::AnswerParameters params;
  params.session_id = 1;
  params.ice_ufrag = "abcd";
  params.ice_pwd = "0123456789abcdefghijkl";
  params.fingerprint_sha256 = "AA:BB";
  params.ssrc = 0x12345678;
  params.cname = "cname";
  params.stream_id = "stream";
  params.track_id = "track";
  const std::string answer = sdp::write_answer(*offer, *video, params, video->candidates, true);
  // Our own answer must read back as SDP: a browser would refuse anything else.
  auto reread = sdp::parse(answer);
  vt::fuzz::require(answer.size() > sdp::kMaxSdpSize || reread.has_value());
  // The packets carry every extension the answer names in the one-byte header form: ids 1..14,
  // each for one extension only.
  if (reread) {
    std::uint32_t ids = 0;
    for (const auto& extension : reread->media[video->section_index].extmaps) {
      vt::fuzz::require(extension.id >= 1 && extension.id <= 14);
      vt::fuzz::require((ids & (1u << extension.id)) == 0);
      ids |= 1u << extension.id;
    }
  }
  return 0;
}
