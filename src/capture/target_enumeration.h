// What the window page's target picker offers: every monitor, addressed as (adapter, output) the
// way a monitor capture is addressed (adapter = X screen, output = RandR monitor), and the
// application windows of the window manager's client list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

namespace vt::capture {

struct DxgiOutputInfo {
  std::uint32_t adapter_index;
  std::string adapter_name;   // the X server's vendor and the screen number
  std::uint32_t output_index;
  std::string output_name;    // the RandR monitor name
};

// Every monitor of every screen, screens ascending, monitors in the server's order. Fails only
// when the display cannot be reached or a screen's monitors cannot be read.
Result<std::vector<DxgiOutputInfo>> enumerate_dxgi_outputs();

struct WindowEntry {
  std::string title;  // never empty
  std::int64_t hwnd;  // the X window id
};

// The listed windows (see window_filter.h) in the order of _NET_CLIENT_LIST, each once where it is
// first listed, among its first 1024 distinct windows (and its first 65,536 entries), with titles
// cut for display (see window_title.h). Never fails: when the display or the
// window manager does not answer, it gives what was found until then.
std::vector<WindowEntry> enumerate_windows();

}  // namespace vt::capture
