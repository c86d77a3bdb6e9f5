#include "netns.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

namespace vt::test {
namespace {

std::atomic<int> next_id{0};

void must(const CommandOutput& result, const std::string& what) {
  if (result.exit_status != 0)
    throw std::runtime_error(fmt::format("{} failed: {}{}", what, result.out, result.err));
}

void must_run(const std::string& command) { must(run_command(command), command); }

}  // namespace

NetNamespace::NetNamespace(std::string_view role)
    : name_(fmt::format("vt-{}-{}-{}", role, ::getpid(), next_id++)) {
  must_run("ip netns add " + name_);
  must_run("ip -n " + name_ + " link set lo up");
}

NetNamespace::~NetNamespace() { run_command("ip netns del " + name_); }

CommandOutput NetNamespace::run(const std::string& shell_command) const {
  return run_command("ip netns exec " + name_ + " sh -c '" + shell_command + "'");
}

std::vector<std::string> NetNamespace::exec_argv(std::vector<std::string> argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

VethLink connect_namespaces(const NetNamespace& a, std::string_view a_address,
                            const NetNamespace& b, std::string_view b_address) {
  // Interface names are limited to 15 characters; the pid keeps them apart across test programs.
  const int id = next_id++;
  VethLink link{fmt::format("vt{}x{}a", ::getpid(), id), fmt::format("vt{}x{}b", ::getpid(), id)};
  must_run(fmt::format("ip link add {} type veth peer name {}", link.a_interface, link.b_interface));
  must_run(fmt::format("ip link set {} netns {}", link.a_interface, a.name()));
  must_run(fmt::format("ip link set {} netns {}", link.b_interface, b.name()));
  must_run(fmt::format("ip -n {} addr add {} dev {}", a.name(), a_address, link.a_interface));
  must_run(fmt::format("ip -n {} addr add {} dev {}", b.name(), b_address, link.b_interface));
  must_run(fmt::format("ip -n {} link set {} up", a.name(), link.a_interface));
  must_run(fmt::format("ip -n {} link set {} up", b.name(), link.b_interface));
  return link;
}

}  // namespace vt::test
