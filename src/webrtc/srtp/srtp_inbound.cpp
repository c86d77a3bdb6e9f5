#include "webrtc/srtp/srtp_session.h"

#include <climits>
#include <cstring>
#include <mutex>

#include "webrtc/srtp/srtp_outbound.h"

namespace vt::webrtc {
namespace {

Status ensure_srtp_initialised() {
  static srtp_err_status_t status = [] { return srtp_init(); }();
  if (status != srtp_err_status_ok) return fail(fmt::format("srtp_init failed ({})", static_cast<int>(status)));
  return {};
}

Status check(srtp_err_status_t status, const char* what) {
  if (status == srtp_err_status_ok) return {};
  return fail(fmt::format("{} failed ({})", what, static_cast<int>(status)));
}

}  // namespace

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile profile, Direction direction,
                                                          std::span<const std::uint8_t> key_and_salt) {
  if (direction == Direction::Outbound) {
    auto outbound = SrtpOutbound::create(profile, key_and_salt);
    if (!outbound) return fail(outbound.error());
    return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(*outbound)));
  }
  if (auto s = ensure_srtp_initialised(); !s) return fail(s.error());
  if (key_and_salt.size() != key_length(profile) + salt_length(profile)) {
    return fail("SRTP key material has the wrong length");
  }
  srtp_policy_t policy;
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
  policy.window_size = 1024;
  policy.allow_repeat_tx = 0;
  policy.next = nullptr;
  srtp_t session = nullptr;
  auto status = srtp_create(&session, &policy);
  std::memset(key.data(), 0, key.size());
  if (auto s = check(status, "srtp_create"); !s) return fail(s.error());
  return std::unique_ptr<SrtpSession>(new SrtpSession(session));
}

SrtpSession::SrtpSession(srtp_t inbound) : inbound_(inbound) {}

SrtpSession::SrtpSession(std::unique_ptr<SrtpOutbound> outbound) : outbound_(std::move(outbound)) {}

SrtpSession::~SrtpSession() {
  if (inbound_) srtp_dealloc(inbound_);
}

Status SrtpSession::protect_rtp(std::uint8_t* packet, std::size_t& length, Gathered rest) {
  if (!outbound_) return fail("SRTP session is inbound; it cannot protect");
  return outbound_->protect_rtp(packet, length, rest);
}

Status SrtpSession::protect_rtcp(std::uint8_t* packet, std::size_t& length) {
  if (!outbound_) return fail("SRTP session is inbound; it cannot protect");
  return outbound_->protect_rtcp(packet, length);
}

Status SrtpSession::unprotect_rtcp(std::uint8_t* packet, std::size_t& length) {
  return unprotect(packet, length, srtp_unprotect_rtcp, "srtp_unprotect_rtcp");
}

Status SrtpSession::unprotect_rtp(std::uint8_t* packet, std::size_t& length) {
  return unprotect(packet, length, srtp_unprotect, "srtp_unprotect");
}

Status SrtpSession::unprotect(std::uint8_t* packet, std::size_t& length,
                              srtp_err_status_t (*function)(srtp_t, void*, int*), const char* what) {
  if (!inbound_) return fail("SRTP session is outbound; it cannot unprotect");
  if (length > INT_MAX) return fail("SRTP packet too large");
  int len = static_cast<int>(length);
  if (auto s = check(function(inbound_, packet, &len), what); !s) return s;
  length = static_cast<std::size_t>(len);
  return {};
}

}  // namespace vt::webrtc
