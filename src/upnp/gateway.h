// An Internet gateway found by the search: where its WANIPConnection service (version 1, or 2 as
// routers in IGD v2 mode offer it) is controlled, and the two requests the host makes of it. The
// requests block (they are HTTP/SOAP exchanges of the UPnP client); callers run them off the
// runtime's workers (blocking_call.h). Whatever the router chose (its URLs, its addresses) is quoted
// in error texts through peer_text, as any other remote party's text is.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "error.h"

namespace vt::upnp {

inline constexpr const char* kGatewayDeviceType =
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline constexpr const char* kWanIpConnectionService =
    "urn:schemas-upnp-org:service:WANIPConnection:1";
// Version 2 keeps GetExternalIPAddress and AddPortMapping of version 1 with the same arguments;
// gateways in IGD v2 mode answer a search for the version 1 device but describe only this one.
inline constexpr const char* kWanIpConnectionServiceV2 =
    "urn:schemas-upnp-org:service:WANIPConnection:2";

// Bound on each description read and SOAP request, so that a gateway that accepts a request and
// never answers cannot hold up the start of a run.
inline constexpr std::chrono::milliseconds kGatewayRequestLimit{5000};

struct Gateway {
  // The gateway's socket address (host and port of its control URL).
  boost::asio::ip::udp::endpoint address;
  std::string control_url;
  std::string service_type = kWanIpConnectionService;  // the version the requests are made to
};

// Reads the device description at `location` and finds its WANIPConnection service: version 1 when
// it is there, else version 2. The responder's address stands in for a control URL whose host is
// not an IP literal.
Result<Gateway> read_gateway_description(const std::string& location,
                                         const boost::asio::ip::address& responder);

// GetExternalIPAddress; the error's message is the one-line description.
Result<boost::asio::ip::address> request_external_ip(const Gateway& gateway);

// AddPortMapping for UDP, the same external and internal port, a permanent lease and the product's
// name as description; the error's message is the one-line description.
Status request_udp_port_mapping(const Gateway& gateway, std::uint16_t port,
                                const boost::asio::ip::address_v4& internal_client);

}  // namespace vt::upnp
