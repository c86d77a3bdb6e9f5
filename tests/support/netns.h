// Network namespaces made by a test and the veth links between them (run a process inside one with
// exec_argv). Names carry the test process's id, so tests running in parallel never collide; everything
// is removed by the destructors, also when a test fails.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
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

}  // namespace vt::test
