// The windowed entry of the host.
#pragma once

#include "error.h"
#include "host_config.h"
#include "platform/webview_shell.h"
#include "ui_shell/status_pump.h"

namespace vt::ui_shell {

// Opens the window and runs its event loop; the process ends (status 0) when the window closes.
// Returns only when the shell cannot be built: "failed to start GUI: {}".
Status run_gui(HostConfig config);

// The shell's command handler: every page call goes to handle_invoke with the managed state.
platform::ShellCommandHandler command_handler_for(SharedAppState state);

// The set-up hook: starts the status pump on the shell's own runtime, once, for the life of the
// process.
void setup_app(AppHandle app);

}  // namespace vt::ui_shell
