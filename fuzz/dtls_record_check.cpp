// The check every received DTLS datagram passes before OpenSSL sees it. The first bytes choose the
// rules (epochs, version, least protected body) as the session sets them before and after the
// handshake; the rest is the datagram.
#include "fuzz_input.h"
#include "webrtc/dtls/dtls_record_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt::webrtc;
  vt::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.byte();
  DtlsRecordRules rules;
  if (mode & 1) {  // connected: epoch 1 only, the negotiated version, a cipher's least body
    rules.lowest_epoch = 1;
    rules.version = kDtls12Version;
    rules.min_protected_body = (mode & 2) ? 24 : 8 + 16;
  }
  const auto datagram = input.rest();

  std::size_t accepted_bytes = 0;
  const std::uint8_t* end_of_previous = datagram.data();
  for (const auto& record : check_dtls_records(datagram, rules)) {
    // Records follow each other inside the datagram, without overlap.
    vt::fuzz::require(record.bytes.data() >= end_of_previous);
    vt::fuzz::require(record.bytes.data() + record.bytes.size() <= datagram.data() + datagram.size());
    end_of_previous = record.bytes.data() + record.bytes.size();
    if (record.verdict != DtlsRecordVerdict::Accepted) continue;
    vt::fuzz::require(record.bytes.size() >= kDtlsRecordHeaderLength);
    const std::size_t body = (std::size_t{record.bytes[11]} << 8) | record.bytes[12];
    vt::fuzz::require(record.bytes.size() == kDtlsRecordHeaderLength + body);
    vt::fuzz::require(body <= kDtlsMaxRecordBody);
    const std::uint16_t epoch = static_cast<std::uint16_t>((record.bytes[3] << 8) | record.bytes[4]);
    vt::fuzz::require(epoch >= rules.lowest_epoch && epoch <= rules.highest_epoch);
    if (epoch > 0) vt::fuzz::require(body >= rules.min_protected_body);
    vt::fuzz::require(epoch > 0 || record.bytes[0] != 21);  // no unauthenticated alert gets through
    accepted_bytes += record.bytes.size();
  }
  vt::fuzz::require(accepted_dtls_records(datagram, rules).size() == accepted_bytes);
  return 0;
}
