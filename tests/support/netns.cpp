#include "netns.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

extern char** environ;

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

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra_environment) {
  int fds[2];
  // A socket pair rather than a pipe, so that the destructor can unblock the reader with shutdown.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const auto& e : extra_environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    throw std::runtime_error(fmt::format("cannot start {}: error {}", argv[0], spawned));
  }
  output_fd_ = fds[0];
  // Read all the time: a child that logs a lot would otherwise block on a full buffer.
  reader_ = std::thread([this] { read_output(); });
}

ChildProcess::~ChildProcess() {
  if (!wait_for_exit(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGTERM);
    if (!wait_for_exit(std::chrono::seconds(3))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The reader ends at end of file, which comes once the process (and any child sharing its
  // outputs) has gone; a descendant that keeps the pipe open must not hang the test.
  ::shutdown(output_fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  ::close(output_fd_);
}

void ChildProcess::read_output() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      output_closed_ = true;
      changed_.notify_all();
      return;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

bool ChildProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return output_.find(text) != std::string::npos || output_closed_;
  }) && output_.find(text) != std::string::npos;
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (exited_) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // Everything it wrote is read once its outputs are closed.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(1), [&] { return output_closed_; });
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // waitpid cannot be awaited with a time-out: look again after new output or 10 ms.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

}  // namespace vt::test
