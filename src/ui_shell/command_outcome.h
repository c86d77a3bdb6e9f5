// How a command ends: the JSON text of its answer, or its failure text.
#pragma once

#include <expected>
#include <string>

namespace vt::ui_shell {

using CommandOutcome = std::expected<std::string, std::string>;
using CommandStatus = std::expected<void, std::string>;

inline std::unexpected<std::string> command_failure(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace vt::ui_shell
