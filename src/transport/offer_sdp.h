// Turning a remote viewer's SDP text into an offer description, refusing text that is not a
// session description at all before any peer connection is built for it; and checking a whole
// offer as the peer set-up will, before anything is torn down for it.
#pragma once

#include <string>

#include "error.h"
#include "webrtc/session_description.h"

namespace vt::transport {

// Accepts text whose first line is "v=" and whose every line has the "<letter>=" form (CR LF or
// LF line ends). The error names the first offending line.
Result<webrtc::SessionDescription> offer_from_sdp(std::string sdp);

// Fails, with the error the set-up's setRemoteDescription would give, for a description that is
// not an offer, does not parse, or has no video section that the registered codec can serve. A
// direct-mode offer is checked so before the current viewer makes room for it.
Status check_offer(const webrtc::SessionDescription& offer);

}  // namespace vt::transport
