// The three small shared objects through which a streaming run is watched and steered from outside:
// the live StreamStatus, the stop flag and the pending-target slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "guarded.h"

namespace vt {

struct MonitorTarget {
  std::uint32_t adapter_index = 0;
  std::uint32_t output_index = 0;
  bool operator==(const MonitorTarget&) const = default;
};
struct WindowTarget {
  std::int64_t hwnd = 0;
  bool operator==(const WindowTarget&) const = default;
};
// What a pipeline captures: a monitor (tag 0) or a window (tag 1).
using CaptureTarget = std::variant<MonitorTarget, WindowTarget>;

struct StreamStatus {
  bool running = false;
  std::string room_code;
  std::string viewer_url;
  double measured_fps = 0.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t current_bitrate_bps = 0;
  std::optional<std::string> port_forward;
  std::optional<std::string> switch_error;
  std::optional<std::string> error;
};

using SharedStatus = std::shared_ptr<Guarded<StreamStatus>>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;
// A one-place mailbox: the last target put in wins; the capture loop takes it out.
using PendingTargetSlot = std::shared_ptr<Guarded<std::optional<CaptureTarget>>>;

SharedStatus new_stream_status();
StopFlag new_stop_flag();
PendingTargetSlot new_pending_target_slot();

}  // namespace vt
