/*
 * Scans each outgoing datagram through note_sent and keeps the highest epoch-0 sequence number and
 * the latest epoch-0 version. close_notify_record turns these into one plaintext warning alert.
 * Until an epoch-0 record has been noted, there is nothing to build.
 */
#include "webrtc/dtls/handshake_abort.h"

#include <algorithm>

#include "webrtc/dtls/dtls_record_check.h"
#include "webrtc/wire/byte_io.h"

namespace vt::webrtc {
namespace {

constexpr std::uint8_t kAlert = 21;
constexpr std::uint8_t kWarning = 1;
constexpr std::uint8_t kCloseNotify = 0;

}  // namespace

void HandshakeAbort::note_sent(std::span<const std::uint8_t> datagram) {
  std::size_t at = 0;
  while (at + kDtlsRecordHeaderLength <= datagram.size()) {
    const std::uint8_t* header = datagram.data() + at;
    if (get_u16(header + kDtlsRecordEpochAt) == 0) {
      const std::uint64_t sequence = get_u48(header + kDtlsRecordSequenceAt);
      // The highest number is kept, not the latest: records numbered 7 then 4 keep 7, and the
      // alert then goes as 8.
      last_sequence_ = std::max(last_sequence_.value_or(0), sequence);
      version_ = get_u16(header + kDtlsRecordVersionAt);
    }
    at += kDtlsRecordHeaderLength + get_u16(header + kDtlsRecordLengthAt);
  }
}

std::optional<std::vector<std::uint8_t>> HandshakeAbort::close_notify_record() const {
  if (!last_sequence_) return std::nullopt;
  std::vector<std::uint8_t> record;
  ByteWriter out(record);
  out.u8(kAlert);
  out.u16(version_);
  out.u16(0);  // epoch
  const std::uint64_t sequence = *last_sequence_ + 1;
  // The 48-bit number is written as its high 16 bits, then its low 32.
  out.u16(static_cast<std::uint16_t>(sequence >> 32));
  out.u32(static_cast<std::uint32_t>(sequence));
  out.u16(2);
  out.u8(kWarning);
  out.u8(kCloseNotify);
  return record;
}

}  // namespace vt::webrtc
