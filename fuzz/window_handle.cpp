// A window handle as the page hands it back: signed decimal text.
#include <charconv>
#include <string>

#include "fuzz_input.h"
#include "ui_shell/window_handle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vt::fuzz::as_text({data, size});
  auto handle = vt::ui_shell::parse_window_handle(text);
  if (!handle) return 0;
  // A handle read back from its own decimal text is the same handle.
  const std::string written = std::to_string(*handle);
  vt::fuzz::require(vt::ui_shell::parse_window_handle(written) == handle);
  return 0;
}
