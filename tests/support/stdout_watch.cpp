#include "stdout_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace vt::test {

StdoutWatch::StdoutWatch() {
  int output[2];
  int stop[2];
  if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::fflush(stdout);
  saved_stdout_ = ::dup(STDOUT_FILENO);
  ::dup2(output[1], STDOUT_FILENO);
  ::close(output[1]);
  stop_write_ = stop[1];
  reader_ = std::thread([this, output = output[0], stop = stop[0]] { read_output(output, stop); });
}

StdoutWatch::~StdoutWatch() {
  std::fflush(stdout);
  ::dup2(saved_stdout_, STDOUT_FILENO);
  ::close(saved_stdout_);
  // Not an end of file: a child started meanwhile may still hold the pipe as its output.
  ::close(stop_write_);
  reader_.join();
}

void StdoutWatch::read_output(int output, int stop) {
  char buffer[4096];
  pollfd fds[2] = {{.fd = output, .events = POLLIN}, {.fd = stop, .events = POLLIN}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // What was written before the watch ended is read first.
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(output, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
        continue;
      }
    }
    if (fds[0].revents & (POLLHUP | POLLERR) || fds[1].revents) break;
  }
  ::close(output);
  ::close(stop);
}

bool StdoutWatch::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return text_.find(text) != std::string::npos; });
}

std::string StdoutWatch::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace vt::test
