// The JSON bodies of the direct-mode offer exchange: the browser's offer {"type","sdp"} in, the
// answer {"type":"answer","sdp":...} out ("type" first, as browsers print it). The viewer page adds
// "pageId", a token of its page load; a body without it is read as before.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "transport/json_reader.h"
#include "webrtc/session_description.h"

namespace vt::transport {

// Longest page id accepted: the host remembers some of them.
inline constexpr std::size_t kMaxPageIdBytes = 128;

struct OfferBody {
  webrtc::SessionDescription description;
  std::optional<std::string> page_id;
};

// Reads an offer body. A refusal's `syntax` tells text that is not JSON (a bad request) from JSON
// of the wrong shape (an unprocessable one).
json::ReadResult<OfferBody> decode_offer_body(std::string_view text);

std::string encode_answer_body(const webrtc::SessionDescription& answer);

}  // namespace vt::transport
