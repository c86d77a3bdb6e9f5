// Builds the capture back-end for a target: windows always through the window-capture back-end,
// monitors through desktop duplication or window capture as the kind says (Auto: duplication,
// falling back to window capture when it cannot be set up).
#pragma once

#include <atomic>
#include <memory>

#include "capture/capture_backend.h"
#include "error.h"
#include "host_config.h"
#include "run_control.h"

namespace vt::capture {

// `stop`, when given, is watched by the back-end while it waits to re-create a lost duplication:
// once it is true, the waiting acquire_frame returns NoNewFrame at once (pass the run's stop flag).
Result<std::unique_ptr<CaptureBackend>> select_capture_backend(
    const CaptureTarget& target, CaptureBackendKind kind, const std::atomic<bool>* stop = nullptr);

}  // namespace vt::capture
