/*
 * Parses SDP text line by line into media sections, then copies session-level ICE credentials,
 * fingerprint and setup into each section that lacks them. It then picks the offer's first open
 * video section and an H.264 payload type for it, and writes the answer text. parse() comes first:
 * match_offer() reads its SessionDescriptionData and returns an OfferedVideo, and write_answer()
 * takes both, using section_index to choose which section to accept and which to reject with port
 * 0. The helpers work on string_views into the input, so their results are copied into std::string
 * before they are stored.
 */
#include "webrtc/sdp.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <strings.h>

#include "peer_text.h"
#include "webrtc/media_engine.h"

namespace vt::webrtc::sdp {
namespace {

// The size check comes first, so strncasecmp never reads past the shorter view, which need not be
// null-terminated.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Empty parts are dropped, so repeated, leading or trailing separators produce nothing: "a  b "
// split on ' ' gives {"a", "b"}.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    auto at = text.find(separator);
    auto part = text.substr(0, at);
    if (!part.empty()) parts.push_back(part);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// The whole text must parse as a T: trailing characters, an empty string or an out-of-range value
// give nullopt, so "90000x" fails, and "70000" fails for uint16_t.
template <class T>
std::optional<T> to_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "key=value;key=value" of an fmtp line.
std::optional<std::string_view> fmtp_value(std::string_view fmtp, std::string_view key) {
  // The key is matched case-insensitively after leading spaces are stripped, and the first match
  // wins; the value is returned as written.
  for (auto item : split(fmtp, ';')) {
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && iequals(item.substr(0, eq), key)) return item.substr(eq + 1);
  }
  return std::nullopt;
}

// Values seen before any m= line; parse() copies them into each section that has no value of its
// own.
struct SessionLevel {
  std::string ice_ufrag, ice_pwd, setup;
  std::optional<Fingerprint> fingerprint;
};

// Applies one attribute to the current section (or to the session when there is none yet).
Status apply_attribute(std::string_view name, std::string_view value, bool has_value, MediaSection* m,
                       SessionLevel& session, SessionDescriptionData& out) {
  // The text before the first space is the hash name, and everything after it, spaces included, is
  // the value.
  auto parse_fingerprint = [&]() -> Result<Fingerprint> {
    auto space = value.find(' ');
    if (space == std::string_view::npos) return fail("malformed a=fingerprint");
    return Fingerprint{std::string(value.substr(0, space)), std::string(value.substr(space + 1))};
  };
  // Only BUNDLE groups are recorded, at session or media level, because the mids go to the
  // session-wide result.
  if (name == "group") {
    auto parts = split(value, ' ');
    if (!parts.empty() && parts[0] == "BUNDLE") {
      for (std::size_t i = 1; i < parts.size(); ++i) out.bundle_mids.emplace_back(parts[i]);
    }
  } else if (name == "ice-ufrag") {
    (m ? m->ice_ufrag : session.ice_ufrag) = value;
  } else if (name == "ice-pwd") {
    (m ? m->ice_pwd : session.ice_pwd) = value;
  } else if (name == "fingerprint") {
    // A malformed fingerprint fails the whole parse; like ice-ufrag, ice-pwd and setup, the value
    // goes to the open section, or else to the session.
    auto fp = parse_fingerprint();
    if (!fp) return fail(fp.error());
    (m ? m->fingerprint : session.fingerprint) = std::move(*fp);
  } else if (name == "setup") {
    (m ? m->setup : session.setup) = value;
  } else if (!m) {
    return {};  // other session-level attributes do not concern us
  } else if (name == "mid") {
    // From here on a section is open; a repeated a=mid overwrites the earlier one.
    m->mid = value;
  } else if (!has_value && (name == "sendrecv" || name == "recvonly" || name == "sendonly" || name == "inactive")) {
    // Directions count only without a value, so "a=sendonly:x" is ignored and the default
    // "sendrecv" stays.
    m->direction = name;
  } else if (name == "rtcp-mux") {
    m->rtcp_mux = true;
  } else if (name == "rtpmap" || name == "fmtp" || name == "rtcp-fb" || name == "extmap") {
    // These four share the form "<head> <rest>"; a value without a space is an error, not ignored.
    auto space = value.find(' ');
    if (space == std::string_view::npos) return fail(fmt::format("malformed a={}", name));
    auto head = value.substr(0, space);
    auto rest = value.substr(space + 1);
    if (name == "extmap") {
      // The head may be "id/direction", so "3/sendonly" gives id 3; only the URI is kept, up to
      // the next space.
      auto id = to_number<int>(head.substr(0, head.find('/')));
      if (!id) return fail("malformed a=extmap");
      m->extmaps.push_back({*id, std::string(rest.substr(0, rest.find(' ')))});
      return {};
    }
    // The "*" wildcard of rtcp-fb is stored under -1, where match_offer() also looks.
    std::optional<int> pt = head == "*" ? std::optional<int>(-1) : to_number<int>(head);
    // Payload types above 127 do not fit RTP's 7-bit field.
    if (!pt || *pt > 127) return fail(fmt::format("malformed a={} payload type", name));
    if (name == "rtpmap") {
      auto parts = split(rest, '/');
      // "H264/90000/2" gives encoding H264 and clock 90000, and any channel count is ignored; a
      // repeated payload type overwrites the earlier map.
      if (parts.size() < 2) return fail("malformed a=rtpmap");
      auto clock = to_number<std::uint32_t>(parts[1]);
      if (!clock) return fail("malformed a=rtpmap clock rate");
      m->rtpmaps[*pt] = Rtpmap{std::string(parts[0]), *clock};
    } else if (name == "fmtp") {
      // Kept unparsed; fmtp_value() reads keys from it later.
      m->fmtps[*pt] = std::string(rest);
    } else {
      // "nack pli" gives type nack with parameter pli; "transport-cc" gives an empty parameter.
      auto sp = rest.find(' ');
      RtcpFeedback fb{std::string(rest.substr(0, sp)),
                      sp == std::string_view::npos ? std::string() : std::string(rest.substr(sp + 1))};
      m->feedback[*pt].push_back(std::move(fb));
    }
  } else if (name == "candidate") {
    // The attribute name is put back, so each stored string is a full "candidate:..." value.
    m->candidates.push_back("candidate:" + std::string(value));
  }
  // Any other media-level attribute is ignored.
  return {};
}

// "m=video 9 UDP/TLS/RTP/SAVPF 96 97" gives kind video, port 9 and formats {"96", "97"}; a
// "/count" after the port is dropped, and at least one format is required.
Status parse_media_line(std::string_view value, MediaSection& m) {
  auto parts = split(value, ' ');
  if (parts.size() < 4) return fail("malformed m= line");
  m.kind = parts[0];
  auto port = to_number<std::uint16_t>(parts[1].substr(0, parts[1].find('/')));
  if (!port) return fail("malformed m= port");
  m.port = *port;
  m.protocol = parts[2];
  for (std::size_t i = 3; i < parts.size(); ++i) m.formats.emplace_back(parts[i]);
  return {};
}

// The header extensions that the host answers, in the offer's order: each under its first offered
// id that the one-byte header form carries (1..14), and no id twice (RFC 8285): an offer that maps
// two of them to one id gets the first, and the packets carry one extension under each id.
void take_header_extensions(const std::vector<Extmap>& offered, bool transport_cc_supported, OfferedVideo& v) {
  // Bit i marks id i as taken; bit 0 stays unused because ids start at 1.
  std::bitset<15> taken_ids;
  for (const auto& e : offered) {
    // An entry whose id is out of range or already used is skipped, so a later entry for the same
    // URI under a free id can still be taken.
    if (e.id < 1 || e.id > 14 || taken_ids.test(static_cast<std::size_t>(e.id))) continue;
    std::optional<Extmap>* slot = nullptr;
    if (transport_cc_supported && e.uri == kTransportWideCcUri) slot = &v.transport_cc;
    if (e.uri == kPlayoutDelayUri) slot = &v.playout_delay;
    // Only the first usable entry per URI is kept. For example, with playout delay offered first
    // under id 5 and transport-wide CC also under 5, playout delay gets 5 and transport-wide CC is
    // left out unless offered again under a free id.
    if (!slot || slot->has_value()) continue;
    *slot = e;
    taken_ids.set(static_cast<std::size_t>(e.id));
  }
}

}  // namespace

// Each line ends at \n, with an optional \r before it, and blank lines are skipped. The first
// non-blank line must be exactly v=0; m= opens the section that later a= lines go to, and other
// line types are checked only for form.
Result<SessionDescriptionData> parse(std::string_view text) {
  // Oversized input fails before any parsing.
  if (text.size() > kMaxSdpSize) {
    return fail(fmt::format("SDP is too large ({} bytes, at most {})", text.size(), kMaxSdpSize));
  }
  SessionDescriptionData out;
  SessionLevel session;
  MediaSection* current = nullptr;
  std::size_t line_number = 0;
  bool seen_version = false;
  while (!text.empty()) {
    auto eol = text.find('\n');
    auto line = text.substr(0, eol);
    // A last line without \n consumes the rest of the text.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto bad = [&](std::string why) {
      return fail(fmt::format("malformed SDP line {}: {}", line_number, why));
    };
    // "v=0" passes, while "V=0" or "v 0" fail with their line number.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return bad("not <type>=<value>");
    const char type = line[0];
    auto value = line.substr(2);
    if (!seen_version) {
      if (type != 'v' || value != "0") return bad("SDP must start with v=0");
      seen_version = true;
      continue;
    }
    if (type == 'm') {
      // emplace_back may move earlier sections, so current is re-pointed at the new last one;
      // earlier sections are never written again.
      out.media.emplace_back();
      current = &out.media.back();
      if (auto s = parse_media_line(value, *current); !s) return bad(s.error().message());
    } else if (type == 'a') {
      // has_value tells "a=sendonly" from "a=sendonly:", so flag attributes are recognised only
      // without a colon.
      auto colon = value.find(':');
      auto name = value.substr(0, colon);
      auto attr = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
      if (auto s = apply_attribute(name, attr, colon != std::string_view::npos, current, session, out); !s) {
        return bad(s.error().message());
      }
    }
  }
  // Text made only of blank lines never reaches v=0.
  if (!seen_version) return fail("SDP is empty");
  // Session values fill only empty fields, so a section's own a=ice-ufrag wins.
  for (auto& m : out.media) {
    if (m.ice_ufrag.empty()) m.ice_ufrag = session.ice_ufrag;
    if (m.ice_pwd.empty()) m.ice_pwd = session.ice_pwd;
    if (!m.fingerprint) m.fingerprint = session.fingerprint;
    if (m.setup.empty()) m.setup = session.setup;
  }
  return out;
}

// The first video section with a nonzero port is used; sections already rejected with port 0 are
// skipped.
Result<OfferedVideo> match_offer(const SessionDescriptionData& offer, const RtpCodecParameters& codec,
                                 bool transport_cc_supported) {
  auto it = std::find_if(offer.media.begin(), offer.media.end(),
                         [](const MediaSection& m) { return m.kind == "video" && m.port != 0; });
  if (it == offer.media.end()) return fail("offer has no video section");
  const MediaSection& m = *it;
  if (m.protocol.find("SAVPF") == std::string::npos) {
    return fail(fmt::format("offer's video uses {} instead of UDP/TLS/RTP/SAVPF", peer_text(m.protocol)));
  }
  if (m.ice_ufrag.empty() || m.ice_pwd.empty()) return fail("offer has no ICE credentials");
  if (!m.fingerprint) return fail("offer has no DTLS fingerprint");
  // A missing setup is accepted; the answer always says setup:active, which both actpass and
  // passive allow.
  if (!m.setup.empty() && m.setup != "actpass" && m.setup != "passive") {
    return fail(fmt::format("offer's a=setup:{} is not supported (the host is the DTLS client)", peer_text(m.setup)));
  }
  if (!m.rtcp_mux) return fail("offer does not use rtcp-mux");
  // The host only sends, so the offerer must be able to receive.
  if (m.direction != "recvonly" && m.direction != "sendrecv") {
    return fail(fmt::format("offer does not receive video (a={})", peer_text(m.direction)));
  }
  // Absent when the registered codec's fmtp line has no such key; then only the fallback choice
  // applies.
  const auto wanted_profile = fmtp_value(codec.capability.sdp_fmtp_line, "profile-level-id");
  std::optional<int> chosen;
  std::vector<std::string> offered_names;
  // Formats are walked in offer order. Each needs an rtpmap (its encoding is recorded for the
  // error text), H264 at 90000 Hz, an fmtp and packetization-mode=1. With 96 at profile A and 98
  // at profile B, and B wanted, 96 becomes the fallback and 98 ends the loop as chosen.
  for (const auto& format : m.formats) {
    auto pt = to_number<int>(format);
    if (!pt) continue;
    auto map = m.rtpmaps.find(*pt);
    if (map == m.rtpmaps.end()) continue;
    offered_names.push_back(map->second.encoding);
    if (!iequals(map->second.encoding, "H264") || map->second.clock_rate != 90000) continue;
    auto fmtp = m.fmtps.find(*pt);
    if (fmtp == m.fmtps.end()) continue;
    auto mode = fmtp_value(fmtp->second, "packetization-mode");
    if (!mode || *mode != "1") continue;
    auto profile = fmtp_value(fmtp->second, "profile-level-id");
    if (wanted_profile && profile && iequals(*profile, *wanted_profile)) {
      chosen = *pt;
      break;
    }
    if (!chosen) chosen = *pt;
  }
  if (!chosen) {
    // Each encoding is listed once, so "VP8, VP8, H265" becomes "VP8, H265", and an empty list
    // becomes "none".
    std::string names;
    for (const auto& n : offered_names) {
      if (names.find(n) != std::string::npos) continue;
      names += names.empty() ? n : ", " + n;
    }
    return fail(fmt::format("offer has no H.264 codec with packetization-mode=1 (offered: {})",
                            names.empty() ? "none" : peer_text(names)));
  }
  OfferedVideo v;
  v.section_index = static_cast<std::size_t>(it - offer.media.begin());
  v.mid = m.mid;
  v.ice_ufrag = m.ice_ufrag;
  v.ice_pwd = m.ice_pwd;
  v.fingerprint = *m.fingerprint;
  v.payload_type = *chosen;
  // at() finds the entry, because a format is chosen only after its fmtp was found.
  v.fmtp = m.fmtps.at(*chosen);
  // A feedback entry counts as offered when it is listed under the chosen payload type or under
  // the -1 wildcard.
  auto offered_feedback = [&](const RtcpFeedback& fb) {
    for (int key : {*chosen, -1}) {
      auto list = m.feedback.find(key);
      if (list != m.feedback.end() && std::find(list->second.begin(), list->second.end(), fb) != list->second.end()) {
        return true;
      }
    }
    return false;
  };
  // Our own feedback list, in our order, filtered to what the offer also lists.
  for (const auto& fb : codec.capability.rtcp_feedback) {
    if (offered_feedback(fb)) v.feedback.push_back(fb);
  }
  take_header_extensions(m.extmaps, transport_cc_supported, v);
  v.candidates = m.candidates;
  return v;
}

// Lines end in CRLF, and each offered section gets one m= line in the offer's order, so that
// sections line up by index.
std::string write_answer(const SessionDescriptionData& offer, const OfferedVideo& video,
                         const AnswerParameters& p, const std::vector<std::string>& candidate_lines,
                         bool gathering_complete) {
  std::string s;
  s.reserve(2048);
  auto line = [&s](std::string_view text) {
    s += text;
    s += "\r\n";
  };
  line("v=0");
  line(fmt::format("o=- {} 2 IN IP4 127.0.0.1", p.session_id));
  line("s=-");
  line("t=0 0");
  // Only the video mid is grouped, since every other section is rejected.
  if (!video.mid.empty()) line(fmt::format("a=group:BUNDLE {}", video.mid));
  line(fmt::format("a=msid-semantic: WMS {}", p.stream_id));
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const MediaSection& m = offer.media[i];
    if (i != video.section_index) {
      // Rejected sections keep kind, protocol and one format ("0" when none), plus their mid, with
      // port 0.
      line(fmt::format("m={} 0 {} {}", m.kind, m.protocol, m.formats.empty() ? "0" : m.formats.front()));
      line("c=IN IP4 0.0.0.0");
      if (!m.mid.empty()) line(fmt::format("a=mid:{}", m.mid));
      line("a=inactive");
      continue;
    }
    const int pt = video.payload_type;
    line(fmt::format("m=video 9 {} {}", m.protocol, pt));
    line("c=IN IP4 0.0.0.0");
    line("a=rtcp:9 IN IP4 0.0.0.0");
    // Our own credentials and certificate fingerprint, not the offer's.
    line(fmt::format("a=ice-ufrag:{}", p.ice_ufrag));
    line(fmt::format("a=ice-pwd:{}", p.ice_pwd));
    line(fmt::format("a=fingerprint:sha-256 {}", p.fingerprint_sha256));
    // The host starts the DTLS handshake as client; match_offer() accepted only setups that allow
    // this.
    line("a=setup:active");
    if (!video.mid.empty()) line(fmt::format("a=mid:{}", video.mid));
    // Extensions are answered under the offer's own ids, transport-wide CC first.
    for (const auto& extension : {video.transport_cc, video.playout_delay}) {
      if (extension) line(fmt::format("a=extmap:{} {}", extension->id, extension->uri));
    }
    line("a=sendonly");
    line(fmt::format("a=msid:{} {}", p.stream_id, p.track_id));
    line("a=rtcp-mux");
    // Only the chosen payload type is answered, with the offer's fmtp echoed below.
    line(fmt::format("a=rtpmap:{} H264/90000", pt));
    for (const auto& fb : video.feedback) {
      line(fb.parameter.empty() ? fmt::format("a=rtcp-fb:{} {}", pt, fb.type)
                                : fmt::format("a=rtcp-fb:{} {} {}", pt, fb.type, fb.parameter));
    }
    line(fmt::format("a=fmtp:{} {}", pt, video.fmtp));
    // Ties the SSRC to the cname and to the same stream and track ids as a=msid.
    line(fmt::format("a=ssrc:{} cname:{}", p.ssrc, p.cname));
    line(fmt::format("a=ssrc:{} msid:{} {}", p.ssrc, p.stream_id, p.track_id));
    // The values already start with "candidate:", so only "a=" is added.
    for (const auto& c : candidate_lines) line(fmt::format("a={}", c));
    if (gathering_complete) line("a=end-of-candidates");
  }
  return s;
}

}  // namespace vt::webrtc::sdp
