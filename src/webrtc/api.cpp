#include "webrtc/api.h"

namespace vt::webrtc {

Api::Api(MediaEngine engine, InterceptorRegistry registry, SettingEngine settings)
    : engine_(std::move(engine)), registry_(registry), settings_(std::move(settings)) {}

Result<std::shared_ptr<PeerConnection>> Api::new_peer_connection(const Configuration&,
                                                                 boost::asio::any_io_executor) const {
  return fail("not implemented");
}

}  // namespace vt::webrtc
