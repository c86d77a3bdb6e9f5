// Asks the local Internet gateway to forward UDP 40000..=40029 to this host, one port at a time,
// stopping at the first refusal. Never fails: each failure is one line on standard output.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "upnp/gateway_search.h"
#include "upnp/port_mapping.h"

namespace vt::upnp {

boost::asio::awaitable<std::optional<PortMapping>> map_upnp_ports(SearchOptions search = {});

}  // namespace vt::upnp
