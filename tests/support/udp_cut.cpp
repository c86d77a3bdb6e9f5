#include "udp_cut.h"

#include <fmt/format.h>

namespace vt::test {

UdpCut::UdpCut(const NetworkNamespace& ns, const std::string& to_address) : ns_(ns) {
  ns_.run(fmt::format("nft 'add table inet udp_cut; "
                      "add chain inet udp_cut in {{ type filter hook input priority 0; policy accept; }}; "
                      "add rule inet udp_cut in ip daddr {} meta l4proto udp drop'",
                      to_address));
}

UdpCut::~UdpCut() { ns_.run("nft delete table inet udp_cut"); }

}  // namespace vt::test
