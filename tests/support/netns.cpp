/*
 * Creates and deletes network namespaces through the ip command, wires them together with veth
 * pairs, and moves the calling thread in and out with setns. Every name the code invents
 * (namespace, interface) takes a number from one process-wide counter, so names stay distinct
 * within a run and, with the process id, across test processes. Commands go through run_command;
 * must and run throw with the command and its output when the exit status is non-zero.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "test_paths.h"

namespace vt::test {
namespace {

// Shared by namespace names and interface names; atomic so tests on several threads still get
// distinct numbers.
std::atomic<int> counter{0};

// Error text carries stderr then stdout so the failing tool's own message shows in the test log.
void must(const std::string& command) {
  auto out = run_command(command);
  if (out.exit_status != 0) {
    throw std::runtime_error("command failed: " + command + ": " + out.err + out.out);
  }
}

// E.g. process 4711 on its third name gives "4711-2".
std::string unique_suffix() { return std::to_string(::getpid()) + "-" + std::to_string(counter++); }

}  // namespace

NetworkNamespace::NetworkNamespace(const std::string& tag) : name_("vt-" + tag + "-" + unique_suffix()) {
  must("ip netns add " + name_);
  // If these steps throw, the destructor never runs, so the namespace is deleted here before
  // rethrowing.
  try {
    // The test hosts speak IPv4 only, so that what a browser or the host gathers does not depend
    // on whether an interface's IPv6 link-local address is still tentative when it starts.
    run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    run("ip link set lo up");
  } catch (...) {
    run_command("ip netns del " + name_);
    throw;
  }
}

// Ignores the exit status: a failed delete must not throw out of a destructor.
NetworkNamespace::~NetworkNamespace() { run_command("ip netns del " + name_); }

// Produces {"ip", "netns", "exec", name, argv...} for a direct spawn without a shell.
std::vector<std::string> NetworkNamespace::exec_argv(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

void NetworkNamespace::run(const std::string& command) const { must(exec_prefix() + command); }

// The interface name is fixed, so a second call in one namespace fails and throws.
void NetworkNamespace::add_dummy_interface(const std::string& cidr) const {
  run("ip link add vtdummy0 type dummy");
  run("ip addr add " + cidr + " dev vtdummy0");
  run("ip link set vtdummy0 up");
}

// The peer end gets the same name plus "p"; a veth end has no carrier until its peer is up, hence
// both are brought up.
void NetworkNamespace::add_interface(const std::string& cidr) const {
  const std::string end = "vtif" + std::to_string(counter++);
  run("ip link add " + end + " type veth peer name " + end + "p");
  run("ip addr add " + cidr + " dev " + end);
  run("ip link set " + end + "p up");
  run("ip link set " + end + " up");
}

// Each end is configured by running in its own namespace, because after creation the b end lives
// only in b.
VethLink connect_with_veth(const NetworkNamespace& a, const std::string& cidr_a,
                           const NetworkNamespace& b, const std::string& cidr_b) {
  // Created inside a, so the names never meet other tests' interfaces in the host namespace.
  const int n = counter++;
  // One counter value names both ends, e.g. n = 5 gives "vta5" and "vtb5".
  VethLink link{"vta" + std::to_string(n), "vtb" + std::to_string(n)};
  a.run("ip link add " + link.a_interface + " type veth peer name " + link.b_interface + " netns " +
        b.name());
  a.run("ip addr add " + cidr_a + " dev " + link.a_interface);
  a.run("ip link set " + link.a_interface + " up");
  b.run("ip addr add " + cidr_b + " dev " + link.b_interface);
  b.run("ip link set " + link.b_interface + " up");
  return link;
}

VethLink connect_as_lan(const NetworkNamespace& a, const std::string& ip_a, const NetworkNamespace& b,
                        const std::string& ip_b) {
  // Both ends get /24 addresses, so the two IPs must share a /24.
  VethLink link = connect_with_veth(a, ip_a + "/24", b, ip_b + "/24");
  a.run("ip route add default via " + ip_b);
  b.run("ip route add default via " + ip_a);
  return link;
}

// setns changes only the calling thread; other threads stay where they are.
ScopedNamespaceEntry::ScopedNamespaceEntry(const NetworkNamespace& ns) {
  // Opens a handle to the current namespace first so the destructor can return to it.
  original_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  // ip netns add keeps each named namespace as a file under this directory, which setns can be
  // given.
  const std::string path = "/var/run/netns/" + ns.name();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (original_fd_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot enter network namespace " + ns.name());
  }
  ::close(fd);
}

ScopedNamespaceEntry::~ScopedNamespaceEntry() {
  if (original_fd_ >= 0) {
    ::setns(original_fd_, CLONE_NEWNET);
    ::close(original_fd_);
  }
}

}  // namespace vt::test
