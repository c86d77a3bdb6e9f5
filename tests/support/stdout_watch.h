// This process's standard output, collected while the watch lives, so that a test can wait for a
// line that one of the program's tasks logs instead of sleeping and then looking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vt::test {

class StdoutWatch {
 public:
  // Redirects file descriptor 1 into the watch; the destructor puts it back. One watch at a time.
  StdoutWatch();
  ~StdoutWatch();
  StdoutWatch(const StdoutWatch&) = delete;
  StdoutWatch& operator=(const StdoutWatch&) = delete;

  // Waits until `text` has been written (true) or `timeout` has passed (false).
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout);
  // Everything written so far.
  std::string text() const;

 private:
  void read_output(int output, int stop);
  int saved_stdout_ = -1;
  int stop_write_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

}  // namespace vt::test
