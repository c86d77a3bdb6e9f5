#include "transport/transport_state.h"

#include <algorithm>

#include "upnp/map_upnp_ports.h"

namespace vt::transport {

std::shared_ptr<TransportState> make_transport_state(std::vector<webrtc::IceServer> ice_servers,
                                                     std::uint32_t configured_bitrate,
                                                     std::optional<upnp::PortMapping> port_mapping,
                                                     std::shared_ptr<webrtc::StunServerLookup> stun_lookup) {
  auto state = std::make_shared<TransportState>();
  state->ice_servers = std::move(ice_servers);
  state->stun_lookup = std::move(stun_lookup);
  state->viewer_bitrates = std::make_shared<ViewerBitrates>();
  state->keyframe_request = std::make_shared<std::atomic<bool>>(false);
  state->lost_picture_request = std::make_shared<std::atomic<bool>>(false);
  state->target_bitrate = std::make_shared<std::atomic<std::uint32_t>>(configured_bitrate);
  state->max_bitrate = configured_bitrate;
  state->port_mapping = port_mapping;
  return state;
}

boost::asio::awaitable<std::shared_ptr<TransportState>> new_transport_state(
    std::vector<webrtc::IceServer> ice_servers, std::optional<webrtc::StunServer> stun_server,
    std::uint32_t configured_bitrate) {
  const auto deadline = std::chrono::steady_clock::now() + kStunLookupBound;
  std::shared_ptr<webrtc::StunServerLookup> lookup;
  if (stun_server) lookup = std::make_shared<webrtc::StunServerLookup>(*stun_server);
  // Awaited within the caller's task: the run's signalling starts only once the mapping is settled.
  std::optional<upnp::PortMapping> port_mapping = co_await upnp::map_upnp_ports();
  // The first viewers come right after the start: they should find the address if it can be had
  // in time, and a run that starts without it says so now.
  if (lookup) co_await lookup->address_by(deadline);
  co_return make_transport_state(std::move(ice_servers), configured_bitrate, port_mapping, std::move(lookup));
}

std::uint32_t min_bitrate_or(const std::unordered_map<std::string, std::uint32_t>& bitrates,
                             std::uint32_t max_bitrate) {
  if (bitrates.empty()) return max_bitrate;
  return std::ranges::min_element(bitrates, {}, [](const auto& entry) { return entry.second; })
      ->second;
}

}  // namespace vt::transport
