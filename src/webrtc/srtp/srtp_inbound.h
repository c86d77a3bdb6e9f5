// SRTP/SRTCP checking of what the viewer sends, with libsrtp2 and the peer's keys from the DTLS
// handshake. What we send is protected by SrtpOutbound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <srtp2/srtp.h>

#include "error.h"
#include "webrtc/dtls/srtp_profile.h"

namespace vt::webrtc {

class SrtpInbound {
 public:
  // key_and_salt: master key followed by master salt (16+14 bytes, or 16+12 for GCM).
  static Result<std::unique_ptr<SrtpInbound>> create(SrtpProfile profile, std::span<const std::uint8_t> key_and_salt);
  ~SrtpInbound();
  SrtpInbound(const SrtpInbound&) = delete;
  SrtpInbound& operator=(const SrtpInbound&) = delete;

  // Authenticate and decrypt in place; `length` shrinks to the plain packet.
  Status unprotect_rtcp(std::uint8_t* packet, std::size_t& length);
  Status unprotect_rtp(std::uint8_t* packet, std::size_t& length);  // what a viewer does; for tests

 private:
  explicit SrtpInbound(srtp_t session);
  Status unprotect(std::uint8_t* packet, std::size_t& length, srtp_err_status_t (*function)(srtp_t, void*, int*),
                   const char* what);
  srtp_t session_ = nullptr;
};

}  // namespace vt::webrtc
