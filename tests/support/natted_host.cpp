/*
 * Builds a three-namespace chain (host, router, outside) joined by two veth pairs, and makes the
 * router a masquerading NAT with a stateful forward filter. A helper starts a STUN-only server in
 * one namespace and polls the socket table until its UDP port is bound before handing back the
 * process.
 */
#include "natted_host.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "test_paths.h"

namespace vt::test {

NattedHost::NattedHost() {
  connect_with_veth(host, "10.88.0.2/24", router, "10.88.0.1/24");
  const VethLink uplink = connect_with_veth(router, "10.89.0.1/24", outside, "10.89.0.2/24");
  host.run("ip route add default via 10.88.0.1");
  // The outside namespace routes back through the router so it can answer the masqueraded address.
  outside.run("ip route add default via 10.89.0.1");  // Chromium gathers nothing without one
  router.run("sysctl -qw net.ipv4.ip_forward=1");
  router.run("nft add table ip nat");
  router.run("nft 'add chain ip nat post { type nat hook postrouting priority srcnat; }'");
  // Masquerade only what leaves through the router's uplink end, so host packets appear to come
  // from 10.89.0.1.
  router.run("nft add rule ip nat post oifname " + uplink.a_interface + " masquerade");
  router.run("nft add table ip filter");
  router.run("nft 'add chain ip filter through { type filter hook forward priority 0; policy accept; }'");
  // This accept rule comes before the drop below, so replies to connections the host opened still
  // pass inward.
  router.run("nft add rule ip filter through ct state established,related accept");
  // Anything new arriving from outside is dropped, which is what makes the NAT refuse unsolicited
  // traffic.
  router.run("nft add rule ip filter through iifname " + uplink.a_interface + " drop");
}

namespace {

// ss -Hnul lists bound UDP sockets numerically without a header; a plain substring search for
// "ip:port" is used.
bool listening_on_udp(const NetworkNamespace& ns, const std::string& endpoint) {
  return run_command(ns.exec_prefix() + "ss -Hnul").out.find(endpoint) != std::string::npos;
}

}  // namespace

std::unique_ptr<LoggedProcess> start_stun_server(const NetworkNamespace& ns, const std::string& ip) {
  const std::string endpoint = ip + ":3478";
  auto server = std::make_unique<LoggedProcess>(ns.exec_argv(
      {"turnserver", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L", ip, "-p", "3478", "--log-file", "stdout"}));
  // Polls up to 100 times, 50 ms apart, so roughly five seconds before giving up.
  for (int i = 0; i < 100 && !listening_on_udp(ns, endpoint); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!listening_on_udp(ns, endpoint)) throw std::runtime_error("no STUN server on " + endpoint + ": " + server->output());
  return server;
}

}  // namespace vt::test
