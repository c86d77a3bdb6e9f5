// What scripts/start.sh gives the host when it picks the arguments itself: direct mode at the
// address that other machines on the LAN can open, found from the routing table of a namespace
// made here. The script runs in a copy of its tree whose set-up, build and program are stand-ins;
// the program prints the arguments it was given, and so is the virtual X server.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>

#include <fmt/format.h>

#include "netns.h"
#include "test_paths.h"

namespace vt::test {
namespace {

class StartScriptTree {
 public:
  StartScriptTree() {
    char name[] = "/tmp/vt-start-XXXXXX";
    root_ = ::mkdtemp(name);
    must(fmt::format("mkdir {0}/scripts {0}/build && cp {1}/scripts/start.sh {1}/scripts/lan_address.sh {0}/scripts/ "
                     "&& echo 'exit 0' >{0}/scripts/setup.sh && echo 'exit 0' >{0}/scripts/build.sh "
                     "&& printf '#!/bin/sh\\necho \"$@\"\\n' >{0}/build/veltrasol && chmod +x {0}/build/veltrasol",
                     root_, source_dir()));
    // A real Xvfb started inside a network namespace cannot see the abstract sockets of the X
    // servers outside it, takes a display number they hold and replaces its socket file, cutting
    // other tests' programs off their X server. The stand-in only reports a display, as Xvfb does.
    must(fmt::format("mkdir {0}/bin && printf '%s\\n' '#!/bin/bash' "
                     "'while [ $# -gt 0 ]; do [ \"$1\" = -displayfd ] && fd=$2; shift; done' "
                     "'eval \"echo 99 >&$fd\"' 'exec sleep 60' >{0}/bin/Xvfb && chmod +x {0}/bin/Xvfb",
                     root_));
  }
  ~StartScriptTree() { run_command("rm -rf " + root_); }
  StartScriptTree(const StartScriptTree&) = delete;
  StartScriptTree& operator=(const StartScriptTree&) = delete;

  // The program's arguments when start.sh runs without a display inside `ns`.
  std::string program_arguments(const NetworkNamespace& ns, const std::string& arguments) const {
    const auto result =
        run_command(ns.exec_prefix() + "env -u DISPLAY PATH=" + root_ + "/bin:$PATH bash " + root_ +
                    "/scripts/start.sh " + arguments);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result.out;
  }

 private:
  static void must(const std::string& command) {
    const auto result = run_command(command);
    ASSERT_EQ(result.exit_status, 0) << command << "\n" << result.err;
  }
  std::string root_;
};

TEST(StartScript, ServesDirectModeAtTheDefaultRoutesAddressOrLoopbackWithoutOne) {
  using Setup = std::function<void(const NetworkNamespace& machine, const NetworkNamespace& router)>;
  const Setup lan = [](const NetworkNamespace& machine, const NetworkNamespace& router) {
    // The other interface comes first in the address list, so only the route tells them apart.
    machine.add_interface("10.79.5.5/24");
    connect_as_lan(machine, "10.79.0.1", router, "10.79.0.2");
  };
  struct Case {
    const char* what;
    Setup setup;  // `router` is the other end of the machine's link
    const char* arguments;
    const char* expected;
  };
  const Case cases[] = {
      {"loopback only", [](const NetworkNamespace&, const NetworkNamespace&) {}, "",
       "--headless --sfu direct --public-host 127.0.0.1\n"},
      {"an address but no default route",
       [](const NetworkNamespace& machine, const NetworkNamespace& router) {
         connect_with_veth(machine, "10.79.0.1/24", router, "10.79.0.2/24");
       },
       "", "--headless --sfu direct --public-host 127.0.0.1\n"},
      {"a LAN with a default route beside another interface", lan, "",
       "--headless --sfu direct --public-host 10.79.0.1\n"},
      {"a default route that names its source address",
       [](const NetworkNamespace& machine, const NetworkNamespace& router) {
         const VethLink link = connect_with_veth(machine, "10.79.0.1/24", router, "10.79.0.2/24");
         machine.run("ip addr add 10.79.0.9/24 dev " + link.a_interface);
         machine.run("ip route add default via 10.79.0.2 src 10.79.0.9");
       },
       "", "--headless --sfu direct --public-host 10.79.0.9\n"},
      {"arguments of the user's own", lan, "--sfu direct --port 9000", "--headless --sfu direct --port 9000\n"},
  };
  const StartScriptTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkNamespace machine("startsh");
    NetworkNamespace router("startrt");
    c.setup(machine, router);
    EXPECT_EQ(tree.program_arguments(machine, c.arguments), c.expected);
  }
}

}  // namespace
}  // namespace vt::test
