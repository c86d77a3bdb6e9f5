// The clipboard writer: plain text onto the desktop's clipboard (GTK, on the GTK main thread).
#pragma once

#include <string_view>

#include "error.h"

namespace vt::platform {

Status write_clipboard_text(std::string_view text);

}  // namespace vt::platform
