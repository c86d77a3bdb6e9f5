#include "ui_shell/app_state.h"

namespace vt::ui_shell {

// The status lock is released in its own block before the worker's flag is read, so the two are
// never held together.
bool AppState::is_streaming() const {
  {
    auto lock = status->lock();
    if (!lock.abandoned() && lock->running) return true;
  }
  return worker && !worker->finished();
}

SharedAppState new_app_state(HostConfig config, StreamRunner runner) {
  auto state = std::make_shared<Guarded<AppState>>();
  auto lock = state->lock();
  lock->config = std::move(config);
  lock->runner = std::move(runner);
  return state;
}

}  // namespace vt::ui_shell
