// The producer of a streaming run: captures the target at the configured frame rate, converts and
// encodes each frame and hands the access units to the encoded-sample channel, applying target
// switches, the fallback from duplication to window capture, a monitor's change of size (the
// pipeline is built anew for it), key-frame requests and the viewers' target bitrate on the way. A
// key frame owed while the screen stands still is made from the last picture again. Blocking; runs
// on one thread for the whole run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "capture/capture_pipeline.h"
#include "error.h"
#include "host_config.h"
#include "run_control.h"
#include "sample_channel.h"
#include "transport/encoder_steering.h"

namespace vt {

// Ends with success on the stop flag or when the sample writer is gone, with an error when
// capturing, converting, encoding or the fallback fails, or when no pipeline can be built for a
// monitor's new size within kSizeRebuildAttempts tries. A frame rate of 0 is refused at once.
Status run_capture_loop(const HostConfig& config, transport::EncoderSteering steering,
                        SampleSender sender, SharedStatus status, StopFlag stop, PendingTargetSlot pending);

// Failed builds for a monitor's new size, 100 ms apart, before the run ends with the last error.
inline constexpr std::uint32_t kSizeRebuildAttempts = 50;

// Replaceable parts of the loop's surroundings, for tests; empty members mean the real thing.
struct CaptureLoopSeams {
  capture::BackendFactory make_backend;                        // select_capture_backend
  std::function<std::chrono::steady_clock::time_point()> now;  // the monotonic clock
  std::optional<bool> debug_dump;                              // VT_DEBUG_DUMP set
  std::function<void(std::chrono::milliseconds)> sleep;        // std::this_thread::sleep_for
};

Status run_capture_loop(const HostConfig& config, transport::EncoderSteering steering,
                        SampleSender sender, SharedStatus status, StopFlag stop, PendingTargetSlot pending,
                        CaptureLoopSeams seams);

}  // namespace vt
