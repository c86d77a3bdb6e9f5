/*
 * Lists capture targets and renders thumbnails for the window's pickers, turning each
 * capture-layer result into a CommandOutcome: a JSON payload on success, or a failure that carries
 * the lower layer's message. Monitor listing and both thumbnails have a failure path; window
 * listing has none here. Both thumbnail commands share data_url_or_failure, which wraps PNG bytes
 * as a data URL.
 */
#include "ui_shell/target_commands.h"

#include <utility>
#include <vector>

#include "capture/target_enumeration.h"
#include "capture/thumbnails.h"
#include "ui_shell/payloads.h"
#include "ui_shell/window_handle.h"
#include "ui_shell/window_target.h"

namespace vt::ui_shell {

namespace {

// A failed capture passes its error text through; otherwise the PNG bytes are moved into the data
// URL and the result is handed to to_json_string.
CommandOutcome data_url_or_failure(Result<std::vector<std::uint8_t>> png) {
  if (!png) return command_failure(png.error().message());
  return to_json_string(capture::png_data_url(std::move(*png)));
}

}  // namespace

CommandOutcome list_monitor_targets() {
  auto outputs = capture::enumerate_dxgi_outputs();
  if (!outputs) return command_failure(outputs.error().message());
  std::vector<MonitorTargetDto> targets;
  targets.reserve(outputs->size());
  // The names are moved out of the enumeration result, which is not read again.
  for (auto& output : *outputs)
    targets.push_back({output.adapter_index, std::move(output.adapter_name), output.output_index,
                       std::move(output.output_name)});
  return to_json(targets);
}

CommandOutcome list_window_targets() {
  std::vector<WindowTargetDto> targets;
  for (const auto& entry : capture::enumerate_windows())
    targets.push_back(window_target_from(entry));
  return to_json(targets);
}

CommandOutcome capture_monitor_thumbnail(std::uint32_t adapter_index, std::uint32_t output_index) {
  return data_url_or_failure(
      capture::monitor_thumbnail_gdi(adapter_index, output_index, kThumbnailMaxEdge));
}

CommandOutcome capture_window_thumbnail(std::string_view hwnd_text) {
  auto hwnd = parse_window_handle(hwnd_text);
  // The handle is checked before any capture call.
  if (!hwnd) return command_failure("invalid window handle");
  return data_url_or_failure(capture::window_icon_thumbnail(*hwnd, kThumbnailMaxEdge));
}

}  // namespace vt::ui_shell
