// What scripts/start.sh does without a display: the arguments it gives the host when it picks them
// itself (direct mode at the address that other machines on the LAN can open, found from the
// routing table of a namespace made here), the step it names when one fails, and the order in
// which a SIGTERM ends the host and then its virtual X server. The script runs in a copy of its
// tree whose set-up and build are stand-ins; so are the program, which prints the arguments it was
// given, and the virtual X server, except where the real program ends on a real X server.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "logged_process.h"
#include "netns.h"
#include "test_paths.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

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
    // other tests' programs off their X server. The stand-in only reports a display, as Xvfb does,
    // and leaves its process id where the test looks whether it is still there.
    write_x_server("exec sleep 60", "99");
  }
  ~StartScriptTree() { run_command("rm -rf " + root_); }
  StartScriptTree(const StartScriptTree&) = delete;
  StartScriptTree& operator=(const StartScriptTree&) = delete;

  const std::string& root() const { return root_; }

  // Replaces a file of the tree (a script of `text`), or removes it.
  void write(const std::string& path, const std::string& text) const {
    std::ofstream(root_ + "/" + path) << text;
  }
  void remove(const std::string& path) const { must("rm " + root_ + "/" + path); }

  // The built program, on a real Xvfb whose lock and socket files lie in a /tmp of its own: only
  // its abstract socket, which belongs to the namespace, is seen, and no other X server's files.
  void use_real_program_and_x_server() const {
    must(fmt::format("ln -sf {} {}/build/veltrasol", program_path(), root_));
    write_x_server("exec unshare -m sh -c 'mount -t tmpfs tmpfs /tmp && exec /usr/bin/Xvfb \"$@\"' Xvfb \"$@\"", "");
  }

  // A folder of every command on the usual PATH except `left_out`, to stand for the PATH of a
  // machine without them.
  std::string path_without(const std::vector<std::string>& left_out) const {
    const std::string dir = root_ + "/path-" + std::to_string(paths_++);
    std::string remove;
    for (const auto& name : left_out) remove += " " + dir + "/" + name;
    // ln keeps the first of two commands of one name, as PATH's order does, and complains of the other.
    must(fmt::format("mkdir {0} && {{ ln -s /usr/local/bin/* /usr/bin/* /usr/sbin/* {0}/ 2>/dev/null; rm -f{1}; }}",
                     dir, remove));
    return dir;
  }

  // start.sh run without a display inside `ns`, with `path` after the stand-ins' folder.
  CommandOutput run(const NetworkNamespace& ns, const std::string& arguments,
                    const std::string& path = "$PATH") const {
    return run_command(ns.exec_prefix() + "env -u DISPLAY PATH=" + root_ + "/bin:" + path + " bash " + root_ +
                       "/scripts/start.sh " + arguments);
  }

  // The program's arguments when start.sh runs without a display inside `ns`.
  std::string program_arguments(const NetworkNamespace& ns, const std::string& arguments) const {
    const auto result = run(ns, arguments);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result.out;
  }

  // Whether the virtual X server that start.sh started is still there (a zombie counts as gone).
  bool x_server_left() const {
    std::ifstream file(root_ + "/xvfb.pid");
    pid_t pid = 0;
    if (!(file >> pid) || pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto state_at = line.rfind(')');
    return state_at != std::string::npos && line.size() > state_at + 2 && line[state_at + 2] != 'Z';
  }

 private:
  // bin/Xvfb: records its process id, reports `display` on its -displayfd (unless empty), then
  // runs `rest`.
  void write_x_server(const std::string& rest, const std::string& display) const {
    must("mkdir -p " + root_ + "/bin");
    std::string script = "#!/bin/bash\necho $$ >" + root_ + "/xvfb.pid\n";
    if (!display.empty()) {
      script += "while [ $# -gt 0 ]; do [ \"$1\" = -displayfd ] && fd=$2; shift; done\n"
                "eval \"echo " + display + " >&$fd\"\n";
    }
    write("bin/Xvfb", script + rest + "\n");
    must("chmod +x " + root_ + "/bin/Xvfb");
  }
  static void must(const std::string& command) {
    const auto result = run_command(command);
    ASSERT_EQ(result.exit_status, 0) << command << "\n" << result.err;
  }
  std::string root_;
  mutable int paths_ = 0;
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

// A step that fails ends the script with its status and a line that names the step and the reason,
// without leaving the virtual X server behind; the program does not run after a failed step.
TEST(StartScript, AFailingStepIsNamedWithItsReason) {
  struct Case {
    const char* what;
    std::function<std::string(const StartScriptTree&)> break_it;  // gives the PATH to run with
    int status;
    std::vector<std::string> told;  // on standard error
  };
  const Case cases[] = {
      {"the set-up fails",
       [](const StartScriptTree& tree) {
         tree.write("scripts/setup.sh", "exit 100");
         return std::string("$PATH");
       },
       100,
       {"start.sh: installing the host's packages (scripts/setup.sh --host) failed (exit status 100)"}},
      {"the build fails",
       [](const StartScriptTree& tree) {
         tree.write("scripts/build.sh", "exit 2");
         return std::string("$PATH");
       },
       2,
       {"start.sh: building the host (scripts/build.sh --host) failed (exit status 2)"}},
      {"a machine without the virtual X server",
       [](const StartScriptTree& tree) {
         tree.remove("bin/Xvfb");
         return tree.path_without({"Xvfb"});
       },
       127,
       {"start.sh: starting the virtual X server failed (exit status 127): the command \"Xvfb\" is missing "
        "(Debian package xvfb"}},
      {"a machine without ip",
       [](const StartScriptTree& tree) { return tree.path_without({"ip"}); },
       127,
       {"lan_address.sh: the command \"ip\" is missing (Debian package iproute2)",
        "start.sh: finding the machine's LAN address (scripts/lan_address.sh) failed (exit status 127)"}},
      {"the program fails",
       [](const StartScriptTree& tree) {
         tree.write("build/veltrasol", "#!/bin/sh\necho 'Error: the port is taken' >&2\nexit 3\n");
         return std::string("$PATH");
       },
       3,
       {"Error: the port is taken\nstart.sh: the host (build/veltrasol) ended with exit status 3; its own report "
        "is above"}},
  };
  NetworkNamespace machine("startfail");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StartScriptTree tree;
    const std::string path = c.break_it(tree);
    const auto result = tree.run(machine, "", path);
    EXPECT_EQ(result.exit_status, c.status) << result.err;
    for (const auto& line : c.told) EXPECT_NE(result.err.find(line), std::string::npos) << line << "\n" << result.err;
    EXPECT_EQ(result.out, "") << "the program ran";
    EXPECT_FALSE(tree.x_server_left());
  }
}

// What a service manager sends to start.sh alone: the real program ends as after the window's Stop,
// on its X server, which start.sh stops only then; the script's status is the program's.
TEST(StartScript, SigtermEndsTheProgramInOrderAndThenItsXServer) {
  NetworkNamespace machine("startterm");
  const StartScriptTree tree;
  tree.use_real_program_and_x_server();
  LoggedProcess script(machine.exec_argv({"env", "-u", "DISPLAY", "PATH=" + tree.root() + "/bin:" + ::getenv("PATH"),
                                          "bash", tree.root() + "/scripts/start.sh", "--sfu", "direct",
                                          "--public-host", "127.0.0.1"}));
  ASSERT_TRUE(script.wait_for_output("in a browser on the same LAN", 60s)) << script.output();
  ASSERT_TRUE(tree.x_server_left());
  std::this_thread::sleep_for(1s);  // the capture loop runs
  ASSERT_EQ(::kill(script.pid(), SIGTERM), 0);
  ASSERT_TRUE(script.wait_for_exit(30s)) << script.output();
  EXPECT_EQ(script.exit_status(), 0) << script.output();
  EXPECT_NE(script.output().find("[capture] stop requested, ending stream"), std::string::npos) << script.output();
  EXPECT_FALSE(tree.x_server_left());
}

}  // namespace
}  // namespace vt::test
