// Which top-level windows the target picker lists: the windows a user would call application
// windows, judged from their X11 and EWMH properties.
#pragma once

#include <string>

namespace vt::capture {

// What the listing reads of one client window.
struct WindowTraits {
  bool viewable = false;        // map state Viewable
  bool minimised = false;       // _NET_WM_STATE_HIDDEN or WM_STATE Iconic
  bool desktop = false;         // _NET_WM_WINDOW_TYPE_DESKTOP
  bool has_owner = false;       // WM_TRANSIENT_FOR names a window
  bool tool_like = false;       // _NET_WM_STATE_SKIP_TASKBAR, or a utility/dock/menu/... type
  bool application = false;     // _NET_WM_WINDOW_TYPE lists _NET_WM_WINDOW_TYPE_NORMAL
  std::string title;            // _NET_WM_NAME, else WM_NAME, as UTF-8
};

// Listed when viewable, not minimised, not the desktop, without an owner, with a title, and not
// tool-like unless it also declares itself a normal application window.
bool is_listed_window(const WindowTraits& window);

}  // namespace vt::capture
