// An nftables counter of the UDP datagrams that match a rule at one hook of a network namespace,
// kept while the object lives (in a table of its own, named by the caller).
#pragma once

#include <string>

#include "netns.h"

namespace vt::test {

class NftCounter {
 public:
  // `hook` is "input" or "output"; `match` is the rule's match after "meta l4proto udp", e.g.
  // "ip daddr 10.77.0.9 @th,64,8 20-63" (DTLS records to one address).
  NftCounter(const NetworkNamespace& ns, std::string table, const std::string& hook, const std::string& match);
  ~NftCounter();
  NftCounter(const NftCounter&) = delete;
  NftCounter& operator=(const NftCounter&) = delete;
  int packets() const;

 private:
  const NetworkNamespace& ns_;
  std::string table_;
};

}  // namespace vt::test
