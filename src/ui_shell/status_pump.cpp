/*
 * Builds the page's status snapshot and sends it on a timer. run_status_pump wakes every 500 ms
 * and calls collect_host_status, which takes the application lock, then the status lock inside it.
 * It copies the fields and adds the capture warning through capture_warning_applies. An abandoned
 * lock ends the pump, while a failed emit does not.
 */
#include "ui_shell/status_pump.h"

#include <cmath>
#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt::ui_shell {

using Clock = std::chrono::steady_clock;

const std::string_view kCaptureWarning =
    "Barely any frames are being captured. The capture target might just be static (moving it "
    "should recover). OpenGL/Vulkan titles in exclusive fullscreen can't reach full frame rate due "
    "to DXGI limitations \u2014 try borderless windowed mode, or switch streaming mode.";

bool capture_warning_applies(std::optional<Clock::time_point> stream_started, Clock::time_point now,
                             double measured_fps) {
  if (!stream_started) return false;
  // At exactly 5 s elapsed this still returns false, because the warning needs a strictly longer
  // gap.
  if (now - *stream_started <= std::chrono::seconds(5)) return false;
  return measured_fps < 5.0;  // false for NaN
}

HostStatusDto collect_host_status(Guarded<AppState>& app, Clock::time_point now) {
  // Holding the application lock for the whole snapshot makes stream_started and the copied status
  // fields come from one moment, and the status lock is always taken nested inside it.
  auto state = app.lock_or_abort();
  HostStatusDto dto;
  {
    auto status = state->status->lock_or_abort();
    dto.running = status->running;
    dto.room_code = status->room_code;
    dto.viewer_url = status->viewer_url;
    dto.measured_fps = status->measured_fps;
    dto.width = status->width;
    dto.height = status->height;
    dto.current_bitrate_bps = status->current_bitrate_bps;
    dto.port_forward = status->port_forward;
    dto.switch_error = status->switch_error;
    dto.error = status->error;
  }
  if (capture_warning_applies(state->stream_started, now, dto.measured_fps))
    dto.capture_warning = std::string(kCaptureWarning);
  return dto;
}

boost::asio::awaitable<void> run_status_pump(AppHandle app) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    // The timer is rearmed after each wake-up, so one cycle lasts 500 ms plus the time spent
    // collecting and emitting.
    timer.expires_after(std::chrono::milliseconds(500));
    co_await timer.async_wait(boost::asio::use_awaitable);
    HostStatusDto dto;
    try {
      dto = collect_host_status(*app.state, Clock::now());
    } catch (const AbandonedLockError&) {
      std::fputs("[ui] status updates stopped: the shared status lock was abandoned\n", stderr);
      co_return;
    }
    // A failed delivery is retried with a fresh snapshot in the next cycle.
    (void)app.emit("host-status", to_json(dto));
  }
}

}  // namespace vt::ui_shell
