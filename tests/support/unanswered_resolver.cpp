#include "unanswered_resolver.h"

namespace vt::test {

UnansweredResolver::UnansweredResolver(const NetworkNamespace& ns, const std::string& nameserver) {
  ns.run("nft add table ip dns_drop");
  ns.run("nft 'add chain ip dns_drop in { type filter hook input priority 0; }'");
  ns.run("nft add rule ip dns_drop in udp dport 53 drop");
  ns.run("nft add rule ip dns_drop in tcp dport 53 drop");
  resolv_conf_.emplace("nameserver " + nameserver + "\n");
}

}  // namespace vt::test
