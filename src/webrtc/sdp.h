// SDP (RFC 8866) as far as a browser's offer and our answer need it: parsing of an offer with one
// video section (JSEP/BUNDLE), matching it against the registered H.264 codec, and the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "webrtc/dtls/dtls_session.h"
#include "webrtc/rtp_codec.h"

namespace vt::webrtc::sdp {

inline constexpr std::size_t kMaxSdpSize = 64 * 1024;

struct Rtpmap {
  std::string encoding;  // "H264"
  std::uint32_t clock_rate = 0;
};

struct Extmap {
  int id = 0;
  std::string uri;
};

struct MediaSection {
  std::string kind;  // "video", "audio", "application"
  std::uint16_t port = 0;
  std::string protocol;
  std::vector<std::string> formats;
  std::string mid;
  std::string direction = "sendrecv";
  bool rtcp_mux = false;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::optional<Fingerprint> fingerprint;
  std::string setup;
  std::map<int, Rtpmap> rtpmaps;
  std::map<int, std::string> fmtps;
  std::map<int, std::vector<RtcpFeedback>> feedback;
  std::vector<Extmap> extmaps;
  std::vector<std::string> candidates;  // "candidate:..." attribute values
};

struct SessionDescriptionData {
  std::vector<std::string> bundle_mids;
  std::vector<MediaSection> media;  // session-level ICE/fingerprint/setup already copied in
};

// Parses SDP text. Fails (with the line number) on a malformed line, and on text above 64 KiB.
Result<SessionDescriptionData> parse(std::string_view text);

// What an offer's video section gives the answer.
struct OfferedVideo {
  std::size_t section_index = 0;
  std::string mid;
  std::string ice_ufrag;
  std::string ice_pwd;
  Fingerprint fingerprint;
  int payload_type = 0;
  std::string fmtp;                     // the offer's format parameters of that payload type
  std::vector<RtcpFeedback> feedback;   // ours that the offer also lists for it
  std::optional<Extmap> transport_cc;   // when offered and supported
  std::optional<Extmap> playout_delay;  // when offered
  std::vector<std::string> candidates;  // "candidate:..." values of the section
};

// Checks the offer (one usable video section, ICE credentials, fingerprint, setup actpass or
// active/passive, rtcp-mux, a direction that lets us send) and matches the codec: the offered
// H.264 with packetization-mode=1 whose profile-level-id equals the registered one, else the first
// offered packetization-mode=1 H.264. Header extensions are taken with the offer's ids, when these
// fit the one-byte header form (1..14).
Result<OfferedVideo> match_offer(const SessionDescriptionData& offer, const RtpCodecParameters& codec,
                                 bool transport_cc_supported);

struct AnswerParameters {
  std::uint64_t session_id = 0;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_sha256;
  std::uint32_t ssrc = 0;
  std::string cname;
  std::string stream_id;
  std::string track_id;
};

// The answer: the video section accepted (sendonly, setup:active), every other section rejected
// (port 0), `candidate_lines` ("candidate:..." values) in the video section, and
// a=end-of-candidates when `gathering_complete`.
std::string write_answer(const SessionDescriptionData& offer, const OfferedVideo& video,
                         const AnswerParameters& params, const std::vector<std::string>& candidate_lines,
                         bool gathering_complete);

}  // namespace vt::webrtc::sdp
