/*
 * Turns a listed window into the page's handle-text and title pair.
 */
#include "ui_shell/window_target.h"

#include <fmt/format.h>

namespace vt::ui_shell {

WindowTargetDto window_target_from(const capture::WindowEntry& entry) {
  return {fmt::format("{}", entry.hwnd), entry.title};
}

}  // namespace vt::ui_shell
