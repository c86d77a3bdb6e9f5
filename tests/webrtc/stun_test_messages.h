// STUN messages as a server sends them, for the tests of the binding client.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "webrtc/ice/stun_binding.h"

namespace vt::test {

using Bytes = std::vector<std::uint8_t>;

// A type-length-value attribute, its value padded to four bytes.
inline Bytes stun_attribute(std::uint16_t type, const Bytes& value) {
  // Type, then the value's unpadded length, both big-endian.
  Bytes out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  // Rounds up to a multiple of four with zeros: a 3-byte value gives 4 + 3 = 7 bytes, padded to 8.
  out.resize((out.size() + 3) & ~std::size_t{3}, 0);
  return out;
}

// The value is a zero byte, family 0x01, then the port XORed with the cookie's top 16 bits and the
// address XORed with the whole cookie, each big-endian.
inline Bytes xor_mapped_ipv4(const std::string& ip, std::uint16_t port) {
  in_addr address{};
  inet_pton(AF_INET, ip.c_str(), &address);
  // ntohl gives the address as a number, so the XOR and the shifts below take its bytes in network
  // order.
  const std::uint32_t x = ntohl(address.s_addr) ^ 0x2112a442u;
  const std::uint16_t p = port ^ 0x2112;
  return stun_attribute(0x0020, {0, 0x01, static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p),
                                 static_cast<std::uint8_t>(x >> 24), static_cast<std::uint8_t>(x >> 16),
                                 static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x)});
}

// A 20-byte header holding the type, the body length, the cookie and the 12-byte ID, followed by
// the attributes in the order given. The length counts only the attributes.
inline Bytes stun_message(std::uint16_t type, const webrtc::StunTransactionId& id, const std::vector<Bytes>& attributes) {
  Bytes body;
  for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
  Bytes out;
  out.reserve(20 + body.size());
  for (std::uint8_t b : {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                         static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size()),
                         std::uint8_t{0x21}, std::uint8_t{0x12}, std::uint8_t{0xa4}, std::uint8_t{0x42}}) {
    out.push_back(b);
  }
  for (std::uint8_t b : id) out.push_back(b);
  for (std::uint8_t b : body) out.push_back(b);
  return out;
}

}  // namespace vt::test
