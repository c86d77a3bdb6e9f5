// Adapters and outputs of the X display: adapter i is X screen i, output j is the j-th active RandR
// monitor of that screen (in the server's order). A monitor's rectangle is given in the coordinates
// of its screen's root window, which is where its pixels are read from.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "platform/x11_connection.h"

namespace vt::platform {

// The platform code of a look-up by index that finds nothing (an adapter or output past the last).
inline constexpr std::uint32_t kNotFoundCode = 0x887A0002;

struct Adapter {
  std::uint32_t index = 0;
  xcb_screen_t* screen = nullptr;  // borrowed from the connection's set-up data
  xcb_window_t root() const { return screen->root; }
};

// Edges of a monitor in root-window coordinates; right and bottom are exclusive.
struct DesktopRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::uint32_t width() const { return static_cast<std::uint32_t>(right - left); }
  std::uint32_t height() const { return static_cast<std::uint32_t>(bottom - top); }
  bool operator==(const DesktopRect&) const = default;
};

struct Monitor {
  std::string name;  // the RandR monitor name, e.g. "DP-1"; "" when it has none
  bool primary = false;
  DesktopRect rect;
};

// A monitor with its address, for listings over all screens.
struct MonitorEntry {
  std::uint32_t adapter_index = 0;
  std::uint32_t output_index = 0;
  Monitor monitor;
};

// Screen `index` of the connection's display; a platform error (kNotFoundCode) when it has none.
Result<Adapter> enum_adapter(const X11Connection& conn, std::uint32_t index);
// The active RandR monitors of the adapter's screen, in the server's order.
Result<std::vector<Monitor>> list_monitors(X11Connection& conn, const Adapter& adapter);
// Monitor `output_index` of the adapter; a platform error (kNotFoundCode) when it has none.
Result<Monitor> enum_output(X11Connection& conn, const Adapter& adapter, std::uint32_t output_index);
// Every monitor of every screen, screens in order.
Result<std::vector<MonitorEntry>> list_all_monitors(X11Connection& conn);

}  // namespace vt::platform
