// The two messages of a STUN binding transaction (RFC 5389) as bytes: a Binding request with the
// magic cookie, and the reading of a Binding success response's XOR-MAPPED-ADDRESS. Pure
// functions over bytes; the transaction that sends and retransmits is ServerReflexiveDiscovery.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vt::webrtc {

using StunTransactionId = std::array<std::uint8_t, 12>;

struct StunMappedAddress {
  std::string ip;  // dotted IPv4
  std::uint16_t port = 0;
  bool operator==(const StunMappedAddress&) const = default;
};

// A random transaction id (RFC 5389 6: 96 bits from a cryptographic generator).
StunTransactionId new_stun_transaction_id();

// A Binding request without attributes: 20 bytes.
std::vector<std::uint8_t> stun_binding_request(const StunTransactionId& id);

// The IPv4 XOR-MAPPED-ADDRESS of a Binding success response to `id`; nothing for anything else
// (another message, another transaction, an error response, a malformed or truncated message,
// an IPv6 or missing address).
std::optional<StunMappedAddress> read_stun_binding_response(std::span<const std::uint8_t> message,
                                                            const StunTransactionId& id);

}  // namespace vt::webrtc
