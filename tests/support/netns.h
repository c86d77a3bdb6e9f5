// Network namespaces for tests that need a network of their own (ICE, STUN, UPnP): a namespace
// with a unique name, deleted in the destructor; veth pairs joining two namespaces; running a
// process or a thread's work inside one. A thread that enters a namespace keeps it, and so do
// sockets created and threads started while it is inside.
#pragma once

#include <string>
#include <vector>

namespace vt::test {

class NetworkNamespace {
 public:
  // "vt-<tag>-<pid>-<n>", IPv4 only, loopback up. Throws std::runtime_error when `ip netns add` fails.
  explicit NetworkNamespace(const std::string& tag);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& name() const { return name_; }
  // Prefix for a shell command to run inside: "ip netns exec <name> ".
  std::string exec_prefix() const { return "ip netns exec " + name_ + " "; }
  // argv that runs `argv` inside (for a process started directly, without a shell).
  std::vector<std::string> exec_argv(const std::vector<std::string>& argv) const;
  // Runs a shell command inside; throws with its output when it fails.
  void run(const std::string& command) const;
  // Adds a dummy interface with `cidr` (e.g. "10.78.0.1/24"), up.
  void add_dummy_interface(const std::string& cidr) const;
  // Adds an interface with `cidr`, up, where the kernel lacks the dummy driver: one end of a veth
  // pair whose other end stays in the namespace too. Can be called more than once.
  void add_interface(const std::string& cidr) const;

 private:
  std::string name_;
};

// The interface names of a veth pair, each in its own namespace.
struct VethLink {
  std::string a_interface;
  std::string b_interface;
};

// Joins two namespaces with a veth pair: `cidr_a` on a's end, `cidr_b` on b's end, both up.
VethLink connect_with_veth(const NetworkNamespace& a, const std::string& cidr_a,
                           const NetworkNamespace& b, const std::string& cidr_b);

// Joins two namespaces like two machines on one LAN: a veth pair with `ip_a`/24 and `ip_b`/24, and
// each side's default route through the other. Chromium gathers no host candidate at all in a
// namespace without a default route.
VethLink connect_as_lan(const NetworkNamespace& a, const std::string& ip_a, const NetworkNamespace& b,
                        const std::string& ip_b);

// Moves the calling thread into the namespace for its lifetime, and back on destruction.
class ScopedNamespaceEntry {
 public:
  explicit ScopedNamespaceEntry(const NetworkNamespace& ns);
  ~ScopedNamespaceEntry();
  ScopedNamespaceEntry(const ScopedNamespaceEntry&) = delete;
  ScopedNamespaceEntry& operator=(const ScopedNamespaceEntry&) = delete;

 private:
  int original_fd_ = -1;
};

}  // namespace vt::test
