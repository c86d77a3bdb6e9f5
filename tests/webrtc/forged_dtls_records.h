// DTLS records that do not authenticate, as anyone who knows a viewer's address and port can send
// them: short protected alerts, plaintext alerts after the handshake, garbage of every content
// type, wrong epochs and versions, cut headers, impossible lengths; and, during the handshake,
// plaintext records that cannot belong to it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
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

// A plaintext DTLS 1.2 record (epoch 0) with the given sequence number.
inline Bytes plaintext_record(std::uint8_t type, const Bytes& body, std::uint64_t sequence) {
  Bytes out = dtls_record(type, 0xfefd, 0, body);
  for (int i = 0; i < 6; ++i) out[5 + i] = static_cast<std::uint8_t>(sequence >> (40 - 8 * i));
  return out;
}

// A handshake message fragment: type, message length, message sequence, fragment offset and
// length, then `length` filler bytes.
inline Bytes handshake_fragment(std::uint8_t type, std::uint32_t message_length, std::uint16_t message_sequence,
                                std::uint32_t offset, std::uint32_t length) {
  auto u24 = [](std::uint32_t v) {
    return Bytes{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  Bytes out = {type};
  for (const Bytes& part : {u24(message_length), Bytes{static_cast<std::uint8_t>(message_sequence >> 8),
                                                       static_cast<std::uint8_t>(message_sequence)},
                            u24(offset), u24(length), filler(length, type)}) {
    out.insert(out.end(), part.begin(), part.end());
  }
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

// GoogleTest names a forged kind by its description, not by its bytes.
inline void PrintTo(const Forged& forged, std::ostream* out) { *out << forged.what; }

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

// Plaintext records that cannot belong to a handshake in which we are the client, as an on-path
// attacker sends them in answer to each of our flights, ahead of the server's answer.
inline std::vector<Forged> forged_handshake_datagrams() {
  constexpr std::uint64_t kFar = 1ull << 47;
  const Bytes hello_request = handshake_fragment(0, 0, 0, 0, 0);
  return {
      {"a handshake record shorter than a handshake header", plaintext_record(22, filler(5, 1), 1)},
      {"application data in epoch 0", plaintext_record(23, filler(40, 2), 1)},
      {"a HelloRequest numbered 2^47", plaintext_record(22, hello_request, kFar)},
      {"a ChangeCipherSpec numbered 2^47", plaintext_record(20, {1}, kFar)},
      {"a ChangeCipherSpec", plaintext_record(20, {1}, 1)},
      {"a ClientHello", plaintext_record(22, handshake_fragment(1, 60, 0, 0, 60), 1)},
      {"a ServerHello fragment beyond its message", plaintext_record(22, handshake_fragment(2, 10, 0, 0, 20), 1)},
      // Passes every check, and would move the replay window past the server's own records.
      {"a far-future message numbered 2^15", plaintext_record(22, handshake_fragment(14, 0, 0x4000, 0, 0), 1u << 15)},
      {"epoch 1 before the keys change", dtls_record(22, 0xfefd, 1, filler(48, 3))},
  };
}

}  // namespace vt::test
