// Which addresses an ended connection may still send its last record to.
#include "webrtc/ice/verified_peer_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>

namespace vt::webrtc {
namespace {

// Builds a PeerAddress from text; the result of peer_address_of is dereferenced without a check,
// so every address the tests pass here must be one it converts.
PeerAddress at(const std::string& ip, std::uint16_t port) {
  sockaddr_storage storage{};
  if (ip.find(':') == std::string::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &v4.sin_addr);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr);
  }
  return *peer_address_of(reinterpret_cast<const sockaddr*>(&storage));
}

TEST(VerifiedPeerAddresses, AddressesNoSinglePeerOwnsAreNeverTaken) {
  struct Case {
    const char* ip;
    std::uint16_t port;
    bool taken;
  };
  // Only unicast addresses with a nonzero port are expected to be taken; multicast, broadcast,
  // unspecified, port zero and mapped multicast are all refused.
  const Case cases[] = {
      {"10.77.0.2", 5000, true},        {"2001:db8::2", 5000, true},      {"224.0.0.1", 5000, false},
      {"239.255.255.250", 1900, false}, {"255.255.255.255", 5000, false}, {"0.0.0.0", 5000, false},
      {"10.77.0.2", 0, false},          {"ff02::1", 5000, false},         {"::", 5000, false},
      {"::ffff:224.0.0.1", 5000, false},
  };
  for (const auto& c : cases) {
    // Fresh objects for each case, so one case's accepted address cannot change the next case's
    // counts.
    VerifiedPeerAddresses selected;
    VerifiedPeerAddresses checked;
    EXPECT_EQ(selected.add_selected(at(c.ip, c.port)), c.taken) << c.ip << ":" << c.port;
    EXPECT_EQ(checked.add_checked(at(c.ip, c.port)), c.taken) << c.ip << ":" << c.port;
    // When taken, each object holds exactly one address, giving 2.
    EXPECT_EQ(selected.all().size() + checked.all().size(), c.taken ? 2u : 0u) << c.ip;
    EXPECT_EQ(selected.selected().has_value(), c.taken) << c.ip;
    // add_checked alone never yields a selected address.
    EXPECT_FALSE(checked.selected()) << "a check's source answered nothing: " << c.ip;
  }
}

TEST(VerifiedPeerAddresses, AFloodOfCheckedSourcesKeepsTheSelectedAddressAndTheNewestFew) {
  VerifiedPeerAddresses addresses;
  ASSERT_TRUE(addresses.add_selected(at("10.77.0.2", 5000)));
  // A thousand distinct ports from one host, far more than kMostChecked.
  for (int port = 1; port <= 1000; ++port) addresses.add_checked(at("10.77.0.9", static_cast<std::uint16_t>(port)));
  addresses.add_checked(at("10.77.0.2", 5000));  // the selected one, checked again: listed once

  const auto all = addresses.all();
  ASSERT_EQ(all.size(), 1 + VerifiedPeerAddresses::kMostChecked);
  // The selected address comes first, then checked ones newest first: port 1000, 999, 998; the
  // repeated check of the selected address does not appear among them.
  EXPECT_EQ(all[0], at("10.77.0.2", 5000));
  EXPECT_EQ(all[1], at("10.77.0.9", 1000));
  EXPECT_EQ(all[3], at("10.77.0.9", 998));
  EXPECT_EQ(addresses.selected(), at("10.77.0.2", 5000)) << "the only address a repeat may go to";
}

}  // namespace
}  // namespace vt::webrtc
