// The thread body of one streaming run started from the window.
#pragma once

#include "ui_shell/app_state.h"

namespace vt::ui_shell {

// Gives the run its own runtime, blocks on it until the run ends, writes a failure into the run's
// status and tears the runtime down, which cancels whatever tasks the run left behind.
void run_stream_worker(const StreamRunner& runner, HostConfig config, SharedStatus status,
                       StopFlag stop_flag, PendingTargetSlot pending_target);

// Starts run_stream_worker on a new detached thread. The handle's flag turns true once the body has
// returned and released everything it received.
Result<WorkerHandle> start_stream_worker(StreamRunner runner, HostConfig config,
                                         SharedStatus status, StopFlag stop_flag,
                                         PendingTargetSlot pending_target);

}  // namespace vt::ui_shell
