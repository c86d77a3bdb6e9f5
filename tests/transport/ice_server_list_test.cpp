/*
 * Checks that a STUN server name becomes exactly one ICE server entry with a `stun:` URL and no
 * username or credential.
 */
#include "transport/viewer_connection.h"

#include <gtest/gtest.h>

namespace vt::transport {
namespace {

TEST(IceServerList, OneStunEntryWithTheServerTextUnchanged) {
  auto servers = ice_server_list("stun.l.example.net");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:stun.l.example.net"});
  EXPECT_EQ(servers[0].username, "");
  EXPECT_EQ(servers[0].credential, "");
}

}  // namespace
}  // namespace vt::transport
