/*
 * Drives a node viewer script as a child process over two pipes. Commands go in as one JSON object
 * per line on its stdin, and events come back the same way on its stdout. The constructor builds
 * the command line and forks. send writes a command, read_line splits buffered output into lines,
 * and wait_event skips lines until it reaches a named event or an error event. Each public call
 * sends one command and then waits for its reply, so calls must not overlap.
 */
#include "chromium_viewer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "test_paths.h"

namespace vt::test {
namespace {

// Polls waitpid every 20 ms until the deadline, and is true once the child has been reaped.
bool wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    ::usleep(20'000);  // polling a child's exit; bounded by the deadline
  }
  return false;
}

}  // namespace

ChromiumViewer::ChromiumViewer(const Options& options) {
  std::vector<std::string> argv;
  // With a namespace, the whole command runs under `ip netns exec`, so node and the browser it
  // starts live in that namespace.
  if (!options.netns.empty()) argv = {"ip", "netns", "exec", options.netns};
  argv.push_back("node");
  argv.push_back(source_dir() + "/tests/js/webrtc_viewer.mjs");
  if (options.loopback) argv.push_back("--loopback");
  if (!options.stun_server.empty()) {
    argv.push_back("--stun");
    argv.push_back(options.stun_server);
  }
  // The flag is passed only when the value differs from one; for example, connections = 3 adds
  // `--connections 3`.
  if (options.connections != 1) {
    argv.push_back("--connections");
    argv.push_back(std::to_string(options.connections));
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  // Both pipes are close-on-exec. dup2 in the child makes copies on stdin and stdout that survive
  // exec while the originals close, so the child holds no write end of its own input and sees EOF
  // when the parent closes to_child_.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent-death signal covers only a parent that dies after prctl. A parent already gone by
    // then shows up as a changed parent pid, and the child exits.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The parent keeps only the write end of the child's stdin and the read end of its stdout;
  // closing the other ends above lets EOF arrive in each direction.
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
}

ChromiumViewer::~ChromiumViewer() {
  if (to_child_ >= 0) ::close(to_child_);  // end of input: the viewer closes its browser and exits
  // The child gets up to 5 s to exit cleanly, then SIGTERM and another 5 s, then SIGKILL with a
  // blocking reap, so the destructor can take about 10 s.
  if (pid_ > 0 && !wait_exit(pid_, std::chrono::seconds(5))) {
    ::kill(pid_, SIGTERM);  // playwright closes the browser it launched on SIGTERM
    if (!wait_exit(pid_, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (from_child_ >= 0) ::close(from_child_);
}

// Writes the message as one newline-terminated JSON line and loops over partial writes; a write
// that returns zero or fails means the viewer's input is gone.
void ChromiumViewer::send(const nlohmann::json& message) {
  const std::string line = message.dump() + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(to_child_, line.data() + done, line.size() - done);
    if (n <= 0) throw std::runtime_error("viewer input closed");
    done += static_cast<std::size_t>(n);
  }
}

// Returns the next complete line if buffer_ already holds one. Otherwise it polls stdout for at
// most the time left and appends what it reads. Text after the newline stays buffered for the next
// call.
nlohmann::json ChromiumViewer::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto eol = buffer_.find('\n'); eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      return nlohmann::json::parse(line);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("viewer: timed out");
    pollfd pfd{from_child_, POLLIN, 0};
    // A poll timeout or interrupt only loops back, so the deadline check above decides when to
    // give up.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    // Zero bytes is EOF: the viewer has closed its stdout.
    if (n <= 0) throw std::runtime_error("viewer: exited");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Lines with other event names are dropped. An event that arrives while a wait for a different
// name is reading is therefore lost.
nlohmann::json ChromiumViewer::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto message = read_line(deadline);
    const std::string event = message.value("event", "");
    if (event == name) return message;
    // An error event ends any wait with an exception that carries the viewer's message.
    if (event == "error") throw std::runtime_error("viewer: " + message.value("message", ""));
  }
}

std::string ChromiumViewer::wait_offer(std::chrono::milliseconds timeout) {
  return wait_event("offer", timeout).at("sdp").get<std::string>();
}

// Unlike wait_event, this returns an error event's message as text instead of throwing; the wait
// is bounded at 20 s.
std::string ChromiumViewer::apply_answer(const std::string& sdp, int index) {
  send({{"cmd", "answer"}, {"sdp", sdp}, {"index", index}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto message = read_line(deadline);
    const std::string event = message.value("event", "");
    if (event == "answered") return {};
    if (event == "error") return message.value("message", "unknown error");
  }
}

// Returns the whole stats event object that answers the command.
nlohmann::json ChromiumViewer::stats() {
  send({{"cmd", "stats"}});
  return wait_event("stats", std::chrono::seconds(20));
}

// On return the viewer has reported its closed event.
void ChromiumViewer::close_connection() {
  send({{"cmd", "close"}});
  wait_event("closed", std::chrono::seconds(20));
}

}  // namespace vt::test
