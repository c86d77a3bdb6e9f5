/*
 * Chooses between a headless run and the windowed shell from the command line, and turns a run's
 * result into an exit status. The headless path creates the run's shared status, stop flag and
 * target slot, starts a runtime, installs signal handling on its io_context and blocks until the
 * stream coroutine finishes.
 */
#include "program.h"

#include <cstdio>

#include "host_config.h"
#include "run_control.h"
#include "runtime.h"
#include "stop_on_signals.h"
#include "stream_run.h"
#include "ui_shell/gui.h"

namespace vt {

namespace {

// Linux timers are already fine-grained; the call site stays so that the start-up order reads as
// designed (timer resolution first).
void raise_timer_resolution() {}

Status run_headless(HostConfig config) {
  auto status = new_stream_status();
  auto stop = new_stop_flag();
  auto pending = new_pending_target_slot();
  auto runtime = Runtime::create();
  if (!runtime) return fail(runtime.error());
  // Lives until the function returns, so it is destroyed after shutdown has stopped the
  // io_context, as StopOnSignals requires.
  StopOnSignals signals((*runtime)->io(), stop);
  auto result = (*runtime)->block_on(
      run_stream(std::move(config), std::move(status), std::move(stop), std::move(pending)));
  (*runtime)->shutdown();
  return result;
}

}  // namespace

Status run_program(std::span<const std::string_view> args) {
  raise_timer_resolution();
  HostConfig config;
  read_command_line(config, args);
  // A requested debug dump also takes the headless path.
  if (config.headless || debug_dump_requested()) return run_headless(std::move(config));
  return ui_shell::run_gui(std::move(config));
}

int report_exit(const Status& result) {
  if (result) return 0;
  const std::string report = exit_report(result.error());
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace vt
