// DTLS records that do not authenticate, as anyone who knows a viewer's address and port can send
// them: short protected alerts, plaintext alerts after the handshake, garbage of every content
// type, wrong epochs and versions, cut headers, impossible lengths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vt::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes filler(std::size_t length, std::uint8_t seed) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 37);
  return out;
}

// A DTLS record: type, version, epoch, 48-bit sequence number, length, body. `length` overrides the
// length field when given.
inline Bytes dtls_record(std::uint8_t type, std::uint16_t version, std::uint16_t epoch, const Bytes& body,
                         std::optional<std::uint16_t> length = std::nullopt) {
  const std::uint16_t declared = length.value_or(static_cast<std::uint16_t>(body.size()));
  Bytes out = {type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
               static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch), 0, 0, 0, 0, 0x40, 0x01,
               static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes first_bytes(Bytes bytes, std::size_t count) {
  bytes.resize(count);
  return bytes;
}

struct Forged {
  std::string what;
  Bytes datagram;
};

inline std::vector<Forged> forged_datagrams() {
  constexpr std::uint16_t kDtls12 = 0xfefd;
  const Bytes fatal_alert = {2, 40};  // level fatal, handshake_failure
  std::vector<Forged> all = {
      {"epoch-1 alert of 2 bytes", dtls_record(21, kDtls12, 1, fatal_alert)},
      {"epoch-1 alert of 23 bytes", dtls_record(21, kDtls12, 1, filler(23, 1))},
      {"plaintext fatal alert in epoch 0", dtls_record(21, kDtls12, 0, fatal_alert)},
      {"handshake garbage in epoch 0", dtls_record(22, kDtls12, 0, filler(60, 2))},
      {"epoch 2", dtls_record(23, kDtls12, 2, filler(40, 3))},
      {"epoch 65535", dtls_record(21, kDtls12, 0xffff, filler(40, 4))},
      {"TLS version", dtls_record(23, 0x0303, 1, filler(40, 5))},
      {"DTLS 1.0 version", dtls_record(21, 0xfeff, 1, filler(40, 6))},
      {"truncated header, 1 byte", {22}},
      {"truncated header, 5 bytes", first_bytes(dtls_record(23, kDtls12, 1, {}), 5)},
      {"truncated header, 12 bytes", first_bytes(dtls_record(21, kDtls12, 1, {}), 12)},
      {"length 65535 with 30 bytes", dtls_record(23, kDtls12, 1, filler(30, 7), 0xffff)},
      {"length beyond any record, body present", dtls_record(23, kDtls12, 1, filler(1400, 8), 18433)},
      {"garbage record then a short alert", concat(dtls_record(23, kDtls12, 1, filler(40, 9)), dtls_record(21, kDtls12, 1, fatal_alert))},
  };
  // Garbage of every content type, long enough to reach decryption and too short to.
  for (std::uint8_t type : {20, 21, 22, 23, 24, 25, 63}) {
    for (std::size_t length : {0u, 8u, 24u, 64u}) {
      all.push_back({fmt::format("type {} with {} bytes", type, length), dtls_record(type, kDtls12, 1, filler(length, type))});
    }
  }
  return all;
}

}  // namespace vt::test
