/*
 * Applies the listing rule to already-read traits, without any X calls.
 */
#include "capture/window_filter.h"

namespace vt::capture {

bool is_listed_window(const WindowTraits& window) {
  return window.viewable && !window.minimised && !window.desktop && !window.has_owner &&
         !(window.tool_like && !window.application) && !window.title.empty();
}

}  // namespace vt::capture
