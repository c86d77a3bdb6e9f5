// Helpers of the window tests: a look at the top-level windows of an X server, a private home.
#pragma once

#include <string>
#include <vector>

namespace vt::test {

struct VisibleWindow {
  unsigned id = 0;
  int width = 0;
  int height = 0;
  int min_width = 0;  // from the size hints the window gives the window manager
  int min_height = 0;
  unsigned distinct_colors = 0;  // over the window's pixels: 1 means a blank picture
};

// The mapped top-level windows whose title is exactly `title`, with their sizes and a look at
// their pixels.
std::vector<VisibleWindow> find_windows(const std::string& display, const std::string& title);

// A fresh private directory (mkdtemp) removed with everything in it on destruction: the web view's
// per-user profile of one test, so that parallel tests never share one.
class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
void request_close(const std::string& display, unsigned window);

}  // namespace vt::test
