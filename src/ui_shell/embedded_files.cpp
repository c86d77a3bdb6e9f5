/*
 * Looks up embedded bytes by a linear scan; the first entry whose key is exactly equal wins.
 */
#include "ui_shell/embedded_files.h"

namespace vt::ui_shell {

std::optional<std::span<const std::uint8_t>> find_embedded_file(
    std::span<const EmbeddedFile> table, std::string_view key) {
  for (const auto& file : table)
    if (file.key == key) return file.bytes;
  return std::nullopt;
}

}  // namespace vt::ui_shell
