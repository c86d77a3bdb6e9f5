/*
 * Wraps one libsrtp2 session for one direction. create initialises the library once and checks the
 * key material's length against the profile. It then builds a single policy that gives RTP and
 * RTCP the same crypto suite for any SSRC in that direction, and passes it to srtp_create. The
 * protect and unprotect calls hand packets straight to libsrtp, in place, and write the new length
 * back to the caller. A libsrtp failure becomes an error that names the call and gives its numeric
 * status.
 */
#include "webrtc/srtp_session.h"

#include <climits>
#include <cstring>
#include <mutex>

namespace vt::webrtc {
namespace {

Status ensure_srtp_initialised() {
  // The function-local static runs srtp_init once, thread-safely, and keeps its result; a failed
  // init is reported again on every later call and is never retried.
  static srtp_err_status_t status = [] { return srtp_init(); }();
  if (status != srtp_err_status_ok) return fail(fmt::format("srtp_init failed ({})", static_cast<int>(status)));
  return {};
}

// Turns a libsrtp status into a Status; `what` names the failing call in the error text, with the
// status printed as an integer.
Status check(srtp_err_status_t status, const char* what) {
  if (status == srtp_err_status_ok) return {};
  return fail(fmt::format("{} failed ({})", what, static_cast<int>(status)));
}

}  // namespace

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile profile, Direction direction,
                                                          std::span<const std::uint8_t> key_and_salt) {
  if (auto s = ensure_srtp_initialised(); !s) return fail(s.error());
  // Only the exact key-plus-salt length for the profile is accepted, so libsrtp never reads past
  // the span or gets short keys.
  if (key_and_salt.size() != key_length(profile) + salt_length(profile)) {
    return fail("SRTP key material has the wrong length");
  }
  srtp_policy_t policy;
  // Zeroing first leaves every policy field that is not set below at zero or null.
  std::memset(&policy, 0, sizeof policy);
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  // A wildcard SSRC type makes the one policy match every stream in that direction, so one session
  // serves all SSRCs.
  policy.ssrc.type = direction == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
  // libsrtp keeps a pointer to the key only during srtp_create.
  std::vector<std::uint8_t> key(key_and_salt.begin(), key_and_salt.end());
  policy.key = key.data();
  // A replay window of 1024 packets; allow_repeat_tx = 0 makes libsrtp refuse to protect an RTP
  // packet index it has already protected.
  policy.window_size = 1024;
  policy.allow_repeat_tx = 0;
  policy.next = nullptr;
  srtp_t session = nullptr;
  auto status = srtp_create(&session, &policy);
  // The copy of the key is wiped straight after srtp_create, whether it succeeded or not.
  std::memset(key.data(), 0, key.size());
  if (auto s = check(status, "srtp_create"); !s) return fail(s.error());
  return std::unique_ptr<SrtpSession>(new SrtpSession(session));
}

SrtpSession::~SrtpSession() { srtp_dealloc(session_); }

Status SrtpSession::protect_rtp(std::uint8_t* packet, std::size_t& length) {
  // libsrtp takes the length as an int in and out; on success it holds the longer length with the
  // trailer appended, and the caller's buffer must have that room.
  int len = static_cast<int>(length);
  if (auto s = check(srtp_protect(session_, packet, &len), "srtp_protect"); !s) return s;
  length = static_cast<std::size_t>(len);
  return {};
}

Status SrtpSession::protect_rtcp(std::uint8_t* packet, std::size_t& length) {
  int len = static_cast<int>(length);
  if (auto s = check(srtp_protect_rtcp(session_, packet, &len), "srtp_protect_rtcp"); !s) return s;
  length = static_cast<std::size_t>(len);
  return {};
}

Status SrtpSession::unprotect_rtcp(std::uint8_t* packet, std::size_t& length) {
  // Lengths above INT_MAX are refused before the int conversion; on success the length shrinks to
  // the packet without its tag and SRTCP index.
  if (length > INT_MAX) return fail("SRTCP packet too large");
  int len = static_cast<int>(length);
  if (auto s = check(srtp_unprotect_rtcp(session_, packet, &len), "srtp_unprotect_rtcp"); !s) return s;
  length = static_cast<std::size_t>(len);
  return {};
}

}  // namespace vt::webrtc
