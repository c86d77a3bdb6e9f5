/*
 * Routes a page's command call to the body registered under its name, reads the named arguments
 * from the call's JSON, and replies with JSON text or a failure message. handle_invoke looks the
 * name up in a fixed table, and run_command_body turns exceptions into failures. Each cmd_
 * function reads the state and arguments it needs through ArgumentReader and stops at the first
 * one that is missing or malformed.
 */
#include "ui_shell/command_dispatch.h"

#include <exception>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "guarded.h"
#include "ui_shell/json_value_reader.h"
#include "ui_shell/payloads.h"
#include "ui_shell/streaming_commands.h"
#include "ui_shell/target_commands.h"

namespace vt::ui_shell {

namespace {

using nlohmann::json;

// Reads the named arguments of one call; every failure is already the call's whole failure text.
class ArgumentReader {
 public:
  explicit ArgumentReader(const Invocation& call) : call_(call) {}

  // A call with no managed state fails here, before any argument is read.
  std::expected<SharedAppState, std::string> state() const {
    if (!call_.state) return std::unexpected(invalid("state", "state not managed"));
    return call_.state;
  }

  // The value type is whatever the expected returned by `read` holds, so one template serves every
  // reader.
  template <class Read>
  auto get(std::string_view key, Read read) const
      -> std::expected<typename decltype(read(std::declval<const json&>()))::value_type,
                       std::string> {
    // A call without JSON args came with a bytes payload, which no command here accepts.
    if (!call_.args)
      return std::unexpected(invalid(
          key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                           "payload",
                           call_.command, key)));
    const json& args = *call_.args;
    // Args that are not a JSON object are treated as lacking every key.
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end())
      return std::unexpected(
          invalid(key, fmt::format("command {} missing required key {}", call_.command, key)));
    auto value = read(*it);
    if (!value) return std::unexpected(invalid(key, value.error()));
    return std::move(*value);
  }

 private:
  // Every failure names both the key and the command, so the page can tell which argument was
  // rejected.
  std::string invalid(std::string_view key, std::string_view cause) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, call_.command, cause);
  }
  const Invocation& call_;
};

// A command with nothing to return answers with the JSON literal null.
CommandOutcome answer_null(const CommandStatus& status) {
  if (!status) return command_failure(status.error());
  return "null";
}

using CommandBody = CommandOutcome (*)(const ArgumentReader& args);

CommandOutcome cmd_get_defaults(const ArgumentReader& args) {
  auto state = args.state();
  if (!state) return command_failure(state.error());
  return to_json(get_defaults(**state));
}

CommandOutcome cmd_start_streaming(const ArgumentReader& args) {
  auto state = args.state();
  if (!state) return command_failure(state.error());
  auto settings = args.get("settings", deserialize_command_dto<StartSettingsDto>);
  if (!settings) return command_failure(settings.error());
  return answer_null(start_streaming(**state, *settings));
}

CommandOutcome cmd_stop_streaming(const ArgumentReader& args) {
  auto state = args.state();
  if (!state) return command_failure(state.error());
  // Stopping has no failure path, so the reply is always null.
  stop_streaming(**state);
  return "null";
}

CommandOutcome cmd_switch_capture_target(const ArgumentReader& args) {
  auto state = args.state();
  if (!state) return command_failure(state.error());
  auto target = args.get("target", deserialize_command_dto<SwitchTargetDto>);
  if (!target) return command_failure(target.error());
  return answer_null(switch_capture_target(**state, *target));
}

// Listing needs neither the state nor any argument.
CommandOutcome cmd_list_monitor_targets(const ArgumentReader&) { return list_monitor_targets(); }

CommandOutcome cmd_list_window_targets(const ArgumentReader&) { return list_window_targets(); }

CommandOutcome cmd_capture_monitor_thumbnail(const ArgumentReader& args) {
  auto adapter = args.get("adapterIndex", read_u32);
  if (!adapter) return command_failure(adapter.error());
  auto output = args.get("outputIndex", read_u32);
  if (!output) return command_failure(output.error());
  // The arguments are read in order, so a bad adapterIndex is reported before outputIndex is
  // looked at.
  return capture_monitor_thumbnail(*adapter, *output);
}

CommandOutcome cmd_capture_window_thumbnail(const ArgumentReader& args) {
  auto hwnd = args.get("hwnd", read_string);
  if (!hwnd) return command_failure(hwnd.error());
  return capture_window_thumbnail(*hwnd);
}

CommandOutcome cmd_copy_to_clipboard(const ArgumentReader& args) {
  auto text = args.get("text", read_string);
  if (!text) return command_failure(text.error());
  return answer_null(copy_to_clipboard(*text));
}

const std::map<std::string_view, CommandBody>& command_table() {
  // The table is built once, on first use; its string_view keys point at literals, so they stay
  // valid for the life of the program.
  static const std::map<std::string_view, CommandBody> table = {
      {"get_defaults", cmd_get_defaults},
      {"start_streaming", cmd_start_streaming},
      {"stop_streaming", cmd_stop_streaming},
      {"switch_capture_target", cmd_switch_capture_target},
      {"list_monitor_targets", cmd_list_monitor_targets},
      {"list_window_targets", cmd_list_window_targets},
      {"capture_monitor_thumbnail", cmd_capture_monitor_thumbnail},
      {"capture_window_thumbnail", cmd_capture_window_thumbnail},
      {"copy_to_clipboard", cmd_copy_to_clipboard},
  };
  return table;
}

}  // namespace

CommandOutcome run_command_body(std::string_view command,
                                const std::function<CommandOutcome()>& body) {
  try {
    return body();
  } catch (const AbandonedLockError&) {
    throw;
  } catch (const std::exception& e) {
    // Any other exception becomes a failure reply with the command's name and the exception text.
    return command_failure(fmt::format("command {} failed: {}", command, e.what()));
  } catch (...) {
    return command_failure(fmt::format("command {} failed", command));
  }
}

bool handle_invoke(Invocation& call) {
  const auto& table = command_table();
  auto it = table.find(call.command);
  // An unknown command gets no reply, and the false return tells the caller that nothing was sent.
  if (it == table.end()) return false;
  // The reader holds a reference to `call`, which stays alive until the reply has been sent.
  call.reply(run_command_body(call.command, [&] { return it->second(ArgumentReader(call)); }));
  return true;
}

}  // namespace vt::ui_shell
