#include "logged_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace vt::test {
namespace {

// Where a sanitizer's report starts in a program's output (the builds of scripts/sanitize.sh), or
// npos. Such a report does not always change how the program ends, so it is looked for.
std::size_t sanitizer_report_start(std::string_view output) {
  std::size_t first = std::string_view::npos;
  for (const std::string_view heading : {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:",
                                         "ERROR: LeakSanitizer:", "SUMMARY: UndefinedBehaviorSanitizer:"}) {
    first = std::min(first, output.find(heading));
  }
  return first;
}

}  // namespace

LoggedProcess::LoggedProcess(const std::vector<std::string>& argv,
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

LoggedProcess::~LoggedProcess() {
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
  // A test is only as clean as the programs it started: their reports fail it too.
  if (const auto start = sanitizer_report_start(output_); start != std::string::npos) {
    ADD_FAILURE() << "a sanitizer reported in a program this test started:\n" << output_.substr(start, 20000);
  }
}

void LoggedProcess::read_output() {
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

std::string LoggedProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

bool LoggedProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for_output_where([&](const std::string& output) { return output.find(text) != std::string::npos; },
                               timeout);
}

bool LoggedProcess::wait_for_output_where(const std::function<bool(const std::string&)>& done,
                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(output_) || output_closed_; }) && done(output_);
}

bool LoggedProcess::wait_for_exit(std::chrono::milliseconds timeout) {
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
