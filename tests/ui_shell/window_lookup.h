// A look at the top-level windows of an X server, for the window tests.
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

// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
void request_close(const std::string& display, unsigned window);

}  // namespace vt::test
