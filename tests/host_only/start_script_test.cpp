// What scripts/start.sh does without a display: the arguments it gives the host when it picks them
// itself (direct mode at the address that other machines on the LAN can open, found from the
// routing table of a namespace made here), the step it names when one fails, and the order in
// which a SIGTERM ends the host and then its virtual X server. The script runs in a copy of its
// tree whose set-up and build are stand-ins; so are the program, which prints the arguments it was
// given, and the virtual X server, except where the real program ends on a real X server.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "logged_process.h"
#include "netns.h"
#include "test_paths.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

// Whether the process is still there (a zombie counts as gone).
bool process_left(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto state_at = line.rfind(')');
  return state_at != std::string::npos && line.size() > state_at + 2 && line[state_at + 2] != 'Z';
}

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
  ~StartScriptTree() {
    if (taken_port_fd_ >= 0) ::close(taken_port_fd_);
    run_command("rm -rf " + root_);
  }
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

  // Takes TCP `port` on all IPv4 interfaces of `ns` (listening) for the tree's lifetime.
  void take_port(const NetworkNamespace& ns, std::uint16_t port) {
    const ScopedNamespaceEntry inside(ns);
    taken_port_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(taken_port_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken_port_fd_, 1), 0);
  }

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

  // The process id of the virtual X server that start.sh started (0 before it started).
  pid_t x_server_pid() const {
    std::ifstream file(root_ + "/xvfb.pid");
    pid_t pid = 0;
    file >> pid;
    return pid;
  }
  bool x_server_left() const { return process_left(x_server_pid()); }

 private:
  static void must(const std::string& command) {
    const auto result = run_command(command);
    ASSERT_EQ(result.exit_status, 0) << command << "\n" << result.err;
  }
  std::string root_;
  mutable int paths_ = 0;
  int taken_port_fd_ = -1;
};

// start.sh with the real program serving in direct mode at 127.0.0.1 inside `machine`, once its
// capture loop runs.
std::unique_ptr<LoggedProcess> start_serving(const NetworkNamespace& machine, const StartScriptTree& tree) {
  auto script = std::make_unique<LoggedProcess>(
      machine.exec_argv({"env", "-u", "DISPLAY", "PATH=" + tree.root() + "/bin:" + ::getenv("PATH"), "bash",
                         tree.root() + "/scripts/start.sh", "--sfu", "direct", "--public-host", "127.0.0.1"}));
  EXPECT_TRUE(script->wait_for_output("in a browser on the same LAN", 60s)) << script->output();
  EXPECT_TRUE(tree.x_server_left());
  std::this_thread::sleep_for(1s);  // the capture loop runs
  return script;
}

// The host that start.sh started (its child running the program), or 0.
pid_t host_of(pid_t script) {
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", script));
  for (pid_t child = 0; children >> child;) {
    std::ifstream comm(fmt::format("/proc/{}/comm", child));
    std::string name;
    if (std::getline(comm, name) && name == "veltrasol") return child;
  }
  return 0;
}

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
    // Gives the PATH to run with; `machine` is where start.sh runs.
    std::function<std::string(StartScriptTree&, const NetworkNamespace& machine)> break_it;
    int status;
    std::vector<std::string> told;  // on standard error
    bool program_prints = false;    // the real program, which writes its progress on standard output
  };
  const Case cases[] = {
      {"the set-up fails",
       [](StartScriptTree& tree, const NetworkNamespace&) {
         tree.write("scripts/setup.sh", "exit 100");
         return std::string("$PATH");
       },
       100,
       {"start.sh: installing the host's packages (scripts/setup.sh --host) failed (exit status 100)"}},
      {"the build fails",
       [](StartScriptTree& tree, const NetworkNamespace&) {
         tree.write("scripts/build.sh", "exit 2");
         return std::string("$PATH");
       },
       2,
       {"start.sh: building the host (scripts/build.sh --host) failed (exit status 2)"}},
      {"a machine without the virtual X server",
       [](StartScriptTree& tree, const NetworkNamespace&) {
         tree.remove("bin/Xvfb");
         return tree.path_without({"Xvfb"});
       },
       127,
       {"start.sh: starting the virtual X server failed (exit status 127): the command \"Xvfb\" is missing "
        "(Debian package xvfb"}},
      {"a machine without ip",
       [](StartScriptTree& tree, const NetworkNamespace&) { return tree.path_without({"ip"}); },
       127,
       {"lan_address.sh: the command \"ip\" is missing (Debian package iproute2)",
        "start.sh: finding the machine's LAN address (scripts/lan_address.sh) failed (exit status 127)"}},
      {"the program fails",
       [](StartScriptTree& tree, const NetworkNamespace&) {
         tree.write("build/veltrasol", "#!/bin/sh\necho 'Error: the port is taken' >&2\nexit 3\n");
         return std::string("$PATH");
       },
       3,
       {"Error: the port is taken\nstart.sh: the host (build/veltrasol) ended with exit status 3; its own report "
        "is above"}},
      {"the virtual X server fails at once",
       [](StartScriptTree& tree, const NetworkNamespace&) {
         tree.write_x_server("echo '(EE) Server is already active for display 99' >&2\nexit 1", "");
         return std::string("$PATH");
       },
       1,
       {"(EE) Server is already active for display 99\nstart.sh: starting the virtual X server (Xvfb) failed (exit "
        "status 1): it ended before it reported a display; its own report is above"}},
      {"the port is taken",
       [](StartScriptTree& tree, const NetworkNamespace& machine) {
         tree.use_real_program_and_x_server();
         tree.take_port(machine, 8787);
         return std::string("$PATH");
       },
       1,
       {"Error: failed to listen on 0.0.0.0:8787 (choose another port with --port)\n\nCaused by:\n"
        "    Address already in use (os error 98)\n"
        "start.sh: the host (build/veltrasol) ended with exit status 1; its own report is above"},
       true},
  };
  NetworkNamespace machine("startfail");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartScriptTree tree;
    const std::string path = c.break_it(tree, machine);
    const auto result = tree.run(machine, "", path);
    EXPECT_EQ(result.exit_status, c.status) << result.err;
    for (const auto& line : c.told) EXPECT_NE(result.err.find(line), std::string::npos) << line << "\n" << result.err;
    if (!c.program_prints) {
      EXPECT_EQ(result.out, "") << "the program ran";
    }
    EXPECT_FALSE(tree.x_server_left());
  }
}

// What a service manager sends to start.sh alone: the real program ends as after the window's Stop,
// on its X server, which start.sh stops only then; the script's status is the program's.
TEST(StartScript, SigtermEndsTheProgramInOrderAndThenItsXServer) {
  NetworkNamespace machine("startterm");
  const StartScriptTree tree;
  tree.use_real_program_and_x_server();
  const auto script = start_serving(machine, tree);
  ASSERT_EQ(::kill(script->pid(), SIGTERM), 0);
  ASSERT_TRUE(script->wait_for_exit(30s)) << script->output();
  EXPECT_EQ(script->exit_status(), 0) << script->output();
  EXPECT_NE(script->output().find("[capture] stop requested, ending stream"), std::string::npos) << script->output();
  EXPECT_FALSE(tree.x_server_left());
}

// A service manager's stop: SIGTERM to every process of the service at once, so the host gets the
// manager's copy and the one start.sh hands on, and its X server goes away under it. That is one
// orderly stop, whichever process the signal reaches first.
TEST(StartScript, SigtermToEveryProcessAtOnceIsOneOrderlyStop) {
  enum Process { Script, Host, XServer };
  const std::vector<Process> orders[] = {{Script, Host, XServer}, {XServer, Host, Script}};
  NetworkNamespace machine("startall");
  for (const auto& order : orders) {
    SCOPED_TRACE(order.front() == Script ? "start.sh first" : "the X server first");
    const StartScriptTree tree;
    tree.use_real_program_and_x_server();
    const auto script = start_serving(machine, tree);
    const pid_t pids[] = {script->pid(), host_of(script->pid()), tree.x_server_pid()};
    ASSERT_GT(pids[Host], 0);
    for (Process p : order) ASSERT_EQ(::kill(pids[p], SIGTERM), 0);
    ASSERT_TRUE(script->wait_for_exit(30s)) << script->output();
    EXPECT_EQ(script->exit_status(), 0) << script->output();
    EXPECT_NE(script->output().find("[capture] stop requested, ending stream"), std::string::npos) << script->output();
    EXPECT_FALSE(process_left(pids[Host]));
    EXPECT_FALSE(tree.x_server_left());
  }
}

}  // namespace
}  // namespace vt::test
