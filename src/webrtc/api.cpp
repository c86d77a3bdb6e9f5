/*
 * Checks that the media engine offers a video codec, then has PeerConnectionCore build the
 * connection's core from the engine, interceptors, settings and STUN server, and wraps that core
 * in a shared PeerConnection.
 */
#include "webrtc/api.h"

#include "webrtc/peer_connection_core.h"

namespace vt::webrtc {

Api::Api(MediaEngine engine, InterceptorRegistry registry, SettingEngine settings)
    : engine_(std::move(engine)), registry_(registry), settings_(std::move(settings)) {}

Result<std::shared_ptr<PeerConnection>> Api::new_peer_connection(const Configuration& configuration,
                                                                 boost::asio::any_io_executor executor) const {
  if (engine_.video_codecs().empty()) return fail("the media engine has no video codec");
  auto core = PeerConnectionCore::create(engine_, registry_, settings_, configuration.stun_server,
                                         std::move(executor));
  // A core that fails to build passes its error on as the result.
  if (!core) return fail(core.error());
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(*core)));
}

}  // namespace vt::webrtc
