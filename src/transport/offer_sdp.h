// Turning a remote viewer's SDP text into an offer description, refusing text that is not a
// session description at all before any peer connection is built for it.
#pragma once

#include <string>

#include "error.h"
#include "webrtc/session_description.h"

namespace vt::transport {

// Accepts text whose first line is "v=" and whose every line has the "<letter>=" form (CR LF or
// LF line ends). The error names the first offending line.
Result<webrtc::SessionDescription> offer_from_sdp(std::string sdp);

}  // namespace vt::transport
