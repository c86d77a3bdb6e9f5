// The record check in front of the DTLS session: which records of a datagram may reach OpenSSL.
#include "webrtc/dtls/dtls_record_check.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using V = DtlsRecordVerdict;

Bytes record(std::uint8_t type, std::uint16_t version, std::uint16_t epoch, std::size_t body,
             std::optional<std::uint16_t> declared = std::nullopt) {
  const std::uint16_t length = declared.value_or(static_cast<std::uint16_t>(body));
  Bytes out = {type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
               static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch), 0, 0, 0, 0, 0, 7,
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.resize(out.size() + body, 0xab);
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<V> verdicts(const Bytes& datagram, const DtlsRecordRules& rules) {
  std::vector<V> out;
  for (const auto& r : check_dtls_records(datagram, rules)) out.push_back(r.verdict);
  return out;
}

// The rules of a session after a handshake with an AES-GCM suite.
const DtlsRecordRules kConnected{.lowest_epoch = 1, .highest_epoch = 1, .version = kDtls12Version,
                                 .min_protected_body = 24};
// The rules while the handshake runs.
const DtlsRecordRules kHandshaking{.lowest_epoch = 0, .highest_epoch = 1, .version = 0, .min_protected_body = 16};

struct Case {
  std::string what;
  Bytes datagram;
  DtlsRecordRules rules;
  std::vector<V> expected;
};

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
      {"plaintext handshake while handshaking", record(22, kDtls10Version, 0, 80), kHandshaking, {V::Accepted}},
      {"change_cipher_spec and Finished", join({record(20, kDtls12Version, 0, 1), record(22, kDtls12Version, 1, 48)}),
       kHandshaking, {V::Accepted, V::Accepted}},
      {"a short protected record while handshaking", record(21, kDtls12Version, 1, 2), kHandshaking,
       {V::TooShortToAuthenticate}},
      {"epoch 2 while handshaking", record(22, kDtls12Version, 2, 48), kHandshaking, {V::UnexpectedEpoch}},
      {"a plaintext alert while handshaking", record(21, kDtls12Version, 0, 2), kHandshaking,
       {V::UnauthenticatedAlert}},
      {"a DTLS 1.0 plaintext alert before the server's hello", record(21, kDtls10Version, 0, 2), kHandshaking,
       {V::UnauthenticatedAlert}},
      {"a plaintext alert does not hide the handshake behind it",
       join({record(21, kDtls12Version, 0, 2), record(22, kDtls12Version, 0, 80)}), kHandshaking,
       {V::UnauthenticatedAlert, V::Accepted}},
      {"a protected alert while handshaking", record(21, kDtls12Version, 1, 26), kHandshaking, {V::Accepted}},
      {"an empty datagram", {}, kConnected, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdicts(c.datagram, c.rules), c.expected) << c.what;
  }
}

TEST(DtlsRecordCheck, HandsOnOnlyTheAcceptedRecordsInOrder) {
  const Bytes first = record(23, kDtls12Version, 1, 40);
  const Bytes last = record(21, kDtls12Version, 1, 26);
  const Bytes datagram = join({first, record(21, kDtls12Version, 1, 2), record(23, kDtls12Version, 0, 40), last});
  EXPECT_EQ(accepted_dtls_records(datagram, kConnected), join({first, last}));
  EXPECT_TRUE(accepted_dtls_records(record(21, kDtls12Version, 1, 2), kConnected).empty());
}

TEST(DtlsRecordCheck, RecordSpansStayInsideTheDatagram) {
  // Every length from a cut header to a record whose length overruns by one byte.
  const Bytes whole = record(23, kDtls12Version, 1, 40);
  for (std::size_t size = 0; size <= whole.size(); ++size) {
    const Bytes datagram(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    for (const auto& r : check_dtls_records(datagram, kConnected)) {
      EXPECT_GE(r.bytes.data(), datagram.data());
      EXPECT_LE(r.bytes.data() + r.bytes.size(), datagram.data() + datagram.size());
    }
    EXPECT_EQ(accepted_dtls_records(datagram, kConnected).empty(), size != whole.size()) << size;
  }
}

}  // namespace
}  // namespace vt::webrtc
