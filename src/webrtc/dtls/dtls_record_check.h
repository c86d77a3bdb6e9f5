// Which DTLS records of a received datagram a session may see. DTLS drops invalid records silently
// (RFC 6347, 4.1.2.7), but OpenSSL treats many malformed or misplaced records as fatal for the
// whole session, and anyone who knows a viewer's address and port can send them. So every record
// is checked here first: content type, version, epoch, length bounds and, for protected records,
// the least length that can carry an authentication tag.
//
// Plaintext records (epoch 0) prove nothing about their sender, so they pass only where they can
// belong to the handshake at its current stage: handshake messages the server sends a client, whole
// fragments inside their message, a ChangeCipherSpec only once our Finished is out, and sequence
// numbers a server's flights can reach. Alerts and application data never do; the handshake's
// retransmissions and its time-out decide instead. We are always the DTLS client, we never resume
// a session and we never renegotiate. A pure function over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vt::webrtc {

inline constexpr std::size_t kDtlsRecordHeaderLength = 13;
// Where the header's fields start: version, epoch, 48-bit sequence number, length.
inline constexpr std::size_t kDtlsRecordVersionAt = 1;
inline constexpr std::size_t kDtlsRecordEpochAt = 3;
inline constexpr std::size_t kDtlsRecordSequenceAt = 5;
inline constexpr std::size_t kDtlsRecordLengthAt = 11;
inline constexpr std::size_t kDtlsHandshakeHeaderLength = 12;
// TLSCiphertext.length may not exceed 2^14 + 2048 (RFC 5246 6.2.3, kept by RFC 6347).
inline constexpr std::size_t kDtlsMaxRecordBody = (1u << 14) + 2048;
inline constexpr std::uint16_t kDtls10Version = 0xfeff;
inline constexpr std::uint16_t kDtls12Version = 0xfefd;
// A fresh server numbers its plaintext records from 0 (or from our ClientHello's number after a
// HelloVerifyRequest); a dozen retransmissions of its largest flight stay in the hundreds.
inline constexpr std::uint64_t kDtlsMaxPlaintextSequence = 1u << 16;
// OpenSSL's own limit on a peer's handshake message (its default certificate-list limit); a longer
// one it treats as fatal.
inline constexpr std::size_t kDtlsMaxServerHandshakeMessage = 100 * 1024;

// Where our handshake stands, which decides what the server may send.
enum class DtlsHandshakeStage {
  AwaitingServerHello,     // our ClientHello is out: a HelloVerifyRequest or the server's hello flight
  AwaitingServerFinished,  // our Finished is out: the server's ChangeCipherSpec and Finished
  Connected,               // only protected records of epoch 1 from now on
};

enum class DtlsRecordVerdict {
  Accepted,
  TruncatedHeader,             // fewer than 13 bytes left for a header
  UnknownContentType,          // not change_cipher_spec, alert, handshake or application_data
  UnexpectedVersion,           // not a DTLS version the session reads now
  UnexpectedEpoch,             // an epoch that does not exist at this stage
  LengthAboveLimit,            // more than any record may carry
  LengthBeyondDatagram,        // the datagram ends before the body does
  TooShortToAuthenticate,      // a protected record without room for its nonce and tag
  UnauthenticatedAlert,        // an alert in epoch 0: nothing proves the peer sent it
  PlaintextApplicationData,    // application data in epoch 0: never part of a handshake
  SequenceBeyondHandshake,     // an epoch-0 record number no server flight reaches
  EarlyChangeCipherSpec,       // the server's ChangeCipherSpec before our Finished is out
  MalformedChangeCipherSpec,   // anything but the single byte 1
  MalformedHandshake,          // a fragment header cut short, or a fragment outside its message or record
  UnexpectedHandshakeMessage,  // a message a server never sends a client at this stage (HelloRequest, ...)
};

struct DtlsRecordRules {
  DtlsHandshakeStage stage = DtlsHandshakeStage::AwaitingServerHello;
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
