/*
 * Checks and stores the UDP port range and the one-to-one NAT addresses; a rejected range leaves
 * any earlier range in place.
 */
#include "webrtc/setting_engine.h"

namespace vt::webrtc {

Status SettingEngine::set_udp_port_range(std::uint16_t min, std::uint16_t max) {
  if (min == 0 || min > max) return fail(fmt::format("invalid UDP port range {}..{}", min, max));
  port_range_ = PortRange{min, max};
  return {};
}

void SettingEngine::set_nat_1to1_ips(std::vector<std::string> ips, CandidateType type) {
  nat_ips_ = std::move(ips);
  nat_type_ = type;
}

}  // namespace vt::webrtc
