// A window handle crosses the page boundary as the signed decimal text of its value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vt::ui_shell {

// An optional single sign and one or more ASCII digits within the signed 64-bit range; anything
// else (empty text, a lone sign, spaces, hex, out of range) is not a handle.
std::optional<std::int64_t> parse_window_handle(std::string_view text);

}  // namespace vt::ui_shell
