/*
 * Factories for the run's shared objects. Each starts empty, and the stop flag starts false.
 */
#include "run_control.h"

namespace vt {

SharedStatus new_stream_status() { return std::make_shared<Guarded<StreamStatus>>(); }
StopFlag new_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }
PendingTargetSlot new_pending_target_slot() {
  return std::make_shared<Guarded<std::optional<CaptureTarget>>>();
}

}  // namespace vt
