// SSDP search for an Internet Gateway Device whose WANIPConnection service the host can use.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "error.h"
#include "upnp/gateway.h"

namespace vt::upnp {

struct SearchOptions {
  boost::asio::ip::udp::endpoint bind_address{boost::asio::ip::address_v4::any(), 0};
  boost::asio::ip::udp::endpoint multicast_address{
      boost::asio::ip::make_address_v4("239.255.255.250"), 1900};
  std::chrono::milliseconds timeout{3000};
  // Bound on each description read and SOAP request of the step (see kGatewayRequestLimit).
  std::chrono::milliseconds request_limit{kGatewayRequestLimit};
};

// Sends one M-SEARCH for the version 1 gateway device and takes the first answering device whose
// description offers WANIPConnection (version 1 or 2, see read_gateway_description). Answers are awaited for the time-out in total (not per answer); the
// description of a device that answered in time is read within the request limit. Errors:
// "No response within timeout", or "IO error: {}" for a socket failure.
boost::asio::awaitable<Result<Gateway>> search_gateway(SearchOptions options = {});

}  // namespace vt::upnp
