/*
 * Runs one streaming run on its own detached thread with its own runtime. start_stream_worker
 * spawns the thread and returns a handle that shares a finished flag with it. The thread calls
 * run_stream_worker, which blocks on the runner, records any failure in the shared status and
 * shuts the runtime down. Only after that does the thread set the flag.
 */
#include "ui_shell/stream_worker.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "runtime.h"

namespace vt::ui_shell {

namespace {

void write_error(const SharedStatus& status, std::string text, bool clear_running) {
  auto lock = status->lock();
  // When the status lock was abandoned, the error text is dropped without any report.
  if (lock.abandoned()) return;
  lock->error = std::move(text);
  if (clear_running) lock->running = false;
}

}  // namespace

void run_stream_worker(const StreamRunner& runner, HostConfig config, SharedStatus status,
                       StopFlag stop_flag, PendingTargetSlot pending_target) {
  auto runtime = Runtime::create();
  if (!runtime) {
    write_error(status,
                fmt::format("failed to create the asynchronous runtime: {}", runtime.error()),
                /*clear_running=*/false);
    return;
  }
  auto result = (*runtime)->block_on(
      runner(std::move(config), status, std::move(stop_flag), std::move(pending_target)));
  // Reported before the teardown so that the page can show it while the run's tasks wind down.
  if (!result) write_error(status, result.error().message(), /*clear_running=*/true);
  (*runtime)->shutdown();
}

Result<WorkerHandle> start_stream_worker(StreamRunner runner, HostConfig config,
                                         SharedStatus status, StopFlag stop_flag,
                                         PendingTargetSlot pending_target) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    // The lambda holds its own copies of the handles and of the finished flag, with config moved
    // in; mutable lets the body move them onward.
    std::thread thread([=, config = std::move(config)]() mutable {
      {
        // Everything the run holds is released inside this scope, before the flag says "ended".
        auto body_runner = std::move(runner);
        run_stream_worker(body_runner, std::move(config), std::move(status), std::move(stop_flag),
                          std::move(pending_target));
      }
      finished->store(true);
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return fail(Error(fmt::format("failed to start the streaming worker thread: {}", e.what())));
  }
  return WorkerHandle(finished);
}

}  // namespace vt::ui_shell
