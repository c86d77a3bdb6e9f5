// A range of local UDP ports that candidates are restricted to.
#pragma once

#include <cstdint>

namespace vt::webrtc {

struct PortRange {
  std::uint16_t min = 0;
  std::uint16_t max = 0;
};

}  // namespace vt::webrtc
