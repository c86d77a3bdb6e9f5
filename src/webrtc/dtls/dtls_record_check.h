// Which DTLS records of a received datagram a session may see. DTLS drops invalid records silently
// (RFC 6347, 4.1.2.7), but OpenSSL treats some malformed records as fatal for the whole session (a
// protected record shorter than its nonce and tag, a length above the record limit), and anyone
// who knows a viewer's address and port can send them. So every record is checked here first, by
// its header alone: content type, version, epoch, length bounds and, for protected records, the
// least length that can carry an authentication tag. A plaintext alert is dropped too: during the
// handshake nothing authenticates it, so anyone who saw our ClientHello could end the handshake
// with one; the handshake's retransmissions and its time-out decide instead. A pure function over
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vt::webrtc {

inline constexpr std::size_t kDtlsRecordHeaderLength = 13;
// TLSCiphertext.length may not exceed 2^14 + 2048 (RFC 5246 6.2.3, kept by RFC 6347).
inline constexpr std::size_t kDtlsMaxRecordBody = (1u << 14) + 2048;
inline constexpr std::uint16_t kDtls10Version = 0xfeff;
inline constexpr std::uint16_t kDtls12Version = 0xfefd;

enum class DtlsRecordVerdict {
  Accepted,
  TruncatedHeader,         // fewer than 13 bytes left for a header
  UnknownContentType,      // not change_cipher_spec, alert, handshake or application_data
  UnexpectedVersion,       // not a DTLS version the session reads now
  UnexpectedEpoch,         // outside the epochs the session reads now
  LengthAboveLimit,        // more than any record may carry
  LengthBeyondDatagram,    // the datagram ends before the body does
  TooShortToAuthenticate,  // a protected record without room for its nonce and tag
  UnauthenticatedAlert,    // an alert in epoch 0: nothing proves the peer sent it
};

struct DtlsRecordRules {
  // The epochs the session reads now: 0 and 1 during the handshake, only 1 afterwards.
  std::uint16_t lowest_epoch = 0;
  std::uint16_t highest_epoch = 1;
  // 0: DTLS 1.0 or 1.2 (during the handshake); otherwise exactly this version.
  std::uint16_t version = 0;
  // The shortest body a protected record (epoch above 0) can have under the cipher in use.
  std::size_t min_protected_body = 0;
};

struct CheckedDtlsRecord {
  std::span<const std::uint8_t> bytes;  // header and body, as far as the datagram holds them
  DtlsRecordVerdict verdict = DtlsRecordVerdict::Accepted;
};

// Splits a datagram into its records and judges each. A header cut short or a length that runs
// past the datagram ends the split: no later record boundary can be trusted then.
std::vector<CheckedDtlsRecord> check_dtls_records(std::span<const std::uint8_t> datagram,
                                                  const DtlsRecordRules& rules);

// The accepted records of a datagram, in order and joined: what the session is given.
std::vector<std::uint8_t> accepted_dtls_records(std::span<const std::uint8_t> datagram,
                                                const DtlsRecordRules& rules);

}  // namespace vt::webrtc
