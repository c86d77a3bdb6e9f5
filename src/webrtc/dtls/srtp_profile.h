// The SRTP protection profiles the DTLS handshake can agree on (RFC 5764, RFC 7714) and the
// master key material each one takes from the handshake's keying material.
#pragma once

#include <cstddef>

namespace vt::webrtc {

enum class SrtpProfile { Aes128CmHmacSha1_80, AeadAes128Gcm };

constexpr std::size_t srtp_key_length(SrtpProfile) { return 16; }
constexpr std::size_t srtp_salt_length(SrtpProfile profile) {
  return profile == SrtpProfile::AeadAes128Gcm ? 12 : 14;
}

}  // namespace vt::webrtc
