// The task that tells the page how the run is going: one "host-status" event every 500 ms.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "ui_shell/app_state.h"
#include "ui_shell/payloads.h"

namespace vt::ui_shell {

extern const std::string_view kCaptureWarning;

// Delivers one event with its JSON payload to the page.
using EventEmitter = std::function<Status(std::string_view event, std::string payload_json)>;

// What the pump needs of the application: its state and its event channel.
struct AppHandle {
  SharedAppState state;
  EventEmitter emit;
};

// The low-frame-rate warning: more than 5 s since the start and fewer than 5.0 frames per second
// (NaN never warns).
bool capture_warning_applies(std::optional<std::chrono::steady_clock::time_point> stream_started,
                             std::chrono::steady_clock::time_point now, double measured_fps);

// One consistent snapshot of the run's status, with the warning decided at `now`. Throws
// AbandonedLockError when either lock was abandoned.
HostStatusDto collect_host_status(Guarded<AppState>& app, std::chrono::steady_clock::time_point now);

// Never completes, except after an abandoned lock (with a diagnostic on standard error).
boost::asio::awaitable<void> run_status_pump(AppHandle app);

}  // namespace vt::ui_shell
