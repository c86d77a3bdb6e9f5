// Test fixtures for the window tests: a private Xvfb server and a look at its windows.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vt::test {

// An Xvfb server on a display number of its own choosing (-displayfd); stopped on destruction.
class VirtualDisplay {
 public:
  VirtualDisplay();  // fails the test (ADD_FAILURE) and leaves name() empty when it cannot start
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  const std::string& name() const { return name_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string name_;
};

struct VisibleWindow {
  unsigned id = 0;
  int width = 0;
  int height = 0;
  unsigned distinct_colors = 0;  // over the window's pixels: 1 means a blank picture
};

// The mapped top-level windows whose title is exactly `title`, with their sizes and a look at
// their pixels.
std::vector<VisibleWindow> find_windows(const std::string& display, const std::string& title);

}  // namespace vt::test
