// Hands a run of datagrams to the kernel in as few system calls as it allows: one sendmmsg whose
// messages are UDP GSO super-datagrams (equal-size segments, the last may be shorter) on the
// socket of the selected ICE pair; plain sendmmsg where the kernel refuses GSO; one datagram at a
// time through the ICE agent when there is no such socket (no pair yet, a relayed pair) or the
// kernel refuses the batch.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "webrtc/ice/datagram_transport.h"

namespace vt::webrtc {

enum class BatchMode {
  Gso,          // sendmmsg of GSO super-datagrams (falls back to Sendmmsg once the kernel refuses)
  Sendmmsg,     // sendmmsg, one message per datagram
  PerDatagram,  // DatagramTransport::send for each datagram, as before batching
};

class BatchSender {
 public:
  static constexpr std::size_t kMaxDatagrams = 32;

  explicit BatchSender(BatchMode mode = BatchMode::Gso) : mode_(mode) {}

  // Sends at most kMaxDatagrams datagrams, in order. A full socket queue drops the rest, as a
  // lost datagram (the peer's NACKs recover them).
  void send(std::span<const std::span<const std::uint8_t>> datagrams, const DatagramTransport& transport);

  BatchMode mode() const { return mode_; }
  std::uint64_t system_calls() const { return system_calls_; }  // sendmmsg calls

 private:
  std::size_t send_batched(std::span<const std::span<const std::uint8_t>> datagrams, const UdpPath& path);
  // Fills messages_ for the datagrams; returns the number of messages.
  std::size_t build_messages(std::span<const std::span<const std::uint8_t>> datagrams, const UdpPath& path);

  union Control {
    char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    cmsghdr align;
  };

  BatchMode mode_;
  int probed_fd_ = -1;  // the socket last asked whether it segments
  std::uint64_t system_calls_ = 0;
  std::array<mmsghdr, kMaxDatagrams> messages_{};
  std::array<std::size_t, kMaxDatagrams> datagrams_in_message_{};
  std::array<bool, kMaxDatagrams> segmented_{};
  std::array<iovec, kMaxDatagrams> iovecs_{};
  std::array<Control, kMaxDatagrams> controls_{};
};

}  // namespace vt::webrtc
