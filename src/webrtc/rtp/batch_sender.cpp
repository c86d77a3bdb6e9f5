#include "webrtc/rtp/batch_sender.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace vt::webrtc {
namespace {

// The kernel's limits for one GSO send: 64 segments, and the IP datagram it is cut from.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSuperDatagram = 65000;

// Kernels before 4.18 do not know UDP_SEGMENT and silently ignore it as a control message: a
// super-datagram would leave as one oversized datagram. They answer the socket option with
// ENOPROTOOPT, so asking for it tells them apart; a socket that is not UDP answers EOPNOTSUPP.
bool segments_udp(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  if (::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &length) == 0) return true;
  return errno != ENOPROTOOPT && errno != EOPNOTSUPP;  // any other failure shows in the send
}

}  // namespace

void BatchSender::send(std::span<const std::span<const std::uint8_t>> datagrams, const DatagramTransport& transport) {
  datagrams = datagrams.first(std::min(datagrams.size(), kMaxDatagrams));
  std::size_t done = 0;
  if (mode_ != BatchMode::PerDatagram && transport.selected_path) {
    if (auto path = transport.selected_path()) done = send_batched(datagrams, *path);
  }
  for (auto datagram : datagrams.subspan(done)) transport.send(datagram);
}

std::size_t BatchSender::send_batched(std::span<const std::span<const std::uint8_t>> datagrams, const UdpPath& path) {
  if (mode_ == BatchMode::Gso && path.fd != probed_fd_) {
    probed_fd_ = path.fd;
    if (!segments_udp(path.fd)) mode_ = BatchMode::Sendmmsg;
  }
  std::size_t next = 0;
  while (next < datagrams.size()) {
    const std::size_t count = build_messages(datagrams.subspan(next), path);
    ++system_calls_;
    const int sent = ::sendmmsg(path.fd, messages_.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (sent > 0) {
      for (int i = 0; i < sent; ++i) next += datagrams_in_message_[static_cast<std::size_t>(i)];
      continue;  // a short count: the next call reports what stopped it
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return datagrams.size();
    // EIO: the route's device cannot checksum segments; EINVAL: segments larger than the route's MTU
    // or a socket with UDP checksums off.
    if (sent < 0 && (errno == EIO || errno == EINVAL) && segmented_[0]) {
      mode_ = BatchMode::Sendmmsg;
      continue;
    }
    return next;  // refused: the rest goes the ordinary way
  }
  return next;
}

std::size_t BatchSender::build_messages(std::span<const std::span<const std::uint8_t>> datagrams,
                                        const UdpPath& path) {
  const bool gso = mode_ == BatchMode::Gso;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < datagrams.size()) {
    const std::size_t first = i;
    const std::size_t segment = datagrams[i].size();
    std::size_t total = segment;
    iovecs_[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), segment};
    ++i;
    // Equal segments, and at most one shorter one to end the super-datagram.
    while (gso && i < datagrams.size() && i - first < kMaxSegments && datagrams[i].size() <= segment &&
           total + datagrams[i].size() <= kMaxSuperDatagram) {
      const std::size_t size = datagrams[i].size();
      iovecs_[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), size};
      total += size;
      ++i;
      if (size < segment) break;
    }
    msghdr& message = messages_[count].msg_hdr;
    message = {};
    message.msg_name = const_cast<sockaddr_storage*>(&path.remote);
    message.msg_namelen = path.remote_length;
    message.msg_iov = &iovecs_[first];
    message.msg_iovlen = i - first;
    datagrams_in_message_[count] = i - first;
    segmented_[count] = i - first > 1;
    if (segmented_[count]) {
      message.msg_control = controls_[count].bytes;
      message.msg_controllen = sizeof controls_[count].bytes;
      cmsghdr* control = CMSG_FIRSTHDR(&message);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(control), &size, sizeof size);
    }
    ++count;
  }
  return count;
}

}  // namespace vt::webrtc
