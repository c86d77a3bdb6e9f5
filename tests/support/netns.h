// Network namespaces made by a test, the veth links between them, and child processes run inside
// them. Names carry the test process's id, so tests running in parallel never collide; everything
// is removed by the destructors, also when a test fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_paths.h"

namespace vt::test {

class NetNamespace {
 public:
  // Creates "vt-<role>-<pid>-<n>" with its loopback up. Throws std::runtime_error on failure.
  explicit NetNamespace(std::string_view role);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // Runs a shell command inside the namespace.
  CommandOutput run(const std::string& shell_command) const;
  // argv that runs `argv` inside the namespace.
  std::vector<std::string> exec_argv(std::vector<std::string> argv) const;

 private:
  std::string name_;
};

// The two ends of a veth pair joining two namespaces.
struct VethLink {
  std::string a_interface;
  std::string b_interface;
};

// Joins `a` and `b` with a veth pair, gives each end its address ("10.78.0.1/24") and brings both
// up. Throws std::runtime_error on failure.
VethLink connect_namespaces(const NetNamespace& a, std::string_view a_address,
                            const NetNamespace& b, std::string_view b_address);

// A child process whose standard output and error are collected (continuously, by a thread of its
// own); it is ended (SIGTERM, then SIGKILL) and reaped by the destructor.
class ChildProcess {
 public:
  // Throws std::runtime_error when the process cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& extra_environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until `text` appears (true) or the time is up or the process ended (false).
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);
  // Reads output until the process ends or the time is up; true when it ended.
  bool wait_for_exit(std::chrono::milliseconds timeout);
  std::string output() const;
  int exit_status() const { return exit_status_; }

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
