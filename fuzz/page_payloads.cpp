// A command argument from the window's page: JSON text as the bridge hands it over, read as the
// start settings and as a switch target, with a window handle where one is given.
#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "ui_shell/payloads.h"
#include "ui_shell/window_handle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt::ui_shell;
  const auto value = nlohmann::json::parse(vt::fuzz::as_text({data, size}), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  if (auto start = deserialize_command_dto<StartSettingsDto>(value); start && start->window_hwnd) {
    (void)parse_window_handle(*start->window_hwnd);
  }
  if (auto target = deserialize_command_dto<SwitchTargetDto>(value); target && target->window_hwnd) {
    (void)parse_window_handle(*target->window_hwnd);
  }
  return 0;
}
