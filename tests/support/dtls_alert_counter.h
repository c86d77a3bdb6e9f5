// A count of the DTLS alert records (content type 21) that leave a network namespace by UDP, kept
// by an nftables counter while the object lives. The host's DTLS sends no alert of its own but the
// close_notify that ends a connection, so the count tells how many connections the host closed
// towards their browsers.
#pragma once

#include "netns.h"
#include "nft_counter.h"

namespace vt::test {

class DtlsAlertCounter {
 public:
  explicit DtlsAlertCounter(const NetworkNamespace& ns) : counter_(ns, "dtls_alerts", "output", "@th,64,8 21") {}
  int packets() const { return counter_.packets(); }

 private:
  NftCounter counter_;
};

}  // namespace vt::test
