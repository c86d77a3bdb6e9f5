// The handle under which a viewer's video track is registered in the run's TransportState.
#pragma once

#include <memory>

namespace vt::webrtc {
class SampleTrack;
}

namespace vt::transport {

using ViewerTrack = std::shared_ptr<webrtc::SampleTrack>;

}  // namespace vt::transport
