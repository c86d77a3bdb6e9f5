/*
 * Runs the port-forwarding steps in order: find a gateway, ask for its external address, find the
 * local IPv4 address that faces it, then add one UDP mapping per port from kFirstMappedPort
 * upward. Each gateway request goes through run_blocking with the search's request limit, and an
 * overrun becomes a "no answer within N ms" error like any other failure. Each failure logs one
 * line and yields nullopt, except a refused mapping after at least one success, which returns the
 * range mapped so far.
 */
#include "upnp/map_upnp_ports.h"

#include <cstdio>

#include "log_line.h"
#include "upnp/blocking_call.h"
#include "upnp/gateway.h"
#include "upnp/local_ipv4.h"

namespace vt::upnp {
namespace {

std::string optional_debug_text(std::optional<std::uint16_t> port) {
  // Prints in the form of an optional's debug text: "Some(40003)" or "None".
  return port ? fmt::format("Some({})", *port) : std::string("None");
}

Error no_answer_within(std::chrono::milliseconds limit) {
  return Error(fmt::format("Request error. no answer within {} ms", limit.count()));
}

}  // namespace

boost::asio::awaitable<std::optional<PortMapping>> map_upnp_ports(SearchOptions search) {
  Result<Gateway> gateway = co_await search_gateway(search);
  if (!gateway) {
    log_line(stdout, "[upnp] no UPnP gateway found, skipping port forwarding: {}", gateway.error());
    co_return std::nullopt;
  }

  // The callables are named: g++ 12 destroys temporaries inside a co_await expression twice.
  std::function<Result<boost::asio::ip::address>()> get_external_ip = [gw = *gateway] {
    return request_external_ip(gw);
  };
  auto external_ip = co_await run_blocking(std::move(get_external_ip), search.request_limit);
  // An empty optional from run_blocking means the request overran its limit.
  if (!external_ip)
    external_ip = Result<boost::asio::ip::address>(fail(no_answer_within(search.request_limit)));
  if (!*external_ip) {
    log_line(stdout, "[upnp] failed to get external IP, skipping port forwarding: {}",
               external_ip->error());
    co_return std::nullopt;
  }

  // The gateway's endpoint only steers the routing choice; nothing is sent to it.
  auto local_ip = local_ipv4_toward(gateway->address);
  if (!local_ip) {
    log_line(stdout, "[upnp] failed to determine local IP, skipping port forwarding");
    co_return std::nullopt;
  }

  std::optional<std::uint16_t> last_mapped;
  // The range stays contiguous. If the first five ports map and the sixth is refused, the loop
  // stops and the result covers those five.
  for (std::uint16_t port = kFirstMappedPort; port <= kLastMappedPort; ++port) {
    std::function<Status()> add_mapping = [gw = *gateway, port, client = *local_ip] {
      return request_udp_port_mapping(gw, port, client);
    };
    auto mapped = co_await run_blocking(std::move(add_mapping), search.request_limit);
    if (!mapped) mapped = Status(fail(no_answer_within(search.request_limit)));
    if (!*mapped) {
      log_line(stdout, "[upnp] failed to map port {}, stopping (mapped {}..={} so far): {}", port,
                 kFirstMappedPort, optional_debug_text(last_mapped), mapped->error());
      break;
    }
    last_mapped = port;
  }

  // A gateway that refused even the first port gives no mapping.
  if (!last_mapped) co_return std::nullopt;
  log_line(stdout, 
      "[upnp] mapped UDP {}..={} -> external IP {} (viewers on other networks can now connect P2P "
      "without a TURN relay)",
      kFirstMappedPort, *last_mapped, external_ip->value().to_string());
  co_return PortMapping{**external_ip, kFirstMappedPort, *last_mapped};
}

}  // namespace vt::upnp
