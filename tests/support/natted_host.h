// A host behind a masquerading NAT, as at home: host (10.88.0.2) -- router (10.88.0.1 | 10.89.0.1,
// masquerade) -- outside (10.89.0.2). Like a home router, it lets in from outside only what
// answers traffic from inside. A STUN server outside sees the host as 10.89.0.1.
#pragma once

#include <memory>
#include <string>

#include "logged_process.h"
#include "netns.h"

namespace vt::test {

struct NattedHost {
  static constexpr const char* kHostIp = "10.88.0.2";
  static constexpr const char* kNatOutsideIp = "10.89.0.1";
  static constexpr const char* kOutsideIp = "10.89.0.2";

  NetworkNamespace host{"nat-host"};
  NetworkNamespace router{"nat-router"};
  NetworkNamespace outside{"nat-out"};
  NattedHost();
};

// A real STUN server (coturn as Debian ships it, STUN only) on `ip`:3478 inside `ns`, listening
// when this returns. Throws std::runtime_error with its output when it does not come up.
std::unique_ptr<LoggedProcess> start_stun_server(const NetworkNamespace& ns, const std::string& ip);

}  // namespace vt::test
