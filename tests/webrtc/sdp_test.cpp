/*
 * Tests the SDP parser, the offer matcher and the answer writer against a recorded Chromium offer
 * and against small hand-built offers. Each test parses text with parse, then passes the result
 * and the host's registered H.264 codec to match_offer. match_offer picks one video payload type
 * and gathers the feedback, header extensions, fingerprint and candidates that go with it.
 * write_answer turns the offer plus that choice into answer text, which the tests parse again to
 * check. A failure at any step comes back as a Result error whose message the tests inspect.
 */
#include "webrtc/sdp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sending_peer.h"
#include "test_paths.h"

namespace vt::webrtc::sdp {
namespace {

// Reads the recorded offer in binary mode so its CRLF line endings reach the parser unchanged; a
// missing file yields an empty string, which the first test rejects.
std::string chromium_offer() {
  std::ifstream in(test::source_dir() + "/tests/webrtc/data/chromium_offer.sdp", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A minimal browser-like offer; `codecs` are the m-line's rtpmap/fmtp lines.
std::string hand_offer(const std::string& formats, const std::string& codecs, const std::string& extra = "") {
  // The session part bundles mid 0, and the single video section is recvonly with setup:actpass,
  // ICE credentials, a fingerprint and rtcp-mux; cases below remove these one at a time to test
  // refusals. `extra` follows the codec lines, so added extmap lines fall inside the video
  // section.
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF " + formats + "\r\nc=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n"
         "a=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n" +
         codecs + extra;
}

// Three H.264 payload types: 100 with packetization-mode=0, 102 with mode 1 and the only rtcp-fb
// lines, and 104 with mode 1 and the same profile-level-id as host_h264_codec. Each offer's m-line
// lists a subset of 100, 102 and 104, and that list decides which ones take part.
const std::string kH264Codecs =
    "a=rtpmap:100 H264/90000\r\na=fmtp:100 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 goog-remb\r\n"
    "a=rtpmap:104 H264/90000\r\na=fmtp:104 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f\r\n";

// Registers the host codec and the default interceptors the same way the sending peer does, and
// returns the first video codec the engine then holds.
RtpCodecParameters registered() {
  MediaEngine engine;
  EXPECT_TRUE(engine.register_codec(test::host_h264_codec(), CodecKind::Video));
  InterceptorRegistry registry;
  EXPECT_TRUE(register_default_interceptors(engine, registry));
  return engine.video_codecs().front();
}

TEST(Sdp, RealChromiumOfferMatchesItsPacketizationMode1H264) {
  const std::string text = chromium_offer();
  ASSERT_FALSE(text.empty());
  auto offer = parse(text);
  ASSERT_TRUE(offer) << offer.error().message();
  ASSERT_EQ(offer->media.size(), 1u);
  EXPECT_EQ(offer->bundle_mids, std::vector<std::string>{"0"});
  auto video = match_offer(*offer, registered(), true);
  ASSERT_TRUE(video) << video.error().message();
  EXPECT_EQ(video->mid, "0");
  EXPECT_NE(video->fmtp.find("packetization-mode=1"), std::string::npos);
  // The chosen payload type must be one that the offer maps to H264 in its rtpmap lines.
  EXPECT_EQ(offer->media[0].rtpmaps.at(video->payload_type).encoding, "H264");
  // All five feedback entries of the host's codec are ones Chromium offers, in our order.
  ASSERT_EQ(video->feedback.size(), 5u);
  EXPECT_EQ(video->feedback[0], (RtcpFeedback{"goog-remb", ""}));
  EXPECT_EQ(video->feedback[4], (RtcpFeedback{"nack", "pli"}));
  ASSERT_TRUE(video->transport_cc);
  ASSERT_TRUE(video->playout_delay);
  EXPECT_EQ(video->playout_delay->id, 5);
  EXPECT_EQ(video->fingerprint.algorithm, "sha-256");
  ASSERT_FALSE(video->candidates.empty());
  EXPECT_NE(video->candidates[0].find(".local"), std::string::npos) << "Chromium hides its address via mDNS";
}

TEST(Sdp, PrefersTheRegisteredProfileAndFallsBackToTheFirstMode1H264) {
  // With 104 offered, its profile-level-id equals the host codec's, so it wins over 102 even
  // though 102 comes first; the hand offer has no extmap lines, hence no transport-cc.
  auto with_high = parse(hand_offer("100 102 104", kH264Codecs));
  ASSERT_TRUE(with_high);
  auto chosen = match_offer(*with_high, registered(), true);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->payload_type, 104);
  EXPECT_FALSE(chosen->transport_cc) << "not offered";

  // Without 104 in the m-line, the first mode-1 entry, 102, is taken with its fmtp copied as
  // offered; 100 is skipped because it is mode 0.
  auto without_high = parse(hand_offer("100 102", kH264Codecs));
  chosen = match_offer(*without_high, registered(), true);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->payload_type, 102);
  // For the feedback check below: the host lists goog-remb, transport-cc, ccm fir, nack and nack
  // pli, while 102 offers nack, nack pli and goog-remb. The two entries the offer lacks drop out,
  // and the remaining three keep the host's order.
  EXPECT_EQ(chosen->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  // Only what both sides list: nack, nack pli, goog-remb (ours in our order).
  EXPECT_EQ(chosen->feedback,
            (std::vector<RtcpFeedback>{{"goog-remb", ""}, {"nack", ""}, {"nack", "pli"}}));
}

TEST(Sdp, RefusesBadOffersWithAClearError) {
  const std::string vp8 = "a=rtpmap:96 VP8/90000\r\n";
  struct Case {
    const char* name;
    std::string text;
    const char* message_part;
  };
  std::string huge = hand_offer("102", kH264Codecs);
  while (huge.size() <= kMaxSdpSize) huge += "a=x-filler:0123456789012345678901234567890123456789\r\n";
  // Removes the first occurrence of `line`, or returns the text unchanged when it is absent.
  auto without = [](std::string text, const std::string& line) {
    auto at = text.find(line);
    return at == std::string::npos ? text : text.erase(at, line.size());
  };
  const std::string good = hand_offer("102", kH264Codecs);
  // Each case expects its refusal message to contain message_part. 'huge' grows by whole filler
  // lines until it is strictly larger than kMaxSdpSize, because the loop keeps appending while the
  // size is at most that bound. 'VP8 only' shows that the message names what was offered instead.
  const std::vector<Case> cases = {
      {"too large", huge, "too large"},
      {"not SDP", "hello world", "malformed SDP line 1"},
      {"empty", "", "empty"},
      {"garbage line", good + "this is not sdp\r\n", "malformed SDP line"},
      {"bad rtpmap", good + "a=rtpmap:abc H264/90000\r\n", "malformed SDP line"},
      {"no video", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", "no video"},
      {"VP8 only", hand_offer("96", vp8), "no H.264 codec with packetization-mode=1 (offered: VP8)"},
      {"mode 0 only", hand_offer("100", kH264Codecs), "no H.264 codec with packetization-mode=1"},
      {"no fingerprint", without(good, "a=fingerprint:sha-256 AA:BB\r\n"), "fingerprint"},
      {"no ICE", without(good, "a=ice-pwd:0123456789abcdefghijkl\r\n"), "ICE credentials"},
      {"no rtcp-mux", without(good, "a=rtcp-mux\r\n"), "rtcp-mux"},
      {"setup active", without(good, "a=setup:actpass\r\n") + "a=setup:active\r\n", "setup:active"},
      {"sendonly", without(good, "a=recvonly\r\n") + "a=sendonly\r\n", "does not receive video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.text);
    // A parse failure is rewrapped as a failed Result<OfferedVideo>, so refusals from parse and
    // from match_offer are checked the same way; registered() builds a fresh engine for each case.
    Result<OfferedVideo> matched = parsed ? match_offer(*parsed, registered(), true) : fail(parsed.error());
    ASSERT_FALSE(matched);
    EXPECT_NE(matched.error().message().find(c.message_part), std::string::npos) << matched.error().message();
  }
}

TEST(Sdp, AnswerAcceptsTheVideoSectionAndRejectsTheOthers) {
  // An audio section with mid 1 follows the video section; only mid 0 is in the offer's BUNDLE
  // group.
  const std::string text = hand_offer("102", kH264Codecs) + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n";
  auto offer = parse(text);
  ASSERT_TRUE(offer);
  auto video = match_offer(*offer, registered(), true);
  ASSERT_TRUE(video);
  // As the assertions below show, 1234 becomes the a=ssrc line with the cname, the last two
  // strings form the a=msid line, and "AA:BB" becomes the fingerprint.
  AnswerParameters p{42, "ufrag", "password", "AA:BB", 1234, "cname", "veltrasol", "video"};
  const std::string answer =
      write_answer(*offer, *video, p, {"candidate:1 1 UDP 2015363327 10.0.0.1 40000 typ host"}, true);
  // The answer takes the active DTLS role against the offer's actpass and sends where the offer
  // only receives. It lists the one chosen payload type with its feedback and fmtp, and closes the
  // given candidate list with end-of-candidates. It keeps the audio section's mid while rejecting
  // that section.
  for (const char* line : {"a=group:BUNDLE 0\r\n", "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n", "a=setup:active\r\n",
                           "a=fingerprint:sha-256 AA:BB\r\n", "a=sendonly\r\n", "a=rtcp-mux\r\n", "a=mid:0\r\n",
                           "a=rtpmap:102 H264/90000\r\n", "a=rtcp-fb:102 nack pli\r\n",
                           "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
                           "a=ssrc:1234 cname:cname\r\n", "a=msid:veltrasol video\r\n",
                           "a=candidate:1 1 UDP 2015363327 10.0.0.1 40000 typ host\r\n", "a=end-of-candidates\r\n",
                           "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n", "a=mid:1\r\n"}) {
    EXPECT_NE(answer.find(line), std::string::npos) << line << "\n" << answer;
  }
  auto reparsed = parse(answer);
  ASSERT_TRUE(reparsed) << reparsed.error().message();
  // Port 0 on the second section is how the answer rejects the audio, and the answer must still
  // parse with it.
  EXPECT_EQ(reparsed->media[1].port, 0);
}

// The answer names a header extension, with the offer's id, exactly when the offer has it with an
// id that the one-byte header form can carry: the packets then carry it under that id. No id is
// answered twice.
TEST(Sdp, AnswerTakesTheOffersHeaderExtensionIdsThatFitTheOneByteForm) {
  const std::string transport_cc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
  const std::string playout_delay = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  struct Case {
    const char* name;
    std::string extmaps;
    int transport_cc_id;  // 0: not in the answer
    int playout_delay_id;
  };
  // One-byte header ids run from 1 to 14, so 0, 15 and 200 are dropped while 14 is kept, even with
  // a direction suffix. Ids are claimed in offer order. In 'playout delay first', playout delay
  // takes 5, so transport-cc's entry at 5 finds the id used and its later entry at 6 is answered.
  // An id held by an extension that is not taken, such as toffset, blocks nothing.
  const std::vector<Case> cases = {
      {"none offered", "", 0, 0},
      {"both", "a=extmap:4 " + transport_cc + "\r\na=extmap:5 " + playout_delay + "\r\n", 4, 5},
      {"playout delay alone, direction given", "a=extmap:14/recvonly " + playout_delay + "\r\n", 0, 14},
      {"two-byte ids", "a=extmap:15 " + transport_cc + "\r\na=extmap:200 " + playout_delay + "\r\n", 0, 0},
      {"id 0", "a=extmap:0 " + playout_delay + "\r\n", 0, 0},
      {"others only", "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n", 0, 0},
      // An id is answered once: the first extension taken keeps it.
      {"both at one id", "a=extmap:5 " + transport_cc + "\r\na=extmap:5 " + playout_delay + "\r\n", 5, 0},
      {"both at one id, playout delay first",
       "a=extmap:5 " + playout_delay + "\r\na=extmap:5 " + transport_cc + "\r\na=extmap:6 " + transport_cc + "\r\n",
       6, 5},
      {"one id held by an extension not taken", "a=extmap:5 urn:ietf:params:rtp-hdrext:toffset\r\na=extmap:5 " +
                                                    playout_delay + "\r\n", 0, 5},
      {"one extension twice: its first id", "a=extmap:3 " + playout_delay + "\r\na=extmap:4 " + playout_delay + "\r\n",
       0, 3},
  };
  AnswerParameters p{42, "ufrag", "password", "AA:BB", 1234, "cname", "veltrasol", "video"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = parse(hand_offer("102", kH264Codecs, c.extmaps));
    ASSERT_TRUE(offer) << offer.error().message();
    auto video = match_offer(*offer, registered(), true);
    ASSERT_TRUE(video) << video.error().message();
    // The answer is parsed back so its extmaps are compared as parsed entries rather than as text;
    // no candidates are passed.
    auto answer = parse(write_answer(*offer, *video, p, {}, true));
    ASSERT_TRUE(answer) << answer.error().message();
    // Built transport-cc first and compared index by index, so the answer must list transport-cc
    // before playout delay whatever the offer's order.
    std::vector<Extmap> expected;
    if (c.transport_cc_id) expected.push_back({c.transport_cc_id, transport_cc});
    if (c.playout_delay_id) expected.push_back({c.playout_delay_id, playout_delay});
    ASSERT_EQ(answer->media[0].extmaps.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(answer->media[0].extmaps[i].id, expected[i].id);
      EXPECT_EQ(answer->media[0].extmaps[i].uri, expected[i].uri);
    }
  }
}

}  // namespace
}  // namespace vt::webrtc::sdp
