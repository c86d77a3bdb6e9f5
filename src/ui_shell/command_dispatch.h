// The one handler of every command the page invokes: matches the name, reads the arguments, runs the
// body on the calling thread and answers exactly once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ui_shell/app_state.h"
#include "ui_shell/command_outcome.h"

namespace vt::ui_shell {

struct Invocation {
  std::string command;
  // The named arguments; absent when the call carried a raw byte body instead.
  std::optional<nlohmann::json> args;
  // The managed application state (null if none was registered).
  SharedAppState state;
  // Called exactly once when the name is one of the program's commands.
  std::function<void(CommandOutcome)> reply;
};

// Runs one command's body. An exception that escapes it (memory running out on a window's absurd
// icon, a library's fault) becomes that command's failure text, so that one bad call fails alone
// and the window goes on. An abandoned application-state lock is passed on: that fault is fatal.
CommandOutcome run_command_body(std::string_view command,
                                const std::function<CommandOutcome()>& body);

// True when the name was one of the nine commands (the call has been answered); false otherwise
// (not answered: the shell answers "Command {} not found").
bool handle_invoke(Invocation& call);

}  // namespace vt::ui_shell
