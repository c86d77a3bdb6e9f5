#include "webrtc/dtls/dtls_record_check.h"

#include "webrtc/wire/byte_io.h"

namespace vt::webrtc {
namespace {

constexpr std::uint8_t kAlertContentType = 21;

bool known_content_type(std::uint8_t type) {
  // change_cipher_spec, alert, handshake, application_data; heartbeat and others are never
  // negotiated here.
  return type >= 20 && type <= 23;
}

bool allowed_version(std::uint16_t version, const DtlsRecordRules& rules) {
  if (rules.version != 0) return version == rules.version;
  return version == kDtls10Version || version == kDtls12Version;
}

DtlsRecordVerdict judge(const std::uint8_t* header, std::size_t body_length, const DtlsRecordRules& rules) {
  const std::uint8_t type = header[0];
  const std::uint16_t version = get_u16(header + 1);
  const std::uint16_t epoch = get_u16(header + 3);
  if (!known_content_type(type)) return DtlsRecordVerdict::UnknownContentType;
  if (!allowed_version(version, rules)) return DtlsRecordVerdict::UnexpectedVersion;
  if (epoch < rules.lowest_epoch || epoch > rules.highest_epoch) return DtlsRecordVerdict::UnexpectedEpoch;
  if (epoch > 0 && body_length < rules.min_protected_body) return DtlsRecordVerdict::TooShortToAuthenticate;
  if (epoch == 0 && type == kAlertContentType) return DtlsRecordVerdict::UnauthenticatedAlert;
  return DtlsRecordVerdict::Accepted;
}

}  // namespace

std::vector<CheckedDtlsRecord> check_dtls_records(std::span<const std::uint8_t> datagram,
                                                  const DtlsRecordRules& rules) {
  std::vector<CheckedDtlsRecord> records;
  std::size_t at = 0;
  while (at < datagram.size()) {
    auto rest = datagram.subspan(at);
    if (rest.size() < kDtlsRecordHeaderLength) {
      records.push_back({rest, DtlsRecordVerdict::TruncatedHeader});
      break;
    }
    const std::size_t body_length = get_u16(rest.data() + 11);
    if (body_length > kDtlsMaxRecordBody) {
      records.push_back({rest, DtlsRecordVerdict::LengthAboveLimit});
      break;
    }
    if (body_length > rest.size() - kDtlsRecordHeaderLength) {
      records.push_back({rest, DtlsRecordVerdict::LengthBeyondDatagram});
      break;
    }
    const std::size_t record_length = kDtlsRecordHeaderLength + body_length;
    records.push_back({rest.first(record_length), judge(rest.data(), body_length, rules)});
    at += record_length;
  }
  return records;
}

std::vector<std::uint8_t> accepted_dtls_records(std::span<const std::uint8_t> datagram,
                                                const DtlsRecordRules& rules) {
  std::vector<std::uint8_t> out;
  for (const auto& record : check_dtls_records(datagram, rules)) {
    if (record.verdict == DtlsRecordVerdict::Accepted) out.insert(out.end(), record.bytes.begin(), record.bytes.end());
  }
  return out;
}

}  // namespace vt::webrtc
