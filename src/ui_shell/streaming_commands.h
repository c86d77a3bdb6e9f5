// The four commands that connect the window to the streaming run. Each locks the application state
// for its whole body; an abandoned application-state lock aborts the command (AbandonedLockError).
#pragma once

#include "host_config.h"
#include "ui_shell/app_state.h"
#include "ui_shell/command_outcome.h"
#include "ui_shell/payloads.h"

namespace vt::ui_shell {

DefaultsDto get_defaults(Guarded<AppState>& app);

// The start-up settings with the page's choices applied. Only "window" (exactly) selects a window;
// an absent or unreadable handle then leaves the start-up monitor in place.
HostConfig run_config_from(const HostConfig& startup, const StartSettingsDto& settings);

// Fails with "already streaming" while a run is active.
CommandStatus start_streaming(Guarded<AppState>& app, const StartSettingsDto& settings);

// Never fails; does not wait for the run to end.
void stop_streaming(Guarded<AppState>& app);

// Fails with "not currently streaming", "no window selected" or "invalid window handle".
CommandStatus switch_capture_target(Guarded<AppState>& app, const SwitchTargetDto& target);

}  // namespace vt::ui_shell
