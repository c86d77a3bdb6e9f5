// One direction of SRTP/SRTCP with keys from the DTLS handshake: what we send is protected by
// SrtpOutbound (OpenSSL), what the viewer sends is checked by libsrtp2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <srtp2/srtp.h>

#include "error.h"

namespace vt::webrtc {

enum class SrtpProfile { Aes128CmHmacSha1_80, AeadAes128Gcm };

class SrtpOutbound;

// Bytes that protect() may append after a packet; buffers need this much room beyond the packet.
inline constexpr std::size_t kSrtpMaxTrailer = SRTP_MAX_TRAILER_LEN;

class SrtpSession {
 public:
  enum class Direction { Outbound, Inbound };
  // key_and_salt: master key followed by master salt (16+14 bytes, or 16+12 for GCM).
  static Result<std::unique_ptr<SrtpSession>> create(SrtpProfile profile, Direction direction,
                                                     std::span<const std::uint8_t> key_and_salt);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Encrypt in place; `length` grows by the trailer. The buffer must hold length + kSrtpMaxTrailer.
  // An RTP packet's further payload bytes may be gathered from `rest` while they are encrypted
  // into the buffer behind the first `length` bytes (the whole header at least).
  using Gathered = std::span<const std::span<const std::uint8_t>>;
  Status protect_rtp(std::uint8_t* packet, std::size_t& length, Gathered rest = {});
  Status protect_rtcp(std::uint8_t* packet, std::size_t& length);
  // Authenticate and decrypt in place; `length` shrinks to the plain packet.
  Status unprotect_rtcp(std::uint8_t* packet, std::size_t& length);
  Status unprotect_rtp(std::uint8_t* packet, std::size_t& length);  // what a viewer does; for tests

  static std::size_t key_length(SrtpProfile) { return 16; }
  static std::size_t salt_length(SrtpProfile profile) {
    return profile == SrtpProfile::AeadAes128Gcm ? 12 : 14;
  }

 private:
  explicit SrtpSession(srtp_t inbound);
  Status unprotect(std::uint8_t* packet, std::size_t& length, srtp_err_status_t (*function)(srtp_t, void*, int*),
                   const char* what);
  explicit SrtpSession(std::unique_ptr<SrtpOutbound> outbound);
  srtp_t inbound_ = nullptr;
  std::unique_ptr<SrtpOutbound> outbound_;
};

}  // namespace vt::webrtc
