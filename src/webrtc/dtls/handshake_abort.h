// The close_notify that ends a handshake which never finished. OpenSSL sends no alert while a
// handshake is under way (SSL_shutdown refuses to), yet a peer that is still there should hear of
// the end instead of retransmitting into the void until its own time-out. Before the keys change
// our records are plaintext, so the alert is one more such record, in the version we speak and
// numbered after the last plaintext record we sent: a peer's replay window drops a number it has
// already seen.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vt::webrtc {

class HandshakeAbort {
 public:
  // Notes the plaintext (epoch 0) records of one datagram we send.
  void note_sent(std::span<const std::uint8_t> datagram);
  // The close_notify record; nothing before our first plaintext record.
  std::optional<std::vector<std::uint8_t>> close_notify_record() const;

 private:
  std::optional<std::uint64_t> last_sequence_;
  std::uint16_t version_ = 0;
};

}  // namespace vt::webrtc
