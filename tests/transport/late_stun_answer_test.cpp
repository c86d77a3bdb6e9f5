// The run's one lookup of the STUN server's name, answered late by a DNS server of the test's own
// that holds its answer: the connections made before the answer go without server-reflexive
// candidates and the run says so once; every connection made after the answer gets them. The host
// sits behind a NAT, with a real STUN server (coturn) outside.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "captured_offer.h"
#include "held_dns_server.h"
#include "natted_host.h"
#include "resolv_conf_override.h"
#include "runtime_in_namespace.h"
#include "transport/viewer_connection.h"

namespace vt::transport {
namespace {

using namespace std::chrono_literals;
using test::NattedHost;

// The addresses of the answer's server-reflexive candidates.
std::vector<std::string> reflexive_addresses(const std::string& sdp) {
  static const std::regex line(R"(a=candidate:\S+ \d+ udp \d+ (\S+) \d+ typ srflx)", std::regex::icase);
  std::vector<std::string> found;
  for (std::sregex_iterator it(sdp.begin(), sdp.end(), line), end; it != end; ++it) found.push_back((*it)[1]);
  return found;
}

TEST(StunServerLookup, ALateAnswerServesTheConnectionsAfterItAndAMissIsToldOnce) {
  NattedHost net;
  const auto stun_server = test::start_stun_server(net.outside, NattedHost::kOutsideIp);
  auto runtime = runtime_inside(net.host);

  std::optional<test::HeldDnsServer> dns;
  std::shared_ptr<webrtc::StunServerLookup> lookup;
  {
    test::ScopedNamespaceEntry inside(net.host);
    dns.emplace("127.0.0.1");
    // One query, waited for long: the answer the test holds back is not given up on meanwhile.
    test::ResolvConfOverride conf("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    lookup = std::make_shared<webrtc::StunServerLookup>(webrtc::StunServer{"stun.example.test", 3478});
  }
  ASSERT_TRUE(eventually([&] { return dns->questions() > 0; }, 10s)) << "the lookup never asked";
  auto state = make_transport_state({}, 20'000'000, std::nullopt, lookup);
  const auto connect = [&](const std::string& viewer_id) {
    auto answer = runtime->block_on(
        setup_viewer_connection({"offer", test::captured_chromium_offer()}, viewer_id, state));
    EXPECT_TRUE(answer) << fmt::format("{:#}", answer.error());
    return answer ? reflexive_addresses(answer->sdp) : std::vector<std::string>{"no answer"};
  };

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(connect("early-1"), std::vector<std::string>{});
  EXPECT_EQ(connect("early-2"), std::vector<std::string>{});
  dns->answer_with(NattedHost::kOutsideIp);
  EXPECT_TRUE(eventually([&] { return lookup->address().has_value(); }, 10s)) << "the answer never became the address";
  EXPECT_EQ(connect("late-1"), std::vector<std::string>{NattedHost::kNatOutsideIp});
  EXPECT_EQ(connect("late-2"), std::vector<std::string>{NattedHost::kNatOutsideIp});

  std::istringstream err(::testing::internal::GetCapturedStderr());
  std::vector<std::string> told;
  for (std::string line; std::getline(err, line);)
    if (line.find("STUN server") != std::string::npos) told.push_back(line);
  EXPECT_EQ(told, std::vector<std::string>{"[transport] STUN server stun.example.test has no address yet: "
                                           "connections go without server-reflexive candidates until it has one"});
  runtime->shutdown();
}

}  // namespace
}  // namespace vt::transport
