// The STUN binding messages: the request's bytes, and which responses give a mapped address.
#include "webrtc/ice/stun_binding.h"

#include <gtest/gtest.h>

#include "stun_test_messages.h"

namespace vt::webrtc {
namespace {

using test::Bytes;
using test::stun_attribute;
using test::stun_message;
using test::xor_mapped_ipv4;

// The two IDs hold the same bytes in reverse order, so a response can carry a valid ID that still
// is not ours.
const StunTransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const StunTransactionId kOtherId = {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

TEST(StunBinding, RequestCarriesTheMagicCookieAndTheTransactionId) {
  // Message type and a zero body length, then the four cookie bytes, then the ID copied unchanged.
  const Bytes expected = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(stun_binding_request(kId), expected);
  // Two calls giving different IDs shows that the ID is not a constant.
  EXPECT_NE(new_stun_transaction_id(), new_stun_transaction_id());
}

TEST(StunBinding, OnlyASuccessResponseToOurTransactionGivesAnAddress) {
  const Bytes address = xor_mapped_ipv4("203.0.113.7", 40001);
  const StunMappedAddress expected{"203.0.113.7", 40001};
  Bytes wrong_cookie = stun_message(0x0101, kId, {address});
  // Byte 4 is the first byte of the magic cookie.
  wrong_cookie[4] ^= 0xff;
  Bytes long_header = stun_message(0x0101, kId, {address});
  // Byte 3 is the low byte of the body length; the body itself stays the same size.
  long_header[3] += 4;  // says 4 more bytes than there are
  Bytes cut = stun_message(0x0101, kId, {address});
  // Dropping two bytes cuts into the address attribute's value, while the header's length still
  // counts them.
  cut.resize(cut.size() - 2);
  Bytes ipv6 = xor_mapped_ipv4("203.0.113.7", 40001);
  // After the 4-byte attribute header and one reserved byte, byte 5 is the family; the value stays
  // 8 bytes long.
  ipv6[5] = 0x02;
  struct Case {
    std::string what;
    Bytes message;
    std::optional<StunMappedAddress> expected;
  };
  const std::vector<Case> cases = {
      {"success with XOR-MAPPED-ADDRESS", stun_message(0x0101, kId, {address}), expected},
      {"after other attributes, one of them padded",
       stun_message(0x0101, kId, {stun_attribute(0x8022, {'c', 'o', 't'}), stun_attribute(0x0001, Bytes(8, 0)), address}),
       expected},
      {"another transaction", stun_message(0x0101, kOtherId, {address}), std::nullopt},
      {"an error response", stun_message(0x0111, kId, {address}), std::nullopt},
      {"a request", stun_message(0x0001, kId, {address}), std::nullopt},
      {"no magic cookie (RFC 3489)", wrong_cookie, std::nullopt},
      {"a length beyond the message", long_header, std::nullopt},
      {"a truncated attribute", cut, std::nullopt},
      {"only MAPPED-ADDRESS", stun_message(0x0101, kId, {stun_attribute(0x0001, {0, 1, 0x9c, 0x41, 203, 0, 113, 7})}),
       std::nullopt},
      {"an IPv6 address", stun_message(0x0101, kId, {ipv6}), std::nullopt},
      {"an address attribute too short", stun_message(0x0101, kId, {stun_attribute(0x0020, {0, 1, 0})}), std::nullopt},
      {"no attributes", stun_message(0x0101, kId, {}), std::nullopt},
      {"a header alone, cut", Bytes(19, 0), std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the first two cases give an address. A well-formed success response carrying kOtherId
    // must still give nothing.
    EXPECT_EQ(read_stun_binding_response(c.message, kId), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace vt::webrtc
