// A child process for test fixtures (X servers, window managers): started with a parent-death
// signal so that it never outlives a crashed test, and ended with SIGTERM, then SIGKILL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vt::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv[0] (looked up in PATH) with the given extra environment entries ("NAME=value").
  // `keep_fd` stays open in the child (e.g. Xvfb's -displayfd); its output goes to /dev/null.
  // Throws std::runtime_error when it cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
               int keep_fd = -1);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Whether the process has ended (it is reaped then); never waits.
  bool exited();
  // Sends SIGTERM, waits up to `grace` for the exit, then SIGKILLs and reaps.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t pid_ = -1;
};

}  // namespace vt::test
