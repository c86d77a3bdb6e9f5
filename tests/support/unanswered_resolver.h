// Name resolution whose queries are never answered, for the calling thread and every thread it
// starts while the object lives: they get a mount namespace of their own in which
// /etc/resolv.conf names a server inside a network namespace of the test, where port 53 drops
// every packet. A lookup then waits out the resolver's time-outs, as with a dead DNS server.
#pragma once

#include <string>

#include "netns.h"

namespace vt::test {

class UnansweredResolver {
 public:
  // `nameserver` is an address of `ns`. Throws std::runtime_error when a step fails.
  UnansweredResolver(const NetworkNamespace& ns, const std::string& nameserver);
  // The calling thread goes back to its original mount namespace.
  ~UnansweredResolver();
  UnansweredResolver(const UnansweredResolver&) = delete;
  UnansweredResolver& operator=(const UnansweredResolver&) = delete;

 private:
  int original_fd_ = -1;
  std::string conf_path_;
};

}  // namespace vt::test
