#include "spoofed_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vt::test {
namespace {

in_addr parse_ipv4(const std::string& ip) {
  in_addr address{};
  if (::inet_pton(AF_INET, ip.c_str(), &address) != 1) throw std::runtime_error("not an IPv4 address: " + ip);
  return address;
}

// The ones' complement sum of RFC 768 over the pseudo header and the UDP datagram.
std::uint16_t udp_checksum(in_addr source, in_addr destination, std::span<const std::uint8_t> datagram) {
  std::uint32_t sum = 0;
  auto add_word = [&](std::uint16_t word) { sum += word; };
  auto add_bytes = [&](const std::uint8_t* bytes, std::size_t length) {
    for (std::size_t i = 0; i + 1 < length; i += 2) add_word(static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]));
    if (length % 2) add_word(static_cast<std::uint16_t>(bytes[length - 1] << 8));
  };
  add_bytes(reinterpret_cast<const std::uint8_t*>(&source.s_addr), 4);
  add_bytes(reinterpret_cast<const std::uint8_t*>(&destination.s_addr), 4);
  add_word(IPPROTO_UDP);
  add_word(static_cast<std::uint16_t>(datagram.size()));
  add_bytes(datagram.data(), datagram.size());
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto folded = static_cast<std::uint16_t>(~sum);
  return folded == 0 ? 0xffff : folded;
}

}  // namespace

SpoofedUdpSender::SpoofedUdpSender(const NetworkNamespace& ns) {
  ScopedNamespaceEntry inside(ns);
  // Without IP_HDRINCL the kernel writes the IP header (and fragments) and we write the UDP header.
  fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) throw std::runtime_error("cannot open a raw UDP socket (root needed)");
}

SpoofedUdpSender::~SpoofedUdpSender() {
  if (fd_ >= 0) ::close(fd_);
}

void SpoofedUdpSender::send(const UdpEndpoint& from, const UdpEndpoint& to, std::span<const std::uint8_t> payload) {
  const in_addr source = parse_ipv4(from.ip);
  const in_addr destination = parse_ipv4(to.ip);
  std::vector<std::uint8_t> datagram(sizeof(udphdr) + payload.size());
  udphdr header{};
  header.source = htons(from.port);
  header.dest = htons(to.port);
  header.len = htons(static_cast<std::uint16_t>(datagram.size()));
  std::memcpy(datagram.data(), &header, sizeof header);
  if (!payload.empty()) std::memcpy(datagram.data() + sizeof header, payload.data(), payload.size());
  header.check = htons(udp_checksum(source, destination, datagram));
  std::memcpy(datagram.data(), &header, sizeof header);

  // The kernel writes the source address the socket is bound to (a raw socket may be bound anew).
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_addr = source;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0) {
    throw std::runtime_error("cannot send from " + from.ip + ": " + std::strerror(errno));
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr = destination;
  if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) !=
      static_cast<ssize_t>(datagram.size())) {
    throw std::runtime_error("raw sendto failed: " + std::string(std::strerror(errno)));
  }
}

}  // namespace vt::test
