// What setRemoteDescription takes from a viewer's description: an offer that parses and has a
// video section that can carry our codec. One reader serves the connection and whoever must know
// beforehand whether a connection would take the offer, with the same error texts.
#pragma once

#include <span>

#include "error.h"
#include "webrtc/rtp_codec.h"
#include "webrtc/sdp.h"
#include "webrtc/session_description.h"

namespace vt::webrtc {

struct RemoteOffer {
  sdp::SessionDescriptionData parsed;
  sdp::OfferedVideo video;
};

// `codecs` are the registered video codecs (the first is the one sent); `transport_cc` whether
// transport-wide congestion control feedback may be negotiated.
Result<RemoteOffer> read_remote_offer(const SessionDescription& description,
                                      std::span<const RtpCodecParameters> codecs, bool transport_cc);

}  // namespace vt::webrtc
