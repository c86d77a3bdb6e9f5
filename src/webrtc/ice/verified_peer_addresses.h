// The addresses by which a connection's peer has shown itself: the remote end of each pair that
// answered our checks and was selected, and the sources of checks that carried the right
// credentials (ICE's peer-reflexive candidates). Only these may get a datagram that the stream's
// own path does not carry; an address that the offer merely names proves nothing and may be
// anyone's. The two are not worth the same: the selected address answered what we sent it, while a
// check's source is only what the check says (a forged source, or a captured check sent again from
// elsewhere, names a third party), so it is worth one datagram at most. The set is small and
// bounded however many checks arrive, and never holds an address that no single peer owns
// (unspecified, multicast, broadcast).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vt::webrtc {

struct PeerAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool operator==(const PeerAddress& other) const;
};

// A PeerAddress for an IPv4 or IPv6 socket address; nothing for another family.
std::optional<PeerAddress> peer_address_of(const sockaddr* address);

// Sends `datagram` from the UDP socket `fd` to `to`, without waiting; a datagram the socket cannot
// take now is dropped, as UDP may drop it anyway.
void send_datagram_to(int fd, std::span<const std::uint8_t> datagram, const PeerAddress& to);

class VerifiedPeerAddresses {
 public:
  // Checked sources kept beside the selected pair's address; a newer one pushes out the oldest.
  static constexpr std::size_t kMostChecked = 3;

  // The remote end of a pair that answered our check and carries the stream now; it stays until
  // another pair is selected, whatever checks arrive meanwhile. False for an address nobody owns.
  bool add_selected(const PeerAddress& address);
  // The source of a check with the right credentials. False for an address nobody owns.
  bool add_checked(const PeerAddress& address);

  // The selected pair's address first (when there is one), then the checked sources, newest first.
  std::vector<PeerAddress> all() const;
  // The selected pair's address: the one that answered our check.
  const std::optional<PeerAddress>& selected() const { return selected_; }

 private:
  std::optional<PeerAddress> selected_;
  std::vector<PeerAddress> checked_;  // newest first
};

}  // namespace vt::webrtc
