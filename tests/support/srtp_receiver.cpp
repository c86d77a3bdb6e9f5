#include "srtp_receiver.h"

#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vt::test {

int loopback_udp_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("loopback UDP socket");
  }
  return fd;
}

SrtpLoopbackReceiver::SrtpLoopbackReceiver(webrtc::SrtpProfile profile, std::span<const std::uint8_t> key_and_salt,
                                           int receive_buffer_bytes)
    : fd_(loopback_udp_socket()) {
  // SO_RCVBUFFORCE needs privileges the tests have in their namespaces; SO_RCVBUF is the fallback.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer_bytes, sizeof receive_buffer_bytes) != 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
  }
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  socklen_t length = sizeof address_;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
  auto session = webrtc::SrtpInbound::create(profile, key_and_salt);
  if (!session) throw std::runtime_error("srtp session");
  session_ = std::move(*session);
}

SrtpLoopbackReceiver::~SrtpLoopbackReceiver() { ::close(fd_); }

webrtc::UdpPath SrtpLoopbackReceiver::path_from(int sender_fd) const {
  webrtc::UdpPath path;
  path.fd = sender_fd;
  std::memcpy(&path.remote, &address_, sizeof address_);
  path.remote_length = sizeof address_;
  return path;
}

std::optional<StampedRead> receive_stamped(int fd, std::span<std::uint8_t> buffer) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(int))];
  iovec iov{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  StampedRead read{static_cast<std::size_t>(n), static_cast<std::size_t>(n), std::chrono::system_clock::now()};
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      read.arrived = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      if (segment > 0) read.segment = static_cast<std::size_t>(segment);
    }
  }
  return read;
}

std::vector<SrtpLoopbackReceiver::Datagram> SrtpLoopbackReceiver::receive(std::size_t count,
                                                                          std::chrono::milliseconds idle) {
  std::vector<Datagram> out;
  std::vector<std::uint8_t> buffer(65536);
  while (out.size() < count) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(idle.count())) <= 0) break;
    auto read = receive_stamped(fd_, buffer);
    if (!read) continue;
    out.push_back({{buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read->length)}, read->arrived});
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> SrtpLoopbackReceiver::unprotect(std::vector<std::uint8_t> packet) {
  std::size_t length = packet.size();
  if (!session_->unprotect_rtp(packet.data(), length)) return std::nullopt;
  packet.resize(length);
  return packet;
}

}  // namespace vt::test
