#include "udp_sniffer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vt::test {
namespace {

std::string dotted(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace

UdpSniffer::UdpSniffer(const NetworkNamespace& ns) {
  ScopedNamespaceEntry inside(ns);
  fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) throw std::runtime_error("cannot open a raw UDP socket (root needed)");
}

UdpSniffer::~UdpSniffer() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<SniffedDatagram> UdpSniffer::next(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  std::uint8_t packet[65536];
  const ssize_t received = ::recv(fd_, packet, sizeof packet, 0);
  // The raw socket hands over the IP header too.
  if (received < static_cast<ssize_t>(sizeof(iphdr))) return std::nullopt;
  iphdr ip{};
  std::memcpy(&ip, packet, sizeof ip);
  const std::size_t ip_header = std::size_t{ip.ihl} * 4;
  if (static_cast<std::size_t>(received) < ip_header + sizeof(udphdr)) return std::nullopt;
  udphdr udp{};
  std::memcpy(&udp, packet + ip_header, sizeof udp);
  SniffedDatagram datagram{{dotted({ip.saddr}), ntohs(udp.source)}, {dotted({ip.daddr}), ntohs(udp.dest)}, {}};
  datagram.payload.assign(packet + ip_header + sizeof udp, packet + received);
  return datagram;
}

}  // namespace vt::test
