// The check every received DTLS datagram passes before OpenSSL sees it. The first bytes choose the
// rules (handshake stage, version, least protected body) as the session sets them; the rest is the
// datagram.
#include "fuzz_input.h"
#include "webrtc/dtls/dtls_record_check.h"

namespace {

using namespace vt::webrtc;

std::size_t u16_at(const std::uint8_t* p) { return std::size_t{p[0]} << 8 | p[1]; }
std::size_t u24_at(const std::uint8_t* p) { return std::size_t{p[0]} << 16 | std::size_t{p[1]} << 8 | p[2]; }

// An accepted plaintext handshake body is whole fragments, each inside its message.
bool whole_fragments(std::span<const std::uint8_t> body) {
  if (body.empty()) return false;
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < kDtlsHandshakeHeaderLength) return false;
    const std::uint8_t* header = body.data() + at;
    const std::size_t message = u24_at(header + 1);
    const std::size_t offset = u24_at(header + 6);
    const std::size_t length = u24_at(header + 9);
    if (header[0] == 0 || header[0] == 1 || offset + length > message) return false;
    at += kDtlsHandshakeHeaderLength + length;
    if (at > body.size()) return false;
  }
  return true;
}

void require_plaintext_may_belong(std::span<const std::uint8_t> record, DtlsHandshakeStage stage) {
  const auto body = record.subspan(kDtlsRecordHeaderLength);
  std::uint64_t sequence = 0;
  for (int i = 5; i < 11; ++i) sequence = sequence << 8 | record[i];
  vt::fuzz::require(stage != DtlsHandshakeStage::Connected);
  vt::fuzz::require(sequence < kDtlsMaxPlaintextSequence);
  if (record[0] == 20) {
    vt::fuzz::require(stage == DtlsHandshakeStage::AwaitingServerFinished);
    vt::fuzz::require(body.size() == 1 && body[0] == 1);
  } else {
    // No alert, no application data: nothing unauthenticated but the handshake gets through.
    vt::fuzz::require(record[0] == 22);
    vt::fuzz::require(whole_fragments(body));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vt::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.byte();
  DtlsRecordRules rules;
  rules.stage = static_cast<DtlsHandshakeStage>(mode % 3);
  rules.min_protected_body = (mode & 4) ? 16 : 8 + 16;
  if (rules.stage == DtlsHandshakeStage::Connected) rules.version = kDtls12Version;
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
    const std::size_t body = u16_at(record.bytes.data() + 11);
    vt::fuzz::require(record.bytes.size() == kDtlsRecordHeaderLength + body);
    vt::fuzz::require(body <= kDtlsMaxRecordBody);
    const std::size_t epoch = u16_at(record.bytes.data() + 3);
    vt::fuzz::require(epoch <= 1);
    if (epoch == 1) {
      vt::fuzz::require(rules.stage != DtlsHandshakeStage::AwaitingServerHello);
      vt::fuzz::require(body >= rules.min_protected_body);
    } else {
      require_plaintext_may_belong(record.bytes, rules.stage);
    }
    accepted_bytes += record.bytes.size();
  }
  vt::fuzz::require(accepted_dtls_records(datagram, rules).size() == accepted_bytes);
  return 0;
}
