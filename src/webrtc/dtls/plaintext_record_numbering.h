// Gives the plaintext (epoch 0) records a session passes to OpenSSL sequence numbers of our own,
// in the order they arrive. OpenSSL's replay window moves on every record it processes, and in
// epoch 0 nothing authenticates a record: one forged record with a high number would make every
// genuine record after it look old or replayed, and the handshake would stall until it timed out.
// Numbered in arrival order, no record OpenSSL sees is ever behind its window. Duplicates do no
// harm there: the handshake layer keeps each message fragment once. Protected records keep their
// numbers, which their authentication covers.
#pragma once

#include <cstdint>
#include <span>

namespace vt::webrtc {

class PlaintextRecordNumbering {
 public:
  // `records`: whole records as the record check accepted them, joined.
  void renumber(std::span<std::uint8_t> records);

 private:
  std::uint64_t next_ = 0;
};

}  // namespace vt::webrtc
