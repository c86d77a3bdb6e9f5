// Outbound SRTP/SRTCP on OpenSSL must produce exactly the bytes libsrtp2 produces under the same
// master key and salt, on either cipher backend: the viewer's browser checks them with its own
// libsrtp.
#include "webrtc/srtp/srtp_outbound.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>

#include <srtp2/srtp.h>

#include "webrtc/srtp/srtp_inbound.h"

namespace vt::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// libsrtp2 with the outbound policy our layer used before: the reference.
class Reference {
 public:
  Reference(SrtpProfile profile, Bytes key) : key_(std::move(key)) {
    // libsrtp2 refuses a second srtp_init; an inbound session runs the layer's one-time init.
    EXPECT_TRUE(SrtpInbound::create(profile, key_));
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (profile == SrtpProfile::AeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = key_.data();
    policy.window_size = 1024;
    EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
  }
  ~Reference() { srtp_dealloc(session_); }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  Bytes protect_rtp(Bytes packet) {
    int length = static_cast<int>(packet.size());
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
    EXPECT_EQ(srtp_protect(session_, packet.data(), &length), srtp_err_status_ok);
    packet.resize(static_cast<std::size_t>(length));
    return packet;
  }
  Bytes protect_rtcp(Bytes packet) {
    int length = static_cast<int>(packet.size());
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN + 4);
    EXPECT_EQ(srtp_protect_rtcp(session_, packet.data(), &length), srtp_err_status_ok);
    packet.resize(static_cast<std::size_t>(length));
    return packet;
  }

 private:
  Bytes key_;
  srtp_t session_ = nullptr;
};

Bytes protect_rtp(SrtpOutbound& session, Bytes packet) {
  std::size_t length = packet.size();
  packet.resize(packet.size() + kSrtpMaxTrailer);
  EXPECT_TRUE(session.protect_rtp(packet.data(), length));
  packet.resize(length);
  return packet;
}

Bytes protect_rtcp(SrtpOutbound& session, Bytes packet) {
  std::size_t length = packet.size();
  packet.resize(packet.size() + kSrtpMaxTrailer + 4);
  EXPECT_TRUE(session.protect_rtcp(packet.data(), length));
  packet.resize(length);
  return packet;
}

void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(Bytes& b, std::uint32_t v) {
  put_u16(b, static_cast<std::uint16_t>(v >> 16));
  put_u16(b, static_cast<std::uint16_t>(v));
}

struct RtpShape {
  int csrcs = 0;
  int extension_words = -1;  // -1: no header extension
  std::size_t payload = 0;
};

Bytes rtp_packet(std::uint32_t ssrc, std::uint16_t sequence, const RtpShape& shape, std::mt19937& rng) {
  Bytes p;
  p.push_back(static_cast<std::uint8_t>(0x80 | (shape.extension_words >= 0 ? 0x10 : 0) | shape.csrcs));
  p.push_back(static_cast<std::uint8_t>(0x80 | 102));
  put_u16(p, sequence);
  put_u32(p, sequence * 3000u);
  put_u32(p, ssrc);
  for (int i = 0; i < shape.csrcs; ++i) put_u32(p, 0x01020300u + static_cast<std::uint32_t>(i));
  if (shape.extension_words >= 0) {
    put_u16(p, 0xBEDE);
    put_u16(p, static_cast<std::uint16_t>(shape.extension_words));
    for (int i = 0; i < shape.extension_words * 4; ++i) p.push_back(static_cast<std::uint8_t>(rng()));
  }
  for (std::size_t i = 0; i < shape.payload; ++i) p.push_back(static_cast<std::uint8_t>(rng()));
  return p;
}

// A sender report with `extra` bytes of report blocks/SDES after the sender info.
Bytes rtcp_packet(std::uint32_t ssrc, std::size_t extra, std::mt19937& rng) {
  Bytes p = {0x80, 200};
  put_u16(p, static_cast<std::uint16_t>((24 + extra) / 4 - 1));
  put_u32(p, ssrc);
  for (std::size_t i = 0; i < 20 + extra; ++i) p.push_back(static_cast<std::uint8_t>(rng()));
  return p;
}

Bytes random_key(SrtpProfile profile, std::mt19937& rng) {
  Bytes key(srtp_key_length(profile) + srtp_salt_length(profile));
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  return key;
}

struct StreamCase {
  std::uint32_t ssrc;
  std::uint16_t first_sequence;
};

const RtpShape kShapes[] = {
    {0, -1, 0}, {0, -1, 1}, {0, -1, 1200}, {2, -1, 1200}, {0, 1, 1200}, {15, 3, 1}, {1, 0, 0}, {0, 2, 1200},
};

using Backend = ProviderCipher::Backend;

class SrtpOutboundTest : public ::testing::TestWithParam<std::tuple<SrtpProfile, Backend>> {
 protected:
  SrtpProfile profile() const { return std::get<0>(GetParam()); }
  Result<std::unique_ptr<SrtpOutbound>> create(const Bytes& key) const {
    return SrtpOutbound::create(profile(), key, std::get<1>(GetParam()));
  }
  // Our outbound session and libsrtp2's reference under one random key from `seed`.
  void key_both(unsigned seed) {
    rng.seed(seed);
    const Bytes key = random_key(profile(), rng);
    reference.emplace(profile(), key);
    auto session = create(key);
    ASSERT_TRUE(session) << fmt::format("{:#}", session.error());
    ours = std::move(*session);
  }
  std::mt19937 rng;
  std::optional<Reference> reference;
  std::unique_ptr<SrtpOutbound> ours;
};

// Interleaved streams, one starting at sequence 0 and two crossing the wrap (ROC 0 -> 1), every
// header shape and payload size; then sender reports for each stream.
TEST_P(SrtpOutboundTest, MatchesLibsrtpPacketForPacket) {
  ASSERT_NO_FATAL_FAILURE(key_both(1234));

  const StreamCase streams[] = {{0x11223344, 65530}, {0xDEADBEEF, 0}, {1, 65535}, {0x80000000, 40000}};
  for (std::uint16_t step = 0; step < 20; ++step) {
    for (const auto& stream : streams) {
      const auto sequence = static_cast<std::uint16_t>(stream.first_sequence + step);
      const auto packet = rtp_packet(stream.ssrc, sequence, kShapes[(step + stream.ssrc) % std::size(kShapes)], rng);
      ASSERT_EQ(protect_rtp(*ours, packet), reference->protect_rtp(packet))
          << "ssrc " << stream.ssrc << " sequence " << sequence;
    }
  }
  for (int round = 0; round < 3; ++round) {
    for (const auto& stream : streams) {
      const auto packet = rtcp_packet(stream.ssrc, static_cast<std::size_t>(round) * 24, rng);
      ASSERT_EQ(protect_rtcp(*ours, packet), reference->protect_rtcp(packet)) << "ssrc " << stream.ssrc;
    }
  }
  const Bytes bare_receiver_report = {0x80, 201, 0, 1, 0, 0, 0, 9};  // nothing after the header to encrypt
  EXPECT_EQ(protect_rtcp(*ours, bare_receiver_report), reference->protect_rtcp(bare_receiver_report));
}

// A long in-order run through the wrap, as a stream really sends: both must agree on the ROC
// at every step of the estimate, not only right at the wrap.
TEST_P(SrtpOutboundTest, MatchesLibsrtpAcrossAFullSequenceCycle) {
  ASSERT_NO_FATAL_FAILURE(key_both(99));
  for (std::uint32_t n = 0; n < 70'000; ++n) {
    const auto packet = rtp_packet(0x5EED, static_cast<std::uint16_t>(30'000 + n), {0, 1, 4}, rng);
    ASSERT_EQ(protect_rtp(*ours, packet), reference->protect_rtp(packet)) << "packet " << n;
  }
}

// A payload gathered from pieces while it is encrypted (as the sender does from the shared
// access unit) gives the same packet as the whole packet protected in place, wherever the
// pieces split it, block boundaries included.
TEST_P(SrtpOutboundTest, GatheredPayloadMatchesLibsrtp) {
  ASSERT_NO_FATAL_FAILURE(key_both(321));
  struct Split {
    std::size_t in_place;  // payload bytes already behind the header
    std::vector<std::size_t> pieces;
  };
  const Split splits[] = {{0, {2, 1198}}, {0, {1, 15, 16, 17}}, {5, {0, 3}}, {0, {}}, {16, {1200}}, {0, {0, 0, 7}}};
  std::uint16_t sequence = 500;
  for (const auto& split : splits) {
    std::size_t payload = split.in_place;
    for (std::size_t piece : split.pieces) payload += piece;
    const auto packet = rtp_packet(0xC0FFEE, sequence++, {1, 1, payload}, rng);
    const std::size_t header = packet.size() - payload;

    Bytes buffer(packet.size() + kSrtpMaxTrailer);
    std::memcpy(buffer.data(), packet.data(), header + split.in_place);
    std::vector<std::span<const std::uint8_t>> rest;
    for (std::size_t at = header + split.in_place; std::size_t piece : split.pieces) {
      rest.emplace_back(packet.data() + at, piece);
      at += piece;
    }
    std::size_t length = header + split.in_place;
    ASSERT_TRUE(ours->protect_rtp(buffer.data(), length, rest));
    buffer.resize(length);
    EXPECT_EQ(buffer, reference->protect_rtp(packet)) << "payload " << payload << " in place " << split.in_place;
  }
}

// Malformed packets are refused with an error and the buffer is left as it was; so is a repeat
// of an index already sent, which would reuse keystream.
TEST_P(SrtpOutboundTest, RefusesMalformedPacketsAndRepeatedIndices) {
  std::mt19937 rng(5);
  auto session = create(random_key(profile(), rng));
  ASSERT_TRUE(session);

  auto with_extension_past_end = rtp_packet(7, 1, {0, 2, 0}, rng);
  with_extension_past_end.resize(with_extension_past_end.size() - 1);
  auto with_csrcs_past_end = rtp_packet(7, 1, {4, -1, 0}, rng);
  with_csrcs_past_end.resize(14);
  auto wrong_version = rtp_packet(7, 1, {0, -1, 10}, rng);
  wrong_version[0] = 0x40;
  const Bytes too_short = {0x80, 102, 0, 1, 0, 0};
  for (const Bytes& bad : {with_extension_past_end, with_csrcs_past_end, wrong_version, too_short}) {
    Bytes buffer = bad;
    buffer.resize(bad.size() + kSrtpMaxTrailer);
    std::size_t length = bad.size();
    auto status = (*session)->protect_rtp(buffer.data(), length);
    ASSERT_FALSE(status);
    EXPECT_FALSE(status.error().message().empty());
    EXPECT_EQ(length, bad.size());
    EXPECT_TRUE(std::equal(bad.begin(), bad.end(), buffer.begin()));
  }
  Bytes short_rtcp = {0x80, 200, 0, 1};
  std::size_t rtcp_length = short_rtcp.size();
  short_rtcp.resize(64);
  EXPECT_FALSE((*session)->protect_rtcp(short_rtcp.data(), rtcp_length));

  const auto packet = rtp_packet(7, 100, {0, -1, 50}, rng);
  protect_rtp(**session, packet);
  Bytes again = packet;
  again.resize(packet.size() + kSrtpMaxTrailer);
  std::size_t length = packet.size();
  EXPECT_FALSE((*session)->protect_rtp(again.data(), length));
  EXPECT_EQ(length, packet.size());
}

TEST_P(SrtpOutboundTest, RejectsKeyMaterialOfTheWrongLength) {
  const Bytes key(srtp_key_length(profile()) + srtp_salt_length(profile()) + 1, 0x42);
  EXPECT_FALSE(create(key));
}

INSTANTIATE_TEST_SUITE_P(ProfilesAndBackends, SrtpOutboundTest,
                         ::testing::Combine(::testing::Values(SrtpProfile::Aes128CmHmacSha1_80,
                                                              SrtpProfile::AeadAes128Gcm),
                                            ::testing::Values(Backend::Provider, Backend::Evp)),
                         [](const auto& info) {
                           const bool gcm = std::get<0>(info.param) == SrtpProfile::AeadAes128Gcm;
                           const bool evp = std::get<1>(info.param) == Backend::Evp;
                           return std::string(gcm ? "AeadAes128Gcm" : "Aes128CmHmacSha1_80") +
                                  (evp ? "_Evp" : "_Provider");
                         });

}  // namespace
}  // namespace vt::webrtc
