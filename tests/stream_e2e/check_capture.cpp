/*
 * Watches UDP in the host namespace on a background thread and keeps the newest datagram from one
 * address to another whose payload passes binding_request, which reads big-endian fields from the
 * STUN header and, when nominating, walks the attributes. latest() copies that datagram out under
 * the same mutex the thread writes under, and stays empty until one is seen.
 */
#include "check_capture.h"

namespace vt::test {
namespace {

std::uint16_t u16_at(const std::vector<std::uint8_t>& m, std::size_t at) {
  // Reads two bytes big-endian; the caller must make sure `at + 1` is inside `m`.
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

}  // namespace

bool binding_request(const std::vector<std::uint8_t>& m, bool nominating) {
  if (m.size() < 20 || u16_at(m, 0) != 0x0001 || u16_at(m, 4) != 0x2112 || u16_at(m, 6) != 0xa442) return false;
  if (!nominating) return true;
  const std::size_t end = 20 + u16_at(m, 2);
  if (end > m.size()) return false;
  // Each step skips a 4-byte attribute header plus its value padded to a multiple of 4: a length
  // of 5 moves 4 + 8 = 12 bytes on. The loop stops before any header that would cross the declared
  // end.
  for (std::size_t at = 20; at + 4 <= end; at += 4 + ((u16_at(m, at + 2) + 3u) & ~3u)) {
    if (u16_at(m, at) == 0x0025) return true;
  }
  return false;
}

CheckCapture::CheckCapture(const NetworkNamespace& host_ns, std::string from_ip, std::string to_ip, bool nominating)
    : sniffer_(host_ns) {
  thread_ = std::jthread([this, from_ip = std::move(from_ip), to_ip = std::move(to_ip), nominating](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The 100 ms wait lets the loop see a stop request soon after one is made.
      auto seen = sniffer_.next(std::chrono::milliseconds(100));
      if (!seen || seen->from.ip != from_ip || seen->to.ip != to_ip) continue;
      if (!binding_request(seen->payload, nominating)) continue;
      std::lock_guard lock(mutex_);
      latest_ = std::move(*seen);
    }
  });
}

std::optional<SniffedDatagram> CheckCapture::latest() {
  std::lock_guard lock(mutex_);
  return latest_;
}

}  // namespace vt::test
