// The UPnP step against a real miniupnpd: a "host" namespace behind a "gw" namespace (the router,
// running miniupnpd) whose external interface faces a "wan" namespace. The step itself runs in a
// child process inside the host namespace (this test program, re-executed), so that its SSDP search
// and requests stay inside the namespaces the test made. miniupnpd runs either as Debian configures
// it (IGD v2 descriptions: WANIPConnection:2 only) or forced to IGD v1 descriptions with the
// permission rules and leases a case needs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "logged_process.h"
#include "netns.h"
#include "runtime.h"
#include "test_paths.h"
#include "upnp/map_upnp_ports.h"

namespace {

// Set in the child.
constexpr const char* kChildVariable = "VT_UPNP_MAPPING_CHILD";

// Child side: run the step and print its result after its own lines. These cases are about what
// the gateway answers, not about the bound on a request (slow_gateway_test.cpp is): on a loaded
// machine miniupnpd's rule changes can take seconds, so the bound here is far above any real answer
// and only a request taken for unanswered although it was answered can still hit it.
[[noreturn]] void run_mapping_child() {
  auto runtime = vt::Runtime::create(2);
  if (!runtime) std::_Exit(3);
  auto mapping = (*runtime)->block_on([]() -> boost::asio::awaitable<
                                               vt::Result<std::optional<vt::upnp::PortMapping>>> {
    co_return co_await vt::upnp::map_upnp_ports({.request_limit = std::chrono::seconds(60)});
  }());
  if (!mapping) std::_Exit(4);
  if (*mapping)
    std::printf("RESULT %s %u %u\n", (*mapping)->external_ip.to_string().c_str(), (*mapping)->first_port,
                (*mapping)->last_port);
  else
    std::printf("RESULT none\n");
  std::fflush(stdout);
  std::_Exit(0);
}

[[maybe_unused]] const bool child_mode = [] {
  if (std::getenv(kChildVariable)) run_mapping_child();
  return false;
}();

enum class GatewayMode {
  ForcedV1,       // force_igd_desc_v1, with the permission rules and leases of the case
  DebianDefault,  // Debian's own configuration file; only the interfaces are set
};

struct GatewayConfig {
  GatewayMode mode = GatewayMode::ForcedV1;
  std::string allow = "allow 1024-65535 10.78.0.0/24 1024-65535";
  std::string lease_lines;  // mappings the gateway already holds when it starts
};

void PrintTo(GatewayMode mode, std::ostream* os) {
  *os << (mode == GatewayMode::ForcedV1 ? "ForcedV1" : "DebianDefault");
}

constexpr const char* kDebianConfig = "/etc/miniupnpd/miniupnpd.conf";

// Debian's configuration as shipped, with the interfaces of the test's router in place of its own.
std::string debian_default_config(const std::string& external, const std::string& internal) {
  std::ifstream shipped(kDebianConfig);
  if (!shipped) throw std::runtime_error(std::string("cannot read ") + kDebianConfig +
                                         " (package miniupnpd, see scripts/setup.sh)");
  std::string config, line;
  while (std::getline(shipped, line)) {
    if (line.starts_with("ext_ifname=") || line.starts_with("listening_ip=")) continue;
    config += line + "\n";
  }
  return config + "ext_ifname=" + external + "\nlistening_ip=" + internal + "\n";
}

class UpnpGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vt-upnp-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    wan_ = std::make_unique<vt::test::NetworkNamespace>("wan");
    gw_ = std::make_unique<vt::test::NetworkNamespace>("gw");
    host_ = std::make_unique<vt::test::NetworkNamespace>("host");
    // A public-looking external address: miniupnpd refuses to work behind a private one.
    external_ = vt::test::connect_with_veth(*gw_, "11.77.0.7/24", *wan_, "11.77.0.1/24");
    internal_ = vt::test::connect_with_veth(*gw_, "10.78.0.1/24", *host_, "10.78.0.2/24");
    gw_->run("ip route add default via 11.77.0.1");
    host_->run("ip route add default via 10.78.0.1");
  }
  void TearDown() override {
    daemon_.reset();
    host_.reset();
    gw_.reset();
    wan_.reset();
    std::filesystem::remove_all(dir_);
  }

  void start_gateway(const GatewayConfig& config) {
    const bool forced_v1 = config.mode == GatewayMode::ForcedV1;
    // The tables and chains into which miniupnpd writes its forwarding rules ("filter" is the
    // name it uses when the configuration names none).
    const std::string ruleset = dir_ + "/ruleset.nft";
    std::ofstream(ruleset)
        << "table inet " << (forced_v1 ? "vtupnp" : "filter") << " {\n"
           "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
           "  chain miniupnpd { }\n"
           "  chain prerouting { type nat hook prerouting priority -100; policy accept;"
           " jump prerouting_miniupnpd; }\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept;"
           " jump postrouting_miniupnpd; }\n"
           "  chain prerouting_miniupnpd { }\n"
           "  chain postrouting_miniupnpd { }\n"
           "}\n";
    gw_->run("nft -f " + ruleset);
    const std::string lease_file = dir_ + "/leases";
    std::ofstream(lease_file) << config.lease_lines;
    const std::string conf = dir_ + "/miniupnpd.conf";
    if (forced_v1)
      std::ofstream(conf) << "ext_ifname=" << external_.a_interface << "\n"
                          << "listening_ip=" << internal_.a_interface << "\n"
                          << "http_port=5000\n"
                          << "enable_natpmp=no\n"
                          << "enable_upnp=yes\n"
                          << "secure_mode=yes\n"
                          << "force_igd_desc_v1=yes\n"
                          << "upnp_table_name=vtupnp\n"
                          << "upnp_nat_table_name=vtupnp\n"
                          << "lease_file=" << lease_file << "\n"
                          << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                          << config.allow << "\n"
                          << "deny 0-65535 0.0.0.0/0 0-65535\n";
    else
      std::ofstream(conf) << debian_default_config(external_.a_interface, internal_.a_interface);
    daemon_ = std::make_unique<vt::test::LoggedProcess>(
        gw_->exec_argv({"miniupnpd", "-d", "-f", conf, "-P", dir_ + "/miniupnpd.pid"}));
    ASSERT_TRUE(daemon_->wait_for_output("HTTP listening on port", std::chrono::seconds(10)))
        << daemon_->output();
    // miniupnpd opens its SSDP socket only after announcing its HTTP port; a search sent before
    // then goes unanswered.
    ASSERT_TRUE(wait_for_ssdp_socket()) << daemon_->output();
  }

  bool wait_for_ssdp_socket() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto listening = vt::test::run_command(gw_->exec_prefix() + "ss -Hlun 'sport = :1900'");
      if (listening.exit_status == 0 && !listening.out.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Runs the step inside the host namespace; returns everything it printed.
  std::string map_ports() {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    vt::test::LoggedProcess child(host_->exec_argv({self}), {std::string(kChildVariable) + "=1"});
    // Only a guard against a hung child: under a parallel test run the kernel's namespace
    // clean-ups can hold the network configuration lock for many seconds, which stalls the
    // child's multicast set-up long before the step's own bounds start to count.
    EXPECT_TRUE(child.wait_for_exit(std::chrono::seconds(120))) << child.output();
    return child.output();
  }

  std::string dir_;
  std::unique_ptr<vt::test::NetworkNamespace> wan_, gw_, host_;
  vt::test::VethLink external_, internal_;
  std::unique_ptr<vt::test::LoggedProcess> daemon_;
};

const std::string kMappedTail =
    " -> external IP 11.77.0.7 (viewers on other networks can now connect P2P without a TURN "
    "relay)\n";

const std::string kAllThirtyMapped =
    "[upnp] mapped UDP 40000..=40029" + kMappedTail + "RESULT 11.77.0.7 40000 40029\n";

class UpnpGatewayMode : public UpnpGateway, public ::testing::WithParamInterface<GatewayMode> {};

TEST_P(UpnpGatewayMode, MapsAllThirtyPorts) {
  start_gateway({.mode = GetParam()});
  EXPECT_EQ(map_ports(), kAllThirtyMapped);
}

INSTANTIATE_TEST_SUITE_P(Modes, UpnpGatewayMode,
                         ::testing::Values(GatewayMode::ForcedV1, GatewayMode::DebianDefault),
                         [](const auto& info) {
                           return info.param == GatewayMode::ForcedV1 ? "ForcedV1"
                                                                      : "DebianDefault";
                         });

TEST_F(UpnpGateway, NoGatewayGivesOneLineAndNoMapping) {
  EXPECT_EQ(map_ports(),
            "[upnp] no UPnP gateway found, skipping port forwarding: No response within timeout\n"
            "RESULT none\n");
}

TEST_F(UpnpGateway, FirstPortRefused) {
  start_gateway({.allow = "allow 40001-65535 10.78.0.0/24 40001-65535"});
  EXPECT_EQ(map_ports(),
            "[upnp] failed to map port 40000, stopping (mapped 40000..=None so far): The client is "
            "not authorized to map this port.\n"
            "RESULT none\n");
}

TEST_F(UpnpGateway, SixthPortRefusedKeepsTheFirstFive) {
  start_gateway({.allow = "allow 1024-40004 10.78.0.0/24 1024-40004"});
  EXPECT_EQ(map_ports(),
            "[upnp] failed to map port 40005, stopping (mapped 40000..=Some(40004) so far): The "
            "client is not authorized to map this port.\n"
            "[upnp] mapped UDP 40000..=40004" + kMappedTail + "RESULT 11.77.0.7 40000 40004\n");
}

TEST_F(UpnpGateway, PortHeldByAnotherClientConflicts) {
  start_gateway({.lease_lines = "UDP:40002:10.78.0.99:40002:0:someone else\n"});
  EXPECT_EQ(map_ports(),
            "[upnp] failed to map port 40002, stopping (mapped 40000..=Some(40001) so far): The "
            "requested mapping conflicts with a mapping assigned to another client.\n"
            "[upnp] mapped UDP 40000..=40001" + kMappedTail + "RESULT 11.77.0.7 40000 40001\n");
}

}  // namespace
