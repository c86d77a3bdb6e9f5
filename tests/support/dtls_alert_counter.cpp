/*
 * Creates an nftables table in the namespace with a named counter on the output hook, reads the
 * counter by parsing `nft list` output, and deletes the table on destruction.
 */
#include "dtls_alert_counter.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vt::test {

DtlsAlertCounter::DtlsAlertCounter(const NetworkNamespace& ns) : ns_(ns) {
  // @th,64,8 is the 8 bits at bit offset 64 of the transport header, the first byte after the
  // 8-byte UDP header, where a DTLS record keeps its content type. Policy accept leaves traffic
  // untouched.
  ns_.run(
      "nft 'add table inet dtls_alerts; "
      "add counter inet dtls_alerts sent; "
      "add chain inet dtls_alerts out { type filter hook output priority 0; policy accept; }; "
      "add rule inet dtls_alerts out meta l4proto udp @th,64,8 21 counter name sent'");
}

DtlsAlertCounter::~DtlsAlertCounter() { ns_.run("nft delete table inet dtls_alerts"); }

int DtlsAlertCounter::packets() const {
  const std::string command = ns_.exec_prefix() + "nft list counter inet dtls_alerts sent";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string out;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
  ::pclose(pipe);
  const auto at = out.find("packets ");
  // -1 when nft could not be run or printed no packets field; for example, "packets 3 bytes 120"
  // gives 3.
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 8);
}

}  // namespace vt::test
