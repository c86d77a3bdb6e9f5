// Builds peer connections from a media engine, the enabled interceptors and the settings.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "error.h"
#include "webrtc/configuration.h"
#include "webrtc/interceptor_registry.h"
#include "webrtc/media_engine.h"
#include "webrtc/peer_connection.h"
#include "webrtc/setting_engine.h"

namespace vt::webrtc {

class Api {
 public:
  Api(MediaEngine engine, InterceptorRegistry registry, SettingEngine settings);

  // A new connection in state "new". Its state handler runs on `executor`. Fails when the media
  // engine holds no video codec.
  Result<std::shared_ptr<PeerConnection>> new_peer_connection(
      const Configuration& configuration, boost::asio::any_io_executor executor) const;

 private:
  MediaEngine engine_;
  InterceptorRegistry registry_;
  SettingEngine settings_;
};

}  // namespace vt::webrtc
