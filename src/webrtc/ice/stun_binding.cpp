/*
 * Builds and parses STUN Binding messages as bytes through ByteWriter and ByteReader. A request is
 * the bare 20-byte header; a response counts only when its type, cookie, length and transaction id
 * all match, and the first XOR-MAPPED-ADDRESS attribute then decides the result.
 */
#include "webrtc/ice/stun_binding.h"

#include <arpa/inet.h>

#include <algorithm>

#include <openssl/rand.h>

#include "webrtc/wire/byte_io.h"

namespace vt::webrtc {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint32_t kMagicCookie = 0x2112a442;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint8_t kFamilyIpv4 = 0x01;
// Type, length, magic cookie and the 12-byte transaction id.
constexpr std::size_t kHeaderLength = 20;

// Value layout: a reserved byte, the family, the X-Port and the X-Address; a read past the end
// leaves that field empty and the whole result is nothing.
std::optional<StunMappedAddress> read_xor_mapped_ipv4(std::span<const std::uint8_t> value) {
  ByteReader reader(value);
  auto reserved = reader.u8();
  auto family = reader.u8();
  auto port = reader.u16();
  auto address = reader.u32();
  if (!reserved || !family || !port || !address || *family != kFamilyIpv4) return std::nullopt;
  // The address is XORed with the whole cookie, the port with its high 16 bits (0x2112): X-Port
  // 0x3d2a gives 0x3d2a ^ 0x2112 = 0x1c38, port 7224; htonl puts the decoded address back in
  // network order for inet_ntop.
  in_addr plain{htonl(*address ^ kMagicCookie)};
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &plain, text, sizeof text)) return std::nullopt;
  return StunMappedAddress{text, static_cast<std::uint16_t>(*port ^ (kMagicCookie >> 16))};
}

}  // namespace

StunTransactionId new_stun_transaction_id() {
  StunTransactionId id{};
  RAND_bytes(id.data(), static_cast<int>(id.size()));
  return id;
}

std::vector<std::uint8_t> stun_binding_request(const StunTransactionId& id) {
  std::vector<std::uint8_t> out;
  ByteWriter writer(out);
  writer.u16(kBindingRequest);
  // The length field counts the bytes after the header: none here.
  writer.u16(0);  // no attributes
  writer.u32(kMagicCookie);
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

std::optional<StunMappedAddress> read_stun_binding_response(std::span<const std::uint8_t> message,
                                                            const StunTransactionId& id) {
  ByteReader header(message);
  auto type = header.u16();
  auto length = header.u16();
  auto cookie = header.u32();
  if (!type || !length || !cookie || *type != kBindingSuccess || *cookie != kMagicCookie) return std::nullopt;
  // The length must be a multiple of four and match the datagram exactly, so trailing bytes or
  // truncation reject the message.
  if (*length % 4 != 0 || message.size() != kHeaderLength + *length) return std::nullopt;
  // The id sits at bytes 8 to 19; the size check above already guarantees at least 20 bytes.
  if (!std::equal(id.begin(), id.end(), message.begin() + 8)) return std::nullopt;

  ByteReader attributes(message.subspan(kHeaderLength));
  while (attributes.remaining() > 0) {
    auto attribute_type = attributes.u16();
    auto attribute_length = attributes.u16();
    if (!attribute_type || !attribute_length || attributes.remaining() < *attribute_length) return std::nullopt;
    // position() counts from the start of the attributes, hence the header length added to find
    // the value in `message`.
    const auto value = message.subspan(kHeaderLength + attributes.position(), *attribute_length);
    // The first XOR-MAPPED-ADDRESS decides: an IPv6 one gives nothing rather than a search for
    // another.
    if (*attribute_type == kXorMappedAddress) return read_xor_mapped_ipv4(value);
    // Values are padded to a multiple of four bytes.
    const std::size_t padded = (*attribute_length + 3u) & ~std::size_t{3};
    // Length 5 pads to 8; min lets the last attribute go without its padding instead of failing
    // the skip.
    if (!attributes.skip(std::min(padded, attributes.remaining()))) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vt::webrtc
