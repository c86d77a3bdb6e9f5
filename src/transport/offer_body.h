// The JSON bodies of the direct-mode offer exchange: the browser's offer {"type","sdp"} in, the
// answer {"type":"answer","sdp":...} out ("type" first, as browsers print it).
#pragma once

#include <string>
#include <string_view>

#include "transport/json_reader.h"
#include "webrtc/session_description.h"

namespace vt::transport {

// Reads an offer body. A refusal's `syntax` tells text that is not JSON (a bad request) from JSON
// of the wrong shape (an unprocessable one).
json::ReadResult<webrtc::SessionDescription> decode_offer_body(std::string_view text);

std::string encode_answer_body(const webrtc::SessionDescription& answer);

}  // namespace vt::transport
