/*
 * Walks the joined records by header plus declared length and stamps each epoch-0 record with a
 * counter that starts at 0 and carries on across calls; records of other epochs keep their
 * numbers.
 */
#include "webrtc/dtls/plaintext_record_numbering.h"

#include "webrtc/dtls/dtls_record_check.h"
#include "webrtc/wire/byte_io.h"

namespace vt::webrtc {

void PlaintextRecordNumbering::renumber(std::span<std::uint8_t> records) {
  std::size_t at = 0;
  while (at + kDtlsRecordHeaderLength <= records.size()) {
    std::uint8_t* header = records.data() + at;
    if (get_u16(header + kDtlsRecordEpochAt) == 0) put_u48(header + kDtlsRecordSequenceAt, next_++);
    at += kDtlsRecordHeaderLength + get_u16(header + kDtlsRecordLengthAt);
  }
}

}  // namespace vt::webrtc
