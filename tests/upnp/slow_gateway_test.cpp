// The real program against a gateway that answers only after the host's bound on a request: the
// step gives up on it at the bound, and when the answer finally arrives, long after, the host is
// still running and capturing. The gateway is the tests' own (a real one does not stall on demand)
// in a "gw" namespace; the program runs headless in a "host" namespace behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "fake_upnp_gateway.h"
#include "logged_process.h"
#include "netns.h"
#include "test_paths.h"
#include "xvfb.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kTrickle = 9s;  // well past the host's 5 s bound on each request

struct SlowCase {
  const char* name;
  FakeGatewayBehaviour behaviour;
  std::string upnp_line;  // what the step prints when it gives up
  int answers;            // HTTP answers the gateway has sent once the stalled one is through
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

// Whether the process has SIGPIPE ignored (the SigIgn mask of /proc/<pid>/status).
bool ignores_sigpipe(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1;
  }
  return false;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class SlowGateway : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowGateway, AnAnswerAfterTheBoundLeavesTheHostRunning) {
  XvfbServer x({320, 240, 24});
  NetworkNamespace gw_ns("slowgw");
  NetworkNamespace host_ns("slowhost");
  connect_with_veth(gw_ns, "10.79.0.1/24", host_ns, "10.79.0.2/24");
  host_ns.run("ip route add default via 10.79.0.1");
  std::unique_ptr<FakeUpnpGateway> gateway;
  {
    ScopedNamespaceEntry inside(gw_ns);
    gateway = std::make_unique<FakeUpnpGateway>("10.79.0.1", GetParam().behaviour);
  }

  LoggedProcess host(host_ns.exec_argv({program_path(), "--headless", "--sfu", "direct",
                                        "--public-host", "10.79.0.2", "--fps", "10"}),
                     {"DISPLAY=" + x.display()});
  ASSERT_TRUE(host.wait_for_output(GetParam().upnp_line, 30s)) << host.output();
  ASSERT_TRUE(host.wait_for_output("Open http://10.79.0.2:8787/ in a browser on the same LAN", 10s))
      << host.output();
  // A peer that closes its end while the host writes costs that write, never the program.
  EXPECT_TRUE(ignores_sigpipe(host.pid()));

  // The stalled answer ends now; the request's abandoned thread returns with it.
  const int answers = GetParam().answers;
  for (int i = 0; i < 300 && gateway->answers_sent() < answers; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(gateway->answers_sent(), answers) << host.output();
  const std::string statistics = "[capture] measured encode fps:";
  const std::size_t before = count_of(host.output(), statistics);
  EXPECT_FALSE(host.wait_for_exit(3s)) << "the host ended (status " << host.exit_status()
                                       << ", -1: killed by a signal)\n" << host.output();
  EXPECT_GE(count_of(host.output(), statistics), before + 2) << host.output();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SlowGateway,
    ::testing::Values(
        SlowCase{"SoapAnswer",
                 {.soap_trickle = kTrickle},
                 "[upnp] failed to get external IP, skipping port forwarding: Request error. no "
                 "answer within 5000 ms\n",
                 2},
        SlowCase{"DescriptionRead",
                 {.description_trickle = kTrickle},
                 "[upnp] no UPnP gateway found, skipping port forwarding: No response within "
                 "timeout\n",
                 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vt::test
