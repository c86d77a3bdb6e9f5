// The record check in front of the DTLS session: which records of a datagram may reach OpenSSL.
#include "webrtc/dtls/dtls_record_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "forged_dtls_records.h"
#include "test_paths.h"

namespace vt::webrtc {
namespace {

using test::Bytes;
using V = DtlsRecordVerdict;

// Builds a 13-byte DTLS record header followed by `body` filler bytes. The header holds the
// content type, the version and the epoch as two big-endian bytes each, a six-byte sequence number
// that is always 7, and a two-byte length. `declared` lets the length field differ from the real
// body: record(23, v, 1, 30, 0xffff) carries 30 bytes but claims 65535.
Bytes record(std::uint8_t type, std::uint16_t version, std::uint16_t epoch, std::size_t body,
             std::optional<std::uint16_t> declared = std::nullopt) {
  // Without an override the length field is the body size, so the record fits its datagram
  // exactly.
  const std::uint16_t length = declared.value_or(static_cast<std::uint16_t>(body));
  // Byte offsets are 0 for the type, 1-2 for the version, 3-4 for the epoch, 5-10 for the sequence
  // number and 11-12 for the length.
  Bytes out = {type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
               static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch), 0, 0, 0, 0, 0, 7,
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  // The body's content never matters to the check, only its length, so 0xab filler is enough.
  out.resize(out.size() + body, 0xab);
  return out;
}

// The sequence number defaults to 7; only the cases that test the plaintext sequence bound pass
// another.
Bytes plaintext(std::uint8_t type, const Bytes& body, std::uint64_t sequence = 7) {
  return test::plaintext_record(type, body, sequence);
}

// A handshake fragment of message sequence 0.
Bytes fragment(std::uint8_t type, std::uint32_t message_length, std::uint32_t offset, std::uint32_t length) {
  return test::handshake_fragment(type, message_length, 0, offset, length);
}

// Only byte 2, the low byte of the version, is overwritten, so the record keeps its version's high
// byte and everything after the header.
Bytes as_dtls10(Bytes record) {
  record[2] = 0xff;
  return record;
}

// Concatenates in the given order; this builds multi-record datagrams and multi-fragment handshake
// bodies alike.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Keeps one verdict per record that the check split out of the datagram, in datagram order. An
// empty datagram therefore yields an empty list, not a verdict.
std::vector<V> verdicts(const Bytes& datagram, const DtlsRecordRules& rules) {
  std::vector<V> out;
  for (const auto& r : check_dtls_records(datagram, rules)) out.push_back(r.verdict);
  return out;
}

// The rules of a session after a handshake with an AES-GCM suite.
const DtlsRecordRules kConnected{.stage = DtlsHandshakeStage::Connected, .version = kDtls12Version,
                                 .min_protected_body = 24};
// The rules while our ClientHello awaits the server's hello flight, and once our Finished is out.
const DtlsRecordRules kHello{.stage = DtlsHandshakeStage::AwaitingServerHello, .version = 0, .min_protected_body = 16};
const DtlsRecordRules kFinishing{.stage = DtlsHandshakeStage::AwaitingServerFinished, .version = 0,
                                 .min_protected_body = 24};

// One datagram, the stage rules it is checked under, and the expected verdict of each record in
// order.
struct Case {
  std::string what;
  Bytes datagram;
  DtlsRecordRules rules;
  std::vector<V> expected;
};

// The 24-byte minimum body of kConnected is the 8-byte explicit nonce plus the 16-byte tag, so 26
// passes and 23 does not. The declared length is compared with kDtlsMaxRecordBody before it is
// compared with the bytes present: 65535 with 30 bytes gives LengthAboveLimit, the limit itself
// with 30 bytes gives LengthBeyondDatagram. A rejected record whose header is whole does not stop
// the split, and up to 12 trailing bytes give TruncatedHeader. In a plaintext handshake record one
// bad fragment decides the verdict of the whole record, and sequence numbers pass only below
// kDtlsMaxPlaintextSequence.
TEST(DtlsRecordCheck, JudgesEveryRecordByItsHeader) {
  const std::vector<Case> cases = {
      {"a protected alert of the current epoch", record(21, kDtls12Version, 1, 26), kConnected, {V::Accepted}},
      {"application data", record(23, kDtls12Version, 1, 100), kConnected, {V::Accepted}},
      {"an alert shorter than nonce and tag", record(21, kDtls12Version, 1, 2), kConnected, {V::TooShortToAuthenticate}},
      {"23 bytes: one short of nonce and tag", record(21, kDtls12Version, 1, 23), kConnected,
       {V::TooShortToAuthenticate}},
      {"an empty record", record(22, kDtls12Version, 1, 0), kConnected, {V::TooShortToAuthenticate}},
      {"epoch 0 after the handshake", record(21, kDtls12Version, 0, 2), kConnected, {V::UnexpectedEpoch}},
      {"epoch 2", record(23, kDtls12Version, 2, 40), kConnected, {V::UnexpectedEpoch}},
      {"epoch 65535", record(23, kDtls12Version, 0xffff, 40), kConnected, {V::UnexpectedEpoch}},
      {"heartbeat", record(24, kDtls12Version, 1, 40), kConnected, {V::UnknownContentType}},
      {"content type 63", record(63, kDtls12Version, 1, 40), kConnected, {V::UnknownContentType}},
      {"content type 19", record(19, kDtls12Version, 1, 40), kConnected, {V::UnknownContentType}},
      {"TLS 1.2 version", record(23, 0x0303, 1, 40), kConnected, {V::UnexpectedVersion}},
      {"DTLS 1.0 after a DTLS 1.2 handshake", record(23, kDtls10Version, 1, 40), kConnected, {V::UnexpectedVersion}},
      {"one byte", {22}, kConnected, {V::TruncatedHeader}},
      {"twelve bytes", Bytes(12, 22), kConnected, {V::TruncatedHeader}},
      {"length 65535 with 30 bytes", record(23, kDtls12Version, 1, 30, 0xffff), kConnected, {V::LengthAboveLimit}},
      {"length at the limit, body missing", record(23, kDtls12Version, 1, 30, kDtlsMaxRecordBody), kConnected,
       {V::LengthBeyondDatagram}},
      {"one byte above the limit", record(23, kDtls12Version, 1, kDtlsMaxRecordBody + 1), kConnected,
       {V::LengthAboveLimit}},
      {"a record at the limit", record(23, kDtls12Version, 1, kDtlsMaxRecordBody), kConnected, {V::Accepted}},
      {"two good records", join({record(23, kDtls12Version, 1, 40), record(21, kDtls12Version, 1, 26)}), kConnected,
       {V::Accepted, V::Accepted}},
      {"a good record, then a short alert", join({record(23, kDtls12Version, 1, 40), record(21, kDtls12Version, 1, 2)}),
       kConnected, {V::Accepted, V::TooShortToAuthenticate}},
      {"a bad record does not hide the next one",
       join({record(24, kDtls12Version, 1, 40), record(23, 0x0303, 1, 40), record(21, kDtls12Version, 1, 26)}),
       kConnected, {V::UnknownContentType, V::UnexpectedVersion, V::Accepted}},
      {"a good record, then a cut header", join({record(23, kDtls12Version, 1, 40), Bytes(5, 23)}), kConnected,
       {V::Accepted, V::TruncatedHeader}},
      {"a whole ServerHello", plaintext(22, fragment(2, 70, 0, 70)), kHello, {V::Accepted}},
      {"the server's hello flight in one record",
       plaintext(22, join({fragment(2, 70, 0, 70), fragment(11, 300, 0, 300), fragment(12, 100, 0, 100),
                           fragment(13, 20, 0, 20), fragment(14, 0, 0, 0)})),
       kHello, {V::Accepted}},
      {"the middle fragment of a certificate", plaintext(22, fragment(11, 3000, 1000, 1000)), kHello, {V::Accepted}},
      {"a DTLS 1.0 HelloVerifyRequest", as_dtls10(plaintext(22, fragment(3, 23, 0, 23))), kHello, {V::Accepted}},
      {"a HelloVerifyRequest after our Finished", plaintext(22, fragment(3, 23, 0, 23)), kFinishing,
       {V::UnexpectedHandshakeMessage}},
      {"the hello flight again after our Finished", plaintext(22, fragment(14, 0, 0, 0)), kFinishing, {V::Accepted}},
      {"a session ticket: we ask for none", plaintext(22, fragment(4, 150, 0, 150)), kFinishing,
       {V::UnexpectedHandshakeMessage}},
      {"the server's ChangeCipherSpec and Finished", join({plaintext(20, {1}), record(22, kDtls12Version, 1, 48)}),
       kFinishing, {V::Accepted, V::Accepted}},
      {"an empty handshake record", plaintext(22, {}), kHello, {V::MalformedHandshake}},
      {"a handshake record shorter than a handshake header", plaintext(22, Bytes(5, 0)), kHello,
       {V::MalformedHandshake}},
      {"a fragment cut short by its record", plaintext(22, test::first_bytes(fragment(2, 70, 0, 70), kDtlsHandshakeHeaderLength + 40)), kHello,
       {V::MalformedHandshake}},
      {"a fragment beyond its message", plaintext(22, fragment(11, 1500, 1000, 501)), kHello,
       {V::MalformedHandshake}},
      {"a message longer than OpenSSL takes",
       plaintext(22, fragment(11, kDtlsMaxServerHandshakeMessage + 1, 0, 100)), kHello, {V::MalformedHandshake}},
      {"a good fragment, then a cut header", plaintext(22, join({fragment(14, 0, 0, 0), Bytes(11, 2)})), kHello,
       {V::MalformedHandshake}},
      {"a HelloRequest", plaintext(22, fragment(0, 0, 0, 0)), kHello, {V::UnexpectedHandshakeMessage}},
      {"a HelloRequest after our Finished", plaintext(22, fragment(0, 0, 0, 0)), kFinishing,
       {V::UnexpectedHandshakeMessage}},
      {"a HelloRequest behind a good fragment", plaintext(22, join({fragment(14, 0, 0, 0), fragment(0, 0, 0, 0)})),
       kHello, {V::UnexpectedHandshakeMessage}},
      {"a ClientHello", plaintext(22, fragment(1, 100, 0, 100)), kHello, {V::UnexpectedHandshakeMessage}},
      {"a CertificateVerify", plaintext(22, fragment(15, 72, 0, 72)), kFinishing, {V::UnexpectedHandshakeMessage}},
      {"a ClientKeyExchange", plaintext(22, fragment(16, 66, 0, 66)), kFinishing, {V::UnexpectedHandshakeMessage}},
      {"a Finished in plaintext", plaintext(22, fragment(20, 12, 0, 12)), kFinishing,
       {V::UnexpectedHandshakeMessage}},
      {"a HelloRequest numbered 2^47", plaintext(22, fragment(0, 0, 0, 0), 1ull << 47), kHello,
       {V::SequenceBeyondHandshake}},
      {"a ServerHello numbered 2^16", plaintext(22, fragment(2, 70, 0, 70), kDtlsMaxPlaintextSequence), kHello,
       {V::SequenceBeyondHandshake}},
      {"a ServerHello numbered 2^16 - 1", plaintext(22, fragment(2, 70, 0, 70), kDtlsMaxPlaintextSequence - 1),
       kHello, {V::Accepted}},
      {"a ChangeCipherSpec before our Finished", plaintext(20, {1}), kHello, {V::EarlyChangeCipherSpec}},
      {"a ChangeCipherSpec numbered 2^47", plaintext(20, {1}, 1ull << 47), kFinishing, {V::SequenceBeyondHandshake}},
      {"a ChangeCipherSpec of two bytes", plaintext(20, {1, 1}), kFinishing, {V::MalformedChangeCipherSpec}},
      {"a ChangeCipherSpec of 0", plaintext(20, {0}), kFinishing, {V::MalformedChangeCipherSpec}},
      {"application data in epoch 0", plaintext(23, Bytes(40, 1)), kHello, {V::PlaintextApplicationData}},
      {"application data in epoch 0 after our Finished", plaintext(23, Bytes(40, 1)), kFinishing,
       {V::PlaintextApplicationData}},
      {"epoch 1 before our Finished", record(22, kDtls12Version, 1, 48), kHello, {V::UnexpectedEpoch}},
      {"a short protected record after our Finished", record(21, kDtls12Version, 1, 2), kFinishing,
       {V::TooShortToAuthenticate}},
      {"epoch 2 after our Finished", record(22, kDtls12Version, 2, 48), kFinishing, {V::UnexpectedEpoch}},
      {"a plaintext alert while handshaking", plaintext(21, {2, 40}), kHello, {V::UnauthenticatedAlert}},
      {"a DTLS 1.0 plaintext alert before the server's hello", record(21, kDtls10Version, 0, 2), kHello,
       {V::UnauthenticatedAlert}},
      {"a plaintext alert does not hide the handshake behind it",
       join({plaintext(21, {2, 40}), plaintext(22, fragment(2, 70, 0, 70))}), kHello,
       {V::UnauthenticatedAlert, V::Accepted}},
      {"a plaintext alert after our Finished", plaintext(21, {2, 40}), kFinishing, {V::UnauthenticatedAlert}},
      {"a protected alert after our Finished", record(21, kDtls12Version, 1, 26), kFinishing, {V::Accepted}},
      {"a record overrunning the datagram while handshaking", record(22, kDtls12Version, 0, 30, 31), kHello,
       {V::LengthBeyondDatagram}},
      {"an empty datagram", {}, kConnected, {}},
  };
  // `c.what` is streamed into each failure so a mismatch names its case.
  for (const auto& c : cases) {
    EXPECT_EQ(verdicts(c.datagram, c.rules), c.expected) << c.what;
  }
}

// What a real browser sends, at the stage of our handshake it arrives in: every record passes.
TEST(DtlsRecordCheck, PassesEveryRecordOfABrowsersHandshake) {
  // The fixture is whitespace-separated pairs of a stage word and a hex datagram. A token starting
  // with '#' begins a comment line.
  std::ifstream in(test::source_dir() + "/tests/webrtc/data/chromium_dtls_server_flights.txt");
  ASSERT_TRUE(in) << "fixture missing";
  std::size_t records = 0;
  std::string stage;
  std::string hex;
  while (in >> stage) {
    if (stage.starts_with("#")) {
      // This consumes the rest of the comment line so its words are not read as a stage or as hex.
      std::getline(in, hex);
      continue;
    }
    in >> hex;
    Bytes datagram;
    // The `i + 1 < size` bound drops a trailing odd hex digit rather than reading past the string.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      datagram.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    // Any stage word other than "hello" is checked under kFinishing.
    const auto checked = check_dtls_records(datagram, stage == "hello" ? kHello : kFinishing);
    for (const auto& record : checked) {
      // bytes[0] is the record's content type. `records` counts across all datagrams, so the final
      // total of 7 fails if the fixture splits into more or fewer records.
      EXPECT_EQ(record.verdict, V::Accepted) << stage << " record " << records << " of type " << int{record.bytes[0]};
      ++records;
    }
  }
  // ServerHello, Certificate, ServerKeyExchange, CertificateRequest, ServerHelloDone;
  // ChangeCipherSpec, Finished.
  EXPECT_EQ(records, 7u);
}

// accepted_dtls_records concatenates the accepted records' bytes in datagram order. Here the
// 2-byte alert is below 24 and the epoch-0 record is the wrong epoch, so only `first` and `last`
// remain. A datagram with no accepted record gives an empty result.
TEST(DtlsRecordCheck, HandsOnOnlyTheAcceptedRecordsInOrder) {
  const Bytes first = record(23, kDtls12Version, 1, 40);
  const Bytes last = record(21, kDtls12Version, 1, 26);
  const Bytes datagram = join({first, record(21, kDtls12Version, 1, 2), record(23, kDtls12Version, 0, 40), last});
  EXPECT_EQ(accepted_dtls_records(datagram, kConnected), join({first, last}));
  EXPECT_TRUE(accepted_dtls_records(record(21, kDtls12Version, 1, 2), kConnected).empty());
}

// `whole` is 13 + 40 = 53 bytes. Prefixes of 0-12 bytes cut the header, and 13-52 bytes leave the
// declared 40-byte body short.
TEST(DtlsRecordCheck, RecordSpansStayInsideTheDatagram) {
  // Every length from a cut header to a record whose length overruns by one byte.
  const Bytes whole = record(23, kDtls12Version, 1, 40);
  for (std::size_t size = 0; size <= whole.size(); ++size) {
    // Each datagram is a fresh copy, so a span reaching past `size` would show up in the pointer
    // checks below even though `whole` continues.
    const Bytes datagram(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    // Every returned span, rejected or not, must lie within the datagram it came from.
    for (const auto& r : check_dtls_records(datagram, kConnected)) {
      EXPECT_GE(r.bytes.data(), datagram.data());
      EXPECT_LE(r.bytes.data() + r.bytes.size(), datagram.data() + datagram.size());
    }
    // Only the full 53 bytes yield an accepted record; every shorter prefix yields none.
    EXPECT_EQ(accepted_dtls_records(datagram, kConnected).empty(), size != whole.size()) << size;
  }
}

}  // namespace
}  // namespace vt::webrtc
