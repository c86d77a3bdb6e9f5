#include "webrtc/dtls/dtls_record_check.h"

#include "webrtc/wire/byte_io.h"

namespace vt::webrtc {
namespace {

using Verdict = DtlsRecordVerdict;
using Stage = DtlsHandshakeStage;

constexpr std::uint8_t kChangeCipherSpec = 20;
constexpr std::uint8_t kAlert = 21;
constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kApplicationData = 23;

bool known_content_type(std::uint8_t type) {
  // change_cipher_spec, alert, handshake, application_data; heartbeat and others are never
  // negotiated here.
  return type >= kChangeCipherSpec && type <= kApplicationData;
}

bool allowed_version(std::uint16_t version, const DtlsRecordRules& rules) {
  if (rules.version != 0) return version == rules.version;
  return version == kDtls10Version || version == kDtls12Version;
}

// Epoch 1 exists once our keys have changed, that is once our Finished is out; epoch 0 ends with
// the handshake.
bool epoch_exists(std::uint16_t epoch, Stage stage) {
  switch (stage) {
    case Stage::AwaitingServerHello: return epoch == 0;
    case Stage::AwaitingServerFinished: return epoch <= 1;
    case Stage::Connected: return epoch == 1;
  }
  return false;
}

std::uint64_t sequence_number(const std::uint8_t* header) {
  std::uint64_t number = 0;
  for (int i = 5; i < 11; ++i) number = number << 8 | header[i];
  return number;
}

// What a server sends a client in the clear (RFC 6347 4.3.2): its hello flight, which it repeats
// until our Finished shows that flight arrived. Never a HelloRequest (we do not renegotiate), a
// session ticket (we ask for none) nor a client's message.
bool server_sends(std::uint8_t message_type, Stage stage) {
  switch (message_type) {
    case 3:  // hello_verify_request: answers a ClientHello, so never after our Finished
      return stage == Stage::AwaitingServerHello;
    case 2:   // server_hello
    case 11:  // certificate
    case 12:  // server_key_exchange
    case 13:  // certificate_request
    case 14:  // server_hello_done
      return true;
    default:
      return false;
  }
}

// A handshake record holds one or more fragments, each a 12-byte header (type, message length,
// message sequence, fragment offset, fragment length) and its bytes, filling the body exactly.
Verdict judge_handshake(std::span<const std::uint8_t> body, Stage stage) {
  if (body.empty()) return Verdict::MalformedHandshake;
  ByteReader reader(body);
  while (reader.remaining() > 0) {
    if (reader.remaining() < kDtlsHandshakeHeaderLength) return Verdict::MalformedHandshake;
    const std::uint8_t type = *reader.u8();
    const std::uint32_t message_length = *reader.u24();
    reader.skip(2);  // the message sequence: OpenSSL orders fragments by it and drops stale ones
    const std::uint32_t offset = *reader.u24();
    const std::uint32_t length = *reader.u24();
    if (message_length > kDtlsMaxServerHandshakeMessage) return Verdict::MalformedHandshake;
    if (std::size_t{offset} + length > message_length) return Verdict::MalformedHandshake;
    if (!reader.skip(length)) return Verdict::MalformedHandshake;
    if (!server_sends(type, stage)) return Verdict::UnexpectedHandshakeMessage;
  }
  return Verdict::Accepted;
}

Verdict judge_plaintext(const std::uint8_t* header, std::span<const std::uint8_t> body, Stage stage) {
  switch (header[0]) {
    case kAlert: return Verdict::UnauthenticatedAlert;
    case kApplicationData: return Verdict::PlaintextApplicationData;
    default: break;
  }
  if (sequence_number(header) >= kDtlsMaxPlaintextSequence) return Verdict::SequenceBeyondHandshake;
  if (header[0] == kHandshake) return judge_handshake(body, stage);
  // What is left is a ChangeCipherSpec: the server's comes only in answer to our Finished.
  if (stage != Stage::AwaitingServerFinished) return Verdict::EarlyChangeCipherSpec;
  if (body.size() != 1 || body[0] != 1) return Verdict::MalformedChangeCipherSpec;
  return Verdict::Accepted;
}

Verdict judge(std::span<const std::uint8_t> record, const DtlsRecordRules& rules) {
  const std::uint8_t* header = record.data();
  const auto body = record.subspan(kDtlsRecordHeaderLength);
  const std::uint16_t epoch = get_u16(header + 3);
  if (!known_content_type(header[0])) return Verdict::UnknownContentType;
  if (!allowed_version(get_u16(header + 1), rules)) return Verdict::UnexpectedVersion;
  if (!epoch_exists(epoch, rules.stage)) return Verdict::UnexpectedEpoch;
  if (epoch == 0) return judge_plaintext(header, body, rules.stage);
  if (body.size() < rules.min_protected_body) return Verdict::TooShortToAuthenticate;
  return Verdict::Accepted;
}

}  // namespace

std::vector<CheckedDtlsRecord> check_dtls_records(std::span<const std::uint8_t> datagram,
                                                  const DtlsRecordRules& rules) {
  std::vector<CheckedDtlsRecord> records;
  std::size_t at = 0;
  while (at < datagram.size()) {
    auto rest = datagram.subspan(at);
    if (rest.size() < kDtlsRecordHeaderLength) {
      records.push_back({rest, Verdict::TruncatedHeader});
      break;
    }
    const std::size_t body_length = get_u16(rest.data() + 11);
    if (body_length > kDtlsMaxRecordBody) {
      records.push_back({rest, Verdict::LengthAboveLimit});
      break;
    }
    if (body_length > rest.size() - kDtlsRecordHeaderLength) {
      records.push_back({rest, Verdict::LengthBeyondDatagram});
      break;
    }
    const auto record = rest.first(kDtlsRecordHeaderLength + body_length);
    records.push_back({record, judge(record, rules)});
    at += record.size();
  }
  return records;
}

std::vector<std::uint8_t> accepted_dtls_records(std::span<const std::uint8_t> datagram,
                                                const DtlsRecordRules& rules) {
  std::vector<std::uint8_t> out;
  for (const auto& record : check_dtls_records(datagram, rules)) {
    if (record.verdict == Verdict::Accepted) out.insert(out.end(), record.bytes.begin(), record.bytes.end());
  }
  return out;
}

}  // namespace vt::webrtc
