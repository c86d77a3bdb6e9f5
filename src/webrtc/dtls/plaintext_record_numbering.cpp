#include "webrtc/dtls/plaintext_record_numbering.h"

#include "webrtc/dtls/dtls_record_check.h"
#include "webrtc/wire/byte_io.h"

namespace vt::webrtc {
namespace {

constexpr std::size_t kEpochAt = 3;
constexpr std::size_t kSequenceAt = 5;
constexpr std::size_t kLengthAt = 11;

void put_u48(std::uint8_t* p, std::uint64_t value) {
  for (int i = 5; i >= 0; --i, value >>= 8) p[i] = static_cast<std::uint8_t>(value);
}

}  // namespace

void PlaintextRecordNumbering::renumber(std::span<std::uint8_t> records) {
  std::size_t at = 0;
  while (at + kDtlsRecordHeaderLength <= records.size()) {
    std::uint8_t* header = records.data() + at;
    if (get_u16(header + kEpochAt) == 0) put_u48(header + kSequenceAt, next_++);
    at += kDtlsRecordHeaderLength + get_u16(header + kLengthAt);
  }
}

}  // namespace vt::webrtc
