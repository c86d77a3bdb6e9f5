#include "srtp_receiver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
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
  // An inbound session of the layer runs libsrtp2's one-time initialisation.
  if (!webrtc::SrtpSession::create(profile, webrtc::SrtpSession::Direction::Inbound, key_and_salt)) {
    throw std::runtime_error("srtp init");
  }
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  if (profile == webrtc::SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  policy.ssrc.type = ssrc_any_inbound;
  std::vector<std::uint8_t> key(key_and_salt.begin(), key_and_salt.end());
  policy.key = key.data();
  policy.window_size = 1024;
  if (srtp_create(&session_, &policy) != srtp_err_status_ok) throw std::runtime_error("srtp_create");
}

SrtpLoopbackReceiver::~SrtpLoopbackReceiver() {
  if (session_) srtp_dealloc(session_);
  ::close(fd_);
}

webrtc::UdpPath SrtpLoopbackReceiver::path_from(int sender_fd) const {
  webrtc::UdpPath path;
  path.fd = sender_fd;
  std::memcpy(&path.remote, &address_, sizeof address_);
  path.remote_length = sizeof address_;
  return path;
}

std::vector<SrtpLoopbackReceiver::Datagram> SrtpLoopbackReceiver::receive(std::size_t count,
                                                                          std::chrono::milliseconds idle) {
  std::vector<Datagram> out;
  std::vector<std::uint8_t> buffer(65536);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  while (out.size() < count) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(idle.count())) <= 0) break;
    iovec iov{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    if (n < 0) continue;
    Datagram d{{buffer.begin(), buffer.begin() + n}, Clock::now()};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        // Kernel stamps are wall-clock; kept relative to each other, which is all a burst needs.
        d.arrived = Clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> SrtpLoopbackReceiver::unprotect(std::vector<std::uint8_t> packet) {
  int length = static_cast<int>(packet.size());
  if (srtp_unprotect(session_, packet.data(), &length) != srtp_err_status_ok) return std::nullopt;
  packet.resize(static_cast<std::size_t>(length));
  return packet;
}

}  // namespace vt::test
