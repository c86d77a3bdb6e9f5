// The run's lookup of the STUN server's name, answered late by a DNS server of the test's own that
// holds its answer, or refused at first and tried again: the connections made before the answer
// go without server-reflexive candidates and the run says so once; every connection made after
// the answer gets them. The host sits behind a NAT, with a real STUN server (coturn) outside.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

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

// The server-reflexive addresses in the answer to a viewer's offer, set up with `state`.
std::vector<std::string> answered_reflexive_addresses(Runtime& runtime, const std::shared_ptr<TransportState>& state,
                                                      const std::string& viewer_id) {
  auto answer =
      runtime.block_on(setup_viewer_connection({"offer", test::captured_chromium_offer()}, viewer_id, state));
  EXPECT_TRUE(answer) << fmt::format("{:#}", answer.error());
  return answer ? reflexive_addresses(answer->sdp) : std::vector<std::string>{"no answer"};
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
    return answered_reflexive_addresses(*runtime, state, viewer_id);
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
  EXPECT_EQ(told, (std::vector<std::string>{
                      "[transport] STUN server stun.example.test has no address yet: connections go without "
                      "server-reflexive candidates until it has one (a failed lookup is tried again when a "
                      "connection needs the address, at most every 30 s)",
                      "[transport] STUN server stun.example.test has the address 10.89.0.2 now: connections from "
                      "now on get server-reflexive candidates"}));
  runtime->shutdown();
}

// A lookup refused outright, as before the host's network is up, is tried again by the first
// connection that needs the address once the retry interval has passed since the last try; the
// connections after the answer have the server. Within the interval nothing is asked again.
TEST(StunServerLookup, AFailedLookupIsTriedAgainWhenAConnectionNeedsItAtMostOncePerInterval) {
  NattedHost net;
  const auto stun_server = test::start_stun_server(net.outside, NattedHost::kOutsideIp);
  test::ScopedNamespaceEntry inside(net.host);
  test::HeldDnsServer dns("127.0.0.1");
  dns.refuse();
  test::ResolvConfOverride conf("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  // Started here, the workers (and the lookups that connections start on them) ask that server too.
  auto runtime = runtime_inside(net.host);
  const webrtc::StunServer server{"stun.example.test", 3478};
  constexpr auto kInterval = 1s;  // the run's is 30 s
  auto lookup = std::make_shared<webrtc::StunServerLookup>(server, kInterval);
  auto within_interval = std::make_shared<webrtc::StunServerLookup>(server, 1h);
  ::testing::internal::CaptureStderr();
  for (auto* refused : {&lookup, &within_interval}) {
    auto address = runtime->block_on([](std::shared_ptr<webrtc::StunServerLookup> l)
                                         -> boost::asio::awaitable<Result<std::optional<webrtc::StunServerAddress>>> {
      co_return co_await l->address_by(std::chrono::steady_clock::now() + 20s);
    }(*refused));
    ASSERT_TRUE(address);
    EXPECT_FALSE(*address) << "the lookup was refused";
  }
  auto state = make_transport_state({}, 20'000'000, std::nullopt, lookup);
  const auto connect = [&](const std::string& viewer_id) {
    return answered_reflexive_addresses(*runtime, state, viewer_id);
  };
  EXPECT_EQ(connect("refused"), std::vector<std::string>{});

  dns.answer_with(NattedHost::kOutsideIp);
  std::this_thread::sleep_for(2 * kInterval);  // since the last try, made by the connection at most
  const int asked = dns.questions();
  EXPECT_FALSE(within_interval->address());
  connect("needs-it");  // may be answered before its gathering ends, or not
  EXPECT_TRUE(eventually([&] { return dns.questions() > asked; }, 10s)) << "the connection asked nothing";
  EXPECT_TRUE(eventually([&] { return lookup->address().has_value(); }, 10s)) << "the answer never became the address";
  EXPECT_EQ(connect("after-the-answer"), std::vector<std::string>{NattedHost::kNatOutsideIp});
  EXPECT_FALSE(within_interval->address()) << "a lookup asked again within its interval";

  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[transport] STUN server stun.example.test has the address 10.89.0.2 now: connections from "
                     "now on get server-reflexive candidates\n"),
            std::string::npos)
      << err;
  runtime->shutdown();
}

}  // namespace
}  // namespace vt::transport
