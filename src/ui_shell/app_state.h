// The window's shared application state: the start-up settings, the current run's shared objects
// and the handle of the streaming worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "guarded.h"
#include "host_config.h"
#include "run_control.h"

namespace vt::ui_shell {

// The streaming run that each worker executes: run_stream in the program, a stand-in in tests.
using StreamRunner = std::function<boost::asio::awaitable<Status>(HostConfig, SharedStatus,
                                                                  StopFlag, PendingTargetSlot)>;

// A started worker thread. The thread itself is detached (nobody joins it); whether it has returned
// is read from a flag that the worker sets as its very last act.
class WorkerHandle {
 public:
  explicit WorkerHandle(std::shared_ptr<const std::atomic<bool>> finished)
      : finished_(std::move(finished)) {}
  bool finished() const { return finished_->load(); }

 private:
  std::shared_ptr<const std::atomic<bool>> finished_;
};

struct AppState {
  HostConfig config;
  std::optional<std::chrono::steady_clock::time_point> stream_started;
  // The current run's shared objects. Each accepted start gives its run a fresh set, so a stopped
  // run that is still winding down keeps its own (set) stop flag and writes only into its own
  // status, never into the next run's.
  SharedStatus status = new_stream_status();
  StopFlag stop_flag = new_stop_flag();
  PendingTargetSlot pending_target = new_pending_target_slot();
  std::optional<WorkerHandle> worker;
  StreamRunner runner;

  // A run is active while its status says running (ignored when that lock was abandoned) or while
  // its worker thread has not yet returned.
  bool is_streaming() const;
};

using SharedAppState = std::shared_ptr<Guarded<AppState>>;

SharedAppState new_app_state(HostConfig config, StreamRunner runner);

}  // namespace vt::ui_shell
