// SHA-1's plain interface (deprecated in OpenSSL 3 in favour of EVP) lets a keyed HMAC state be
// copied as a struct; EVP's HMAC allocates twice per packet to do the same. Before any header.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "webrtc/srtp/srtp_outbound.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <optional>

#include "webrtc/srtp/provider_cipher.h"
#include "webrtc/srtp/srtp_cipher_check.h"

namespace vt::webrtc {
namespace {

constexpr std::size_t kMasterKey = 16;
constexpr std::size_t kSaltMax = 14;
constexpr std::size_t kAuthKey = 20;  // HMAC-SHA1
constexpr std::size_t kHmacTag = 10;  // the _80 in the profile's name
constexpr std::size_t kGcmTag = 16;
constexpr std::size_t kRtpFixedHeader = 12;
constexpr std::size_t kRtcpHeader = 8;   // what SRTCP leaves unencrypted
constexpr std::uint8_t kRtcpLabels = 3;  // RFC 3711 4.3.2: RTP uses labels 0..2, RTCP 3..5
constexpr std::uint32_t kMaxRtcpIndex = 0x7FFFFFFF;
constexpr std::uint32_t kEncryptedFlag = 0x80000000;
constexpr std::uint16_t kSequenceMedian = 0x8000;

std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// XORs the low `bytes` bytes of `value` big-endian into p[0, bytes).
void xor_big_endian(std::uint8_t* p, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] ^= static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// RFC 3711 4.3.1 with key_derivation_rate 0: the AES-CM keystream under the master key from the
// master salt with the label in byte 7. A 12-byte GCM salt is zero-extended (as libsrtp2 does).
Status derive(ProviderCipher::Backend backend, std::span<const std::uint8_t, kMasterKey> master_key,
              std::span<const std::uint8_t> master_salt, std::uint8_t label, std::span<std::uint8_t> out) {
  std::array<std::uint8_t, 16> iv{};
  std::memcpy(iv.data(), master_salt.data(), master_salt.size());
  iv[7] ^= label;
  auto cipher = ProviderCipher::create(ProviderCipher::Mode::Ctr, backend, master_key);
  if (!cipher) return fail(cipher.error());
  std::memset(out.data(), 0, out.size());
  if (auto s = cipher->begin(iv); !s) return s;
  return cipher->encrypt(out, out.data());
}

// HMAC-SHA1 (RFC 2104) keyed once: the states after the inner and the outer padded key.
struct HmacSha1 {
  SHA_CTX inner{};
  SHA_CTX outer{};
  ~HmacSha1() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
  void key(std::span<const std::uint8_t> key) {
    std::array<std::uint8_t, SHA_CBLOCK> pad{};
    std::memcpy(pad.data(), key.data(), key.size());  // an SRTP auth key (20 bytes) fits a block
    for (auto& b : pad) b ^= 0x36;
    SHA1_Init(&inner);
    SHA1_Update(&inner, pad.data(), pad.size());
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    SHA1_Init(&outer);
    SHA1_Update(&outer, pad.data(), pad.size());
    OPENSSL_cleanse(pad.data(), pad.size());
  }
  void mac(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
           std::array<std::uint8_t, SHA_DIGEST_LENGTH>& out) const {
    SHA_CTX context = inner;
    SHA1_Update(&context, first.data(), first.size());
    SHA1_Update(&context, second.data(), second.size());
    SHA1_Final(out.data(), &context);
    context = outer;
    SHA1_Update(&context, out.data(), out.size());
    SHA1_Final(out.data(), &context);
    OPENSSL_cleanse(&context, sizeof context);
  }
};


}  // namespace

// Contexts are keyed once per session; per packet only the IV (and the HMAC state) is reset,
// so protecting allocates nothing.
struct SrtpOutbound::Keying {
  std::optional<ProviderCipher> cipher;       // AES-128-CTR or AES-128-GCM under the session key
  HmacSha1 mac;                              // HMAC-SHA1 under the session auth key (AES-CM only)
  std::array<std::uint8_t, kSaltMax> salt{};  // session salt; GCM uses the first 12 bytes
  ~Keying() { OPENSSL_cleanse(salt.data(), salt.size()); }

  static Result<std::unique_ptr<Keying>> derive_from(SrtpProfile profile, ProviderCipher::Backend backend,
                                                     std::span<const std::uint8_t, kMasterKey> master_key,
                                                     std::span<const std::uint8_t> master_salt,
                                                     std::uint8_t first_label);
  // AES-CM: encrypts the payload under `iv`: packet[header, length) in place, then each of `rest`
  // appended behind it; `length` grows by the gathered bytes.
  Status encrypt_ctr(std::span<const std::uint8_t> iv, std::uint8_t* packet, std::size_t header, std::size_t& length,
                     Gathered rest);
  // GCM: under `iv`, authenticates `aad` then `more_aad`, encrypts the payload as encrypt_ctr()
  // does and writes the tag (kGcmTag bytes) behind it.
  Status seal(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> more_aad, std::uint8_t* packet, std::size_t header, std::size_t& length,
              Gathered rest);
  // The payload part of both: the cipher's message is already started.
  Status encrypt_payload(std::uint8_t* packet, std::size_t header, std::size_t& length, Gathered rest);
  // HMAC-SHA1 over `first` then `second`, truncated into `tag` (kHmacTag bytes).
  void authenticate(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second, std::uint8_t* tag);
};

Result<std::unique_ptr<SrtpOutbound::Keying>> SrtpOutbound::Keying::derive_from(
    SrtpProfile profile, ProviderCipher::Backend backend, std::span<const std::uint8_t, kMasterKey> master_key,
    std::span<const std::uint8_t> master_salt, std::uint8_t first_label) {
  const bool gcm = profile == SrtpProfile::AeadAes128Gcm;
  auto keying = std::make_unique<Keying>();
  std::array<std::uint8_t, kMasterKey> session_key{};
  std::array<std::uint8_t, kAuthKey> auth_key{};
  auto wipe = [&] {
    OPENSSL_cleanse(session_key.data(), session_key.size());
    OPENSSL_cleanse(auth_key.data(), auth_key.size());
  };
  Status status = derive(backend, master_key, master_salt, first_label, session_key);
  if (status) {
    status = derive(backend, master_key, master_salt, static_cast<std::uint8_t>(first_label + 2),
                    std::span(keying->salt).first(srtp_salt_length(profile)));
  }
  if (status && !gcm) {
    status = derive(backend, master_key, master_salt, static_cast<std::uint8_t>(first_label + 1), auth_key);
  }
  if (status) {
    const auto mode = gcm ? ProviderCipher::Mode::Gcm : ProviderCipher::Mode::Ctr;
    auto cipher = ProviderCipher::create(mode, backend, session_key);
    if (cipher) keying->cipher.emplace(std::move(*cipher));
    else status = fail(cipher.error());
  }
  if (status && !gcm) keying->mac.key(auth_key);
  wipe();
  if (!status) return fail(status.error().context("SRTP key derivation failed"));
  return keying;
}

Status SrtpOutbound::Keying::encrypt_ctr(std::span<const std::uint8_t> iv, std::uint8_t* packet, std::size_t header,
                                         std::size_t& length, Gathered rest) {
  if (auto s = cipher->begin(iv); !s) return s;
  return encrypt_payload(packet, header, length, rest);
}

Status SrtpOutbound::Keying::seal(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad,
                                  std::span<const std::uint8_t> more_aad, std::uint8_t* packet, std::size_t header,
                                  std::size_t& length, Gathered rest) {
  Status s = cipher->begin(iv);
  if (s) s = cipher->authenticate(aad);
  if (s) s = cipher->authenticate(more_aad);
  if (s) s = encrypt_payload(packet, header, length, rest);
  if (s) s = cipher->finish(packet + length);
  return s;
}

Status SrtpOutbound::Keying::encrypt_payload(std::uint8_t* packet, std::size_t header, std::size_t& length,
                                             Gathered rest) {
  if (auto s = cipher->encrypt({packet + header, length - header}, packet + header); !s) return s;
  for (const auto& piece : rest) {
    if (auto s = cipher->encrypt(piece, packet + length); !s) return s;
    length += piece.size();
  }
  return {};
}

void SrtpOutbound::Keying::authenticate(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                                        std::uint8_t* tag) {
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> full{};
  mac.mac(first, second, full);
  std::memcpy(tag, full.data(), kHmacTag);
}

Result<std::unique_ptr<SrtpOutbound>> SrtpOutbound::create(SrtpProfile profile,
                                                           std::span<const std::uint8_t> key_and_salt) {
  return create(profile, key_and_salt, srtp_cipher_backend());
}

Result<std::unique_ptr<SrtpOutbound>> SrtpOutbound::create(SrtpProfile profile,
                                                           std::span<const std::uint8_t> key_and_salt,
                                                           ProviderCipher::Backend backend) {
  const std::size_t salt_length = srtp_salt_length(profile);
  if (key_and_salt.size() != kMasterKey + salt_length) return fail("SRTP key material has the wrong length");
  const auto master_key = key_and_salt.first<kMasterKey>();
  const auto master_salt = key_and_salt.subspan(kMasterKey);
  auto rtp = Keying::derive_from(profile, backend, master_key, master_salt, 0);
  if (!rtp) return fail(rtp.error());
  auto rtcp = Keying::derive_from(profile, backend, master_key, master_salt, kRtcpLabels);
  if (!rtcp) return fail(rtcp.error());
  return std::unique_ptr<SrtpOutbound>(new SrtpOutbound(profile, std::move(*rtp), std::move(*rtcp)));
}

SrtpOutbound::SrtpOutbound(SrtpProfile profile, std::unique_ptr<Keying> rtp, std::unique_ptr<Keying> rtcp)
    : profile_(profile), rtp_(std::move(rtp)), rtcp_(std::move(rtcp)) {}

SrtpOutbound::~SrtpOutbound() = default;

// A sender protects one SSRC packet after packet: the last one found is asked first. The map's
// entries never move, so the pointer stays valid.
SrtpOutbound::Stream& SrtpOutbound::stream(std::uint32_t ssrc) {
  if (!last_stream_ || last_ssrc_ != ssrc) {
    last_stream_ = &streams_[ssrc];
    last_ssrc_ = ssrc;
  }
  return *last_stream_;
}

// RFC 3711 3.3.1: the ROC follows from the highest index sent so far (estimated exactly as
// libsrtp2 does, so both agree on when it increments). A sender never needs to protect an
// index twice, and doing so would reuse keystream, so anything not beyond the highest is refused.
Result<std::uint64_t> SrtpOutbound::next_rtp_index(Stream& stream, std::uint16_t sequence) {
  if (!stream.rtp_started) {
    stream.rtp_started = true;
    stream.rtp_index = sequence;
    return stream.rtp_index;
  }
  std::uint64_t guess = sequence;
  if (stream.rtp_index > kSequenceMedian) {
    const auto roc = static_cast<std::uint32_t>(stream.rtp_index >> 16);
    const auto last = static_cast<std::uint16_t>(stream.rtp_index);
    std::uint32_t guess_roc = roc;
    if (last < kSequenceMedian) {
      if (sequence - last > kSequenceMedian) guess_roc = roc - 1;
    } else if (last - kSequenceMedian > sequence) {
      guess_roc = roc + 1;
    }
    guess = std::uint64_t{guess_roc} << 16 | sequence;
  }
  if (guess <= stream.rtp_index) return fail("SRTP packet index was already used");
  stream.rtp_index = guess;
  return guess;
}

Status SrtpOutbound::protect_rtp(std::uint8_t* packet, std::size_t& length, Gathered rest) {
  if (length < kRtpFixedHeader || packet[0] >> 6 != 2) return fail("not an RTP packet");
  std::size_t header = kRtpFixedHeader + 4 * std::size_t{packet[0] & 0x0Fu};
  if (packet[0] & 0x10) {
    if (length < header + 4) return fail("RTP header extension runs past the packet");
    header += 4 + 4 * std::size_t{load_u16(packet + header + 2)};
  }
  if (length < header) return fail("RTP header runs past the packet");
  const std::uint8_t* ssrc = packet + 8;
  auto index = next_rtp_index(stream(load_u32(ssrc)), load_u16(packet + 2));
  if (!index) return fail(index.error());
  const auto roc = static_cast<std::uint32_t>(*index >> 16);
  Keying& keying = *rtp_;

  if (profile_ == SrtpProfile::AeadAes128Gcm) {
    // RFC 7714 8.1: IV = (00 00 || SSRC || ROC || SEQ) XOR salt; the header is the AAD.
    std::array<std::uint8_t, 12> iv{};
    std::memcpy(iv.data() + 2, ssrc, 4);
    store_u32(iv.data() + 6, roc);
    std::memcpy(iv.data() + 10, packet + 2, 2);
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] ^= keying.salt[i];
    if (auto s = keying.seal(iv, {packet, header}, {}, packet, header, length, rest); !s) return s;
    length += kGcmTag;
    return {};
  }
  // RFC 3711 4.1.1: IV = salt XOR SSRC * 2^64 XOR index * 2^16; the tag covers packet || ROC.
  std::array<std::uint8_t, 16> iv{};
  std::memcpy(iv.data(), keying.salt.data(), kSaltMax);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= ssrc[i];
  xor_big_endian(iv.data() + 8, *index, 6);
  if (auto s = keying.encrypt_ctr(iv, packet, header, length, rest); !s) return s;
  std::array<std::uint8_t, 4> roc_bytes{};
  store_u32(roc_bytes.data(), roc);
  keying.authenticate({packet, length}, roc_bytes, packet + length);
  length += kHmacTag;
  return {};
}

Status SrtpOutbound::protect_rtcp(std::uint8_t* packet, std::size_t& length) {
  if (length < kRtcpHeader || packet[0] >> 6 != 2) return fail("not an RTCP packet");
  const std::uint8_t* ssrc = packet + 4;
  Stream& stream = this->stream(load_u32(ssrc));
  if (stream.rtcp_index >= kMaxRtcpIndex) return fail("SRTCP index exhausted; the session needs new keys");
  const std::uint32_t index = ++stream.rtcp_index;  // libsrtp2 starts at 1 too
  std::array<std::uint8_t, 4> trailer{};
  store_u32(trailer.data(), kEncryptedFlag | index);
  Keying& keying = *rtcp_;

  if (profile_ == SrtpProfile::AeadAes128Gcm) {
    // RFC 7714 9.1: IV = (00 00 || SSRC || 00 00 || index) XOR salt; AAD = header || E+index;
    // the tag precedes the E+index word.
    std::array<std::uint8_t, 12> iv{};
    std::memcpy(iv.data() + 2, ssrc, 4);
    store_u32(iv.data() + 8, index);
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] ^= keying.salt[i];
    if (auto s = keying.seal(iv, {packet, kRtcpHeader}, trailer, packet, kRtcpHeader, length, {}); !s) return s;
    std::memcpy(packet + length + kGcmTag, trailer.data(), trailer.size());
    length += kGcmTag + trailer.size();
    return {};
  }
  // RFC 3711 3.4: as for RTP with the SRTCP index; the tag covers packet || E+index.
  std::array<std::uint8_t, 16> iv{};
  std::memcpy(iv.data(), keying.salt.data(), kSaltMax);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= ssrc[i];
  xor_big_endian(iv.data() + 10, index, 4);
  if (auto s = keying.encrypt_ctr(iv, packet, kRtcpHeader, length, {}); !s) return s;
  std::memcpy(packet + length, trailer.data(), trailer.size());
  length += trailer.size();
  keying.authenticate({packet, length}, {}, packet + length);
  length += kHmacTag;
  return {};
}

}  // namespace vt::webrtc
