// Drops every UDP datagram to one address of a network namespace while the object lives, as a
// broken downlink would; what that address sends, and what goes to other addresses, passes.
#pragma once

#include <string>

#include "netns.h"

namespace vt::test {

class UdpCut {
 public:
  UdpCut(const NetworkNamespace& ns, const std::string& to_address);
  ~UdpCut();
  UdpCut(const UdpCut&) = delete;
  UdpCut& operator=(const UdpCut&) = delete;

 private:
  const NetworkNamespace& ns_;
};

}  // namespace vt::test
