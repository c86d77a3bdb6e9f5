// Name resolution whose queries are never answered, for the calling thread and every thread it
// starts while the object lives: /etc/resolv.conf names a server inside a network namespace of the
// test (resolv_conf_override.h), where port 53 drops every packet. A lookup then waits out the
// resolver's time-outs, as with a dead DNS server.
#pragma once

#include <optional>
#include <string>

#include "netns.h"
#include "resolv_conf_override.h"

namespace vt::test {

class UnansweredResolver {
 public:
  // `nameserver` is an address of `ns`. Throws std::runtime_error when a step fails.
  UnansweredResolver(const NetworkNamespace& ns, const std::string& nameserver);

 private:
  std::optional<ResolvConfOverride> resolv_conf_;
};

}  // namespace vt::test
