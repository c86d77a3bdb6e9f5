// A viewer's receiving end on 127.0.0.1 for tests and benchmarks: a UDP socket, and libsrtp2 with
// the sender's keys to check and decrypt what arrives, so a test sees exactly what a browser would.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "webrtc/rtp/batch_sender.h"
#include "webrtc/srtp/srtp_inbound.h"

namespace vt::test {

class SrtpLoopbackReceiver {
 public:
  using Clock = std::chrono::steady_clock;
  SrtpLoopbackReceiver(webrtc::SrtpProfile profile, std::span<const std::uint8_t> key_and_salt,
                       int receive_buffer_bytes = 8 << 20);
  ~SrtpLoopbackReceiver();
  SrtpLoopbackReceiver(const SrtpLoopbackReceiver&) = delete;
  SrtpLoopbackReceiver& operator=(const SrtpLoopbackReceiver&) = delete;

  int fd() const { return fd_; }
  // The path a sender's socket `sender_fd` takes to this receiver.
  webrtc::UdpPath path_from(int sender_fd) const;

  struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::chrono::system_clock::time_point arrived;  // kernel receive time
  };
  // Receives until `count` datagrams arrived or nothing came for `idle`.
  std::vector<Datagram> receive(std::size_t count, std::chrono::milliseconds idle);
  // The plain RTP packet, or nothing when it does not authenticate.
  std::optional<std::vector<std::uint8_t>> unprotect(std::vector<std::uint8_t> packet);

 private:
  int fd_ = -1;
  sockaddr_in address_{};
  std::unique_ptr<webrtc::SrtpInbound> session_;
};

// A UDP socket on 127.0.0.1 to send from.
int loopback_udp_socket();

// One read from a socket with SO_TIMESTAMPNS (and UDP_GRO, where a GSO send arrives whole).
struct StampedRead {
  std::size_t length = 0;
  std::size_t segment = 0;  // the datagrams' size within `length`; the last may be shorter
  std::chrono::system_clock::time_point arrived;  // kernel receive time
};
std::optional<StampedRead> receive_stamped(int fd, std::span<std::uint8_t> buffer);

}  // namespace vt::test
