// Files compiled into the program (generated from the source tree by cmake/embed_files.cmake).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vt::ui_shell {

struct EmbeddedFile {
  std::string_view key;  // path below its source folder with a leading slash, e.g. "/app.js"
  std::span<const std::uint8_t> bytes;
};

// The window's page: every file below gui/.
std::span<const EmbeddedFile> page_files();
// The bridge script ("/src/ui_shell/bridge.js") and the window icon's raw pixels
// ("/icons/32x32.rgba"), keyed by their paths in the source tree.
std::span<const EmbeddedFile> shell_resources();

// Look-up by exact key.
std::optional<std::span<const std::uint8_t>> find_embedded_file(
    std::span<const EmbeddedFile> table, std::string_view key);

}  // namespace vt::ui_shell
