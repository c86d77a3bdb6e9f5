#include "ui_shell/streaming_commands.h"

#include <algorithm>

#include "ui_shell/stream_worker.h"
#include "ui_shell/window_handle.h"

namespace vt::ui_shell {

namespace {

bool is_window_mode(std::string_view capture_mode) { return capture_mode == "window"; }

}  // namespace

DefaultsDto get_defaults(Guarded<AppState>& app) {
  auto state = app.lock_or_abort();
  DefaultsDto dto;
  dto.default_fps = state->config.fps;
  dto.default_bitrate_mbps = std::max<std::uint32_t>(state->config.bitrate_bps / 1'000'000, 1);
  dto.default_use_mesh = state->config.use_mesh;
  dto.default_public_host = state->config.public_host;
  return dto;
}

HostConfig run_config_from(const HostConfig& startup, const StartSettingsDto& settings) {
  HostConfig config = startup;
  config.window_hwnd.reset();
  if (is_window_mode(settings.capture_mode)) {
    if (settings.window_hwnd) config.window_hwnd = parse_window_handle(*settings.window_hwnd);
  } else {
    config.adapter_index = settings.adapter_index;
    config.output_index = settings.output_index;
  }
  config.fps = settings.fps;
  // Unsigned product as the page protocol defines it; the page only offers 1 to 50 Mbps.
  config.bitrate_bps = settings.bitrate_mbps * 1'000'000u;
  config.use_mesh = settings.use_mesh;
  config.public_host = settings.public_host;
  return config;
}

CommandStatus start_streaming(Guarded<AppState>& app, const StartSettingsDto& settings) {
  auto state = app.lock_or_abort();
  if (state->is_streaming()) return command_failure("already streaming");
  HostConfig config = run_config_from(state->config, settings);
  // A fresh set of shared objects instead of resetting the old ones in place: a stopped run that
  // has not reached its stop check yet keeps its own raised stop flag and its own status, so it
  // can neither run on nor write into this run's status.
  state->status = new_stream_status();
  state->stop_flag = new_stop_flag();
  state->pending_target = new_pending_target_slot();
  auto worker = start_stream_worker(state->runner, std::move(config), state->status,
                                    state->stop_flag, state->pending_target);
  if (!worker) return command_failure(worker.error().message());
  state->worker = std::move(*worker);
  state->stream_started = std::chrono::steady_clock::now();
  return {};
}

void stop_streaming(Guarded<AppState>& app) {
  auto state = app.lock_or_abort();
  state->stop_flag->store(true);
  state->worker.reset();
  state->stream_started.reset();
  auto status = state->status->lock();
  if (!status.abandoned()) status->running = false;
}

CommandStatus switch_capture_target(Guarded<AppState>& app, const SwitchTargetDto& target) {
  auto state = app.lock_or_abort();
  if (!state->is_streaming()) return command_failure("not currently streaming");
  CaptureTarget next = MonitorTarget{target.adapter_index, target.output_index};
  if (is_window_mode(target.capture_mode)) {
    if (!target.window_hwnd) return command_failure("no window selected");
    auto hwnd = parse_window_handle(*target.window_hwnd);
    if (!hwnd) return command_failure("invalid window handle");
    next = WindowTarget{*hwnd};
  }
  // The capture loop may hold this slot while it rebuilds its pipeline; waiting here is intended.
  *state->pending_target->lock_or_abort() = next;
  return {};
}

}  // namespace vt::ui_shell
