/*
 * Drives the UI shell's command dispatcher. handle_invoke gets an Invocation carrying a command
 * name, optional JSON arguments, the shared application state and a reply callback; call wraps it
 * so that every test checks that a handled name replies exactly once and an unhandled one not at
 * all. The tests pin the exact failure texts for bad arguments, the JSON answers of the state
 * commands, the refusal of texts that are not window handles, how run_command_body turns a thrown
 * exception into a failure outcome, and the signed decimal form that parse_window_handle accepts.
 */
#include <limits>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "guarded.h"
#include "ui_shell/command_dispatch.h"
#include "ui_shell/window_handle.h"

namespace vt::ui_shell {
namespace {

using nlohmann::json;

// Runs one call and gives its answer; nullopt when the name was not a command.
std::optional<CommandOutcome> call(const std::string& command, std::optional<json> args,
                                   SharedAppState state = new_app_state(HostConfig{}, nullptr)) {
  std::optional<CommandOutcome> answer;
  // Counts replies, so that a second reply, or a reply to a name that was not handled, fails the
  // checks below.
  int answers = 0;
  Invocation invocation{command, std::move(args), std::move(state), [&](CommandOutcome outcome) {
                          answer = std::move(outcome);
                          ++answers;
                        }};
  const bool handled = handle_invoke(invocation);
  // handle_invoke's result must agree with the callback: true with one reply, false with none.
  EXPECT_EQ(handled, answers == 1);
  EXPECT_LE(answers, 1);
  return answer;
}

TEST(CommandDispatch, UnknownNamesAreLeftToTheShell) {
  // Matching is exact: a near miss, a capital letter, a trailing space or the empty name is not a
  // command.
  for (const char* name : {"get_default", "Get_Defaults", "get_defaults ", ""})
    EXPECT_FALSE(call(name, json::object()).has_value()) << name;
}

TEST(CommandDispatch, ArgumentFailureTexts) {
  struct Case {
    const char* command;
    std::optional<json> args;
    const char* failure;
  };
  // Each text is the argument and command prefix followed by the reader's own message. A nullopt
  // argument set reaches the reader as a bytes payload, and with adapterIndex -1 beside
  // outputIndex "x" only adapterIndex is reported.
  const Case cases[] = {
      {"start_streaming", json::object(),
       "invalid args `settings` for command `start_streaming`: command start_streaming missing "
       "required key settings"},
      {"switch_capture_target", std::nullopt,
       "invalid args `target` for command `switch_capture_target`: command switch_capture_target "
       "expected a value for key target but the IPC call used a bytes payload"},
      {"start_streaming", json{{"settings", nullptr}},
       "invalid args `settings` for command `start_streaming`: invalid type: null, expected "
       "struct StartSettingsDto"},
      {"capture_monitor_thumbnail", json{{"adapterIndex", -1}, {"outputIndex", "x"}},
       "invalid args `adapterIndex` for command `capture_monitor_thumbnail`: invalid value: "
       "integer `-1`, expected u32"},
      {"capture_monitor_thumbnail", json{{"adapterIndex", 1.5}},
       "invalid args `adapterIndex` for command `capture_monitor_thumbnail`: invalid type: "
       "floating point `1.5`, expected u32"},
      {"capture_monitor_thumbnail", json{{"adapterIndex", "0"}},
       "invalid args `adapterIndex` for command `capture_monitor_thumbnail`: invalid type: "
       "string \"0\", expected u32"},
      {"capture_window_thumbnail", json{{"hwnd", 12}},
       "invalid args `hwnd` for command `capture_window_thumbnail`: invalid type: integer `12`, "
       "expected a string"},
      {"copy_to_clipboard", json::object(),
       "invalid args `text` for command `copy_to_clipboard`: command copy_to_clipboard missing "
       "required key text"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    // No answer means the name was not dispatched; the case is reported and the remaining cases
    // still run.
    if (!answer) {
      ADD_FAILURE() << c.command << " not handled";
      continue;
    }
    // A success here ends the test, since there would be no error text to compare.
    ASSERT_FALSE(answer->has_value()) << c.command;
    EXPECT_EQ(answer->error(), c.failure);
  }
}

TEST(CommandDispatch, AnswersOfTheStateCommands) {
  HostConfig config;
  config.fps = 30;
  config.bitrate_bps = 999'999;
  // get_defaults echoes this configuration: 30 fps as defaultFps, and 999'999 bps as a
  // defaultBitrateMbps of 1.
  auto state = new_app_state(config, nullptr);
  // Unknown argument keys are ignored.
  EXPECT_EQ(call("get_defaults", json{{"unused", 1}}, state),
            CommandOutcome(R"({"fpsChoices":[60,120,144,165,240],"defaultFps":30,)"
                           R"("defaultBitrateMbps":1,"defaultUseMesh":true,)"
                           R"("defaultPublicHost":"127.0.0.1"})"));
  // Stopping when nothing runs is still a success, answered with JSON null.
  EXPECT_EQ(call("stop_streaming", json::object(), state), CommandOutcome("null"));
  auto refused = call("switch_capture_target",
                      json::parse(R"({"target":{"captureMode":"window","adapterIndex":0,)"
                                  R"("outputIndex":0,"windowHwnd":"abc"}})"),
                      state);
  // The arguments are valid, so the refusal comes from the state: nothing is streaming.
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error(), "not currently streaming");
  // Without an application state even get_defaults fails, with a text naming the `state` argument.
  auto missing = call("get_defaults", json::object(), nullptr);
  ASSERT_TRUE(missing && !missing->has_value());
  EXPECT_NE(missing->error().find("`state`"), std::string::npos);
}

TEST(CommandDispatch, WindowThumbnailRefusesTextsThatAreNotHandles) {
  for (const char* text : {"abc", "", "-"}) {
    auto answer = call("capture_window_thumbnail", json{{"hwnd", text}});
    ASSERT_TRUE(answer && !answer->has_value()) << text;
    EXPECT_EQ(answer->error(), "invalid window handle");
  }
}

// A command that fails with an exception (memory running out on one window's icon) answers with
// its failure text; the window and every other command go on.
TEST(CommandDispatch, AnExceptionInACommandBecomesItsFailure) {
  // Runs a body through run_command_body under one command name, so that each outcome can be
  // compared as a whole.
  const auto answer = [](auto body) {
    return run_command_body("capture_window_thumbnail",
                            [&]() -> CommandOutcome { return body(); });
  };
  // A standard exception's what() text follows the command name in the failure.
  EXPECT_EQ(answer([]() -> CommandOutcome { throw std::bad_alloc(); }),
            CommandOutcome(command_failure("command capture_window_thumbnail failed: "
                                           "std::bad_alloc")));
  EXPECT_EQ(answer([]() -> CommandOutcome { throw std::runtime_error("X went away"); }),
            CommandOutcome(command_failure("command capture_window_thumbnail failed: "
                                           "X went away")));
  // An exception of any other type gives the failure text without detail.
  EXPECT_EQ(answer([]() -> CommandOutcome { throw 42; }),
            CommandOutcome(command_failure("command capture_window_thumbnail failed")));
  EXPECT_EQ(answer([]() -> CommandOutcome { return "\"ok\""; }), CommandOutcome("\"ok\""));
  // An abandoned application-state lock stays fatal, as for every holder of that lock.
  EXPECT_THROW(answer([]() -> CommandOutcome { throw AbandonedLockError(); }), AbandonedLockError);
}

TEST(WindowHandleText, ParsesTheSignedDecimalFormOnly) {
  EXPECT_EQ(parse_window_handle("123"), 123);
  EXPECT_EQ(parse_window_handle("+123"), 123);
  EXPECT_EQ(parse_window_handle("-123"), -123);
  // Both ends of the int64 range parse.
  EXPECT_EQ(parse_window_handle("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_window_handle("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  // Refused: a lone sign, surrounding or inner spaces, trailing letters, hex, doubled signs, and
  // 9223372036854775808, one past the maximum.
  for (const char* text :
       {"", "+", "-", " 1", "1 ", "12a", "0x10", "+-1", "12 34", "9223372036854775808"})
    EXPECT_EQ(parse_window_handle(text), std::nullopt) << '"' << text << '"';
}

}  // namespace
}  // namespace vt::ui_shell
