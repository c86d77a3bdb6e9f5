#include "ui_shell/window_handle.h"

#include "host_config.h"

namespace vt::ui_shell {

// The command line reads --window by the same rule, so both share one reader.
std::optional<std::int64_t> parse_window_handle(std::string_view text) {
  return parse_signed_decimal(text);
}

}  // namespace vt::ui_shell
