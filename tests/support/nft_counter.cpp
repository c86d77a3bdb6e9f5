/*
 * Creates an nftables table of the caller's name in a namespace holding one named counter, one
 * accept-policy chain at the given hook and one UDP rule that bumps the counter; packets reads the
 * count back by running nft list and parsing its text. The destructor deletes the whole table,
 * taking the chain, rule and counter with it.
 */
#include "nft_counter.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace vt::test {

NftCounter::NftCounter(const NetworkNamespace& ns, std::string table, const std::string& hook,
                       const std::string& match)
    : ns_(ns), table_(std::move(table)) {
  // The inet family covers IPv4 and IPv6; {0} is reused for the table, and doubled braces come out
  // as literal braces for nft.
  ns_.run(fmt::format("nft 'add table inet {0}; add counter inet {0} seen; "
                      "add chain inet {0} watch {{ type filter hook {1} priority 0; policy accept; }}; "
                      "add rule inet {0} watch meta l4proto udp {2} counter name seen'",
                      table_, hook, match));
}

NftCounter::~NftCounter() { ns_.run("nft delete table inet " + table_); }

int NftCounter::packets() const {
  const std::string command = ns_.exec_prefix() + "nft list counter inet " + table_ + " seen";
  FILE* pipe = ::popen(command.c_str(), "r");
  // Returns -1 when nft cannot be started or its output has no "packets " field.
  if (!pipe) return -1;
  std::string out;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
  ::pclose(pipe);
  const auto at = out.find("packets ");
  // Skips the 8 characters of "packets " and reads the number that follows, e.g. "packets 12 bytes
  // 960" gives 12.
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 8);
}

}  // namespace vt::test
