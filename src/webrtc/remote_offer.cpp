/*
 * Turns a viewer's description into a RemoteOffer: the parsed SDP plus what matched the first
 * registered codec.
 */
#include "webrtc/remote_offer.h"

#include <fmt/format.h>

#include "peer_text.h"

namespace vt::webrtc {

Result<RemoteOffer> read_remote_offer(const SessionDescription& description,
                                      std::span<const RtpCodecParameters> codecs, bool transport_cc) {
  // The type is checked before any parsing, so a description of another type fails at once, naming
  // the type it carried.
  if (description.type != "offer") {
    return fail(fmt::format("setRemoteDescription: only an offer can be applied (got type \"{}\")",
                            peer_text(description.type)));
  }
  auto parsed = sdp::parse(description.sdp);
  if (!parsed) return fail(parsed.error().context("setRemoteDescription: invalid offer"));
  if (codecs.empty()) return fail("setRemoteDescription: no video codec is registered");
  // Only codecs.front() is tried against the offer; transport_cc is passed on unchanged.
  auto matched = sdp::match_offer(*parsed, codecs.front(), transport_cc);
  if (!matched) return fail(matched.error().context("setRemoteDescription: unusable offer"));
  return RemoteOffer{std::move(*parsed), std::move(*matched)};
}

}  // namespace vt::webrtc
