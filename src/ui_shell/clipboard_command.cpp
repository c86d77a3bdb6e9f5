/*
 * Writes text to the system clipboard; a platform error becomes a command failure with its
 * message.
 */
#include "platform/clipboard.h"
#include "ui_shell/target_commands.h"

namespace vt::ui_shell {

CommandStatus copy_to_clipboard(std::string_view text) {
  auto written = platform::write_clipboard_text(text);
  if (!written) return command_failure(written.error().message());
  return {};
}

}  // namespace vt::ui_shell
