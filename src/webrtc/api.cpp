#include "webrtc/api.h"

#include <charconv>

#include "webrtc/peer_connection_core.h"

namespace vt::webrtc {
namespace {

// "stun:host", "stun:host:port", "stun:[v6]:port". libnice takes one STUN server: the first.
Result<std::optional<StunServer>> first_stun_server(const std::vector<IceServer>& servers) {
  std::optional<StunServer> chosen;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (url.rfind("stun:", 0) != 0) {
        return fail(fmt::format("ICE server URL \"{}\" is not supported (only stun: URLs)", url));
      }
      std::string_view rest(url);
      rest.remove_prefix(5);
      StunServer stun;
      std::string_view port_text;
      if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return fail(fmt::format("ICE server URL \"{}\" is malformed", url));
        stun.host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() == ':') port_text = rest.substr(1);
        else if (!rest.empty()) return fail(fmt::format("ICE server URL \"{}\" is malformed", url));
      } else {
        auto colon = rest.rfind(':');
        stun.host = rest.substr(0, colon);
        if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
      }
      if (stun.host.empty()) return fail(fmt::format("ICE server URL \"{}\" has no host", url));
      if (!port_text.empty() || url.back() == ':') {
        unsigned port = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
          return fail(fmt::format("ICE server URL \"{}\" has an invalid port", url));
        }
        stun.port = static_cast<std::uint16_t>(port);
      }
      if (!chosen) chosen = std::move(stun);
    }
  }
  return chosen;
}

}  // namespace

Api::Api(MediaEngine engine, InterceptorRegistry registry, SettingEngine settings)
    : engine_(std::move(engine)), registry_(registry), settings_(std::move(settings)) {}

Result<std::shared_ptr<PeerConnection>> Api::new_peer_connection(const Configuration& configuration,
                                                                 boost::asio::any_io_executor executor) const {
  if (engine_.video_codecs().empty()) return fail("the media engine has no video codec");
  auto stun = first_stun_server(configuration.ice_servers);
  if (!stun) return fail(stun.error());
  auto core = PeerConnectionCore::create(engine_, registry_, settings_, std::move(*stun), std::move(executor));
  if (!core) return fail(core.error());
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(*core)));
}

}  // namespace vt::webrtc
