// The configured STUN server: its "host:port" text, and the one bounded lookup of its address.
#include "webrtc/ice/stun_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "netns.h"
#include "unanswered_resolver.h"
#include "webrtc/ice/stun_server_lookup.h"

namespace vt::webrtc {
namespace {

using namespace std::chrono_literals;

// Without a port, 3478 is used. An IPv6 literal must be bracketed, and the brackets are stripped
// from the host.
TEST(StunServer, ParsesHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {{"stun.example.test:19302", "stun.example.test", 19302},
                        {"10.0.0.1", "10.0.0.1", 3478},
                        {"[fd00::1]:3479", "fd00::1", 3479},
                        {"[fd00::1]", "fd00::1", 3478}};
  for (const auto& c : cases) {
    auto parsed = parse_stun_server(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(StunServer, RefusesWhatNamesNoServer) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "STUN server \"\" has no host"},
      {":3478", "STUN server \":3478\" has no host"},
      {"host:", "STUN server \"host:\" has an invalid port"},
      {"host:65536", "STUN server \"host:65536\" has an invalid port"},
      {"host:34x", "STUN server \"host:34x\" has an invalid port"},
      {"[fd00::1", "STUN server \"[fd00::1\" is malformed"},
      {"[fd00::1]x", "STUN server \"[fd00::1]x\" is malformed"}};
  // Each message quotes the input exactly as given, the empty text included.
  for (auto [text, message] : cases) {
    auto parsed = parse_stun_server(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), message);
  }
}

// Runs the lookup on its own io_context until the coroutine ends. use_future makes the result
// readable once io.run returns, and the bound is turned into an absolute deadline from now.
std::optional<StunServerAddress> look_up(const StunServer& server, std::chrono::milliseconds bound = 2s) {
  boost::asio::io_context io;
  StunServerLookup lookup(server);
  auto address = boost::asio::co_spawn(io, lookup.address_by(std::chrono::steady_clock::now() + bound),
                                       boost::asio::use_future);
  io.run();
  // Rethrows here if the coroutine threw, so a failure inside the lookup fails the test instead of
  // reading as nothing.
  return address.get();
}

TEST(StunServerLookup, GivesTheIpv4AddressOrNothing) {
  auto numeric = look_up({"10.1.2.3", 19302});
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->ip, "10.1.2.3");
  EXPECT_EQ(numeric->port, 19302);
  auto named = look_up({"localhost", 3478});  // from /etc/hosts
  ASSERT_TRUE(named);
  EXPECT_EQ(named->ip, "127.0.0.1");
  // A name that DNS would have to answer, where no DNS server can be reached.
  test::NetworkNamespace isolated("stun-lookup");
  // The entry lasts to the end of the test, so the lookup runs in a namespace with no route to any
  // DNS server; nothing comes back rather than an error.
  test::ScopedNamespaceEntry inside(isolated);
  EXPECT_FALSE(look_up({"stun.example.test", 3478}));
}

TEST(StunServerLookup, AnUnansweredLookupIsLeftAtTheDeadline) {
  test::NetworkNamespace ns("stun-dead");
  ns.add_interface("10.79.0.1/24");
  test::ScopedNamespaceEntry inside(ns);
  // The resolver receives the queries but never answers, so only the 300 ms deadline can end the
  // lookup. The 2 s limit tells that deadline apart from the resolver giving up.
  test::UnansweredResolver resolver(ns, "10.79.0.1");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(look_up({"stun.example.test", 3478}, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the resolver's own time-out is 5 s";
}

}  // namespace
}  // namespace vt::webrtc
