/*
 * Checks a remote viewer's SDP text line by line before wrapping it as an offer, and checks a
 * whole offer against the codecs the media engine registers. Each line must have the "<letter>="
 * shape, and the first line must start with "v=".
 */
#include "transport/offer_sdp.h"

#include <string_view>

#include "peer_text.h"
#include "transport/viewer_connection.h"
#include "webrtc/remote_offer.h"

namespace vt::transport {

Result<webrtc::SessionDescription> offer_from_sdp(std::string sdp) {
  std::string_view rest = sdp;
  bool first = true;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A single blank last line, as in text ending "v=0\n\n", is skipped. A blank line anywhere
    // else fails the shape check below.
    if (line.empty() && rest.empty()) break;
    const bool well_formed = line.size() >= 2 && line[1] == '=' && line[0] >= 'a' && line[0] <= 'z';
    if (!well_formed || (first && line[0] != 'v'))
      return fail(fmt::format("SdpInvalidSyntax: {}", peer_text(line)));
    first = false;
  }
  // A loop that read no line leaves `first` true. This covers empty text and text that is a lone
  // line end ("\n").
  if (first) return fail("SdpInvalidSyntax: empty session description");
  return webrtc::SessionDescription{"offer", std::move(sdp)};
}

Status check_offer(const webrtc::SessionDescription& offer) {
  // Here the engine serves only to supply its video codecs for reading the offer. If it cannot be
  // built, the check fails with its error.
  auto engine = build_media_engine();
  if (!engine) return fail(std::move(engine.error()));
  auto usable = webrtc::read_remote_offer(offer, engine->video_codecs(), false);
  if (!usable) return fail(std::move(usable.error()));
  return {};
}

}  // namespace vt::transport
