// A child process (a daemon inside a namespace, a re-executed test program) whose output the test
// reads and waits for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vt::test {

// A child process whose standard output and error are collected (continuously, by a thread of its
// own, so that a chatty daemon never blocks on a full pipe) and can be waited for; it is ended
// (SIGTERM, then SIGKILL) and reaped by the destructor.
class LoggedProcess {
 public:
  // Throws std::runtime_error when the process cannot be started.
  explicit LoggedProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& extra_environment = {});
  ~LoggedProcess();
  LoggedProcess(const LoggedProcess&) = delete;
  LoggedProcess& operator=(const LoggedProcess&) = delete;

  // Reads output until `text` appears (true) or the time is up or the process ended (false).
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);
  // Reads output until `done(output so far)` holds (true) or the time is up or the process ended.
  bool wait_for_output_where(const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds timeout);
  // Reads output until the process ends or the time is up; true when it ended.
  bool wait_for_exit(std::chrono::milliseconds timeout);
  std::string output() const;
  int exit_status() const { return exit_status_; }
  // The child's process id (for reading /proc/<pid>); the program's own when argv execs it.
  pid_t pid() const { return pid_; }

 private:
  void read_output();
  pid_t pid_ = -1;
  int output_fd_ = -1;
  bool exited_ = false;
  int exit_status_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool output_closed_ = false;
  std::string output_;
};

}  // namespace vt::test
