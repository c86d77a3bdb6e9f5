// How a listed window crosses to the page.
#pragma once

#include "capture/target_enumeration.h"
#include "ui_shell/payloads.h"

namespace vt::ui_shell {

// The handle as signed decimal text (the form the page hands back), and the title.
WindowTargetDto window_target_from(const capture::WindowEntry& entry);

}  // namespace vt::ui_shell
