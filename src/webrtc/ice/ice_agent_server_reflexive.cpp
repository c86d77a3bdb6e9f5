// The server-reflexive part of the ICE agent: discovery on the host candidates' ports, and the
// candidates it learns.
#include <sys/socket.h>

#include <algorithm>

#include "webrtc/ice/candidate_line.h"
#include "webrtc/ice/ice_agent.h"

namespace vt::webrtc {
void IceAgent::discover_server_reflexive(const ServerReflexiveDiscovery::Endpoint& server) {
  std::vector<ServerReflexiveDiscovery::Endpoint> bases;
  for (const auto& c : local_candidates()) {
    if (c.host && c.address.find(':') == std::string::npos) bases.push_back({c.address, c.port});
  }
  share_host_ports(true);
  reflexive_discovery_ = ServerReflexiveDiscovery::start(
      context_, server, bases, [this](const std::vector<ServerReflexiveDiscovery::Learned>& learned) {
        on_server_reflexive(learned);
      });
}

// The discovery's sockets share the host candidates' addresses and ports, which needs
// SO_REUSEADDR on libnice's sockets as well, for as long as the discovery runs.
void IceAgent::share_host_ports(bool shared) {
  GPtrArray* sockets = nice_agent_get_sockets(agent_, stream_, kComponent);
  if (!sockets) return;
  const int value = shared ? 1 : 0;
  for (guint i = 0; i < sockets->len; ++i) {
    auto* socket = static_cast<GSocket*>(g_ptr_array_index(sockets, i));
    ::setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_REUSEADDR, &value, sizeof value);
  }
  g_ptr_array_unref(sockets);
}

void IceAgent::on_server_reflexive(const std::vector<ServerReflexiveDiscovery::Learned>& learned) {
  share_host_ports(false);
  for (const auto& l : learned) {
    // Without a NAT in between the server sees the host candidate itself: nothing to add.
    if (l.reflexive.ip == l.base.ip && l.reflexive.port == l.base.port) continue;
    const bool known = std::any_of(reflexive_candidates_.begin(), reflexive_candidates_.end(), [&](auto& c) {
      return c.address == l.reflexive.ip && c.port == l.reflexive.port;
    });
    if (known) continue;
    const int index = static_cast<int>(reflexive_candidates_.size());
    reflexive_candidates_.push_back(
        {server_reflexive_candidate_line("stun", index, l.reflexive.ip, l.reflexive.port, l.base.ip, l.base.port),
         false, l.reflexive.ip, l.reflexive.port});
  }
  reflexive_pending_ = false;
  report_gathering_done_when_complete();
}

}  // namespace vt::webrtc
