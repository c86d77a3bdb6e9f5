// The connection-tracking table of a network namespace the test made: flushing it makes a NAT in
// that namespace map each flow anew, as a home router does after a restart or when its mappings
// time out.
#pragma once

#include "netns.h"

namespace vt::test {

// Deletes every IPv4 conntrack entry of `ns` (ctnetlink, as `conntrack -F` does). Throws
// std::runtime_error when the kernel refuses.
void flush_conntrack(const NetworkNamespace& ns);

}  // namespace vt::test
