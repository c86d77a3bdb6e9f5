// SRTP/SRTCP protection of what we send (RFC 3711 AES-CM + HMAC-SHA1-80, RFC 7714 AES-128-GCM),
// done with OpenSSL so that AES and SHA-1 run on the CPU's instructions: the distribution's
// libsrtp2 uses its own table-based AES and SHA-1, which made encryption most of a viewer's cost.
// AES runs through the provider's own functions (ProviderCipher), or through EVP when those fail
// the known-answer check; HMAC-SHA1 through SHA-1's plain interface. Byte-for-byte the same output
// as libsrtp2 with an outbound policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

#include <srtp2/srtp.h>

#include "error.h"
#include "webrtc/dtls/srtp_profile.h"
#include "webrtc/srtp/provider_cipher.h"

namespace vt::webrtc {

// Bytes that protection may append after a packet; buffers need this much room beyond the packet.
inline constexpr std::size_t kSrtpMaxTrailer = SRTP_MAX_TRAILER_LEN;

class SrtpOutbound {
 public:
  // key_and_salt: master key followed by master salt (16+14 bytes, or 16+12 for GCM). AES runs on
  // srtp_cipher_backend() unless a backend is given.
  static Result<std::unique_ptr<SrtpOutbound>> create(SrtpProfile profile,
                                                      std::span<const std::uint8_t> key_and_salt);
  static Result<std::unique_ptr<SrtpOutbound>> create(SrtpProfile profile, std::span<const std::uint8_t> key_and_salt,
                                                      ProviderCipher::Backend backend);
  ~SrtpOutbound();
  SrtpOutbound(const SrtpOutbound&) = delete;
  SrtpOutbound& operator=(const SrtpOutbound&) = delete;

  using Gathered = std::span<const std::span<const std::uint8_t>>;

  // Encrypt in place and append the tag (and the SRTCP index); the buffer must hold
  // length + kSrtpMaxTrailer. An RTP packet's further payload bytes may come as `rest`: its first
  // `length` bytes (its whole header at least) are at `packet`, and `rest` is encrypted into the
  // buffer behind them, so each payload byte is read once, not copied and then encrypted. The
  // buffer must then hold the whole packet + kSrtpMaxTrailer.
  Status protect_rtp(std::uint8_t* packet, std::size_t& length, Gathered rest = {});
  Status protect_rtcp(std::uint8_t* packet, std::size_t& length);

  struct Keying;  // session keys and their OpenSSL contexts for RTP or for RTCP

 private:
  // What a sender remembers per SSRC: the highest RTP packet index (ROC << 16 | SEQ) it
  // protected, and the last SRTCP index it used.
  struct Stream {
    bool rtp_started = false;
    std::uint64_t rtp_index = 0;
    std::uint32_t rtcp_index = 0;
  };

  SrtpOutbound(SrtpProfile profile, std::unique_ptr<Keying> rtp, std::unique_ptr<Keying> rtcp);
  Stream& stream(std::uint32_t ssrc);
  Result<std::uint64_t> next_rtp_index(Stream& stream, std::uint16_t sequence);

  SrtpProfile profile_;
  std::unique_ptr<Keying> rtp_;
  std::unique_ptr<Keying> rtcp_;
  std::unordered_map<std::uint32_t, Stream> streams_;
  Stream* last_stream_ = nullptr;
  std::uint32_t last_ssrc_ = 0;
};

}  // namespace vt::webrtc
