// Which WANIPConnection service the host uses: version 1 wherever the gateway offers it, version 2
// (IGD v2 routers) otherwise, and the requests go to the chosen service under its own name. A
// gateway of the test's own on 127.0.0.1 serves each description; no search is made.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_upnp_gateway.h"
#include "upnp/gateway.h"

namespace vt::upnp {
namespace {

struct DescriptionCase {
  const char* name;
  std::vector<std::string> services;   // the connection services, in description order
  std::optional<std::size_t> chosen;  // index of the service the host must use; none: refused
};

void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << c.name; }

class GatewayDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(GatewayDescription, UsesVersionOneWhenOfferedElseVersionTwo) {
  const DescriptionCase& c = GetParam();
  test::FakeUpnpGateway fake("127.0.0.1", {.description = test::igd_description(c.services),
                                           .answer_ssdp = false});
  auto loopback = boost::asio::ip::make_address("127.0.0.1");
  Result<Gateway> gateway = read_gateway_description(fake.location(), loopback);
  if (!c.chosen) {
    ASSERT_FALSE(gateway);
    EXPECT_EQ(gateway.error().message(),
              fake.location() + " offers no urn:schemas-upnp-org:service:WANIPConnection:1 or "
                                "urn:schemas-upnp-org:service:WANIPConnection:2");
    return;
  }
  ASSERT_TRUE(gateway) << gateway.error().message();
  const std::string& service = c.services[*c.chosen];
  EXPECT_EQ(gateway->service_type, service);
  EXPECT_TRUE(gateway->control_url.ends_with("/ctl/" + std::to_string(*c.chosen)))
      << gateway->control_url;

  auto external = request_external_ip(*gateway);
  ASSERT_TRUE(external) << external.error().message();
  EXPECT_EQ(external->to_string(), "11.77.0.7");
  auto mapped = request_udp_port_mapping(*gateway, 40000, boost::asio::ip::make_address_v4("10.0.0.5"));
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_EQ(fake.soap_requests(), (std::vector<std::string>{service + "#GetExternalIPAddress",
                                                            service + "#AddPortMapping"}));
}

using test::kIgdWanIpConnectionV1;
using test::kIgdWanIpConnectionV2;
using test::kIgdWanPppConnectionV1;

INSTANTIATE_TEST_SUITE_P(
    Services, GatewayDescription,
    ::testing::Values(
        DescriptionCase{"VersionOneOnly", {kIgdWanIpConnectionV1}, 0},
        DescriptionCase{"VersionTwoOnly", {kIgdWanIpConnectionV2}, 0},
        DescriptionCase{"VersionTwoListedFirst", {kIgdWanIpConnectionV2, kIgdWanIpConnectionV1}, 1},
        DescriptionCase{"VersionOneListedFirst", {kIgdWanIpConnectionV1, kIgdWanIpConnectionV2}, 0},
        DescriptionCase{"PppThenVersionTwo", {kIgdWanPppConnectionV1, kIgdWanIpConnectionV2}, 1},
        DescriptionCase{"PppOnly", {kIgdWanPppConnectionV1}, std::nullopt},
        DescriptionCase{"NoConnectionService", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The router's own texts reach the log only through the errors that quote them: escaped like any
// remote party's text, so that a router cannot move the cursor or reorder the line.
TEST(GatewayTexts, WhatTheRouterChoseIsQuotedEscaped) {
  const std::string hostile = "\x1b[2J\u202E\u200B\\u{41}";
  const std::string shown = "\\u{1b}[2J\\u{202e}\\u{200b}\\\\u{41}";
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");

  // Nothing listens on port 1 of the loopback: the description cannot be read.
  auto unreadable = read_gateway_description("http://127.0.0.1:1/" + hostile, loopback);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "could not read the description at http://127.0.0.1:1/" + shown);

  std::string description = test::igd_description({test::kIgdWanIpConnectionV1});
  description.replace(description.find("/ctl/0"), 6, "http://[" + hostile);
  test::FakeUpnpGateway bad_control_url("127.0.0.1", {.description = description, .answer_ssdp = false});
  auto unusable = read_gateway_description(bad_control_url.location(), loopback);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().message(), "unusable control URL \"http://[" + shown + "\"");

  test::FakeUpnpGateway bad_address("127.0.0.1", {.answer_ssdp = false, .external_ip = hostile + "1.2.3.4"});
  auto gateway = read_gateway_description(bad_address.location(), loopback);
  ASSERT_TRUE(gateway) << gateway.error().message();
  auto external = request_external_ip(*gateway);
  ASSERT_FALSE(external);
  EXPECT_EQ(external.error().message(), "Request error. invalid external address \"" + shown + "1.2.3.4\"");
}

}  // namespace
}  // namespace vt::upnp
