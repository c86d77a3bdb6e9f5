// Name resolution configured by the test, for the calling thread and every thread it starts while
// the object lives: they get a mount namespace of their own in which /etc/resolv.conf holds the
// given text (e.g. "nameserver 10.79.0.1\n"), so the real resolver asks a server of the test's own.
#pragma once

#include <string>

namespace vt::test {

class ResolvConfOverride {
 public:
  // Throws std::runtime_error when a step fails.
  explicit ResolvConfOverride(const std::string& resolv_conf);
  // The calling thread goes back to its original mount namespace.
  ~ResolvConfOverride();
  ResolvConfOverride(const ResolvConfOverride&) = delete;
  ResolvConfOverride& operator=(const ResolvConfOverride&) = delete;

 private:
  int original_fd_ = -1;
  std::string conf_path_;
};

}  // namespace vt::test
