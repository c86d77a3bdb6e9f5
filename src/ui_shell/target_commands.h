// The commands behind the window's pickers and copy buttons; none of them touches the application
// state or a run.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui_shell/command_outcome.h"

namespace vt::ui_shell {

// Longer side of every thumbnail the pickers show.
inline constexpr std::uint32_t kThumbnailMaxEdge = 240;

CommandOutcome list_monitor_targets();
CommandOutcome list_window_targets();
CommandOutcome capture_monitor_thumbnail(std::uint32_t adapter_index, std::uint32_t output_index);
// Fails with "invalid window handle" when the text is not a handle; the window is not touched.
CommandOutcome capture_window_thumbnail(std::string_view hwnd_text);
CommandStatus copy_to_clipboard(std::string_view text);

}  // namespace vt::ui_shell
