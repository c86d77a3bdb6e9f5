/*
 * Wraps one libsrtp2 receive session that checks and decrypts incoming SRTP and SRTCP packets in
 * place. create sets up the library once per process, builds a policy for either profile that
 * accepts any inbound SSRC, and keys the session from a private copy of the key material. The
 * unprotect calls share one helper that adapts size_t lengths to libsrtp's int lengths.
 */
#include "webrtc/srtp/srtp_inbound.h"

#include <climits>
#include <cstring>
#include <vector>

namespace vt::webrtc {
namespace {

Status ensure_srtp_initialised() {
  // srtp_init runs only at the first call; a failure is remembered and returned to every later
  // caller.
  static srtp_err_status_t status = [] { return srtp_init(); }();
  if (status != srtp_err_status_ok) return fail(fmt::format("srtp_init failed ({})", static_cast<int>(status)));
  return {};
}

Status check(srtp_err_status_t status, const char* what) {
  if (status == srtp_err_status_ok) return {};
  return fail(fmt::format("{} failed ({})", what, static_cast<int>(status)));
}

}  // namespace

Result<std::unique_ptr<SrtpInbound>> SrtpInbound::create(SrtpProfile profile,
                                                          std::span<const std::uint8_t> key_and_salt) {
  if (auto s = ensure_srtp_initialised(); !s) return fail(s.error());
  // The expected total is 30 bytes for the AES-CM profile and 28 for GCM.
  if (key_and_salt.size() != srtp_key_length(profile) + srtp_salt_length(profile)) {
    return fail("SRTP key material has the wrong length");
  }
  srtp_policy_t policy;
  // Zeroing the policy first leaves every field not set below at zero.
  std::memset(&policy, 0, sizeof policy);
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  policy.ssrc.type = ssrc_any_inbound;
  // libsrtp keeps a pointer to the key only during srtp_create.
  std::vector<std::uint8_t> key(key_and_salt.begin(), key_and_salt.end());
  policy.key = key.data();
  // A 1024-packet replay window, and a repeated packet index is refused.
  policy.window_size = 1024;
  policy.allow_repeat_tx = 0;
  policy.next = nullptr;
  srtp_t session = nullptr;
  auto status = srtp_create(&session, &policy);
  // The copy is wiped whether srtp_create succeeded or not, before the status is checked.
  std::memset(key.data(), 0, key.size());
  if (auto s = check(status, "srtp_create"); !s) return fail(s.error());
  return std::unique_ptr<SrtpInbound>(new SrtpInbound(session));
}

SrtpInbound::SrtpInbound(srtp_t session) : session_(session) {}

SrtpInbound::~SrtpInbound() { srtp_dealloc(session_); }

Status SrtpInbound::unprotect_rtcp(std::uint8_t* packet, std::size_t& length) {
  return unprotect(packet, length, srtp_unprotect_rtcp, "srtp_unprotect_rtcp");
}

Status SrtpInbound::unprotect_rtp(std::uint8_t* packet, std::size_t& length) {
  return unprotect(packet, length, srtp_unprotect, "srtp_unprotect");
}

Status SrtpInbound::unprotect(std::uint8_t* packet, std::size_t& length,
                              srtp_err_status_t (*function)(srtp_t, void*, int*), const char* what) {
  // libsrtp takes the length as an int, so anything above INT_MAX is refused rather than
  // truncated.
  if (length > INT_MAX) return fail("SRTP packet too large");
  int len = static_cast<int>(length);
  if (auto s = check(function(session_, packet, &len), what); !s) return s;
  // `length` changes only on success, and then to the plain length that libsrtp reports.
  length = static_cast<std::size_t>(len);
  return {};
}

}  // namespace vt::webrtc
