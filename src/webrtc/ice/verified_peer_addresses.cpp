/*
 * Keeps the peer's addresses as raw socket-address copies: one selected address plus up to
 * kMostChecked checked ones, the most recent first. peer_address_of clears the fields that do not
 * say where a datagram goes, so that comparing bytes finds equal addresses, and one_peer_owns
 * keeps out addresses that do not name one host.
 */
#include "webrtc/ice/verified_peer_addresses.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vt::webrtc {
namespace {

bool one_peer_owns(const PeerAddress& peer) {
  if (peer.address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer.address);
    const std::uint32_t ip = ntohl(v4.sin_addr.s_addr);
    const bool multicast = (ip >> 28) == 0xe;
    return v4.sin_port != 0 && ip != INADDR_ANY && ip != INADDR_BROADCAST && !multicast;
  }
  // Anything not AF_INET is read as IPv6, which is the only other family peer_address_of lets
  // through.
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer.address);
  return v6.sin6_port != 0 && !IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr) && !IN6_IS_ADDR_MULTICAST(&v6.sin6_addr) &&
         !IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr);
}

}  // namespace

bool PeerAddress::operator==(const PeerAddress& other) const {
  // A byte comparison, valid because peer_address_of zeroes sin_zero and sin6_flowinfo.
  return length == other.length && std::memcmp(&address, &other.address, length) == 0;
}

std::optional<PeerAddress> peer_address_of(const sockaddr* address) {
  PeerAddress peer;
  if (address->sa_family == AF_INET) {
    peer.length = sizeof(sockaddr_in);
  } else if (address->sa_family == AF_INET6) {
    peer.length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  // Copies only as many bytes as the family's structure holds.
  std::memcpy(&peer.address, address, peer.length);
  if (peer.address.ss_family == AF_INET6) {
    // Only the fields that tell where a datagram goes take part in comparisons.
    reinterpret_cast<sockaddr_in6&>(peer.address).sin6_flowinfo = 0;
  } else {
    std::memset(reinterpret_cast<sockaddr_in&>(peer.address).sin_zero, 0, sizeof(sockaddr_in::sin_zero));
  }
  return peer;
}

void send_datagram_to(int fd, std::span<const std::uint8_t> datagram, const PeerAddress& to) {
  ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.address),
           to.length);
}

bool VerifiedPeerAddresses::add_selected(const PeerAddress& address) {
  if (!one_peer_owns(address)) return false;
  // A newly selected address replaces the old one, which is not moved to `checked_`.
  selected_ = address;
  return true;
}

bool VerifiedPeerAddresses::add_checked(const PeerAddress& address) {
  if (!one_peer_owns(address)) return false;
  if (selected_ && address == *selected_) return true;  // listed already, without taking a place
  // Erasing before inserting moves an address checked again to the front; past kMostChecked the
  // oldest at the back goes.
  std::erase(checked_, address);
  checked_.insert(checked_.begin(), address);
  if (checked_.size() > kMostChecked) checked_.pop_back();
  return true;
}

std::vector<PeerAddress> VerifiedPeerAddresses::all() const {
  std::vector<PeerAddress> out;
  if (selected_) out.push_back(*selected_);
  for (const auto& address : checked_) {
    if (!selected_ || !(address == *selected_)) out.push_back(address);  // checked before it was selected
  }
  return out;
}

}  // namespace vt::webrtc
